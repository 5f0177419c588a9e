// A NIP-01 relay on 127.0.0.1 built on @nostr-relay/core, with an in-memory store.
//
// The library needs three corrections to behave as NIP-01 says:
//  - its live delivery matches ids/authors/kinds/since/until only and ignores tag filters
//    (#e, #p, ...), so a subscription for "#p":[me] would receive everyone's events;
//  - each connection keeps 20 subscriptions in an LRU and silently drops the oldest;
//  - query results are cached for a second, so a REQ repeated within that second misses
//    events stored in between; event results are cached for ten minutes by id.
// Its NIP-42 support only guards kind 4; with `auth` everything else is guarded here too.
import WebSocket, { WebSocketServer } from 'ws';
import { NostrRelay } from '@nostr-relay/core';
import { Validator } from '@nostr-relay/validator';
import { EventRepository, EventUtils, LogLevel } from '@nostr-relay/common';
import { matchFilter } from 'nostr-tools/filter';
import { getEventHash } from 'nostr-tools/pure';

const MAX_SUBSCRIPTIONS = 1000;
// OSTRAND_PEERS_DEBUG=1 logs the relay traffic and the wallet's requests to stderr.
const debug = !!process.env.OSTRAND_PEERS_DEBUG;

// The subscription service calls this static for live delivery; make it the full NIP-01 match.
EventUtils.isMatchingFilter = (event, filter) => matchFilter(filter, event);

function isReplaceable(kind) {
  return kind === 0 || kind === 3 || (kind >= 10000 && kind < 20000);
}
function isAddressable(kind) {
  return kind >= 30000 && kind < 40000;
}
function dTag(event) {
  return event.tags.find(t => t[0] === 'd')?.[1] ?? '';
}

function isEphemeral(kind) {
  return kind >= 20000 && kind < 30000;
}

// Stores regular, replaceable and addressable events in memory; ephemeral kinds never reach
// upsert (the core broadcasts them without storing). keep() holds an ephemeral event for a
// while, as many public relays do, and find() serves it to new subscriptions until then.
class MemoryEventRepository extends EventRepository {
  events = new Map(); // id -> event
  ephemeral = new Map(); // id -> { event, until } (ms)

  keep(event, ms) {
    this.ephemeral.set(event.id, { event, until: Date.now() + ms });
  }

  isSearchSupported() {
    return false;
  }

  upsert(event) {
    if (this.events.has(event.id)) return { isDuplicate: true };
    if (isReplaceable(event.kind) || isAddressable(event.kind)) {
      const d = isAddressable(event.kind) ? dTag(event) : null;
      for (const old of this.events.values()) {
        if (old.pubkey !== event.pubkey || old.kind !== event.kind) continue;
        if (d !== null && dTag(old) !== d) continue;
        // NIP-01: the newer one wins; on a tie the lower id is kept.
        const newer =
          event.created_at > old.created_at ||
          (event.created_at === old.created_at && event.id < old.id);
        if (!newer) return { isDuplicate: true };
        this.events.delete(old.id);
      }
    }
    this.events.set(event.id, event);
    return { isDuplicate: false };
  }

  find(filter) {
    const now = Date.now();
    for (const [id, kept] of this.ephemeral) if (kept.until <= now) this.ephemeral.delete(id);
    const all = [...this.events.values(), ...[...this.ephemeral.values()].map(k => k.event)];
    const found = all.filter(e => matchFilter(filter, e));
    found.sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : 1));
    return filter.limit !== undefined ? found.slice(0, filter.limit) : found;
  }

  async destroy() {
    this.events.clear();
    this.ephemeral.clear();
  }
}

