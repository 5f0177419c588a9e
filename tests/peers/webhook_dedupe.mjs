// A webhook receiver's de-duplication, as docs/deploy.md describes it: verify each
// request's Standard Webhooks signature with the `standardwebhooks` package, then keep
// the first request of each webhook-id.
//
//   node tests/peers/webhook_dedupe.mjs <secret> <requests.json>
//
// requests.json: [{"headers": {"webhook-id": ..., ...}, "body": "..."}] (header names in
// lower case). Prints {"verified": n, "unique": [payload, ...], "ids": [...]} and exits 0;
// exits 1, naming the request, when a signature does not verify.
import { readFileSync } from 'node:fs';
import { Webhook } from 'standardwebhooks';

const [secret, file] = process.argv.slice(2);
if (!secret || !file) {
  console.error('usage: node webhook_dedupe.mjs <secret> <requests.json>');
  process.exit(2);
}
const wh = new Webhook(secret);
const seen = new Map();
let verified = 0;
for (const [i, r] of JSON.parse(readFileSync(file, 'utf8')).entries()) {
  let payload;
  try {
    payload = wh.verify(r.body, r.headers);
  } catch (e) {
    console.log(JSON.stringify({ error: `request ${i}: ${e.message}`, headers: r.headers }));
    process.exit(1);
  }
  verified++;
  const id = r.headers['webhook-id'];
  if (!seen.has(id)) seen.set(id, payload);
}
console.log(JSON.stringify({ verified, unique: [...seen.values()], ids: [...seen.keys()] }));
