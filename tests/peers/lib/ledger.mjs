// The wallet's made-up books: a balance and a list of transactions, updated by the methods the
// way a small Lightning wallet would. Every method returns a NIP-47 answer body:
// {result} or {error: {code, message}}.
import { decodeInvoice } from '@getalby/lightning-tools/bolt11';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { NODE_PUBKEY, encodeInvoice, paymentHashOf, randomHex32 } from './bolt11.mjs';

export const METHODS = [
  'pay_invoice', 'get_balance', 'get_info', 'make_invoice', 'lookup_invoice', 'list_transactions',
  'pay_keysend', 'make_hold_invoice', 'settle_hold_invoice', 'cancel_hold_invoice',
];
export const NOTIFICATION_TYPES = ['payment_received', 'payment_sent', 'hold_invoice_accepted'];

const isHex = (s, digits) => typeof s === 'string' && /^[0-9a-f]*$/.test(s) && (digits ? s.length === digits : s.length > 0 && s.length % 2 === 0);

const now = () => Math.floor(Date.now() / 1000);
const fixedHex = label => bytesToHex(sha256(new TextEncoder().encode(label)));

function fail(code, message) {
  return { error: { code, message } };
}

// What list_transactions and lookup_invoice show: absent fields are left out, never null.
function view(tx) {
  const out = {
    type: tx.type,
    state: tx.state,
    invoice: tx.invoice,
    description: tx.description,
    description_hash: tx.description_hash,
    preimage: tx.state === 'settled' || tx.type === 'outgoing' ? tx.preimage : undefined,
    payment_hash: tx.payment_hash,
    amount: tx.amount,
    fees_paid: tx.fees_paid,
    created_at: tx.created_at,
    expires_at: tx.expires_at,
    settled_at: tx.settled_at,
    metadata: tx.metadata,
  };
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}

export class Ledger {
  constructor({ balanceMsats = 1_234_000, seed = true } = {}) {
    this.balance = balanceMsats;
    this.transactions = [];
    if (seed) this.seed();
  }

  // A few days of plausible history; preimages are derived from labels so they are stable.
  seed() {
    const t = now();
    const entries = [
      { type: 'incoming', state: 'settled', amount: 250_000, description: 'Invoice for Alice: logo design', age: 2 * 86400 },
      { type: 'outgoing', state: 'settled', amount: 100_000, fees_paid: 1_000, description: 'Coffee at the Bitcoin Café', age: 86400 },
      {
        type: 'incoming', state: 'settled', amount: 21_000, description: 'Zap for your note', age: 3 * 3600,
        metadata: { comment: 'Great post!', payer_data: { name: 'satoshi' } },
      },
      { type: 'incoming', state: 'pending', amount: 500_000, description: 'Consulting hour', age: 600 },
    ];
    for (const [i, e] of entries.entries()) {
      const preimage = fixedHex(`ostrand demo preimage ${i}`);
      const created_at = t - e.age;
      const tx = {
        type: e.type,
        state: e.state,
        description: e.description,
        preimage,
        payment_hash: paymentHashOf(preimage),
        amount: e.amount,
        fees_paid: e.fees_paid ?? 0,
        created_at,
        expires_at: created_at + 3600,
        settled_at: e.state === 'settled' ? created_at + 30 : undefined,
        metadata: e.metadata,
      };
      tx.invoice = encodeInvoice({ amountMsats: tx.amount, paymentHash: tx.payment_hash, description: tx.description, createdAt: created_at });
      this.transactions.push(tx);
    }
  }

  find({ payment_hash, invoice }) {
    return this.transactions.find(
      tx => (payment_hash !== undefined && tx.payment_hash === payment_hash) || (invoice !== undefined && tx.invoice === invoice),
    );
  }

  get_info() {
    return {
      result: {
        alias: 'ostrand test wallet',
        color: '#3399ff',
        pubkey: NODE_PUBKEY,
        network: 'mainnet',
        block_height: 871234,
        block_hash: fixedHex('ostrand demo block 871234'),
        methods: [...METHODS],
        notifications: this.notificationsOffered === false ? [] : [...NOTIFICATION_TYPES],
      },
    };
  }

  get_balance() {
    return { result: { balance: this.balance } };
  }

