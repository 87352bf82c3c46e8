// A user-space UDP relay that imposes a slow, lossy or broken link between a viewer and the host,
// for bench/links/impairment.mjs (the kernel here has no netem). It runs in the viewer's network
// namespace and relays only between addresses of the namespaces netns.sh made (100.100.0.0/24).
//
// Commands, one JSON object a line on standard input; each is answered with one JSON line:
//   {"open": "100.100.0.1:PORT"}  → {"port": R}: a viewer-facing port R on --listen that stands
//       for that host address. Datagrams to R go to the host from a port of the relay's own, and
//       the host's answers go back to whoever last sent to R.
//   {"set": {...}}                → {"ok": true}: the impairment of both directions from now on:
//       rateBps (0 for none), queueMs (the bottleneck's queue, as time at that rate), loss (0..1),
//       delayMs, jitterMs, blackout (true drops everything).
//   {"stats": true}               → packets and bytes offered, delivered and dropped per direction.
import dgram from 'node:dgram';
import readline from 'node:readline';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const listen = args.listen || '100.100.0.2';
const allowed = /^100\.100\.0\.\d{1,3}$/;  // the namespaces' own addresses, nothing else
if (!allowed.test(listen)) throw new Error(`--listen ${listen} is not a namespace address`);

let impairment = { rateBps: 0, queueMs: 200, loss: 0, delayMs: 0, jitterMs: 0, blackout: false };

// One direction of the link: a bottleneck with a tail-drop queue, then random loss, then delay
// with jitter (in order: a later packet never overtakes an earlier one).
class Direction {
  constructor(name) {
    this.name = name;
    this.busyUntil = 0;  // when the bottleneck has sent what it holds (ms)
    this.lastAt = 0;
    this.queue = [];     // [deliverAt, send] in order
    this.timer = null;
    this.stats = { offered: 0, offeredBytes: 0, delivered: 0, deliveredBytes: 0, queueDrops: 0, lossDrops: 0, blackoutDrops: 0 };
  }

  push(size, send) {
    const now = performance.now();
    const im = impairment;
    this.stats.offered++;
    this.stats.offeredBytes += size;
    if (im.blackout) { this.stats.blackoutDrops++; return; }
    let leaves = now;
    if (im.rateBps > 0) {
      const start = Math.max(now, this.busyUntil);
      if (start - now > im.queueMs) { this.stats.queueDrops++; return; }
      leaves = start + (size * 8 * 1000) / im.rateBps;
      this.busyUntil = leaves;
    }
    if (im.loss > 0 && Math.random() < im.loss) { this.stats.lossDrops++; return; }
    const jitter = im.jitterMs > 0 ? (Math.random() * 2 - 1) * im.jitterMs : 0;
    const at = Math.max(leaves + im.delayMs + jitter, this.lastAt);
    this.lastAt = at;
    this.queue.push([at, () => { this.stats.delivered++; this.stats.deliveredBytes += size; send(); }]);
    this.schedule();
  }

  schedule() {
    if (this.timer || !this.queue.length) return;
    const wait = Math.max(0, this.queue[0][0] - performance.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      const now = performance.now() + 0.5;
      while (this.queue.length && this.queue[0][0] <= now) this.queue.shift()[1]();
      this.schedule();
    }, wait);
  }
}

const up = new Direction('viewer→host');
const down = new Direction('host→viewer');
const sockets = [];

function open(target) {
  const [ip, portText] = target.split(':');
  const port = Number(portText);
  if (!allowed.test(ip) || !(port > 0 && port < 65536)) throw new Error(`${target} is not a namespace address`);
  return new Promise((resolve) => {
    const viewerSide = dgram.createSocket('udp4');
    const hostSide = dgram.createSocket('udp4');
    sockets.push(viewerSide, hostSide);
    let viewer = null;
    viewerSide.on('message', (msg, from) => {
      if (!allowed.test(from.address)) return;
      viewer = from;
      up.push(msg.length, () => hostSide.send(msg, port, ip));
    });
    hostSide.on('message', (msg, from) => {
      if (from.address !== ip || from.port !== port || !viewer) return;
      const to = viewer;
      down.push(msg.length, () => viewerSide.send(msg, to.port, to.address));
    });
    hostSide.bind(0, listen, () => viewerSide.bind(0, listen, () => resolve(viewerSide.address().port)));
  });
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  let reply;
  try {
    const command = JSON.parse(line);
    if (command.open) reply = { port: await open(command.open) };
    else if (command.set) { impairment = { ...impairment, ...command.set }; reply = { ok: true }; }
    else if (command.stats) reply = { up: up.stats, down: down.stats };
    else reply = { error: 'unknown command' };
  } catch (error) {
    reply = { error: String(error.message || error) };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
lines.on('close', () => { for (const s of sockets) s.close(); process.exit(0); });
process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
