#!/usr/bin/env node
// The benchmark driver behind bench/run (which builds the tools and installs the baseline
// first; run that, not this). Starts the test relay and wallet service, ostrand, the Express
// baseline and the load generator on 127.0.0.1, measures, and prints the table.
//
//   node bench/run.mjs --ostrand BIN --load BIN --crypto-bench BIN [--json FILE] [--quick]
//
// Every child is recorded in $OSTRAND_BENCH_PIDFILE (when set) and ended by its own PID
// when this process ends, whatever the reason (lib/harness.mjs, shared with soak.mjs).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';
import {
  BALANCE,
  EXPECT,
  baseEnv,
  benchDir as here,
  connectionsTo,
  cpuSeconds,
  endChildrenOnExit,
  killAllNow,
  marked,
  printTable,
  profile,
  runSeconds,
  runTool,
  rssKiB,
  sleep,
  startReady,
  startRelay,
  startWallet,
  startOstrand as startOstrandBin,
  stopChild,
  track,
  waitForBalance,
} from './lib/harness.mjs';

const baselineDir = path.join(here, 'baseline');

const { values: args } = parseArgs({
  options: {
    ostrand: { type: 'string' },
    load: { type: 'string' },
    'crypto-bench': { type: 'string' },
    json: { type: 'string' },
    quick: { type: 'boolean', default: false },
    only: { type: 'string' },
  },
});
// --only cost,latency,baseline,inflight,fanout: run just those (and what they compare with).
const GROUPS = ['cost', 'latency', 'baseline', 'inflight', 'fanout'];
const only = args.only ? args.only.split(',').map(x => x.trim()) : GROUPS;
for (const g of only) {
  if (!GROUPS.includes(g)) {
    console.error(`run.mjs: --only takes ${GROUPS.join(',')}`);
    process.exit(2);
  }
}
const want = (...groups) => groups.some(g => only.includes(g));
for (const need of ['ostrand', 'load', 'crypto-bench']) {
  if (!args[need]) {
    console.error(`run.mjs: --${need} is required`);
    process.exit(2);
  }
}

// Sizes of the runs; --quick shrinks them for a smoke test of the harness itself. The loaded
// runs are sized from the throughput of the warm-up (the relay and wallet in Node set the
// pace, and it changes with the machine's load) so that each finishes in about RUN_SECONDS
// rather than ending at its time limit with requests still out, whose CPU would then count
// against the finished ones.
const scale = args.quick ? 0.1 : 1;
const n = x => Math.max(10, Math.round(x * scale));
const RUN_SECONDS = args.quick ? 4 : 25;
const SIZES = {
  warmup: n(300),
  c1: n(600),
  direct: n(400),
  inflight: args.quick ? 200 : 1000,
  streams: args.quick ? 1000 : 10000,
};
// Requests for a run at `connections` given the warm-up's rate: at least two per connection.
const sized = (rps, connections) => Math.max(2 * connections, Math.round(rps * RUN_SECONDS));
const log = (...a) => console.error('[bench]', ...a);
endChildrenOnExit(log);

// ---- the services under test ----

const startOstrand = uri => startOstrandBin(args.ostrand, uri);

async function startBaseline(uri) {
  const { child, info } = await startReady('baseline', 'node', [path.join(baselineDir, 'server.mjs'), '--port', '0'], {
    env: { ...baseEnv(), NWC_URI: uri },
    cwd: baselineDir,
  });
  await waitForBalance(info.port);
  return { child, port: info.port, pid: child.pid };
}

// ---- running the load generator ----

