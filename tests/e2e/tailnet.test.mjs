// A host in tailnet mode with a fake `tailscale` tool: a viewer from an allowed tailnet address gets
// video and "path" notices, and only tailnet candidates reach it. Runs under netns.sh --split.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { buildDir, launchBrowser, openViewer, sleep, startHost, startXvfb, waitUntil } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const hostNs = process.env.TD_HOST_NETNS;
const port = 7400 + (process.pid % 1000);  // the host's namespace is fresh: every port is free
let host;
let browser;
let dir;

// A fake `tailscale` tool for the host: this machine from the status fixture, and the viewer's
// address 100.100.0.2 owned by the login of the whois fixture given.
function fakeTailscale(whoisFixture = 'fixtures/whois-ada-laptop.json') {
  dir ??= mkdtempSync(path.join(tmpdir(), 'td-e2e-tailscale-'));
  const status = readFileSync(path.join(here, 'fixtures/status.json'), 'utf8');
  const whois = readFileSync(path.join(here, whoisFixture), 'utf8');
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
  cert) [ -f ${JSON.stringify(path.join(dir, 'cert.pem'))} ] || { echo "no certificate for $6" >&2; exit 1; }
    cp ${JSON.stringify(path.join(dir, 'cert.pem'))} "$3" && cp ${JSON.stringify(path.join(dir, 'key.pem'))} "$5" ;;
  *) exit 1 ;;
esac
`;
  const file = path.join(dir, `tailscale-${path.basename(whoisFixture, '.json')}`);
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
function loopbackCandidates(onPort = port) {
  return new Promise((resolve, reject) => {
    const code = `import('${path.join(here, 'harness.mjs')}').then(async ({ wsConnect, sleep }) => {
      const c = await wsConnect('127.0.0.1', ${onPort});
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

test('a view-only login watches: its input is dropped and counted, the page says so', { timeout: 90000 }, async () => {
  // Bob's machine at the viewer's address, allowed to watch only; the owner keeps full control.
  const viewPort = port + 1;
  const watched = await startHost(['--test-pattern', '--listen', '100.100.0.1', '--web-client', '--port', String(viewPort),
    '--allow-view', 'bob@example.com'], { netns: hostNs, fakeTailscale: fakeTailscale('../fixtures/tailscale/whois-bob-desktop.json') });
  try {
    assert.ok(watched.lines.some((l) => /tailnet mode; allowed users: ada@example.com, bob@example.com \(view only\)$/.test(l)), watched.log());
    const viewer = await openViewer(browser.context, `http://100.100.0.1:${viewPort}/`);
    const { page } = viewer;
    await viewer.waitForVideo(1280, 720, 15000);
    assert.equal((await viewer.signals()).find((m) => m.type === 'welcome').role, 'view');
    assert.equal(await page.locator('#role').textContent(), 'View only');
    assert.equal(await page.locator('#role').isVisible(), true);
    assert.equal(await page.locator('#keys').isHidden(), true);

    // The page sends nothing of its own accord...
    const at = await viewer.pictureToPage(0.4, 0.4);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.keyboard.press('KeyQ');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.insertText', { text: 'ü' });  // text an input method commits
    await cdp.detach();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'key-field');
    assert.deepEqual(await viewer.sentInput(), []);
    await page.mouse.up();
    // ...and what is sent anyway on the input channel has no effect on the host's screen.
    await page.evaluate(() => {
      const channel = window.__channels.input;
      for (const event of [{ t: 'mm', x: 0.4, y: 0.4 }, { t: 'md', x: 0.4, y: 0.4, b: 0 }, { t: 'kd', code: 'KeyQ' }])
        channel.send(JSON.stringify(event));
    });
    await watched.waitForLine(/session bob@example\.com@bob-desktop: view only; dropping its input messages/, 5000);
    await sleep(800);
    assert.equal((await viewer.findColour([77, 255, 128], 60)).n, 0, 'no green disc of a pressed button');

    // The owner on the host itself is named to the viewer while connected.
    const owner = loopbackCandidates(viewPort);
    await waitUntil('the owner named', async () => (await page.locator('#others').textContent()) === 'also connected: ada@example.com', 15000, 100);
    await owner;
    const shots = process.env.TD_E2E_SCREENSHOTS || path.join(buildDir, 'e2e-screenshots');
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'client-view-only.png') });
    await page.close({ runBeforeUnload: true });
    await watched.waitForLine(/session bob@example\.com@bob-desktop: dropped 3 messages of a view-only viewer/, 8000);
    assert.deepEqual(viewer.problems, []);
  } finally {
    await watched.stop();
  }
});

