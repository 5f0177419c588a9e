#!/usr/bin/env node
// The test relay as a process:
//
//   node relay.mjs [--port N] [--auth]
//
// Prints {"url":"ws://127.0.0.1:PORT"} on one stdout line once it listens, and exits on
// SIGTERM or SIGINT. With --auth every EVENT and REQ is refused with an "auth-required:"
// OK/CLOSED until the connection has sent a valid NIP-42 kind 22242 event.
import { parseArgs } from 'node:util';
import { startRelay } from './lib/relay-server.mjs';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    auth: { type: 'boolean', default: false },
  },
});

let relay;
try {
  relay = await startRelay({ port: Number(args.port), auth: args.auth });
} catch (err) {
  console.error('relay:', err.message);
  process.exit(1);
}
process.stdout.write(JSON.stringify({ url: relay.url }) + '\n');

async function shutdown() {
  setTimeout(() => process.exit(0), 500).unref();
  await relay.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
