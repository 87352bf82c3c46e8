// Shared pieces of the browser tests: the host process, the headless browser and the viewer page.
// Every test runs inside the network namespace(s) that netns.sh made for it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const sourceDir = process.env.TD_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = process.env.TD_BUILD_DIR || path.join(sourceDir, 'build');
// How much slower the programs under test run: a sanitizer build (TD_SANITIZE) takes a few times
// as long; time bounds that measure responsiveness are scaled by it.
export const slowdown = process.env.TD_SANITIZE ? 3 : 1;
export const tdhostPath = process.env.TDHOST || path.join(buildDir, 'bin', 'tdhost');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(what, check, timeoutMs = 10000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// A free TCP port on 127.0.0.1 of the namespace the test runs in.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Appends each line the child writes (standard output and error) to lines.
function collectLines(child, lines, label) {
  let pending = '';
  const onData = (chunk) => {
    pending += chunk.toString();
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      lines.push(line);
      if (process.env.TD_E2E_VERBOSE) process.stderr.write(`${label}| ${line}\n`);
    }
  };
  child.stdout?.on('data', onData);
  child.stderr?.on('data', onData);
}

// Starts tdhost and collects its log lines. options.netns runs it in another namespace;
// options.fakeTailscale puts that executable at /usr/local/bin/tailscale in a private mount
// namespace of the host alone; options.command runs another build of tdhost.
export async function startHost(args, options = {}) {
  let command = options.command || tdhostPath;
  let argv = args;
  if (options.fakeTailscale) {
    const script = 'mount -t tmpfs tmpfs /usr/local/bin && cp "$0" /usr/local/bin/tailscale && exec "$@"';
    argv = ['--mount', '--propagation', 'private', 'sh', '-c', script, options.fakeTailscale, command, ...args];
    command = 'unshare';
  }
  if (options.netns) {
    argv = ['netns', 'exec', options.netns, command, ...argv];
    command = 'ip';
  }
  const child = spawn(command, argv, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...(options.env || {}) },
  });
  const host = {
    child,
    lines: [],
    exited: null,
    log() { return this.lines.join('\n'); },
    count(pattern) { return this.lines.filter((l) => pattern.test(l)).length; },
    waitForLine(pattern, timeoutMs = 10000) {
      return waitUntil(`host log line ${pattern}`, () => {
        if (this.exited) throw new Error(`tdhost exited (${this.exited}):\n${this.log()}`);
        return this.lines.find((l) => pattern.test(l));
      }, timeoutMs);
    },
    async stop() {
      if (this.exited) return;
      child.kill('SIGTERM');
      await waitUntil('tdhost to exit', () => this.exited, 5000).catch(() => child.kill('SIGKILL'));
    },
    // The real tdhost's process id (through ip netns exec / unshare, which exec it).
    pid() { return child.pid; },
  };
  collectLines(child, host.lines, 'tdhost');
  child.on('exit', (code, signal) => { host.exited = signal || `status ${code}`; });
  await host.waitForLine(/ready: /, 15000);
  return host;
}

