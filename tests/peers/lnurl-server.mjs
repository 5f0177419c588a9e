// An LNURL-pay service over HTTPS for the tests, on 127.0.0.1 with the certificate
// and key it is given. Each case is a name: /.well-known/lnurlp/<case> answers as
// that case says, and its callback /cb/<case> too, so a test picks its case by the
// address it pays (<case>@127.0.0.1:<port>) and needs no control API.
//
//   node lnurl-server.mjs --cert server.pem --key server.key
//   -> first stdout line {"port": N}
//
// Invoices are real BOLT 11 (tests/peers/lib/bolt11.mjs), for the amount the
// callback was given, with `h` = SHA-256 of the metadata text, unless the case
// says otherwise.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { encodeInvoice, randomHex32 } from './lib/bolt11.mjs';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const METADATA = '[["text/plain","ostrand test payment"],["text/identifier","good@127.0.0.1"]]';
const hashOf = (text) => bytesToHex(sha256(new TextEncoder().encode(text)));

function payRequest(base, name, overrides = {}) {
  return {
    tag: 'payRequest',
    callback: `${base}/cb/${name}?tag=x&id=${name}`,
    minSendable: 1000,
    maxSendable: 100_000_000,
    metadata: METADATA,
    commentAllowed: 32,
    ...overrides,
  };
}

function invoice(amountMsats, descriptionHash = hashOf(METADATA)) {
  return encodeInvoice({
    amountMsats,
    paymentHash: randomHex32(),
    descriptionHash,
    createdAt: Math.floor(Date.now() / 1000),
  });
}

// Names of the cases whose service answers once: `once<tag>` is good the first
// time and then refuses every request (a service gone after the payment).
const served = new Set();

// The first answer of each case: [status, body object or text, extra headers].
function first(name, base, port) {
  if (name.startsWith('once')) {
    if (served.has(name)) return [503, { status: 'ERROR', reason: 'gone away' }];
    served.add(name);
  }
  switch (name) {
    case 'range': return [200, payRequest(base, name, { minSendable: 1000, maxSendable: 5000 })];
    case 'short': return [200, payRequest(base, name, { commentAllowed: 5 })];
    case 'refused': return [404, { status: 'ERROR', reason: 'no such user' }];
    case 'badjson': return [200, '{"tag":"payRequest",'];
    case 'httpcallback': return [200, payRequest(base.replace('https:', 'http:'), name)];
    case 'localhostcallback': return [200, payRequest(`https://localhost:${port}`, 'good')];
    case 'slow': return null;  // never answered
    case 'huge': return [200, `{"tag":"payRequest","padding":"${'x'.repeat(4 * 1024 * 1024)}"}`];
    case 'redirect': return [302, '', { location: `${base}/.well-known/lnurlp/good` }];
    case 'redirect127002': return [302, '', { location: `https://127.0.0.2:${port}/.well-known/lnurlp/good` }];
    case 'redirectv6': return [302, '', { location: `https://[::1]:${port}/.well-known/lnurlp/good` }];
    case 'redirecthttp': return [302, '', { location: `http://127.0.0.1:${port}/.well-known/lnurlp/good` }];
    default: return [200, payRequest(base, name)];
  }
}

// The callback's answer of each case, given the amount (msat) and comment it got.
function callback(name, amount, comment) {
  switch (name) {
    case 'wrongamount': return { pr: invoice(amount + 1000), routes: [] };
    case 'wronghash': return { pr: invoice(amount, hashOf(METADATA + ' ')), routes: [] };
    case 'notbolt11': return { pr: 'lnbc1thisisnotaninvoice', routes: [] };
    case 'cberror': return { status: 'ERROR', reason: 'the moon is out of liquidity' };
    case 'echo': return { status: 'ERROR', reason: `amount=${amount} comment=${comment}` };
    default: return { pr: invoice(amount), routes: [] };
  }
}

const server = https.createServer({ cert: readFileSync(arg('--cert')), key: readFileSync(arg('--key')) }, (req, res) => {
  const port = server.address().port;
  const base = `https://127.0.0.1:${port}`;
  const url = new URL(req.url, base);
  const send = (status, body, headers = {}) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(text);
  };
  let m = url.pathname.match(/^\/\.well-known\/lnurlp\/([a-z0-9]+)$/);
  if (m) {
    const answer = first(m[1], base, port);
    if (answer) send(...answer);
    return;
  }
  m = url.pathname.match(/^\/cb\/([a-z0-9]+)$/);
  if (m) {
    const amount = Number(url.searchParams.get('amount'));
    if (url.searchParams.get('tag') !== 'x' || !Number.isSafeInteger(amount)) {
      send(400, { status: 'ERROR', reason: `bad callback query ${url.search}` });
      return;
    }
    send(200, callback(m[1], amount, url.searchParams.get('comment') ?? ''));
    return;
  }
  send(404, { status: 'ERROR', reason: 'not found' });
});

server.listen(Number(arg('--port') ?? 0), '127.0.0.1', () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
process.on('SIGTERM', () => process.exit(0));
