// Verifies webhook requests as a receiver would, with the standardwebhooks library.
//
//   node verify-webhooks.mjs < {"secrets":["whsec_..."],"requests":[{"headers":{...},"body":"..."}]}
//
// Prints one JSON line: {"results":[[...per request...], ...per secret]}, each
// entry true when Webhook(secret).verify(body, headers) accepts the request, else
// the library's error message.
import { Webhook } from 'standardwebhooks';

let input = '';
process.stdin.setEncoding('utf8');
for await (const chunk of process.stdin) input += chunk;
const { secrets, requests } = JSON.parse(input);

const results = secrets.map(secret => {
  const webhook = new Webhook(secret);
  return requests.map(({ headers, body }) => {
    try {
      webhook.verify(body, headers);
      return true;
    } catch (e) {
      return String(e.message);
    }
  });
});
process.stdout.write(JSON.stringify({ results }) + '\n');
