// The real tdhost sharing an X display (a private Xvfb server with the default US keymap) with a
// window that records its key presses: viewers with German, French (AZERTY) and US-International
// layouts, and an input method driven through the browser's own input pipeline, type exactly their
// text into it; shortcuts stay physical keys. Keys go where a viewer's keyboard goes once the
// picture was clicked. And the clipboard both ways between the page and X clients (xclip), text and
// PNG images, with its 1 MiB limit, and a viewer that connects after a copy gets the host's
// clipboard at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  buildDir, copyInX, freePort, launchBrowser, openViewer, startHost, startProgram, startXvfb, tdhostPath, waitUntil,
} from './harness.mjs';

const screen = { width: 1280, height: 720 };
const windowBin = path.join(process.env.TD_BIN_DIR || path.join(buildDir, 'bin'), 'td_x11_test_window');
const MiB = 1024 * 1024;

let xvfb;
let window;
let host;
let browser;
let base;
let env;

before(async () => {
  xvfb = await startXvfb(screen.width, screen.height);
  env = { DISPLAY: xvfb.display };
  window = startProgram(windowBin, ['100', '100', '400', '300', '336699'], { env });
  await window.waitForLine(/^mapped /);
  const port = await freePort();
  host = await startHost(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)], { env });
  base = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await window?.stop();
  await xvfb?.stop();
});

// ---- keyboard ------------------------------------------------------------------------------------

// The key and code values a layout gives for each stroke, as the browser reports them. A stroke is
// [key, code, modifiers] for a key pressed and released, or ['down' | 'up', key, code, modifiers]
// for one half, so that modifiers can be held around other strokes.
const shift = { shiftKey: true };
const altGr = { modifierAltGraph: true };
const layouts = [
  {
    name: 'German',
    strokes: [
      ['z', 'KeyY'], ['ä', 'Quote'], [' ', 'Space'], ['ß', 'Minus'],
      ['down', 'AltGraph', 'AltRight', altGr], ['@', 'KeyQ', altGr], ['€', 'KeyE', altGr], ['up', 'AltGraph', 'AltRight'],
      ['down', 'Shift', 'ShiftLeft', shift], ['Y', 'KeyZ', shift], ['Ö', 'Semicolon', shift], ['up', 'Shift', 'ShiftLeft'],
      ['Dead', 'Backquote'], ['ê', 'KeyE'],                       // ^ then e
      ['-', 'Slash'], ['y', 'KeyZ'],
    ],
    text: 'zä ß@€YÖê-y',
  },
  {
    name: 'French (AZERTY)',
    strokes: [
      ['a', 'KeyQ'], ['z', 'KeyW'], ['é', 'Digit2'], ['&', 'Digit1'],
      ['down', 'Shift', 'ShiftLeft', shift], ['1', 'Digit1', shift], ['A', 'KeyQ', shift], ['up', 'Shift', 'ShiftLeft'],
      ['Dead', 'BracketLeft'], ['ê', 'KeyE'],                     // ^ then e
      ['down', 'AltGraph', 'AltRight', altGr], ['@', 'Digit0', altGr], ['up', 'AltGraph', 'AltRight'],
      ['m', 'Semicolon'], [',', 'KeyM'], ['ù', 'Quote'],
    ],
    text: 'azé&1Aê@m,ù',
  },
  {
    name: 'US-International',
    strokes: [
      ['Dead', 'Quote'], ['é', 'KeyE'],                           // ' then e
      ['Dead', 'Quote'], ["'", 'Space'],                          // ' then space
      ['down', 'Shift', 'ShiftLeft', shift], ['Dead', 'Backquote', shift], ['up', 'Shift', 'ShiftLeft'], ['ñ', 'KeyN'],
      ['down', 'AltGraph', 'AltRight', altGr], ['ß', 'KeyS', altGr], ['¡', 'Digit1', altGr], ['up', 'AltGraph', 'AltRight'],
      ['a', 'KeyA'],
      ['down', 'Shift', 'ShiftLeft', shift], ['Dead', 'Quote', shift], ['up', 'Shift', 'ShiftLeft'], ['"', 'Space'],  // " then space
    ],
    text: "é'ñß¡a\"",
  },
];

