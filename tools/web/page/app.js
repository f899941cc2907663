// The run's page: live view as a browser session of the device (signalling
// through the page's server and the cloud's MQTT, media relayed by the run's
// TURN server), the unlock and call buttons, the calls and motion events
// with their pictures, and the device's state. Everything goes through the
// page's server; the session's credentials never reach this script.
'use strict';

const $ = id => document.getElementById(id);
const post = (path, body) => fetch(path, {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body || {}),
});

const live = {pc: null, session: null, audio: null, mic: null, talking: false, epoch: 0, stream: 'sub',
              offeredAt: 0, answeredAt: 0, frames: 0, progressAt: 0, lost: '', retries: 0, retryTimer: null};
// The last getStats() reading of the received video: read by people and tests.
window.liveStats = {framesDecoded: 0, width: 0, height: 0, codec: '', audioPackets: 0, state: 'new'};
// Each live view the page found lost and started again by itself.
window.liveLost = {count: 0, reason: ''};

// A session is lost when its video stops this long (a device that restarts
// sends no hang-up), when the device does not answer the offer, or when the
// first frame does not come; the page then says so and starts again by
// itself, sooner each time the device is seen coming back online.
const STALL_MS = 5000;
const ANSWER_MS = 15000;
const FIRST_FRAME_MS = 30000;
const RETRY_MS = [1000, 2000, 4000, 8000];

// What the page said of the run and its live view, in order, with the time
// (ms): [time, 'st-online' or 'live-status', text]. Read by people and tests.
window.pageWords = [];
function say(id, text) {
  const el = $(id);
  if (el.textContent === text) return;
  el.textContent = text;
  window.pageWords.push([Date.now(), id, text]);
  if (window.pageWords.length > 1000) window.pageWords.shift();
}

function setStatus(text) { say('live-status', live.lost ? live.lost + ' ' + text : text); }

// The run as the page knows it: 'starting' until its device was first ready,
// 'running', or 'gone' once nothing answers (the run was stopped; the
// browser's "Failed to fetch" is not said).
let runPhase = 'starting';
let runGone = false;
const RUN_GONE = 'the run is gone (scripts/run was stopped; the page goes on once it runs again)';

function waitRunText() {
  return live.lost.includes(RUN_GONE) ? 'Waiting for the run…' : 'Waiting: ' + RUN_GONE + '.';
}

// What the live view waits for, in the run's own terms.
function waitingText() {
  if (runGone) return waitRunText();
  if (runPhase === 'starting') return 'The run is starting: the live view begins once the device is ready…';
  if (lastState && !lastState.online) return 'The device is offline: the live view begins again once it is back…';
  return 'Waiting for the device to come online…';
}

// Offers go out only once the device is online and has started its live
// view: one sent earlier is lost, and the page would wait for its answer.
let readyWaiters = [];
function deviceReady() { return !runGone && lastState !== null && lastState.liveReady === true; }
function whenDeviceReady() {
  return deviceReady() ? Promise.resolve() : new Promise(done => readyWaiters.push(done));
}

function sessionLost(reason) {
  if (runGone) reason = RUN_GONE;
  stopLive();
  window.liveLost = {count: window.liveLost.count + 1, reason};
  const wait = RETRY_MS[Math.min(live.retries, RETRY_MS.length - 1)];
  live.retries++;
  live.lost = 'Live view lost: ' + reason + '.';
  setStatus('Reconnecting in ' + Math.round(wait / 1000) + ' s…');
  live.retryTimer = setTimeout(() => startLive(true), wait);
}

function checkLive() {
  if (!live.pc || live.retryTimer) return;
  const now = performance.now();
  if (live.frames > 0 && now - live.progressAt > STALL_MS) {
    sessionLost('no video for ' + STALL_MS / 1000 + ' s (the device may have restarted)');
  } else if (!live.answeredAt && live.offeredAt && now - live.offeredAt > ANSWER_MS) {
    sessionLost('the device did not answer');
  } else if (live.answeredAt && live.frames === 0 && now - live.answeredAt > FIRST_FRAME_MS) {
    sessionLost('no video ' + FIRST_FRAME_MS / 1000 + ' s after the answer');
  } else if (live.pc.connectionState === 'failed') {
    sessionLost('no media path to the device');
  }
}

