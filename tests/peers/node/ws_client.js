// Strict client for the endpoint tests: node ws_client.js PORT CA_FILE
// Runs the scenarios against wss://localhost:PORT/zavo3 and prints one line per check;
// exits 0 only when every check passed.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const port = process.argv[2];
const ca = fs.readFileSync(process.argv[3]);
const url = `wss://localhost:${port}/zavo3`;
let failures = 0;

function check(name, ok, detail) {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' ' + JSON.stringify(detail)}`);
  if (!ok) failures++;
}

// Opens a connection; resolves with helpers to await messages, pongs and the close.
function open(protocols) {
  return new Promise((resolve, reject) => {
    const options = { ca, family: 4, perMessageDeflate: false };
    const ws = protocols ? new WebSocket(url, protocols, options) : new WebSocket(url, options);
    const messages = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
      messages.push({ text: data.toString(), isBinary });
      while (waiters.length && messages.length) waiters.shift()(messages.shift());
    });
    ws.next = () => new Promise((res) => {
      if (messages.length) res(messages.shift()); else waiters.push(res);
    });
    ws.closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: reason.toString() })));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

function withTimeout(promise, ms, what) {
  return Promise.race([promise, new Promise((_, rej) => setTimeout(() => rej(new Error('timeout: ' + what)), ms))]);
}

async function main() {
  // 1. With the page's subprotocol: answers, a fragmented message, ping data, long messages.
  const ws = await withTimeout(open(['x-korvel-handshake']), 10000, 'open with protocol');
  check('subprotocol echoed', ws.protocol === 'x-korvel-handshake', ws.protocol);
  ws.send('user alice hall-1');
  let m = await withTimeout(ws.next(), 5000, 'answer');
  check('answer to a command', m.text === 'user#ok user alice hall-1' && !m.isBinary, m);

  ws.send('frag', { fin: false });
  ws.send('ment', { fin: true });
  const a = await withTimeout(ws.next(), 5000, 'first piece');
  const b = await withTimeout(ws.next(), 5000, 'second piece');
  check('fragmented message arrives in order', a.text === 'frag#ok frag' && b.text === 'ment#ok ment', [a, b]);

  const pong = new Promise((res) => ws.once('pong', (data) => res(data.toString())));
  ws.ping('are-you-there');
  check('pong carries the ping data', (await withTimeout(pong, 5000, 'pong')) === 'are-you-there');

  for (const n of [125, 126, 65535, 65536, 100000]) {
    ws.send(`big ${n}`);
    m = await withTimeout(ws.next(), 5000, `big ${n}`);
    check(`server frame of ${n} bytes`, m.text.length === n && /^b+$/.test(m.text), m.text.length);
  }

  ws.close(1000, 'done');
  const c1 = await withTimeout(ws.closed, 5000, 'close');
  check('close answered without a status', c1.code === 1005, c1);

  // 2. Without a subprotocol the answer must not name one (ws refuses a protocol not asked for).
  const plain = await withTimeout(open(null), 10000, 'open without protocol');
  check('no subprotocol in the answer', plain.protocol === '', plain.protocol);
  plain.send('status');
  m = await withTimeout(plain.next(), 5000, 'status answer');
  check('answer without subprotocol', m.text === 'status#ok status', m);
  plain.close();
  const c2 = await withTimeout(plain.closed, 5000, 'close 2');
  check('plain close', c2.code === 1005, c2);

  // 3. A protocol the session does not admit: the upgrade is refused with 404.
  let refused = null;
  try {
    const bad = await withTimeout(open(['chat']), 10000, 'refused open');
    bad.terminate();
  } catch (e) {
    refused = e.message;
  }
  check('unknown subprotocol refused', refused !== null && /404/.test(refused), refused);
}

main().then(
  () => process.exit(failures ? 1 : 0),
  (e) => {
    console.log('FAIL exception ' + e.message);
    process.exit(1);
  });
