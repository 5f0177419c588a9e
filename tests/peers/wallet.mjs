#!/usr/bin/env node
// A scriptable NIP-47 wallet service for the integration tests.
//
//   node wallet.mjs --relay URL [--relay URL ...] [--encryption nip44|nip04|both]
//                   [--control-port N] [--lud16 ADDRESS] [--secret HEX] [--no-info]
//
// --secret sets the wallet's key (hex), so that a benchmark can sign notifications as this
// wallet ahead of time (bench/notify_events); by default a fresh one. --no-info publishes
// no info event (kind 13194) on connect, as a wallet whose connection was revoked.
// Prints one JSON line once every relay carries its subscription and info event (or after
// five seconds): {"uri","control","wallet_pubkey","client_pubkey"}. Then serves a JSON
// control API on 127.0.0.1:
//   POST   /script    {"method", "behavior"}  how to answer that method from now on
//   POST   /reset                             forget all scripts
//   GET    /requests                          decrypted requests received, in order
//   DELETE /requests                          forget them
//   POST   /notify    {"notification_type", "notification", "encryption", "raw"} -> {"id","ids"}
//   POST   /publish   {"event": template, "wrong_key", "encrypt": "nip44"|"nip04"} -> {"id","accepted"}
//   POST   /receive  {"amount", "count", "notify", "ago"} books `count` paid incoming invoices of
//                     `amount` msats (announced as payment_received with "notify"), made and
//                     settled `ago` seconds before now (default 0) -> [tx]
//   POST   /settle   {"payment_hash", "notify"} books the payment of a pending invoice made with
//                     make_invoice (announced as payment_received with "notify") -> tx
//   POST   /send     {"amount", "count", "notify"} books `count` outgoing payments of `amount`
//                     msats made by another client (announced as payment_sent with "notify") -> [tx]
//   POST   /advertise {"notifications": bool}  a new info event with or without notifications
//   POST   /hold/pay {"payment_hash", "notify"} a payer pays the pending hold invoice: it is
//                     accepted (announced as hold_invoice_accepted unless "notify" is false)
//                     -> the notification body; 400 when no such hold invoice is pending
//   GET    /status                            keys, mode and which relays are ready
// Behaviors (combinable): {"result":{...}}, {"error":{"code","message"}}, {"silent":true},
// {"wrong_result_type":"get_balance"}, {"raw":"text"}, {"twice":true}, {"wrong_key":true},
// {"delay_ms":N}, {"omit_error_key":true}, {"once":true} (applies to the next request only),
// {"after":N} (the next N requests of the method are answered as usual first).
import { parseArgs } from 'node:util';
import { BadRequest, controlServer } from './lib/control.mjs';
import { Ledger } from './lib/ledger.mjs';
import { WalletService } from './lib/wallet-service.mjs';

const { values: args } = parseArgs({
  options: {
    relay: { type: 'string', multiple: true, default: [] },
    encryption: { type: 'string', default: 'nip44' },
    'control-port': { type: 'string', default: '0' },
    lud16: { type: 'string' },
    secret: { type: 'string' },
    'no-info': { type: 'boolean', default: false },
  },
});
if (args.relay.length === 0) {
  console.error('wallet: at least one --relay is required');
  process.exit(2);
}

const wallet = new WalletService({
  relays: args.relay,
  encryption: args.encryption,
  ledger: new Ledger(),
  lud16: args.lud16,
  walletSecret: args.secret === undefined ? undefined : Uint8Array.from(Buffer.from(args.secret, 'hex')),
  publishInfo: !args['no-info'],
});