async function startLive(again) {
  stopLive();
  if (again !== true) { live.lost = ''; live.retries = 0; }
  const epoch = ++live.epoch;
  live.offeredAt = 0;
  live.answeredAt = 0;
  live.frames = 0;
  // A new session starts on the sub stream; the one chosen comes back once
  // the device answered (Reconnect and a lost view keep the choice).
  $('btn-main').classList.toggle('on', live.stream === 'main');
  $('btn-sub').classList.toggle('on', live.stream !== 'main');
  setStatus('Starting live view…');
  try {
    if (!deviceReady()) {
      live.waiting = true;
      setStatus(waitingText());
      await whenDeviceReady();
      live.waiting = false;
      if (epoch !== live.epoch) return;
      setStatus('Starting live view…');
    }
    const cfg = await (await fetch('/api/config')).json();
    if (!cfg.iceServers) throw new Error(cfg.error || 'no configuration');
    const pc = new RTCPeerConnection({iceServers: cfg.iceServers, iceTransportPolicy: 'relay'});
    live.pc = pc;
    live.audio = pc.addTransceiver('audio', {direction: 'sendrecv'});
    pc.addTransceiver('video', {direction: 'recvonly'});
    const stream = new MediaStream();
    $('video').srcObject = stream;
    pc.ontrack = e => { stream.addTrack(e.track); $('video').play().catch(() => {}); };
    pc.onconnectionstatechange = () => { window.liveStats.state = pc.connectionState; };
    await pc.setLocalDescription(await pc.createOffer());
    // The offer goes out with its candidates in it: once gathering ends or
    // the relayed candidate, the only one used here, is in.
    await new Promise(done => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
      pc.onicecandidate = e => { if (e.candidate && e.candidate.type === 'relay') done(); };
      setTimeout(done, 5000);
    });
    const r = await post('/api/live/offer', {sdp: pc.localDescription.sdp});
    const answer = await r.json();
    if (epoch !== live.epoch) return;
    if (!r.ok) throw new Error(answer.error || r.statusText);
    live.session = answer.session;
    live.offeredAt = performance.now();
    setStatus('Connecting…');
    signalLoop(pc, answer.session, epoch);
  } catch (e) {
    if (epoch === live.epoch) sessionLost(e instanceof TypeError ? RUN_GONE : e.message);
  }
}

async function signalLoop(pc, session, epoch) {
  while (epoch === live.epoch) {
    let r;
    try {
      r = await fetch('/api/live/signal?session=' + encodeURIComponent(session));
    } catch (e) {
      await new Promise(d => setTimeout(d, 1000));
      continue;
    }
    if (r.status === 404) return;
    if (!r.ok) { await new Promise(d => setTimeout(d, 1000)); continue; }
    for (const m of (await r.json()).messages) {
      try {
        if (m.type === 'answer') {
          live.answeredAt = performance.now();
          await pc.setRemoteDescription({type: 'answer', sdp: m.msg.sdp});
          live.restoreMain = live.stream === 'main';
        } else if (m.type === 'candidate') {
          let line = (m.msg.candidate || '').trim();
          if (line.startsWith('a=')) line = line.slice(2);
          if (line) await pc.addIceCandidate({candidate: line, sdpMLineIndex: 0});
        } else if (m.type === 'disconnect') {
          if (epoch === live.epoch) sessionLost('the device ended it');
          return;
        }
      } catch (e) {
        console.log('signalling: ' + e);
      }
    }
  }
}

function stopLive() {
  live.epoch++;
  clearTimeout(live.retryTimer);
  live.retryTimer = null;
  if (live.session) post('/api/live/hangup', {session: live.session}).catch(() => {});
  if (live.pc) live.pc.close();
  live.pc = null;
  live.session = null;
  live.waiting = false;
  // No last frame left on screen as if it were live.
  $('video').srcObject = null;
  window.liveStats = {framesDecoded: 0, width: 0, height: 0, codec: '', audioPackets: 0, state: 'closed',
                      firstFrameMs: live.firstFrameMs || 0};
  live.talking = false;
  $('btn-talk').classList.remove('on');
}

async function readStats() {
  const pc = live.pc;
  if (!pc) return;
  const codecs = {};
  const out = {framesDecoded: 0, width: 0, height: 0, codec: '', audioPackets: 0, state: pc.connectionState};
  let codecId = '';
  (await pc.getStats()).forEach(s => {
    if (s.type === 'codec') codecs[s.id] = s.mimeType;
    if (s.type !== 'inbound-rtp') return;
    if (s.kind === 'video') {
      out.framesDecoded = s.framesDecoded || 0;
      out.width = s.frameWidth || 0;
      out.height = s.frameHeight || 0;
      codecId = s.codecId;
    } else {
      out.audioPackets = s.packetsReceived || 0;
    }
  });
  out.codec = codecs[codecId] || '';
  // Milliseconds from the page's load to its first decoded frame.
  if (out.framesDecoded > 0 && !live.firstFrameMs) live.firstFrameMs = Math.round(performance.now());
  out.firstFrameMs = live.firstFrameMs || 0;
  if (pc !== live.pc) return;  // a session replaced meanwhile
  window.liveStats = out;
  // The stream chosen before, asked for once the new session's video flows.
  if (live.restoreMain && out.framesDecoded > 0) {
    live.restoreMain = false;
    switchStream('main');
  }
  if (out.framesDecoded > live.frames) {
    live.frames = out.framesDecoded;
    live.progressAt = performance.now();
    live.lost = '';
    live.retries = 0;
  }
  if (out.framesDecoded > 0 && !live.retryTimer) {
    setStatus('Live ' + out.width + 'x' + out.height + ', ' + out.framesDecoded + ' frames' +
              (live.talking ? ', talking' : ''));
  }
}

