#!/usr/bin/env node
// The test relay as a process:
//
//   node relay.mjs [--port N] [--auth] [--control-port N] [--keep-ephemeral MS] [--drop-on-connect]
//
// Prints {"url":"ws://127.0.0.1:PORT"} on one stdout line once it listens, and exits on
// SIGTERM or SIGINT. With --auth every EVENT and REQ is refused with an "auth-required:"
// OK/CLOSED until the connection has sent a valid NIP-42 kind 22242 event.
// --keep-ephemeral keeps ephemeral events MS milliseconds and sends them to new subscriptions
// before EOSE, as many public relays do. --drop-on-connect ends each connection right after
// its handshake.
//
// With --control-port (0: ephemeral) the line also has "control":"http://127.0.0.1:PORT",
// a JSON control API on loopback for tests of a misbehaving relay:
//   POST /push    {"text": frame, "count"}                          raw frame to every client
//   POST /push    {"event": {...}, "count", "match", "rehash"}      unchecked EVENT per
//                 matching subscription (every subscription with "match": false; "rehash"
//                 recomputes the id first)                          -> {"clients","frames"}
//   POST /drop    {"subscription", "refuse_ms"}                     cut the connections holding
//                 the subscription (all without it), refuse new ones a while -> {"clients"}
//   POST /lie     {"subscription", "message"}                       answer each REQ of that id
//                 with EOSE then CLOSED and keep it live; no "subscription": stop -> {"clients"}
//   POST /withhold {"kinds": [int]}                                   hold REQs asking only for
//                 those kinds unanswered; held ones the new list leaves out are answered
//                 now ({"kinds": []} releases all)                  -> {"held","released"}
//   POST /push_lines {"file", "from", "count"}                        lines from..from+count-1
//                 of FILE (one signed event each, e.g. from bench/notify_events), each as an
//                 unchecked EVENT per matching subscription: notifications at the rate the
//                 clients read them, without the relay's own signature checks -> {"events","frames"}
//   POST /refuse_auth {"pubkeys": [hex]}                             refuse the AUTH events of
//                 those keys with OK false "restricted:" from now on  -> {"pubkeys"}
//   GET  /status                                                    -> {"clients":[{"subscriptions"}]}
//   GET  /connections  -> {"accepted":[ms after start], "closes":[{"code","subscriptions"}]}
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { BadRequest, controlServer } from './lib/control.mjs';
import { startRelay } from './lib/relay-server.mjs';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    auth: { type: 'boolean', default: false },
    'control-port': { type: 'string' },
    'keep-ephemeral': { type: 'string', default: '0' },
    'drop-on-connect': { type: 'boolean', default: false },
  },
});

let relay;
try {
  relay = await startRelay({
    port: Number(args.port),
    auth: args.auth,
    keepEphemeralMs: Number(args['keep-ephemeral']),
    dropOnConnect: args['drop-on-connect'],
  });
} catch (err) {
  console.error('relay:', err.message);
  process.exit(1);
}

let pushFile = null; // {name, lines}: the file of the last /push_lines, read once
const routes = {
  'POST /push': async body => {
    const { text, event } = body;
    if ((text === undefined) === (event === undefined)) throw new BadRequest('need exactly one of "text" and "event"');
    if (text !== undefined && typeof text !== 'string') throw new BadRequest('"text" must be a string');
    if (event !== undefined && (typeof event !== 'object' || event === null)) throw new BadRequest('"event" must be an object');
    const count = body.count ?? 1;
    if (!Number.isInteger(count) || count < 0) throw new BadRequest('"count" must be a non-negative integer');
    return relay.push({ text, event, count, match: body.match ?? true, rehash: !!body.rehash });
  },
  'POST /drop': async body => {
    const { subscription } = body;
    if (subscription !== undefined && typeof subscription !== 'string') throw new BadRequest('"subscription" must be a string');
    const refuseMs = body.refuse_ms ?? 0;
    if (!Number.isInteger(refuseMs) || refuseMs < 0) throw new BadRequest('"refuse_ms" must be a non-negative integer');
    return relay.drop({ subscription, refuseMs });
  },
  'POST /lie': async body => {
    const { subscription, message } = body;
    if (subscription !== undefined && typeof subscription !== 'string') throw new BadRequest('"subscription" must be a string');
    if (message !== undefined && typeof message !== 'string') throw new BadRequest('"message" must be a string');
    return relay.lie({ subscription, message });
  },
  'POST /withhold': async body => {
    const { kinds } = body;
    if (!Array.isArray(kinds) || !kinds.every(Number.isInteger)) throw new BadRequest('"kinds" must be an array of integers');
    return relay.withhold({ kinds });
  },
  'POST /push_lines': async body => {
    const { file, from = 0, count = 1 } = body;
    if (typeof file !== 'string') throw new BadRequest('"file" must be a string');
    if (!Number.isInteger(from) || from < 0 || !Number.isInteger(count) || count < 0) {
      throw new BadRequest('"from" and "count" must be non-negative integers');
    }
    if (pushFile?.name !== file) pushFile = { name: file, lines: fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) };
    const lines = pushFile.lines.slice(from, from + count);
    let frames = 0;
    for (const line of lines) frames += (await relay.push({ event: JSON.parse(line) })).frames;
    return { events: lines.length, frames };
  },
  'POST /refuse_auth': async body => {
    const { pubkeys } = body;
    if (!Array.isArray(pubkeys) || !pubkeys.every(k => typeof k === 'string')) throw new BadRequest('"pubkeys" must be an array of strings');
    return relay.refuseAuth({ pubkeys });
  },
  'GET /status': async () => relay.status(),
  'GET /connections': async () => relay.connections(),
};

async function startControl(port) {
  const server = controlServer(routes);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return `http://127.0.0.1:${server.address().port}`;
}

const ready = { url: relay.url };
if (args['control-port'] !== undefined) {
  try {
    ready.control = await startControl(Number(args['control-port']));
  } catch (err) {
    console.error('relay: control:', err.message);
    process.exit(1);
  }
}
process.stdout.write(JSON.stringify(ready) + '\n');

async function shutdown() {
  setTimeout(() => process.exit(0), 500).unref();
  await relay.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
