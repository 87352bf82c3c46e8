// Session churn: rounds of viewers that connect all at once and drop together, against the real
// development-mode host. Prints, per round, the host's threads, descriptors and resident memory at
// the peak, when the teardown has finished and once the host has been idle for a while (when it
// hands its free heap back), how long the teardown took, and how long the main queue was kept
// busy meanwhile (the slowest /api/info answer, which the main queue computes).
//
//   bash tests/e2e/netns.sh node bench/sessions/churn.mjs [rounds] [viewers]
//
// TD_BENCH_HEAP=1 also reads the allocator's own figures after each round (gdb's
// `call malloc_stats()`): arenas, bytes taken from the system and bytes in use.
import { execFileSync } from 'node:child_process';
import { apiInfo, freePort, processCounts, sleep, startHost, waitUntil, wsConnect } from '../../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] || 6);
// The host lets one identity (here the developer) hold at most 8 sessions.
const viewers = Number(process.argv[3] || 8);
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const host = await startHost(['--test-pattern', '--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)]);
const pid = host.pid();
const mb = (kb) => (kb / 1024).toFixed(1);

function heapFigures() {
  const from = host.lines.length;
  try {
    execFileSync('gdb', ['-q', '-batch', '-p', String(pid), '-ex', 'call (void)malloc_stats()'], { stdio: 'ignore' });
  } catch {
    return 'heap=?';
  }
  const out = host.lines.slice(from);
  const arenas = out.filter((l) => /^Arena \d+:/.test(l)).length;
  const total = out.findIndex((l) => /Total \(incl\. mmap\)/.test(l));
  if (total < 0) return 'heap=?';
  const bytes = (l) => Number(/= *(\d+)/.exec(l)[1]) / 1048576;
  return `arenas=${arenas} heap-system=${bytes(out[total + 1]).toFixed(1)}MB heap-in-use=${bytes(out[total + 2]).toFixed(2)}MB`;
}

const baseline = processCounts(pid);
console.log(`host at start: ${baseline.threads} threads, ${baseline.fds} descriptors, ${mb(baseline.rssKb)} MB resident`);
let idleThreads = null;
try {
  for (let round = 1; round <= rounds; round++) {
    const crowd = await Promise.all(Array.from({ length: viewers }, () => wsConnect('127.0.0.1', port)));
    await Promise.all(crowd.map((c) => c.waitFor('offer', 30000)));
    await waitUntil('every session', async () => (await apiInfo(base)).sessions >= viewers, 30000, 100);
    const peak = processCounts(pid);

    // Drop them all, then watch the teardown: the main queue's answer time and the thread count.
    const dropped = Date.now();
    for (const c of crowd) c.destroy();
    let slowestMs = 0;
    let endedMs = null;
    let tornDownMs = null;
    const target = idleThreads ?? baseline.threads + 4;
    while (Date.now() - dropped < 30000 && tornDownMs === null) {
      const asked = Date.now();
      const info = await apiInfo(base);
      slowestMs = Math.max(slowestMs, Date.now() - asked);
      if (endedMs === null && info.sessions === 0) endedMs = Date.now() - dropped;
      if (endedMs !== null && processCounts(pid).threads <= target) tornDownMs = Date.now() - dropped;
      await sleep(20);
    }
    const after = processCounts(pid);
    idleThreads ??= after.threads;
    await sleep(5000);
    const idle = processCounts(pid);
    const heap = process.env.TD_BENCH_HEAP ? ` ${heapFigures()}` : '';
    console.log(`round ${round}: peak ${peak.threads} threads ${peak.fds} fds ${mb(peak.rssKb)} MB | ` +
      `sessions ended ${endedMs} ms, torn down ${tornDownMs ?? '>30000'} ms, main queue busy <= ${slowestMs} ms | ` +
      `after ${after.threads} threads ${after.fds} fds ${mb(after.rssKb)} MB | idle ${mb(idle.rssKb)} MB${heap}`);
  }
} finally {
  await host.stop();
}
