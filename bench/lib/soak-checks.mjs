// The soak driver's judgements, apart from its sockets: what a correct answer of each
// endpoint looks like, which errors the wallet itself caused, reading numbered notifications
// out of an event stream, and comparing what a stream received with the relay's order.

// One turn of 20 requests: 5 balance, 4 make invoice, 4 transactions, 3 lookup, 3 info, 1 pay.
export const WHEEL = [
  'balance', 'invoice', 'transactions', 'lookup', 'info',
  'balance', 'invoice', 'transactions', 'balance', 'lookup',
  'info', 'invoice', 'transactions', 'balance', 'pay',
  'lookup', 'info', 'invoice', 'transactions', 'balance',
];
export const ENDPOINTS = {
  balance: 'GET /balance',
  info: 'GET /info',
  invoice: 'POST /invoice',
  lookup: 'GET /invoice/{payment_hash}',
  transactions: 'GET /transactions?limit=5',
  pay: 'POST /pay',
};

const HEX64 = /^[0-9a-f]{64}$/;
const isCount = x => Number.isSafeInteger(x) && x >= 0;
const isObject = x => typeof x === 'object' && x !== null && !Array.isArray(x);
// An error the wallet itself answered: ostrand replies 500 {"error":"<wallet's message> [Code]"};
// its own failures (timeout, relay, undecodable answer) carry no code.
const WALLET_ERROR = /^.+ \[([A-Z][A-Za-z]*)\]$/;

// Null when `body` (parsed) has the fields `kind` answers with; else what is wrong.
// sent.hash: the payment hash a lookup asked for.
function shapeProblem(kind, body, sent) {
  const need = (ok, what) => (ok ? null : what);
  switch (kind) {
    case 'balance':
      return need(isCount(body.balance_msats) && body.balance_sats === Math.floor(body.balance_msats / 1000), 'balance_msats/balance_sats');
    case 'info':
      return need(
        typeof body.alias === 'string' && typeof body.pubkey === 'string' && Array.isArray(body.methods) &&
          body.methods.includes('get_balance') && Array.isArray(body.notifications),
        'alias/pubkey/methods/notifications',
      );
    case 'invoice':
      return need(typeof body.invoice === 'string' && body.invoice.startsWith('lnbc') && HEX64.test(body.payment_hash) && isCount(body.expires_at),
        'invoice/payment_hash/expires_at');
    case 'lookup':
      return need(body.payment_hash === sent.hash && body.type === 'incoming' && isCount(body.amount), 'payment_hash of the invoice looked up');
    case 'transactions':
      return need(Array.isArray(body.transactions) && body.transactions.length <= 5 &&
        body.transactions.every(t => isObject(t) && HEX64.test(t.payment_hash) && isCount(t.amount)), 'transactions (at most 5)');
    case 'pay':
      return need(HEX64.test(body.preimage) && isCount(body.fees_paid), 'preimage/fees_paid');
  }
  return `unknown kind ${kind}`;
}

// Sorts one answer: {ok, body} for a 200 of the right shape, {wallet: text} for the wallet's
// own error, {fault: text} for anything else.
export function classifyAnswer(kind, status, text, sent = {}) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return { fault: `${status}, body not JSON: ${text.slice(0, 200)}` };
  }
  if (status === 200) {
    const problem = isObject(body) ? shapeProblem(kind, body, sent) : 'an object';
    return problem ? { fault: `200 without ${problem}: ${text.slice(0, 200)}` } : { ok: true, body };
  }
  if (status === 500 && isObject(body) && typeof body.error === 'string' && WALLET_ERROR.test(body.error)) return { wallet: body.error };
  return { fault: `${status} ${text.slice(0, 200)}` };
}

// Reads a text/event-stream body in chunks as they come; keeps the number N of every
// payment_received event whose description is "soak N" and amount N sats, in arrival order.
export class NumberedEvents {
  got = [];
  malformed = 0;
  firstMalformed = null;
  comments = 0;
  #buffer = '';

  take(chunk) {
    this.#buffer += chunk;
    let end;
    while ((end = this.#buffer.indexOf('\n\n')) >= 0) {
      const block = this.#buffer.slice(0, end);
      this.#buffer = this.#buffer.slice(end + 2);
      this.#event(block);
    }
  }

  #event(block) {
    const lines = block.split('\n');
    if (lines.every(l => l.startsWith(':'))) {
      ++this.comments;
      return;
    }
    let type = null;
    let data = null;
    for (const l of lines) {
      if (l.startsWith('event: ')) type = l.slice(7);
      else if (l.startsWith('data: ')) data = (data === null ? '' : data + '\n') + l.slice(6);
    }
    let n = NaN;
    try {
      const body = JSON.parse(data);
      const m = /^soak (\d+)$/.exec(body.description ?? '');
      if (type === 'payment_received' && body.notification_type === 'payment_received' && m && body.amount === Number(m[1]) * 1000) {
        n = Number(m[1]);
      }
    } catch {}
    if (!Number.isInteger(n)) {
      ++this.malformed;
      this.firstMalformed ??= JSON.stringify(block.slice(0, 200));
      return;
    }
    this.got.push(n);
  }
}

// Compares `got` (numbers as a stream received them) with `order` (the numbers in the order
// the relay passed them on): clean when they are equal. missing: in order, never received;
// repeated: received more than once; backwards: received after one the relay passed on later;
// unknown: received but never passed on by the relay.
export function judgeDelivery(got, order) {
  const pos = new Map(order.map((n, i) => [n, i]));
  const seen = new Set();
  let repeated = 0;
  let backwards = 0;
  let unknown = 0;
  let last = -1;
  let firstDiff = -1;
  for (let i = 0; i < got.length; i++) {
    const n = got[i];
    if (firstDiff < 0 && n !== order[i]) firstDiff = i;
    if (seen.has(n)) ++repeated;
    seen.add(n);
    const p = pos.get(n);
    if (p === undefined) ++unknown;
    else if (p < last) ++backwards;
    else last = p;
  }
  const missing = order.filter(n => !seen.has(n)).length;
  const clean = firstDiff < 0 && got.length === order.length;
  const at = firstDiff < 0 ? got.length : firstDiff;
  return {
    clean,
    missing,
    repeated,
    backwards,
    unknown,
    first: clean ? null
      : firstDiff >= 0 ? `at position ${at}: got ${got[at]}, the relay passed on ${order[at]}`
      : `stopped after ${got.length} of ${order.length}`,
  };
}
