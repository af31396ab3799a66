// socket.io 2.x server scripted by the socket.io client tests.
//
// Usage: node server.js [--tls KEY CERT] [--ping-interval MS] [--ping-timeout MS]
//                       [--host ADDR] [--port N]
//
// Listens on 127.0.0.1 (or ADDR) at an ephemeral port (or N) and prints one JSON object per line
// on standard output: first {"ev":"listening","port":N}, then what the clients
// do. Reads one JSON command per line on standard input. Binary values travel
// as {"_bin":"<base64>"} in both directions.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const socketio = require('socket.io');

const args = process.argv.slice(2);
const opts = { tls: null, pingInterval: 25000, pingTimeout: 5000, host: '127.0.0.1', port: 0 };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    opts.tls = { key: fs.readFileSync(args[++i]), cert: fs.readFileSync(args[++i]) };
  } else if (args[i] === '--ping-interval') {
    opts.pingInterval = Number(args[++i]);
  } else if (args[i] === '--ping-timeout') {
    opts.pingTimeout = Number(args[++i]);
  } else if (args[i] === '--host') {
    opts.host = args[++i];
  } else if (args[i] === '--port') {
    opts.port = Number(args[++i]);
  }
}

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// JSON form of event arguments: Buffers become {"_bin": base64}.
function toWire(v) {
  if (Buffer.isBuffer(v)) return { _bin: v.toString('base64') };
  if (v instanceof ArrayBuffer) return { _bin: Buffer.from(v).toString('base64') };
  if (Array.isArray(v)) return v.map(toWire);
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = toWire(v[k]);
    return o;
  }
  return v;
}

function fromWire(v) {
  if (Array.isArray(v)) return v.map(fromWire);
  if (v && typeof v === 'object') {
    if (typeof v._bin === 'string') return Buffer.from(v._bin, 'base64');
    const o = {};
    for (const k of Object.keys(v)) o[k] = fromWire(v[k]);
    return o;
  }
  return v;
}

const server = opts.tls ? https.createServer(opts.tls) : http.createServer();
const io = socketio(server, {
  serveClient: false,
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  transports: ['websocket'],
});

let silent = false;        // drop pongs
// Scripted acknowledgements by event name: {args, delay_ms, drop}; an
// argument "$tid" becomes {"tid": <the request's tid>}.
const ackRules = new Map();
let ackId = 0;
const replies = new Map(); // event name -> acknowledgement arguments, or null for none
const engines = new Set(); // engine.io sockets

io.engine.on('connection', (conn) => {
  engines.add(conn);
  out({ ev: 'engine', sid: conn.id, query: conn.request._query });
  const send = conn.sendPacket.bind(conn);
  conn.sendPacket = (type, data, options, cb) => {
    if (type === 'pong') {
      out({ ev: 'ping', sid: conn.id });
      if (silent) return;
    }
    send(type, data, options, cb);
  };
  // Every packet as received: Engine.IO type and socket.io text (binary
  // attachments in base64).
  conn.on('packet', (p) => {
    const data = Buffer.isBuffer(p.data) ? { _bin: p.data.toString('base64') } : p.data;
    out({ ev: 'raw_in', sid: conn.id, type: p.type, data });
  });
  conn.on('close', (reason) => {
    engines.delete(conn);
    out({ ev: 'engine_close', sid: conn.id, reason });
  });
});

