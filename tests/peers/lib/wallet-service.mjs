// The wallet side of NIP-47 over any number of relays, with scriptable misbehaviour.
//
// @getalby/sdk's NWCWalletService does the NIP-04/NIP-44 encryption; its relay handling is
// not used because it serves one relay only, sends answers without the "p" tag, always
// announces "nip04 nip44_v2" and offers no hook to answer late, twice, wrongly or not at all.
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { bytesToHex } from 'nostr-tools/utils';
import { NWCWalletService, NWCWalletServiceKeyPair } from '@getalby/sdk/nwc';
import { RelayConnection } from './relay-conn.mjs';
import { METHODS, NOTIFICATION_TYPES } from './ledger.mjs';

// The SDK's relay object (never connected here) looks for a global WebSocket on creation.
globalThis.WebSocket ??= WebSocket;

const KIND_INFO = 13194;
const KIND_REQUEST = 23194;
const KIND_RESPONSE = 23195;
const KIND_NOTIFICATION_NIP04 = 23196;
const KIND_NOTIFICATION_NIP44 = 23197;

const sleep = ms => new Promise(r => setTimeout(r, ms));
const now = () => Math.floor(Date.now() / 1000);

export class WalletService {
  // relays: relay URLs; encryption: "nip44" | "nip04" | "both"; ledger: answers the methods.
  // walletSecret: the wallet's key (32 bytes); a fresh one when absent.
  // publishInfo false: no info event on connect (advertise() still publishes one).
  constructor({ relays, encryption = 'nip44', ledger, lud16, walletSecret, publishInfo = true }) {
    if (!['nip44', 'nip04', 'both'].includes(encryption)) throw new Error(`bad encryption mode ${encryption}`);
    this.relayUrls = relays;
    this.encryption = encryption;
    this.ledger = ledger;
    this.lud16 = lud16;
    this.publishInfo = publishInfo;
    if (walletSecret !== undefined && walletSecret.length !== 32) throw new Error('the wallet secret must be 32 bytes');
    this.walletSecret = walletSecret ?? generateSecretKey();
    this.clientSecret = generateSecretKey();
    this.walletPubkey = getPublicKey(this.walletSecret);
    this.clientPubkey = getPublicKey(this.clientSecret);
    this.keypair = new NWCWalletServiceKeyPair(bytesToHex(this.walletSecret), this.clientPubkey);
    this.crypto = new NWCWalletService({ relayUrl: relays[0] ?? 'ws://127.0.0.1:1' });
    this.scripts = new Map(); // method -> behavior
    this.requests = []; // what the control API shows, in arrival order
    this.seen = new Set(); // request ids already handled (the same request arrives once per relay)
    this.connections = [];
  }

  uri() {
    const q = this.relayUrls.map(r => `relay=${encodeURIComponent(r)}`);
    q.push(`secret=${bytesToHex(this.clientSecret)}`);
    if (this.lud16) q.push(`lud16=${encodeURIComponent(this.lud16)}`);
    return `nostr+walletconnect://${this.walletPubkey}?${q.join('&')}`;
  }

  // Schemes a request may use: "nip44_v2" and/or "nip04".
  supportedSchemes() {
    return { nip44: ['nip44_v2'], nip04: ['nip04'], both: ['nip44_v2', 'nip04'] }[this.encryption];
  }

  infoTemplate() {
    const tags = [];
    // A NIP-04-only wallet announces nothing, as wallets from before the encryption tag do.
    if (this.encryption !== 'nip04') tags.push(['encryption', this.supportedSchemes().join(' ')]);
    // A wallet that sends no notifications (ledger.notificationsOffered false) names none.
    const notifying = this.ledger?.notificationsOffered !== false;
    if (notifying) tags.push(['notifications', NOTIFICATION_TYPES.join(' ')]);
    const content = notifying ? [...METHODS, 'notifications'] : [...METHODS];
    return { kind: KIND_INFO, created_at: now(), tags, content: content.join(' ') };
  }

  // Says anew, in a fresh info event on every relay, whether notifications are sent.
  advertise({ notifications }) {
    this.ledger.notificationsOffered = notifications;
    for (const c of this.connections) c.publish(finalizeEvent(this.infoTemplate(), this.walletSecret));
  }

  // Connects to every relay; resolves once each has the subscription and the info event, or
  // after timeoutMs, whichever comes first.
  async start(timeoutMs = 5000) {
    const filters = [{ kinds: [KIND_REQUEST], authors: [this.clientPubkey], '#p': [this.walletPubkey] }];
    this.connections = this.relayUrls.map(
      url =>
        new RelayConnection({
          url,
          secretKey: this.walletSecret,
          filters,
          onEvent: ev => this.onRequest(ev),
          // An in-memory relay forgets the info event when it restarts: publish it anew on
          // every (re)connection.
          onConnect: conn =>
            this.publishInfo ? conn.publish(finalizeEvent(this.infoTemplate(), this.walletSecret)) : undefined,
        }),
    );
    await Promise.all(this.connections.map(c => c.waitReady(timeoutMs)));
  }

  status() {
    return {
      wallet_pubkey: this.walletPubkey,
      client_pubkey: this.clientPubkey,
      encryption: this.encryption,
      relays: this.connections.map(c => ({ url: c.url, ready: c.ready })),
    };
  }

