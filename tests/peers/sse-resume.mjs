// An EventSource client (the npm eventsource package) that loses its connection
// between notifications and resumes with Last-Event-ID.
//
//   node sse-resume.mjs <ostrand port> <wallet control URL> <payment hash>...   (7 hashes)
//
// The client reads GET /events through a TCP proxy of this script's own. After the
// first three notifications the proxy cuts the connection and holds new ones; two
// more notifications are published while the client is away (a second, direct
// EventSource shows the service sent them); then the proxy lets the client's
// reconnection through, and two last notifications are published. Prints one JSON
// line: {"received":[{"id","data"}],"watched":[ids],"requests":[request heads],
// "errors":n}; exits 1 (with "failure") when a step times out.
import net from 'node:net';
import { EventSource } from 'eventsource';

const [port, control, ...hashes] = process.argv.slice(2);
const report = { received: [], watched: [], requests: [], errors: 0 };

// The proxy: while `holding`, new connections wait (unread) until release().
let holding = false;
const waiting = [];
const pairs = new Set();
const proxy = net.createServer(client => {
  const connect = () => {
    const upstream = net.connect(Number(port), '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    let head = '';
    client.on('data', d => {
      if (head !== null) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end >= 0) {
          report.requests.push(head.slice(0, end));
          head = null;
        }
      }
      upstream.write(d);
    });
    upstream.on('data', d => client.write(d));
    const close = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const s of [client, upstream]) {
      s.on('error', close);
      s.on('close', close);
    }
  };
  if (holding) {
    client.pause();
    waiting.push(connect);
  } else {
    connect();
  }
});
await new Promise(resolve => proxy.listen(0, '127.0.0.1', resolve));

function cut() {
  holding = true;
  for (const { client, upstream } of pairs) {
    client.destroy();
    upstream.destroy();
  }
}
function release() {
  holding = false;
  for (const connect of waiting.splice(0)) connect();
}

async function notify(i) {
  const body = {
    notification_type: 'payment_received',
    notification: {
      type: 'incoming', state: 'settled', invoice: `lnbc1resume${i}`, description: `n${i}`,
      preimage: '1'.repeat(64), payment_hash: hashes[i], amount: 1000 + i, fees_paid: 0,
      settled_at: 1700000000,
    },
  };
  const r = await fetch(`${control}/notify`, { method: 'POST', body: JSON.stringify(body) });
  if (r.status !== 200) throw new Error(`notify answered ${r.status}`);
}

async function until(what, condition, ms = 30000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) {
      report.failure = `timed out waiting for ${what}`;
      process.stdout.write(JSON.stringify(report) + '\n');
      process.exit(1);
    }
    await new Promise(r => setTimeout(r, 20));
  }
}

const client = new EventSource(`http://127.0.0.1:${proxy.address().port}/events`);
client.addEventListener('payment_received', e => report.received.push({ id: e.lastEventId, data: e.data }));
client.addEventListener('error', () => report.errors++);
const watcher = new EventSource(`http://127.0.0.1:${port}/events`);
watcher.addEventListener('payment_received', e => report.watched.push(e.lastEventId));
await until('both streams to open', () => client.readyState === 1 && watcher.readyState === 1);

for (let i = 0; i < 3; i++) {
  await notify(i);
  await until(`notification ${i}`, () => report.received.length === i + 1);
}
cut();
await until('the client to notice the cut', () => report.errors > 0);
for (let i = 3; i < 5; i++) await notify(i);
await until('the service to send notifications 3 and 4', () => report.watched.length === 5);
release();
await until('the replay', () => report.received.length === 5);
for (let i = 5; i < 7; i++) await notify(i);
await until('the live notifications after the replay',
  () => report.received.length >= 7 && report.watched.length === 7);

client.close();
watcher.close();
for (const { client: c, upstream } of pairs) {
  c.destroy();
  upstream.destroy();
}
proxy.close();
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(0);