async function switchStream(which) {
  if (!live.session) return;
  const r = await post('/api/live/stream', {session: live.session, stream: which});
  if (r.ok) {
    live.stream = which;
    $('btn-main').classList.toggle('on', which === 'main');
    $('btn-sub').classList.toggle('on', which === 'sub');
  } else {
    setStatus('The stream switch failed: ' + ((await r.json()).error || r.status));
  }
}

async function toggleTalk() {
  if (!live.audio) return;
  try {
    if (live.talking) {
      await live.audio.sender.replaceTrack(null);
      live.talking = false;
    } else {
      if (!live.mic) {
        live.mic = await navigator.mediaDevices.getUserMedia(
            {audio: {echoCancellation: true, noiseSuppression: false, autoGainControl: false}});
      }
      await live.audio.sender.replaceTrack(live.mic.getAudioTracks()[0]);
      live.talking = true;
    }
  } catch (e) {
    setStatus('Microphone: ' + e.message);
  }
  $('btn-talk').classList.toggle('on', live.talking);
}

// ---- buttons acting through the cloud
const asked = {};

let lastState = null;

async function unlock(door) {
  // "asked" until the device reports this door opened after the press.
  asked[door] = {since: lastState ? lastState.locks[door].opened : null};
  $('lock-' + door).textContent = 'asked…';
  const r = await post('/api/unlock', {door});
  if (!r.ok) $('lock-' + door).textContent = 'not sent: ' + ((await r.json()).error || r.status);
}

async function call() {
  $('call-status').textContent = 'calling…';
  const r = await post('/api/call');
  $('call-status').textContent = r.ok ? 'the door station called' : ((await r.json()).error || 'failed');
}

// ---- state and events
function kb(n) {
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' GB';
  return (n / 1024).toFixed(0) + ' MB';
}

// A value from before (the device offline, not reported since it came
// back, or the run gone) is shown as such, never as the state of now.
const OLD = ' (old)';
function showValue(el, text, old) {
  el.textContent = text && old ? text + OLD : text;
  el.classList.toggle('old', !!old);
  el.title = old ? 'not reported by the device since it last came online' : '';
}

function markAllOld() {
  for (const id of ['st-firmware', 'st-sd', 'st-space', 'st-recording', 'lock-1', 'lock-2', 'lock-gate']) {
    const el = $(id);
    if (!el.classList.contains('old') && el.textContent !== '…') showValue(el, el.textContent, true);
  }
}

// The run is back (starting or running): a live view lost because it was
// gone no longer says so.
function runBack() {
  runGone = false;
  if (live.lost.includes(RUN_GONE)) live.lost = '';
}

function showStarting() {
  runBack();
  runPhase = 'starting';
  lastState = null;
  say('st-online', 'starting');
  markAllOld();
  if (live.waiting) setStatus(waitingText());
}

function showGone(stopping) {
  runGone = true;
  lastState = null;
  say('st-online', stopping ? 'unknown: the run is stopping' : 'unknown: the run is gone (scripts/run stopped?)');
  $('st-viewers').textContent = 'unknown';
  markAllOld();
  $('talk-level').textContent = '';
  if (live.pc && !live.retryTimer) {
    sessionLost(RUN_GONE);
  } else if (!live.pc) {
    // Whatever else was said of a lost live view, the run's end is why.
    if (live.lost) live.lost = 'Live view lost: ' + RUN_GONE + '.';
    setStatus(waitRunText());
  }
}

