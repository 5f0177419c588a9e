#!/usr/bin/env node
// The soak driver behind bench/soak (which builds the Release ostrand first; run that, not
// this). Starts the test relay, the test wallet and ostrand on 127.0.0.1 and keeps ostrand
// busy for a long, bounded run: mixed requests over every endpoint through a keep-alive agent
// at a fixed concurrency, many event streams held open all along, and a numbered notification
// through the wallet's control API at a fixed interval. Then it judges:
//   - every answer is a 200 of the expected shape, or carries the wallet's own error;
//   - every stream received every notification exactly once and in the order the relay
//     passed them on (seen by a subscription of the driver's own on the relay);
//   - ostrand's VmRSS at the end is at most 10% above its level after the warm-up (the first
//     sample taken once --warmup-fraction of the requests have been answered).
//
//   node bench/soak.mjs --ostrand BIN [--requests N] [--streams N] [--interval-ms MS]
//                       [--concurrency N] [--max-minutes M] [--sample-s S] [--json FILE]
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  endChildrenOnExit,
  httpRequest,
  killAllNow,
  peersDir,
  printTable,
  rssKiB,
  sleep,
  startOstrand,
  startRelay,
  startWallet,
  stopChild,
} from './lib/harness.mjs';
import { ENDPOINTS, NumberedEvents, WHEEL, classifyAnswer, judgeDelivery } from './lib/soak-checks.mjs';

const { values: args } = parseArgs({
  options: {
    ostrand: { type: 'string' },
    requests: { type: 'string', default: '200000' },
    streams: { type: 'string', default: '200' },
    'interval-ms': { type: 'string', default: '100' },
    concurrency: { type: 'string', default: '32' },
    'max-minutes': { type: 'string', default: '100' },
    'sample-s': { type: 'string', default: '5' },
    'warmup-fraction': { type: 'string', default: '0.1' },
    json: { type: 'string' },
  },
});

const log = (...a) => console.error('[soak]', ...a);
const fail = msg => {
  console.error(`soak.mjs: ${msg}`);
  process.exit(2);
};
const positive = (name, { integer = true } = {}) => {
  const v = Number(args[name]);
  if (!Number.isFinite(v) || v <= 0 || (integer && !Number.isInteger(v))) fail(`--${name} takes a positive ${integer ? 'integer' : 'number'}`);
  return v;
};
if (!args.ostrand) fail('--ostrand is required');
const REQUESTS = positive('requests');
const STREAMS = positive('streams');
const INTERVAL_MS = positive('interval-ms');
const CONCURRENCY = positive('concurrency');
const MAX_MS = positive('max-minutes', { integer: false }) * 60000;
const SAMPLE_MS = positive('sample-s', { integer: false }) * 1000;
const WARMUP_FRACTION = positive('warmup-fraction', { integer: false });
if (WARMUP_FRACTION >= 1) fail('--warmup-fraction must be below 1');
const RSS_GROWTH_LIMIT = 0.1; // end at most 10% above the level after the warm-up
const DRAIN_MS = 60000; // how long the relay and the streams get to take in the last notifications
const WALLET_LOG_EVERY = 10000; // the test wallet's request log is emptied this often

endChildrenOnExit(log);
const WebSocket = createRequire(path.join(peersDir, 'package.json'))('ws');

// ---- event streams ----

// One GET /events stream, read by a NumberedEvents.
class Stream {
  constructor(port, index) {
    this.index = index;
    this.events = new NumberedEvents();
    this.ended = null; // why the stream ended before the driver closed it
    this.closing = false;
    this.ready = new Promise((resolve, reject) => {
      this.req = http.get({ host: '127.0.0.1', port, path: '/events', agent: false }, res => {
        if (res.statusCode !== 200 || !String(res.headers['content-type']).startsWith('text/event-stream')) {
          reject(new Error(`stream ${index}: GET /events answered ${res.statusCode} ${res.headers['content-type']}`));
          res.resume();
          return;
        }
        res.setEncoding('utf8');
        res.on('data', chunk => this.events.take(chunk));
        res.on('close', () => {
          if (!this.closing) this.ended ??= 'closed by ostrand';
        });
        resolve();
      });
      this.req.on('error', err => {
        if (!this.closing) this.ended ??= err.message;
        reject(err);
      });
    });
  }