const routes = {
  'POST /script': async body => {
    if (typeof body.method !== 'string' || typeof body.behavior !== 'object' || body.behavior === null) {
      throw new BadRequest('need {"method": string, "behavior": object}');
    }
    wallet.scripts.set(body.method, body.behavior);
    return { ok: true };
  },
  'POST /reset': async () => {
    wallet.scripts.clear();
    return { ok: true };
  },
  'GET /requests': async () => wallet.requests,
  'DELETE /requests': async () => {
    wallet.requests.length = 0;
    return { ok: true };
  },
  'POST /notify': async body => {
    if (body.raw === undefined && typeof body.notification_type !== 'string') {
      throw new BadRequest('need "notification_type" (or "raw")');
    }
    return wallet.notify(body);
  },
  'POST /publish': async body => {
    if (typeof body.event !== 'object' || body.event === null || !Number.isInteger(body.event.kind)) {
      throw new BadRequest('need {"event": {"kind": int, ...}}');
    }
    const template = { ...body.event };
    if (body.encrypt) template.content = await wallet.encrypt(String(template.content ?? ''), body.encrypt);
    const { event, accepted } = await wallet.publish(template, { wrongKey: !!body.wrong_key });
    return { id: event.id, accepted, event };
  },
  'POST /receive': async body => {
    const amount = body.amount ?? 1000;
    const count = body.count ?? 1;
    const ago = body.ago ?? 0;
    if (!Number.isSafeInteger(ago) || ago < 0) throw new BadRequest('"ago" must be a whole number of seconds');
    if (!Number.isSafeInteger(amount) || amount <= 0) throw new BadRequest('"amount" must be a positive integer');
    if (!Number.isSafeInteger(count) || count < 1 || count > 10000) throw new BadRequest('"count" must be 1 to 10000');
    const booked = [];
    for (let i = 0; i < count; i++) {
      const tx = wallet.ledger.receive(amount, `received ${i + 1} of ${count}`, ago);
      if (body.notify) await wallet.notify({ notification_type: 'payment_received', notification: tx });
      booked.push(tx);
    }
    return booked;
  },
  'POST /settle': async body => {
    if (typeof body.payment_hash !== 'string') throw new BadRequest('need {"payment_hash": string}');
    const tx = wallet.ledger.settle(body.payment_hash);
    if (!tx) throw new BadRequest('no pending incoming invoice with this payment_hash');
    if (body.notify) await wallet.notify({ notification_type: 'payment_received', notification: tx });
    return tx;
  },
  'POST /send': async body => {
    const amount = body.amount ?? 1000;
    const count = body.count ?? 1;
    if (!Number.isSafeInteger(amount) || amount <= 0) throw new BadRequest('"amount" must be a positive integer');
    if (!Number.isSafeInteger(count) || count < 1 || count > 10000) throw new BadRequest('"count" must be 1 to 10000');
    const booked = [];
    for (let i = 0; i < count; i++) {
      const tx = wallet.ledger.send(amount, `sent ${i + 1} of ${count}`);
      if (!tx) throw new BadRequest('not enough funds');
      if (body.notify) await wallet.notify({ notification_type: 'payment_sent', notification: tx });
      booked.push(tx);
    }
    return booked;
  },
  'POST /advertise': async body => {
    if (typeof body.notifications !== 'boolean') throw new BadRequest('"notifications" must be true or false');
    wallet.advertise({ notifications: body.notifications });
    return {};
  },
  'GET /status': async () => wallet.status(),
  'POST /hold/pay': async body => {
    if (typeof body.payment_hash !== 'string') throw new BadRequest('need {"payment_hash": hex}');
    const notification = wallet.ledger.payHold(body.payment_hash);
    if (!notification) throw new BadRequest('no pending hold invoice with this payment hash');
    if (body.notify !== false) await wallet.notify({ notification_type: 'hold_invoice_accepted', notification });
    return notification;
  },
};

const control = controlServer(routes);

control.listen(Number(args['control-port']), '127.0.0.1', async () => {
  await wallet.start();
  process.stdout.write(
    JSON.stringify({
      uri: wallet.uri(),
      control: `http://127.0.0.1:${control.address().port}`,
      wallet_pubkey: wallet.walletPubkey,
      client_pubkey: wallet.clientPubkey,
    }) + '\n',
  );
});

function shutdown() {
  wallet.close();
  control.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
