// Drives headless Chromium over the DevTools protocol: serves a page from its own
// loopback port (another origin than ostrand's) that calls the API with fetch() and
// opens an EventSource, once from an origin on ostrand's CORS list and once from one
// that is not, and prints what each page saw as one JSON line.
//
//   node browser.mjs '{"chromium":"/usr/bin/chromium","pagePort":P,"api":"http://127.0.0.1:Q",
//                      "token":"...","walletControl":"http://127.0.0.1:R"}'
//
// The allowed page is loaded from http://127.0.0.1:P, the refused one from
// http://localhost:P (same server, another origin). Chromium runs with a fresh profile
// and is ended by its PID; the profile is removed.

import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const args = JSON.parse(process.argv[2]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page: every GET route and POST /invoice with the token, POST /pay (which the
// receive token may not use), then an EventSource with access_token that waits for
// one payment_received event. Results go to window.results.
const page = `<!doctype html><html><body><script>
const api = ${JSON.stringify(args.api)};
const token = ${JSON.stringify(args.token)};
window.results = { fetches: {}, stream: { open: false, error: false, events: [] }, done: false };
async function call(name, method, route, body) {
  try {
    const init = { method, headers: { Authorization: 'Bearer ' + token } };
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    const r = await fetch(api + route, init);
    window.results.fetches[name] = { status: r.status, body: await r.text() };
  } catch (e) {
    window.results.fetches[name] = { error: String(e.name) };
  }
}
(async () => {
  await call('info', 'GET', '/info');
  await call('balance', 'GET', '/balance');
  await call('lookup', 'GET', '/invoice/abc');
  await call('transactions', 'GET', '/transactions?limit=1');
  await call('invoice', 'POST', '/invoice', { amount_sats: 21 });
  await call('pay', 'POST', '/pay', { invoice: 'lnbc1' });
  const es = new EventSource(api + '/events?access_token=' + encodeURIComponent(token));
  es.onopen = () => { window.results.stream.open = true; };
  es.onerror = () => { window.results.stream.error = true; if (!window.results.stream.open) es.close(); };
  es.addEventListener('payment_received', (e) => { window.results.stream.events.push(JSON.parse(e.data)); es.close(); });
  window.results.done = true;
})();
</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(page);
});
await new Promise((resolve) => server.listen(args.pagePort, '127.0.0.1', resolve));

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrand-chromium-'));
const chromium = spawn(args.chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-extensions', '--remote-debugging-port=0', '--remote-debugging-address=127.0.0.1',
  `--user-data-dir=${profile}`, 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe'] });
let chromiumLog = '';
chromium.stderr.on('data', (d) => { chromiumLog = (chromiumLog + d).slice(-4000); });

function finish(code, result) {
  try { chromium.kill('SIGTERM'); } catch {}
  const killer = setTimeout(() => { try { chromium.kill('SIGKILL'); } catch {} }, 3000);
  const done = () => {
    clearTimeout(killer);
    // Chromium's helper processes can still be writing into the profile for a moment
    // after the browser itself has exited: retry, and never fail the run over it.
    try {
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (err) {
      process.stderr.write(`browser: could not remove ${profile}: ${err.message}\n`);
    }
    server.close();
    if (result) process.stdout.write(JSON.stringify(result) + '\n');
    process.exit(code);
  };
  if (chromium.exitCode !== null || chromium.signalCode !== null) done();
  else chromium.once('exit', done);
}
const deadline = setTimeout(() => {
  process.stderr.write('browser: timed out; chromium said:\n' + chromiumLog + '\n');
  finish(2);
}, 90000);

try {
  // Chromium writes its DevTools port into the profile once it listens.
  const portFile = path.join(profile, 'DevToolsActivePort');
  while (!fs.existsSync(portFile) || fs.readFileSync(portFile, 'utf8').split('\n').length < 2) {
    if (chromium.exitCode !== null) throw new Error('chromium exited: ' + chromiumLog);
    await sleep(50);
  }
  const devtools = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0]);
  const target = await (await fetch(`http://127.0.0.1:${devtools}/json/new?about:blank`, { method: 'PUT' })).json();
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let nextId = 1;
  const pending = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(data);
    if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
  });
  const send = (method, params = {}) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expr) => {
    const r = await send('Runtime.evaluate', { expression: expr, returnByValue: true });
    return r.result?.result?.value;
  };
  const waitFor = async (expr, ms) => {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (await evaluate(expr)) return true;
      await sleep(50);
    }
    return false;
  };

  async function visit(origin, expectStream) {
    await send('Page.navigate', { url: `${origin}/` });
    await waitFor('window.results && window.results.done === true', 30000);
    if (expectStream) {
      // Once the stream is open, the wallet publishes one notification.
      if (await waitFor('window.results.stream.open', 10000)) {
        await fetch(`${args.walletControl}/notify`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({
            notification_type: 'payment_received',
            notification: {
              type: 'incoming', state: 'settled', invoice: 'lnbc210n1browser', preimage: '11'.repeat(32),
              payment_hash: 'browser', amount: 21000, fees_paid: 0, created_at: 1700000000, settled_at: 1700000100,
            },
          }),
        });
        await waitFor('window.results.stream.events.length > 0', 10000);
      }
    } else {
      await waitFor('window.results.stream.error || window.results.stream.open', 10000);
    }
    return JSON.parse(await evaluate('JSON.stringify(window.results)'));
  }

  const allowed = await visit(`http://127.0.0.1:${args.pagePort}`, true);
  const refused = await visit(`http://localhost:${args.pagePort}`, false);
  ws.close();
  clearTimeout(deadline);
  finish(0, { allowed, refused });
} catch (e) {
  process.stderr.write('browser: ' + (e.stack || e) + '\n');
  clearTimeout(deadline);
  finish(1);
}
