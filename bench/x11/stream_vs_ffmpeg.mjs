// Streaming a busy X desktop: tdhost with one Chromium viewer next to ffmpeg's x11grab + libx264,
// one after the other on the same Xvfb desktop and the same animation, at each screen size.
// Run through stream_vs_ffmpeg.sh, which puts everything in a private network namespace.
// TD_BENCH_PERF=DIR adds a perf profile of the busy host (figures then include perf's cost).
//
//   node bench/x11/stream_vs_ffmpeg.mjs [SECONDS] [SIZES]     e.g. 10 1920x1080,2560x1440
//
// Figures per size (each measured over SECONDS after a warm-up):
//   fps           ffmpeg: frames encoded a second; tdhost: frames that left for the network a second
//   cpu ms/s      the process's user + system time per second of wall time (/proc/PID/stat)
//   cpu ms/frame  that time divided by the frames, and its ratio to ffmpeg's
//   p50/p95       tdhost only: from a frame's capture time stamp to its last packet handed to the ICE
//                 transport (the tdsendlatency GStreamer tracer, loaded for this run only)
//   Xvfb ms/s     the X server's time (XShm copies for the grabber, and drawing the animation)
//   load          the 1-minute load average when the figure was taken
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  buildDir, freePort, launchBrowser, openViewer, sleep, startHost, startProgram, startXvfb, waitUntil,
} from '../../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] || 10);
const sizes = (process.argv[3] || '1920x1080,2560x1440').split(',').map((s) => s.split('x').map(Number));
const binDir = path.join(buildDir, 'bin');
const tracerDir = path.join(buildDir, 'lib', 'gst-bench');
const work = mkdtempSync(path.join(tmpdir(), 'td-stream-bench-'));
const ticksPerSecond = 100;  // USER_HZ on Linux

for (const file of [path.join(binDir, 'x11_desktop_animator'), path.join(tracerDir, 'libgsttdsendlatency.so')])
  if (!existsSync(file)) throw new Error(`missing ${file}: build first (scripts/build)`);

const nowNs = () => process.hrtime.bigint();  // CLOCK_MONOTONIC, as the tracer's lines
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / ticksPerSecond;
}

// CPU milliseconds per thread name (threads of one name added up).
function threadCpuMs(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(name, (out.get(name) || 0) + (Number(fields[11]) + Number(fields[12])) * 1000 / ticksPerSecond);
    } catch { /* the thread ended */ }
  }
  return out;
}

// Every process below pid (Chromium's browser, renderer, GPU and utility processes).
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { for (const c of children.get(p) || []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}
const sumCpuMs = (pids) => pids.reduce((sum, p) => { try { return sum + cpuMs(p); } catch { return sum; } }, 0);

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

const rows = [];
function row(size, what, r) {
  rows.push({ size, what, ...r });
  const f = (v, d = 1) => (v === undefined || Number.isNaN(v) ? '-' : v.toFixed(d));
  console.log(`${size.padEnd(10)} ${what.padEnd(14)} fps=${f(r.fps)} cpu_ms_per_s=${f(r.cpuPerS)} ` +
    `cpu_ms_per_frame=${f(r.cpuPerFrame, 2)} latency_p50_ms=${f(r.p50)} latency_p95_ms=${f(r.p95)} ` +
    `xvfb_ms_per_s=${f(r.xvfbPerS)} load=${r.load}`);
}

// ffmpeg x11grab → libx264 ultrafast/zerolatency → null, as in the goal's reference figure.
async function measureFfmpeg(xvfb, width, height) {
  const ffmpeg = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-progress', 'pipe:1', '-stats_period', '0.2',
    '-f', 'x11grab', '-framerate', '60', '-video_size', `${width}x${height}`, '-i', xvfb.display,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-f', 'null', '-'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let exited = null;
  ffmpeg.on('exit', (code, signal) => { exited = signal || `status ${code}`; });
  let errors = '';
  ffmpeg.stderr.on('data', (c) => { errors += c; });
  // Each progress report: its frame count, with the CPU times read as it arrives.
  const reports = [];
  let pending = '';
  let frame = 0;
  ffmpeg.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('frame=')) frame = Number(line.slice(6));
      if (line.startsWith('progress=') && !exited) {
        try { reports.push({ at: nowNs(), frame, cpu: cpuMs(ffmpeg.pid), xvfb: cpuMs(xvfb.child.pid) }); } catch { /* ended */ }
      }
    }
  });
  try {
    await sleep(2000);  // warm-up
    if (exited) throw new Error(`ffmpeg exited (${exited}): ${errors}`);
    const first = reports.length;
    await sleep(seconds * 1000);
    const a = reports[first];
    const b = reports[reports.length - 1];
    const wall = Number(b.at - a.at) / 1e9;
    const frames = b.frame - a.frame;
    return { fps: frames / wall, cpuPerS: (b.cpu - a.cpu) / wall, cpuPerFrame: (b.cpu - a.cpu) / frames, xvfbPerS: (b.xvfb - a.xvfb) / wall, load: load() };
  } finally {
    if (!exited) ffmpeg.kill('SIGINT');
    await waitUntil('ffmpeg to exit', () => exited, 5000).catch(() => ffmpeg.kill('SIGKILL'));
  }
}

