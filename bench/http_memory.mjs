#!/usr/bin/env node
// Memory that event-stream clients who never read can make ostrand hold:
//
//   node bench/http_memory.mjs [--binary PATH] [--notifications N] [--resumes M]
//
// Starts the test relay and wallet and ostrand with OSTRAND_SSE_REPLAY=N, has the wallet
// publish N notifications (each with a 400-character description), then:
//  - kernel: one GET /events with an unknown Last-Event-ID (so every held notification is
//    replayed) whose client never reads; once the writes stall, the bytes the kernel took
//    for it: ostrand's send queue plus the client's receive queue (`ss -tn`);
//  - replay: M more such resumes; ostrand's resident memory before, while they are
//    open, and a moment after they are closed.
// Prints one JSON object. Every process started is ended by its own PID.

import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  endChildrenOnExit, killAllNow, repo, rssKiB, sleep, startOstrand, startRelay, startWallet,
} from './lib/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string', default: path.join(repo, 'build', 'test', 'ostrand') },
    notifications: { type: 'string', default: '10000' },
    resumes: { type: 'string', default: '300' },
  },
});
const N = Number(opts.notifications);
const M = Number(opts.resumes);
endChildrenOnExit(console.error);

// A GET /events that resumes from an id no log holds, and never reads.
function silentResume(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.pause();
      s.write('GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: unknown\r\n\r\n', () => resolve(s));
    });
    s.on('error', reject);
  });
}

// Send-Q of ostrand's end and Recv-Q of the client's end of the connection whose client
// port is `clientPort`.
function queued(port, clientPort) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( sport = :${port} or dport = :${port} )`], { encoding: 'utf8' });
  let send = 0;
  let recv = 0;
  for (const line of out.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 4) continue;
    const [recvQ, sendQ, local, peer] = [Number(f[0]), Number(f[1]), f[2], f[3]];
    if (local.endsWith(`:${port}`) && peer.endsWith(`:${clientPort}`)) send = sendQ;
    if (local.endsWith(`:${clientPort}`) && peer.endsWith(`:${port}`)) recv = recvQ;
  }
  return { send, recv };
}

async function main() {
  const relay = await startRelay();
  const wallet = await startWallet(relay.url);
  const ostrand = await startOstrand(opts.binary, wallet.uri, {
    env: { OSTRAND_SSE_REPLAY: String(N), OSTRAND_MAX_STREAMS: String(M + 10), OSTRAND_WRITE_TIMEOUT: '120' },
  });

  // Held once they are in the log; a live stream shows when the last has arrived.
  const live = net.connect(ostrand.port, '127.0.0.1');
  let seen = '';
  live.on('data', d => { seen = (seen + d.toString('latin1')).slice(-4096); });
  live.write('GET /events HTTP/1.1\r\nHost: x\r\n\r\n');
  await sleep(300);
  const description = 'd'.repeat(400);
  for (let i = 0; i < N; ++i) {
    await wallet.call('POST', '/notify', {
      notification_type: 'payment_received',
      notification: {
        type: 'incoming', invoice: 'lnbc1bench', description, preimage: '1'.repeat(64),
        payment_hash: i.toString(16).padStart(64, '0'), amount: 1000 + i, fees_paid: 0, settled_at: 1700000000,
      },
    });
  }
  const last = (N - 1).toString(16).padStart(64, '0');
  for (let t = 0; t < 600 && !seen.includes(last); ++t) await sleep(100);
  if (!seen.includes(last)) throw new Error('the last notification did not arrive');
  live.destroy();

  // kernel: one stalled stream.
  const one = await silentResume(ostrand.port);
  let prev = -1;
  let now = queued(ostrand.port, one.localPort);
  for (let t = 0; t < 100 && now.send + now.recv !== prev; ++t) {
    prev = now.send + now.recv;
    await sleep(200);
    now = queued(ostrand.port, one.localPort);
  }
  const kernel = { send_queue_bytes: now.send, client_recv_queue_bytes: now.recv, total_bytes: now.send + now.recv };
  one.destroy();
  await sleep(500);

  // replay: M stalled resumes.
  const before = rssKiB(ostrand.pid);
  const resumes = [];
  for (let i = 0; i < M; ++i) resumes.push(await silentResume(ostrand.port));
  await sleep(3000);
  const open = rssKiB(ostrand.pid);
  for (const s of resumes) s.destroy();
  await sleep(3000);
  const after = rssKiB(ostrand.pid);

  console.log(JSON.stringify({
    binary: opts.binary, notifications: N, resumes: M,
    kernel_bytes_for_one_stalled_stream: kernel,
    rss_kib: { before_resumes: before, while_open: open, after_close: after },
  }, null, 2));
}

main()
  .catch(e => { console.error(e); process.exitCode = 1; })
  .finally(() => killAllNow());
