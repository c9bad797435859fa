// The venue page's protocol against the page session: node page_client.js PORT CA_FILE DEVICE_ID
// Logs in, asks the status until the hall is ready (asking the test server to load the hall's
// keys once it has seen "initializing"), subscribes to the buttons, joins a channel (the test
// server answers "/wait-joined" once the venue has seen the stream), mutes and leaves it, then
// checks that a page of another origin is refused. One line per check; exit 0
// only when every check passed.
'use strict';
const fs = require('fs');
const https = require('https');
const WebSocket = require('ws');

const port = process.argv[2];
const ca = fs.readFileSync(process.argv[3]);
const deviceId = process.argv[4];
const url = `wss://localhost:${port}/zavo3`;
let failures = 0;

function check(name, ok, detail) {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' ' + JSON.stringify(detail)}`);
  if (!ok) failures++;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('timeout: ' + what)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function open(options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, ['x-korvel-handshake'],
                             { ca, family: 4, perMessageDeflate: false, ...options });
    const messages = [];
    const waiters = [];
    ws.on('message', (data) => {
      messages.push(data.toString());
      while (waiters.length && messages.length) waiters.shift()(messages.shift());
    });
    // The next text that satisfies the test (texts before it are dropped).
    ws.next = (test = () => true) => new Promise((res) => {
      const take = (m) => (test(m) ? res(m) : waiters.push(take));
      if (messages.length) take(messages.shift()); else waiters.push(take);
    });
    ws.closed = new Promise((res) => ws.on('close', (code) => res(code)));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

function get(path) {
  return new Promise((resolve, reject) => {
    https.get({ host: 'localhost', port, path, ca, family: 4 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

async function main() {
  const ws = await withTimeout(open(), 10000, 'open');
  check('subprotocol echoed', ws.protocol === 'x-korvel-handshake', ws.protocol);
  ws.send('status');
  ws.send('user A12345 hall-1');
  let m = await withTimeout(ws.next(), 5000, 'user');
  check('status before user gets no answer; user succeeds', m === 'user#success [A12345 hall-1]', m);

  ws.send('status');
  m = await withTimeout(ws.next((t) => t.startsWith('status#')), 5000, 'status');
  check('status before the hall keys', m === 'status#initializing', m);
  check('hall keys loaded', (await withTimeout(get('/load-hall'), 5000, 'load')) === 200);
  for (let i = 0; i < 50 && m !== 'status#ready'; i++) {
    ws.send('status');
    m = await withTimeout(ws.next((t) => t.startsWith('status#')), 5000, 'status');
  }
  check('status until ready', m === 'status#ready', m);

  // A long list in three pieces subscribes every item, the device's own among them.
  ws.send('pos +00000001 +00000002 +0000', { fin: false });
  ws.send('0003 +00000004 +000', { fin: false });
  ws.send(`00005 +${deviceId}`, { fin: true });
  const pressed = new RegExp(`^pos#${deviceId}:[01]{16}$`);
  m = await withTimeout(ws.next((t) => t.startsWith('pos#')), 5000, 'pos event');
  check('button event format', pressed.test(m), m);
  m = await withTimeout(ws.next((t) => t === `pos#${deviceId}:1010000000000001`), 5000,
                        'pressed buttons');
  check('scripted buttons arrive', m === `pos#${deviceId}:1010000000000001`, m);

  ws.send('invite main ch1 true');
  check('joined', (await withTimeout(get('/wait-joined'), 25000, 'join')) === 200);
  ws.send('mute -main');
  ws.send('mute +*');
  ws.send('bye main');
  ws.send('user A12345 hall-1');
  m = await withTimeout(ws.next((t) => t.startsWith('user#')), 5000, 'user again');
  check('still answering after the channel commands', m === 'user#success [A12345 hall-1]', m);
  ws.close();
  check('closed', (await withTimeout(ws.closed, 5000, 'close')) === 1005);

  // A page of an origin that is not on the list is refused before the upgrade.
  let refused = null;
  try {
    const bad = await withTimeout(open({ origin: 'https://elsewhere.example' }), 10000, 'refused');
    bad.terminate();
  } catch (e) {
    refused = e.message;
  }
  check('other origin refused', refused !== null && /404/.test(refused), refused);
}

main().then(
  () => process.exit(failures ? 1 : 0),
  (e) => {
    console.log('FAIL exception ' + e.message);
    process.exit(1);
  });
