// One wallet-side relay connection: keeps one subscription open, publishes events and waits
// for their OK, answers NIP-42 challenges, and reconnects after the relay goes away.
import WebSocket from 'ws';
import { finalizeEvent } from 'nostr-tools/pure';

const RECONNECT_MS = 250;
const PUBLISH_TIMEOUT_MS = 3000;

export class RelayConnection {
  // secretKey: Uint8Array, used to answer AUTH challenges.
  // filters: the REQ filters; onEvent(event, url) gets every EVENT of the subscription.
  // onConnect(conn) runs each time the subscription is in place (after EOSE); the
  // connection counts as ready once the promise it returns settles.
  constructor({ url, secretKey, filters, onEvent, onConnect }) {
    this.url = url;
    this.secretKey = secretKey;
    this.filters = filters;
    this.onEvent = onEvent;
    this.onConnect = onConnect;
    this.subId = 'wallet-' + Math.random().toString(36).slice(2, 10);
    this.ws = null;
    this.ready = false;
    this.closed = false;
    this.challenge = null;
    this.authenticated = false;
    this.pendingOk = new Map(); // event id -> { resolve, event, retried }
    this.readyWaiters = [];
    this.connect();
  }

  connect() {
    if (this.closed) return;
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.on('open', () => this.subscribe());
    ws.on('message', data => this.onMessage(data));
    ws.on('error', () => {});
    ws.on('close', () => {
      if (this.ws !== ws) return;
      this.ready = false;
      this.authenticated = false;
      this.challenge = null;
      for (const [id, p] of this.pendingOk) p.resolve({ ok: false, message: 'connection closed' });
      this.pendingOk.clear();
      if (!this.closed) setTimeout(() => this.connect(), RECONNECT_MS);
    });
  }

  send(message) {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  subscribe() {
    this.send(['REQ', this.subId, ...this.filters]);
  }

  authenticate() {
    if (!this.challenge) return;
    const auth = finalizeEvent(
      {
        kind: 22242,
        created_at: Math.floor(Date.now() / 1000),
        tags: [
          ['relay', this.url],
          ['challenge', this.challenge],
        ],
        content: '',
      },
      this.secretKey,
    );
    this.authEventId = auth.id;
    this.send(['AUTH', auth]);
  }

  onMessage(data) {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    const [type] = msg;
    if (type === 'EVENT' && msg[1] === this.subId && msg[2]) {
      this.onEvent(msg[2], this.url);
    } else if (type === 'EOSE' && msg[1] === this.subId) {
      const ws = this.ws;
      Promise.resolve(this.onConnect?.(this)).finally(() => {
        if (this.ws !== ws || ws.readyState !== WebSocket.OPEN) return;
        this.ready = true;
        this.readyWaiters.splice(0).forEach(w => w());
      });
    } else if (type === 'AUTH' && typeof msg[1] === 'string') {
      this.challenge = msg[1];
      this.authenticate();
    } else if (type === 'CLOSED' && msg[1] === this.subId) {
      // Refused before AUTH went through: place it again once the relay accepts us.
      if (String(msg[2]).startsWith('auth-required:')) {
        if (this.authenticated) this.subscribe();
        else this.resubscribeAfterAuth = true;
      }
    } else if (type === 'OK') {
      const [, id, ok, message] = msg;
      if (id === this.authEventId) {
        this.authenticated = !!ok;
        if (ok) this.afterAuth();
        return;
      }
      const p = this.pendingOk.get(id);
      if (!p) return;
      if (!ok && String(message).startsWith('auth-required:') && !p.retried && !this.authenticated) {
        p.retried = true;
        this.retryAfterAuth = (this.retryAfterAuth ?? []).concat([p.event]);
        return;
      }
      this.pendingOk.delete(id);
      p.resolve({ ok: !!ok, message: String(message ?? '') });
    }
  }

  afterAuth() {
    if (this.resubscribeAfterAuth) {
      this.resubscribeAfterAuth = false;
      this.subscribe();
    }
    const events = this.retryAfterAuth ?? [];
    this.retryAfterAuth = [];
    for (const ev of events) this.send(['EVENT', ev]);
  }

  // Resolves with {ok, message} from the relay's OK, or ok:false after a timeout or when
  // the connection is not up.
  publish(event) {
    if (this.ws?.readyState !== WebSocket.OPEN) {
      return Promise.resolve({ ok: false, message: 'not connected' });
    }
    return new Promise(resolve => {
      const timer = setTimeout(() => {
        this.pendingOk.delete(event.id);
        resolve({ ok: false, message: 'timeout' });
      }, PUBLISH_TIMEOUT_MS);
      this.pendingOk.set(event.id, {
        event,
        resolve: r => {
          clearTimeout(timer);
          resolve(r);
        },
      });
      this.send(['EVENT', event]);
    });
  }

  waitReady(timeoutMs) {
    if (this.ready) return Promise.resolve(true);
    return new Promise(resolve => {
      const timer = setTimeout(() => resolve(false), timeoutMs);
      this.readyWaiters.push(() => {
        clearTimeout(timer);
        resolve(true);
      });
    });
  }

  close() {
    this.closed = true;
    this.ws?.terminate();
  }
}
