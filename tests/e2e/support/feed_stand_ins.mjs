// Local stand-ins for the listener's peers, on 127.0.0.1: a Jetstream
// endpoint (WebSocket, text frames only, as the feed sends them) that
// replays its posts from the requested cursor and records each request, and
// an AppView that answers profile look-ups with a handle.
import http from 'node:http';
import crypto from 'node:crypto';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// One unmasked server frame (FIN set): text (0x1) or ping (0x9).
function frame(opcode, text) {
  const payload = Buffer.from(text);
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x80 | opcode, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

export class JetstreamStandIn {
  constructor() {
    this.posts = []; // { time_us, json }
    this.targets = [];
    this.sockets = new Set();
  }

  async start() {
    this.server = http.createServer((req, res) => {
      res.writeHead(426);
      res.end();
    });
    this.server.on('upgrade', (req, socket) => {
      this.targets.push(req.url);
      const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + WS_GUID).digest('base64');
      socket.write(
        'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
      );
      socket.on('data', () => {}); // pongs and the close frame
      socket.on('error', () => {});
      const cursor = new URL(req.url, 'http://stand-in').searchParams.get('cursor');
      for (const p of this.posts) {
        if (cursor === null || p.time_us >= Number(cursor)) socket.write(frame(0x1, p.json));
      }
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `ws://127.0.0.1:${this.server.address().port}/subscribe?wantedCollections=app.bsky.feed.post`;
    // Signs of life between posts, as the real feed never falls silent.
    this.pinger = setInterval(() => {
      for (const s of this.sockets) s.write(frame(0x9, ''));
    }, 2000);
  }

  // A post for every present and later connection.
  add(time_us, json) {
    this.posts.push({ time_us, json });
    for (const s of this.sockets) s.write(frame(0x1, json));
  }

  async close() {
    clearInterval(this.pinger);
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

export class AppViewStandIn {
  constructor() {
    this.requests = [];
  }

  async start() {
    this.server = http.createServer((req, res) => {
      this.requests.push(req.url);
      const actor = new URL(req.url, 'http://stand-in').searchParams.get('actor') ?? '';
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ did: actor, handle: `${actor.split(':').pop()}.example` }));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
  }

  async close() {
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// A Jetstream post event with an external link.
export function post(did, time_us, text, link) {
  return JSON.stringify({
    did,
    time_us,
    kind: 'commit',
    commit: {
      operation: 'create',
      collection: 'app.bsky.feed.post',
      record: {
        $type: 'app.bsky.feed.post',
        text,
        embed: { $type: 'app.bsky.embed.external', external: { uri: link, title: 't' } },
      },
    },
  });
}