// Dispatches the strokes as the browser would deliver them, to what has the keyboard.
async function typeStrokes(page, strokes) {
  await page.evaluate((list) => {
    const target = document.activeElement;
    const fire = (type, key, code, modifiers = {}) =>
      target.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true, ...modifiers }));
    for (const stroke of list) {
      if (stroke[0] === 'down' || stroke[0] === 'up') {
        fire(stroke[0] === 'down' ? 'keydown' : 'keyup', stroke[1], stroke[2], stroke[3]);
      } else {
        fire('keydown', stroke[0], stroke[1], stroke[2]);
        fire('keyup', stroke[0], stroke[1], stroke[2]);
      }
    }
  }, strokes);
}

// A key as an input method takes it: Chromium reports the press as key code 229 ("Process"), the
// release as the key itself.
async function imeKey(cdp, code, key, keyCode, during) {
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Process', code, windowsVirtualKeyCode: 229 });
  await during();
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode });
}

// Presses on the picture over the test window, as a viewer does before typing: the page's keyboard
// is then in its key field.
async function clickWindow(viewer) {
  const at = await viewer.pictureToPage(300 / screen.width, 250 / screen.height);
  await viewer.page.mouse.click(at.x, at.y);
  assert.equal(await viewer.page.evaluate(() => document.activeElement.id), 'key-field');
}

const keyFieldValue = (page) => page.evaluate(() => document.getElementById('key-field').value);
const sentText = async (viewer, from) => (await viewer.sentInput()).slice(from).filter((e) => e.t === 'tx').map((e) => e.text);

// The window's key presses from line `from` on: [keysym, state, text].
function keyPresses(from) {
  return window.lines.slice(from).map((l) => /^typed (\S+) ([0-9a-f]+)(?: (.*))?$/.exec(l)).filter(Boolean)
    .map((m) => ({ keysym: m[1], state: parseInt(m[2], 16), text: m[3] ?? '' }));
}

// What the window typed from line `from` on: the text of presses without Ctrl or Alt.
function typedSince(from) {
  return keyPresses(from).filter((k) => !(k.state & 0xc)).map((k) => k.text).join('');
}

async function waitForTyped(from, expected) {
  const length = Array.from(expected).length;
  await waitUntil(`${length} characters in the window`, () => Array.from(typedSince(from)).length >= length, 8000)
    .catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 150));  // nothing more may follow
  return typedSince(from);
}

