// What the bench drivers (run.mjs, soak.mjs) share: children recorded and ended by their own
// PID, readiness lines, /proc readings, plain HTTP calls, and starting the test relay, the
// test wallet and ostrand on 127.0.0.1.
//
// Every child is recorded in $OSTRAND_BENCH_PIDFILE (when set) and marked in its environment
// with this run's token, so that the shell script around the driver can end it by PID (and
// only it) whatever way the driver ends.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const benchDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const repo = path.dirname(benchDir);
export const peersDir = path.join(repo, 'tests', 'peers');

export const BALANCE = 1234000; // the test wallet's seeded balance, in msats
export const EXPECT = `"balance_msats":${BALANCE}`;
// Marks every child's environment, so that the script's trap can tell them by PID.
export const RUN_TOKEN = `${process.env.OSTRAND_BENCH_TOKEN ?? process.pid}-${Date.now()}`;
export const marked = env => ({ ...env, OSTRAND_BENCH_RUN: RUN_TOKEN });
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

export const sleep = ms => new Promise(r => setTimeout(r, ms));
export const baseEnv = () => ({ PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp' });

// ---- children, ended by PID ----

const children = new Set();

export function track(child, name) {
  child.benchName = name;
  children.add(child);
  if (process.env.OSTRAND_BENCH_PIDFILE) fs.appendFileSync(process.env.OSTRAND_BENCH_PIDFILE, `${child.pid}\n`);
  child.once('exit', () => children.delete(child));
  return child;
}

export async function stopChild(child, graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise(r => child.once('exit', r));
  try {
    process.kill(child.pid, 'SIGTERM');
  } catch {}
  const timer = setTimeout(() => {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }, graceMs);
  await exited;
  clearTimeout(timer);
}

export function killAllNow() {
  for (const child of children) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }
}

// Ends every child when the driver exits or is told to stop; `log` reports the signal.
export function endChildrenOnExit(log) {
  process.on('exit', killAllNow);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      log(`${sig}: ending the children`);
      killAllNow();
      process.exit(130);
    });
  }
}

// Spawns a long-running child and resolves with its first stdout line, parsed as JSON.
export function startReady(name, cmd, argv, { env = {}, cwd = repo, timeoutMs = 60000, stderr = 'inherit' } = {}) {
  const child = track(
    spawn(cmd, argv, {
      cwd,
      env: marked(env),
      stdio: ['ignore', 'pipe', stderr],
    }),
    name,
  );
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      reject(new Error(`${name} did not report ready within ${timeoutMs} ms`));
    }, timeoutMs);
    rl.once('line', line => {
      clearTimeout(timer);
      try {
        resolve({ child, info: JSON.parse(line), lines: rl });
      } catch {
        reject(new Error(`${name} printed ${line}`));
      }
    });
    child.once('exit', code => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code}) before it was ready`));
    });
  });
}

// Runs a tool to its end and resolves with its last stdout line, parsed as JSON; the tool is
// killed after timeoutMs.
export function runTool(cmd, argv, { env = baseEnv(), cwd = repo, timeoutMs = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = track(spawn(cmd, argv, { cwd, env: marked(env), stdio: ['ignore', 'pipe', 'inherit'] }), path.basename(cmd));
    let out = '';
    child.stdout.on('data', d => (out += d));
    const timer = setTimeout(() => {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
    }, timeoutMs);
    child.once('exit', code => {
      clearTimeout(timer);
      const last = out.trim().split('\n').pop();
      try {
        resolve(JSON.parse(last));
      } catch {
        reject(new Error(`${path.basename(cmd)} exited ${code} with ${out}`));
      }
    });
  });
}

// ---- /proc readings ----

// utime + stime of the whole process (all its threads), in seconds.
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK; // fields 14 and 15 of stat
}

// The scheduler's run time of all live threads, in seconds (nanosecond resolution); shown
// next to the tick-based figure as a cross-check.
export function runSeconds(pid) {
  let ns = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {}
  }
  return ns / 1e9;
}

// With OSTRAND_BENCH_PERF=DIR, records `perf record -g` of `pid` into DIR/NAME.data
// for the measured window; resolves once perf has had time to attach, to the function
// that ends the recording. With OSTRAND_BENCH_STRACE=DIR instead, counts the system calls
// of every thread of `pid` (`strace -c -f`) into DIR/NAME.txt; the ending function then
// resolves to the total number of calls. Without either, does nothing.
export async function profile(pid, name) {
  const straceDir = process.env.OSTRAND_BENCH_STRACE;
  if (straceDir) return countSyscalls(pid, straceDir, name);
  const dir = process.env.OSTRAND_BENCH_PERF;
  if (!dir) return async () => {};
  fs.mkdirSync(dir, { recursive: true });
  const perf = track(
    spawn('perf', ['record', '-q', '-F', '1999', '-g', '-p', String(pid), '-o', path.join(dir, `${name}.data`)], {
      stdio: 'ignore',
    }),
    'perf',
  );
  const exited = new Promise(resolve => perf.once('exit', resolve));
  await sleep(300);
  return async () => {
    perf.kill('SIGINT');
    await exited;
  };
}

async function countSyscalls(pid, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.txt`);
  const strace = track(spawn('strace', ['-c', '-f', '-q', '-p', String(pid), '-o', file], { stdio: 'ignore' }), 'strace');
  const exited = new Promise(resolve => strace.once('exit', resolve));
  await sleep(300);
  return async () => {
    strace.kill('SIGINT');
    await exited;
    // The summary's last line: "100.00  <seconds>  <usecs/call>  <calls>  <errors>  total".
    const total = fs.readFileSync(file, 'utf8').trim().split('\n').pop().trim().split(/\s+/);
    return total[total.length - 1] === 'total' ? Number(total[3]) : NaN;
  };
}