// Starts listening; resolves with {url, close()} once the port is bound.
// port 0 picks a free port; auth requires NIP-42 authentication for EVENT and REQ.
// keepEphemeralMs > 0 keeps ephemeral events that long for new subscriptions;
// dropOnConnect ends every connection right after its handshake.
export function startRelay({ port = 0, auth = false, keepEphemeralMs = 0, dropOnConnect = false } = {}) {
  const repository = new MemoryEventRepository();
  const relay = new NostrRelay(repository, {
    // Setting a hostname is what turns on the library's NIP-42 support: it sends the
    // challenge on connect and checks the relay tag's host against this name.
    hostname: auth ? '127.0.0.1' : undefined,
    maxSubscriptionsPerClient: MAX_SUBSCRIPTIONS + 1,
    filterResultCacheTtl: 0,
    eventHandlingResultCacheTtl: 0,
    logLevel: LogLevel.ERROR,
  });

  // Lies on demand (see lie() and withhold() below).
  let lying = null; // { subscription, message }: REQs of that id get EOSE, then CLOSED, and stay live
  let withheld = new Set(); // kinds whose REQs are held unanswered
  let authRefused = new Set(); // pubkeys whose NIP-42 AUTH events are refused (see refuseAuth())
  const held = new Map(); // ctx -> Map(subscription id -> filters), REQs not answered yet
  const queues = new Map(); // ws -> the promise its messages are handled in order on
  const enqueue = (ws, work) => {
    const next = (queues.get(ws) ?? Promise.resolve()).then(work).catch(err => {
      console.error('relay: message failed:', err?.message ?? err);
    });
    queues.set(ws, next);
    return next;
  };
  const onlyWithheld = filters =>
    withheld.size > 0 &&
    filters.length > 0 &&
    filters.every(f => Array.isArray(f?.kinds) && f.kinds.length > 0 && f.kinds.every(k => withheld.has(k)));

  // The library itself only guards kind 4 behind auth; refuse everything else here too.
  relay.register({
    async handleMessage(ctx, message, next) {
      const [type] = message;
      if (type === 'CLOSE') held.get(ctx)?.delete(message[1]);
      if (type === 'AUTH' && authRefused.has(message[1]?.pubkey)) {
        ctx.sendMessage(['OK', message[1].id, false, 'restricted: this key may not use this relay']);
        return { messageType: type, success: false };
      }
      if (auth && !ctx.pubkey) {
        if (type === 'EVENT') {
          ctx.sendMessage(['OK', message[1].id, false, 'auth-required: this relay only serves authenticated clients']);
          return { messageType: type, success: false };
        }
        if (type === 'REQ') {
          ctx.sendMessage(['CLOSED', message[1], 'auth-required: this relay only serves authenticated clients']);
          return { messageType: type, events: [] };
        }
      }
      if (type === 'REQ' && !ctx.subscriptions.has(message[1]) && ctx.subscriptions.size >= MAX_SUBSCRIPTIONS) {
        ctx.sendMessage(['CLOSED', message[1], `error: too many subscriptions (at most ${MAX_SUBSCRIPTIONS})`]);
        return { messageType: type, events: [] };
      }
      if (type === 'REQ' && onlyWithheld(message.slice(2))) {
        // Silent: no event and no EOSE, and nothing live, until withhold() lets it go.
        ctx.subscriptions.delete(message[1]);
        if (!held.has(ctx)) held.set(ctx, new Map());
        held.get(ctx).set(message[1], message.slice(2));
        return { messageType: type, events: [] };
      }
      const result = await next();
      if (type === 'REQ' && lying?.subscription === message[1])
        ctx.sendMessage(['CLOSED', message[1], lying.message]);
      if (type === 'EVENT' && keepEphemeralMs > 0 && isEphemeral(message[1].kind) && result?.success)
        repository.keep(message[1], keepEphemeralMs);
      return result;
    },
  });

  const validator = new Validator();
  // Until this time (ms) new connections are refused with 503; see drop().
  let refuseUntil = 0;
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port,
    maxPayload: 1024 * 1024,
    verifyClient: (_info, done) => (Date.now() < refuseUntil ? done(false, 503) : done(true)),
  });
  const started = Date.now();
  const accepted = []; // ms after start of each accepted connection
  const closes = []; // { code, subscriptions } of each connection that ended

  wss.on('connection', (ws, req) => {
    accepted.push(Date.now() - started);
    if (dropOnConnect) {
      ws.on('error', () => {});
      ws.terminate();
      return;
    }
    relay.handleConnection(ws, req.socket.remoteAddress);
    // Messages of one connection are handled strictly in order: without this a REQ still
    // querying the store could be overtaken by the EVENT sent right after it, and the
    // subscription would miss an answer to that event.
    ws.on('message', data => {
      if (debug) console.error(`relay ${wss.address()?.port} <- ${String(data).slice(0, 400)}`);
      enqueue(ws, () => handle(ws, data));
    });
    ws.on('close', code => {
      const subscriptions = [];
      const ctx = relay.clientContexts.get(ws);
      ctx?.subscriptions.forEach((_, id) => subscriptions.push(id));
      closes.push({ code, subscriptions: subscriptions.sort() });
      held.delete(ctx);
      queues.delete(ws);
      relay.handleDisconnect(ws);
    });
    ws.on('error', () => {});
  });

  async function handle(ws, data) {
    let message;
    try {
      message = await validator.validateIncomingMessage(data);
    } catch (err) {
      const text = String(err?.message ?? 'invalid: malformed message');
      let raw;
      try {
        raw = JSON.parse(data.toString());
      } catch {}
      if (Array.isArray(raw) && raw[0] === 'EVENT' && typeof raw[1]?.id === 'string') {
        ws.send(JSON.stringify(['OK', raw[1].id, false, text]));
      } else if (Array.isArray(raw) && raw[0] === 'REQ' && typeof raw[1] === 'string') {
        ws.send(JSON.stringify(['CLOSED', raw[1], text]));
      } else {
        ws.send(JSON.stringify(['NOTICE', text]));
      }
      return;
    }
    await relay.handleMessage(ws, message);
  }

  // Misbehaviour on demand, for tests of what clients do with a faulty relay. Sends
  // `count` copies of one frame to every open connection, none of it checked:
  //  - text: the frame as it is (anything: garbage, unknown types, huge messages);
  //  - event: ["EVENT", <subscription id>, event] once per subscription whose filters
  //    match the event (every subscription with match: false). The event is not
  //    validated; rehash: true first sets its id to the hash of its fields (so only its
  //    signature is wrong).
  // Resolves with {clients, frames}: the connections reached and the frames sent.
  async function push({ text, event, count = 1, match = true, rehash = false }) {
    if (event !== undefined && rehash) event = { ...event, id: getEventHash(event) };
    let clients = 0;
    let frames = 0;
    for (const ws of wss.clients) {
      if (ws.readyState !== WebSocket.OPEN) continue;
      const batch = [];
      if (text !== undefined) {
        batch.push(text);
      } else {
        const ctx = relay.clientContexts.get(ws);
        ctx?.subscriptions.forEach((filters, id) => {
          if (!match || filters.some(f => matchFilter(f, event))) batch.push(JSON.stringify(['EVENT', id, event]));
        });
      }
      if (batch.length === 0) continue;
      clients += 1;
      for (let i = 0; i < count; i++) {
        for (const frame of batch) {
          ws.send(frame);
          frames += 1;
        }
      }
    }
    return { clients, frames };
  }

  // Cuts the connections holding `subscription` (every one without it) without a close
  // frame, and refuses new connections for `refuseMs`. Stored events stay. Resolves with
  // the number of connections cut.
  function drop({ subscription, refuseMs = 0 }) {
    refuseUntil = Date.now() + refuseMs;
    let clients = 0;
    for (const ws of wss.clients) {
      const subs = relay.clientContexts.get(ws)?.subscriptions;
      if (subscription !== undefined && !subs?.has(subscription)) continue;
      ws.terminate();
      clients += 1;
    }
    return { clients };
  }

  // A relay that says it closed a subscription and goes on serving it: from now on every
  // REQ of `subscription` is answered as usual (stored events, EOSE) and then with
  // ["CLOSED", subscription, message], but stays live; the connections holding it now get
  // the CLOSED at once. No subscription: stops lying. Resolves with {clients} told now.
  function lie({ subscription, message = 'error: shutting down' }) {
    lying = subscription === undefined ? null : { subscription, message };
    let clients = 0;
    if (!lying) return { clients };
    for (const ws of wss.clients) {
      const ctx = relay.clientContexts.get(ws);
      if (ws.readyState !== WebSocket.OPEN || !ctx?.subscriptions.has(subscription)) continue;
      ctx.sendMessage(['CLOSED', subscription, message]);
      clients += 1;
    }
    return { clients };
  }

  // A relay silent about some kinds: from now on a REQ whose every filter asks only for
  // `kinds` gets no answer at all (no event, no EOSE, nothing live) and is held. Held REQs
  // that the new list no longer covers, and that their client has not closed, are then
  // answered as if just received. Resolves with {held, released}.
  function withhold({ kinds }) {
    withheld = new Set(kinds);
    let released = 0;
    let still = 0;
    for (const [ctx, subs] of held) {
      if (ctx.client.readyState !== WebSocket.OPEN) continue;
      for (const [id, filters] of subs) {
        if (onlyWithheld(filters)) {
          still += 1;
          continue;
        }
        subs.delete(id);
        released += 1;
        enqueue(ctx.client, () => relay.handleMessage(ctx.client, ['REQ', id, ...filters]));
      }
    }
    return { held: still, released };
  }

  // A relay that refuses the AUTH events of `pubkeys` (hex) from now on, with an OK false
  // "restricted:"; connections authenticated before stay so. Resolves with {pubkeys}.
  function refuseAuth({ pubkeys }) {
    authRefused = new Set(pubkeys);
    return { pubkeys: authRefused.size };
  }

  // The times (ms after start) connections were accepted, and how each ended connection
  // closed (1006: without a close frame) with the subscriptions it held.
  function connections() {
    return { accepted, closes };
  }

  // The open connections and the subscription ids each holds (sorted).
  function status() {
    const clients = [];
    for (const ws of wss.clients) {
      if (ws.readyState !== WebSocket.OPEN) continue;
      const subscriptions = [];
      relay.clientContexts.get(ws)?.subscriptions.forEach((_, id) => subscriptions.push(id));
      clients.push({ subscriptions: subscriptions.sort() });
    }
    return { clients };
  }

  return new Promise((resolve, reject) => {
    wss.once('error', reject);
    wss.once('listening', () => {
      const close = () =>
        new Promise(done => {
          for (const ws of wss.clients) ws.terminate();
          wss.close(() => done());
        });
      resolve({ url: `ws://127.0.0.1:${wss.address().port}`, close, push, status, connections, drop, lie, withhold, refuseAuth });
    });
  });
}
