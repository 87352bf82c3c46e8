// Soak: the real host streaming an X desktop that keeps moving (x11_desktop_animator on a private
// Xvfb) for a long time, while headless Chromium viewers join and leave every few seconds and the
// clipboard is in use both ways: X clients (xclip) copy texts and PNG images on the host, viewers
// send texts from their clipboard panel. Each step checks that the copies arrived, so that a host
// that stopped working shows as failures rather than as flat figures.
//
//   bash tests/e2e/netns.sh node bench/sessions/soak.mjs [MINUTES]     (default 60)
//
// Every minute it prints the host's resident memory, open descriptors and threads, taken at the
// same point of a step (the steady number of viewers connected, the host's session count agreeing),
// with the viewers' frame rate and the step counts of that minute. At the start and at the end,
// with no viewer, it takes the idle figures. The verdict line compares the first minutes (after a
// warm-up minute) with the last ones, and the idle figures at the start with those at the end:
// "flat" when resident memory grew by less than max(8 MB, 5 %) and descriptors and threads by at
// most 2 (and, with TD_BENCH_HEAP, the allocator's bytes in use by less than max(4 MB, 5 %)),
// otherwise "GROWING" with what grew.
//
// TD_SOAK_VIEWERS (default 3): how many viewers stay connected between a join and the next leave.
// TD_SOAK_STEP_MS (default 4000): time from one join to the next.
// TD_BENCH_HEAP=1 adds the allocator's figures (see heapFigures).
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import {
  apiInfo, buildDir, freePort, launchBrowser, openViewer, processCounts, sleep, startHost, startProgram, startXvfb, waitUntil,
} from '../../tests/e2e/harness.mjs';

const minutes = Number(process.argv[2] || 60);
const steadyViewers = Number(process.env.TD_SOAK_VIEWERS || 3);
const stepMs = Number(process.env.TD_SOAK_STEP_MS || 4000);
const restMs = 10000;  // how long the host rests before an idle figure
const screen = { width: 1280, height: 720 };
const animator = path.join(process.env.TD_BIN_DIR || path.join(buildDir, 'bin'), 'x11_desktop_animator');
if (!existsSync(animator)) throw new Error(`missing ${animator}: build first (scripts/build tdhost x11_desktop_animator)`);
const work = mkdtempSync(path.join(tmpdir(), 'td-soak-'));
const mb = (kb) => (kb / 1024).toFixed(1);
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

// ---- PNG images for the host's clipboard --------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
// A width×height RGB gradient whose colours depend on `seed`, so that each copy is a new image.
function png(width, height, seed) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB, no interlace
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const at = y * (1 + width * 3);
    for (let x = 0; x < width; x++) rows.set([(x + seed * 13) & 255, (y + seed * 7) & 255, (seed * 31) & 255], at + 1 + x * 3);
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// ---- the X clipboard ----------------------------------------------------------------------------

