// kavreld's web view: the log, the connections, the traffic, the rules and the faults,
// pushed by the service as Server-Sent Events and read with fetch, so that the token goes
// in the Authorization header and never in an address or a cookie.
'use strict';

const kMaxLines = 2000;
const kTokenKey = 'kavrel-token';
let token = null;
let paused = false;
let stream = null;
const held = [];  // lines that came while paused
let lastChannels = null;
const traffic = [[], []];  // bytes received a second, per channel

const $ = (id) => document.getElementById(id);

// The token from the address's fragment (#token=...), which no server sees, taken once and
// removed from the address bar; else the one this tab was given; else asked for.
function takeToken() {
  const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(kTokenKey, decodeURIComponent(match[1]));
    window.history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(kTokenKey);
}

function askToken(why) {
  sessionStorage.removeItem(kTokenKey);
  token = null;
  // What the last token showed is not left for whoever holds none.
  $('main').hidden = true;
  $('log').replaceChildren();
  $('connections').tBodies[0].replaceChildren();
  $('token-form').hidden = false;
  $('token-error').textContent = why || '';
  $('token-input').focus();
}

function setStatus(text, kind) {
  const status = $('status');
  status.textContent = text;
  status.className = 'status ' + (kind || '');
}

async function call(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
    credentials: 'omit',
  });
  if (response.status === 401) {
    askToken('トークンが違います。');
    throw new Error('401');
  }
  return response.json().catch(() => ({}));
}

function addLine(line) {
  const log = $('log');
  const item = document.createElement('li');
  const time = document.createElement('span');
  time.className = 't';
  time.textContent = line.time;
  const text = document.createElement('span');
  text.className = line.event;
  text.textContent = line.text;
  item.append(time, text);
  log.append(item);
  while (log.childElementCount > kMaxLines) log.firstElementChild.remove();
}

function showLines(lines) {
  if (paused) {
    held.push(...lines);
    if (held.length > kMaxLines) held.splice(0, held.length - kMaxLines);
    return;
  }
  for (const line of lines) addLine(line);
  const log = $('log');
  log.scrollTop = log.scrollHeight;  // newest at the bottom, as the window's list
}

function milliseconds(value) {
  return value === null || value === undefined ? '' : value.toFixed(1) + ' ms';
}

function showConnections(rows) {
  const body = $('connections').tBodies[0];
  body.replaceChildren();
  const target = $('send-target');
  const chosen = target.value;
  for (const option of [...target.options]) {
    if (option.value.startsWith('id')) option.remove();
  }
  for (const row of rows) {
    const tr = document.createElement('tr');
    tr.dataset.id = row.id;
    const cells = [row.channel, row.peer, row.port, row.bytesReceived, row.bytesSent,
                   milliseconds(row.replyLastMs)];
    for (const value of cells) {
      const td = document.createElement('td');
      td.textContent = String(value);
      tr.append(td);
    }
    const td = document.createElement('td');
    const close = document.createElement('button');
    close.type = 'button';
    close.textContent = '切断';
    close.className = 'close';
    close.addEventListener('click', () => call('POST', '/close', { connection: row.id }).catch(() => {}));
    td.append(close);
    tr.append(td);
    body.append(tr);
    const option = document.createElement('option');
    option.value = 'id' + row.id;
    option.textContent = `${row.channel}=${row.peer}(${row.port})`;
    target.append(option);
  }
  target.value = [...target.options].some((o) => o.value === chosen) ? chosen : 'ch1';
}