  make_invoice(params = {}) {
    const { amount, description, description_hash, expiry, metadata } = params;
    if (!Number.isSafeInteger(amount) || amount <= 0) return fail('OTHER', 'amount must be a positive number of msats');
    const preimage = randomHex32();
    const created_at = now();
    const tx = {
      type: 'incoming',
      state: 'pending',
      description,
      description_hash,
      preimage,
      payment_hash: paymentHashOf(preimage),
      amount,
      fees_paid: 0,
      created_at,
      expires_at: created_at + (Number.isSafeInteger(expiry) && expiry > 0 ? expiry : 86400),
      metadata,
    };
    tx.invoice = encodeInvoice({ amountMsats: amount, paymentHash: tx.payment_hash, description: description ?? '', createdAt: created_at, expiry: tx.expires_at - created_at });
    this.transactions.push(tx);
    return { result: view(tx) };
  }

  lookup_invoice(params = {}) {
    if (params.payment_hash === undefined && params.invoice === undefined) {
      return fail('OTHER', 'payment_hash or invoice is required');
    }
    const tx = this.find(params);
    return tx ? { result: view(tx) } : fail('NOT_FOUND', 'invoice not found');
  }

  list_transactions(params = {}) {
    const { from = 0, until = now(), limit, offset = 0, unpaid = false, type } = params;
    const list = this.transactions
      .filter(tx => tx.created_at >= from && tx.created_at <= until)
      .filter(tx => unpaid || tx.state === 'settled')
      .filter(tx => type === undefined || tx.type === type)
      .sort((a, b) => b.created_at - a.created_at);
    const page = list.slice(offset, limit !== undefined ? offset + limit : undefined);
    return { result: { transactions: page.map(view) } };
  }

  // Pays anything that looks like an invoice: the amount comes from the invoice, else from
  // params.amount, else 1000 msats (test invoices are often not decodable).
  pay_invoice(params = {}) {
    const { invoice, amount, metadata } = params;
    if (typeof invoice !== 'string' || invoice === '') return fail('OTHER', 'invoice is required');
    let decoded = null;
    try {
      decoded = decodeInvoice(invoice);
    } catch {}
    const invoiceMsats = decoded?.satoshi ? Math.round(decoded.satoshi * 1000) : 0;
    const amountMsats = invoiceMsats || (Number.isSafeInteger(amount) && amount > 0 ? amount : 1000);
    const fees = Math.floor(amountMsats / 1000);
    if (amountMsats + fees > this.balance) return fail('INSUFFICIENT_BALANCE', 'not enough funds for this payment');
    const preimage = randomHex32();
    const created_at = now();
    this.balance -= amountMsats + fees;
    this.transactions.push({
      type: 'outgoing',
      state: 'settled',
      invoice,
      description: decoded?.description ?? undefined,
      preimage,
      payment_hash: decoded?.paymentHash ?? paymentHashOf(preimage),
      amount: amountMsats,
      fees_paid: fees,
      created_at,
      settled_at: created_at,
      metadata,
    });
    return { result: { preimage, fees_paid: fees } };
  }

  // A payment to a node key without an invoice. A preimage the caller gives must be one no
  // payment of this wallet has used: the same payment hash twice is refused, as a node would.
  pay_keysend(params = {}) {
    const { amount, pubkey, preimage: given, tlv_records } = params;
    if (!Number.isSafeInteger(amount) || amount <= 0) return fail('OTHER', 'amount must be a positive number of msats');
    if (!isHex(pubkey, 66)) return fail('OTHER', 'pubkey must be 66 hex digits');
    if (given !== undefined && !isHex(given, 64)) return fail('OTHER', 'preimage must be 64 hex digits');
    if (tlv_records !== undefined) {
      const ok = Array.isArray(tlv_records) && tlv_records.every(r => Number.isInteger(r?.type) && isHex(r?.value));
      if (!ok) return fail('OTHER', 'tlv_records must be [{type, value: hex}]');
    }
    const preimage = given ?? randomHex32();
    const payment_hash = paymentHashOf(preimage);
    if (this.find({ payment_hash })) return fail('PAYMENT_FAILED', 'a payment with this hash was already made');
    const fees = Math.floor(amount / 1000);
    if (amount + fees > this.balance) return fail('INSUFFICIENT_BALANCE', 'not enough funds for this payment');
    const created_at = now();
    this.balance -= amount + fees;
    this.transactions.push({
      type: 'outgoing',
      state: 'settled',
      preimage,
      payment_hash,
      amount,
      fees_paid: fees,
      created_at,
      settled_at: created_at,
      metadata: tlv_records ? { tlv_records } : undefined,
      keysend: { pubkey },
    });
    return { result: { preimage, fees_paid: fees } };
  }

