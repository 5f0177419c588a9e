// The JSON control API of a test peer, on loopback: `routes` maps "METHOD /path" to an
// async function of the parsed body ({} when empty) whose value is sent back as JSON.
// A BadRequest thrown there becomes 400, anything else 500, an unknown route 404.
import http from 'node:http';

export class BadRequest extends Error {}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString()));
    req.on('error', reject);
  });
}

export function controlServer(routes) {
  return http.createServer(async (req, res) => {
    const reply = (status, value) => {
      const text = JSON.stringify(value);
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      res.end(text);
    };
    const route = routes[`${req.method} ${req.url.split('?')[0]}`];
    if (!route) return reply(404, { error: `no route ${req.method} ${req.url}` });
    try {
      const text = await readBody(req);
      let body = {};
      if (text.trim() !== '') {
        try {
          body = JSON.parse(text);
        } catch {
          throw new BadRequest('body is not JSON');
        }
      }
      reply(200, await route(body ?? {}));
    } catch (err) {
      reply(err instanceof BadRequest ? 400 : 500, { error: String(err?.message ?? err) });
    }
  });
}
