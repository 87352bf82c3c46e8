// Viewers that misbehave leave the host serving others, with every session ended and removed and
// no descriptor, thread or memory growth across repetitions. Resident memory is read once the
// host has been idle long enough to hand its free heap back (a few seconds after the last viewer).
// What the heap keeps then still varies from round to round with its fragmentation (by up to about
// 8 MB here), never downwards below the real need: so the lower of the last two rounds is compared
// with the lower of the first two, and anything kept from round to round shows in both.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiInfo, freePort, launchBrowser, openViewer, processCounts, sleep, startHost, waitUntil, wsConnect,
} from './harness.mjs';

let host;
let browser;
let base;
let port;

before(async () => {
  port = await freePort();
  host = await startHost(['--test-pattern', '--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)]);
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// Each round opens some 55 sessions; keeping what they allocated (GStreamer pipelines, ICE
// agents, an encoder) would add tens of MB a round, and heap arenas kept after the crowds had
// gone added 7 to 10 MB a round.
const kMemoryMarginMb = 16;

const noSessions = () => waitUntil('the viewer count back at 0', async () => (await apiInfo(base)).sessions === 0, 15000, 100);

// A page that negotiates by itself and then sends garbage on "input" before valid events.
async function garbageOnInput(page) {
  return page.evaluate(async () => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    const pc = new RTCPeerConnection();
    const opened = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('input channel did not open')), 10000);
      pc.ondatachannel = (e) => { if (e.channel.label === 'input') e.channel.onopen = () => resolve(e.channel); };
    });
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) ws.send(JSON.stringify({ type: 'ice', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }));
    };
    ws.onmessage = async (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'offer') {
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        ws.send(JSON.stringify({ type: 'answer', sdp: pc.localDescription.sdp }));
      } else if (m.type === 'ice' && m.candidate) {
        pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex ?? 0 }).catch(() => {});
      }
    };
    const input = await opened;
    const junk = ['', 'not json', '{', '[]', 'null', '{"t":5}', '{"x":0.5}', '{"t":"md","b":1.5}', '{"t":"kd","code":7}',
      'x'.repeat(60000), JSON.stringify({ t: 'mm', x: 1e308 * 10 })];
    for (const j of junk) input.send(j);
    input.send(new Uint8Array([0, 255, 1, 2, 3]));
    input.send(JSON.stringify({ t: 'mm', x: 0.5, y: 0.5 }));
    input.send(JSON.stringify({ t: 'kd', code: 'KeyZ' }));
    input.send(JSON.stringify({ t: 'ku', code: 'KeyZ' }));
    await new Promise((r) => setTimeout(r, 300));
    const state = pc.connectionState;
    ws.close();
    pc.close();
    return state;
  });
}

async function misbehave(page) {
  // Garbage on the WebSocket: the session survives it and leaves with "bye".
  const chatty = await wsConnect('127.0.0.1', port);
  await chatty.waitFor('offer');
  for (const junk of ['not json', '{', '{"type":5}', '{"sdp":"x"}', '{"type":"answer"}', '{"type":"ice"}',
    '{"type":"ice","candidate":"candidate:garbage"}', '{"type":"hello"}', '{"type":"welcome","host":"me"}',
    'y'.repeat(70000)]) chatty.send(junk);
  chatty.sendFrame(0x2, Buffer.from([1, 2, 3, 4, 5]));
  chatty.sendFrame(0x9, 'ping');
  await sleep(200);
  assert.equal(chatty.closed, false, 'garbage must not end the session');
  chatty.send({ type: 'bye' });

  // Bytes that are no WebSocket frames at all.
  const noise = await wsConnect('127.0.0.1', port);
  await noise.waitFor('welcome');
  noise.sendRaw(Buffer.from('GET / HTTP/1.1\r\n\r\n\x00\x01\x02\xff\xfe'));

  // A broken SDP answer.
  const broken = await wsConnect('127.0.0.1', port);
  const offer = await broken.waitFor('offer');
  broken.send({ type: 'answer', sdp: offer.sdp.replace(/a=fingerprint[^\r\n]*\r\n/g, '').replace(/m=video/, 'm=garbage') });
  broken.send({ type: 'answer', sdp: 'v=0\r\nthis is not SDP\r\n' });

  // Vanishing in the middle of the negotiation.
  const gone = await wsConnect('127.0.0.1', port);
  await gone.waitFor('welcome');
  gone.destroy();

  // Garbage on "input" from a peer that did connect.
  assert.notEqual(await garbageOnInput(page), 'failed');

  // As many sessions at once as one identity may hold, all dropped; one more is refused, and the
  // browser client shows why.
  for (const c of [chatty, noise, broken]) c.destroy();
  await noSessions();
  const crowd = await Promise.all(Array.from({ length: 8 }, () => wsConnect('127.0.0.1', port)));
  await Promise.all(crowd.map((c) => c.waitFor('welcome', 15000)));
  await waitUntil('eight sessions', async () => (await apiInfo(base)).sessions >= 8, 10000, 100);
  const extra = await wsConnect('127.0.0.1', port);
  await waitUntil('the refusal of a ninth session', () => extra.closeCode, 5000, 20);
  assert.equal(extra.closeCode, 1013);
  assert.equal(extra.closeReason, 'You already have 8 viewers on this computer; close one and try again.');
  extra.destroy();
  const refused = await page.context().newPage();
  await refused.goto(`${base}/`);
  await waitUntil('the refusal on the page', async () =>
    (await refused.textContent('body')).includes('You already have 8 viewers on this computer'), 10000, 100);
  await refused.close();
  for (const c of crowd) c.destroy();
  await noSessions();
}

