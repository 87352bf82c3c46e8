// Input-to-photon latency of typing into a real terminal: xterm on a 1920x1080 Xvfb desktop, tdhost
// with one headless Chromium viewer, keys sent on the viewer's "input" data channel. For each key:
// the time from its send to the first frame Chromium presents (requestVideoFrameCallback) in which
// the terminal shows the change. Two phases: a still desktop with random idle gaps between keys,
// then the same with a busy desktop around the terminal (x11_desktop_animator under it).
// Run through input_to_photon.sh, which puts everything in a private network namespace.
//
//   node bench/x11/input_to_photon.mjs [KEYS_PER_PHASE]      (default 120; TDHOST=... another build)
//
// Printed: p50/p95/p99/max per phase and overall, the load average before and after, and for the
// slowest ten keys the host-side split from the host's frame trace (TD_FRAME_TRACE) and the
// send-time tracer: input posted → damage seen → grab begun → picture converted → taken by the
// encoder → encoded → last packet sent, each in ms after the key was posted. Notes: "held" (the
// encoder's frame-rate cap made a picture wait), "capdrop" (older builds: the cap dropped it), an
// idle re-send or a picture encoded again (refinement, key frame) that carried the change, and the
// frames the viewer presented after the key that did not show it yet.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  buildDir, freePort, launchBrowser, sleep, startHost, startProgram, startXvfb, tdhostPath, waitUntil,
} from '../../tests/e2e/harness.mjs';

const keysPerPhase = Number(process.argv[2] || 120);
const binDir = path.join(buildDir, 'bin');
const tracerDir = path.join(buildDir, 'lib', 'gst-bench');
const work = mkdtempSync(path.join(tmpdir(), 'td-photon-bench-'));
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

for (const file of [path.join(binDir, 'x11_desktop_animator'), path.join(tracerDir, 'libgsttdsendlatency.so')])
  if (!existsSync(file)) throw new Error(`missing ${file}: build first (scripts/build)`);
if (!existsSync('/usr/bin/xterm')) throw new Error('xterm is missing: scripts/setup installs it');

// The terminal's place on the screen; the picture region watched for its changes.
const term = { x: 40, y: 40, cols: 100, rows: 24 };
const region = { x: 44, y: 44, w: 560, h: 290 };  // inside the terminal (100x24 cells of 6x13 pixels)

// Keeps the viewer's "input" data channel at hand for the bench (the client's own one, unchanged).
const grabInputChannel = () => {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => { if (e.channel.label === 'input') window.__input = e.channel; });
    }
  };
};

// In the page: one phase of keys. Before each key the watched region is sampled; after the key
// is sent, every presented frame is compared with that sample until enough pixels differ.
async function typeKeys([count, area, seed]) {
  const video = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  canvas.width = area.w;
  canvas.height = area.h;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const sample = () => { g.drawImage(video, area.x, area.y, area.w, area.h, 0, 0, area.w, area.h); return g.getImageData(0, 0, area.w, area.h).data; };
  // A typed character turns a few dozen pixels from black to white; coding noise on the still
  // text around it changes pixels by far less.
  const differs = (a, b) => {
    let n = 0;
    for (let i = 0; i < a.length; i += 4) {
      if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 300 && ++n >= 12) return true;
    }
    return false;
  };
  let state = seed;
  const random = () => { state = (state * 1103515245 + 12345) % 2147483648; return state / 2147483648; };
  // The next presented frame's metadata, and what look() finds in its picture: drawn inside the
  // callback, where the video element still shows exactly that frame.
  const nextFrame = (look = () => null) =>
    new Promise((resolve) => video.requestVideoFrameCallback((now, meta) => resolve({ ...meta, seen: look() })));
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  // The pointer over the terminal, which then has the keyboard (no window manager: focus follows
  // the pointer).
  window.__input.send(JSON.stringify({ t: 'mm', x: (area.x + area.w * 0.8) / video.videoWidth, y: (area.y + area.h * 0.8) / video.videoHeight }));
  await new Promise((resolve) => setTimeout(resolve, 500));
  const results = [];
  for (let k = 0; k < count; k++) {
    await new Promise((resolve) => setTimeout(resolve, 100 + random() * 500));
    const before = (await nextFrame(sample)).seen;
    const code = k % 40 === 39 ? 'Enter' : `Key${letters[k % 26].toUpperCase()}`;
    const sent = performance.now();
    window.__input.send(JSON.stringify({ t: 'kd', code }));
    window.__input.send(JSON.stringify({ t: 'ku', code }));
    let presented = null;
    let rtp = null;
    const passed = [];  // RTP times of the frames presented after the send that did not show the key
    while (performance.now() - sent < 3000) {
      const meta = await Promise.race([nextFrame(() => differs(before, sample())),
        new Promise((resolve) => setTimeout(() => resolve(null), 3000))]);
      if (!meta) break;
      // A frame presented before the key was sent cannot show it (its callback may come late). The
      // change must still be there in the next frame: coding noise comes and goes, a character stays.
      if (meta.presentationTime > sent && meta.seen) {
        if (presented === null) {
          presented = meta.presentationTime;
          rtp = meta.rtpTimestamp ?? null;
          continue;
        }
        break;
      }
      if (meta.presentationTime > sent && passed.length < 8) passed.push(meta.rtpTimestamp ?? null);
      presented = null;
      rtp = null;
    }
    results.push({ k, code, sent, presented, rtp, passed, ms: presented === null ? null : presented - sent });
  }
  return results;
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(7) : '      -');