  // A hold invoice: the payer's payment is held (accepted) until settled with the preimage
  // of `payment_hash`, or cancelled. The wallet never knows the preimage before the settle.
  make_hold_invoice(params = {}) {
    const { amount, payment_hash, description, description_hash, expiry, min_cltv_expiry_delta } = params;
    if (!Number.isSafeInteger(amount) || amount <= 0) return fail('OTHER', 'amount must be a positive number of msats');
    if (!isHex(payment_hash, 64)) return fail('OTHER', 'payment_hash must be 64 hex digits');
    if (this.find({ payment_hash })) return fail('OTHER', 'an invoice with this payment hash exists');
    const created_at = now();
    const tx = {
      type: 'incoming',
      state: 'pending',
      description,
      description_hash,
      payment_hash,
      amount,
      fees_paid: 0,
      created_at,
      expires_at: created_at + (Number.isSafeInteger(expiry) && expiry > 0 ? expiry : 86400),
      hold: { min_cltv_expiry_delta },
    };
    tx.invoice = encodeInvoice({ amountMsats: amount, paymentHash: payment_hash, description: description ?? '', createdAt: created_at, expiry: tx.expires_at - created_at });
    this.transactions.push(tx);
    return { result: view(tx) };
  }

  // A payer pays a hold invoice: it becomes accepted. Returns the hold_invoice_accepted
  // notification body, or null when there is no pending hold invoice of that hash.
  payHold(payment_hash) {
    const tx = this.find({ payment_hash });
    if (!tx?.hold || tx.state !== 'pending') return null;
    tx.state = 'accepted';
    const body = { ...view(tx), settle_deadline: 871234 + (tx.hold.min_cltv_expiry_delta ?? 144) };
    delete body.fees_paid;
    return body;
  }

  settle_hold_invoice(params = {}) {
    const { preimage } = params;
    if (!isHex(preimage, 64)) return fail('OTHER', 'preimage must be 64 hex digits');
    const tx = this.find({ payment_hash: paymentHashOf(preimage) });
    if (!tx?.hold) return fail('NOT_FOUND', 'no hold invoice for this preimage');
    if (tx.state !== 'accepted') return fail('OTHER', `the hold invoice is ${tx.state}, not accepted`);
    tx.state = 'settled';
    tx.preimage = preimage;
    tx.settled_at = now();
    this.balance += tx.amount;
    return { result: {} };
  }

  cancel_hold_invoice(params = {}) {
    const { payment_hash } = params;
    if (!isHex(payment_hash, 64)) return fail('OTHER', 'payment_hash must be 64 hex digits');
    const tx = this.find({ payment_hash });
    if (!tx?.hold) return fail('NOT_FOUND', 'no hold invoice for this payment hash');
    if (tx.state === 'settled') return fail('OTHER', 'the hold invoice is settled');
    tx.state = 'failed';
    return { result: {} };
  }

  // Books an incoming payment of a fresh invoice and returns the payment_received
  // notification body for it.
  // `agoSeconds` dates it (made and settled) that long before now.
  receive(amountMsats, description, agoSeconds = 0) {
    const made = this.make_invoice({ amount: amountMsats, description });
    const tx = this.find({ payment_hash: made.result.payment_hash });
    tx.state = 'settled';
    tx.created_at -= agoSeconds;
    tx.settled_at = now() - agoSeconds;
    this.balance += amountMsats;
    return view(tx);
  }

  // Books the payment of a pending incoming invoice made earlier (make_invoice) and
  // returns its transaction, or null when there is no such pending invoice.
  settle(paymentHash) {
    const tx = this.transactions.find(t => t.type === 'incoming' && t.payment_hash === paymentHash);
    if (!tx || tx.state !== 'pending') return null;
    tx.state = 'settled';
    tx.settled_at = now();
    this.balance += tx.amount;
    return view(tx);
  }

  // Books an outgoing payment of `amountMsats` to a fresh (not decodable) invoice, as
  // another client of this wallet would make it, and returns its transaction.
  send(amountMsats, description) {
    const invoice = `lntest${randomHex32().slice(0, 16)}`;
    const paid = this.pay_invoice({ invoice, amount: amountMsats });
    if (paid.error) return null;
    const tx = this.transactions[this.transactions.length - 1];
    tx.description = description;
    return view(tx);
  }

  // The notification body for the last outgoing payment.
  lastPayment() {
    const tx = [...this.transactions].reverse().find(t => t.type === 'outgoing');
    return tx ? view(tx) : null;
  }

  call(method, params) {
    if (!METHODS.includes(method)) return fail('NOT_IMPLEMENTED', `method ${method} is not supported`);
    return this[method](params ?? {});
  }
}