function showState(s) {
  // The device back online while the live view waits to try again: now.
  const wasReady = deviceReady();
  runBack();
  runPhase = s.run === 'starting' ? 'starting' : 'running';
  lastState = s;
  if (s.liveReady && !wasReady && live.retryTimer) {
    clearTimeout(live.retryTimer);
    live.retryTimer = null;
    startLive(true);
  } else if (!s.online && live.pc && !live.retryTimer) {
    // Offline: its live view ended with it, whatever the last frame shows.
    sessionLost('the device went offline');
  } else if (wasReady && !s.liveReady && live.offeredAt && !live.answeredAt && !live.retryTimer) {
    // Gone before it answered: the answer will not come, so wait for it
    // to be back rather than for the answer's time limit.
    sessionLost('the device went offline before it answered');
  }
  if (deviceReady()) {
    const waiting = readyWaiters;
    readyWaiters = [];
    for (const done of waiting) done();
  } else if (live.waiting) {
    setStatus(waitingText());
  }
  say('st-online', runPhase === 'starting' ? 'starting' : s.online ? 'online' : 'offline');
  const old = new Set(s.old || []);
  $('st-link').textContent = s.link || 'not reported';
  showValue($('st-firmware'), s.firmware || 'unknown', s.firmware && old.has('firmware'));
  showValue($('st-sd'), s.sd || 'unknown', s.sd && old.has('sd'));
  showValue($('st-space'), s.space ? kb(s.space.free_kb) + ' of ' + kb(s.space.total_kb) : 'unknown',
            s.space && old.has('space'));
  showValue($('st-recording'), s.recording || 'unknown', s.recording && old.has('recording'));
  $('st-viewers').textContent = String(s.viewers);
  for (const door of ['1', '2', 'gate']) {
    const lock = s.locks[door];
    const el = $('lock-' + door);
    const opened = lock.opened ? ' (opened ' + new Date(lock.opened * 1000).toLocaleTimeString() + ')' : '';
    const reported = lock.open === false || lock.opened;
    if (lock.open === true) { showValue(el, 'unlocked', old.has('locks')); asked[door] = false; }
    else if (asked[door] && lock.opened === asked[door].since) { /* still waiting for the device */ }
    else { showValue(el, (reported ? 'locked' : 'no report yet') + opened, reported && old.has('locks'));
           asked[door] = false; }
    el.classList.toggle('unlocked', lock.open === true);
  }
  // Talk: that the voice arrives, and how loud the door station plays it.
  $('talk-level').textContent = !live.talking ? '' : s.talk ?
      'the door station plays your voice: ' + s.talk.db.toFixed(0) + ' dBFS' : 'the door station plays nothing yet';
  const logs = $('logs');
  if (!logs.childElementCount) {
    for (const name of s.logs) {
      const a = document.createElement('a');
      a.href = '/logs/' + name;
      a.target = '_blank';
      a.textContent = name;
      const li = document.createElement('li');
      li.appendChild(a);
      logs.appendChild(li);
    }
  }
}

let shownEvents = '';

function showEvents(events) {
  const key = JSON.stringify(events);
  if (key === shownEvents) return;
  shownEvents = key;
  const list = $('events');
  list.textContent = '';
  if (!events.length) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'No calls or motion yet.';
    list.appendChild(li);
  }
  for (const e of events) {
    const li = document.createElement('li');
    li.className = 'event';
    li.dataset.kind = e.kind;
    if (e.url) {
      const img = document.createElement('img');
      img.src = e.url;
      img.alt = e.kind + ' picture';
      li.appendChild(img);
    }
    const text = document.createElement('span');
    const when = e.time ? new Date(e.time * 1000).toLocaleTimeString() : '';
    const what = e.kind === 'call' ? 'Call' : 'Motion';
    const pic = e.url ? 'with picture' : e.picture === 'error' ? 'picture failed: ' + (e.error || '') :
        e.picture === 'none' ? 'no picture yet' : 'picture coming';
    text.textContent = what + ' ' + when + ' (' + pic + ')';
    li.appendChild(text);
    list.appendChild(li);
  }
}

async function poll() {
  // First, and on its own: neither a slow answer of the page's server nor a
  // getStats() that never settles keeps a lost session from being noticed.
  checkLive();
  readStats().catch(() => {});
  let r;
  try {
    r = await fetch('/api/state');
  } catch (e) {
    // Nothing answers at the page's address: the run and its forwarder ended.
    showGone();
    return;
  }
  try {
    const s = await r.json();
    // The run's forwarder answers while its page's server does not (yet).
    if (r.status === 503 && s.run === 'starting') return showStarting();
    if (r.status === 503 && s.run === 'gone') return showGone();
    if (!r.ok) return;
    if (s.run === 'stopping') return showGone(true);
    showState(s);
    showEvents((await (await fetch('/api/events')).json()).events);
  } catch (e) {
    console.log('state: ' + e);
  }
}

$('btn-live').onclick = startLive;
$('btn-main').onclick = () => switchStream('main');
$('btn-sub').onclick = () => switchStream('sub');
$('btn-sound').onclick = () => {
  const v = $('video');
  v.muted = !v.muted;
  $('btn-sound').classList.toggle('on', !v.muted);
  $('btn-sound').textContent = v.muted ? 'Sound on' : 'Sound off';
};
$('btn-talk').onclick = toggleTalk;
for (const b of document.querySelectorAll('[data-door]')) b.onclick = () => unlock(b.dataset.door);
$('btn-call').onclick = call;
window.addEventListener('pagehide', () => {
  if (live.session) {
    fetch('/api/live/hangup', {method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
                               body: JSON.stringify({session: live.session})});
  }
});
// Twice a second: a device gone offline ends its live view on the page
// within a second.
setInterval(poll, 500);
poll();
startLive();
