// A viewer whose browser stops (every Chromium process gets SIGSTOP) while the owner keeps copying
// 1 MiB texts on the shared X display (xclip on a private Xvfb): the host holds no more than its
// send budget for that viewer, so its memory stays bounded, and it ends the session for want of
// any answer within the silence limit (20 s), then serves the next viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import {
  copyInX, freePort, launchBrowser, openViewer, processCounts, sleep, startHost, startXvfb, waitUntil,
} from './harness.mjs';

const MiB = 1024 * 1024;

let xvfb;
let host;
let browser;
let base;
let env;
let frozen = [];

before(async () => {
  xvfb = await startXvfb(1280, 720);
  env = { DISPLAY: xvfb.display };
  const port = await freePort();
  host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env });
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  for (const pid of frozen) { try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ } }
  await browser?.close();
  await host?.stop();
  await xvfb?.stop();
});

// Every process of the browser started with this profile: the one whose command line names it,
// and all of its descendants (zygotes, renderers, the network service).
function browserProcesses(profile) {
  const parents = new Map();
  const roots = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(`--user-data-dir=${profile}`)) roots.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  const all = new Set(roots);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (all.has(parent) && !all.has(pid)) { all.add(pid); grew = true; }
    }
  }
  return [...all];
}

// 1 MiB of text that differs from copy to copy.
const bigText = (n) => `copy ${n} `.padEnd(MiB, 'abcdefghijklmnopqrstuvwxyz0123456789\n'.repeat(4));

test('a frozen viewer costs the host bounded memory and its session ends', { timeout: 120000 }, async () => {
  const viewer = await openViewer(browser.context, base);
  await viewer.waitForVideo(1280, 720, 15000);
  await waitUntil('the clipboard channel', () => viewer.page.evaluate(() => window.__channels.clipboard?.readyState === 'open'), 10000);
  // A few copies while the page runs (the last one reaches it; one in between may be superseded):
  // the path works and the host has warmed up.
  for (let n = 0; n < 3; n++) await copyInX(env, bigText(n));
  await waitUntil('the last copy in the page', () => viewer.page.evaluate(
    () => document.getElementById('clipboard-text').value.startsWith('copy 2 ')), 20000, 200);
  await sleep(1000);
  const baseline = processCounts(host.pid()).rssKb;

  frozen = browserProcesses(browser.profile);
  assert.ok(frozen.length >= 2, `browser processes: ${frozen}`);
  for (const pid of frozen) process.kill(pid, 'SIGSTOP');
  const frozenAt = Date.now();

  // Copy as fast as xclip allows until the session ends: 1 MiB a copy, several a second.
  let copies = 0;
  let peak = baseline;
  while (!host.lines.some((l) => / ended: the viewer stopped answering/.test(l)) && Date.now() - frozenAt < 45000) {
    await copyInX(env, bigText(100 + copies));
    copies++;
    peak = Math.max(peak, processCounts(host.pid()).rssKb);
  }
  const endedAfter = (Date.now() - frozenAt) / 1000;
  const line = host.lines.find((l) => / ended: /.test(l));
  assert.match(line ?? '', /ended: the viewer stopped answering \(no RTCP for \d+ s\)/, host.log());
  assert.ok(endedAfter >= 15 && endedAfter <= 35, `ended ${endedAfter} s after the browser stopped`);
  // Without a budget every copy stayed queued for the frozen viewer: at least `copies` MiB.
  const grewMiB = (peak - baseline) / 1024;
  console.log(`frozen viewer: ${copies} copies of 1 MiB in ${endedAfter.toFixed(1)} s; host RSS ${(baseline / 1024).toFixed(0)} MiB, peak +${grewMiB.toFixed(1)} MiB`);
  assert.ok(copies >= 20, `only ${copies} copies were made`);
  // Under AddressSanitizer every freed copy waits in its quarantine (256 MiB), so the resident size
  // says nothing about what the host keeps queued: there the plain build's run stands for this bound.
  if (!/address/.test(process.env.TD_SANITIZE || '')) {
    assert.ok(grewMiB < Math.min(40, copies / 2), `host grew ${grewMiB.toFixed(1)} MiB for ${copies} copies`);
  }

  for (const pid of frozen) process.kill(pid, 'SIGCONT');
  frozen = [];
  // The page learns why once it runs again; and the host takes the next viewer.
  await waitUntil('the ended notice', async () => (await viewer.signals()).some(
    (m) => m.type === 'ended' && /stopped answering/.test(m.message)), 15000, 200);
  await viewer.page.close();
  const next = await openViewer(browser.context, base);
  await next.waitForVideo(1280, 720, 15000);
  await next.page.close();
});
