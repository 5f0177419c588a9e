// Checks recorded replies of a running ostrand against its OpenAPI document.
//
//   node tests/peers/contract.mjs [--cover main|ops] docs/openapi.yaml recorded.json
//
// --cover: also fail when an operation of that port (and, for main, a webhook) has no
// exchange in the record, so that a route added to the document gets a test case.
//
// recorded.json is an array of exchanges, as tests/deploy/contract_test.cpp writes them:
//   {"kind":"http", "server":"main"|"ops", "case":"...", "method":"GET", "target":"/info?x=1",
//    "status":200, "headers":{"content-type":"..."} (names in lower case), "body":"..."}
//   {"kind":"webhook", "case":"...", "name":"notification", "method":"POST",
//    "headers":{...}, "body":"...", "signed":true|false}
//
// For each http exchange: the path must match a documented path (else the reply must be
// the document's x-ostrand-unrouted.<server>.unknownPath), on the server that the path
// lists; the method must be an operation of it (else ...otherMethod); the status must be
// documented for that operation (...malformed is allowed anywhere); the content type
// must be one the response lists (none when it lists none); the body must validate
// against its schema (JSON parsed; plain text as a string; an event stream event by
// event against x-ostrand-event-data); documented required headers must be present
// and documented header schemas must hold. HEAD replies carry
// no body, and their content type is checked against the GET operation.
//
// Exits 0 when every exchange matches; otherwise lists the mismatches and exits 1.
// Schemas are validated with Ajv's JSON Schema 2020-12 validator (OpenAPI 3.1 schemas
// are 2020-12) and the formats of ajv-formats.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const here = dirname(fileURLToPath(import.meta.url));

