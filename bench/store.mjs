#!/usr/bin/env node
// The store benchmark behind bench/store (which builds the tools first; run that, not this):
// notifications per second that ostrand stores and delivers to a webhook, on SQLite and on
// PostgreSQL, its CPU per notification and its resident memory along the way.
//
//   node bench/store.mjs --ostrand BIN --notify-events BIN [--notifications N]
//                        [--backends sqlite,postgres] [--window N] [--max-minutes M] [--json FILE]
//
// For each backend: the test relay (with its control API) and the test wallet under a key
// chosen here; a webhook receiver in this process that answers 204 at once; ostrand with
// OSTRAND_DATABASE_URL and WEBHOOK_URL. notify_events signs N payment_received notifications
// as the wallet ahead of time (the wallet's pure-JS signing would be the bottleneck), and the
// relay pushes them to ostrand's subscription (POST /push_lines) while at most --window are
// pushed but not yet delivered, so ostrand sets the pace and never holds more than that.
// Measured from the first push to the N-th distinct delivery: the rate, ostrand's utime +
// stime per notification, and its VmRSS each time another 10,000 have been delivered.
// PostgreSQL is a server of this run's own (initdb, pg_ctl as the postgres user, a Unix
// socket in a temporary folder, its default durability: fsync on, synchronous_commit on);
// the SQLite file is in a temporary folder under /var/tmp. Both are deleted at the end.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  cpuSeconds,
  endChildrenOnExit,
  freePort,
  httpRequest,
  marked,
  peersDir,
  printTable,
  rssKiB,
  runTool,
  sleep,
  startReady,
  stopChild,
  track,
  waitForBalance,
  baseEnv,
} from './lib/harness.mjs';

const { values: args } = parseArgs({
  options: {
    ostrand: { type: 'string' },
    'notify-events': { type: 'string' },
    notifications: { type: 'string', default: '100000' },
    backends: { type: 'string', default: 'sqlite,postgres' },
    window: { type: 'string', default: '1000' },
    'max-minutes': { type: 'string', default: '60' },
    json: { type: 'string' },
  },
});
for (const need of ['ostrand', 'notify-events']) {
  if (!args[need]) {
    console.error(`store.mjs: --${need} is required`);
    process.exit(2);
  }
}
const N = Number(args.notifications);
const WINDOW = Number(args.window);
const BACKENDS = args.backends.split(',').map(x => x.trim());
const RSS_STEP = 10000;
const PUSH_CHUNK = Math.min(250, WINDOW);
if (!Number.isSafeInteger(N) || N < 1 || !Number.isSafeInteger(WINDOW) || WINDOW < 1) {
  console.error('store.mjs: --notifications and --window take positive integers');
  process.exit(2);
}
for (const b of BACKENDS) {
  if (b !== 'sqlite' && b !== 'postgres') {
    console.error('store.mjs: --backends takes sqlite,postgres');
    process.exit(2);
  }
}
const log = (...a) => console.error('[store]', ...a);
endChildrenOnExit(log);

// ---- PostgreSQL of this run ----

const cleanups = [];
process.on('exit', () => {
  for (const f of cleanups.splice(0).reverse()) {
    try {
      f();
    } catch {}
  }
});

function postgresBin() {
  const versions = fs.readdirSync('/usr/lib/postgresql').filter(v => fs.existsSync(`/usr/lib/postgresql/${v}/bin/initdb`));
  if (versions.length === 0) throw new Error('PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)');
  return `/usr/lib/postgresql/${versions.sort((a, b) => Number(b) - Number(a))[0]}/bin`;
}

function asPostgres(command) {
  const argv = process.getuid() === 0 ? ['runuser', '-u', 'postgres', '--', 'sh', '-c', command] : ['sh', '-c', command];
  execFileSync(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'inherit'] });
}

function startPostgres() {
  const bin = postgresBin();
  const dir = fs.mkdtempSync('/var/tmp/ostrand-bench-pg-');
  if (process.getuid() === 0) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString());
    fs.chownSync(dir, uid, gid);
  }
  asPostgres(`${bin}/initdb -D ${dir}/data -A trust -U postgres -E UTF8 --locale=C >${dir}/initdb.log 2>&1`);
  asPostgres(`${bin}/pg_ctl -D ${dir}/data -w -t 60 -l ${dir}/server.log -o "-k ${dir} -c listen_addresses=''" start >/dev/null`);
  const stop = () => {
    asPostgres(`${bin}/pg_ctl -D ${dir}/data -w -t 60 -m fast stop >/dev/null`);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  cleanups.push(stop);
  asPostgres(`${bin}/createdb -h ${dir} -U postgres ostrand`);
  const size = () =>
    Number(
      execFileSync('psql', ['-h', dir, '-U', 'postgres', '-d', 'ostrand', '-Atc', "select pg_database_size('ostrand')"], {
        env: { ...process.env, PGUSER: 'postgres' },
      })
        .toString()
        .trim(),
    );
  const rows = table =>
    Number(
      execFileSync('psql', ['-h', dir, '-U', 'postgres', '-d', 'ostrand', '-Atc', `select count(*) from ${table}`]).toString().trim(),
    );
  return {
    url: `postgresql:///ostrand?host=${dir}&user=postgres`,
    size,
    rows,
    stop: () => {
      cleanups.splice(cleanups.indexOf(stop), 1);
      stop();
    },
  };
}