test('viewers of other layouts type exactly their text into an X window', { timeout: 90000 }, async (t) => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;
  await viewer.waitForVideo(screen.width, screen.height, 15000);
  await page.waitForFunction(() => ['input', 'clipboard'].every((l) => window.__channels[l]?.readyState === 'open'), null, { timeout: 10000 });
  await clickWindow(viewer);

  for (const layout of layouts) {
    await t.test(layout.name, async () => {
      const from = window.lines.length;
      await typeStrokes(page, layout.strokes);
      assert.equal(await waitForTyped(from, layout.text), layout.text, window.lines.slice(from).join('\n'));
    });
  }

  await t.test('an input method composes and commits through the browser: exactly the committed text', async () => {
    const cdp = await page.context().newCDPSession(page);
    const from = window.lines.length;
    const sentFrom = (await viewer.sentInput()).length;
    // Keys that feed the composition, its text growing, then Enter that commits the conversion.
    await imeKey(cdp, 'KeyN', 'n', 78, () => cdp.send('Input.imeSetComposition', { text: 'に', selectionStart: 1, selectionEnd: 1 }));
    await imeKey(cdp, 'KeyH', 'h', 72, () => cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 }));
    assert.equal(await page.evaluate(() => document.getElementById('key-field').classList.contains('composing')), true);
    await imeKey(cdp, 'Space', ' ', 32, () => cdp.send('Input.imeSetComposition', { text: 'にほんご', selectionStart: 4, selectionEnd: 4 }));
    await imeKey(cdp, 'Enter', 'Enter', 13, () => cdp.send('Input.insertText', { text: '日本語' }));
    assert.equal(await waitForTyped(from, '日本語'), '日本語', window.lines.slice(from).join('\n'));
    assert.equal(keyPresses(from).length, 3, window.lines.slice(from).join('\n'));
    const sent = (await viewer.sentInput()).slice(sentFrom);
    assert.deepEqual(sent, [{ t: 'tx', text: '日本語' }]);
    // The field is emptied after each commit, and text committed without a composition goes too.
    assert.equal(await keyFieldValue(page), '');
    const next = window.lines.length;
    await cdp.send('Input.insertText', { text: 'ü😀' });
    assert.equal(await waitForTyped(next, 'ü😀'), 'ü😀', window.lines.slice(next).join('\n'));
    assert.equal(await keyFieldValue(page), '');
    await cdp.detach();
  });

  await t.test('a dead key types what the browser makes of it with the next key: ^x, a lone ^, ê', async () => {
    // As a German layout does where dead keys do not compose through an input method: the dead key
    // alone, then the next key's press bringing the browser's text.
    const cdp = await page.context().newCDPSession(page);
    const from = window.lines.length;
    const sentFrom = (await viewer.sentInput()).length;
    for (const [key, code, keyCode, text] of [['x', 'KeyX', 88, '^x'], [' ', 'Space', 32, '^'], ['ê', 'KeyE', 69, 'ê']]) {
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Dead', code: 'Backquote', windowsVirtualKeyCode: 220 });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Dead', code: 'Backquote', windowsVirtualKeyCode: 220 });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, windowsVirtualKeyCode: keyCode, text });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode });
    }
    await cdp.detach();
    assert.equal(await waitForTyped(from, '^x^ê'), '^x^ê', window.lines.slice(from).join('\n'));
    assert.deepEqual(await sentText(viewer, sentFrom), ['^x', '^', 'ê']);
    assert.equal(await keyFieldValue(page), '');
  });

  await t.test('real key presses type as before and never also as text', async () => {
    const from = window.lines.length;
    const sentFrom = (await viewer.sentInput()).length;
    await page.keyboard.type('tarn 42;');
    assert.equal(await waitForTyped(from, 'tarn 42;'), 'tarn 42;', window.lines.slice(from).join('\n'));
    assert.deepEqual(await sentText(viewer, sentFrom), []);
    assert.equal(await keyFieldValue(page), '');
  });

  await t.test('a held key repeats: ä of a German layout with each of the browser\'s repeats, a held a once', async () => {
    // Through the browser's input pipeline: a repeat that the page let through would also type its
    // character into the key field, and so reach the host twice.
    const cdp = await page.context().newCDPSession(page);
    const from = window.lines.length;
    for (const [key, code, keyCode] of [['ä', 'Quote', 222], ['a', 'KeyA', 65]]) {
      const press = { key, code, windowsVirtualKeyCode: keyCode };
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, ...press });
      for (let i = 0; i < 3; ++i) await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, autoRepeat: true, ...press });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...press });
    }
    await cdp.detach();
    assert.equal(await waitForTyped(from, 'ääääa'), 'ääääa', window.lines.slice(from).join('\n'));
    assert.equal(await keyFieldValue(page), '');
  });

  await t.test('shortcuts stay physical keys: Ctrl+C, and Ctrl+Z on a German layout is Ctrl + the Y key', async () => {
    const from = window.lines.length;
    await page.keyboard.press('Control+c');
    const ctrl = { ctrlKey: true };
    await typeStrokes(page, [['down', 'Control', 'ControlLeft', ctrl], ['z', 'KeyY', ctrl], ['up', 'Control', 'ControlLeft']]);
    await waitUntil('four key presses', () => keyPresses(from).length >= 4, 5000);
    await new Promise((resolve) => setTimeout(resolve, 150));
    assert.deepEqual(keyPresses(from).map((k) => `${k.keysym} ${k.state & 0xc}`), ['Control_L 0', 'c 4', 'Control_L 0', 'y 4']);
    assert.equal(await keyFieldValue(page), '');
  });

  assert.deepEqual(viewer.problems, []);
  await page.close();
});

