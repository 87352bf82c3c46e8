// A host in tailnet mode with a fake `tailscale` tool: a viewer from an allowed tailnet address gets
// video and "path" notices, and only tailnet candidates reach it. Runs under netns.sh --split.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, openViewer, startHost, waitUntil } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const hostNs = process.env.TD_HOST_NETNS;
const port = 7400 + (process.pid % 1000);  // the host's namespace is fresh: every port is free
let host;
let browser;
let dir;

function fakeTailscale() {
  dir = mkdtempSync(path.join(tmpdir(), 'td-e2e-tailscale-'));
  const status = readFileSync(path.join(here, 'fixtures/status.json'), 'utf8');
  const whois = readFileSync(path.join(here, 'fixtures/whois-ada-laptop.json'), 'utf8');
  const script = `#!/bin/sh
case "$1" in
  status) cat <<'JSON'
${status}
JSON
  ;;
  whois) [ "$3" = 100.100.0.2 ] || { echo "no such peer" >&2; exit 1; }; cat <<'JSON'
${whois}
JSON
  ;;
  ip) echo 100.100.0.1 ;;
  *) exit 1 ;;
esac
`;
  const file = path.join(dir, 'tailscale');
  writeFileSync(file, script);
  chmodSync(dir, 0o755);
  chmodSync(file, 0o755);
  return file;
}

before(async () => {
  assert.ok(hostNs && hostNs !== process.env.TD_VIEWER_NETNS, 'run under netns.sh --split');
  host = await startHost(['--test-pattern', '--listen', '100.100.0.1', '--web-client', '--port', String(port)],
    { netns: hostNs, fakeTailscale: fakeTailscale() });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const address = (candidate) => candidate.split(' ').filter(Boolean)[4];

// The signaling messages a loopback client on the host itself receives in a few seconds.
function loopbackCandidates() {
  return new Promise((resolve, reject) => {
    const code = `import('${path.join(here, 'harness.mjs')}').then(async ({ wsConnect, sleep }) => {
      const c = await wsConnect('127.0.0.1', ${port});
      await sleep(3000);
      console.log(JSON.stringify(c.messages.filter((m) => m.type === 'ice').map((m) => m.candidate)));
      c.send({ type: 'bye' }); await sleep(100); c.destroy();
    });`;
    const child = spawn('ip', ['netns', 'exec', hostNs, process.execPath, '--input-type=module', '-e', code]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (status) => (status === 0 ? resolve(JSON.parse(out)) : reject(new Error(`loopback client: ${status}`))));
  });
}

test('tailnet mode: video, path notices, tailnet candidates only', { timeout: 90000 }, async () => {
  assert.ok(host.lines.some((l) => /tailnet mode; allowed users: ada@example.com/.test(l)), host.log());
  const viewer = await openViewer(browser.context, `http://100.100.0.1:${port}/`);
  await viewer.waitForVideo(1280, 720, 15000);
  await host.waitForLine(/client connected: ada@example.com on .* \(100\.100\.0\.2\)/, 1000);

  const paths = await waitUntil('two path notices', async () => {
    const found = (await viewer.signals()).filter((m) => m.type === 'path');
    return found.length >= 2 ? found : null;
  }, 12000, 200);
  for (const p of paths) assert.deepEqual({ direct: p.direct, via: p.via }, { direct: true, via: 'direct 203.0.113.20:41641' });

  const offered = (await viewer.signals()).filter((m) => m.type === 'ice').map((m) => m.candidate);
  assert.ok(offered.length > 0, 'no candidates reached the viewer');
  for (const c of offered) assert.match(address(c), /^100\.100\.0\.1$/, c);

  // A viewer on the host itself is not restricted: it also hears of the other address.
  const local = await loopbackCandidates();
  assert.ok(local.some((c) => address(c) === '198.18.0.1'), JSON.stringify(local));
  assert.deepEqual(viewer.problems, []);
  await viewer.page.close({ runBeforeUnload: true });
  await host.waitForLine(/no clients left; capture stopped/, 8000);
});