export function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) : NaN;
}

// Established TCP connections of `pid` to 127.0.0.1:`port`.
export function connectionsTo(pid, port) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const portHex = port.toString(16).toUpperCase().padStart(4, '0');
  let count = 0;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 10) continue;
    if (f[2].endsWith(`:${portHex}`) && f[3] === '01' && inodes.has(f[9])) ++count;
  }
  return count;
}

// ---- HTTP helpers ----

// One request to 127.0.0.1:`port`; `body` (if any) is sent as JSON. Resolves with the status
// and the body text. `agent`: false for a connection of its own, or a keep-alive agent.
export function httpRequest(port, method, pathname, body, { agent = false, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: pathname,
        agent,
        headers: data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {},
      },
      res => {
        const chunks = [];
        res.on('data', c => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${pathname} timed out`)));
    req.on('error', err => {
      // A keep-alive connection the server closed while idle, found closed on reuse.
      err.reusedSocket = req.reusedSocket;
      reject(err);
    });
    req.end(data);
  });
}

export async function waitForBalance(port, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  let last = '';
  while (Date.now() < deadline) {
    try {
      const r = await httpRequest(port, 'GET', '/balance');
      if (r.status === 200 && r.body.includes(EXPECT)) return;
      last = `${r.status} ${r.body}`;
    } catch (err) {
      last = err.message;
    }
    await sleep(100);
  }
  throw new Error(`GET /balance on port ${port} never answered the balance: ${last}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the peers and ostrand ----

// debug: the relay logs its traffic; its REQ lines are kept in relay.reqs.
export async function startRelay({ debug = false } = {}) {
  const env = { ...baseEnv(), ...(debug ? { OSTRAND_PEERS_DEBUG: '1' } : {}) };
  const { child, info } = await startReady('relay', 'node', [path.join(peersDir, 'relay.mjs'), '--port', '0'], {
    env,
    stderr: debug ? 'pipe' : 'inherit',
  });
  const relay = { child, url: info.url, port: Number(new URL(info.url).port), reqs: [] };
  if (debug) {
    // Keeps only the REQ lines; everything else the relay logs is dropped.
    readline.createInterface({ input: child.stderr }).on('line', line => {
      const at = line.indexOf('<- ["REQ"');
      if (at >= 0) relay.reqs.push(line.slice(at + 3));
    });
  }
  return relay;
}

// The test wallet (NIP-44) on `relayUrl`; `call` speaks to its control API.
export async function startWallet(relayUrl) {
  const { child, info } = await startReady('wallet', 'node', [
    path.join(peersDir, 'wallet.mjs'),
    '--relay',
    relayUrl,
    '--encryption',
    'nip44',
    '--control-port',
    '0',
  ], { env: baseEnv() });
  const control = Number(new URL(info.control).port);
  const call = async (method, p, body) => {
    const r = await httpRequest(control, method, p, body);
    if (r.status !== 200) throw new Error(`wallet control ${method} ${p}: ${r.status} ${r.body}`);
    return JSON.parse(r.body);
  };
  return { child, uri: info.uri, control, call };
}

// The ostrand executable `bin` on a free port, connected to the wallet at `uri`; resolves once
// GET /balance answers the wallet's balance. `env` adds variables (OSTRAND_LOG, ...);
// OSTRAND_WORKER_THREADS, OSTRAND_OPS_PORT, OSTRAND_OPS_BIND and OSTRAND_DATABASE_URL are
// passed on from this process's environment (the operations listener on or off: use
// OSTRAND_OPS_PORT=0; the store on: OSTRAND_DATABASE_URL=sqlite:/var/tmp/bench.db).
export async function startOstrand(bin, uri, { env = {}, stderr = 'inherit' } = {}) {
  const port = await freePort();
  for (const name of ['OSTRAND_WORKER_THREADS', 'OSTRAND_OPS_PORT', 'OSTRAND_OPS_BIND', 'OSTRAND_DATABASE_URL']) {
    if (process.env[name] !== undefined) env = { [name]: process.env[name], ...env };
  }
  const child = track(
    spawn(bin, [], {
      cwd: fs.mkdtempSync('/tmp/ostrand-bench-'),
      env: marked({ NWC_URI: uri, PORT: String(port), NO_COLOR: '1', ...env }),
      stdio: ['ignore', 'inherit', stderr],
    }),
    'ostrand',
  );
  await waitForBalance(port);
  return { child, port, pid: child.pid };
}

// ---- the table ----

// rows: {bench, figure, value, target, holds}; holds null shows an empty cell.
export function printTable(rows) {
  const head = ['benchmark', 'figure', 'measured', 'target', 'holds'];
  const cells = rows.map(x => [x.bench, x.figure, x.value, x.target, x.holds === null ? '' : x.holds ? 'yes' : 'NO']);
  const widths = head.map((h, i) => Math.max(h.length, ...cells.map(c => c[i].length)));
  const line = c => `| ${c.map((x, i) => x.padEnd(widths[i])).join(' | ')} |`;
  const out = [line(head), `|${widths.map(w => '-'.repeat(w + 2)).join('|')}|`, ...cells.map(line)];
  return out.join('\n');
}