// What the owner copies may be a password that never shows on the screen: a watcher gets the host's
// clipboard only when the host was started with --share-clipboard-with-viewers.
test('a view-only login never sets the host clipboard, and sees what the host copies only when shared', { timeout: 120000 }, async () => {
  // The host shares a private X display here (its socket file reaches the host's namespace).
  const xvfb = await startXvfb(640, 480);
  const env = { DISPLAY: xvfb.display };
  const xenv = { ...process.env, ...env };
  const copyInX = (text) => new Promise((resolve, reject) => {
    // xclip stays behind to serve the text: wait for its first process only.
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: xenv, stdio: ['pipe', 'ignore', 'ignore'] });
    child.on('error', reject);
    child.on('exit', resolve);
    child.stdin.end(text);
  });
  const pasteInX = () => new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: xenv }, (error, stdout) => resolve(error ? null : stdout));
  });
  try {
    for (const [clipPort, share] of [[port + 2, false], [port + 5, true]]) {
      const shared = await startHost(['--listen', '100.100.0.1', '--web-client', '--port', String(clipPort), '--allow-view', 'bob@example.com',
        ...(share ? ['--share-clipboard-with-viewers'] : [])],
      { netns: hostNs, env, fakeTailscale: fakeTailscale('../fixtures/tailscale/whois-bob-desktop.json') });
      try {
        const viewer = await openViewer(browser.context, `http://100.100.0.1:${clipPort}/`);
        const { page } = viewer;
        await viewer.waitForVideo(640, 480, 15000);
        await page.waitForFunction(() => window.__channels.clipboard && window.__channels.clipboard.readyState === 'open', null, { timeout: 5000 });

        const copied = `copied on the host (${share ? 'shared' : 'not shared'})`;
        await copyInX(copied);
        if (share) {
          await waitUntil('the host text in the panel', async () =>
            (await page.locator('#clipboard-text').inputValue()) === copied, 8000, 100);
        } else {
          await waitUntil('the copy in X', async () => (await pasteInX()) === copied, 5000, 100);
          await sleep(2000);
          const received = await page.evaluate(() => window.__received.filter((m) => m.label === 'clipboard'));
          assert.deepEqual(received, [], 'a watcher got the host clipboard');
          assert.equal(await page.locator('#clipboard-text').inputValue(), '');
        }

        // The page sends nothing of its own accord (a paste where the browser fires it once the picture
        // was clicked), and what is sent anyway leaves the host's clipboard alone.
        const at = await viewer.pictureToPage(0.5, 0.5);
        await page.mouse.click(at.x, at.y);
        await page.evaluate(() => {
          const data = new DataTransfer();
          data.setData('text/plain', 'pasted by a watcher');
          document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        });
        assert.equal((await page.evaluate(() => window.__sent.filter((m) => m.label === 'clipboard'))).length, 0);
        await page.evaluate(() => window.__channels.clipboard.send(JSON.stringify({ t: 'text', text: 'set by a watcher' })));
        await shared.waitForLine(/session bob@example\.com@bob-desktop: view only; dropping its clipboard messages/, 5000);
        await sleep(300);
        assert.equal(await pasteInX(), copied);
        assert.deepEqual(viewer.problems, []);
        await page.close({ runBeforeUnload: true });
      } finally {
        await shared.stop();
      }
    }
  } finally {
    await xvfb.stop();
  }
});

test('a view-only viewer sees the host cursor where the host pointer is, in the scaled picture', { timeout: 90000 }, async () => {
  const xvfb = await startXvfb(1280, 720);
  const env = { DISPLAY: xvfb.display };
  const moveInX = (x, y) => execFileSync('xdotool', ['mousemove', String(x), String(y)], { env: { ...process.env, ...env } });
  const pointerPort = port + 4;
  const shared = await startHost(['--listen', '100.100.0.1', '--web-client', '--port', String(pointerPort), '--max-width', '640',
    '--allow-view', 'bob@example.com'], { netns: hostNs, env, fakeTailscale: fakeTailscale('../fixtures/tailscale/whois-bob-desktop.json') });
  try {
    moveInX(300, 200);
    const viewer = await openViewer(browser.context, `http://100.100.0.1:${pointerPort}/`);
    const { page } = viewer;
    await viewer.waitForVideo(640, 360, 15000);
    assert.equal(await page.locator('#role').textContent(), 'View only');
    // The host cursor's hot spot is drawn where the host's pointer is (desktop pixels over the
    // desktop's size), whatever the viewer's own pointer does.
    const follows = async (x, y, what) => {
      const want = await viewer.pictureToPage(x / 1280, y / 720);
      let drawn;
      await waitUntil(what, async () => {
        drawn = await viewer.hostCursorAt();
        return drawn && Math.abs(drawn.x - want.x) <= 3 && Math.abs(drawn.y - want.y) <= 3;
      }, 5000, 50).catch(() => assert.fail(`${what}: drawn at ${JSON.stringify(drawn)}, wanted ${JSON.stringify(want)}`));
    };
    await follows(300, 200, 'the host cursor where the pointer was when the viewer came');
    const elsewhere = await viewer.pictureToPage(0.8, 0.8);
    await page.mouse.move(elsewhere.x, elsewhere.y);
    moveInX(1000, 600);
    await follows(1000, 600, 'the host cursor after the pointer moved');
    moveInX(17, 700);
    await follows(17, 700, 'the host cursor after another move');
    const sent = (await page.evaluate(() => window.__received)).filter((m) => m.label === 'cursor').map((m) => JSON.parse(m.data));
    assert.deepEqual(sent.filter((m) => m.t === 'pos').at(-1), { t: 'pos', x: 8.5, y: 350, w: 640, h: 360 });
    assert.deepEqual(viewer.problems, []);
    await page.close({ runBeforeUnload: true });
  } finally {
    await shared.stop();
    await xvfb.stop();
  }
});

