// Video over impaired links: fps, bit rate, freezes and recovery of the test pattern at 1280x720
// seen by headless Chromium through a user-space relay (relay.mjs) that limits bandwidth, loses,
// delays and blacks out packets.
//
//   bash tests/e2e/netns.sh --split node bench/links/impairment.mjs [SECONDS] [CASE...]
//
// TD_BENCH_VERBOSE=1 also prints the host's statistics lines of each case.
//
// The host runs in tailnet mode in the host's namespace (a fake `tailscale` as in the e2e
// tests), the browser and the relay in the viewer's. The page is made to use the relay: each
// candidate of the host is rewritten to a relay port standing for it, and the page's own
// candidates are not sent, so the host learns the viewer's address only from the relay's checks.
// Each case gets a fresh connection: a clean start, then the impairment for SECONDS (default
// 20); a blackout case has 5 s of clean link, the blackout, then 10 s of clean link.
import { loadavg } from 'node:os';
import { launchBrowser, sleep, startHost } from '../../tests/e2e/harness.mjs';
import { fakeTailscale, figures, routeThroughRelay, startRelay } from './links.mjs';

const hostNs = process.env.TD_HOST_NETNS;
if (!hostNs || hostNs === process.env.TD_VIEWER_NETNS) {
  console.error('run under tests/e2e/netns.sh --split');
  process.exit(2);
}
const seconds = Number(process.argv[2] || 20);
const only = process.argv.slice(3);

const cases = [
  { name: 'clean', set: {} },
  { name: 'loss 2 %', set: { loss: 0.02 } },
  { name: 'loss 10 %', set: { loss: 0.10 } },
  { name: 'delay 100±20 ms', set: { delayMs: 100, jitterMs: 20 } },
  { name: '2 Mbit/s', set: { rateBps: 2_000_000, queueMs: 200 } },
  { name: '1 Mbit/s', set: { rateBps: 1_000_000, queueMs: 200 } },
  { name: 'blackout 5 s', blackoutMs: 5000 },
  { name: 'blackout 20 s', blackoutMs: 20000 },
].filter((c) => !only.length || only.some((o) => c.name.includes(o)));

const tailscale = fakeTailscale();
const relay = await startRelay();
const port = 7400 + (process.pid % 1000);  // the host's namespace is fresh: every port is free
const host = await startHost(['--test-pattern', '--listen', '100.100.0.1', '--web-client', '--port', String(port)],
  { netns: hostNs, fakeTailscale: tailscale.file });
const browser = await launchBrowser();
await routeThroughRelay(browser.context, relay);

const rows = [];
for (const c of cases) {
  await relay.set({});
  const page = await browser.context.newPage();
  await page.goto(`http://100.100.0.1:${port}/`);
  await page.waitForFunction(() => {
    const v = document.getElementById('screen');
    return v.videoWidth === 1280 && v.getVideoPlaybackQuality().totalVideoFrames > 10;
  }, null, { timeout: 20000, polling: 100 });
  await sleep(2000);
  const pageNow = () => page.evaluate(() => performance.now());
  const row = { name: c.name };
  if (!c.blackoutMs) {
    await relay.set(c.set);
    const start = await pageNow();
    await sleep(seconds * 1000);
    const end = await pageNow();
    const samples = await page.evaluate(() => window.__samples);
    row.all = figures(samples, start, end);
    row.late = figures(samples, end - 10000, end);  // once the estimate has settled
  } else {
    await sleep(5000);
    await relay.set({ blackout: true });
    await sleep(c.blackoutMs);
    await relay.set({});
    const back = await pageNow();
    await sleep(10000);
    const end = await pageNow();
    const samples = await page.evaluate(() => window.__samples);
    const before = samples.filter((x) => x.t < back);
    const lastFrames = before.length ? before[before.length - 1].frames : 0;
    // Video is back at the first sample with frames beyond those of the blackout (or of a new
    // connection's), and smooth at the first second after that with at least 15 fps.
    const after = samples.filter((x) => x.t >= back);
    const first = after.find((x, i) => (i > 0 && x.frames > after[i - 1].frames) || (i === 0 && x.frames > lastFrames));
    row.recoverySec = first ? (first.t - back) / 1000 : NaN;
    let smooth = NaN;
    for (const x of after) {
      const y = after.find((z) => z.t >= x.t + 1000);
      if (y && y.frames - x.frames >= 15) { smooth = (x.t - back) / 1000; break; }
    }
    row.smoothSec = smooth;
    row.all = figures(samples, back, end);
    row.late = figures(samples, end - 5000, end);
  }
  const lines = await page.evaluate(() => window.__hostStats);
  if (process.env.TD_BENCH_VERBOSE) for (const l of lines) console.log(`  ${c.name}: ${l.line}`);
  const lastLine = lines.length ? lines[lines.length - 1].line : '';
  row.host = (lastLine.match(/target=\S+ sent=\S+/) || ['-'])[0];
  rows.push(row);
  await page.close();
  await sleep(1500);
}

const relayStats = await relay.command({ stats: true });
await browser.close();
await host.stop();
relay.stop();
tailscale.remove();

const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-');
console.log(`links: 1280x720 test pattern through a user-space relay, ${seconds} s per case; load ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log('case              fps  Mbit/s  freezes (s)   last 10 s: fps  Mbit/s  size       video back  ≥15 fps  host at the end');
for (const r of rows) {
  console.log(`${r.name.padEnd(16)}${f(r.all.fps).padStart(5)}${f(r.all.mbps, 2).padStart(8)}${String(r.all.freezes).padStart(5)} (${f(r.all.freezeSec)})`.padEnd(47) +
    `${f(r.late.fps).padStart(6)}${f(r.late.mbps, 2).padStart(8)}  ${r.late.size.padEnd(10)}` +
    `${r.recoverySec !== undefined ? `${f(r.recoverySec, 2)} s`.padStart(11) : ''.padStart(11)}` +
    `${r.smoothSec !== undefined ? `${f(r.smoothSec, 2)} s`.padStart(9) : ''.padStart(9)}  ${r.host}`);
}
console.log(`relay totals: ${JSON.stringify(relayStats)}`);
process.exit(0);