// GETs /balance through `target` with `connections` connections; adds the target's CPU
// per finished request, in microseconds.
async function loadRun(target, connections, requests, maxSeconds = 45, profileName = null) {
  const endProfile = profileName ? await profile(target.pid, profileName) : async () => {};
  const cpu0 = cpuSeconds(target.pid);
  const run0 = runSeconds(target.pid);
  const r = await runTool(args.load, [
    '--port', String(target.port),
    '--path', '/balance',
    '--connections', String(connections),
    '--requests', String(requests),
    '--expect', EXPECT,
    '--max-seconds', String(maxSeconds),
  ]);
  const cpu = cpuSeconds(target.pid) - cpu0;
  const run = runSeconds(target.pid) - run0;
  const syscalls = await endProfile();
  if (Number.isFinite(syscalls) && r.finished > 0) {
    r.syscalls_per_req = syscalls / r.finished;
    log(`  c=${connections}: ${r.syscalls_per_req.toFixed(1)} system calls per request (strace -c)`);
  }
  r.cpu_s = cpu;
  r.cpu_us_per_req = r.finished > 0 ? (cpu * 1e6) / r.finished : NaN;
  r.sched_us_per_req = r.finished > 0 ? (run * 1e6) / r.finished : NaN;
  log(
    `  c=${connections}: ${r.ok}/${requests} ok in ${r.elapsed_s.toFixed(2)} s, ${r.rps.toFixed(0)} req/s, ` +
      `p50 ${r.p50_ms.toFixed(2)} ms, p99 ${r.p99_ms.toFixed(2)} ms, CPU ${r.cpu_us_per_req.toFixed(0)} us/req`,
  );
  if (r.first_bad) log(`  first bad answer: ${r.first_bad}`);
  return r;
}

// ---- the benchmarks ----

function cryptoFloor() {
  log('crypto micro-benchmarks');
  const out = execFileSync(
    args['crypto-bench'],
    ['--benchmark_format=json', `--benchmark_min_time=${args.quick ? 0.05 : 0.3}`],
    { maxBuffer: 16 << 20, env: marked(baseEnv()) },
  ).toString();
  const report = JSON.parse(out);
  const us = {};
  const toUs = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };
  for (const b of report.benchmarks) us[b.name] = b.cpu_time * toUs[b.time_unit];
  const parts = ['Sign', 'Verify', 'Nip44EncryptRequest', 'Nip44DecryptResponse', 'EventIdRequest', 'EventIdResponse'];
  for (const p of parts) if (!(p in us)) throw new Error(`crypto_bench did not report ${p}`);
  const floor = parts.reduce((sum, p) => sum + us[p], 0);
  log(`  floor ${floor.toFixed(1)} us = ${parts.map(p => `${p} ${us[p].toFixed(1)}`).join(' + ')}`);
  return { us, floor_us: floor };
}