// A measured window of the running host: frames that left, CPU of the host, its threads, the viewer.
async function measureHost(host, xvfb, viewer, latencyLog, browserPids) {
  const readFrames = () => readFileSync(latencyLog, 'utf8').split('\n').filter((l) => l.startsWith('frame '))
    .map((l) => l.split(' ').map((v, i) => (i ? BigInt(v) : v)));
  const decoded = () => viewer.page.evaluate(() => document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames);
  const t0 = nowNs();
  const cpu0 = cpuMs(host.pid());
  const threads0 = threadCpuMs(host.pid());
  const xvfb0 = cpuMs(xvfb.child.pid);
  const browser0 = sumCpuMs(browserPids);
  const decoded0 = await decoded();
  await sleep(seconds * 1000);
  const t1 = nowNs();
  const cpu1 = cpuMs(host.pid());
  const threads1 = threadCpuMs(host.pid());
  const xvfb1 = cpuMs(xvfb.child.pid);
  const browser1 = sumCpuMs(browserPids);
  const decoded1 = await decoded();
  const wall = Number(t1 - t0) / 1e9;
  const frames = readFrames().filter(([, sent]) => sent >= t0 && sent < t1);
  const latencies = frames.map(([, sent, captured]) => Number(sent - captured) / 1e6).sort((x, y) => x - y);
  const threads = [...threads1].map(([name, ms]) => [name, (ms - (threads0.get(name) || 0)) / wall])
    .filter(([, perS]) => perS > 0).sort((x, y) => y[1] - x[1]);
  return {
    fps: frames.length / wall,
    cpuPerS: (cpu1 - cpu0) / wall,
    cpuPerFrame: frames.length ? (cpu1 - cpu0) / frames.length : NaN,
    p50: percentile(latencies, 0.5),
    p95: percentile(latencies, 0.95),
    xvfbPerS: (xvfb1 - xvfb0) / wall,
    viewerPerS: (browser1 - browser0) / wall,
    decodedFps: (decoded1 - decoded0) / wall,
    threads,
    load: load(),
  };
}

// TD_BENCH_PERF=DIR: the host is also profiled while measured (perf record with call graphs, into
// DIR/perf-NAME.data).
async function profiled(host, name, measure) {
  if (!process.env.TD_BENCH_PERF) return measure();
  const perf = spawn('perf', ['record', '-q', '-F', '499', '-g', '-p', String(host.pid()), '-o',
    path.join(process.env.TD_BENCH_PERF, `perf-${name}.data`), '--', 'sleep', String(seconds)], { stdio: 'inherit' });
  const result = await measure();
  await new Promise((resolve) => (perf.exitCode !== null ? resolve() : perf.on('exit', resolve)));
  return result;
}

async function benchSize(width, height) {
  const size = `${width}x${height}`;
  const xvfb = await startXvfb(width, height);
  const env = { DISPLAY: xvfb.display };
  let animator; let host; let browser;
  try {
    animator = startProgram(path.join(binDir, 'x11_desktop_animator'), [], { env });
    await animator.waitForLine(/^animating /);

    const ff = await measureFfmpeg(xvfb, width, height);
    row(size, 'ffmpeg x264', ff);

    const latencyLog = path.join(work, `latency-${size}.log`);
    const port = await freePort();
    host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], {
      env: {
        ...env,
        GST_PLUGIN_PATH: tracerDir,
        GST_TRACERS: 'tdsendlatency',
        GST_REGISTRY: path.join(work, 'registry.bin'),
        TD_SEND_LATENCY_LOG: latencyLog,
      },
    });
    const known = new Set([process.pid, xvfb.child.pid, animator.child.pid, host.pid()]);
    browser = await launchBrowser();
    const viewer = await openViewer(browser.context, `http://127.0.0.1:${port}/`);
    await viewer.waitForVideo(width, height, 20000);
    await sleep(3000);  // bit rate ramp-up and steady state
    const browserPids = descendants(process.pid).filter((p) => !known.has(p));

    const busy = await profiled(host, `${size}-busy`, () => measureHost(host, xvfb, viewer, latencyLog, browserPids));
    busy.ratio = busy.cpuPerFrame / ff.cpuPerFrame;
    row(size, 'tdhost busy', busy);
    const stats = (await viewer.signals()).filter((m) => m.type === 'stats').pop();
    console.log(`${''.padEnd(10)} tdhost/ffmpeg cpu per frame = ${busy.ratio.toFixed(2)} (goal <= 0.60); ` +
      `viewer decoded ${busy.decodedFps.toFixed(1)} fps using ${busy.viewerPerS.toFixed(0)} cpu ms/s`);
    console.log(`${''.padEnd(10)} tdhost threads (cpu ms/s): ${busy.threads.slice(0, 8).map(([n, v]) => `${n}=${v.toFixed(0)}`).join(' ')}`);
    if (stats) console.log(`${''.padEnd(10)} tdhost stats: ${stats.message}`);

    await animator.stop();
    animator = null;
    await sleep(2000);
    const still = await profiled(host, `${size}-still`, () => measureHost(host, xvfb, viewer, latencyLog, browserPids));
    row(size, 'tdhost still', still);
    console.log(`${''.padEnd(10)} tdhost threads still (cpu ms/s): ${still.threads.slice(0, 6).map(([n, v]) => `${n}=${v.toFixed(1)}`).join(' ')}`);
  } finally {
    await browser?.close();
    await host?.stop();
    await animator?.stop();
    await xvfb.stop();
  }
}

try {
  console.log(`each figure over ${seconds} s; ${new Date().toISOString()}`);
  for (const [w, h] of sizes) await benchSize(w, h);
} finally {
  rmSync(work, { recursive: true, force: true });
}
