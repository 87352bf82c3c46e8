// Tarn Desktop browser client: answers the host's offer, plays the shared screen with the lowest
// playout delay, sends mouse, wheel, touch and keyboard input on the "input" data channel, draws
// the host's cursor from the "cursor" data channel and passes clipboard text and PNG images both
// ways on the "clipboard" data channel.
'use strict';

(() => {
  const stage = document.getElementById('stage');
  const video = document.getElementById('screen');
  const cursorImg = document.getElementById('cursor');
  const curtain = document.getElementById('curtain');
  const curtainText = document.getElementById('curtain-text');
  const retryButton = document.getElementById('retry');
  const overlay = document.getElementById('overlay');
  const dot = document.getElementById('dot');
  const statusEl = document.getElementById('status');
  const roleBadge = document.getElementById('role');
  const othersEl = document.getElementById('others');
  const details = document.getElementById('details');
  const detailsToggle = document.getElementById('details-toggle');
  const fullscreenButton = document.getElementById('fullscreen');
  const keysButton = document.getElementById('keys');
  const keysMenu = document.getElementById('keys-menu');
  const softKeyboardButton = document.getElementById('soft-keyboard');
  const typing = document.getElementById('typing');
  const keyField = document.getElementById('key-field');
  const scaleButton = document.getElementById('scale');
  const disconnectButton = document.getElementById('disconnect');
  const field = {
    host: document.getElementById('d-host'),
    user: document.getElementById('d-user'),
    path: document.getElementById('d-path'),
    video: document.getElementById('d-video'),
    received: document.getElementById('d-received'),
    stats: document.getElementById('d-stats'),
  };

  // ---- connection state ------------------------------------------------------------------------

  let ws = null;
  let pc = null;
  let input = null;            // the "input" data channel
  let pendingIce = [];         // host candidates that arrived before the offer was applied
  let hostName = '';
  let leaving = false;         // the page is being unloaded: no reconnect
  let disconnected = false;    // the viewer pressed Disconnect: no reconnect until asked
  let viewOnly = false;        // the host lets this viewer watch only
  let retryTimer = 0;
  let countdownTimer = 0;
  let retryAt = 0;
  let retryReason = '';
  let retryDelay = 1000;
  let generation = 0;          // bumps on every (re)connect; stale callbacks compare against it
  let noPathTimer = 0;         // runs from the answer until the peer connection is connected

  // Said when the browser and the host find no way to reach each other for the video.
  const NO_PATH_AFTER_MS = 10000;
  const NO_PATH_TEXT =
    'No network path to the host was found: the browser and the host have no way to reach each other ' +
    'for the video. Most likely this device is not on the host’s tailnet (open the page on a device ' +
    'where Tailscale is running), or a firewall or VPN blocks UDP between them.';

  function setStatus(text, state, title) {
    statusEl.textContent = text;
    statusEl.title = title || text;
    dot.className = 'dot' + (state ? ' ' + state : '');
  }

  // The curtain covers the stage until the picture plays. busy shows the spinner; action is the
  // label of its one button (none when absent).
  function showCurtain(text, { busy = true, action = '' } = {}) {
    curtainText.textContent = text;
    curtain.classList.remove('gone');
    curtain.classList.toggle('idle', !busy);
    retryButton.hidden = !action;
    retryButton.textContent = action;
    overlay.classList.remove('quiet');
  }

  function hideCurtain() {
    curtain.classList.add('gone');
    retryButton.hidden = true;
    overlay.classList.add('quiet');
  }

  function send(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function connect() {
    stopRetry();
    disconnected = false;
    const gen = ++generation;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    setStatus('Connecting…', '');
    showCurtain('Connecting to the host…');
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    ws = socket;
    let welcomed = false;
    let endedReason = '';        // set by an "ended" notice: the host's reason, shown without reconnecting

    socket.onmessage = (event) => {
      if (gen !== generation) return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (!message || typeof message.type !== 'string') return;
      switch (message.type) {
        case 'welcome':
          welcomed = true;
          retryDelay = 1000;
          hostName = message.host || 'the host';
          field.host.textContent = hostName;
          field.user.textContent = message.user || '–';
          setRole(message.role);
          setStatus(`Starting ${hostName}…`, '');
          showCurtain(`Waiting for ${hostName}’s screen…`);
          break;
        case 'offer':
          if (typeof message.sdp === 'string') answer(gen, message.sdp);
          break;
        case 'ice':
          if (typeof message.candidate === 'string') addHostCandidate(message);
          break;
        case 'path':
          pathText = describePath(message);
          pathShort = message.direct === false ? 'relayed' : 'direct';
          field.path.textContent = pathText;
          if (pc && pc.connectionState === 'connected') connectedStatus();
          break;
        case 'stats':
          if (typeof message.message === 'string') field.stats.textContent = message.message;
          break;
        case 'viewers':
          showOthers(Array.isArray(message.viewers) ? message.viewers.filter((v) => typeof v === 'string') : []);
          break;
        case 'ended':
          // The host ended the session for a reason of its own (it cannot capture its screen, the
          // shared display is gone): say why and stay, rather than reconnect into the same end.
          endedReason = typeof message.message === 'string' && message.message ? message.message : 'The host ended the session.';
          break;
        default:
          break;
      }
    };

    socket.onclose = (event) => {
      if (gen !== generation) return;
      teardown();
      if (leaving || disconnected) return;
      if (event.code === 1013) {
        // The host has no room for another viewer and says why.
        retryDelay = 8000;
        scheduleReconnect(event.reason || 'The host has no room for another viewer.');
        return;
      }
      if (endedReason) {
        stopRetry();
        disconnected = true;
        setStatus(endedReason, 'bad');
        showCurtain(endedReason, { busy: false, action: 'Connect again' });
        return;
      }
      scheduleReconnect(welcomed ? 'The connection to the host was lost.' : 'The host cannot be reached.');
    };
    // Errors are always followed by a close event, which does the work.
    socket.onerror = () => {};
  }

  // ---- reconnecting -------------------------------------------------------------------------------

  // Counts down to the next attempt, second by second, with "Retry now" to go at once.
  function scheduleReconnect(reason) {
    stopRetry();
    retryReason = reason;
    retryAt = Date.now() + retryDelay;
    retryTimer = setTimeout(connect, retryDelay);
    countdownTimer = setInterval(showCountdown, 250);
    retryDelay = Math.min(retryDelay * 2, 8000);
    showCountdown();
  }

  function showCountdown() {
    const seconds = Math.max(1, Math.ceil((retryAt - Date.now()) / 1000));
    const countdown = `Reconnecting in ${seconds} s…`;
    setStatus(countdown, 'bad', `${retryReason} ${countdown}`);
    showCurtain(`${retryReason} ${countdown}`, { busy: false, action: 'Retry now' });
  }

  function stopRetry() {
    clearTimeout(retryTimer);
    clearInterval(countdownTimer);
    retryTimer = 0;
    countdownTimer = 0;
  }

  retryButton.addEventListener('click', () => {
    retryDelay = 1000;
    connect();
  });

  // The viewer ends the session: the host hears "bye" and the page stays disconnected.
  function disconnect() {
    if (disconnected) return;
    releaseAll();
    send({ type: 'bye' });
    stopRetry();
    generation++;
    teardown();
    disconnected = true;
    setStatus('Disconnected', '');
    showCurtain(hostName ? `Disconnected from ${hostName}.` : 'Disconnected.', { busy: false, action: 'Connect again' });
  }
  disconnectButton.addEventListener('click', disconnect);

  function teardown() {
    stopReceiverStats();
    clearTimeout(noPathTimer);
    if (pc) {
      pc.ontrack = pc.onicecandidate = pc.ondatachannel = pc.onconnectionstatechange = null;
      pc.close();
      pc = null;
    }
    if (ws) {
      ws.onmessage = ws.onclose = ws.onerror = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
      ws = null;
    }
    releaseAll();
    input = null;
    clipboardChannel = null;
    pendingIce = [];
    setHostCursor(null);
    video.srcObject = null;
    shownWidth = shownHeight = 0;
    field.video.textContent = '–';
    field.path.textContent = '–';
    field.received.textContent = '–';
    pathText = '';
    pathShort = '';
    showOthers([]);
    field.stats.textContent = 'Waiting for sender statistics…';
  }

  // Drops the current connection (WebSocket and peer connection) and starts over.
  function restart(reason) {
    const socket = ws;
    teardown();
    if (socket) generation++;
    if (!leaving && !disconnected) scheduleReconnect(reason);
  }

  async function answer(gen, sdp) {
    if (pc) { pc.close(); pc = null; }
    const peer = new RTCPeerConnection({ bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    pc = peer;

    peer.ontrack = (event) => {
      tuneReceiver(event.receiver);
      const stream = event.streams[0] || new MediaStream([event.track]);
      if (video.srcObject !== stream) video.srcObject = stream;
      video.play().catch(() => {});
    };
    peer.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      send({ type: 'ice', candidate: c.candidate, sdpMid: c.sdpMid ?? undefined, sdpMLineIndex: c.sdpMLineIndex ?? 0 });
    };
    peer.ondatachannel = (event) => {
      const channel = event.channel;
      if (channel.label === 'input') {
        input = channel;
        channel.onclose = () => { if (input === channel) input = null; };
      } else if (channel.label === 'cursor') {
        channel.onmessage = (e) => { if (typeof e.data === 'string') onCursorMessage(e.data); };
      } else if (channel.label === 'clipboard') {
        useClipboardChannel(channel);
      }
    };
    peer.onconnectionstatechange = () => {
      if (pc !== peer) return;
      switch (peer.connectionState) {
        case 'connected':
          peer.wasConnected = true;
          clearTimeout(noPathTimer);
          connectedStatus();
          startReceiverStats(peer);
          break;
        case 'disconnected':
          setStatus(`Connection to ${hostName} interrupted…`, '');
          break;
        case 'failed':
          restart(peer.wasConnected ? 'The video connection failed.' : NO_PATH_TEXT);
          break;
        default:
          break;
      }
    };

    try {
      await peer.setRemoteDescription({ type: 'offer', sdp });
      for (const pending of peer.getReceivers()) tuneReceiver(pending);
      const local = await peer.createAnswer();
      await peer.setLocalDescription(local);
      if (gen !== generation || pc !== peer) return;
      send({ type: 'answer', sdp: peer.localDescription.sdp });
      clearTimeout(noPathTimer);
      noPathTimer = setTimeout(() => {
        if (pc !== peer || peer.connectionState === 'connected') return;
        setStatus('No network path to the host', 'bad', NO_PATH_TEXT);
        showCurtain(NO_PATH_TEXT, { busy: false, action: 'Retry now' });
      }, NO_PATH_AFTER_MS);
      const queued = pendingIce;
      pendingIce = [];
      for (const candidate of queued) addHostCandidate(candidate);
    } catch (error) {
      if (gen !== generation || pc !== peer) return;
      restart(`The host’s offer could not be used (${error.message}).`);
    }
  }

  function addHostCandidate(message) {
    if (!pc || !pc.remoteDescription) { pendingIce.push(message); return; }
    const init = { candidate: message.candidate, sdpMLineIndex: message.sdpMLineIndex ?? 0 };
    if (typeof message.sdpMid === 'string') init.sdpMid = message.sdpMid;
    pc.addIceCandidate(init).catch(() => {});
  }

  // Ask the receiver to present every frame as soon as it is decoded.
  function tuneReceiver(receiver) {
    if (!receiver || !receiver.track || receiver.track.kind !== 'video') return;
    try { receiver.playoutDelayHint = 0; } catch { /* not supported */ }
    try { receiver.jitterBufferTarget = 0; } catch { /* not supported */ }
  }

  // "direct 100.x:41641", "DERP relay nyc", "peer relay x", "relayed" or "local", as the host says.
  function describePath(message) {
    const via = typeof message.via === 'string' && message.via ? message.via : (message.direct ? 'direct' : 'relayed');
    return via.charAt(0).toUpperCase() + via.slice(1);
  }

  // ---- status -------------------------------------------------------------------------------------

  let pathText = '';   // the host's words for the path, for the details
  let pathShort = '';  // "direct" or "relayed", for the status line
  const received = { timer: 0, last: null, fps: null, mbps: null };

  // "1920×1080 · 60 fps · 8 Mbit/s · direct": what this page receives, measured here.
  function connectedStatus() {
    const parts = [];
    if (shownWidth) parts.push(`${shownWidth}×${shownHeight}`);
    if (received.fps !== null) parts.push(`${Math.round(received.fps)} fps`);
    if (received.mbps !== null) parts.push(`${formatRate(received.mbps)} Mbit/s`);
    if (pathShort) parts.push(pathShort);
    const title = `Connected to ${hostName}` + (pathText ? ` · ${pathText}` : '');
    setStatus(parts.length ? parts.join(' · ') : `Connected to ${hostName}`, 'ok', title);
  }

  function formatRate(mbps) {
    if (mbps >= 10) return String(Math.round(mbps));
    return String(Number(mbps.toFixed(1)));
  }

  function startReceiverStats(peer) {
    stopReceiverStats();
    received.timer = setInterval(() => sampleReceiver(peer), 1000);
  }

  function stopReceiverStats() {
    clearInterval(received.timer);
    received.timer = 0;
    received.last = null;
    received.fps = null;
    received.mbps = null;
  }

  async function sampleReceiver(peer) {
    let report;
    try { report = await peer.getStats(); } catch { return; }
    if (pc !== peer) return;
    let inbound = null;
    const codecs = new Map();
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
      else if (s.type === 'codec') codecs.set(s.id, s.mimeType);
    });
    if (!inbound) return;
    const now = inbound.timestamp;
    const last = received.last;
    if (last && now > last.timestamp) {
      const seconds = (now - last.timestamp) / 1000;
      received.mbps = Math.max(0, (inbound.bytesReceived - last.bytesReceived) * 8 / seconds / 1e6);
      received.fps = typeof inbound.framesPerSecond === 'number'
        ? inbound.framesPerSecond
        : Math.max(0, (inbound.framesDecoded - last.framesDecoded) / seconds);
      const decodeMs = inbound.framesDecoded > last.framesDecoded
        ? ((inbound.totalDecodeTime - last.totalDecodeTime) / (inbound.framesDecoded - last.framesDecoded)) * 1000
        : null;
      field.received.textContent = [
        `${received.fps.toFixed(1)} fps`,
        `${received.mbps.toFixed(2)} Mbit/s`,
        `decode ${decodeMs === null ? '-' : decodeMs.toFixed(1)} ms`,
        `jitter ${((inbound.jitter || 0) * 1000).toFixed(1)} ms`,
        `lost ${inbound.packetsLost ?? 0}`,
        `dropped ${inbound.framesDropped ?? 0}`,
        `key frames ${inbound.keyFramesDecoded ?? '-'}`,
        `${codecs.get(inbound.codecId) || '?'} [${inbound.decoderImplementation || '?'}]`,
      ].join(' · ');
      connectedStatus();
    }
    received.last = inbound;
  }

  // ---- role and other viewers ----------------------------------------------------------------------

  function setRole(role) {
    viewOnly = role === 'view';
    roleBadge.hidden = !viewOnly;
    keysButton.hidden = viewOnly;
    softKeyboardButton.hidden = viewOnly || !touchDevice;
    if (viewOnly) { closeKeysMenu(); releaseAll(); }
    updatePointerLook();
  }

  function showOthers(logins) {
    othersEl.hidden = logins.length === 0;
    othersEl.textContent = logins.length ? `also connected: ${logins.join(', ')}` : '';
  }

  // ---- video and view -------------------------------------------------------------------------------

  let shownWidth = 0;
  let shownHeight = 0;

  function onVideoSize() {
    if (!video.videoWidth || !video.videoHeight) return;
    if (video.videoWidth !== shownWidth || video.videoHeight !== shownHeight) {
      shownWidth = video.videoWidth;
      shownHeight = video.videoHeight;
      field.video.textContent = `${shownWidth} × ${shownHeight}`;
      layout();
    }
    hideCurtain();
    connectedStatus();
  }
  video.addEventListener('loadedmetadata', onVideoSize);
  video.addEventListener('resize', onVideoSize);
  video.addEventListener('playing', onVideoSize);

  // How the picture sits in the stage: "fit" (all of it, letterboxed) or "actual" (one picture pixel
  // per device pixel), times a zoom of at least 1 that pinching changes; left and top place a
  // picture larger than the stage (NaN: centred).
  const view = { mode: 'fit', zoom: 1, left: NaN, top: NaN };
  let placed = null;  // the picture's rectangle in the stage, CSS pixels

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function baseScale() {
    if (view.mode === 'actual') return 1 / (window.devicePixelRatio || 1);
    return Math.min(stage.clientWidth / video.videoWidth, stage.clientHeight / video.videoHeight);
  }

  function maxZoom() { return Math.max(1, 4 / baseScale()); }

  // Sizes and places the video element to exactly the picture's rectangle.
  function layout() {
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    const W = stage.clientWidth;
    const H = stage.clientHeight;
    if (!vw || !vh || !W || !H) {
      placed = null;
      video.style.left = video.style.top = video.style.width = video.style.height = '';
      return;
    }
    view.zoom = clamp(view.zoom, 1, maxZoom());
    const scale = baseScale() * view.zoom;
    const width = vw * scale;
    const height = vh * scale;
    const centred = (size, room) => (room - size) / 2;
    const left = width <= W || !Number.isFinite(view.left) ? centred(width, W) : clamp(view.left, W - width, 0);
    const top = height <= H || !Number.isFinite(view.top) ? centred(height, H) : clamp(view.top, H - height, 0);
    view.left = width <= W ? NaN : clamp(left, W - width, 0);
    view.top = height <= H ? NaN : clamp(top, H - height, 0);
    placed = {
      left: Number.isFinite(view.left) ? view.left : left,
      top: Number.isFinite(view.top) ? view.top : top,
      width,
      height,
    };
    video.style.left = `${placed.left}px`;
    video.style.top = `${placed.top}px`;
    video.style.width = `${width}px`;
    video.style.height = `${height}px`;
    placeCursor();
  }
  window.addEventListener('resize', layout);
  if (window.ResizeObserver) new ResizeObserver(() => layout()).observe(stage);

  function zoomedIn() {
    return !!placed && (placed.width > stage.clientWidth + 1 || placed.height > stage.clientHeight + 1);
  }

  // Zooms to `zoom` keeping the picture point (fx, fy) under the stage point (x, y).
  function zoomTo(zoom, fx, fy, x, y) {
    if (!video.videoWidth) return;
    view.zoom = clamp(zoom, 1, maxZoom());
    const scale = baseScale() * view.zoom;
    view.left = x - fx * video.videoWidth * scale;
    view.top = y - fy * video.videoHeight * scale;
    layout();
  }

  function panBy(dx, dy) {
    if (!placed) return;
    view.left = placed.left + dx;
    view.top = placed.top + dy;
    layout();
  }

  // At 1:1 with a mouse, a picture larger than the window follows the pointer: the pointer's place
  // across the window is its place across the picture.
  function followPointer(x, y) {
    if (view.mode !== 'actual' || !placed) return;
    const W = stage.clientWidth;
    const H = stage.clientHeight;
    if (placed.width > W) view.left = -(x / W) * (placed.width - W);
    if (placed.height > H) view.top = -(y / H) * (placed.height - H);
    layout();
  }

  function setScaling(mode) {
    view.mode = mode;
    view.zoom = 1;
    view.left = view.top = NaN;
    scaleButton.textContent = mode === 'actual' ? '1:1' : 'Fit';
    scaleButton.setAttribute('aria-label', `Scaling: ${mode === 'actual' ? 'one to one' : 'fit'}`);
    scaleButton.title = mode === 'actual' ? 'Fit the screen to the window' : 'Show the screen at its own size (1:1)';
    layout();
  }
  scaleButton.addEventListener('click', () => {
    setScaling(view.mode === 'fit' ? 'actual' : 'fit');
    takeKeyboard();
  });

  // The rectangle (in client coordinates) that the picture itself covers.
  function pictureRect() {
    const box = video.getBoundingClientRect();
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    if (!vw || !vh || !box.width || !box.height) return null;
    const scale = Math.min(box.width / vw, box.height / vh);
    const width = vw * scale;
    const height = vh * scale;
    return {
      left: box.left + (box.width - width) / 2,
      top: box.top + (box.height - height) / 2,
      width,
      height,
    };
  }

  // ---- input --------------------------------------------------------------------------------------

  const buttonsDown = new Set();
  const keysDown = new Set();
  let pointer = null;      // last mouse position over the stage, in client coordinates
  let touchSpot = null;    // where touch input last put the host's pointer, as picture fractions

  function sendInput(event) {
    if (viewOnly) return;
    if (heldInput) { heldInput.push(event); return; }
    if (input && input.readyState === 'open') input.send(JSON.stringify(event));
  }

  // A point in client coordinates as fractions of the picture; null outside it unless clamped.
  function positionAt(clientX, clientY, clamped) {
    const rect = pictureRect();
    if (!rect) return null;
    let x = (clientX - rect.left) / rect.width;
    let y = (clientY - rect.top) / rect.height;
    const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
    if (!inside && !clamped) return null;
    x = clamp(x, 0, 1);
    y = clamp(y, 0, 1);
    return { x, y };
  }

  const position = (event, clamped) => positionAt(event.clientX, event.clientY, clamped);

  function onPointerMove(event) {
    if (event.pointerType === 'touch') { onTouchMove(event); return; }
    pointer = { x: event.clientX, y: event.clientY };
    followPointer(event.clientX, event.clientY);
    updatePointerLook();
    const p = position(event, buttonsDown.size > 0);
    if (p) sendInput({ t: 'mm', x: p.x, y: p.y });
  }

  // Raw updates arrive as soon as the device reports them, not once per animation frame.
  const moveEvent = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
  stage.addEventListener(moveEvent, onPointerMove);
  if (moveEvent !== 'pointermove') {
    // Touch contacts report their moves through pointermove only.
    stage.addEventListener('pointermove', (event) => { if (event.pointerType === 'touch') onTouchMove(event); });
  }

  stage.addEventListener('pointerdown', (event) => {
    if (event.target === retryButton) return;
    closeKeysMenu();
    if (event.pointerType === 'touch') { takeKeyboard(); onTouchDown(event); return; }
    // Not the browser's own handling of the press, which would move the focus off the key field.
    event.preventDefault();
    placeKeyField(event.clientX, event.clientY);
    takeKeyboard();
    const p = position(event, false);
    if (!p) return;
    try { stage.setPointerCapture(event.pointerId); } catch { /* pointer already gone */ }
    buttonsDown.add(event.button);
    sendInput({ t: 'md', x: p.x, y: p.y, b: event.button });
  });

  function onPointerUp(event) {
    if (event.pointerType === 'touch') { onTouchUp(event); return; }
    if (!buttonsDown.has(event.button)) return;
    buttonsDown.delete(event.button);
    const p = position(event, true);
    sendInput(p ? { t: 'mu', x: p.x, y: p.y, b: event.button } : { t: 'mu', b: event.button });
  }
  stage.addEventListener('pointerup', onPointerUp);
  stage.addEventListener('pointercancel', onPointerUp);

  stage.addEventListener('pointerleave', (event) => {
    if (event.pointerType === 'touch') return;
    pointer = null;
    updatePointerLook();
  });

  stage.addEventListener('wheel', (event) => {
    event.preventDefault();
    let scale = 1;
    if (event.deltaMode === 1) scale = 16;                               // lines
    else if (event.deltaMode === 2) scale = video.clientHeight || 800;   // pages
    const message = { t: 'wh', dx: event.deltaX * scale, dy: event.deltaY * scale };
    const p = position(event, false);
    if (p) { message.x = p.x; message.y = p.y; }
    sendInput(message);
  }, { passive: false });

  stage.addEventListener('contextmenu', (event) => event.preventDefault());
  stage.addEventListener('dragstart', (event) => event.preventDefault());

  // ---- keyboard -----------------------------------------------------------------------------------
  // While the picture has the keyboard every key goes to the host, browser shortcuts included (as far
  // as the browser lets a page have them). The keyboard's focus is then in the key field, a text field
  // over the picture that no one sees, so that the browser runs its input methods and composes
  // characters as in any text field; their text reaches the host as the field's input ("tx"). After
  // a touch the picture itself has the keyboard instead: a focused text field would bring up the
  // device's keyboard, which only the keyboard button should.

  let touchInput = false;  // the last press was a finger's (or a pen's), not the mouse's

  document.addEventListener('pointerdown', (event) => { touchInput = event.pointerType !== 'mouse'; }, true);

  function takeKeyboard() {
    if (touchInput) video.focus({ preventScroll: true }); else keyField.focus({ preventScroll: true });
  }

  // Where a press on the stage was: an input method shows its candidates next to the field.
  function placeKeyField(clientX, clientY) {
    const box = stage.getBoundingClientRect();
    const x = clamp(clientX - box.left, 0, Math.max(0, box.width - 24));
    const y = clamp(clientY - box.top, 0, Math.max(0, box.height - 28));
    keyField.style.transform = `translate(${Math.round(x)}px, ${Math.round(y)}px)`;
  }

  // Keys that feed an input method or a dead key, and keys without a physical key code, are left to
  // the browser: what they compose or type arrives as the field's text. Every other key is the page's
  // and the browser does nothing with it (the paste shortcut aside: it lets the browser fire its paste
  // event, which brings the clipboard along).
  function onKeyDown(event) {
    event.stopPropagation();
    if (event.code && afterDeadKey(event)) return;
    if (event.code && !feedsComposition(event)) {
      if (isPasteShortcut(event)) holdInputForPaste(); else event.preventDefault();
    }
    if (!event.code) return;
    if (event.repeat) {
      // A held key that types a character goes again with each repeat: the host types the
      // character again when it typed it by itself, and leaves other keys to its own auto-repeat.
      const text = keysDown.has(event.code) && !isSilentKey(event) && typedCharacter(event);
      if (text) sendInput({ t: 'kd', code: event.code, key: text, repeat: true });
      return;
    }
    if (isSilentKey(event)) { silentKeys.add(event.code); return; }
    keysDown.add(event.code);
    const message = { t: 'kd', code: event.code };
    const text = typedCharacter(event);
    if (text) message.key = text;
    sendInput(message);
  }

  // A character key right after a dead key is the browser's first: where the two do not combine
  // (a dead ^ then x, or then Space for a lone ^), the browser types the dead key's own character
  // too, and the text arrives through the key field. A key press that brings no text with it (no
  // input event in the same task) goes as an ordinary key after all.
  const modifierKeys = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'NumLock']);
  let deadKeyDown = false;       // the last key that was not a modifier was a dead key
  let afterDead = null;          // { code, key }: the character key after a dead key, text not seen yet

  function afterDeadKey(event) {
    if (event.repeat || modifierKeys.has(event.key)) return false;
    const wasDead = deadKeyDown;
    deadKeyDown = event.key === 'Dead';
    const text = wasDead && !feedsComposition(event) && typedCharacter(event);
    if (!text) return false;
    const pending = { code: event.code, key: text };
    afterDead = pending;
    setTimeout(() => { if (afterDead === pending) pressAfterDead(); }, 0);
    return true;
  }

  function pressAfterDead() {
    const { code, key } = afterDead;
    afterDead = null;
    keysDown.add(code);
    sendInput({ t: 'kd', code, key });
  }

  function onKeyUp(event) {
    event.preventDefault();
    event.stopPropagation();
    if (!event.code) return;
    if (afterDead && afterDead.code === event.code) pressAfterDead();
    if (silentKeys.delete(event.code)) return;
    keysDown.delete(event.code);
    sendInput({ t: 'ku', code: event.code });
  }

  for (const target of [keyField, video]) {
    target.addEventListener('keydown', onKeyDown);
    target.addEventListener('keyup', onKeyUp);
    target.addEventListener('blur', releaseAll);
  }

  // The host types at most this many characters of one text and drops the rest; the page cuts its
  // texts at the same place. An input method, dictation or the touch keyboard commits far less at once.
  const maxTextCharacters = 1024;
  const textForHost = (text) => Array.from(text).slice(0, maxTextCharacters).join('');

  // Text that lands in the key field goes to the host as it is committed, and the field is emptied.
  function commitKeyField() {
    const text = keyField.value;
    keyField.value = '';
    if (text) sendInput({ t: 'tx', text: textForHost(text) });
  }

  // The field takes typed and composed text only: no pasting, dropping, deleting or formatting.
  const fieldEdits = new Set(['insertText', 'insertReplacementText', 'insertCompositionText', 'insertFromComposition',
    'deleteCompositionText', 'deleteByComposition']);
  keyField.addEventListener('beforeinput', (event) => {
    if (!fieldEdits.has(event.inputType)) event.preventDefault();
  });
  keyField.addEventListener('input', (event) => {
    if (event.isComposing) return;
    if (afterDead) { silentKeys.add(afterDead.code); afterDead = null; }
    commitKeyField();
  });
  keyField.addEventListener('compositionstart', () => keyField.classList.add('composing'));
  keyField.addEventListener('compositionupdate', (event) => {
    const shown = Array.from(typeof event.data === 'string' ? event.data : '').length;
    keyField.style.width = `${Math.max(1, shown) + 0.5}em`;
  });
  keyField.addEventListener('compositionend', () => {
    keyField.classList.remove('composing');
    keyField.style.width = '';
    commitKeyField();
  });

  // Nothing stays pressed on the host when the page loses the keyboard or the mouse.
  function releaseAll() {
    for (const code of keysDown) sendInput({ t: 'ku', code });
    keysDown.clear();
    silentKeys.clear();
    deadKeyDown = false;
    afterDead = null;
    for (const b of buttonsDown) sendInput({ t: 'mu', b });
    buttonsDown.clear();
    if (touch.dragging) { sendInput({ t: 'mu', b: 0 }); touch.dragging = false; }
  }
  window.addEventListener('blur', releaseAll);

  // Presses the keys in order and releases them in reverse: a shortcut as one chord.
  function pressKeys(codes) {
    for (const code of codes) sendInput({ t: 'kd', code });
    for (const code of [...codes].reverse()) sendInput({ t: 'ku', code });
  }

  // ---- touch --------------------------------------------------------------------------------------
  // One finger: tap to click, hold to right-click, drag to pan a zoomed picture (or to drag on the
  // host when the whole picture shows). Two fingers: pinch to zoom, move together to scroll, tap to
  // right-click.

  const touch = {
    points: new Map(),  // pointerId → { x, y, x0, y0 }
    fingers: 0,         // the most fingers of the current gesture
    mode: '',           // '', 'pan', 'drag', 'pinch', 'scroll', 'held'
    startedAt: 0,
    holdTimer: 0,
    dragging: false,    // a host button is down for a one-finger drag
    last: null,         // previous point (one finger) or midpoint (two)
    pinch: null,        // { distance, zoom, fx, fy } at the start of a two-finger gesture
  };
  const tapSlop = 10;
  const holdMs = 550;

  const midpoint = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
  const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

  function clickAt(x, y, button) {
    const p = positionAt(x, y, false);
    if (!p) return;
    touchSpot = p;
    sendInput({ t: 'mm', x: p.x, y: p.y });
    sendInput({ t: 'md', x: p.x, y: p.y, b: button });
    sendInput({ t: 'mu', x: p.x, y: p.y, b: button });
    updatePointerLook();
  }

  function onTouchDown(event) {
    event.preventDefault();
    touch.points.set(event.pointerId, { x: event.clientX, y: event.clientY, x0: event.clientX, y0: event.clientY });
    try { stage.setPointerCapture(event.pointerId); } catch { /* gone */ }
    if (touch.points.size === 1) {
      touch.fingers = 1;
      touch.mode = '';
      touch.startedAt = performance.now();
      touch.last = { x: event.clientX, y: event.clientY };
      clearTimeout(touch.holdTimer);
      touch.holdTimer = setTimeout(() => {
        if (touch.fingers !== 1 || touch.mode) return;
        touch.mode = 'held';
        const [only] = touch.points.values();
        if (only) clickAt(only.x0, only.y0, 2);
      }, holdMs);
    } else if (touch.points.size === 2) {
      clearTimeout(touch.holdTimer);
      if (touch.dragging) { sendInput({ t: 'mu', b: 0 }); touch.dragging = false; }
      touch.fingers = 2;
      touch.mode = '';
      const [a, b] = touch.points.values();
      const mid = midpoint(a, b);
      const rect = pictureRect();
      touch.last = mid;
      touch.pinch = {
        distance: Math.max(1, distance(a, b)),
        zoom: view.zoom,
        fx: rect ? (mid.x - rect.left) / rect.width : 0.5,
        fy: rect ? (mid.y - rect.top) / rect.height : 0.5,
      };
    } else {
      touch.fingers = Math.max(touch.fingers, touch.points.size);
    }
  }

  function onTouchMove(event) {
    const point = touch.points.get(event.pointerId);
    if (!point) return;
    point.x = event.clientX;
    point.y = event.clientY;
    if (touch.fingers === 1 && touch.points.size === 1) moveOneFinger(point);
    else if (touch.fingers === 2 && touch.points.size === 2) moveTwoFingers();
  }

  function moveOneFinger(point) {
    if (touch.mode === 'held') return;
    if (!touch.mode) {
      if (Math.hypot(point.x - point.x0, point.y - point.y0) <= tapSlop) return;
      clearTimeout(touch.holdTimer);
      touch.mode = zoomedIn() ? 'pan' : 'drag';
      if (touch.mode === 'drag') {
        const p = positionAt(point.x0, point.y0, false);
        if (!p) { touch.mode = 'pan'; } else {
          sendInput({ t: 'mm', x: p.x, y: p.y });
          sendInput({ t: 'md', x: p.x, y: p.y, b: 0 });
          touch.dragging = true;
        }
      }
    }
    if (touch.mode === 'pan') {
      panBy(point.x - touch.last.x, point.y - touch.last.y);
    } else if (touch.mode === 'drag') {
      const p = positionAt(point.x, point.y, true);
      if (p) { touchSpot = p; sendInput({ t: 'mm', x: p.x, y: p.y }); }
    }
    touch.last = { x: point.x, y: point.y };
    placeCursor();
  }

  function moveTwoFingers() {
    const [a, b] = touch.points.values();
    const mid = midpoint(a, b);
    const ratio = distance(a, b) / touch.pinch.distance;
    if (!touch.mode) {
      if (Math.abs(ratio - 1) > 0.12) touch.mode = 'pinch';
      else if (Math.hypot(mid.x - touch.last.x, mid.y - touch.last.y) > tapSlop) touch.mode = 'scroll';
      else return;
    }
    if (touch.mode === 'pinch') {
      const at = stage.getBoundingClientRect();
      zoomTo(touch.pinch.zoom * ratio, touch.pinch.fx, touch.pinch.fy, mid.x - at.left, mid.y - at.top);
    } else {
      // Fingers moving up scroll the content down, as on any touch screen.
      const message = { t: 'wh', dx: (touch.last.x - mid.x) * 2, dy: (touch.last.y - mid.y) * 2 };
      const p = positionAt(mid.x, mid.y, false);
      if (p) { message.x = p.x; message.y = p.y; }
      if (message.dx || message.dy) sendInput(message);
    }
    touch.last = mid;
  }

  function onTouchUp(event) {
    const point = touch.points.get(event.pointerId);
    if (!point) return;
    touch.points.delete(event.pointerId);
    const cancelled = event.type === 'pointercancel';
    const quick = performance.now() - touch.startedAt < 400;
    if (touch.fingers === 1) {
      clearTimeout(touch.holdTimer);
      if (!touch.mode && !cancelled) clickAt(point.x0, point.y0, 0);
      if (touch.dragging) {
        const p = positionAt(point.x, point.y, true);
        sendInput(p ? { t: 'mu', x: p.x, y: p.y, b: 0 } : { t: 'mu', b: 0 });
        touch.dragging = false;
      }
    } else if (touch.fingers === 2 && touch.points.size === 0 && !touch.mode && quick && !cancelled) {
      clickAt(touch.last.x, touch.last.y, 2);
    }
    if (touch.points.size === 0) { touch.fingers = 0; touch.mode = ''; }
  }

  // ---- soft keyboard ------------------------------------------------------------------------------

  const touchDevice = matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0;
  softKeyboardButton.hidden = !touchDevice;
  // Should the key field have the focus on such a device (a mouse or a keyboard put it there), it
  // brings up no keyboard of its own.
  if (touchDevice) keyField.inputMode = 'none';

  // Focusing the text field inside the tap brings up the device's keyboard; what is typed there
  // goes to the host and the field stays empty.
  softKeyboardButton.addEventListener('click', () => {
    typing.value = '';
    typing.focus({ preventScroll: true });
  });

  typing.addEventListener('input', (event) => {
    if (event.isComposing) return;
    if (event.inputType === 'deleteContentBackward') pressKeys(['Backspace']);
    else if (event.inputType === 'insertLineBreak' || event.inputType === 'insertParagraph') pressKeys(['Enter']);
    else if (typeof event.data === 'string') typeText(event.data);
    else if (typing.value) typeText(typing.value);
    typing.value = '';
  });
  typing.addEventListener('compositionend', (event) => {
    if (event.data) typeText(event.data);
    typing.value = '';
  });
  typing.addEventListener('keydown', (event) => {
    const named = { Enter: 'Enter', Backspace: 'Backspace', Tab: 'Tab', Escape: 'Escape', ArrowLeft: 'ArrowLeft',
      ArrowRight: 'ArrowRight', ArrowUp: 'ArrowUp', ArrowDown: 'ArrowDown', Delete: 'Delete' }[event.key];
    if (!named || event.isComposing) return;
    event.preventDefault();
    pressKeys([named]);
  });

  // Text as key presses of a US keyboard: the characters such a keyboard types.
  const usKeys = (() => {
    const map = new Map();
    for (let i = 0; i < 26; i++) {
      const letter = String.fromCharCode(97 + i);
      const code = `Key${letter.toUpperCase()}`;
      map.set(letter, [code]);
      map.set(letter.toUpperCase(), ['ShiftLeft', code]);
    }
    const shiftedDigits = ')!@#$%^&*(';
    for (let d = 0; d < 10; d++) {
      map.set(String(d), [`Digit${d}`]);
      map.set(shiftedDigits[d], ['ShiftLeft', `Digit${d}`]);
    }
    const punctuation = [
      [' ', null, 'Space'], ['-', '_', 'Minus'], ['=', '+', 'Equal'], ['[', '{', 'BracketLeft'],
      [']', '}', 'BracketRight'], ['\\', '|', 'Backslash'], [';', ':', 'Semicolon'], ["'", '"', 'Quote'],
      [',', '<', 'Comma'], ['.', '>', 'Period'], ['/', '?', 'Slash'], ['`', '~', 'Backquote'],
      ['\n', null, 'Enter'], ['\t', null, 'Tab'],
    ];
    for (const [plain, shifted, code] of punctuation) {
      map.set(plain, [code]);
      if (shifted) map.set(shifted, ['ShiftLeft', code]);
    }
    return map;
  })();

  // Touch keyboard text longer than a word or two (a suggestion, dictation) goes as one text: key by
  // key it would be up to four messages a character, more than the host lets wait at once.
  const maxKeyedText = 32;

  function typeText(text) {
    const characters = Array.from(text);
    if (characters.length > maxKeyedText) { sendInput({ t: 'tx', text: textForHost(text) }); return; }
    for (const ch of characters) {
      const keys = usKeys.get(ch);
      // What a US keyboard has no key for goes as text, which the host types by character.
      if (keys) pressKeys(keys); else sendInput({ t: 'tx', text: ch });
    }
  }

  // ---- keys menu ----------------------------------------------------------------------------------

  function closeKeysMenu() {
    keysMenu.hidden = true;
    keysButton.setAttribute('aria-expanded', 'false');
  }

  keysButton.addEventListener('click', (event) => {
    event.stopPropagation();
    const open = keysMenu.hidden;
    keysMenu.hidden = !open;
    keysButton.setAttribute('aria-expanded', String(open));
    if (open) keysMenu.querySelector('button')?.focus();
  });
  keysMenu.addEventListener('click', (event) => {
    const item = event.target.closest('button[data-keys]');
    if (!item) return;
    pressKeys(item.dataset.keys.split(' '));
    closeKeysMenu();
    takeKeyboard();
  });
  keysMenu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { closeKeysMenu(); keysButton.focus(); }
  });
  document.addEventListener('click', (event) => {
    if (!keysMenu.hidden && !keysMenu.contains(event.target)) closeKeysMenu();
  });

  // ---- characters ---------------------------------------------------------------------------------
  // Keys go to the host as physical keys. A key that types text also carries the character the
  // viewer's keyboard layout produced ("key"), and the host types that character when its own layout
  // would give another one, so a German, French or any other layout types what it shows. Shortcuts
  // (Ctrl, Alt or Meta held, AltGr aside) stay plain physical keys. Dead keys, AltGr and keys that
  // feed an input method send nothing of their own: the character they lead to comes with the next
  // key, or as the composition's committed text ("tx").

  const silentKeys = new Set();  // pressed keys that sent nothing, so their release sends nothing

  function typedCharacter(event) {
    const key = event.key;
    if (typeof key !== 'string' || Array.from(key).length !== 1) return null;
    const code = key.codePointAt(0);
    if (code < 0x20 || code === 0x7f) return null;
    const altGraph = typeof event.getModifierState === 'function' && event.getModifierState('AltGraph');
    if ((event.ctrlKey || event.altKey || event.metaKey) && !altGraph) return null;
    return key;
  }

  function feedsComposition(event) {
    return event.isComposing || event.keyCode === 229 || event.key === 'Process' || event.key === 'Dead';
  }

  function isSilentKey(event) {
    return feedsComposition(event) || event.key === 'AltGraph';
  }

  // ---- clipboard ----------------------------------------------------------------------------------
  // Text and images copied on either side reach the other on the "clipboard" channel: from here when
  // the page gains the focus (the async clipboard, where the page is a secure context) and when
  // something is pasted into it (the paste event's data); from the host whenever something there
  // copies, and what it holds as soon as the channel opens. Received text and images go onto this
  // device's clipboard where the browser allows it, and always into the clipboard panel. Images go
  // as PNG (others are converted first). Both travel in pieces; more than 1 MiB is refused with a
  // notice either way.

  const CLIPBOARD_LIMIT = 1024 * 1024;  // bytes of UTF-8
  const CLIPBOARD_PIECE = 8192;         // UTF-16 units per message
  const IMAGE_PIECE = 24 * 1024;        // image bytes per message (a multiple of 3: Base64 of its own)
  const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const clipPanel = document.getElementById('clipboard-panel');
  const clipToggle = document.getElementById('clipboard-toggle');
  const clipText = document.getElementById('clipboard-text');
  const clipSend = document.getElementById('clipboard-send');
  const clipCopy = document.getElementById('clipboard-copy');
  const clipNotice = document.getElementById('clipboard-notice');
  const clipImageBox = document.getElementById('clipboard-image');
  const clipImage = document.getElementById('clipboard-img');
  const clipImageCopy = document.getElementById('clipboard-image-copy');
  let clipboardChannel = null;
  let clipIncoming = [];       // pieces of the host's text so far
  let clipLast = null;         // the text last passed either way: not sent again
  let imageIncoming = [];      // pieces of the host's image so far (bytes)
  let imageIncomingBytes = 0;
  let clipImageBlob = null;    // the image in the panel
  let clipImageUrl = '';
  let imageKeys = [];          // the image last passed either way (and as read back here): not sent again
  let heldInput = null;        // input held back while a paste brings the clipboard over first
  let heldTimer = 0;
  const utf8 = new TextEncoder();

  function mebibytes(bytes) { return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`; }

  function clipboardNotice(text) {
    clipNotice.textContent = text;
    clipNotice.hidden = !text;
  }

  function useClipboardChannel(channel) {
    clipboardChannel = channel;
    clipIncoming = [];
    imageIncoming = [];
    imageIncomingBytes = 0;
    channel.onclose = () => { if (clipboardChannel === channel) clipboardChannel = null; };
    channel.onmessage = (e) => { if (typeof e.data === 'string') onClipboardMessage(e.data); };
  }

  function onClipboardMessage(data) {
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (!message || typeof message.t !== 'string') return;
    if (message.t === 'toolarge') {
      const size = Number.isFinite(message.bytes) ? ` (${mebibytes(message.bytes)})` : '';
      const what = message.type === 'image/png' ? 'image' : 'text';
      clipboardNotice(`The ${what} copied on the host${size} is larger than 1 MiB and was not copied here.`);
      return;
    }
    if (message.t === 'refused') {
      clipboardNotice('The host refused the image: it is not a PNG file.');
      return;
    }
    if (message.t === 'image') {
      onImagePiece(message);
      return;
    }
    if (message.t !== 'text' || typeof message.text !== 'string') return;
    clipIncoming.push(message.text);
    if (message.more === true) return;
    const text = clipIncoming.join('');
    clipIncoming = [];
    receivedClipboard(text);
  }

  function receivedClipboard(text) {
    clipLast = text;
    clipText.value = text;
    showImage(null);  // an image copied with this text follows
    clipboardNotice('');
    clipToggle.classList.add('fresh');
    if (navigator.clipboard && navigator.clipboard.writeText && document.hasFocus()) {
      navigator.clipboard.writeText(text).catch(() => {});
    }
  }

  function onImagePiece(message) {
    if (message.type !== 'image/png' || typeof message.data !== 'string') return;
    let piece;
    try { piece = Uint8Array.from(atob(message.data), (c) => c.charCodeAt(0)); } catch { piece = null; }
    if (piece && imageIncoming) {
      imageIncomingBytes += piece.length;
      if (imageIncomingBytes <= CLIPBOARD_LIMIT) imageIncoming.push(piece); else imageIncoming = null;
    } else {
      imageIncoming = null;  // broken: the rest of this image is dropped
    }
    if (message.more === true) return;
    const pieces = imageIncoming;
    imageIncoming = [];
    imageIncomingBytes = 0;
    if (pieces) receivedImage(new Blob(pieces, { type: 'image/png' }), message.paired === true);
  }

  // An image copied on the host; paired: copied together with the text received just before.
  async function receivedImage(blob, paired) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    if (!isPng(bytes)) return;
    passedImage(bytes);
    showImage(blob);
    clipboardNotice('');
    clipToggle.classList.add('fresh');
    if (document.hasFocus()) writeImage(blob, paired ? clipLast : null).catch(() => {});
  }

  function showImage(blob) {
    if (clipImageUrl) URL.revokeObjectURL(clipImageUrl);
    clipImageBlob = blob;
    clipImageUrl = blob ? URL.createObjectURL(blob) : '';
    if (clipImageUrl) clipImage.src = clipImageUrl; else clipImage.removeAttribute('src');
    clipImageBox.hidden = !blob;
  }

  // Puts the image (with its text, if any) on this device's clipboard; what the browser then gives
  // back when read (it may encode the picture anew) counts as passed too.
  async function writeImage(blob, text) {
    if (!navigator.clipboard || !navigator.clipboard.write || typeof ClipboardItem !== 'function') throw new Error('no clipboard');
    const item = { 'image/png': blob };
    if (typeof text === 'string') item['text/plain'] = new Blob([text], { type: 'text/plain' });
    await navigator.clipboard.write([new ClipboardItem(item)]);
    if (!window.isSecureContext || !navigator.clipboard.read) return;
    const back = await localImage().catch(() => null);
    if (back && !imageKeys.includes(imageKey(back))) imageKeys.push(imageKey(back));
  }

  function isPng(bytes) {
    return bytes.length >= 8 && PNG_SIGNATURE.every((b, i) => bytes[i] === b);
  }

  // A short fingerprint of an image's bytes (its length and FNV-1a), to know it when it comes again.
  function imageKey(bytes) {
    let hash = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 0x01000193);
    return `${bytes.length}:${(hash >>> 0).toString(16)}`;
  }
  function passedImage(bytes) { imageKeys = [imageKey(bytes)]; }

  // Any image as PNG bytes: PNG files as they are, other pictures drawn and encoded anew; null when
  // the browser cannot read it as a picture.
  async function pngBytes(blob) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    if (isPng(bytes)) return bytes;
    let bitmap;
    try { bitmap = await createImageBitmap(blob); } catch { return null; }
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
    const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return png ? new Uint8Array(await png.arrayBuffer()) : null;
  }

  // Sends an image from this device to the host as PNG, unless it is one passed lately.
  async function sendImage(blob) {
    if (viewOnly || !clipboardChannel || clipboardChannel.readyState !== 'open') return;
    const bytes = await pngBytes(blob);
    if (!bytes) {
      clipboardNotice('The pasted image could not be read, so it was not sent to the host.');
      return;
    }
    if (imageKeys.includes(imageKey(bytes))) return;
    passedImage(bytes);
    if (bytes.length > CLIPBOARD_LIMIT) {
      clipboardNotice(`The copied image (${mebibytes(bytes.length)}) is larger than 1 MiB and was not sent to the host.`);
      clipboardChannel.send(JSON.stringify({ t: 'toolarge', type: 'image/png', bytes: bytes.length }));
      return;
    }
    const channel = clipboardChannel;
    if (!channel || channel.readyState !== 'open') return;
    showImage(new Blob([bytes], { type: 'image/png' }));
    clipboardNotice('');
    for (let start = 0; start < bytes.length || start === 0; start += IMAGE_PIECE) {
      const piece = bytes.subarray(start, start + IMAGE_PIECE);
      let binary = '';
      for (let i = 0; i < piece.length; i += 8192) binary += String.fromCharCode.apply(null, piece.subarray(i, i + 8192));
      const message = { t: 'image', type: 'image/png', data: btoa(binary) };
      if (start + IMAGE_PIECE < bytes.length) message.more = true;
      channel.send(JSON.stringify(message));
    }
  }

  // The PNG on this device's clipboard, if any (secure contexts only).
  async function localImage() {
    const items = await navigator.clipboard.read();
    const item = items.find((i) => i.types.includes('image/png'));
    return item ? new Uint8Array(await (await item.getType('image/png')).arrayBuffer()) : null;
  }

  // Sends this device's clipboard text to the host, unless it is what was passed last.
  function sendClipboard(text) {
    if (viewOnly || typeof text !== 'string' || text === clipLast) return;
    if (!clipboardChannel || clipboardChannel.readyState !== 'open') return;
    const bytes = utf8.encode(text).length;
    if (bytes > CLIPBOARD_LIMIT) {
      clipboardNotice(`The copied text (${mebibytes(bytes)}) is larger than 1 MiB and was not sent to the host.`);
      clipboardChannel.send(JSON.stringify({ t: 'toolarge', bytes }));
      clipLast = text;
      return;
    }
    clipLast = text;
    clipText.value = text;
    clipboardNotice('');
    let start = 0;
    do {
      let end = Math.min(text.length, start + CLIPBOARD_PIECE);
      // Never split a surrogate pair between two pieces.
      if (end < text.length && end > start + 1 && text.charCodeAt(end - 1) >= 0xd800 && text.charCodeAt(end - 1) <= 0xdbff) end--;
      const piece = { t: 'text', text: text.slice(start, end) };
      if (end < text.length) piece.more = true;
      clipboardChannel.send(JSON.stringify(piece));
      start = end;
    } while (start < text.length);
  }

  // The async clipboard needs a secure context and the user's permission; elsewhere paste events do.
  // An image on it goes as the image, otherwise its text; an empty clipboard leaves the host's as
  // it is.
  async function readLocalClipboard() {
    if (!window.isSecureContext || !navigator.clipboard) return;
    if (navigator.clipboard.read) {
      const image = await localImage().catch(() => null);
      if (image) {
        await sendImage(new Blob([image], { type: 'image/png' }));
        return;
      }
    }
    if (!navigator.clipboard.readText) return;
    const text = await navigator.clipboard.readText().catch(() => '');
    if (text) sendClipboard(text);
  }

  function isPasteShortcut(event) {
    return event.code === 'KeyV' && (event.ctrlKey || event.metaKey) && !event.altKey;
  }

  // The host application must find the new text on its clipboard when the paste keys reach it.
  function holdInputForPaste() {
    if (heldInput) return;
    heldInput = [];
    heldTimer = setTimeout(releaseHeldInput, 300);
    readLocalClipboard().then(() => releaseHeldInputSoon());
  }
  function releaseHeldInputSoon() {
    if (!heldInput) return;
    clearTimeout(heldTimer);
    heldTimer = setTimeout(releaseHeldInput, 50);
  }
  function releaseHeldInput() {
    clearTimeout(heldTimer);
    const held = heldInput || [];
    heldInput = null;
    for (const event of held) sendInput(event);
  }

  document.addEventListener('paste', (event) => {
    const data = event.clipboardData;
    const text = data ? data.getData('text/plain') : '';
    // The page's own fields paste as any field does; the key field is the picture's.
    if (event.target !== keyField && (event.target instanceof HTMLTextAreaElement || event.target instanceof HTMLInputElement)) return;
    event.preventDefault();
    // A pasted picture goes as the image (a PNG one first), otherwise the text.
    const files = data ? Array.from(data.files || []).filter((f) => f.type.startsWith('image/')) : [];
    const image = files.find((f) => f.type === 'image/png') || files[0];
    if (image) {
      sendImage(image).finally(releaseHeldInputSoon);
      return;
    }
    if (text) sendClipboard(text);
    releaseHeldInputSoon();
  });
  window.addEventListener('focus', () => { readLocalClipboard(); });

  clipToggle.addEventListener('click', () => {
    const open = clipPanel.hidden;
    clipPanel.hidden = !open;
    clipToggle.setAttribute('aria-expanded', String(open));
    clipToggle.classList.remove('fresh');
    if (!open) takeKeyboard();
  });
  clipSend.addEventListener('click', () => {
    clipLast = null;
    sendClipboard(clipText.value);
  });
  clipImageCopy.addEventListener('click', () => {
    if (!clipImageBlob) return;
    writeImage(clipImageBlob, null).then(() => {
      clipImageCopy.textContent = 'Copied';
      setTimeout(() => { clipImageCopy.textContent = 'Copy'; }, 1200);
    }, () => clipboardNotice('This browser does not let the page put images on the clipboard here.'));
  });
  clipCopy.addEventListener('click', () => {
    const done = () => { clipCopy.textContent = 'Copied'; setTimeout(() => { clipCopy.textContent = 'Copy'; }, 1200); };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(clipText.value).then(done, () => { clipText.select(); if (document.execCommand('copy')) done(); });
    } else {
      clipText.select();
      if (document.execCommand('copy')) done();
    }
  });

  // ---- cursor -------------------------------------------------------------------------------------
  // One cursor at a time. A controlling viewer's mouse over the picture moves the host's pointer:
  // the host's cursor is drawn right at the viewer's pointer (the system pointer hidden), with no
  // round trip; over the band around the picture only the ordinary pointer shows. Otherwise
  // (watching only, touch input, the mouse away from the page) the host's cursor is drawn where the
  // host says its pointer is, and hidden while that is off the shared display. A host that does not tell where its pointer is leaves the cursor
  // where the last touch put it.

  let hostCursor = null;       // { w, h, hx, hy, sw }
  let hostPointer = null;      // where the host's pointer is, as picture fractions; null while hidden
  let hostTellsPointer = false;  // the host sends its pointer's position

  // The "cursor" channel carries shapes and ({ t: 'pos' }) the pointer's position.
  function onCursorMessage(text) {
    let message;
    try { message = JSON.parse(text); } catch { return; }
    if (!message) return;
    if (message.t === 'pos') { onHostPointer(message); return; }
    if (typeof message.png !== 'string' || !(message.w > 0) || !(message.h > 0)) return;
    setHostCursor(message);
  }

  // x, y are pixels of a picture of w × h pixels.
  function onHostPointer(message) {
    hostTellsPointer = true;
    const { x, y, w, h } = message;
    const known = !message.hidden && w > 0 && h > 0 && Number.isFinite(x) && Number.isFinite(y);
    hostPointer = known ? { x: clamp(x / w, 0, 1), y: clamp(y / h, 0, 1) } : null;
    placeCursor();
  }

  function setHostCursor(shape) {
    hostCursor = shape ? { w: shape.w, h: shape.h, hx: shape.hx || 0, hy: shape.hy || 0, sw: Math.max(1, shape.sw || 1) } : null;
    if (shape) cursorImg.src = `data:image/png;base64,${shape.png}`;
    if (!shape) { touchSpot = null; hostPointer = null; hostTellsPointer = false; }
    updatePointerLook();
  }

  // Where the host's cursor is drawn, in client coordinates, or null when it is not drawn.
  function cursorSpot() {
    if (!hostCursor) return null;
    // A controlling mouse in the stage: at the pointer over the picture, none over the band (the
    // ordinary pointer shows there, and one cursor is all a viewer should see).
    if (!viewOnly && pointer) return positionAt(pointer.x, pointer.y, false) ? pointer : null;
    const rect = pictureRect();
    const spot = hostTellsPointer ? hostPointer : viewOnly ? null : touchSpot;
    if (spot && rect) return { x: rect.left + spot.x * rect.width, y: rect.top + spot.y * rect.height };
    return null;
  }

  function updatePointerLook() {
    const overPicture = !!pointer && !viewOnly && !!positionAt(pointer.x, pointer.y, false);
    stage.classList.toggle('over-picture', overPicture);
    stage.classList.toggle('host-cursor', overPicture && !!hostCursor);
    placeCursor();
  }

  // The cursor is drawn scaled like the picture: its displayed width over the width of the host's
  // display.
  function placeCursor() {
    const spot = cursorSpot();
    const rect = pictureRect();
    cursorImg.hidden = !spot || !rect;
    if (!spot || !rect) return;
    const scale = rect.width / hostCursor.sw;
    const box = stage.getBoundingClientRect();
    cursorImg.style.width = `${hostCursor.w * scale}px`;
    cursorImg.style.height = `${hostCursor.h * scale}px`;
    const left = spot.x - box.left - hostCursor.hx * scale;
    const top = spot.y - box.top - hostCursor.hy * scale;
    cursorImg.style.transform = `translate(${left}px, ${top}px)`;
  }

  // ---- overlay ------------------------------------------------------------------------------------

  detailsToggle.addEventListener('click', () => {
    const open = details.hidden;
    details.hidden = !open;
    detailsToggle.setAttribute('aria-expanded', String(open));
    detailsToggle.title = open ? 'Hide details' : 'Show details';
    takeKeyboard();
  });

  if (!document.fullscreenEnabled) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener('click', () => {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else {
      document.documentElement.requestFullscreen({ navigationUI: 'hide' }).then(() => {
        // In full screen the page may take the keys the browser would otherwise keep (Esc, Ctrl+W...).
        if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock().catch(() => {});
        takeKeyboard();
      }).catch(() => {});
    }
  });
  document.addEventListener('fullscreenchange', () => {
    fullscreenButton.title = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
    if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  });

  // ---- lifecycle ----------------------------------------------------------------------------------

  function leave() {
    if (leaving) return;
    leaving = true;
    stopRetry();
    releaseAll();
    send({ type: 'bye' });
    generation++;
    teardown();
  }
  window.addEventListener('pagehide', leave);
  window.addEventListener('beforeunload', leave);

  // A page restored from the back-forward cache starts over.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) { leaving = false; retryDelay = 1000; connect(); }
  });

  connect();
})();
