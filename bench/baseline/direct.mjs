#!/usr/bin/env node
// get_balance straight through @getalby/sdk's NWCClient, one at a time: the latency an
// application has without ostrand in between.
//
//   NWC_URI=nostr+walletconnect://... node direct.mjs --requests N [--warmup N] [--max-seconds S]
//
// Prints one JSON line: {"requests","ok","errors","elapsed_s","p50_ms","p99_ms",...}.
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import { NWCClient } from '@getalby/sdk/nwc';

globalThis.WebSocket ??= WebSocket;

const { values: args } = parseArgs({
  options: {
    requests: { type: 'string', default: '200' },
    warmup: { type: 'string', default: '20' },
    'max-seconds': { type: 'string', default: '60' },
    expect: { type: 'string', default: '' },
  },
});
const client = new NWCClient({ nostrWalletConnectUrl: process.env.NWC_URI });
const deadline = Date.now() + Number(args['max-seconds']) * 1000;

async function one() {
  const started = process.hrtime.bigint();
  const { balance } = await client.getBalance();
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { ms, ok: args.expect === '' || String(balance) === args.expect };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.round((p / 100) * (sorted.length - 1)))];
}

for (let i = 0; i < Number(args.warmup) && Date.now() < deadline; ++i) await one().catch(() => {});

const latencies = [];
let ok = 0;
let errors = 0;
let firstError = '';
const start = process.hrtime.bigint();
for (let i = 0; i < Number(args.requests) && Date.now() < deadline; ++i) {
  try {
    const r = await one();
    latencies.push(r.ms);
    if (r.ok) ++ok;
    else ++errors;
  } catch (err) {
    ++errors;
    firstError ||= String(err?.message ?? err);
  }
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
latencies.sort((a, b) => a - b);
process.stdout.write(
  JSON.stringify({
    requests: Number(args.requests),
    finished: ok + errors,
    ok,
    errors,
    elapsed_s: elapsed,
    mean_ms: latencies.reduce((a, b) => a + b, 0) / Math.max(1, latencies.length),
    p50_ms: percentile(latencies, 50),
    p99_ms: percentile(latencies, 99),
    max_ms: percentile(latencies, 100),
    first_error: firstError,
  }) + '\n',
);
client.close();
process.exit(0);