function summary(label, results) {
  const ms = results.filter((r) => r.ms !== null).map((r) => r.ms).sort((a, b) => a - b);
  const missed = results.length - ms.length;
  console.log(`${label.padEnd(14)}${String(ms.length).padStart(5)}${fmt(pct(ms, 50))}${fmt(pct(ms, 95))}${fmt(pct(ms, 99))}` +
    `${fmt(ms[ms.length - 1])}${fmt(ms.filter((v) => v > 60).length)}${missed ? `   (${missed} keys never showed)` : ''}`);
}

// The host's frame trace and the send-time tracer's lines, as sorted lists per stage.
function readTrace(traceFile, sendFile) {
  const stages = new Map();
  const add = (stage, ns, key) => { if (!stages.has(stage)) stages.set(stage, []); stages.get(stage).push({ ns, key }); };
  for (const line of readFileSync(traceFile, 'utf8').split('\n')) {
    const [stage, ns, key] = line.split(' ');
    if (stage && ns) add(stage, BigInt(ns), BigInt(key || 0));
  }
  if (existsSync(sendFile)) {
    for (const line of readFileSync(sendFile, 'utf8').split('\n')) {
      const [word, sentNs, captureNs, rtp] = line.split(' ');
      if (word !== 'frame') continue;
      add('sent', BigInt(sentNs), BigInt(captureNs));
      stages.get('sent').at(-1).rtp = Number(rtp);
    }
  }
  for (const list of stages.values()) list.sort((a, b) => (a.ns < b.ns ? -1 : a.ns > b.ns ? 1 : 0));
  return stages;
}

// The host's way for the key posted at `input`, shown by the presented frame of RTP time `rtp`: the
// first damage seen after the key, then that frame's grab, conversion, sender slot, encoding and
// last packet; notes say whether an idle re-send carried it and which pictures in between the
// sender's rate cap dropped or held.
function hostSplit(stages, input, rtp, passed = []) {
  const get = (s) => stages.get(s) || [];
  const near = (a, b) => (a > b ? a - b : b - a) <= 2000n;
  const ms = (ns) => (ns === undefined ? '-' : (Number(ns - input) / 1e6).toFixed(1));
  const damage = get('damage').find((e) => e.ns >= input);
  const sent = rtp === null ? undefined : get('sent').findLast((e) => e.rtp === rtp);
  if (!sent) return `damage +${ms(damage?.ns)}; the presented frame is not in the send trace`;
  if (sent.key < input) return `damage +${ms(damage?.ns)}; the frame taken as showing it was captured before the key (+${ms(sent.key)})`;
  let ts = sent.key;
  const notes = [];
  // A picture the encoder made again (a refinement of a still picture, or a key frame of it)
  // carries a new time stamp; its grab is the original one's.
  const again = get('again').find((e) => near(e.ns, ts));
  if (again) {
    notes.push(`encoded again at +${ms(ts)}`);
    ts = again.key;
  }
  const grab = get('grab').find((e) => near(e.key, ts));
  const resend = get('resend').find((e) => near(e.key, ts));
  const slot = get('slot').find((e) => near(e.key, ts));
  const encoded = get('encoded').find((e) => near(e.key, sent.key));
  if (resend) notes.push('carried by an idle re-send');
  for (const stage of ['capdrop', 'held']) {
    const hits = get(stage).filter((e) => e.ns >= input && e.ns <= sent.ns);
    if (hits.length) notes.push(`${stage} ${hits.map((e) => `+${ms(e.ns)}`).join(',')}`);
  }
  // Frames presented after the send that did not show the key, by their capture time.
  const before = passed.map((r) => get('sent').findLast((e) => e.rtp === r)).filter(Boolean).map((e) => `+${ms(e.key)}`);
  if (before.length) notes.push(`presented without it: frames captured at ${before.join(',')}`);
  return `damage +${ms(damage?.ns)}  grab +${ms(grab?.ns)}  converted +${ms(ts)}  slot +${ms(slot?.ns)}  ` +
    `encoded +${ms(encoded?.ns)}  sent +${ms(sent.ns)}${notes.length ? `  [${notes.join('; ')}]` : ''}`;
}