// The document as JSON: redocly (pinned in package.json) reads the YAML, so the
// checker and the linter read it the same way.
export function loadDocument(path) {
  if (path.endsWith('.json')) return JSON.parse(readFileSync(path, 'utf8'));
  const dir = mkdtempSync(join(tmpdir(), 'contract-'));
  try {
    const out = join(dir, 'openapi.json');
    execFileSync(join(here, 'node_modules/.bin/redocly'),
      ['bundle', path, '--ext', 'json', '--output', out],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, REDOCLY_TELEMETRY: 'off',
        REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
    return JSON.parse(readFileSync(out, 'utf8'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Inlines local references ("#/components/..."); the document has no cycles.
function deref(doc, value, seen = []) {
  if (Array.isArray(value)) return value.map((v) => deref(doc, v, seen));
  if (value === null || typeof value !== 'object') return value;
  if (typeof value.$ref === 'string') {
    const ref = value.$ref;
    if (!ref.startsWith('#/')) throw new Error(`only local references are supported: ${ref}`);
    if (seen.includes(ref)) throw new Error(`reference cycle at ${ref}`);
    let target = doc;
    for (const part of ref.slice(2).split('/')) {
      const key = part.replace(/~1/g, '/').replace(/~0/g, '~');
      if (target === undefined || !(key in target)) throw new Error(`unresolved reference ${ref}`);
      target = target[key];
    }
    return deref(doc, target, [...seen, ref]);
  }
  const out = {};
  for (const [k, v] of Object.entries(value)) out[k] = deref(doc, v, seen);
  return out;
}

function essence(mediaType) {
  return mediaType.split(';')[0].trim().toLowerCase();
}

function normalizeMediaType(mediaType) {
  return mediaType.split(';').map((p) => p.trim().toLowerCase()).filter(Boolean).join('; ');
}

// Whether a reply's Content-Type fits a documented media type key: exactly, when the
// key has parameters; by type/subtype otherwise.
function mediaTypeFits(key, actual) {
  if (key.includes(';')) return normalizeMediaType(key) === normalizeMediaType(actual);
  return essence(key) === essence(actual);
}

function pathRegex(template) {
  const pattern = template.split('/').map((segment) =>
    /^\{[^}]+\}$/.test(segment) ? '[^/]+' : segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${pattern.join('/')}$`);
}

export class Contract {
  constructor(doc) {
    this.raw = doc;
    this.doc = deref(doc, doc);
    this.ajv = new Ajv2020({ strict: true, allErrors: true, strictTypes: false });
    addFormats(this.ajv);
    this.validators = new Map();
    this.paths = Object.keys(this.doc.paths ?? {}).map((template) => ({
      template, regex: pathRegex(template), item: this.doc.paths[template],
    }));
  }

  validator(schema) {
    const key = JSON.stringify(schema);
    let v = this.validators.get(key);
    if (!v) {
      v = this.ajv.compile(schema);
      this.validators.set(key, v);
    }
    return v;
  }

  validate(schema, value) {
    const v = this.validator(schema);
    if (v(value)) return [];
    return v.errors.map((e) => `${e.instancePath || '(root)'} ${e.message}` +
      (e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : ''));
  }

  // x-ostrand-unrouted.<server>.<kind>.<status>
  unrouted(server, kind, status) {
    return this.doc['x-ostrand-unrouted']?.[server]?.[kind]?.[String(status)];
  }

  // The documented response for an exchange, or an error text.
  lookup(x) {
    const path = x.target.split('?')[0];
    const wantOps = x.server === 'ops';
    const onOpsPort = (p) => Array.isArray(p.item.servers) && p.item.servers.length > 0;
    // A path of the other port is an unknown path on this one.
    const found = this.paths.find((p) => p.regex.test(path) && onOpsPort(p) === wantOps);
    const malformed = this.unrouted(x.server, 'malformed', x.status);
    if (!found) {
      const r = this.unrouted(x.server, 'unknownPath', x.status) ?? malformed;
      if (!r) return { error: `${x.method} ${path}: no documented path, and status ${x.status} is not x-ostrand-unrouted.${x.server}.unknownPath` };
      return { response: r, where: 'x-ostrand-unrouted' };
    }
    if (x.route && x.route !== found.template)
      return { error: `${x.method} ${path}: matched ${found.template}, the test expected ${x.route}` };
    const method = x.method.toLowerCase();
    const op = found.item[method];
    if (!op) {
      const r = this.unrouted(x.server, 'otherMethod', x.status) ?? malformed;
      if (!r) return { error: `${x.method} ${found.template}: not an operation, and status ${x.status} is not x-ostrand-unrouted.${x.server}.otherMethod` };
      return { response: r, where: 'x-ostrand-unrouted', template: found.template };
    }
    const responses = op.responses ?? {};
    const status = String(x.status);
    const r = responses[status] ?? responses[`${status[0]}XX`] ?? malformed ?? responses.default;
    if (!r) return { error: `${x.method} ${found.template}: status ${x.status} is not documented (documented: ${Object.keys(responses).join(', ')})` };
    // A request refused before routing (unframeable) may share its status with one of
    // the operation's own replies (400): either description may fit.
    const alternative = r !== malformed ? malformed : undefined;
    return { response: r, alternative, op, item: found.item, template: found.template };
  }

  checkHeaders(x, response, problems) {
    for (const [name, h] of Object.entries(response.headers ?? {})) {
      const value = x.headers[name.toLowerCase()];
      if (value === undefined) {
        if (h.required) problems.push(`header ${name} is required but missing`);
        continue;
      }
      if (h.schema) {
        for (const e of this.validate(h.schema, value)) problems.push(`header ${name}: ${e}`);
      }
    }
  }

  checkEventStream(media, body, problems) {
    const dataSchema = media['x-ostrand-event-data'];
    if (!dataSchema) {
      problems.push('text/event-stream documented without x-ostrand-event-data');
      return;
    }
    const names = dataSchema.properties?.notification_type?.enum ?? [];
    if (body.length && !body.endsWith('\n\n')) problems.push('the stream does not end at a block boundary');
    const blocks = body.split('\n\n').filter((b) => b.length > 0);
    for (const [i, block] of blocks.entries()) {
      const lines = block.split('\n');
      if (lines.every((l) => l.startsWith(':'))) continue;  // keep-alive comment
      const fields = {};
      for (const line of lines) {
        const colon = line.indexOf(': ');
        if (colon < 0) { problems.push(`event ${i}: malformed line ${JSON.stringify(line)}`); continue; }
        const name = line.slice(0, colon);
        if (!['event', 'data', 'id'].includes(name)) problems.push(`event ${i}: unexpected field ${name}`);
        if (name in fields) problems.push(`event ${i}: field ${name} given twice`);
        fields[name] = line.slice(colon + 2);
      }
      if (!('event' in fields) || !('data' in fields)) {
        problems.push(`event ${i}: needs one event and one data line: ${JSON.stringify(block)}`);
        continue;
      }
      if ('id' in fields) {
        const idSchema = media['x-ostrand-event-id'];
        if (!idSchema) problems.push(`event ${i}: an id line, but the document describes none`);
        else for (const e of this.validate(idSchema, fields.id)) problems.push(`event ${i} id: ${e}`);
      }
      if (!names.includes(fields.event)) problems.push(`event ${i}: event name ${fields.event} is not one of ${names.join(', ')}`);
      let data;
      try { data = JSON.parse(fields.data); } catch (e) {
        problems.push(`event ${i}: data is not JSON: ${e.message}`);
        continue;
      }
      for (const e of this.validate(dataSchema, data)) problems.push(`event ${i} data: ${e}`);
      if (data.notification_type !== fields.event) problems.push(`event ${i}: event name ${fields.event} differs from notification_type ${data.notification_type}`);
    }
  }

  checkBody(x, response, problems) {
    const type = x.headers['content-type'];
    const content = response.content;
    if (!content) {
      if (x.body.length) problems.push(`no body is documented, got ${x.body.length} bytes`);
      if (type !== undefined) problems.push(`no body is documented, got Content-Type ${type}`);
      return;
    }
    if (type === undefined) { problems.push(`Content-Type missing (documented: ${Object.keys(content).join(', ')})`); return; }
    const key = Object.keys(content).find((k) => mediaTypeFits(k, type));
    if (!key) { problems.push(`Content-Type ${type} is not documented (documented: ${Object.keys(content).join(', ')})`); return; }
    const media = content[key];
    const kind = essence(key);
    if (kind === 'text/event-stream') return this.checkEventStream(media, x.body, problems);
    if (!media.schema) return;
    let value = x.body;
    if (kind === 'application/json' || kind.endsWith('+json')) {
      try { value = JSON.parse(x.body); } catch (e) { problems.push(`body is not JSON: ${e.message}`); return; }
    }
    for (const e of this.validate(media.schema, value)) problems.push(`body ${e}`);
  }

  checkHttp(x) {
    const found = this.lookup(x);
    if (found.error) return [found.error];
    const problems = this.checkResponse(x, found, found.response);
    if (problems.length && found.alternative && this.checkResponse(x, found, found.alternative).length === 0)
      return [];
    return problems;
  }

  checkResponse(x, found, response) {
    const problems = [];
    this.checkHeaders(x, response, problems);
    if (x.method === 'HEAD') {
      if (x.body.length) problems.push(`a HEAD reply has a body of ${x.body.length} bytes`);
      // The content type is GET's for the same status.
      const get = found.item?.get?.responses?.[String(x.status)];
      const type = x.headers['content-type'];
      if (get?.content && type !== undefined && !Object.keys(get.content).some((k) => mediaTypeFits(k, type)))
        problems.push(`Content-Type ${type} is not GET's (${Object.keys(get.content).join(', ')})`);
      if (get && !get.content && type !== undefined) problems.push(`GET documents no body, HEAD says Content-Type ${type}`);
      return problems;
    }
    this.checkBody(x, response, problems);
    return problems;
  }

  checkWebhook(x) {
    const op = this.doc.webhooks?.[x.name]?.[x.method.toLowerCase()];
    if (!op) return [`webhook ${x.name} ${x.method} is not documented`];
    const problems = [];
    for (const p of op.parameters ?? []) {
      if (p.in !== 'header') continue;
      const value = x.headers[p.name.toLowerCase()];
      if (value === undefined) {
        if (p.required || x.signed) problems.push(`header ${p.name} missing`);
        continue;
      }
      for (const e of this.validate(p.schema, value)) problems.push(`header ${p.name}: ${e}`);
    }
    const content = op.requestBody?.content ?? {};
    const type = x.headers['content-type'];
    const key = type && Object.keys(content).find((k) => mediaTypeFits(k, type));
    if (!key) { problems.push(`Content-Type ${type} is not documented`); return problems; }
    let value;
    try { value = JSON.parse(x.body); } catch (e) { return [...problems, `body is not JSON: ${e.message}`]; }
    for (const e of this.validate(content[key].schema, value)) problems.push(`body ${e}`);
    return problems;
  }

  check(x) {
    return x.kind === 'webhook' ? this.checkWebhook(x) : this.checkHttp(x);
  }
}

function describe(x) {
  if (x.kind === 'webhook') return `webhook ${x.name} (${x.case})`;
  return `${x.server} ${x.method} ${x.target} -> ${x.status} (${x.case})`;
}

async function main() {
  const args = process.argv.slice(2);
  let cover = null;
  if (args[0] === '--cover') {
    cover = args[1];
    args.splice(0, 2);
  }
  const [docPath, recordedPath] = args;
  if (!docPath || !recordedPath || (cover !== null && !['main', 'ops'].includes(cover))) {
    console.error('usage: node contract.mjs [--cover main|ops] <openapi.yaml> <recorded.json>');
    process.exit(2);
  }
  const contract = new Contract(loadDocument(docPath));
  const recorded = JSON.parse(readFileSync(recordedPath, 'utf8'));
  let failed = 0;
  const seen = new Set();
  for (const x of recorded) {
    const problems = contract.check(x);
    if (x.kind !== 'webhook') seen.add(`${x.method} ${contract.lookup(x).template ?? '(unrouted)'} ${x.status}`);
    if (problems.length === 0) continue;
    failed++;
    console.log(`MISMATCH ${describe(x)}`);
    for (const p of problems) console.log(`  - ${p}`);
    console.log(`  body: ${JSON.stringify(x.body.slice(0, 300))}`);
  }
  if (cover) {
    const exercised = new Set(recorded.map((x) =>
      x.kind === 'webhook' ? `webhook ${x.name}` : `${x.method} ${contract.lookup(x).template}`));
    const missing = [];
    for (const p of contract.paths) {
      const onOps = Array.isArray(p.item.servers) && p.item.servers.length > 0;
      if (onOps !== (cover === 'ops')) continue;
      for (const method of ['get', 'head', 'post', 'put', 'patch', 'delete', 'options']) {
        if (p.item[method] && !exercised.has(`${method.toUpperCase()} ${p.template}`))
          missing.push(`${method.toUpperCase()} ${p.template}`);
      }
    }
    if (cover === 'main') {
      for (const name of Object.keys(contract.doc.webhooks ?? {}))
        if (!exercised.has(`webhook ${name}`)) missing.push(`webhook ${name}`);
    }
    for (const m of missing) console.log(`NOT EXERCISED ${m}`);
    if (missing.length) failed++;
  }
  console.log(`contract: ${recorded.length} exchanges checked, ${failed} mismatching; ` +
    `${seen.size} (method, path, status) combinations`);
  for (const s of [...seen].sort()) console.log(`  ${s}`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) await main();