  close() {
    for (const c of this.connections) c.close();
  }

  async encrypt(content, scheme) {
    return this.crypto.encrypt(this.keypair, content, scheme === 'nip04' ? 'nip04' : 'nip44_v2');
  }

  async decrypt(content, scheme) {
    return this.crypto.decrypt(this.keypair, content, scheme === 'nip04' ? 'nip04' : 'nip44_v2');
  }

  // Signs with the wallet key, or with a throwaway key for misbehaviour tests; publishes to
  // every relay. Resolves with the event and how many relays accepted it.
  async publish(template, { wrongKey = false } = {}) {
    const key = wrongKey ? generateSecretKey() : this.walletSecret;
    const event = finalizeEvent({ created_at: now(), tags: [], content: '', ...template }, key);
    const results = await Promise.all(this.connections.map(c => c.publish(event)));
    return { event, accepted: results.filter(r => r.ok).length };
  }

  async onRequest(event) {
    if (event.kind !== KIND_REQUEST || event.pubkey !== this.clientPubkey) return;
    if (this.seen.has(event.id)) return;
    if (!verifyEvent(event)) return;
    this.seen.add(event.id);

    const tag = name => event.tags.find(t => t[0] === name)?.[1];
    const scheme = tag('encryption') ?? 'nip04';
    const entry = { method: null, params: null, encryption: scheme, tags: event.tags, id: event.id };
    this.requests.push(entry);

    const expiration = Number(tag('expiration'));
    if (Number.isFinite(expiration) && expiration < now()) {
      entry.ignored = 'expired';
      return;
    }
    let request;
    try {
      if (scheme !== 'nip04' && scheme !== 'nip44_v2') throw new Error(`unknown encryption ${scheme}`);
      request = JSON.parse(await this.decrypt(event.content, scheme));
    } catch (err) {
      entry.ignored = `undecodable: ${err.message}`;
      if (scheme !== 'nip04' && scheme !== 'nip44_v2') {
        const fallback = this.supportedSchemes()[0];
        await this.answer(event, fallback, 'unknown', {}, {
          error: { code: 'UNSUPPORTED_ENCRYPTION', message: `encryption ${scheme} is not supported` },
        });
      }
      return;
    }
    entry.method = request.method ?? null;
    entry.params = request.params ?? null;
    if (process.env.OSTRAND_PEERS_DEBUG) console.error(`wallet <- ${scheme} ${JSON.stringify(request)}`);

    if (!this.supportedSchemes().includes(scheme)) {
      await this.answer(event, scheme, request.method, {}, {
        error: { code: 'UNSUPPORTED_ENCRYPTION', message: `encryption ${scheme} is not supported` },
      });
      return;
    }
    let behavior = this.scripts.get(request.method) ?? {};
    if (behavior.after > 0) {
      behavior.after -= 1; // this one is answered as usual
      behavior = {};
    } else if (behavior.once) this.scripts.delete(request.method);
    await this.answer(event, scheme, request.method, behavior, null, request.params);
  }

  // fixed: an answer body to send as it is, bypassing scripts and the ledger.
  async answer(request, scheme, method, behavior, fixed, params) {
    if (behavior.delay_ms) await sleep(behavior.delay_ms);
    if (behavior.silent) return;

    let body;
    if (fixed) body = fixed;
    else if (behavior.error) body = { error: behavior.error };
    else if (behavior.result !== undefined) body = { result: behavior.result };
    else body = this.ledger.call(method, params);

    const payload = {
      result_type: behavior.wrong_result_type ?? method,
      error: body.error ?? null,
      result: body.error ? null : body.result,
    };
    if (behavior.omit_error_key) delete payload.error;
    const plaintext = behavior.raw !== undefined ? String(behavior.raw) : JSON.stringify(payload);

    const copies = behavior.twice ? 2 : 1;
    for (let i = 0; i < copies; i++) {
      // Encrypted anew for each copy, so the copies are distinct events.
      const content = await this.encrypt(plaintext, scheme);
      await this.publish(
        {
          kind: KIND_RESPONSE,
          tags: [
            ['p', this.clientPubkey],
            ['e', request.id],
          ],
          content,
        },
        { wrongKey: !!behavior.wrong_key },
      );
    }
  }

  // encryption: "nip44" | "nip04" | "default" (what the wallet's mode publishes: one copy per
  // scheme it supports). raw: text to encrypt in place of the JSON body.
  async notify({ notification_type, notification, encryption = 'default', raw, wrong_key = false }) {
    const schemes = encryption === 'default' ? this.supportedSchemes() : [encryption === 'nip04' ? 'nip04' : 'nip44_v2'];
    const plaintext = raw !== undefined ? String(raw) : JSON.stringify({ notification_type, notification });
    const ids = [];
    for (const scheme of schemes) {
      const { event } = await this.publish(
        {
          kind: scheme === 'nip04' ? KIND_NOTIFICATION_NIP04 : KIND_NOTIFICATION_NIP44,
          tags: [['p', this.clientPubkey]],
          content: await this.encrypt(plaintext, scheme),
        },
        { wrongKey: wrong_key },
      );
      ids.push(event.id);
    }
    return { id: ids[0], ids };
  }
}
