// What the link bench and the slow-link e2e test share: the relay process (relay.mjs), a page
// that reaches the host only through it, a fake `tailscale` for a tailnet-mode host, and the
// figures of the page's receiver statistics.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { waitUntil } from '../../tests/e2e/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const fixtures = path.join(here, '../../tests/e2e/fixtures');

export const clean = { rateBps: 0, loss: 0, delayMs: 0, jitterMs: 0, blackout: false };

// A fake `tailscale` tool: this machine from the e2e status fixture, the viewer's address
// 100.100.0.2 owned by the fixture's login. remove() deletes it.
export function fakeTailscale() {
  const dir = mkdtempSync(path.join(tmpdir(), 'td-links-'));
  const file = path.join(dir, 'tailscale');
  writeFileSync(file, `#!/bin/sh
case "$1" in
  status) cat <<'JSON'
${readFileSync(path.join(fixtures, 'status.json'), 'utf8')}
JSON
  ;;
  whois) [ "$3" = 100.100.0.2 ] || { echo "no such peer" >&2; exit 1; }; cat <<'JSON'
${readFileSync(path.join(fixtures, 'whois-ada-laptop.json'), 'utf8')}
JSON
  ;;
  ip) echo 100.100.0.1 ;;
  *) exit 1 ;;
esac
`);
  chmodSync(dir, 0o755);
  chmodSync(file, 0o755);
  return { file, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts relay.mjs in this (the viewer's) namespace; command() sends it one command and resolves
// with its answer.
export async function startRelay() {
  const child = spawn(process.execPath, [path.join(here, 'relay.mjs'), '--listen=100.100.0.2'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const replies = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => replies.push(JSON.parse(line)));
  await waitUntil('the relay to start', () => replies.length > 0, 5000);
  let busy = Promise.resolve();
  let seen = 1;
  const relay = {
    command(command) {
      const run = busy.then(async () => {
        child.stdin.write(`${JSON.stringify(command)}\n`);
        await waitUntil('the relay', () => replies.length > seen, 5000, 5);
        const reply = replies[seen++];
        if (reply.error) throw new Error(reply.error);
        return reply;
      });
      busy = run.catch(() => {});
      return run;
    },
    set(impairment) { return this.command({ set: { ...clean, ...impairment } }); },
    stop() { child.stdin.end(); },
  };
  return relay;
}

// Makes every page of the browser context reach the host through the relay: each candidate of
// the host is rewritten to a relay port that stands for it, and the page's own candidates are not
// sent, so that the host learns the viewer's address only from the relay's checks. The pages
// also keep their video receiver's statistics every 200 ms in window.__samples and the host's
// statistics lines in window.__hostStats.
export async function routeThroughRelay(context, relay) {
  const ports = new Map();  // host "ip:port" → relay port
  await context.exposeFunction('__relayFor', async (target) => {
    if (!ports.has(target)) ports.set(target, (await relay.command({ open: target })).port);
    return ports.get(target);
  });
  await context.addInitScript(pageThroughRelay);
}

const pageThroughRelay = () => {
  const rewrite = async (candidate) => {
    const f = candidate.split(' ');
    if (f.length < 8 || f[2].toLowerCase() !== 'udp' || !/^100\.100\.0\.\d+$/.test(f[4])) return null;
    f[5] = String(await window.__relayFor(`${f[4]}:${f[5]}`));
    f[4] = '100.100.0.2';
    return f.join(' ');
  };
  const add = RTCPeerConnection.prototype.addIceCandidate;
  RTCPeerConnection.prototype.addIceCandidate = async function (init) {
    if (!init || !init.candidate) return add.call(this, init);
    const candidate = await rewrite(init.candidate.replace(/^a=/, ''));
    if (!candidate) return undefined;
    return add.call(this, { ...init, candidate });
  };
  const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = async function (description) {
    const lines = [];
    for (const line of description.sdp.split('\r\n')) {
      if (!line.startsWith('a=candidate:')) { lines.push(line); continue; }
      const candidate = await rewrite(line.slice(2));
      if (candidate) lines.push(`a=${candidate}`);
    }
    return setRemote.call(this, { type: description.type, sdp: lines.join('\r\n') });
  };
  // The host's sender statistics lines, as they come.
  window.__hostStats = [];
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (event) => {
        try {
          const m = JSON.parse(event.data);
          if (m.type === 'stats') window.__hostStats.push({ t: performance.now(), line: m.message });
        } catch { /* not JSON */ }
      });
    }
  };
  const send = NativeSocket.prototype.send;
  NativeSocket.prototype.send = function (data) {
    try { if (JSON.parse(data).type === 'ice') return undefined; } catch { /* not JSON */ }
    return send.call(this, data);
  };
  // Receiver statistics every 200 ms, from the first video connection on.
  window.__samples = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...a) {
      super(...a);
      const timer = setInterval(async () => {
        if (this.connectionState === 'closed') { clearInterval(timer); return; }
        const report = await this.getStats();
        report.forEach((s) => {
          if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
          window.__samples.push({
            t: performance.now(), frames: s.framesDecoded || 0, bytes: s.bytesReceived || 0,
            width: s.frameWidth || 0, height: s.frameHeight || 0, freezes: s.freezeCount || 0,
            freezeSec: s.totalFreezesDuration || 0, nacks: s.nackCount || 0, plis: s.pliCount || 0,
          });
        });
      }, 200);
    }
  };
};

// Figures of the samples between two page times: each connection's counters start at zero, so
// differences are taken within runs of growing counters.
export function figures(samples, from, to) {
  const s = samples.filter((x) => x.t >= from && x.t <= to);
  let frames = 0, bytes = 0, freezes = 0, freezeSec = 0;
  for (let i = 1; i < s.length; i++) {
    const a = s[i - 1], b = s[i];
    if (b.frames < a.frames) continue;  // a new connection
    frames += b.frames - a.frames; bytes += b.bytes - a.bytes;
    freezes += b.freezes - a.freezes; freezeSec += b.freezeSec - a.freezeSec;
  }
  const span = s.length > 1 ? (s[s.length - 1].t - s[0].t) / 1000 : NaN;
  const last = s[s.length - 1] || {};
  return { fps: frames / span, mbps: (bytes * 8) / span / 1e6, freezes, freezeSec, size: `${last.width || 0}x${last.height || 0}` };
}