async function main() {
  const started = Date.now();
  const results = {
    date: new Date().toISOString(),
    quick: args.quick,
    sizes: SIZES,
    worker_threads: process.env.OSTRAND_WORKER_THREADS ?? 'one per CPU',
    ops_listener: process.env.OSTRAND_OPS_PORT === undefined ? 'off' : `port ${process.env.OSTRAND_OPS_PORT}`,
    store: process.env.OSTRAND_DATABASE_URL === undefined ? 'off' : process.env.OSTRAND_DATABASE_URL.split(':')[0],
  };
  log(`ostrand worker threads: ${results.worker_threads}; operations listener: ${results.ops_listener}; store: ${results.store}`);
  if (want('cost')) results.crypto = cryptoFloor();
  let relay, wallet, ostrand;

  if (want('cost', 'latency', 'baseline')) {
    // Phase A: ostrand against a quiet relay.
    log('phase A: relay, wallet, ostrand');
    relay = await startRelay();
    wallet = await startWallet(relay.url);
    ostrand = await startOstrand(wallet.uri);
    const warm = await loadRun(ostrand, 16, SIZES.warmup);
    await wallet.call('DELETE', '/requests');
    const c1 = await loadRun(ostrand, 1, SIZES.c1, 30, 'cost-c1');
    await wallet.call('DELETE', '/requests');
    const c64 = await loadRun(ostrand, 64, sized(warm.rps, 64), 60, 'cost-c64');
    await wallet.call('DELETE', '/requests');
    const c512 = await loadRun(ostrand, 512, sized(warm.rps, 512), 60, 'cost-c512');
    await wallet.call('DELETE', '/requests');
    results.ostrand = { c1, c64, c512 };
    // Nothing else may use the wallet connection while the others are measured.
    await stopChild(ostrand.child);

    if (want('latency')) {
      log('phase B: NWCClient directly, concurrency 1');
      results.direct = await runTool(
        'node',
        [path.join(baselineDir, 'direct.mjs'), '--requests', String(SIZES.direct), '--expect', String(BALANCE), '--max-seconds', '30'],
        { env: { ...baseEnv(), NWC_URI: wallet.uri }, cwd: baselineDir },
      );
      log(`  ${results.direct.ok}/${SIZES.direct} ok, p50 ${results.direct.p50_ms.toFixed(2)} ms, p99 ${results.direct.p99_ms.toFixed(2)} ms`);
      await wallet.call('DELETE', '/requests');
    }

    if (want('baseline')) {
      log('phase C: Express + NWCClient baseline');
      const baseline = await startBaseline(wallet.uri);
      const baseWarm = await loadRun(baseline, 16, SIZES.warmup);
      await wallet.call('DELETE', '/requests');
      results.baseline = { c64: await loadRun(baseline, 64, sized(baseWarm.rps, 64), 60) };
      await stopChild(baseline.child);
    }
    await stopChild(wallet.child);
    await stopChild(relay.child);
  }

  if (!want('fanout', 'inflight')) {
    results.elapsed_s = (Date.now() - started) / 1000;
    return results;
  }

  // Phase D: a fresh trio, with the relay logging its REQs.
  log('phase D: fresh relay (logging), wallet, ostrand');
  relay = await startRelay({ debug: true });
  wallet = await startWallet(relay.url);
  ostrand = await startOstrand(wallet.uri);
  await sleep(500);
  const idleRss = rssKiB(ostrand.pid);
  log(`  idle RSS ${(idleRss / 1024).toFixed(1)} MiB`);

  if (want('fanout')) {
    log(`fan-out: ${SIZES.streams} event streams, one notification`);
    const fan = await new Promise((resolve, reject) => {
      const tool = track(
        spawn(
          args.load,
          [
            '--port', String(ostrand.port),
            '--path', '/events',
            '--streams', String(SIZES.streams),
            '--expect', 'event: payment_received',
            '--trigger-port', String(wallet.control),
            '--trigger-path', '/notify',
            '--trigger-body',
            JSON.stringify({
              notification_type: 'payment_received',
              notification: {
                type: 'incoming',
                invoice: 'lnbc1bench',
                description: 'bench',
                preimage: '11'.repeat(32),
                payment_hash: '22'.repeat(32),
                amount: 21000,
                fees_paid: 0,
                settled_at: 1700000000,
              },
            }),
            '--max-seconds', '120',
          ],
          { env: marked(baseEnv()), stdio: ['pipe', 'pipe', 'inherit'] },
        ),
        'load',
      );
      const lines = [];
      let rss = null;
      let cpuBefore = null;
      let cpuAfter = null;
      let endProfile = async () => {};
      readline.createInterface({ input: tool.stdout }).on('line', async line => {
        const msg = JSON.parse(line);
        lines.push(msg);
        if ('ready' in msg && !('streams' in msg)) {
          await sleep(500);
          rss = rssKiB(ostrand.pid);
          log(`  ${msg.ready} streams open in ${msg.open_s} s, RSS ${(rss / 1024).toFixed(1)} MiB`);
          endProfile = await profile(ostrand.pid, 'fanout');
          cpuBefore = cpuSeconds(ostrand.pid);
          tool.stdin.write('go\n');
        } else if ('streams' in msg) {
          // ostrand's CPU for taking in the one notification and writing it to every stream,
          // read while the streams are still open; then the tool may close them.
          cpuAfter = cpuSeconds(ostrand.pid);
          await endProfile();
          tool.stdin.end();
        }
      });
      tool.once('exit', () => {
        const last = lines[lines.length - 1];
        if (!last || !('streams' in last) || cpuAfter === null) reject(new Error('the fan-out run reported nothing'));
        else resolve({ ...last, rss_streams_kib: rss, cpu_us_per_stream: ((cpuAfter - cpuBefore) * 1e6) / last.streams });
      });
    });
    fan.rss_idle_kib = idleRss;
    fan.kib_per_stream = (fan.rss_streams_kib - idleRss) / SIZES.streams;
    log(
      `  ${fan.received}/${fan.streams} got it; first ${fan.first_ms.toFixed(1)} ms, last ${fan.last_ms.toFixed(1)} ms, ` +
        `ostrand CPU ${fan.cpu_us_per_stream.toFixed(1)} us per stream`,
    );
    results.fanout = fan;
    await sleep(500); // lets ostrand notice the closed streams
  }

  if (want('inflight')) {
    log(`in flight: ${SIZES.inflight} requests at once, the wallet answering after 1 s`);
    await wallet.call('DELETE', '/requests');
    // The same burst with an immediate answer shows what the peers need for 1,000 requests.
    const burst = await loadRun(ostrand, SIZES.inflight, SIZES.inflight, 60);
    await wallet.call('DELETE', '/requests');
    await wallet.call('POST', '/script', { method: 'get_balance', behavior: { delay_ms: 1000 } });
    const delayed = await loadRun(ostrand, SIZES.inflight, SIZES.inflight, 60);
    await wallet.call('POST', '/reset', {});
    const answerReqs = relay.reqs.filter(l => l.includes('23195'));
    results.inflight = {
      burst,
      delayed,
      relay_connections: connectionsTo(ostrand.pid, relay.port),
      answer_reqs: answerReqs.length,
      all_reqs: relay.reqs.length,
      answer_req_lines: answerReqs.map(l => l.slice(0, 300)),
    };
    log(`  answer subscriptions: ${answerReqs.length} over ${results.inflight.relay_connections} relay connection(s)`);
  }

  await stopChild(ostrand.child);
  await stopChild(wallet.child);
  await stopChild(relay.child);
  results.elapsed_s = (Date.now() - started) / 1000;
  return results;
}