  get got() {
    return this.events.got;
  }

  close() {
    this.closing = true;
    this.req.destroy();
  }
}

// A subscription of the driver's own on the relay for the wallet's notifications (kind 23196
// and 23197 to the client's key): the order in which the relay passes them on, which is the
// order ostrand gets them in over its own connection.
function watchRelay(url, clientPubkey) {
  const watch = { ids: [], ready: null, ws: new WebSocket(url) };
  watch.ready = new Promise((resolve, reject) => {
    watch.ws.on('open', () => watch.ws.send(JSON.stringify(['REQ', 'soak', { kinds: [23196, 23197], '#p': [clientPubkey], limit: 0 }])));
    watch.ws.on('message', data => {
      const msg = JSON.parse(data.toString());
      if (msg[0] === 'EVENT' && msg[1] === 'soak') watch.ids.push(msg[2].id);
      else if (msg[0] === 'EOSE') resolve();
      else if (msg[0] === 'CLOSED') reject(new Error(`the relay closed the watch: ${msg[2]}`));
    });
    watch.ws.on('error', reject);
  });
  return watch;
}

// ---- the run ----

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function main() {
  const started = Date.now();
  const deadline = started + MAX_MS;
  log(`relay, wallet, ostrand; ${REQUESTS} requests at concurrency ${CONCURRENCY}, ${STREAMS} streams, ` +
    `a notification every ${INTERVAL_MS} ms, at most ${MAX_MS / 60000} min`);
  const relay = await startRelay();
  const wallet = await startWallet(relay.url);
  const ostrand = await startOstrand(args.ostrand, wallet.uri);
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  const rss = []; // {t_s, answered, kib}
  const sample = () => {
    try {
      rss.push({ t_s: (Date.now() - started) / 1000, answered, kib: rssKiB(ostrand.pid) });
    } catch {} // ostrand is gone; the liveness verdict says so
  };

  // The streams, all open before the first notification.
  const streams = [];
  for (let i = 0; i < STREAMS; i++) streams.push(new Stream(ostrand.port, i));
  await Promise.all(streams.map(s => s.ready));
  log(`${STREAMS} event streams open`);

  // An invoice to pay before any has been made by the mix.
  const first = await httpRequest(ostrand.port, 'POST', '/invoice', { amount_sats: 1, description: 'soak first' });
  if (first.status !== 200) throw new Error(`POST /invoice answered ${first.status} ${first.body}`);
  const hashes = [JSON.parse(first.body).payment_hash];
  const unpaid = [JSON.parse(first.body).invoice];
  const fallbackInvoice = unpaid[0];

  let answered = 0;
  sample();
  const sampler = setInterval(sample, SAMPLE_MS);

  // Notifications: numbered from 1, one every INTERVAL_MS, each sent without waiting for the
  // previous one (the wallet answers /notify only once the relay has taken the event, which
  // on a busy relay takes longer than the interval), but never more than
  // MAX_NOTIFY_IN_FLIGHT unanswered: beyond that the schedule waits, so that the peers'
  // queues stay short. Each answer names the event's id.
  const { client_pubkey: clientPubkey } = await wallet.call('GET', '/status');
  const watch = watchRelay(relay.url, clientPubkey);
  await watch.ready;
  const idToN = new Map();
  const notifier = { sent: 0, answered: 0, failures: 0, firstFailure: null, skipped: 0, stop: false, inFlight: 0 };
  const MAX_NOTIFY_IN_FLIGHT = 50;
  // The control server closes a keep-alive connection after 5 s idle; the agent drops its
  // own idle ones after 2 s, before they can be found closed on reuse.
  const notifyAgent = new http.Agent({ keepAlive: true, maxSockets: MAX_NOTIFY_IN_FLIGHT, timeout: 2000 });
  const notifyOne = async n => {
    ++notifier.inFlight;
    const body = {
      notification_type: 'payment_received',
      notification: {
        type: 'incoming',
        state: 'settled',
        invoice: 'lnbc10n1soak',
        description: `soak ${n}`,
        preimage: n.toString(16).padStart(64, '0'),
        payment_hash: (n + 1e9).toString(16).padStart(64, '0'),
        amount: n * 1000,
        fees_paid: 0,
        created_at: Math.floor(Date.now() / 1000),
        settled_at: Math.floor(Date.now() / 1000),
      },
    };
    // A request that still finds its reused connection closed was never read: it goes again
    // on a connection of its own.
    const send = agent => httpRequest(wallet.control, 'POST', '/notify', body, { agent });
    const r = await send(notifyAgent)
      .catch(err => (err.reusedSocket && err.code === 'ECONNRESET' ? send(false) : Promise.reject(err)))
      .catch(err => ({ status: 0, body: err.message }));
    --notifier.inFlight;
    if (r.status === 200) {
      ++notifier.answered;
      idToN.set(JSON.parse(r.body).id, n);
    } else {
      ++notifier.failures;
      notifier.firstFailure ??= `${n}: ${r.status} ${r.body}`;
    }
  };
  const notifyLoop = (async () => {
    const t0 = Date.now();
    const pending = [];
    for (let n = 1; ; n++) {
      const wait = t0 + n * INTERVAL_MS - Date.now();
      if (wait > 0) await sleep(wait);
      if (notifier.stop) break;
      // A wallet that stops answering does not pile up requests without end.
      while (notifier.inFlight >= MAX_NOTIFY_IN_FLIGHT && !notifier.stop) await sleep(INTERVAL_MS);
      if (notifier.stop) break;
      notifier.sent = n;
      pending.push(notifyOne(n));
      if (pending.length > 4 * MAX_NOTIFY_IN_FLIGHT) await Promise.all(pending.splice(0, pending.length - MAX_NOTIFY_IN_FLIGHT));
    }
    await Promise.all(pending);
  })();

  // The requests.
  const perKind = {};
  for (const k of Object.keys(ENDPOINTS)) perKind[k] = { count: 0, ok: 0, wallet_errors: {}, faults: 0, ms: [] };
  const faults = []; // the first few, for the report
  let faultCount = 0;
  let issued = 0;
  let warmup = null;
  const warmupAt = Math.max(1, Math.round(REQUESTS * WARMUP_FRACTION));
  let stoppedByTime = false;

  const recordFault = (kind, what) => {
    ++faultCount;
    ++perKind[kind].faults;
    if (faults.length < 20) faults.push({ endpoint: ENDPOINTS[kind], at: answered, what });
  };

  async function one(i) {
    const kind = WHEEL[i % WHEEL.length];
    const sent = {};
    let method = 'GET';
    let p;
    let body;
    if (kind === 'balance') p = '/balance';
    else if (kind === 'info') p = '/info';
    else if (kind === 'transactions') p = '/transactions?limit=5';
    else if (kind === 'invoice') {
      method = 'POST';
      p = '/invoice';
      body = { amount_sats: 1, description: `soak invoice ${i}` };
    } else if (kind === 'lookup') {
      sent.hash = hashes[Math.floor(Math.random() * hashes.length)];
      p = `/invoice/${sent.hash}`;
    } else {
      method = 'POST';
      p = '/pay';
      body = { invoice: unpaid.pop() ?? fallbackInvoice };
    }
    const t0 = performance.now();
    let r;
    try {
      r = await httpRequest(ostrand.port, method, p, body, { agent, timeoutMs: 90000 });
    } catch (err) {
      recordFault(kind, `no answer${err.reusedSocket ? ' on a reused connection' : ''}: ${err.message}`);
      return;
    } finally {
      ++answered;
      perKind[kind].count++;
    }
    perKind[kind].ms.push(performance.now() - t0);
    const c = classifyAnswer(kind, r.status, r.body, sent);
    if (c.fault) return recordFault(kind, c.fault);
    if (c.wallet) {
      const errors = perKind[kind].wallet_errors;
      errors[c.wallet] = (errors[c.wallet] ?? 0) + 1;
      return;
    }
    ++perKind[kind].ok;
    if (kind === 'invoice') {
      hashes.push(c.body.payment_hash);
      unpaid.push(c.body.invoice);
      if (unpaid.length > 1000) unpaid.shift();
    }
  }

  let lastLog = Date.now();
  let lastAnswered = 0;
  let nextWalletClear = WALLET_LOG_EVERY;
  async function worker() {
    while (issued < REQUESTS) {
      if (Date.now() >= deadline) {
        stoppedByTime = true;
        return;
      }
      const i = issued++;
      await one(i);
      if (answered >= warmupAt && !warmup) {
        sample();
        warmup = { ...rss[rss.length - 1] };
        log(`warm-up done after ${answered} requests: RSS ${(warmup.kib / 1024).toFixed(1)} MiB`);
      }
      if (answered >= nextWalletClear) {
        nextWalletClear += WALLET_LOG_EVERY;
        wallet.call('DELETE', '/requests').catch(err => log(`emptying the wallet's request log: ${err.message}`));
      }
      if (Date.now() - lastLog >= 30000) {
        const now = Date.now();
        const fewest = Math.min(...streams.map(s => s.got.length));
        log(`${answered}/${REQUESTS} answered (${(((answered - lastAnswered) * 1000) / (now - lastLog)).toFixed(1)} req/s), ` +
          `${faultCount} faults, ${notifier.sent} notifications sent, ${watch.ids.length} passed on by the relay, every stream has >= ${fewest}, ` +
          `RSS ${((rss[rss.length - 1]?.kib ?? NaN) / 1024).toFixed(1)} MiB`);
        lastLog = now;
        lastAnswered = answered;
      }
    }
  }
  const t0 = Date.now();
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  const requestSeconds = (Date.now() - t0) / 1000;
  log(`${answered} requests answered in ${requestSeconds.toFixed(0)} s${stoppedByTime ? ' (stopped at the time bound)' : ''}`);

  // Every notification reaches the relay and every stream, or the drain time runs out.
  notifier.stop = true;
  await notifyLoop;
  const drainUntil = Date.now() + DRAIN_MS;
  while (Date.now() < drainUntil && (watch.ids.length < notifier.answered || streams.some(s => s.got.length < watch.ids.length && !s.ended))) {
    await sleep(100);
  }
  sample();
  const final = rss[rss.length - 1];
  clearInterval(sampler);
  const alive = ostrand.child.exitCode === null && ostrand.child.signalCode === null;
  for (const s of streams) s.close();
  watch.ws.terminate();
  agent.destroy();
  notifyAgent.destroy();

  // The reference: the numbers in the order the relay passed the events on.
  const order = watch.ids.map(id => idToN.get(id));
  let inNumberOrder = true;
  for (let i = 1; i < order.length; i++) if (!(order[i] > order[i - 1])) inNumberOrder = false;
  const delivery = {
    notifications_sent: notifier.sent,
    notify_answered: notifier.answered,
    notify_failures: notifier.failures,
    notify_first_failure: notifier.firstFailure,
    passed_on_by_relay: order.length,
    unknown_at_relay: order.filter(n => n === undefined).length,
    relay_order_is_number_order: inNumberOrder,
    streams: STREAMS,
    complete_streams: 0,
    missing: 0,
    repeated: 0,
    backwards: 0,
    unknown: 0,
    malformed: 0,
    ended_early: 0,
    keep_alive_comments: 0,
    problems: [],
  };
  for (const s of streams) {
    const j = judgeDelivery(s.got, order);
    const clean = j.clean && s.events.malformed === 0 && !s.ended;
    if (clean) ++delivery.complete_streams;
    delivery.missing += j.missing;
    delivery.repeated += j.repeated;
    delivery.backwards += j.backwards;
    delivery.unknown += j.unknown;
    delivery.malformed += s.events.malformed;
    delivery.keep_alive_comments += s.events.comments;
    if (s.ended) ++delivery.ended_early;
    if (!clean && delivery.problems.length < 10) {
      delivery.problems.push({ stream: s.index, received: s.got.length, ...j, first_malformed: s.events.firstMalformed, ended: s.ended });
    }
  }

  await stopChild(ostrand.child);
  await stopChild(wallet.child);
  await stopChild(relay.child);

  const endpoints = {};
  for (const [k, v] of Object.entries(perKind)) {
    const ms = v.ms.sort((a, b) => a - b);
    endpoints[ENDPOINTS[k]] = { count: v.count, ok: v.ok, wallet_errors: v.wallet_errors, faults: v.faults, p50_ms: quantile(ms, 0.5), p99_ms: quantile(ms, 0.99) };
  }
  const kibs = rss.map(x => x.kib);
  // Least-squares slope of RSS over requests answered, after the warm-up, per 10,000 requests.
  const after = warmup ? rss.filter(x => x.answered >= warmup.answered) : [];
  let slope = NaN;
  if (after.length >= 3) {
    const mx = after.reduce((a, x) => a + x.answered, 0) / after.length;
    const my = after.reduce((a, x) => a + x.kib, 0) / after.length;
    const sxy = after.reduce((a, x) => a + (x.answered - mx) * (x.kib - my), 0);
    const sxx = after.reduce((a, x) => a + (x.answered - mx) ** 2, 0);
    if (sxx > 0) slope = (sxy / sxx) * 10000;
  }
  return {
    date: new Date(started).toISOString(),
    settings: { requests: REQUESTS, streams: STREAMS, interval_ms: INTERVAL_MS, concurrency: CONCURRENCY, max_minutes: MAX_MS / 60000, sample_s: SAMPLE_MS / 1000, warmup_fraction: WARMUP_FRACTION },
    answered,
    stopped_by_time: stoppedByTime,
    request_seconds: requestSeconds,
    rps: answered / requestSeconds,
    faults: faultCount,
    first_faults: faults,
    endpoints,
    delivery,
    ostrand_alive_at_end: alive,
    rss: {
      warmup_definition: `first sample once ${warmupAt} requests (${WARMUP_FRACTION * 100}%) were answered`,
      start_kib: rss[0]?.kib,
      warmup_kib: warmup?.kib ?? null,
      warmup_answered: warmup?.answered ?? null,
      final_kib: final?.kib,
      min_kib: Math.min(...kibs),
      max_kib: Math.max(...kibs),
      growth: warmup ? final.kib / warmup.kib - 1 : null,
      slope_kib_per_10k_requests: slope,
      samples: rss,
    },
    elapsed_s: (Date.now() - started) / 1000,
  };
}

