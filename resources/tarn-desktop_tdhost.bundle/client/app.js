// Tarn Desktop browser client: answers the host's offer, plays the shared screen with the lowest
// playout delay, sends mouse, wheel and keyboard input on the "input" data channel and draws the
// host's cursor from the "cursor" data channel.
'use strict';

(() => {
  const video = document.getElementById('screen');
  const cursorImg = document.getElementById('cursor');
  const curtain = document.getElementById('curtain');
  const curtainText = document.getElementById('curtain-text');
  const overlay = document.getElementById('overlay');
  const dot = document.getElementById('dot');
  const statusEl = document.getElementById('status');
  const details = document.getElementById('details');
  const detailsToggle = document.getElementById('details-toggle');
  const fullscreenButton = document.getElementById('fullscreen');
  const field = {
    host: document.getElementById('d-host'),
    user: document.getElementById('d-user'),
    path: document.getElementById('d-path'),
    video: document.getElementById('d-video'),
    stats: document.getElementById('d-stats'),
  };

  // ---- connection state ------------------------------------------------------------------------

  let ws = null;
  let pc = null;
  let input = null;            // the "input" data channel
  let pendingIce = [];         // host candidates that arrived before the offer was applied
  let hostName = '';
  let leaving = false;         // the page is being unloaded: no reconnect
  let retryTimer = 0;
  let retryDelay = 1000;
  let generation = 0;          // bumps on every (re)connect; stale callbacks compare against it

  function setStatus(text, state) {
    statusEl.textContent = text;
    statusEl.title = text;
    dot.className = 'dot' + (state ? ' ' + state : '');
  }

  function showCurtain(text) {
    curtainText.textContent = text;
    curtain.classList.remove('gone');
    overlay.classList.remove('quiet');
  }

  function hideCurtain() {
    curtain.classList.add('gone');
    overlay.classList.add('quiet');
  }

  function send(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function connect() {
    clearTimeout(retryTimer);
    const gen = ++generation;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    setStatus('Connecting…', '');
    showCurtain('Connecting to the host…');
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    ws = socket;
    let welcomed = false;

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
          field.path.textContent = pathText;
          if (pc && pc.connectionState === 'connected') connectedStatus();
          break;
        case 'stats':
          if (typeof message.message === 'string') field.stats.textContent = message.message;
          break;
        default:
          break;
      }
    };

    socket.onclose = () => {
      if (gen !== generation) return;
      teardown();
      if (leaving) return;
      scheduleReconnect(welcomed ? 'The connection to the host was lost.' : 'The host cannot be reached.');
    };
    // Errors are always followed by a close event, which does the work.
    socket.onerror = () => {};
  }

  function scheduleReconnect(reason) {
    clearTimeout(retryTimer);
    const seconds = Math.round(retryDelay / 1000);
    setStatus(`${reason} Reconnecting in ${seconds} s…`, 'bad');
    showCurtain(`${reason} Reconnecting…`);
    retryTimer = setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 8000);
  }

  function teardown() {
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
    input = null;
    pendingIce = [];
    releaseAll();
    setHostCursor(null);
    video.srcObject = null;
    field.video.textContent = '–';
    field.path.textContent = '–';
    pathText = '';
    field.stats.textContent = 'Waiting for sender statistics…';
  }

  // Drops the current connection (WebSocket and peer connection) and starts over.
  function restart(reason) {
    const socket = ws;
    teardown();
    if (socket) generation++;
    if (!leaving) scheduleReconnect(reason);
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
        channel.onmessage = (e) => { if (typeof e.data === 'string') onCursorShape(e.data); };
      }
    };
    peer.onconnectionstatechange = () => {
      if (pc !== peer) return;
      switch (peer.connectionState) {
        case 'connected':
          connectedStatus();
          break;
        case 'disconnected':
          setStatus(`Connection to ${hostName} interrupted…`, '');
          break;
        case 'failed':
          restart('The video connection failed.');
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

  let pathText = '';
  function connectedStatus() {
    setStatus(pathText ? `Connected to ${hostName} · ${pathText}` : `Connected to ${hostName}`, 'ok');
  }

  // ---- video --------------------------------------------------------------------------------------

  let shownWidth = 0;
  let shownHeight = 0;

  function onVideoSize() {
    if (!video.videoWidth || !video.videoHeight) return;
    if (video.videoWidth !== shownWidth || video.videoHeight !== shownHeight) {
      shownWidth = video.videoWidth;
      shownHeight = video.videoHeight;
      field.video.textContent = `${shownWidth} × ${shownHeight}`;
    }
    hideCurtain();
    connectedStatus();
    placeCursor();
  }
  video.addEventListener('loadedmetadata', onVideoSize);
  video.addEventListener('resize', onVideoSize);
  video.addEventListener('playing', onVideoSize);

  // The rectangle (in CSS pixels, relative to the video element) that the picture itself covers
  // inside the letterbox of object-fit: contain.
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
  let pointer = null;  // last pointer position over the picture, in client coordinates

  function sendInput(event) {
    if (input && input.readyState === 'open') input.send(JSON.stringify(event));
  }

  // Position of a pointer event as fractions of the picture; null outside it unless clamped.
  function position(event, clamp) {
    const rect = pictureRect();
    if (!rect) return null;
    let x = (event.clientX - rect.left) / rect.width;
    let y = (event.clientY - rect.top) / rect.height;
    const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
    if (!inside && !clamp) return null;
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
    return { x, y };
  }

  function onPointerMove(event) {
    pointer = { x: event.clientX, y: event.clientY };
    placeCursor();
    const p = position(event, buttonsDown.size > 0);
    if (p) sendInput({ t: 'mm', x: p.x, y: p.y });
  }

  // Raw updates arrive as soon as the device reports them, not once per animation frame.
  const moveEvent = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
  video.addEventListener(moveEvent, onPointerMove);

  video.addEventListener('pointerdown', (event) => {
    video.focus({ preventScroll: true });
    const p = position(event, false);
    if (!p) return;
    event.preventDefault();
    try { video.setPointerCapture(event.pointerId); } catch { /* pointer already gone */ }
    buttonsDown.add(event.button);
    sendInput({ t: 'md', x: p.x, y: p.y, b: event.button });
  });

  function onPointerUp(event) {
    if (!buttonsDown.has(event.button)) return;
    buttonsDown.delete(event.button);
    const p = position(event, true);
    sendInput(p ? { t: 'mu', x: p.x, y: p.y, b: event.button } : { t: 'mu', b: event.button });
  }
  video.addEventListener('pointerup', onPointerUp);
  video.addEventListener('pointercancel', onPointerUp);

  video.addEventListener('pointerenter', () => { cursorImg.hidden = !hostCursor; });
  video.addEventListener('pointerleave', () => { cursorImg.hidden = true; });

  video.addEventListener('wheel', (event) => {
    event.preventDefault();
    let scale = 1;
    if (event.deltaMode === 1) scale = 16;                               // lines
    else if (event.deltaMode === 2) scale = video.clientHeight || 800;   // pages
    const message = { t: 'wh', dx: event.deltaX * scale, dy: event.deltaY * scale };
    const p = position(event, false);
    if (p) { message.x = p.x; message.y = p.y; }
    sendInput(message);
  }, { passive: false });

  video.addEventListener('contextmenu', (event) => event.preventDefault());
  video.addEventListener('dragstart', (event) => event.preventDefault());

  // While the picture has the focus every key goes to the host, browser shortcuts included
  // (as far as the browser lets a page have them).
  video.addEventListener('keydown', (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (!event.code || event.repeat) return;
    keysDown.add(event.code);
    sendInput({ t: 'kd', code: event.code });
  });
  video.addEventListener('keyup', (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (!event.code) return;
    keysDown.delete(event.code);
    sendInput({ t: 'ku', code: event.code });
  });

  // Nothing stays pressed on the host when the page loses the keyboard or the mouse.
  function releaseAll() {
    for (const code of keysDown) sendInput({ t: 'ku', code });
    keysDown.clear();
    for (const b of buttonsDown) sendInput({ t: 'mu', b });
    buttonsDown.clear();
  }
  video.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);

  // ---- cursor -------------------------------------------------------------------------------------

  let hostCursor = null;  // { w, h, hx, hy, sw }

  function onCursorShape(text) {
    let shape;
    try { shape = JSON.parse(text); } catch { return; }
    if (!shape || typeof shape.png !== 'string' || !(shape.w > 0) || !(shape.h > 0)) return;
    setHostCursor(shape);
  }

  function setHostCursor(shape) {
    hostCursor = shape ? { w: shape.w, h: shape.h, hx: shape.hx || 0, hy: shape.hy || 0, sw: Math.max(1, shape.sw || 1) } : null;
    if (shape) cursorImg.src = `data:image/png;base64,${shape.png}`;
    video.classList.toggle('host-cursor', !!shape);
    cursorImg.hidden = !shape || !pointer;
    placeCursor();
  }

  // The cursor is drawn at the pointer, scaled like the picture: its displayed width over the
  // width of the host's display.
  function placeCursor() {
    if (!hostCursor || !pointer) return;
    const rect = pictureRect();
    if (!rect) return;
    const scale = rect.width / hostCursor.sw;
    const stage = video.getBoundingClientRect();
    cursorImg.style.width = `${hostCursor.w * scale}px`;
    cursorImg.style.height = `${hostCursor.h * scale}px`;
    const left = pointer.x - stage.left - hostCursor.hx * scale;
    const top = pointer.y - stage.top - hostCursor.hy * scale;
    cursorImg.style.transform = `translate(${left}px, ${top}px)`;
  }
  window.addEventListener('resize', placeCursor);

  // ---- overlay ------------------------------------------------------------------------------------

  detailsToggle.addEventListener('click', () => {
    const open = details.hidden;
    details.hidden = !open;
    detailsToggle.setAttribute('aria-expanded', String(open));
    detailsToggle.title = open ? 'Hide details' : 'Show details';
    video.focus({ preventScroll: true });
  });

  if (!document.fullscreenEnabled) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener('click', () => {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else {
      document.documentElement.requestFullscreen({ navigationUI: 'hide' }).then(() => {
        // In full screen the page may take the keys the browser would otherwise keep (Esc, Ctrl+W...).
        if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock().catch(() => {});
        video.focus({ preventScroll: true });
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
    clearTimeout(retryTimer);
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
