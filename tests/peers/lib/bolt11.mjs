// Encodes well-formed BOLT-11 invoices (valid bech32 checksum and node signature) for the
// wallet's made-up payments, so that anything downstream that decodes them gets real data.
import { bech32 } from '@scure/base';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, randomBytes } from '@noble/hashes/utils.js';

const utf8 = new TextEncoder();

// 5-bit words of a big-endian unsigned number, without leading zero words.
function numberWords(n, minWords = 1) {
  const words = [];
  let v = BigInt(n);
  while (v > 0n) {
    words.unshift(Number(v & 31n));
    v >>= 5n;
  }
  while (words.length < minWords) words.unshift(0);
  return words;
}

function tagged(type, words) {
  return [type, ...numberWords(words.length, 2), ...words];
}

// Packs 5-bit words into bytes, zero-padding the last byte (the signed form of the data).
function wordsToBytesPadded(words) {
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const w of words) {
    acc = (acc << 5) | w;
    bits += 5;
    while (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  if (bits > 0) out.push((acc << (8 - bits)) & 0xff);
  return Uint8Array.from(out);
}

// BOLT-11 amount: the largest multiplier that states the msat amount exactly.
function amountText(msats) {
  const m = BigInt(msats);
  if (m === 0n) return '';
  if (m % 100000000n === 0n) return `${m / 100000000n}m`;
  if (m % 100000n === 0n) return `${m / 100000n}u`;
  if (m % 100n === 0n) return `${m / 100n}n`;
  return `${m * 10n}p`;
}

export const NODE_SECRET = sha256(utf8.encode('ostrand test peers lightning node'));
export const NODE_PUBKEY = bytesToHex(secp256k1.getPublicKey(NODE_SECRET, true));

export function randomHex32() {
  return bytesToHex(randomBytes(32));
}

export function paymentHashOf(preimageHex) {
  return bytesToHex(sha256(hexToBytes(preimageHex)));
}

// Returns the invoice text. network: "bc" (mainnet), "bcrt" (regtest), "tb" (testnet).
// descriptionHash (hex): an `h` field in place of the description.
export function encodeInvoice({ amountMsats, paymentHash, description = '', descriptionHash, createdAt, expiry = 3600, network = 'bc' }) {
  const hrp = `ln${network}${amountText(amountMsats ?? 0)}`;
  const words = [
    ...numberWords(createdAt, 7),
    ...tagged(1, bech32.toWords(hexToBytes(paymentHash))),
    ...tagged(16, bech32.toWords(randomBytes(32))),
    ...(descriptionHash
      ? tagged(23, bech32.toWords(hexToBytes(descriptionHash)))
      : tagged(13, bech32.toWords(utf8.encode(description)))),
    ...tagged(6, numberWords(expiry)),
    // features: var_onion_optin (8) and payment_secret (14), both required
    ...tagged(5, numberWords((1 << 8) | (1 << 14))),
  ];
  const message = new Uint8Array([...utf8.encode(hrp), ...wordsToBytesPadded(words)]);
  const sig = secp256k1.sign(message, NODE_SECRET, { format: 'recovered' }); // recid || r || s
  const rs = sig.subarray(1);
  const signature = new Uint8Array([...rs, sig[0]]);
  return bech32.encode(hrp, [...words, ...bech32.toWords(signature)], false);
}