// ---- the table ----

function table(r) {
  const rows = [];
  const row = (bench, figure, value, target, holds) => rows.push({ bench, figure, value, target, holds });
  const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
  // Every request that finished was answered correctly (a run may end at its time limit
  // with requests still out; those count neither way).
  const allCorrect = x => x.ok > 0 && x.bad === 0 && x.errors === 0;

  if (r.crypto && r.ostrand) {
    const floor = r.crypto.floor_us;
    row('1 cost', 'crypto floor per request (sign+verify+enc+dec+2 ids)', `${f(floor)} us`, '-', null);
    for (const c of ['c1', 'c64', 'c512']) {
      const x = r.ostrand[c];
      const ratio = x.cpu_us_per_req / floor;
      row('1 cost', `ostrand CPU per GET /balance, concurrency ${c.slice(1)}`,
        `${f(x.cpu_us_per_req)} us = ${f(ratio, 2)}x floor`, '<= 2x floor',
        ratio <= 2 && allCorrect(x));
    }

  }

  if (r.direct) {
    const added = r.ostrand.c1.p50_ms - r.direct.p50_ms;
    row('2 latency', 'GET /balance through ostrand, p50 / p99 (c=1)', `${f(r.ostrand.c1.p50_ms, 2)} / ${f(r.ostrand.c1.p99_ms, 2)} ms`, '-', null);
    row('2 latency', 'NWCClient get_balance directly, p50 / p99 (c=1)', `${f(r.direct.p50_ms, 2)} / ${f(r.direct.p99_ms, 2)} ms`, '-', null);
    row('2 latency', 'added by ostrand at p50', `${f(added, 2)} ms`, '<= 1 ms',
      added <= 1 && r.direct.ok > 0 && r.direct.errors === 0);

  }

  if (r.baseline) {
    const b = r.baseline.c64;
    const cpuRatio = r.ostrand.c64.cpu_us_per_req / b.cpu_us_per_req;
    // Throughput counts correct answers only; the baseline's failures are shown, and they do
    // not decide ostrand's targets.
    const goodput = x => x.ok / x.elapsed_s;
    const failed = b.bad + b.errors;
    row('3 baseline', 'Express+NWCClient CPU per GET /balance (c=64)',
      `${f(b.cpu_us_per_req)} us${failed ? ` (${failed} of ${b.finished} answers failed)` : ''}`, '-', null);
    row('3 baseline', 'ostrand CPU / baseline CPU per request (c=64)', `${f(cpuRatio, 3)} (1/${f(1 / cpuRatio, 1)})`, '<= 1/10',
      cpuRatio <= 0.1 && allCorrect(r.ostrand.c64) && b.ok > 0);
    row('3 baseline', 'correct answers per second at c=64: ostrand vs baseline', `${f(goodput(r.ostrand.c64), 1)} vs ${f(goodput(b), 1)}`, 'ostrand >= baseline',
      allCorrect(r.ostrand.c64) && goodput(r.ostrand.c64) >= goodput(b));

  }

  if (r.inflight) {
    const fl = r.inflight;
    const extra = fl.delayed.elapsed_s - fl.burst.elapsed_s;
    row('4 in flight', `${fl.delayed.requests} at once, wallet answers after 1 s: correct answers`, `${fl.delayed.ok}/${fl.delayed.requests}`, 'all', fl.delayed.ok === fl.delayed.requests);
    row('4 in flight', 'total time (same burst with no delay)', `${f(fl.delayed.elapsed_s, 2)} s (${f(fl.burst.elapsed_s, 2)} s)`,
      '~1 s: <= 1 s + no-delay time + 0.5 s', fl.delayed.elapsed_s <= 1.5 + fl.burst.elapsed_s && fl.delayed.elapsed_s >= 1);
    row('4 in flight', 'answer subscriptions per relay connection', `${fl.answer_reqs} REQ / ${fl.relay_connections} conn`, '<= 1',
      fl.relay_connections >= 1 && fl.answer_reqs <= fl.relay_connections);

  }

  if (r.fanout) {
    const fan = r.fanout;
    row('5 fan-out', `time until the last of ${fan.streams} streams has the event`,
      `${f(fan.last_ms)} ms (first ${f(fan.first_ms)} ms; CPU ${f(fan.cpu_us_per_stream)} us/stream)`, '< 250 ms',
      fan.received === fan.streams && fan.last_ms < 250);
    row('5 fan-out', 'ostrand RSS per open stream', `${f(fan.kib_per_stream, 2)} KiB`, '< 16 KiB', fan.kib_per_stream < 16);
    row('5 fan-out', 'ostrand idle RSS', `${f(fan.rss_idle_kib / 1024, 1)} MiB`, '< 20 MiB', fan.rss_idle_kib / 1024 < 20);
  }
  return rows;
}

try {
  const results = await main();
  const rows = table(results);
  results.table = rows;
  const text = printTable(rows);
  process.stdout.write(`\n${text}\n\n`);
  const failed = rows.filter(x => x.holds === false).length;
  process.stdout.write(`${rows.filter(x => x.holds === true).length} targets hold, ${failed} do not; ran in ${results.elapsed_s.toFixed(0)} s\n`);
  if (args.json) fs.writeFileSync(args.json, JSON.stringify(results, null, 2) + '\n');
  killAllNow();
  process.exit(0);
} catch (err) {
  console.error('bench failed:', err?.stack ?? err);
  killAllNow();
  process.exit(1);
}