function attach(nsp) {
  nsp.on('connection', (socket) => {
    out({ ev: 'connection', nsp: nsp.name, sid: socket.conn.id });
    socket.on('disconnect', (reason) => out({ ev: 'disconnect', nsp: nsp.name, reason }));
    socket.use((packet, next) => {
      const list = packet.slice();
      const ack = typeof list[list.length - 1] === 'function' ? list.pop() : null;
      const name = list.shift();
      out({ ev: 'event', nsp: nsp.name, name, args: toWire(list), ack: !!ack });
      const rule = ackRules.get(name);
      if (ack && rule) {
        const tid = list[0] && typeof list[0] === 'object' ? list[0].tid : undefined;
        const reply = (rule.args || []).map((a) => (a === '$tid' ? { tid } : fromWire(a)));
        if (!rule.drop) setTimeout(() => ack(...reply), rule.delay_ms || 0);
      } else if (ack) {
        // "echo" answers with its own arguments; "twice" with two values;
        // "unanswered" gets no acknowledgement (tests send their own).
        if (replies.has(name)) {
          const reply = replies.get(name);
          if (reply !== null) ack(...fromWire(reply));
        } else if (name === 'echo') ack(...list);
        else if (name === 'twice') ack('first', { second: 2 });
        else if (name !== 'unanswered') ack();
      }
      next();
    });
  });
}
attach(io.of('/'));
attach(io.of('/chat'));

function sockets(nspName) {
  return Object.values(io.of(nspName || '/').connected);
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    out({ ev: 'error', what: 'bad command', line });
    return;
  }
  switch (cmd.cmd) {
    case 'emit':
      for (const s of sockets(cmd.nsp)) {
        const list = fromWire(cmd.args || []);
        if (cmd.ack) {
          const id = ++ackId;
          s.emit(cmd.event, ...list, (...reply) => out({ ev: 'ack', id, args: toWire(reply) }));
        } else {
          s.emit(cmd.event, ...list);
        }
      }
      break;
    case 'disconnect': // namespace disconnect, or the whole connection with close
      for (const s of sockets(cmd.nsp)) s.disconnect(!!cmd.close);
      break;
    case 'ack_rule': // scripted acknowledgement of an event name (null args: remove)
      if (cmd.args === null) ackRules.delete(cmd.name);
      else ackRules.set(cmd.name, { args: cmd.args, delay_ms: cmd.delay_ms, drop: !!cmd.drop });
      out({ ev: 'ack_rule', name: cmd.name });
      break;
    case 'silence':
      silent = !!cmd.on;
      break;
    case 'raw': // a raw WebSocket frame on every connection
      for (const e of engines) {
        const ws = e.transport && e.transport.socket;
        if (ws) ws.send(cmd.binary ? Buffer.from(cmd.data, 'base64') : cmd.data);
      }
      break;
    case 'ws_close': // WebSocket close frame with a code
      for (const e of engines) {
        const ws = e.transport && e.transport.socket;
        if (ws) ws.close(cmd.code, cmd.reason || '');
      }
      break;
    case 'linger': // the next close is answered with a close frame, and the connection is left open (no
      // close_notify, no TCP end) until the client ends it
      for (const e of engines) {
        const ws = e.transport && e.transport.socket;
        const sock = ws && ws._socket;
        if (!sock) continue;
        sock.end = () => {};
        sock.on('end', () => sock.destroy());
      }
      out({ ev: 'linger' });
      break;
    case 'flood': // `count` events of about `size` bytes of JSON each, then a "flood_done" event
      for (const s of sockets(cmd.nsp)) {
        const size = cmd.size || 10240;
        const item = { items: [] };
        while (JSON.stringify(item).length < size) {
          const i = item.items.length;
          item.items.push({ id: i, name: 'participant-' + i, volume: 0.25 + i / 1000, muted: i % 2 === 0 });
        }
        for (let i = 0; i < cmd.count; i++) s.emit(cmd.event, item);
        s.emit('flood_done', cmd.count);
      }
      break;
    case 'reply': // scripted acknowledgement of an event: args, none (no ack) or clear
      if (cmd.clear) replies.delete(cmd.event);
      else replies.set(cmd.event, cmd.none ? null : (cmd.args || []));
      out({ ev: 'reply_set', event: cmd.event });
      break;
    case 'count':
      out({ ev: 'count', engines: engines.size, sockets: sockets(cmd.nsp).length });
      break;
    case 'quit':
      process.exit(0);
      break;
    default:
      out({ ev: 'error', what: 'unknown command', cmd: cmd.cmd });
  }
});
rl.on('close', () => process.exit(0));

server.listen(opts.port, opts.host, () => out({ ev: 'listening', port: server.address().port }));