// A test CA and a certificate it issues for the host's MagicDNS name, as the fake tool hands out;
// returns the base64 SHA-256 of the certificate's public key, which Chromium is told to trust.
function issueTestCertificate(name) {
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const f = (file) => path.join(dir, file);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.pem'), '-days', '30', '-subj', '/CN=Tarn Desktop test CA');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('key.pem'),
    '-out', f('leaf.csr'), '-subj', `/CN=${name}`);
  writeFileSync(f('leaf.ext'), `subjectAltName=DNS:${name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  openssl('x509', '-req', '-in', f('leaf.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-set_serial', '7',
    '-days', '90', '-extfile', f('leaf.ext'), '-out', f('cert.pem'));
  const spki = execFileSync('sh', ['-c', `openssl x509 -in '${f('cert.pem')}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]);
  return spki.toString().trim();
}

test('--https: the page and its WebSocket over TLS with the certificate of the MagicDNS name', { timeout: 90000 }, async () => {
  const name = 'studio-mac.tail4c2e1.ts.net';
  const tlsPort = port + 3;
  const spki = issueTestCertificate(name);
  const state = mkdtempSync(path.join(tmpdir(), 'td-e2e-state-'));
  const secure = await startHost(['--test-pattern', '--listen', '100.100.0.1', '--web-client', '--https', '--port', String(tlsPort)],
    { netns: hostNs, fakeTailscale: fakeTailscale(), env: { XDG_STATE_HOME: state } });
  const trust = [`--ignore-certificate-errors-spki-list=${spki}`, `--host-resolver-rules=MAP ${name} 100.100.0.1`];
  const trusting = await launchBrowser(trust);
  try {
    assert.ok(secure.lines.some((l) => l.includes(`TLS certificate for ${name} loaded; valid until `)), secure.log());
    assert.ok(secure.lines.some((l) => l.includes(`debug web client: https://${name}:${tlsPort}`)), secure.log());
    // Kept in the user's state folder, the key private to the user.
    const folder = path.join(state, 'tdhost', 'certificates');
    assert.equal(readFileSync(path.join(folder, `${name}.crt`), 'utf8'), readFileSync(path.join(dir, 'cert.pem'), 'utf8'));
    assert.equal(statSync(path.join(folder, `${name}.key`)).mode & 0o077, 0);

    const viewer = await openViewer(trusting.context, `https://${name}:${tlsPort}/`);
    await viewer.waitForVideo(1280, 720, 15000);
    const page = await viewer.page.evaluate(() => ({ secure: window.isSecureContext, protocol: location.protocol, clipboard: !!navigator.clipboard }));
    assert.deepEqual(page, { secure: true, protocol: 'https:', clipboard: true });
    assert.equal((await viewer.signals())[0].type, 'welcome');  // the signaling WebSocket (wss:) works
    await secure.waitForLine(/client connected: ada@example\.com on .* \(100\.100\.0\.2\)/, 1000);

    // Plain HTTP on the same port is sent to the HTTPS address.
    const plain = await fetch(`http://100.100.0.1:${tlsPort}/index.html?x=1`, { redirect: 'manual' });
    assert.equal(plain.status, 301);
    assert.equal(plain.headers.get('location'), `https://${name}:${tlsPort}/index.html?x=1`);
    assert.deepEqual(viewer.problems, []);
    await viewer.page.close({ runBeforeUnload: true });
    await secure.waitForLine(/no clients left; capture stopped/, 8000);

    // Past the connections one address may hold, a browser shows why instead of a TLS error. A
    // fresh one: the browser above may still hold connections it opened ahead of need.
    await trusting.close();
    const held = await Promise.all(Array.from({ length: 32 }, () => new Promise((resolve, reject) => {
      const socket = net.connect({ host: '100.100.0.1', port: tlsPort }, () => resolve(socket));
      socket.on('error', reject);
    })));
    const fresh = await launchBrowser(trust);
    try {
      const busy = await fresh.context.newPage();
      const response = await busy.goto(`https://${name}:${tlsPort}/`);
      assert.equal(response.status(), 503, secure.log());
      assert.equal(await busy.locator('body').innerText(), 'Busy: too many connections to this computer\n');
    } finally {
      for (const socket of held) socket.destroy();
      await fresh.close();
    }
  } finally {
    await trusting.close();
    await secure.stop();
    rmSync(state, { recursive: true, force: true });
  }
});
