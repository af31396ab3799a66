// Loopback relay of one-to-one call signalling on the npm socket.io 2.x
// server of testing/sio_server (run with NODE_PATH=testing/sio_server/node_modules).
// It routes signalling records between the devices connected to it, the way
// an integrator's signalling server would, and records everything.
//
// Usage: node p2p_relay.js [--tls KEY CERT] [--port N] [--ping-interval MS]
//                          [--ping-timeout MS] [--report]
//
// Listens on 127.0.0.1 (ephemeral port unless --port) and prints one JSON
// object per line on standard output, first {"ev":"listening","port":N}.
//
// A device names itself with {uid, domain, did}: in the handshake query, or
// (the C++ socket.io client sends no query) with the event "p2p-register"
// {uid, domain, did}, acknowledged ["ok"] or ["error", text]. A second
// device of the same uid, domain and did replaces the first. Printed:
// {"ev":"registered"|"unregistered","uid","domain","did"}.
//
// Event "p2p" carries one signalling record as a JSON object (members
// "type", "method", "status_code", "status_msg", "call_id", "cseq", "from",
// "to" (objects of "uid", "domain", "nick", "did", "ua"), "route",
// "call_type", "biz_type", "reason_code", "headers"); with an
// acknowledgement it is answered ["ok", index] once routed (after the
// records that arrived with it are routed too), or
// ["error", text] (sender not registered, record without the object it is
// addressed to).
// Routing: a request ("type" "req") goes to its "to", a response ("rsp")
// back to its "from" (the request's sender, which a response keeps; its
// "to" is the answering side). An empty did there reaches every registered
// device of the uid and domain but the sender; a did reaches that device
// only; a device listed in the route's "exclude_device_ids" is never reached. The record is
// passed on as received. It stays deliverable for the route's "ttl" ms
// (8000 without an integral one): a device that registers later gets what
// is addressed to it and still within its ttl, once.
//
// Event "echo" is acknowledged with its own arguments (the round trip the
// benchmark compares against).
//
// Commands, one JSON object per line on standard input:
//   {"cmd":"record","since":N} -> {"ev":"record","entries":[entry]} from
//       index N (default 1) on; entry: {"index", "at_ms" (since start),
//       "sender": {uid, domain, did}, "message", "delivered_to": [did, ...]
//       (later deliveries to late devices included), "error"?}
//   {"cmd":"devices"} -> {"ev":"devices","devices":[{uid, domain, did}]}
//   {"cmd":"refuse","count":N} -> {"ev":"refusing","count":N}: the next N
//       "p2p" events are recorded with the error "refused" and answered
//       ["error","refused"] instead of being routed
//   {"cmd":"quit"} ends the relay (so does the end of standard input).
// With --report every routed record is printed at once as
// {"ev":"p2p","index","method","type","status_code","delivered_to"}.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const socketio = require('socket.io');

const args = process.argv.slice(2);
const opts = { tls: null, port: 0, pingInterval: 25000, pingTimeout: 5000, report: false };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    opts.tls = { key: fs.readFileSync(args[++i]), cert: fs.readFileSync(args[++i]) };
  } else if (args[i] === '--port') {
    opts.port = Number(args[++i]);
  } else if (args[i] === '--ping-interval') {
    opts.pingInterval = Number(args[++i]);
  } else if (args[i] === '--ping-timeout') {
    opts.pingTimeout = Number(args[++i]);
  } else if (args[i] === '--report') {
    opts.report = true;
  }
}

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const started = process.hrtime.bigint();
function nowMs() {
  return Number(process.hrtime.bigint() - started) / 1e6;
}

const DEFAULT_TTL_MS = 8000;
const devices = new Map(); // socket id -> {uid, domain, did, socket}
const record = []; // entries, index i + 1 at i
const pending = []; // routed records while their ttl runs
const MIN_PRUNE_AT = 64;
let pruneAt = MIN_PRUNE_AT; // pending's length at which routing prunes
let refuseCount = 0; // "p2p" events still to refuse

function isText(v) {
  return typeof v === 'string';
}

function identityOf(v) {
  if (!v || typeof v !== 'object') return null;
  if (!isText(v.uid) || !isText(v.domain) || !isText(v.did)) return null;
  if (!v.uid || !v.domain || !v.did) return null;
  return { uid: v.uid, domain: v.domain, did: v.did };
}

function sameDevice(a, b) {
  return a.uid === b.uid && a.domain === b.domain && a.did === b.did;
}

function register(socket, id) {
  for (const [sid, d] of devices) {
    if (sid !== socket.id && sameDevice(d, id)) {
      devices.delete(sid);
      out({ ev: 'unregistered', uid: d.uid, domain: d.domain, did: d.did, replaced: true });
    }
  }
  const device = { uid: id.uid, domain: id.domain, did: id.did, socket };
  devices.set(socket.id, device);
  out({ ev: 'registered', uid: id.uid, domain: id.domain, did: id.did });
  catchUp(device);
}

function readRoute(text) {
  const route = { excluded: [], ttl: DEFAULT_TTL_MS };
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return route;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return route;
  if (Array.isArray(parsed.exclude_device_ids)) {
    route.excluded = parsed.exclude_device_ids.filter(isText);
  }
  if (Number.isInteger(parsed.ttl)) route.ttl = parsed.ttl;
  return route;
}

