// Streaming a busy X desktop: tdhost with N receive-only WebRTC viewers next to ffmpeg's x11grab +
// libx264, one after the other on the same Xvfb desktop and the same animation, at each screen size.
// The viewers (x11_receive_viewers) depayload the RTP stream but never decode it, so the machine's
// time goes to the host. Run through stream_vs_ffmpeg.sh, which puts everything in a private
// network namespace. TD_BENCH_PERF=DIR adds a perf profile of the busy host (figures then include
// perf's cost). TDHOST_BEFORE=PATH also runs that build of tdhost, each case next to the current one.
//
//   node bench/x11/stream_vs_ffmpeg.mjs [SECONDS] [SIZES] [VIEWERS]     e.g. 10 1920x1080,2560x1440 1,3,10
//
// Figures per size and viewer count (each measured over SECONDS after a warm-up):
//   fps           ffmpeg: frames encoded a second; tdhost: frames a second each viewer received
//                 (the lowest and the mean over the viewers)
//   cpu ms/s      the process's user + system time per second of wall time (/proc/PID/stat)
//   cpu ms/frame  that time divided by the frames a viewer received (the mean), and its ratio to ffmpeg's
//   x1            tdhost's cpu ms/s against the same build with one viewer
//   p50/p95       tdhost only: from a frame's capture time stamp to its last packet handed to the ICE
//                 transport, over every viewer (the tdsendlatency GStreamer tracer, loaded for this run only)
//   Xvfb ms/s     the X server's time (XShm copies for the grabber, and drawing the animation)
//   load          the 1-minute load average when the figure was taken
// The still line: one viewer, the animation stopped, after the picture had time to settle.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  buildDir, freePort, sleep, startHost, startProgram, startXvfb, waitUntil,
} from '../../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] || 10);
const sizes = (process.argv[3] || '1920x1080,2560x1440').split(',').map((s) => s.split('x').map(Number));
const viewerCounts_ = (process.argv[4] || '1,3,10').split(',').map(Number);
const builds = [
  ...(process.env.TDHOST_BEFORE ? [{ label: 'before', path: process.env.TDHOST_BEFORE }] : []),
  { label: process.env.TDHOST_BEFORE ? 'after' : 'tdhost', path: undefined },
];
const binDir = path.join(buildDir, 'bin');
const tracerDir = path.join(buildDir, 'lib', 'gst-bench');
const work = mkdtempSync(path.join(tmpdir(), 'td-stream-bench-'));
const ticksPerSecond = 100;  // USER_HZ on Linux

for (const file of [path.join(binDir, 'x11_desktop_animator'), path.join(binDir, 'x11_receive_viewers'),
  path.join(tracerDir, 'libgsttdsendlatency.so')])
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

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