// ---- clipboard -----------------------------------------------------------------------------------

function pasteInX() {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, ...env }, maxBuffer: 8 * MiB },
      (error, stdout) => resolve(error ? null : stdout));
  });
}

async function waitForX(text, what) {
  let last = null;
  await waitUntil(what, async () => { last = await pasteInX(); return last === text; }, 8000, 100).catch(() => {});
  assert.ok(last === text, `${what}: X pastes ${last === null ? 'nothing' : `${last.length} characters: ${last.slice(0, 60)}`}`);
}

// Text of about `bytes` bytes of UTF-8 with multi-byte characters in it.
function sample(bytes) {
  const unit = 'Zeile ä€😀 x\n';  // 17 bytes
  const n = Math.floor(bytes / Buffer.byteLength(unit));
  return unit.repeat(n) + 'y'.repeat(bytes - n * Buffer.byteLength(unit));
}

test('clipboard text goes both ways between the page and X clients, up to 1 MiB', { timeout: 120000 }, async (t) => {
  const viewer = await openViewer(browser.context, `${base}/`);
  const { page } = viewer;
  await viewer.waitForVideo(screen.width, screen.height, 15000);
  await page.waitForFunction(() => ['input', 'clipboard'].every((l) => window.__channels[l]?.readyState === 'open'), null, { timeout: 10000 });
  const panelText = () => page.evaluate(() => document.getElementById('clipboard-text').value);
  const notice = () => page.evaluate(() => {
    const n = document.getElementById('clipboard-notice');
    return n.hidden ? '' : n.textContent;
  });

  await t.test('text copied in an X client shows in the page and on its clipboard', async () => {
    const text = 'Grüße aus X 日本\n\tzweite Zeile 😀';
    await copyInX(env, text);
    await waitUntil('the text in the clipboard panel', async () => (await panelText()) === text, 8000);
    assert.ok(await page.evaluate(() => document.getElementById('clipboard-toggle').classList.contains('fresh')));
    await page.bringToFront();
    await copyInX(env, 'and once more, with the page in front');
    await waitUntil('the second text in the panel', async () => (await panelText()) === 'and once more, with the page in front', 8000);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'and once more, with the page in front');
  });

  await t.test('text from the page is pasted by an X client: focus, paste event, panel, paste keys', async () => {
    // The page gains the focus with new text on this device's clipboard.
    await page.evaluate(() => navigator.clipboard.writeText('copied here, then back to the tab ✓'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitForX('copied here, then back to the tab ✓', 'the focus text');

    // A paste event (the only way in where the page is not a secure context), where the browser
    // fires it: at what has the keyboard once the picture was clicked.
    await clickWindow(viewer);
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'pasted ☃ into the page');
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await waitForX('pasted ☃ into the page', 'the pasted text');

    // The panel's own text.
    await page.click('#clipboard-toggle');
    await page.fill('#clipboard-text', 'typed in the panel\nline 2');
    await page.click('#clipboard-send');
    await waitForX('typed in the panel\nline 2', 'the panel text');

    // Ctrl+V on the picture: the clipboard reaches the host before the keys do.
    await page.evaluate(() => navigator.clipboard.writeText('just before Ctrl+V'));
    await clickWindow(viewer);
    const from = window.lines.length;
    const sentFrom = (await viewer.sentInput()).length;
    await page.keyboard.press('Control+V');
    await waitForX('just before Ctrl+V', 'the text sent with the paste keys');
    await waitUntil('Ctrl+V in the window', () => keyPresses(from).some((k) => k.keysym === 'v' && (k.state & 4)), 5000);
    // The browser's paste went to the page, not into the key field.
    assert.equal(await keyFieldValue(page), '');
    assert.deepEqual(await sentText(viewer, sentFrom), []);
  });

  await t.test('at most 1 MiB either way; larger text is refused with a notice', async () => {
    // From the page: exactly 1 MiB arrives whole; one byte more is refused and X keeps the old text.
    const full = sample(MiB);
    await page.evaluate((text) => navigator.clipboard.writeText(text), full);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitForX(full, '1 MiB from the page');
    await page.evaluate((text) => navigator.clipboard.writeText(text), sample(MiB + 1));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitUntil('the notice about the size', async () => /larger than 1 MiB and was not sent/.test(await notice()), 5000);
    await host.waitForLine(/clipboard text \(1048577 bytes\) is over the limit/, 5000);
    assert.equal(await pasteInX(), full);

    // From X: exactly 1 MiB arrives whole; more is refused with a notice in the page.
    const fromX = sample(MiB).replace(/^Zeile/, 'Xeile');
    await copyInX(env, fromX);
    await page.waitForFunction((expected) => document.getElementById('clipboard-text').value === expected, fromX,
      { timeout: 15000, polling: 100 });
    await copyInX(env, sample(MiB + MiB / 2));
    await waitUntil('the notice about the host’s text', async () => /copied on the host \(1\.5 MiB\) is larger than 1 MiB/.test(await notice()), 10000);
    await host.waitForLine(/clipboard: 1572864 bytes of text copied on this computer, more than 1 MiB/, 5000);
    assert.ok(await page.evaluate((expected) => document.getElementById('clipboard-text').value === expected, fromX));
  });

  assert.deepEqual(viewer.problems, []);
  await page.close();
});

