// Glass-to-glass latency of the test pattern: from the moment the host renders a frame to the
// moment headless Chromium presents it (requestVideoFrameCallback), matched by frame number.
//
//   bash tests/e2e/netns.sh node bench/latency/glass-to-glass.mjs [seconds]
//
// Runs build/bin/td_latency_host (tdhost's development mode plus a per-frame render clock) and
// one viewer page inside the network namespace netns.sh makes. The frame number is read from the
// picture itself: the moving bar's left edge sits at (frame × 8) mod 1280.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { freePort, launchBrowser, buildDir, sleep, waitUntil } from '../../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] || 20);
const port = await freePort();
const hostBin = path.join(buildDir, 'bin', 'td_latency_host');

const renders = new Map();  // frame number -> render time (ms since the epoch)
let ready = false;
const host = spawn(hostBin, [String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
let pending = '';
host.stdout.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const [word, n, ms] = pending.slice(0, nl).split(' ');
    pending = pending.slice(nl + 1);
    if (word === 'frame') renders.set(Number(n), Number(ms));
  }
});
host.stderr.on('data', (chunk) => { if (/ready: /.test(chunk)) ready = true; if (process.env.TD_E2E_VERBOSE) process.stderr.write(chunk); });
await waitUntil('the bench host', () => ready, 15000);

const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.goto(`http://127.0.0.1:${port}/`);
await page.waitForFunction(() => document.getElementById('screen').videoWidth === 1280, null, { timeout: 15000 });
await sleep(2000);  // let the jitter buffer and the bandwidth estimate settle

const samples = await page.evaluate(async (ms) => {
  const video = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  canvas.width = 1280; canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const out = [];
  await new Promise((resolve) => {
    const end = performance.now() + ms;
    const onFrame = (now, meta) => {
      g.drawImage(video, 0, 700, 1280, 1, 0, 0, 1280, 1);
      const row = g.getImageData(0, 0, 1280, 1).data;
      let bar = -1;
      for (let x = 0; x < 1280; x++) {
        const i = x * 4;
        if (row[i + 2] > 150 && row[i + 2] > row[i] + 80) { bar = x; break; }
      }
      out.push({
        bar,
        presented: performance.timeOrigin + meta.presentationTime,
        expected: performance.timeOrigin + meta.expectedDisplayTime,
        received: meta.receiveTime !== undefined ? performance.timeOrigin + meta.receiveTime : null,
        callback: performance.timeOrigin + now,
        rtp: meta.rtpTimestamp ?? null,
      });
      if (performance.now() < end) video.requestVideoFrameCallback(onFrame); else resolve();
    };
    video.requestVideoFrameCallback(onFrame);
  });
  return out;
}, seconds * 1000);

await browser.close();
host.kill('SIGTERM');

// Read from the picture, each presented frame's number is known modulo 160: take the latest frame
// rendered before it with that residue. Reading the canvas can race with the next frame, so the
// per-frame RTP time stamp (90 kHz, stamped from the render time) gives a second, exact match:
// the offset between RTP time and render time is the median over the picture-matched frames.
const frames = [...renders.entries()].sort((a, b) => a[0] - b[0]);
const matched = [];
let unmatched = 0;
for (const s of samples) {
  if (s.bar < 0) { unmatched++; continue; }
  const residue = Math.round(s.bar / 8) % 160;
  let best = null;
  for (const [n, t] of frames) if (n % 160 === residue && t <= s.presented && (!best || t > best[1])) best = [n, t];
  if (!best) { unmatched++; continue; }
  matched.push({ ...s, rendered: best[1] });
}
const median = (values) => { const v = [...values].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
const withRtp = samples.filter((s) => s.rtp !== null);
const rtpBase = withRtp.length ? withRtp[0].rtp : 0;
const rtpMs = (rtp) => { let d = rtp - rtpBase; if (d < -(2 ** 31)) d += 2 ** 32; if (d > 2 ** 31) d -= 2 ** 32; return d / 90; };
const offset = median(matched.filter((s) => s.rtp !== null).map((s) => s.rendered - rtpMs(s.rtp)));

const rows = {
  picture: matched.map((s) => s.presented - s.rendered),
  presented: [], expected: [], received: [],
};
if (Number.isFinite(offset)) {
  for (const s of withRtp) {
    const rendered = rtpMs(s.rtp) + offset;
    rows.presented.push(s.presented - rendered);
    rows.expected.push(s.expected - rendered);
    if (s.received !== null) rows.received.push(s.received - rendered);
  }
}

const pct = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))] : NaN;
};
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(7) : '      -');
console.log(`glass-to-glass, 1280x720 test pattern, ${seconds} s: ${renders.size} frames rendered, ` +
  `${samples.length} presented, ${matched.length} matched by picture (${unmatched} not), ${withRtp.length} with RTP time`);
console.log('measure (ms from host render)          n     min     p50     p95     max');
for (const [name, label] of [['picture', 'presented, matched by picture only'], ['received', 'received (receiveTime)'],
  ['presented', 'presented (presentationTime)'], ['expected', 'expected on screen (expectedDisplayTime)']]) {
  const v = rows[name];
  console.log(`${label.padEnd(40)}${String(v.length).padStart(4)}${fmt(Math.min(...v))}${fmt(pct(v, 50))}${fmt(pct(v, 95))}${fmt(Math.max(...v))}`);
}
process.exit(0);
