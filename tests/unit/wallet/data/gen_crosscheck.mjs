// Produces crosscheck.json: values made by nostr-tools, an independent Nostr
// implementation, that the wallet tests must read back (decrypt, verify,
// recompute ids). The keys are fixed test keys, used nowhere else.
//
//   npm install nostr-tools@2.7.2
//   node gen_crosscheck.mjs > crosscheck.json
import { finalizeEvent, getPublicKey, serializeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip04 from 'nostr-tools/nip04';
import * as nip44 from 'nostr-tools/nip44';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';

const clientSecret = '7f4c11a9742721d66e40e321ca50b682c27f7422190c14a187525e69e604836a';
const walletSecret = 'b4a1b45c6a36cdd6fb5a8d27f5c5dd0bd5b8c5f3c1a7d1e6a3f2c7b9d8e0f1a2';
const clientPubkey = getPublicKey(hexToBytes(clientSecret));
const walletPubkey = getPublicKey(hexToBytes(walletSecret));

const texts = [
  '{"result_type":"get_balance","result":{"balance":21000}}',
  'ünïcødé 🦄 and a text longer than one AES block, so CBC chaining is exercised too',
];

// NIP-04: the wallet encrypts to the client.
const nip04Cases = [];
for (const plaintext of texts) {
  nip04Cases.push({ plaintext, payload: await nip04.encrypt(walletSecret, clientPubkey, plaintext) });
}

// NIP-44 v2: the wallet encrypts to the client, random nonces.
const conversationKey = nip44.v2.utils.getConversationKey(walletSecret, clientPubkey);
const nip44Cases = texts.map((plaintext) => ({
  plaintext,
  payload: nip44.v2.encrypt(plaintext, conversationKey),
}));

// Events signed by the wallet; content and tags carry every character NIP-01 escapes.
const templates = [
  {
    kind: 23195,
    created_at: 1700000000,
    tags: [['p', clientPubkey], ['e', 'ab'.repeat(32)]],
    content: nip44Cases[0].payload,
  },
  {
    kind: 1,
    created_at: 1712345678,
    tags: [['t', 'quote " backslash \\ tab \t'], ['x']],
    content: 'line\nbreak "quoted" back\\slash cr\r tab\t bs\b ff\f / ünïcødé 🦄',
  },
];
const events = templates.map((t) => {
  const event = finalizeEvent(t, hexToBytes(walletSecret));
  if (!verifyEvent(event)) throw new Error('nostr-tools rejected its own event');
  return { event, serialized: serializeEvent(event) };
});

const out = {
  generator: 'nostr-tools@2.7.2',
  client_secret: clientSecret,
  client_pubkey: clientPubkey,
  wallet_secret: walletSecret,
  wallet_pubkey: walletPubkey,
  nip04: nip04Cases,
  nip44: { conversation_key: bytesToHex(conversationKey), cases: nip44Cases },
  events,
};
process.stdout.write(JSON.stringify(out, null, 2) + '\n');