function sqliteStore() {
  const dir = fs.mkdtempSync('/var/tmp/ostrand-bench-sqlite-');
  const file = path.join(dir, 'ostrand.db');
  const remove = () => fs.rmSync(dir, { recursive: true, force: true });
  cleanups.push(remove);
  const bytes = f => (fs.existsSync(f) ? fs.statSync(f).size : 0);
  return {
    url: `sqlite:${file}`,
    size: () => bytes(file) + bytes(`${file}-wal`),
    rows: table => Number(execFileSync('sqlite3', [file, `select count(*) from ${table}`]).toString().trim()),
    stop: () => {
      cleanups.splice(cleanups.indexOf(remove), 1);
      remove();
    },
  };
}

// ---- the webhook receiver ----

// Answers every POST with 204 as soon as its body is in; counts distinct payment hashes and
// calls onCount(distinct) after each new one.
function startReceiver(onCount) {
  const seen = new Set();
  let repeats = 0;
  let bad = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => {
      res.writeHead(204).end();
      let hash;
      try {
        const body = JSON.parse(Buffer.concat(chunks).toString());
        hash = body.payment_hash ?? body.notification?.payment_hash;
      } catch {}
      if (typeof hash !== 'string') {
        bad += 1;
        return;
      }
      if (seen.has(hash)) {
        repeats += 1;
        return;
      }
      seen.add(hash);
      onCount(seen.size);
    });
  });
  server.keepAliveTimeout = 120000;
  return new Promise(resolve =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        stats: () => ({ distinct: seen.size, repeats, bad }),
        close: () => new Promise(r => server.close(r)),
      }),
    ),
  );
}

// ---- one backend ----

