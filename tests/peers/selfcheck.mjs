#!/usr/bin/env node
// Checks the peers against each other with an independent nostr-tools client:
//   node selfcheck.mjs
// Exits non-zero on the first failure. Run it after changing relay.mjs, wallet.mjs or lib/.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from 'nostr-tools/utils';
import * as nip44 from 'nostr-tools/nip44';
import * as nip04 from 'nostr-tools/nip04';

const here = new URL('.', import.meta.url).pathname;
const children = [];

async function start(script, args) {
  const child = spawn(process.execPath, [here + script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const [line] = await once(readline.createInterface({ input: child.stdout }), 'line');
  return { child, ...JSON.parse(line) };
}

async function control(wallet, method, path, body) {
  const res = await fetch(wallet.control + path, { method, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, 200, `${method} ${path}`);
  return res.json();
}

// A bare client connection: collects every message, lets a test wait for one that matches.
class Client {
  constructor(url) {
    this.url = url;
    this.messages = [];
    this.waiters = [];
    this.ws = new WebSocket(url);
    this.ws.on('message', d => {
      const m = JSON.parse(d.toString());
      this.messages.push(m);
      this.waiters = this.waiters.filter(w => !w(m));
    });
  }
  async open() {
    if (this.ws.readyState !== WebSocket.OPEN) await once(this.ws, 'open');
  }
  send(m) {
    this.ws.send(JSON.stringify(m));
  }
  next(pred, ms = 3000) {
    const found = this.messages.find(pred);
    if (found) {
      this.messages.splice(this.messages.indexOf(found), 1);
      return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for a message')), ms);
      this.waiters.push(m => {
        if (!pred(m)) return false;
        clearTimeout(timer);
        this.messages.splice(this.messages.indexOf(m), 1);
        resolve(m);
        return true;
      });
    });
  }
  async none(pred, ms = 400) {
    await new Promise(r => setTimeout(r, ms));
    assert.equal(this.messages.filter(pred).length, 0, 'unexpected message');
  }
  close() {
    this.ws.terminate();
  }
}

function parseUri(uri) {
  const u = new URL(uri.replace('nostr+walletconnect://', 'http://'));
  return { walletPubkey: u.hostname, relays: u.searchParams.getAll('relay'), secret: hexToBytes(u.searchParams.get('secret')) };
}

function request(conn, method, params, scheme = 'nip44_v2') {
  const plaintext = JSON.stringify({ method, params });
  const content =
    scheme === 'nip04'
      ? nip04.encrypt(conn.secret, conn.walletPubkey, plaintext)
      : nip44.encrypt(plaintext, nip44.getConversationKey(conn.secret, conn.walletPubkey));
  const tags = [['p', conn.walletPubkey]];
  if (scheme !== 'nip04') tags.push(['encryption', scheme]);
  return Promise.resolve(content).then(c => finalizeEvent({ kind: 23194, created_at: Math.floor(Date.now() / 1000), tags, content: c }, conn.secret));
}

async function decrypt(conn, event, scheme = 'nip44_v2') {
  return scheme === 'nip04'
    ? nip04.decrypt(conn.secret, conn.walletPubkey, event.content)
    : nip44.decrypt(event.content, nip44.getConversationKey(conn.secret, conn.walletPubkey));
}

async function call(client, conn, method, params, scheme) {
  const ev = await request(conn, method, params, scheme);
  client.send(['EVENT', ev]);
  const ok = await client.next(m => m[0] === 'OK' && m[1] === ev.id);
  assert.equal(ok[2], true, `request refused: ${ok[3]}`);
  return ev;
}

const isResponseTo = id => m => m[0] === 'EVENT' && m[2].kind === 23195 && m[2].tags.some(t => t[0] === 'e' && t[1] === id);

async function main() {
  const relay = await start('relay.mjs', []);
  const relay2 = await start('relay.mjs', []);
  const wallet = await start('wallet.mjs', ['--relay', relay.url, '--relay', relay2.url, '--encryption', 'both']);
  const conn = parseUri(wallet.uri);
  const clientPubkey = getPublicKey(conn.secret);
  assert.equal(clientPubkey, wallet.client_pubkey);
  assert.deepEqual(conn.relays, [relay.url, relay2.url]);

  const client = new Client(relay.url);
  await client.open();

  // Info event is stored and served.
  client.send(['REQ', 'info', { kinds: [13194], authors: [conn.walletPubkey] }]);
  const info = await client.next(m => m[0] === 'EVENT' && m[1] === 'info');
  assert.deepEqual(info[2].tags.find(t => t[0] === 'encryption'), ['encryption', 'nip44_v2 nip04']);
  await client.next(m => m[0] === 'EOSE' && m[1] === 'info');

  // Live delivery honours #p: a subscription for someone else's p tag sees nothing.
  client.send(['REQ', 'other', { kinds: [23195], '#p': [getPublicKey(generateSecretKey())] }]);
  client.send(['REQ', 'mine', { kinds: [23195], authors: [conn.walletPubkey], '#p': [clientPubkey] }]);
  await client.next(m => m[0] === 'EOSE' && m[1] === 'mine');

  const balanceReq = await call(client, conn, 'get_balance', {});
  const answer = await client.next(isResponseTo(balanceReq.id));
  assert.equal(answer[1], 'mine');
  const body = JSON.parse(await decrypt(conn, answer[2]));
  assert.deepEqual(body, { result_type: 'get_balance', error: null, result: { balance: 1234000 } });
  await client.none(m => m[0] === 'EVENT' && m[1] === 'other');

  // NIP-04 request gets a NIP-04 answer.
  const legacy = await call(client, conn, 'get_info', {}, 'nip04');
  const legacyAnswer = await client.next(isResponseTo(legacy.id));
  assert.equal(JSON.parse(await decrypt(conn, legacyAnswer[2], 'nip04')).result.alias, 'ostrand test wallet');

  const requests = await control(wallet, 'GET', '/requests');
  assert.deepEqual(requests.map(r => [r.method, r.encryption]), [['get_balance', 'nip44_v2'], ['get_info', 'nip04']]);
  await control(wallet, 'DELETE', '/requests');
  assert.deepEqual(await control(wallet, 'GET', '/requests'), []);

  // Scripted behaviours.
  await control(wallet, 'POST', '/script', { method: 'pay_invoice', behavior: { error: { code: 'PAYMENT_FAILED', message: 'no route' } } });
  let ev = await call(client, conn, 'pay_invoice', { invoice: 'lnbc1' });
  assert.deepEqual(JSON.parse(await decrypt(conn, (await client.next(isResponseTo(ev.id)))[2])).error, { code: 'PAYMENT_FAILED', message: 'no route' });

  await control(wallet, 'POST', '/script', { method: 'pay_invoice', behavior: { twice: true, delay_ms: 200 } });
  ev = await call(client, conn, 'pay_invoice', { invoice: 'lnbc1' });
  const t0 = Date.now();
  await client.next(isResponseTo(ev.id));
  assert.ok(Date.now() - t0 >= 150, 'delay_ms not applied');
  await client.next(isResponseTo(ev.id));

  await control(wallet, 'POST', '/script', { method: 'get_balance', behavior: { wrong_key: true } });
  ev = await call(client, conn, 'get_balance', {});
  const forged = await client.next(m => m[0] === 'EVENT' && m[2].kind === 23195 && m[2].tags.some(t => t[1] === ev.id), 3000).catch(() => null);
  assert.ok(forged === null || forged[1] === 'other' || forged[2].pubkey !== conn.walletPubkey);

  await control(wallet, 'POST', '/script', { method: 'get_balance', behavior: { raw: 'not json', once: true } });
  ev = await call(client, conn, 'get_balance', {});
  assert.equal(await decrypt(conn, (await client.next(isResponseTo(ev.id)))[2]), 'not json');

  await control(wallet, 'POST', '/script', { method: 'get_info', behavior: { silent: true } });
  ev = await call(client, conn, 'get_info', {});
  await client.none(isResponseTo(ev.id), 500);
  await control(wallet, 'POST', '/reset');

  await control(wallet, 'POST', '/script', { method: 'make_invoice', behavior: { wrong_result_type: 'get_balance', omit_error_key: true } });
  ev = await call(client, conn, 'make_invoice', { amount: 5000, description: 'x' });
  const wrong = JSON.parse(await decrypt(conn, (await client.next(isResponseTo(ev.id)))[2]));
  assert.equal(wrong.result_type, 'get_balance');
  assert.ok(!('error' in wrong));
  assert.match(wrong.result.invoice, /^lnbc50n1/);
  await control(wallet, 'POST', '/reset');

  // Notifications: "both" publishes one copy per scheme.
  client.send(['REQ', 'notes', { kinds: [23196, 23197], authors: [conn.walletPubkey], '#p': [clientPubkey] }]);
  await client.next(m => m[0] === 'EOSE' && m[1] === 'notes');
  const n = await control(wallet, 'POST', '/notify', { notification_type: 'payment_received', notification: { amount: 1 } });
  assert.equal(n.ids.length, 2);
  const kinds = [];
  for (let i = 0; i < 2; i++) kinds.push((await client.next(m => m[0] === 'EVENT' && m[1] === 'notes'))[2].kind);
  assert.deepEqual(kinds.sort(), [23196, 23197]);

  // The same request over both relays is answered once per relay connection, handled once.
  const client2 = new Client(relay2.url);
  await client2.open();
  client2.send(['REQ', 'mine', { kinds: [23195], '#p': [clientPubkey] }]);
  await client2.next(m => m[0] === 'EOSE');
  ev = await request(conn, 'get_balance', {});
  client.send(['EVENT', ev]);
  client2.send(['EVENT', ev]);
  await client.next(isResponseTo(ev.id));
  await client2.next(isResponseTo(ev.id));
  assert.equal((await control(wallet, 'GET', '/requests')).filter(r => r.id === ev.id).length, 1);

  // Subscription limit is far above 20 and nothing is evicted silently.
  for (let i = 0; i < 30; i++) client.send(['REQ', `s${i}`, { kinds: [1], '#t': [`x${i}`] }]);
  await client.next(m => m[0] === 'EOSE' && m[1] === 's29');
  const note = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [['t', 'x0']], content: 'hi' }, generateSecretKey());
  // Ask once before the event exists, so a cached empty result would show below.
  client.send(['REQ', 'q0', { kinds: [1], authors: [note.pubkey] }]);
  await client.next(m => m[0] === 'EOSE' && m[1] === 'q0');
  client.send(['EVENT', note]);
  await client.next(m => m[0] === 'EVENT' && m[1] === 's0');
  await client.none(m => m[0] === 'EVENT' && m[1] === 's1', 200);

  // The stored event is found right away by a repeated REQ (no result cache).
  client.send(['REQ', 'q1', { kinds: [1], authors: [note.pubkey] }]);
  await client.next(m => m[0] === 'EVENT' && m[1] === 'q1');
  client.close();
  client2.close();

  // NIP-42: everything is refused until AUTH.
  const authRelay = await start('relay.mjs', ['--auth']);
  const authWallet = await start('wallet.mjs', ['--relay', authRelay.url, '--encryption', 'nip04']);
  const aconn = parseUri(authWallet.uri);
  const a = new Client(authRelay.url);
  const [, challenge] = await a.next(m => m[0] === 'AUTH');
  await a.open();
  a.send(['REQ', 'r', { kinds: [13194] }]);
  assert.match((await a.next(m => m[0] === 'CLOSED'))[2], /^auth-required:/);
  ev = await request(aconn, 'get_balance', {}, 'nip04');
  a.send(['EVENT', ev]);
  assert.match((await a.next(m => m[0] === 'OK' && m[1] === ev.id))[3], /^auth-required:/);
  const auth = finalizeEvent(
    { kind: 22242, created_at: Math.floor(Date.now() / 1000), tags: [['relay', authRelay.url], ['challenge', challenge]], content: '' },
    aconn.secret,
  );
  a.send(['AUTH', auth]);
  assert.equal((await a.next(m => m[0] === 'OK' && m[1] === auth.id))[2], true);
  a.send(['REQ', 'info', { kinds: [13194], authors: [aconn.walletPubkey] }]);
  const legacyInfo = await a.next(m => m[0] === 'EVENT' && m[1] === 'info');
  assert.equal(legacyInfo[2].tags.find(t => t[0] === 'encryption'), undefined);
  a.send(['REQ', 'mine', { kinds: [23195], '#p': [getPublicKey(aconn.secret)] }]);
  await a.next(m => m[0] === 'EOSE' && m[1] === 'mine');
  a.send(['EVENT', ev]);
  const aAnswer = await a.next(isResponseTo(ev.id));
  assert.equal(JSON.parse(await decrypt(aconn, aAnswer[2], 'nip04')).result.balance, 1234000);
  // A NIP-44 request to a NIP-04-only wallet is refused in kind.
  ev = await call(a, aconn, 'get_balance', {}, 'nip44_v2');
  assert.equal(JSON.parse(await decrypt(aconn, (await a.next(isResponseTo(ev.id)))[2])).error.code, 'UNSUPPORTED_ENCRYPTION');
  a.close();

  // The control hook of a misbehaving relay: raw frames to every client, unchecked events
  // to the matching subscriptions only (or to all of them), an id made to fit on request.
  const bad = await start('relay.mjs', ['--control-port', '0']);
  const push = async body => {
    const res = await fetch(bad.control + '/push', { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200);
    return res.json();
  };
  const b = new Client(bad.url);
  await b.open();
  b.send(['REQ', 'ones', { kinds: [1] }]);
  b.send(['REQ', 'twos', { kinds: [2] }]);
  await b.next(m => m[0] === 'EOSE' && m[1] === 'twos');
  assert.deepEqual(await (await fetch(bad.control + '/status')).json(), { clients: [{ subscriptions: ['ones', 'twos'] }] });
  assert.deepEqual(await push({ text: '["SURPRISE",1]', count: 3 }), { clients: 1, frames: 3 });
  for (let i = 0; i < 3; i++) await b.next(m => m[0] === 'SURPRISE');
  const good = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: 'x' }, generateSecretKey());
  const forgedNote = { ...good, content: 'changed' };
  assert.deepEqual(await push({ event: forgedNote }), { clients: 1, frames: 1 });
  assert.equal((await b.next(m => m[0] === 'EVENT' && m[1] === 'ones'))[2].id, good.id);
  await b.none(m => m[0] === 'EVENT' && m[1] === 'twos', 200);
  assert.deepEqual(await push({ event: forgedNote, match: false, rehash: true }), { clients: 1, frames: 2 });
  const rehashed = await b.next(m => m[0] === 'EVENT' && m[1] === 'twos');
  assert.notEqual(rehashed[2].id, good.id);
  assert.equal(rehashed[2].sig, good.sig);
  assert.equal((await fetch(bad.control + '/push', { method: 'POST', body: '{}' })).status, 400);

  // A relay that says CLOSED and goes on serving the subscription; one silent about some
  // kinds until told otherwise.
  const lieControl = async (path, body) => {
    const res = await fetch(bad.control + path, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200);
    return res.json();
  };
  assert.deepEqual(await lieControl('/lie', { subscription: 'ones', message: 'error: bye' }), { clients: 1 });
  assert.deepEqual((await b.next(m => m[0] === 'CLOSED' && m[1] === 'ones')).slice(2), ['error: bye']);
  assert.deepEqual(await push({ event: good }), { clients: 1, frames: 1 });
  await b.next(m => m[0] === 'EVENT' && m[1] === 'ones');
  b.send(['REQ', 'ones', { kinds: [1] }]);
  await b.next(m => m[0] === 'EOSE' && m[1] === 'ones');
  await b.next(m => m[0] === 'CLOSED' && m[1] === 'ones');
  await lieControl('/lie', {});
  assert.deepEqual(await lieControl('/withhold', { kinds: [3] }), { held: 0, released: 0 });
  b.send(['REQ', 'threes', { kinds: [3] }]);
  b.send(['REQ', 'gone', { kinds: [3] }]);
  b.send(['CLOSE', 'gone']);
  await b.none(m => m[1] === 'threes' || m[1] === 'gone', 200);
  assert.deepEqual(await lieControl('/withhold', { kinds: [] }), { held: 0, released: 1 });
  await b.next(m => m[0] === 'EOSE' && m[1] === 'threes');
  b.close();
  console.log('selfcheck: all passed');
}

const endChildren = () => children.forEach(c => c.kill('SIGTERM'));
process.on('SIGTERM', () => {
  endChildren();
  process.exit(1);
});
try {
  await main();
} finally {
  endChildren();
}