// ---- clipboard images ----------------------------------------------------------------------------

function copyImageInX(png) {
  const file = path.join(os.tmpdir(), `td-clip-${process.pid}.png`);
  writeFileSync(file, png);
  return new Promise((resolve, reject) => {
    // xclip stays behind to serve the image: wait for its first process only.
    const child = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i', file],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i: status ${code}`))));
  });
}

function pasteImageInX() {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'],
      { env: { ...process.env, ...env }, encoding: 'buffer', maxBuffer: 8 * MiB },
      (error, stdout) => resolve(error ? null : stdout));
  });
}

// An image made by the page's canvas: `noise` random pixels (which PNG cannot compress) on a
// gradient, encoded as `type`; its bytes.
async function makeImage(page, width, height, { noise = false, type = 'image/png' } = {}) {
  const base64 = await page.evaluate(async ([w, h, random, mime]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    const pixels = g.createImageData(w, h);
    for (let i = 0; i < pixels.data.length; i += 4) {
      const p = i / 4;
      pixels.data[i] = random ? Math.random() * 256 : (p % w) * 255 / w;
      pixels.data[i + 1] = random ? Math.random() * 256 : Math.floor(p / w) * 255 / h;
      pixels.data[i + 2] = random ? Math.random() * 256 : 128;
      pixels.data[i + 3] = 255;
    }
    g.putImageData(pixels, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, mime, 0.9));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return btoa(binary);
  }, [width, height, noise, type]);
  return Buffer.from(base64, 'base64');
}

// Pastes a file into the picture as the browser would: a paste event holding it, at what has the
// keyboard.
function pasteFile(page, bytes, type) {
  return page.evaluate(([base64, mime]) => {
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'pasted', { type: mime }));
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, [bytes.toString('base64'), type]);
}

