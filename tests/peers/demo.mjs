#!/usr/bin/env node
// Demo mode: a relay and a wallet in one process, with a small lived-in history, for trying
// the service by hand.
//
//   node demo.mjs [--port N] [--encryption nip44|nip04|both] [--interval SECONDS]
//
// Prints {"uri": "...", "relay": "ws://..."} on one line, then keeps running until SIGINT or
// SIGTERM. Every --interval seconds (default 30) someone pays the wallet and it sends a
// payment_received notification; each pay_invoice it serves is followed by payment_sent.
import { parseArgs } from 'node:util';
import { Ledger } from './lib/ledger.mjs';
import { WalletService } from './lib/wallet-service.mjs';
import { startRelay } from './lib/relay-server.mjs';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    encryption: { type: 'string', default: 'both' },
    interval: { type: 'string', default: '30' },
  },
});

const relay = await startRelay({ port: Number(args.port) });
const { url } = relay;

const ledger = new Ledger({ balanceMsats: 1_234_000 });
const wallet = new WalletService({ relays: [url], encryption: args.encryption, ledger });
await wallet.start();

// Payments the wallet makes are announced like a real wallet does.
const pay = ledger.pay_invoice.bind(ledger);
ledger.pay_invoice = params => {
  const answer = pay(params);
  if (answer.result) {
    const tx = ledger.lastPayment();
    setTimeout(() => wallet.notify({ notification_type: 'payment_sent', notification: tx }).catch(() => {}), 100);
  }
  return answer;
};

const payers = [
  [21_000, 'Zap from a friend'],
  [5_000, 'Thanks for the podcast'],
  [150_000, 'Sticker order #42'],
  [1_000, 'Tip'],
  [64_000, 'Split bill: dinner'],
];
let next = 0;
const timer = setInterval(
  () => {
    const [amount, description] = payers[next++ % payers.length];
    const notification = ledger.receive(amount, description);
    wallet.notify({ notification_type: 'payment_received', notification }).catch(() => {});
  },
  Math.max(1, Number(args.interval) || 30) * 1000,
);

process.stdout.write(JSON.stringify({ uri: wallet.uri(), relay: url }) + '\n');

function shutdown() {
  clearInterval(timer);
  wallet.close();
  relay.close().finally(() => process.exit(0));
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