test('misbehaving viewers leave no sessions, descriptors, threads or memory behind', { timeout: 280000 }, async () => {
  const page = await browser.context.newPage();
  await page.goto(`${base}/api/info`);

  // Peer connections are torn down in the background after their sessions ended: wait until the
  // host's descriptor and thread counts stop falling.
  const settled = async () => {
    let last = processCounts(host.pid());
    for (let quiet = 0, i = 0; quiet < 3 && i < 60; i++) {
      await sleep(500);
      const now = processCounts(host.pid());
      quiet = now.fds >= last.fds && now.threads >= last.threads ? quiet + 1 : 0;
      last = now;
    }
    return last;
  };

  // The host trims its heap a few seconds after the last viewer left: wait for that, then until
  // the resident size stops falling.
  const idle = async () => {
    await sleep(4000);
    let last = processCounts(host.pid());
    for (let quiet = 0, i = 0; quiet < 3 && i < 30; i++) {
      await sleep(500);
      const now = processCounts(host.pid());
      quiet = now.rssKb >= last.rssKb ? quiet + 1 : 0;
      last = now;
    }
    return last;
  };

  const rounds = [];
  for (let round = 1; round <= 6; round++) {
    await misbehave(page);
    const counts = await settled();
    counts.idleRssKb = (await idle()).rssKb;
    rounds.push(counts);
    process.stderr.write(`host after round ${round}: ${JSON.stringify(counts)}\n`);
  }
  const [first, second] = rounds;  // the first round warms up whatever is created once
  const [beforeLast, last] = rounds.slice(-2);
  assert.ok(last.fds <= first.fds + 3, `descriptors grew from ${first.fds} to ${last.fds}`);
  assert.ok(last.threads <= first.threads + 3, `threads grew from ${first.threads} to ${last.threads}`);
  // Under AddressSanitizer freed memory waits in its quarantine and the resident size says nothing
  // about the host: there its leak check at exit stands in for this comparison.
  if (!/address/.test(process.env.TD_SANITIZE || '')) {
    const earlyKb = Math.min(first.idleRssKb, second.idleRssKb);
    const lateKb = Math.min(beforeLast.idleRssKb, last.idleRssKb);
    assert.ok((lateKb - earlyKb) / 1024 <= kMemoryMarginMb,
      `resident memory grew from ${(earlyKb / 1024).toFixed(1)} MB to ${(lateKb / 1024).toFixed(1)} MB`);
  }

  for (const reason of ['client left', 'signaling closed', 'setRemoteDescription failed: ']) {
    assert.ok(host.count(new RegExp(`ended: ${reason}`)) > 0, `no session ended with "${reason}"`);
  }
  // Every session that started also ended.
  assert.equal(host.count(/client connected: /), host.count(/ ended: /));

  // And the host still serves a well-behaved viewer.
  const viewer = await openViewer(browser.context, `${base}/`);
  await viewer.waitForVideo(1280, 720, 10000);
  await viewer.page.close({ runBeforeUnload: true });
  await page.close();
  await noSessions();
});