// ---- the verdicts ----

function table(r) {
  const rows = [];
  const row = (bench, figure, value, target, holds) => rows.push({ bench, figure, value, target, holds });
  const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
  const mib = kib => `${f(kib / 1024, 1)} MiB`;
  const d = r.delivery;

  row('soak', 'requests answered', `${r.answered} of ${r.settings.requests}${r.stopped_by_time ? ' (time bound reached)' : ''}`,
    'all', r.answered === r.settings.requests);
  row('soak', 'answers neither 200 of the expected shape nor a wallet error', `${r.faults}`, '0', r.faults === 0);
  for (const [name, e] of Object.entries(r.endpoints)) {
    const werr = Object.entries(e.wallet_errors).map(([text, n]) => `${n} x "${text}"`).join(', ');
    row('soak', `  ${name}`, `${e.count} (${e.ok} ok${werr ? `, wallet: ${werr}` : ''}${e.faults ? `, ${e.faults} faults` : ''}); p50/p99 ${f(e.p50_ms, 0)}/${f(e.p99_ms, 0)} ms`, '-', null);
  }
  row('soak', 'requests per second; time of the request phase', `${f(r.rps, 1)} req/s; ${f(r.request_seconds / 60, 1)} min`, '-', null);
  const relayOk = d.notify_failures === 0 && d.unknown_at_relay === 0 && d.passed_on_by_relay === d.notify_answered;
  row('soak', `notifications sent (1 per ${r.settings.interval_ms} ms); passed on by the relay`,
    `${d.notifications_sent} (${f(d.notifications_sent / r.request_seconds, 1)}/s); ${d.passed_on_by_relay}${d.relay_order_is_number_order ? ' in the order of their numbers' : ' (not in the order of their numbers)'}` +
      (d.notify_failures ? `; ${d.notify_failures} /notify failed` : ''),
    'all', relayOk && d.notifications_sent > 0);
  row('soak', `each of ${d.streams} streams got every notification once, in the relay's order`,
    `${d.complete_streams}/${d.streams} streams` +
      (d.missing + d.repeated + d.backwards + d.unknown + d.malformed + d.ended_early
        ? ` (missing ${d.missing}, repeated ${d.repeated}, out of order ${d.backwards}, unknown ${d.unknown}, malformed ${d.malformed}, ended early ${d.ended_early})`
        : ''),
    'all', d.passed_on_by_relay > 0 && d.complete_streams === d.streams);
  const x = r.rss;
  row('soak', `ostrand VmRSS: end vs after warm-up (${x.warmup_answered ?? '-'} requests)`,
    `${mib(x.final_kib)} vs ${mib(x.warmup_kib)} (${x.growth === null ? 'n/a' : `${x.growth >= 0 ? '+' : ''}${f(x.growth * 100, 1)}%`})`,
    '<= +10%', x.growth !== null && x.growth <= RSS_GROWTH_LIMIT);
  row('soak', '  VmRSS series', `start ${mib(x.start_kib)}, min ${mib(x.min_kib)}, max ${mib(x.max_kib)}, ` +
    `${f(x.slope_kib_per_10k_requests, 1)} KiB per 10k requests after warm-up, ${x.samples.length} samples`, '-', null);
  row('soak', 'ostrand running at the end', r.ostrand_alive_at_end ? 'yes' : 'no', 'yes', r.ostrand_alive_at_end);
  row('soak', 'total time', `${f(r.elapsed_s / 60, 1)} min`, '-', null);
  return rows;
}

try {
  const results = await main();
  const rows = table(results);
  results.table = rows;
  process.stdout.write(`\n${printTable(rows)}\n\n`);
  const failed = rows.filter(x => x.holds === false).length;
  process.stdout.write(`${rows.filter(x => x.holds === true).length} verdicts hold, ${failed} do not; ran in ${results.elapsed_s.toFixed(0)} s\n`);
  for (const fault of results.first_faults) process.stdout.write(`fault: ${JSON.stringify(fault)}\n`);
  for (const p of results.delivery.problems) process.stdout.write(`stream: ${JSON.stringify(p)}\n`);
  if (args.json) fs.writeFileSync(args.json, JSON.stringify(results, null, 2) + '\n');
  killAllNow();
  process.exit(failed ? 1 : 0);
} catch (err) {
  console.error('soak failed:', err?.stack ?? err);
  killAllNow();
  process.exit(2);
}