function showGraph(channels) {
  if (lastChannels) {
    for (let n = 0; n < 2; ++n) {
      traffic[n].push(Math.max(0, channels[n].bytesReceived - lastChannels[n].bytesReceived));
      if (traffic[n].length > 120) traffic[n].shift();
    }
  }
  lastChannels = channels;
  const canvas = $('graph');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const top = Math.max(1, ...traffic[0], ...traffic[1]);
  ['#c60', '#06c'].forEach((colour, n) => {
    g.strokeStyle = colour;
    g.beginPath();
    traffic[n].forEach((value, i) => {
      const x = canvas.width - (traffic[n].length - 1 - i) * (canvas.width / 119);
      const y = canvas.height - 4 - (value / top) * (canvas.height - 8);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  });
  g.fillStyle = '#555';
  g.fillText(top + ' バイト/秒', 4, 12);
}

function showRules(rules) {
  const list = $('rules');
  list.replaceChildren();
  if (!Array.isArray(rules) || rules.length === 0) {
    list.textContent = '規則はありません';
    return;
  }
  for (const rule of rules) {
    const item = document.createElement('li');
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.textContent = rule.on ? 'オン' : 'オフ';
    toggle.addEventListener('click', () => call('PUT', '/rules/' + rule.number, { on: !rule.on }).catch(() => {}));
    const text = document.createElement('span');
    text.textContent = `[RULE${rule.number}] ${rule.match ?? rule.regex ?? ''} → ${rule.answer ?? ''} (${rule.hits ?? 0}件)`;
    item.append(toggle, text);
    list.append(item);
  }
}

// "DELAY=100 RATE=500" as the Fault line shows it, and back.
function faultText(faults) {
  return Object.entries(faults || {}).map(([k, v]) => `${k}=${v}`).join(' ');
}
function faultObject(text) {
  const object = {};
  for (const word of text.trim().split(/\s+/).filter(Boolean)) {
    const [key, value] = word.split('=');
    object[key.toUpperCase()] = /^-?\d+(\.\d+)?$/.test(value) ? Number(value) : value;
  }
  return object;
}

function showFaults(faults) {
  const box = $('faults');
  for (const n of ['1', '2']) {
    let row = box.querySelector(`[data-channel="${n}"]`);
    if (!row) {
      row = document.createElement('div');
      row.className = 'fault-row';
      row.dataset.channel = n;
      const label = document.createElement('span');
      label.textContent = `チャネル${n}へ`;
      const input = document.createElement('input');
      input.placeholder = 'なし (例: DELAY=100)';
      const apply = document.createElement('button');
      apply.type = 'button';
      apply.textContent = '適用';
      apply.addEventListener('click', () => call('PUT', '/faults', { [n]: faultObject(input.value) }).then(() => delete input.dataset.editing).catch(() => {}));
      const off = document.createElement('button');
      off.type = 'button';
      off.textContent = '解除';
      off.addEventListener('click', () => call('PUT', '/faults', { [n]: {} }).then(() => delete input.dataset.editing).catch(() => {}));
      input.addEventListener('input', () => { input.dataset.editing = '1'; });
      row.append(label, input, apply, off);
      box.append(row);
    }
    const input = row.querySelector('input');
    if (!input.dataset.editing) input.value = faultText(faults ? faults[n] : {});
  }
}

function showState(state) {
  showConnections(state.connections || []);
  showGraph(state.channels || [{ bytesReceived: 0 }, { bytesReceived: 0 }]);
  showRules(state.rules);
  showFaults(state.faults);
}

// Reads the event stream; comes back after a break, unless the token was refused.
async function follow() {
  if (stream) stream.abort();
  const controller = new AbortController();
  stream = controller;
  // A stream given up for a newer one (another token) comes back no more.
  const again = () => { if (stream === controller) setTimeout(follow, 2000); };
  let response;
  try {
    response = await fetch('/events', {
      headers: { 'Authorization': 'Bearer ' + token, 'Accept': 'text/event-stream' },
      cache: 'no-store',
      credentials: 'omit',
      signal: controller.signal,
    });
  } catch (e) {
    if (stream === controller) setStatus('切断されました。再接続します', 'broken');
    again();
    return;
  }
  if (response.status === 401) {
    stream = null;
    askToken('トークンが違います。');
    setStatus('トークンが違います', 'broken');
    return;
  }
  if (!response.ok) {
    setStatus('接続できません (' + response.status + ')。再接続します', 'broken');
    again();
    return;
  }
  $('token-form').hidden = true;
  $('main').hidden = false;
  setStatus('受信中', 'live');
  $('log').replaceChildren();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += value;
      let end;
      const lines = [];
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = 'message';
        let data = '';
        for (const field of block.split('\n')) {
          if (field.startsWith('event: ')) name = field.slice(7);
          else if (field.startsWith('data: ')) data += field.slice(6);
        }
        if (name === 'line') {
          lines.push(JSON.parse(data));
        } else if (name === 'state') {
          showState(JSON.parse(data));
        }
      }
      if (lines.length > 0) showLines(lines);
    }
  } catch (e) {
    // the stream broke off
  }
  if (stream !== controller) return;
  setStatus('切断されました。再接続します', 'broken');
  again();
}

function start() {
  $('pause').addEventListener('click', () => {
    paused = !paused;
    $('pause').textContent = paused ? '再開' : '一時停止';
    if (!paused) showLines(held.splice(0));
  });
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    token = $('token-input').value;
    $('token-input').value = '';
    sessionStorage.setItem(kTokenKey, token);
    follow();
  });
  $('send-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const target = $('send-target').value;
    const body = { text: $('send-text').value };
    if (target.startsWith('id')) body.connection = Number(target.slice(2));
    else body.channel = Number(target.slice(2));
    call('POST', '/send', body)
      .then((answer) => { $('send-result').textContent = answer.error ? answer.error : '送信しました'; })
      .catch(() => {});
  });
  // A token pasted into the address later is taken as the first one was.
  window.addEventListener('hashchange', () => {
    if (!/(?:^#|&)token=/.test(location.hash)) return;
    token = takeToken();
    follow();
  });
  token = takeToken();
  if (token) follow(); else askToken('');
}

start();