// The bytes of the image shown in the clipboard panel, or null.
async function panelImage(page) {
  const base64 = await page.evaluate(async () => {
    const img = document.getElementById('clipboard-img');
    if (document.getElementById('clipboard-image').hidden || !img.src) return null;
    const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return btoa(binary);
  });
  return base64 === null ? null : Buffer.from(base64, 'base64');
}

function clipboardNoticeOf(page) {
  return page.evaluate(() => {
    const n = document.getElementById('clipboard-notice');
    return n.hidden ? '' : n.textContent;
  });
}

async function openClipboardViewer() {
  const viewer = await openViewer(browser.context, `${base}/`);
  await viewer.waitForVideo(screen.width, screen.height, 15000);
  await viewer.page.waitForFunction(() => window.__channels.clipboard?.readyState === 'open', null, { timeout: 10000 });
  return viewer;
}

test('clipboard images go both ways between the page and X clients as PNG, up to 1 MiB', { timeout: 120000 }, async (t) => {
  const viewer = await openClipboardViewer();
  const { page } = viewer;
  await clickWindow(viewer);
  // A picture of a few kilobytes, one of 400 KiB to 1 MiB (X hands it over in pieces of 256 KiB)
  // and one over 1 MiB; each new.
  const sizes = {
    small: [() => makeImage(page, 64, 48), (n) => n < 64 * 1024],
    large: [() => makeImage(page, 420, 400, { noise: true }), (n) => n > 400 * 1024 && n <= MiB],
    'over 1 MiB': [() => makeImage(page, 640, 600, { noise: true }), (n) => n > MiB],
  };

  // From either side: what fits arrives byte for byte; more than 1 MiB is refused with a notice and
  // the other side keeps the image it had.
  const cases = [
    { from: 'X', size: 'small' },
    { from: 'X', size: 'large' },
    { from: 'X', size: 'over 1 MiB', notice: /^The image copied on the host \(1\.\d MiB\) is larger than 1 MiB/, log: /bytes of image copied on this computer, more than 1 MiB/ },
    { from: 'the page', size: 'small' },
    { from: 'the page', size: 'large' },
    { from: 'the page', size: 'over 1 MiB', notice: /^The copied image \(1\.\d MiB\) is larger than 1 MiB and was not sent/, log: /the viewer's clipboard image \(\d+ bytes\) is over the limit/ },
  ];
  for (const c of cases) {
    await t.test(`a PNG (${c.size}) from ${c.from}`, async () => {
      const [make, fits] = sizes[c.size];
      c.png = await make();
      assert.ok(fits(c.png.length), `${c.png.length} bytes`);
      const before = c.from === 'X' ? await panelImage(page) : await pasteImageInX();
      if (c.from === 'X') await copyImageInX(c.png); else await pasteFile(page, c.png, 'image/png');
      if (c.notice) {
        await waitUntil('the notice', async () => c.notice.test(await clipboardNoticeOf(page)), 8000);
        await host.waitForLine(c.log, 5000);
        const after = c.from === 'X' ? await panelImage(page) : await pasteImageInX();
        assert.ok(after && before && after.equals(before), 'the other side keeps its image');
        return;
      }
      const arrived = c.from === 'X' ? () => panelImage(page) : pasteImageInX;
      let got = null;
      await waitUntil('the image on the other side', async () => { got = await arrived(); return got?.equals(c.png); }, 10000, 100)
        .catch(() => {});
      assert.ok(got?.equals(c.png), `got ${got ? got.length : 'no'} bytes`);
    });
  }

  await t.test('the panel shows the image, and its Copy puts it on this device\'s clipboard', async () => {
    await page.bringToFront();
    await page.evaluate(() => navigator.clipboard.writeText('text, for now'));
    await page.click('#clipboard-toggle');
    assert.ok(await page.locator('#clipboard-img').isVisible());
    await page.click('#clipboard-image-copy');
    await waitUntil('"Copied"', async () => (await page.textContent('#clipboard-image-copy')) === 'Copied', 5000);
    const size = await page.evaluate(async () => {
      const item = (await navigator.clipboard.read()).find((i) => i.types.includes('image/png'));
      if (!item) return null;
      const bitmap = await createImageBitmap(await item.getType('image/png'));
      return [bitmap.width, bitmap.height];
    });
    assert.deepEqual(size, [420, 400]);
  });

  // Pictures that reach X as a PNG of their own size, but not byte for byte: the browser encodes
  // them anew (on its clipboard, and from another type).
  const reencoded = [
    { name: 'an image on this device\'s clipboard goes when the page gains the focus', width: 50, height: 40,
      give: async (png) => {
        await page.evaluate(async (base64) => {
          const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
          await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })]);
          window.dispatchEvent(new Event('focus'));
        }, png.toString('base64'));
      } },
    { name: 'another picture type pasted in the page reaches X as PNG', width: 80, height: 60, type: 'image/jpeg',
      give: (jpeg) => pasteFile(page, jpeg, 'image/jpeg') },
  ];
  for (const c of reencoded) {
    await t.test(c.name, async () => {
      const before = await pasteImageInX();
      await c.give(await makeImage(page, c.width, c.height, { type: c.type }));
      const got = await waitUntil('a new PNG in X', async () => {
        const png = await pasteImageInX();
        return png && !png.equals(before) && png;
      }, 8000, 100);
      assert.equal(got.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([got.readUInt32BE(16), got.readUInt32BE(20)], [c.width, c.height]);  // IHDR width and height
    });
  }

  // Another format, the PNG signature followed by a web page, and a small file that declares a
  // picture of 50000 × 50000 pixels never reach X clients or other viewers.
  const signature = '\x89PNG\r\n\x1a\n';
  const chunk = (type, data) => String.fromCharCode(0, 0, 0, data.length) + type + data + '\0\0\0\0';
  const huge = signature + chunk('IHDR', '\0\0\xc3\x50\0\0\xc3\x50\x08\x06\0\0\0') + chunk('IDAT', 'x'.repeat(200)) + chunk('IEND', '');
  const refused = [
    { name: 'another format', file: 'GIF89a, not a PNG', why: /no PNG signature/ },
    { name: 'the signature then HTML', file: `${signature}<html><script>alert(1)</script></html>`, why: /cut off|runs past|not four letters/ },
    { name: '50000 x 50000 declared', file: huge, why: /larger than 16384 pixels/ },
  ];
  for (const c of refused) {
    await t.test(`what is not a sane PNG file is refused by the host with a notice: ${c.name}`, async () => {
      const before = await pasteImageInX();
      const notices = (await page.evaluate(() => window.__received.filter((m) => m.label === 'clipboard' && JSON.parse(m.data).t === 'refused'))).length;
      await page.evaluate((file) => window.__channels.clipboard.send(JSON.stringify({ t: 'image', type: 'image/png', data: btoa(file) })), c.file);
      await waitUntil('the refusal', async () => (await page.evaluate(
        () => window.__received.filter((m) => m.label === 'clipboard' && JSON.parse(m.data).t === 'refused'))).length > notices, 8000);
      await waitUntil('the notice', async () => /refused the image: it is not a PNG file/.test(await clipboardNoticeOf(page)), 8000);
      const line = await host.waitForLine(/clipboard image refused: not a PNG file/, 5000);
      assert.ok(host.lines.some((l) => /clipboard image refused: not a PNG file/.test(l) && c.why.test(l)), host.lines.filter((l) => /refused/.test(l)).join('\n') || line);
      assert.ok((await pasteImageInX()).equals(before));
    });
  }

  assert.deepEqual(viewer.problems, []);
  await page.close();
});