// Starts a program of the tests (an X client, a load generator) and collects its output lines.
// stop() closes its standard input, then sends SIGTERM, then SIGKILL, each after a short wait.
// Puts text on the X clipboard of the display in `env` (DISPLAY), as a program there would copy it.
export function copyInX(env, text) {
  return new Promise((resolve, reject) => {
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i: status ${code}`))));
    child.stdin.end(text);
  });
}

export function startProgram(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...(options.env || {}) } });
  const name = options.label || path.basename(command);
  const program = {
    child,
    lines: [],
    exited: null,
    waitForLine(pattern, timeoutMs = 10000) {
      return waitUntil(`${name} line ${pattern}`, () => {
        const found = this.lines.find((l) => pattern.test(l));
        if (!found && this.exited) throw new Error(`${name} exited (${this.exited}):\n${this.lines.join('\n')}`);
        return found;
      }, timeoutMs);
    },
    async stop() {
      if (this.exited) return;
      child.stdin.end();
      await waitUntil(`${name} to exit`, () => this.exited, 1000).catch(() => child.kill('SIGTERM'));
      await waitUntil(`${name} to exit`, () => this.exited, 3000).catch(() => child.kill('SIGKILL'));
    },
  };
  child.stdin.on('error', () => {});
  collectLines(child, program.lines, name);
  child.on('exit', (code, signal) => { program.exited = signal || `status ${code}`; });
  return program;
}

// A private Xvfb server on a free display (Xvfb picks it and writes it to -displayfd), or on
// display :options.number (see freeDisplayNumber), as a display that comes back under the same
// name does. crash() ends it as a crash would (its lock file stays; the next server takes it over).
export async function startXvfb(width, height, options = {}) {
  const where = options.number === undefined ? [] : [`:${options.number}`];
  const child = spawn('Xvfb', [...where, '-displayfd', '3', '-noreset', '-br', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let exited = null;
  child.on('exit', (code, signal) => { exited = signal || `status ${code}`; });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  let written = '';
  child.stdio[3].on('data', (chunk) => { written += chunk; });
  const server = {
    child,
    display: null,
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      await waitUntil('Xvfb to exit', () => exited, 5000).catch(() => child.kill('SIGKILL'));
    },
    async crash() {
      if (exited) return;
      child.kill('SIGKILL');
      await waitUntil('Xvfb to exit', () => exited, 5000);
    },
  };
  try {
    const number = await waitUntil('Xvfb to name its display', () => {
      if (exited) throw new Error(`Xvfb exited (${exited}): ${errors}`);
      return /^\d+\n/.test(written) ? written.trim() : null;
    }, 10000);
    server.display = `:${number}`;
  } catch (error) {
    await server.stop();
    throw error;
  }
  return server;
}

// A display number in [from, to) with neither a server socket nor a lock file, tried from a place
// that differs between runs (so that concurrent runs pick different ones). Xvfb -displayfd takes the
// lowest free numbers, far below the ranges the tests use.
export function freeDisplayNumber(from, to) {
  const span = to - from;
  for (let i = 0; i < span; i++) {
    const n = from + ((process.pid + i) % span);
    if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
  throw new Error(`no free display number in ${from}..${to - 1}`);
}

export async function apiInfo(base) {
  const response = await fetch(`${base}/api/info`);
  return response.json();
}

export const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// Debian's Chromium with a fresh profile; never a downloaded browser. extraFlags are added to
// chromiumFlags (a host resolver rule, a trusted test certificate).
export async function launchBrowser(extraFlags = []) {
  const profile = mkdtempSync(path.join(tmpdir(), 'td-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...chromiumFlags, ...extraFlags],
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    profile,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Records every signaling message the page receives, in order, before the client's own script runs.
const recordSignals = () => {
  window.__signals = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        try { window.__signals.push({ at: performance.now(), ...JSON.parse(event.data) }); } catch { /* not JSON */ }
      });
    }
  };
};

// Records the data channels the host opens (window.__channels, by label), every message the page
// sends on them (window.__sent: { label, data }) and every message it receives (window.__received).
const recordChannels = () => {
  window.__channels = {};
  window.__sent = [];
  window.__received = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (event) => {
        const channel = event.channel;
        window.__channels[channel.label] = channel;
        channel.addEventListener('message', (e) => window.__received.push({ label: channel.label, data: e.data }));
      });
    }
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    window.__sent.push({ label: this.label, data });
    return send.call(this, data);
  };
};

// Opens the viewer page. options.prepare(page) runs before the page loads (device emulation).
export async function openViewer(context, url, options = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.addInitScript(recordSignals);
  await page.addInitScript(recordChannels);
  if (options.prepare) await options.prepare(page);
  await page.goto(url);
  const viewer = {
    page,
    problems,
    signals: () => page.evaluate(() => window.__signals),
    // The input events the page sent on the "input" channel, decoded.
    sentInput: () => page.evaluate(() => window.__sent.filter((m) => m.label === 'input').map((m) => JSON.parse(m.data))),
    // The page's status line and the picture's rectangle in the page.
    status: () => page.locator('#status').textContent(),
    pictureBox: () => page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
    }),
    // Waits for decoded frames of the given size.
    async waitForVideo(width, height, timeoutMs = 10000) {
      await page.waitForFunction(([w, h]) => {
        const v = document.getElementById('screen');
        return v.videoWidth === w && v.videoHeight === h && v.getVideoPlaybackQuality().totalVideoFrames > 0;
      }, [width, height], { timeout: timeoutMs, polling: 50 });
    },
    // Screen-space position of a point of the picture given as fractions of its size.
    async pictureToPage(fx, fy) {
      return page.evaluate(([x, y]) => {
        const v = document.getElementById('screen');
        const box = v.getBoundingClientRect();
        const scale = Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
        const w = v.videoWidth * scale;
        const h = v.videoHeight * scale;
        return { x: box.left + (box.width - w) / 2 + x * w, y: box.top + (box.height - h) / 2 + y * h };
      }, [fx, fy]);
    },
    // Where the page draws the host cursor's hot spot, in page coordinates; null while not drawn.
    hostCursorAt: () => page.evaluate(() => {
      const img = document.getElementById('cursor');
      const shapes = window.__received.filter((m) => m.label === 'cursor').map((m) => JSON.parse(m.data))
        .filter((m) => typeof m.png === 'string');
      if (img.hidden || !shapes.length) return null;
      const shape = shapes[shapes.length - 1];
      const v = document.getElementById('screen');
      const box = v.getBoundingClientRect();
      const shown = v.videoWidth * Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
      const scale = shown / shape.sw;
      const r = img.getBoundingClientRect();
      return { x: r.left + shape.hx * scale, y: r.top + shape.hy * scale };
    }),
    // Finds pixels of a colour in the current video frame; returns their count, centroid and
    // bounding box (left, top, right, bottom: inclusive pixel positions).
    async findColour(rgb, tolerance = 60) {
      return page.evaluate(([target, tol]) => {
        const v = document.getElementById('screen');
        const canvas = document.createElement('canvas');
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        const g = canvas.getContext('2d', { willReadFrequently: true });
        g.drawImage(v, 0, 0);
        const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0; let sx = 0; let sy = 0;
        let left = Infinity; let top = Infinity; let right = -1; let bottom = -1;
        for (let i = 0; i < data.length; i += 4) {
          const d = Math.abs(data[i] - target[0]) + Math.abs(data[i + 1] - target[1]) + Math.abs(data[i + 2] - target[2]);
          if (d <= tol) {
            const p = i / 4; const px = p % canvas.width; const py = Math.floor(p / canvas.width);
            n++; sx += px; sy += py;
            if (px < left) left = px;
            if (px > right) right = px;
            if (py < top) top = py;
            if (py > bottom) bottom = py;
          }
        }
        return n ? { n, x: sx / n, y: sy / n, left, top, right, bottom } : { n: 0 };
      }, [rgb, tolerance]);
    },
  };
  return viewer;
}

export function processCounts(pid) {
  const fds = readdirSync(`/proc/${pid}/fd`).length;
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return { fds, threads, rssKb };
}

// The "stats" line of the sender, split into its fields.
export const statsPattern = /^encoded=(\d+)f\/3s encode=([\d.]+|-)ms pacer=([\d.]+|-)ms target=([\d.]+)Mbps sent=([\d.]+)Mbps available=([\d.]+|-)Mbps limited=(\S+) (\d+|-)x(\d+|-) huge=(\d+) key=(\d+) \[(.*)\]$/;

export function parseStats(line) {
  const m = statsPattern.exec(line);
  if (!m) return null;
  const num = (s) => (s === '-' ? null : Number(s));
  return {
    encoded: Number(m[1]), encodeMs: num(m[2]), pacerMs: num(m[3]), targetMbps: Number(m[4]),
    sentMbps: Number(m[5]), availableMbps: num(m[6]), limited: m[7], width: num(m[8]),
    height: num(m[9]), huge: Number(m[10]), key: Number(m[11]), encoder: m[12],
  };
}

// A bare WebSocket client (RFC 6455, masked text frames) for tests that misbehave on purpose.
export function wsConnect(hostname, port, pathName = '/ws') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, hostname);
    const key = Buffer.from(Array.from({ length: 16 }, () => Math.floor(Math.random() * 256))).toString('base64');
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const client = {
      socket,
      messages: [],
      closed: false,
      sendFrame(opcode, payload) {
        const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
        const mask = Buffer.from([1, 2, 3, 4].map(() => Math.floor(Math.random() * 256)));
        let head;
        if (data.length < 126) head = Buffer.from([0x80 | opcode, 0x80 | data.length]);
        else if (data.length < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 0x80 | 126; head.writeUInt16BE(data.length, 2); }
        else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(data.length), 2); }
        const masked = Buffer.from(data.map((b, i) => b ^ mask[i % 4]));
        socket.write(Buffer.concat([head, mask, masked]));
      },
      send(message) { this.sendFrame(0x1, typeof message === 'string' ? message : JSON.stringify(message)); },
      sendRaw(bytes) { socket.write(bytes); },
      waitFor(type, timeoutMs = 8000) {
        return waitUntil(`"${type}" from the host`, () => {
          const found = this.messages.find((m) => m.type === type);
          if (!found && this.closed) throw new Error(`connection closed before "${type}"`);
          return found;
        }, timeoutMs, 20);
      },
      destroy() { socket.destroy(); },
    };
    socket.on('connect', () => {
      socket.write(`GET ${pathName} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString();
        buffer = buffer.subarray(end + 4);
        if (!/^HTTP\/1\.1 101/.test(head)) { socket.destroy(); reject(new Error(head.split('\r\n')[0])); return; }
        upgraded = true;
        resolve(client);
      }
      for (;;) {
        if (buffer.length < 2) return;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) { if (buffer.length < 4) return; length = buffer.readUInt16BE(2); offset = 4; }
        else if (length === 127) { if (buffer.length < 10) return; length = Number(buffer.readBigUInt64BE(2)); offset = 10; }
        if (buffer.length < offset + length) return;
        const opcode = buffer[0] & 0x0f;
        const payload = buffer.subarray(offset, offset + length);
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x1) { try { client.messages.push(JSON.parse(payload.toString())); } catch { /* not JSON */ } }
        if (opcode === 0x8) {
          if (payload.length >= 2) { client.closeCode = payload.readUInt16BE(0); client.closeReason = payload.subarray(2).toString(); }
          socket.end();
        }
      }
    });
    socket.on('error', (error) => { if (!upgraded) reject(error); });
    socket.on('close', () => { client.closed = true; });
  });
}