function addressee(message) {
  return message.type === 'rsp' ? message.from : message.to;
}

function addressed(p, device) {
  const to = addressee(p.entry.message);
  if (to.uid !== device.uid || to.domain !== device.domain) return false;
  if (p.excluded.includes(device.did)) return false;
  if (isText(to.did) && to.did !== '') return to.did === device.did;
  return !sameDevice(device, p.entry.sender);
}

function deliver(p, device) {
  p.claimed.add(device.did);
  p.entry.delivered_to.push(device.did);
  device.socket.emit('p2p', p.entry.message);
}

function prune() {
  const now = nowMs();
  let keep = 0;
  for (const p of pending) {
    if (now <= p.expires_at) pending[keep++] = p;
  }
  pending.length = keep;
  pruneAt = Math.max(2 * keep, MIN_PRUNE_AT);
}

// Routing prunes only once the list has doubled since the last pass, so a
// record costs O(1) amortised instead of a walk over thousands still within
// their ttl; a late device's catch-up prunes first and never sees one expired.
function pruneIfGrown() {
  if (pending.length >= pruneAt) prune();
}

function catchUp(device) {
  prune();
  for (const p of pending) {
    if (!p.claimed.has(device.did) && addressed(p, device)) deliver(p, device);
  }
}

function route(socket, message, ack) {
  const sender = devices.get(socket.id);
  const entry = {
    index: record.length + 1,
    at_ms: nowMs(),
    sender: sender ? { uid: sender.uid, domain: sender.domain, did: sender.did } : null,
    message,
    delivered_to: [],
  };
  record.push(entry);
  if (!sender) {
    entry.error = 'not registered';
  } else if (refuseCount > 0) {
    refuseCount--;
    entry.error = 'refused';
  } else if (!message || typeof message !== 'object' || !addressee(message) ||
             typeof addressee(message) !== 'object' || !isText(addressee(message).uid)) {
    entry.error = message && message.type === 'rsp' ? 'no "from" object' : 'no "to" object';
  }
  if (entry.error) {
    if (ack) ack('error', entry.error);
    return;
  }
  const r = readRoute(message.route);
  const p = { entry, excluded: r.excluded, expires_at: entry.at_ms + r.ttl, claimed: new Set() };
  for (const device of devices.values()) {
    if (addressed(p, device)) deliver(p, device);
  }
  pruneIfGrown();
  pending.push(p);
  if (opts.report) {
    out({ ev: 'p2p', index: entry.index, method: message.method, type: message.type,
          status_code: message.status_code, delivered_to: entry.delivered_to });
  }
  // Records that arrived with this one are forwarded before it is
  // acknowledged: an answer waits on the next record's delivery (a 200
  // behind its 180), nothing waits on the acknowledgement.
  if (ack) setImmediate(() => ack('ok', entry.index));
}

const server = opts.tls ? https.createServer(opts.tls) : http.createServer();
const io = socketio(server, {
  serveClient: false,
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  transports: ['websocket'],
});

io.on('connection', (socket) => {
  const fromQuery = identityOf(socket.handshake.query);
  if (fromQuery) register(socket, fromQuery);
  socket.on('p2p-register', (id, ack) => {
    const identity = identityOf(id);
    if (!identity) {
      if (typeof ack === 'function') ack('error', 'uid, domain and did must be non-empty texts');
      return;
    }
    register(socket, identity);
    if (typeof ack === 'function') ack('ok');
  });
  socket.on('p2p', (message, ack) => route(socket, message, typeof ack === 'function' ? ack : null));
  socket.on('echo', (...list) => {
    const ack = typeof list[list.length - 1] === 'function' ? list.pop() : null;
    if (ack) ack(...list);
  });
  // An echo through the relay: handed to the named device as "echo", whose
  // answer comes back as this event's acknowledgement (the relay's own path
  // to a peer and back, without routing or records).
  socket.on('relay-echo', (to, ...list) => {
    const ack = typeof list[list.length - 1] === 'function' ? list.pop() : null;
    let target = null;
    if (to && typeof to === 'object') {
      for (const d of devices.values()) if (sameDevice(d, to)) target = d;
    }
    if (!target) {
      if (ack) ack('error', 'no such device');
      return;
    }
    target.socket.emit('echo', ...list, (...reply) => {
      if (ack) ack(...reply);
    });
  });
  socket.on('disconnect', () => {
    const d = devices.get(socket.id);
    if (!d) return;
    devices.delete(socket.id);
    out({ ev: 'unregistered', uid: d.uid, domain: d.domain, did: d.did });
  });
});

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
    case 'record': {
      const since = Number.isInteger(cmd.since) && cmd.since > 0 ? cmd.since : 1;
      out({ ev: 'record', entries: record.slice(since - 1) });
      break;
    }
    case 'devices':
      out({ ev: 'devices', devices: [...devices.values()].map((d) => ({ uid: d.uid, domain: d.domain, did: d.did })) });
      break;
    case 'refuse':
      refuseCount = Number.isInteger(cmd.count) && cmd.count > 0 ? cmd.count : 0;
      out({ ev: 'refusing', count: refuseCount });
      break;
    case 'quit':
      process.exit(0);
      break;
    default:
      out({ ev: 'error', what: 'unknown command', line });
  }
});
rl.on('close', () => process.exit(0));

server.listen(opts.port, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