test('a viewer that connects after a copy gets the host clipboard at once', { timeout: 60000 }, async (t) => {
  // The first viewer shows that the host has read the copy; the second comes after it.
  const first = await openClipboardViewer();
  const png = await makeImage(first.page, 32, 32, { noise: true });
  const cases = [
    { what: 'text', copy: () => copyInX(env, 'copied before the viewer came ✓'), shown: async (page) => (await page.locator('#clipboard-text').inputValue()) === 'copied before the viewer came ✓' },
    { what: 'an image', copy: () => copyImageInX(png), shown: async (page) => (await panelImage(page))?.equals(png) },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      await c.copy();
      await waitUntil(`${c.what} in the first viewer`, () => c.shown(first.page), 8000, 100);
      const viewer = await openClipboardViewer();
      await waitUntil(`${c.what} in the panel of the viewer that came later`, () => c.shown(viewer.page), 5000, 100);
      // From the host: the page itself sent nothing.
      assert.equal(await viewer.page.evaluate(() => window.__sent.filter((m) => m.label === 'clipboard').length), 0);
      assert.deepEqual(viewer.problems, []);
      await viewer.page.close();
    });
  }
  await first.page.close();
});

// ---- the keymap at the host's exit ----------------------------------------------------------------

// The X keymap as xmodmap prints it, one line per key code.
function keymapInX() {
  return new Promise((resolve, reject) => {
    execFile('xmodmap', ['-pke'], { env: { ...process.env, ...env } },
      (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

test('keys bound for typing are given back when the host ends: SIGINT, SIGTERM, the agent gone', { timeout: 120000 }, async (t) => {
  // The shared host gives back what the tests before bound a moment after their keys' release.
  let original = null;
  await waitUntil('a settled keymap', async () => {
    const before = await keymapInX();
    await new Promise((resolve) => setTimeout(resolve, 800));
    original = await keymapInX();
    return original === before;
  }, 10000);
  const ends = [
    { name: 'SIGINT', start: (args) => startHost(args, { env }), end: (h) => h.child.kill('SIGINT') },
    { name: 'SIGTERM', start: (args) => startHost(args, { env }), end: (h) => h.child.kill('SIGTERM') },
    {
      // The tray agent starts the host with TD_EXIT_WITH_PARENT; here a stand-in parent that is then killed.
      name: 'the parent exits',
      start: (args) => startHost(['-c', '"$0" "$@" & exec sleep 600 >/dev/null 2>&1', tdhostPath, ...args],
        { command: 'sh', env: { ...env, TD_EXIT_WITH_PARENT: '1' } }),
      end: (h) => h.child.kill('SIGKILL'),
    },
  ];
  for (const end of ends) {
    await t.test(end.name, async () => {
      const port = await freePort();
      const own = await end.start(['--no-auth', '--listen', '127.0.0.1', '--web-client', '--port', String(port)]);
      const viewer = await openViewer(browser.context, `http://127.0.0.1:${port}/`);
      await viewer.page.waitForFunction(() => window.__channels.input?.readyState === 'open', null, { timeout: 15000 });
      // Keys of names this computer has no key for, held while the host goes: each typed its
      // character on a spare key that stays bound while the key is down.
      const from = window.lines.length;
      await viewer.page.evaluate(() => {
        const send = (m) => window.__channels.input.send(JSON.stringify(m));
        send({ t: 'kd', code: 'Lang3', key: '日' });
        send({ t: 'kd', code: 'Unidentified', key: '本' });
        send({ t: 'kd', code: 'KanaMode', key: 'ж' });
      });
      assert.equal(await waitForTyped(from, '日本ж'), '日本ж', window.lines.slice(from).join('\n'));
      assert.notEqual(await keymapInX(), original, 'the typed characters are bound while their keys are held');
      end.end(own);
      let now = null;
      await waitUntil('the keymap as it was', async () => (now = await keymapInX()) === original, 8000, 100).catch(() => {});
      assert.equal(now, original);
      await waitUntil('the host to exit', () => own.lines.some((l) => /\] (bye|agent exited; stopping)$/.test(l)), 5000);
      await viewer.page.close();
      await own.stop();
    });
  }
});
