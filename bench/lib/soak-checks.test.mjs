// node --test bench/lib/
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ENDPOINTS, NumberedEvents, WHEEL, classifyAnswer, judgeDelivery } from './soak-checks.mjs';

const H1 = 'ab'.repeat(32);
const H2 = 'cd'.repeat(32);

test('answers: a 200 of the right shape, the wallet\'s own error, everything else a fault', () => {
  const cases = [
    // [kind, status, body, sent, expected: 'ok' | 'wallet' | 'fault']
    ['balance', 200, { balance_msats: 1234000, balance_sats: 1234 }, {}, 'ok'],
    ['balance', 200, { balance_msats: 1234999, balance_sats: 1234 }, {}, 'ok'],
    ['balance', 200, { balance_msats: 1234000, balance_sats: 1233 }, {}, 'fault'],
    ['balance', 200, { balance_msats: -1, balance_sats: 0 }, {}, 'fault'],
    ['info', 200, { alias: 'w', pubkey: '02aa', methods: ['get_balance'], notifications: [] }, {}, 'ok'],
    ['info', 200, { alias: 'w', pubkey: '02aa', methods: [], notifications: [] }, {}, 'fault'],
    ['invoice', 200, { invoice: 'lnbc10n1x', payment_hash: H1, expires_at: 1 }, {}, 'ok'],
    ['invoice', 200, { invoice: 'lnbc10n1x', payment_hash: 'AB'.repeat(32), expires_at: 1 }, {}, 'fault'],
    ['invoice', 200, { invoice: 'lnbc10n1x', payment_hash: H1, expires_at: null }, {}, 'fault'],
    ['lookup', 200, { payment_hash: H1, type: 'incoming', amount: 1000 }, { hash: H1 }, 'ok'],
    // the answer to another request
    ['lookup', 200, { payment_hash: H2, type: 'incoming', amount: 1000 }, { hash: H1 }, 'fault'],
    ['transactions', 200, { transactions: [] }, {}, 'ok'],
    ['transactions', 200, { transactions: Array(5).fill({ payment_hash: H1, amount: 1 }) }, {}, 'ok'],
    ['transactions', 200, { transactions: Array(6).fill({ payment_hash: H1, amount: 1 }) }, {}, 'fault'],
    ['transactions', 200, { transactions: [null] }, {}, 'fault'],
    ['pay', 200, { preimage: H1, fees_paid: 1 }, {}, 'ok'],
    ['pay', 200, { preimage: H1 }, {}, 'fault'],
    ['balance', 200, [1], {}, 'fault'],
    ['balance', 200, null, {}, 'fault'],
    ['pay', 500, { error: 'not enough funds for this payment [InsufficientBalance]' }, {}, 'wallet'],
    // ostrand's own failures carry no wallet code
    ['pay', 500, { error: 'timeout' }, {}, 'fault'],
    ['balance', 500, { error: 'no relay reachable: connection refused' }, {}, 'fault'],
    ['balance', 500, { error: 'Can\'t deserialize response: response=x, error=y' }, {}, 'fault'],
    ['pay', 400, { error: 'x [InsufficientBalance]' }, {}, 'fault'],
  ];
  for (const [kind, status, body, sent, want] of cases) {
    const got = classifyAnswer(kind, status, JSON.stringify(body), sent);
    const is = got.ok ? 'ok' : got.wallet ? 'wallet' : 'fault';
    assert.equal(is, want, `${kind} ${status} ${JSON.stringify(body)}: ${JSON.stringify(got)}`);
  }
  assert.match(classifyAnswer('balance', 200, '{"balance_msats":1,').fault, /not JSON/);
  assert.match(classifyAnswer('balance', 422, 'missing field').fault, /^422/);
});

test('the request mix covers every endpoint and pays once per turn', () => {
  const counts = {};
  for (const k of WHEEL) counts[k] = (counts[k] ?? 0) + 1;
  assert.deepEqual(Object.keys(counts).sort(), Object.keys(ENDPOINTS).sort());
  assert.equal(counts.pay, 1);
});

const event = (n, { amount = n * 1000, type = 'payment_received' } = {}) =>
  `event: ${type}\ndata: ${JSON.stringify({ notification_type: type, type: 'incoming', description: `soak ${n}`, amount })}\n\n`;

test('event streams: events split anywhere across chunks, comments skipped, foreign events counted as malformed', () => {
  const text = `${event(1)}:\n\n${event(2)}${event(3, { amount: 1 })}${event(4, { type: 'payment_sent' })}event: payment_received\ndata: {"desc\n\n${event(5)}`;
  for (const size of [1, 2, 7, 64, text.length]) {
    const s = new NumberedEvents();
    for (let i = 0; i < text.length; i += size) s.take(text.slice(i, i + size));
    assert.deepEqual(s.got, [1, 2, 5], `chunks of ${size}`);
    assert.equal(s.comments, 1);
    assert.equal(s.malformed, 3);
  }
  // An event still incomplete when the stream is read counts for nothing yet.
  const s = new NumberedEvents();
  s.take(event(1).slice(0, -1));
  assert.deepEqual(s.got, []);
  s.take('\n');
  assert.deepEqual(s.got, [1]);
});

test('delivery: a stream must hold the relay\'s sequence exactly', () => {
  const order = [1, 3, 2, 4];
  const cases = [
    // [received, clean, missing, repeated, backwards, unknown]
    [[1, 3, 2, 4], true, 0, 0, 0, 0],
    [[1, 2, 3, 4], false, 0, 0, 1, 0], // number order is not the relay's order
    [[1, 3, 4], false, 1, 0, 0, 0],
    [[1, 3, 2], false, 1, 0, 0, 0], // the last one never came
    [[1, 3, 3, 2, 4], false, 0, 1, 0, 0],
    [[3, 1, 2, 4], false, 0, 0, 1, 0],
    [[1, 3, 2, 4, 4], false, 0, 1, 0, 0],
    [[1, 3, 2, 9, 4], false, 0, 0, 0, 1],
    [[], false, 4, 0, 0, 0],
  ];
  for (const [got, clean, missing, repeated, backwards, unknown] of cases) {
    const j = judgeDelivery(got, order);
    assert.deepEqual(
      { clean: j.clean, missing: j.missing, repeated: j.repeated, backwards: j.backwards, unknown: j.unknown },
      { clean, missing, repeated, backwards, unknown },
      JSON.stringify(got),
    );
    assert.equal(j.first === null, clean);
  }
  assert.equal(judgeDelivery([1, 3], order).first, 'stopped after 2 of 4');
  assert.equal(judgeDelivery([1, 2, 3, 4], order).first, 'at position 1: got 2, the relay passed on 3');
});