const rows = [];
function row(size, what, r) {
  rows.push({ size, what, ...r });
  const f = (v, d = 1) => (v === undefined || Number.isNaN(v) ? '-' : v.toFixed(d));
  console.log(`${size.padEnd(10)} ${what.padEnd(14)} fps=${f(r.fps)} min_fps=${f(r.minFps)} cpu_ms_per_s=${f(r.cpuPerS)} ` +
    `cpu_ms_per_frame=${f(r.cpuPerFrame, 2)} vs_ffmpeg=${f(r.ratio, 2)} cpu_vs_1v=${f(r.x1, 2)} ` +
    `min_fps_vs_1v=${f(r.ofSingle, 2)} keys=${r.keys ?? '-'} latency_p50_ms=${f(r.p50)} latency_p95_ms=${f(r.p95)} ` +
    `xvfb_ms_per_s=${f(r.xvfbPerS)} viewers_ms_per_s=${f(r.viewersPerS)} load=${r.load}`);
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

// The receive-only viewers' latest report: time and per viewer [frames, key frames].
function viewerCounts(viewers) {
  const line = [...viewers.lines].reverse().find((l) => l.startsWith('frames '));
  if (!line) return null;
  const v = line.split(' ').slice(1).map(Number);
  const counts = [];
  for (let i = 1; i + 1 < v.length; i += 2) counts.push([v[i], v[i + 1]]);
  return { at: v[0], counts };
}

// A measured window of the running host: frames each viewer received, CPU of the host and its threads.
async function measureHost(host, xvfb, viewers, latencyLog) {
  const readFrames = () => readFileSync(latencyLog, 'utf8').split('\n').filter((l) => l.startsWith('frame '))
    .map((l) => l.split(' ').map((v, i) => (i ? BigInt(v) : v)));
  const t0 = nowNs();
  const cpu0 = cpuMs(host.pid());
  const threads0 = threadCpuMs(host.pid());
  const xvfb0 = cpuMs(xvfb.child.pid);
  const viewers0 = cpuMs(viewers.child.pid);
  const seen0 = viewerCounts(viewers);
  await sleep(seconds * 1000);
  await sleep(600);  // the viewers' next report
  const seen1 = viewerCounts(viewers);
  const t1 = nowNs();
  const cpu1 = cpuMs(host.pid());
  const threads1 = threadCpuMs(host.pid());
  const xvfb1 = cpuMs(xvfb.child.pid);
  const viewers1 = cpuMs(viewers.child.pid);
  const wall = Number(t1 - t0) / 1e9;
  const viewerWall = (seen1.at - seen0.at) / 1e9;
  const perViewer = seen1.counts.map(([f], i) => (f - seen0.counts[i][0]) / viewerWall);
  const keys = seen1.counts.map(([, k], i) => k - seen0.counts[i][1]);
  const meanFps = perViewer.reduce((a, b) => a + b, 0) / perViewer.length;
  const frames = readFrames().filter(([, sent]) => sent >= t0 && sent < t1);
  const latencies = frames.map(([, sent, captured]) => Number(sent - captured) / 1e6).sort((x, y) => x - y);
  const threads = [...threads1].map(([name, ms]) => [name, (ms - (threads0.get(name) || 0)) / wall])
    .filter(([, perS]) => perS > 0).sort((x, y) => y[1] - x[1]);
  return {
    fps: meanFps,
    minFps: Math.min(...perViewer),
    keys: Math.max(...keys),
    cpuPerS: (cpu1 - cpu0) / wall,
    cpuPerFrame: meanFps > 0 ? (cpu1 - cpu0) / wall / meanFps : NaN,
    p50: percentile(latencies, 0.5),
    p95: percentile(latencies, 0.95),
    xvfbPerS: (xvfb1 - xvfb0) / wall,
    viewersPerS: (viewers1 - viewers0) / wall,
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

const startAnimator = async (env) => {
  const animator = startProgram(path.join(binDir, 'x11_desktop_animator'), [], { env });
  await animator.waitForLine(/^animating /);
  return animator;
};

// One build of tdhost with `count` viewers; with one viewer also the still desktop.
async function benchHost(build, size, xvfb, env, count, ff, single, state) {
  const latencyLog = path.join(work, `latency-${size}-${build.label}-${count}.log`);
  const port = await freePort();
  let host; let viewers;
  try {
    // Every viewer here is the same login ("dev"), and one login may hold half of --max-viewers.
    const room = count > 8 ? ['--max-viewers', String(2 * count)] : [];
    host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--port', String(port), ...room], {
      command: build.path,
      env: {
        ...env,
        GST_PLUGIN_PATH: tracerDir,
        GST_TRACERS: 'tdsendlatency',
        GST_REGISTRY: path.join(work, 'registry.bin'),
        TD_SEND_LATENCY_LOG: latencyLog,
      },
    });
    viewers = startProgram(path.join(binDir, 'x11_receive_viewers'), [String(port), String(count)], { env });
    await viewers.waitForLine(/^viewers connected /, 30000).catch((error) => {
      // A build without --max-viewers caps one identity below `count` and refuses the rest.
      throw new Error(`${count} viewers did not all receive video (a session cap per identity?): ${error.message}\n` +
        host.lines.filter((l) => /refused/.test(l)).slice(0, 3).join('\n'));
    });
    await sleep(3000);  // bit rate ramp-up and steady state

    const what = `${build.label} ${count}v`;
    const busy = await profiled(host, `${size}-${build.label}-${count}-busy`, () => measureHost(host, xvfb, viewers, latencyLog));
    busy.ratio = busy.cpuPerFrame / ff.cpuPerFrame;
    if (count === 1) single[build.label] = busy;
    const one = single[build.label];
    busy.x1 = one ? busy.cpuPerS / one.cpuPerS : NaN;
    busy.ofSingle = one ? busy.minFps / one.fps : NaN;
    row(size, what, busy);
    if (count === 1) {
      console.log(`${''.padEnd(10)} ${build.label} threads (cpu ms/s): ${busy.threads.slice(0, 8).map(([n, v]) => `${n}=${v.toFixed(0)}`).join(' ')}`);
      await state.animator.stop();
      state.animator = null;
      await sleep(4000);  // the last changes, then the refinement of the still picture
      const still = await profiled(host, `${size}-${build.label}-still`, () => measureHost(host, xvfb, viewers, latencyLog));
      row(size, `${build.label} still`, still);
      console.log(`${''.padEnd(10)} ${build.label} threads still (cpu ms/s): ${still.threads.slice(0, 6).map(([n, v]) => `${n}=${v.toFixed(1)}`).join(' ')}`);
      state.animator = await startAnimator(env);
    }
  } finally {
    await viewers?.stop();
    await host?.stop();
  }
}

async function benchSize(width, height) {
  const size = `${width}x${height}`;
  const xvfb = await startXvfb(width, height);
  const env = { DISPLAY: xvfb.display };
  const state = { animator: null };
  try {
    state.animator = await startAnimator(env);
    const ff = await measureFfmpeg(xvfb, width, height);
    row(size, 'ffmpeg x264', ff);
    const single = {};
    for (const count of viewerCounts_) {
      for (const build of builds) await benchHost(build, size, xvfb, env, count, ff, single, state);
    }
  } finally {
    await state.animator?.stop();
    await xvfb.stop();
  }
}

try {
  console.log(`each figure over ${seconds} s; ${new Date().toISOString()}`);
  for (const [w, h] of sizes) await benchSize(w, h);
} finally {
  rmSync(work, { recursive: true, force: true });
}