async function runBackend(backend) {
  log(`== ${backend}: ${N} notifications`);
  const store = backend === 'sqlite' ? sqliteStore() : startPostgres();
  const relay = await startReady('relay', 'node', [path.join(peersDir, 'relay.mjs'), '--port', '0', '--control-port', '0'], {
    env: baseEnv(),
  });
  const relayControl = Number(new URL(relay.info.control).port);
  const secret = crypto.randomBytes(32).toString('hex');
  const wallet = await startReady(
    'wallet',
    'node',
    [path.join(peersDir, 'wallet.mjs'), '--relay', relay.info.url, '--encryption', 'nip44', '--control-port', '0', '--secret', secret],
    { env: baseEnv() },
  );

  let delivered = 0;
  let wake = () => {};
  const rss = [];
  let ostrandPid = 0;
  const receiver = await startReceiver(count => {
    delivered = count;
    if (count % RSS_STEP === 0 && ostrandPid) rss.push({ delivered: count, rss_kib: rssKiB(ostrandPid) });
    wake();
  });

  const port = await freePort();
  const workdir = fs.mkdtempSync('/tmp/ostrand-bench-');
  cleanups.push(() => fs.rmSync(workdir, { recursive: true, force: true }));
  const logFile = path.join(workdir, 'ostrand.log');
  const out = fs.openSync(logFile, 'w');
  const env = {
    NWC_URI: wallet.info.uri,
    PORT: String(port),
    NO_COLOR: '1',
    OSTRAND_DATABASE_URL: store.url,
    WEBHOOK_URL: `http://127.0.0.1:${receiver.port}/hook`,
  };
  if (process.env.OSTRAND_WORKER_THREADS) env.OSTRAND_WORKER_THREADS = process.env.OSTRAND_WORKER_THREADS;
  const ostrand = track(spawn(args.ostrand, [], { cwd: workdir, env: marked(env), stdio: ['ignore', out, out] }), 'ostrand');
  ostrandPid = ostrand.pid;
  await waitForBalance(port);
  const idleRss = rssKiB(ostrand.pid);
  log(`ostrand up (pid ${ostrand.pid}), RSS ${idleRss} KiB; signing ${N} notifications`);

  const file = path.join(workdir, 'events.jsonl');
  const made = await runTool(args['notify-events'], [secret, wallet.info.client_pubkey, String(N), file], { timeoutMs: 900000 });
  log(`signed in ${made.seconds.toFixed(1)} s`);

  const deadline = Date.now() + Number(args['max-minutes']) * 60000;
  const cpu0 = cpuSeconds(ostrand.pid);
  const t0 = process.hrtime.bigint();
  let pushed = 0;
  let lastLog = Date.now();
  while (delivered < N && Date.now() < deadline) {
    if (ostrand.exitCode !== null) throw new Error(`ostrand exited (${ostrand.exitCode}); see ${logFile}`);
    if (pushed < N && pushed - delivered <= WINDOW - PUSH_CHUNK) {
      const count = Math.min(PUSH_CHUNK, N - pushed);
      const r = await httpRequest(relayControl, 'POST', '/push_lines', { file, from: pushed, count });
      if (r.status !== 200) throw new Error(`relay /push_lines: ${r.status} ${r.body}`);
      const { frames } = JSON.parse(r.body);
      if (frames < count) throw new Error(`relay pushed ${frames} frames for ${count} events: is ostrand subscribed?`);
      pushed += count;
      continue;
    }
    await new Promise(resolve => {
      wake = resolve;
      setTimeout(resolve, 1000);
    });
    if (Date.now() - lastLog > 10000) {
      lastLog = Date.now();
      log(`  ${delivered} delivered, ${pushed} pushed, RSS ${rssKiB(ostrand.pid)} KiB`);
    }
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(ostrand.pid) - cpu0;
  // A moment for the last attempts to be recorded before the store is counted.
  await sleep(1000);
  const stats = receiver.stats();
  const result = {
    backend,
    notifications: N,
    delivered: stats.distinct,
    repeated_deliveries: stats.repeats,
    unreadable_deliveries: stats.bad,
    seconds,
    per_second: stats.distinct / seconds,
    cpu_s: cpu,
    cpu_us_per_notification: (cpu * 1e6) / Math.max(1, stats.distinct),
    idle_rss_kib: idleRss,
    rss,
    rss_first_kib: rss[0]?.rss_kib ?? null,
    rss_last_kib: rss.at(-1)?.rss_kib ?? null,
    store_bytes: store.size(),
    stored_rows: (() => {
      try {
        return store.rows('notifications');
      } catch {
        return null;
      }
    })(),
  };
  result.store_bytes_per_notification = result.store_bytes / N;
  log(
    `${backend}: ${result.delivered}/${N} delivered in ${seconds.toFixed(1)} s = ${result.per_second.toFixed(0)}/s, ` +
      `CPU ${result.cpu_us_per_notification.toFixed(0)} us each, RSS ${result.rss_first_kib} -> ${result.rss_last_kib} KiB, ` +
      `store ${(result.store_bytes / 1e6).toFixed(1)} MB`,
  );

  await stopChild(ostrand, 10000);
  await receiver.close();
  await stopChild(wallet.child);
  await stopChild(relay.child);
  store.stop();
  return result;
}

// ---- main ----

const machine = {
  cpus: os.cpus().length,
  cpu_model: os.cpus()[0]?.model ?? 'unknown',
  memory_gib: Math.round(os.totalmem() / 2 ** 30),
  kernel: os.release(),
  load_average_at_start: os.loadavg().map(x => x.toFixed(2)).join(' '),
};
log(`machine: ${machine.cpus} CPUs (${machine.cpu_model}), ${machine.memory_gib} GiB, load ${machine.load_average_at_start}`);
const results = [];
for (const backend of BACKENDS) results.push(await runBackend(backend));

const rows = [];
for (const r of results) {
  rows.push({ bench: `store ${r.backend}`, figure: 'stored and delivered', value: `${r.delivered}/${r.notifications}`, target: 'all', holds: r.delivered === r.notifications });
  rows.push({ bench: `store ${r.backend}`, figure: 'notifications per second', value: r.per_second.toFixed(0), target: '', holds: null });
  rows.push({ bench: `store ${r.backend}`, figure: 'CPU per notification', value: `${r.cpu_us_per_notification.toFixed(0)} us`, target: '', holds: null });
  if (r.rss_first_kib !== null) {
    const growth = (r.rss_last_kib - r.rss_first_kib) / r.rss_first_kib;
    rows.push({
      bench: `store ${r.backend}`,
      figure: `RSS at ${RSS_STEP} -> at ${r.rss.at(-1).delivered}`,
      value: `${(r.rss_first_kib / 1024).toFixed(1)} -> ${(r.rss_last_kib / 1024).toFixed(1)} MiB`,
      target: 'flat (+10% at most)',
      holds: growth <= 0.1,
    });
  }
  rows.push({ bench: `store ${r.backend}`, figure: 'store size per notification', value: `${r.store_bytes_per_notification.toFixed(0)} B`, target: '', holds: null });
  if (r.repeated_deliveries) rows.push({ bench: `store ${r.backend}`, figure: 'repeated deliveries', value: String(r.repeated_deliveries), target: '', holds: null });
}
const table = printTable(rows);
console.log(table);
if (args.json) fs.writeFileSync(args.json, JSON.stringify({ machine, window: WINDOW, results, table }, null, 2) + '\n');
process.exit(rows.every(r => r.holds !== false) ? 0 : 1);