let xEnv;
// xclip forks a process that serves the selection until another client takes it; wait for the
// first process only.
function copyInX(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn('xclip', ['-selection', 'clipboard', ...args], { env: { ...process.env, ...xEnv }, stdio: ['pipe', 'ignore', 'ignore'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip: status ${code}`))));
    child.stdin.end(input ?? '');
  });
}
function pasteInX() {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, ...xEnv }, timeout: 5000 },
      (error, stdout) => resolve(error ? null : stdout));
  });
}

// ---- viewers ------------------------------------------------------------------------------------

let browser;
let base;
const viewers = [];  // oldest first

async function joinViewer() {
  const viewer = await openViewer(browser.context, `${base}/`);
  viewer.joinedAt = Date.now();
  try {
    await viewer.waitForVideo(screen.width, screen.height, 20000);
    await viewer.page.waitForFunction(() => window.__channels.clipboard?.readyState === 'open', null, { timeout: 10000 });
  } catch (error) {
    await viewer.page.close().catch(() => {});
    throw error;
  }
  return viewer;
}

// The frames the viewer's video decoded, and the seconds it was connected.
async function leaveViewer(viewer) {
  const frames = await viewer.page.evaluate(() => document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames)
    .catch(() => null);
  const seconds = (Date.now() - viewer.joinedAt) / 1000;
  await viewer.page.close().catch(() => {});
  return { frames, seconds };
}

// Sends a text as a user does: the clipboard panel's field and its Send button.
async function sendFromPanel(viewer, text) {
  const { page } = viewer;
  if (await page.evaluate(() => document.getElementById('clipboard-panel').hidden)) await page.click('#clipboard-toggle', { timeout: 5000 });
  try {
    await page.fill('#clipboard-text', text, { timeout: 5000 });
    await page.click('#clipboard-send', { timeout: 5000 });
  } catch (error) {
    const state = await page.evaluate(() => ['clipboard-panel', 'clipboard-text', 'clipboard-send', 'clipboard-image']
      .map((id) => { const e = document.getElementById(id); return `${id}${e.hidden ? ' hidden' : ''}${e.disabled ? ' disabled' : ''}`; })
      .join(', ')).catch(() => '?');
    throw new Error(`${error.message.split('\n')[0]} (${state})`);
  }
}

// The clipboard messages the viewer has received so far (text pieces and image pieces).
const clipboardReceived = (viewer) => viewer.page.evaluate(() => window.__received.filter((m) => m.label === 'clipboard')
  .map((m) => { try { return JSON.parse(m.data).t; } catch { return '?'; } }));

// ---- figures ------------------------------------------------------------------------------------

let host;
let pid;
// The host's figures once its session count agrees with the viewers this script holds and the
// thread count has held still for a moment (a session's threads end shortly after it does).
async function settledCounts(expected) {
  await waitUntil(`${expected} sessions on the host`, async () => (await apiInfo(base)).sessions === expected, 15000, 100)
    .catch(() => {});
  let last = processCounts(pid);
  for (let i = 0; i < 20; i++) {
    await sleep(250);
    const now = processCounts(pid);
    if (now.threads === last.threads && now.fds === last.fds) return now;
    last = now;
  }
  return last;
}

// TD_BENCH_HEAP=1: the allocator's own figures (gdb's `call malloc_stats()`, which the host
// writes to its standard error): bytes taken from the system and bytes in use, over all arenas.
// Resident memory that grows while the bytes in use stay flat is the allocator keeping freed
// memory, not a leak.
async function heapFigures(counts) {
  if (!process.env.TD_BENCH_HEAP) return '';
  const from = host.lines.length;
  const attached = await new Promise((resolve) => execFile('gdb', ['-q', '-batch', '-p', String(pid), '-ex', 'call (void)malloc_stats()'],
    { timeout: 60000 }, (error) => resolve(!error)));
  if (!attached) return ' | heap ?';
  const total = await waitUntil('malloc_stats in the host\'s log', () => {
    const at = host.lines.findIndex((l, i) => i >= from && /Total \(incl\. mmap\)/.test(l));
    return at >= 0 && host.lines.length > at + 2 ? at : null;
  }, 5000).catch(() => null);
  if (total === null) return ' | heap ?';
  const bytes = (l) => (Number(/= *(\d+)/.exec(l)?.[1]) / 1048576).toFixed(1);
  const arenas = host.lines.slice(from, total).filter((l) => /^Arena \d+:/.test(l)).length;
  counts.heapKb = Number(/= *(\d+)/.exec(host.lines[total + 2])?.[1]) / 1024;
  return ` | heap: ${arenas} arenas, ${bytes(host.lines[total + 1])} MB from the system, ${bytes(host.lines[total + 2])} MB in use`;
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// "flat" or "GROWING (...)" for a pair of figures.
function judge(label, before, after) {
  const grew = [];
  const rssLimitKb = Math.max(8 * 1024, before.rssKb * 0.05);
  if (after.rssKb - before.rssKb >= rssLimitKb) grew.push(`rss +${mb(after.rssKb - before.rssKb)} MB`);
  if (after.fds - before.fds > 2) grew.push(`fds +${after.fds - before.fds}`);
  if (after.threads - before.threads > 2) grew.push(`threads +${after.threads - before.threads}`);
  let figures = `rss ${mb(before.rssKb)} -> ${mb(after.rssKb)} MB, fds ${before.fds} -> ${after.fds}, threads ${before.threads} -> ${after.threads}`;
  if (before.heapKb >= 0 && after.heapKb >= 0) {
    if (after.heapKb - before.heapKb >= Math.max(4 * 1024, before.heapKb * 0.05)) grew.push(`heap in use +${mb(after.heapKb - before.heapKb)} MB`);
    figures += `, heap in use ${mb(before.heapKb)} -> ${mb(after.heapKb)} MB`;
  }
  return { flat: grew.length === 0, text: `${label}: ${grew.length ? `GROWING (${grew.join(', ')})` : 'flat'} (${figures})` };
}

// ---- the run ------------------------------------------------------------------------------------

const tally = { joins: 0, joinFailures: 0, leaves: 0, viewerTexts: 0, viewerTextsMissed: 0, hostCopies: 0, hostCopiesMissed: 0, frames: 0, seconds: 0 };
const minuteTally = () => ({ ...tally });
let xvfb;
let desktop;
let exitStatus = 0;
try {
  xvfb = await startXvfb(screen.width, screen.height);
  xEnv = { DISPLAY: xvfb.display };
  desktop = startProgram(animator, [], { env: xEnv });
  await desktop.waitForLine(/^animating /);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env: xEnv });
  pid = host.pid();
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });

  // As many viewers as the run keeps join and leave before the idle figures, and the host rests as
  // long as it does at the end: what it makes once (the encoder's and GStreamer's lazily made parts,
  // the allocator's arenas for that many sessions) counts at the start and at the end alike.
  const warmUp = await Promise.all(Array.from({ length: steadyViewers + 1 }, () => joinViewer()));
  for (const viewer of warmUp) await leaveViewer(viewer);
  await sleep(restMs);
  const idleStart = await settledCounts(0);
  console.log(`idle at start: rss ${mb(idleStart.rssKb)} MB, ${idleStart.fds} fds, ${idleStart.threads} threads ` +
    `(${steadyViewers} viewers, a join every ${stepMs} ms, ${minutes} min, load ${load()})${await heapFigures(idleStart)}`);

  const started = Date.now();
  const samples = [];
  let nextSample = started + 60000;
  let previous = minuteTally();
  let step = 0;
  while (Date.now() - started < minutes * 60000) {
    const stepStarted = Date.now();
    step++;

    // A viewer joins, and sends a text from its panel; X clients paste it.
    let viewer = null;
    try {
      viewer = await joinViewer();
      viewers.push(viewer);
      tally.joins++;
    } catch (error) {
      tally.joinFailures++;
      console.log(`step ${step}: a viewer could not join: ${error.message.split('\n')[0]}`);
    }
    if (viewer) {
      const text = `soak ${step}: from the viewer ✓ ${'x'.repeat(step % 200)}`;
      tally.viewerTexts++;
      try {
        await sendFromPanel(viewer, text);
        await waitUntil('the viewer\'s text in X', async () => (await pasteInX()) === text, 5000, 100);
      } catch (error) {
        tally.viewerTextsMissed++;
        console.log(`step ${step}: the viewer's text did not reach X: ${error.message.split('\n')[0]}`);
      }
    }

    // The oldest viewer leaves once there are more than the steady number.
    while (viewers.length > steadyViewers) {
      const { frames, seconds } = await leaveViewer(viewers.shift());
      tally.leaves++;
      if (frames !== null) { tally.frames += frames; tally.seconds += seconds; }
    }

    // An X client copies a text or an image; every viewer gets it.
    if (viewers.length) {
      const image = step % 2 === 0;
      const before = await Promise.all(viewers.map((v) => clipboardReceived(v).then((r) => r.length).catch(() => 0)));
      if (image) {
        const file = path.join(work, 'copy.png');
        writeFileSync(file, png(160 + (step % 64), 120, step));
        await copyInX(['-t', 'image/png', '-i', file]);
      } else {
        await copyInX(['-i'], `soak ${step}: copied on the host ✓\n${'line\n'.repeat(step % 50)}`);
      }
      tally.hostCopies++;
      const want = image ? 'image' : 'text';
      const arrived = await waitUntil('the host\'s copy at every viewer', async () => {
        const now = await Promise.all(viewers.map((v) => clipboardReceived(v).catch(() => [])));
        return now.every((r, i) => r.slice(before[i]).includes(want));
      }, 5000, 100).catch(() => false);
      if (!arrived) tally.hostCopiesMissed++;
    }

    // The minute's figures, taken with the steady number of viewers connected.
    if (Date.now() >= nextSample) {
      const counts = await settledCounts(viewers.length);
      const d = Object.fromEntries(Object.entries(tally).map(([k, v]) => [k, v - previous[k]]));
      previous = minuteTally();
      const fps = d.seconds > 0 ? (d.frames / d.seconds).toFixed(1) : '-';
      samples.push(counts);
      console.log(`minute ${samples.length}: rss ${mb(counts.rssKb)} MB, ${counts.fds} fds, ${counts.threads} threads | ` +
        `${viewers.length} viewers, joins ${d.joins} (failed ${d.joinFailures}), leaves ${d.leaves}, viewer fps ${fps} | ` +
        `clipboard: viewer texts ${d.viewerTexts} (missed ${d.viewerTextsMissed}), host copies ${d.hostCopies} ` +
        `(missed ${d.hostCopiesMissed}) | load ${load()}${await heapFigures(counts)}`);
      nextSample += 60000;
    }
    // The host's log is only read at its start: keep this process's own memory flat too.
    if (host.lines.length > 4000) host.lines.splice(0, host.lines.length - 1000);
    await sleep(Math.max(0, stepMs - (Date.now() - stepStarted)));
  }

  while (viewers.length) {
    const { frames, seconds } = await leaveViewer(viewers.shift());
    tally.leaves++;
    if (frames !== null) { tally.frames += frames; tally.seconds += seconds; }
  }
  await sleep(restMs);
  const idleEnd = await settledCounts(0);
  console.log(`idle at end: rss ${mb(idleEnd.rssKb)} MB, ${idleEnd.fds} fds, ${idleEnd.threads} threads${await heapFigures(idleEnd)}`);
  console.log(`totals: joins ${tally.joins} (failed ${tally.joinFailures}), viewer fps ${(tally.frames / Math.max(1, tally.seconds)).toFixed(1)}, ` +
    `viewer texts ${tally.viewerTexts} (missed ${tally.viewerTextsMissed}), host copies ${tally.hostCopies} (missed ${tally.hostCopiesMissed})`);

  // First minutes after the warm-up minute against the last ones, each as the median of its minutes.
  const verdicts = [judge('idle start vs end', idleStart, idleEnd)];
  if (samples.length >= 3) {
    const w = Math.max(1, Math.min(3, Math.floor((samples.length - 1) / 3)));
    const window = (list) => Object.fromEntries(['rssKb', 'fds', 'threads', 'heapKb'].map((k) => [k, median(list.map((s) => s[k] ?? NaN))]));
    verdicts.unshift(judge(`minutes 2-${1 + w} vs ${samples.length - w + 1}-${samples.length}`, window(samples.slice(1, 1 + w)), window(samples.slice(-w))));
  }
  const working = tally.joins > 0 && tally.joinFailures + tally.viewerTextsMissed + tally.hostCopiesMissed <= tally.joins / 20;
  const flat = verdicts.every((v) => v.flat);
  console.log(`verdict: ${flat ? 'flat' : 'GROWING'}${working ? '' : ', and the host missed joins or copies (see totals)'} | ${verdicts.map((v) => v.text).join(' | ')}`);
  if (!flat || !working) exitStatus = 1;
} finally {
  for (const viewer of viewers) await viewer.page.close().catch(() => {});
  await browser?.close();
  await host?.stop();
  await desktop?.stop();
  await xvfb?.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(exitStatus);