const xvfb = await startXvfb(1920, 1080);
const env = { DISPLAY: xvfb.display };
let xterm; let animator; let host; let browser;
try {
  xterm = startProgram('/usr/bin/xterm', ['-geometry', `${term.cols}x${term.rows}+${term.x}+${term.y}`, '-bg', 'black',
    '-fg', 'white', '+bc', '-e', 'cat'], { env });
  await waitUntil('the terminal window', async () => {
    const out = await new Promise((resolve) => {
      const p = spawn('xdotool', ['search', '--class', 'xterm'], { env: { ...process.env, ...env } });
      let text = '';
      p.stdout.on('data', (c) => { text += c; });
      p.on('exit', () => resolve(text.trim()));
    });
    return out.length > 0;
  }, 10000);

  const traceFile = path.join(work, 'frames.trace');
  const sendFile = path.join(work, 'sent.log');
  const port = await freePort();
  host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], {
    env: {
      ...env,
      TD_FRAME_TRACE: traceFile,
      GST_PLUGIN_PATH: tracerDir,
      GST_TRACERS: 'tdsendlatency',
      GST_REGISTRY: path.join(work, 'registry.bin'),
      TD_SEND_LATENCY_LOG: sendFile,
    },
  });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.addInitScript(grabInputChannel);
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => {
    const v = document.getElementById('screen');
    return v.videoWidth === 1920 && v.videoHeight === 1080 && window.__input && window.__input.readyState === 'open';
  }, null, { timeout: 20000, polling: 50 });
  await sleep(3000);  // bit rate ramp-up

  console.log(`input to photon: xterm on a 1920x1080 Xvfb desktop, tdhost ${tdhostPath}, ${keysPerPhase} keys per phase`);
  const loadBefore = loadavg();
  const still = await page.evaluate(typeKeys, [keysPerPhase, region, 12345]);

  animator = startProgram(path.join(binDir, 'x11_desktop_animator'), [], { env });
  await animator.waitForLine(/^animating /);
  // The animator's windows are raised when it starts: put the terminal back on top.
  await new Promise((resolve) => spawn('xdotool', ['search', '--class', 'xterm', 'windowraise'], { env: { ...process.env, ...env } }).on('exit', resolve));
  await sleep(2000);
  const busy = await page.evaluate(typeKeys, [keysPerPhase, region, 67890]);
  const loadAfter = loadavg();

  console.log(`load average before: ${loadBefore}, after: ${loadAfter} (${(await import('node:os')).cpus().length} cores)`);
  console.log('phase           keys     p50     p95     p99     max   >60ms   (ms from key sent to first presented frame showing it)');
  summary('still desktop', still);
  summary('busy desktop', busy);
  summary('all', [...still, ...busy]);

  // Host-side split for the slowest ten: the n-th key sent is the n-th key posted by the host.
  const stages = readTrace(traceFile, sendFile);
  const inputs = (stages.get('input') || []).map((e) => e.ns);
  const all = [...still.map((r) => ({ ...r, phase: 'still' })), ...busy.map((r, i) => ({ ...r, phase: 'busy', k: still.length + i }))];
  const slowest = all.filter((r) => r.ms !== null).sort((a, b) => b.ms - a.ms).slice(0, 10);
  console.log(`slowest ten (host split in ms after the key was posted; ${inputs.length} keys posted by the host):`);
  for (const r of slowest) {
    const input = inputs[r.k];
    console.log(`  ${r.ms.toFixed(1).padStart(6)} ms  ${r.phase.padEnd(5)} ${r.code.padEnd(6)} ${input === undefined ? 'not posted' : hostSplit(stages, input, r.rtp, r.passed)}`);
  }
} finally {
  await browser?.close();
  await host?.stop();
  await animator?.stop();
  await xterm?.stop();
  await xvfb.stop();
  if (process.env.TD_BENCH_KEEP) console.log(`trace kept in ${work}`); else rmSync(work, { recursive: true, force: true });
}
