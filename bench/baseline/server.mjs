#!/usr/bin/env node
// The baseline ostrand is measured against: the least one can write in Node to offer
// GET /balance over HTTP for an NWC wallet, Express in front of @getalby/sdk's NWCClient.
//
//   NWC_URI=nostr+walletconnect://... node server.mjs [--port N]
//
// Prints {"port":N} on one stdout line once it listens on 127.0.0.1; exits on SIGTERM/SIGINT.
import { parseArgs } from 'node:util';
import WebSocket from 'ws';
import express from 'express';
import { NWCClient } from '@getalby/sdk/nwc';

// Node 20 has no global WebSocket; the SDK's relay pool looks for one.
globalThis.WebSocket ??= WebSocket;

const { values: args } = parseArgs({ options: { port: { type: 'string', default: '0' } } });
const client = new NWCClient({ nostrWalletConnectUrl: process.env.NWC_URI });

const app = express();
app.get('/balance', async (_req, res) => {
  try {
    const { balance } = await client.getBalance();
    res.json({ balance_msats: balance, balance_sats: Math.floor(balance / 1000) });
  } catch (err) {
    res.status(500).json({ error: String(err?.message ?? err) });
  }
});

const server = app.listen(Number(args.port), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

function shutdown() {
  client.close();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
