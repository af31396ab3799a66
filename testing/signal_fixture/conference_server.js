// Loopback conference signalling fixture on the npm socket.io 2.x server of
// testing/sio_server (run with NODE_PATH=testing/sio_server/node_modules).
//
// Usage: node conference_server.js [--tls KEY CERT] [--ping-interval MS] [--ping-timeout MS]
//
// Listens on 127.0.0.1 at an ephemeral port. Every request arrives as one
// envelope {"trace-id", "tid", "data"} with an acknowledgement callback and is
// answered [status, payload, {"tid"}]:
//   "login"        ["ok", {"id", "reconnectionTicket", "participants": [], ...}]
//   "relogin"      ["ok", <fresh ticket>]
//   "rejoin-login" ["ok", {"reconnectionTicket"}]
//   "refreshReconnectionTicket" ["ok", <fresh ticket>]
//   anything else  ["ok", {"echo": <data>, "event": <name>}]
// Tests script it with one JSON command per line on standard input:
//   {"cmd":"rule","event":E,"action":"delay"|"refuse"|"drop"|"reply","ms":N,
//    "detail":D,"reply":[...],"times":N}   (times: how many requests it applies to; default all)
//   {"cmd":"clear_rules"}
//   {"cmd":"push","event":E,"data":{...},"tid":T,"ack":bool}   to every socket
//   {"cmd":"disconnect","close":bool}  {"cmd":"count"}  {"cmd":"quit"}
// and reads one JSON line per happening on standard output:
//   {"ev":"listening","port"}, {"ev":"connection","sid"}, {"ev":"disconnect","sid"},
//   {"ev":"request","sid","name","tid","data"}, {"ev":"event_ack","event","tid","args"}.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const socketio = require('socket.io');

const args = process.argv.slice(2);
const opts = { tls: null, pingInterval: 25000, pingTimeout: 5000 };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') opts.tls = { key: fs.readFileSync(args[++i]), cert: fs.readFileSync(args[++i]) };
  else if (args[i] === '--ping-interval') opts.pingInterval = Number(args[++i]);
  else if (args[i] === '--ping-timeout') opts.pingTimeout = Number(args[++i]);
}

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let ticketSeq = 0;
function freshTicket() {
  ticketSeq += 1;
  const body = { notAfter: Date.now() + 3600 * 1000, refreshWhenIdle: 60000, seq: ticketSeq, signature: 'fixture-signature-' + ticketSeq };
  return Buffer.from(JSON.stringify(body)).toString('base64');
}

let participantSeq = 0;
function defaultAnswer(name, data) {
  switch (name) {
    case 'login':
      participantSeq += 1;
      return ['ok', { id: 'participant-' + participantSeq, reconnectionTicket: freshTicket(), participants: [], streams: [] }];
    case 'relogin':
    case 'refreshReconnectionTicket':
      return ['ok', freshTicket()];
    case 'rejoin-login':
      return ['ok', { reconnectionTicket: freshTicket() }];
    case 'publish':
    case 'subscribe':
      return ['ok', { id: 'session-' + (++participantSeq) }];
    default:
      return ['ok', { echo: data === undefined ? null : data, event: name }];
  }
}

const rules = [];  // {event, action, ms, detail, reply, times}
function takeRule(name) {
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.event !== name && r.event !== '*') continue;
    if (r.times !== undefined) {
      r.times -= 1;
      if (r.times <= 0) rules.splice(i, 1);
    }
    return r;
  }
  return null;
}

const server = opts.tls ? https.createServer(opts.tls) : http.createServer();
const io = socketio(server, {
  serveClient: false,
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  transports: ['websocket'],
});

io.on('connection', (socket) => {
  const sid = socket.conn.id;
  out({ ev: 'connection', sid });
  socket.on('disconnect', (reason) => out({ ev: 'disconnect', sid, reason }));
  socket.use((packet, next) => {
    const list = packet.slice();
    const ack = typeof list[list.length - 1] === 'function' ? list.pop() : null;
    const name = list.shift();
    const envelope = list[0] && typeof list[0] === 'object' ? list[0] : {};
    const tid = typeof envelope.tid === 'string' ? envelope.tid : '';
    out({ ev: 'request', sid, name, tid, data: envelope.data === undefined ? null : envelope.data });
    if (ack) {
      const rule = takeRule(name);
      let answer = defaultAnswer(name, envelope.data);
      let delay = 0;
      if (rule) {
        if (rule.action === 'drop') return next();
        if (rule.action === 'refuse') answer = ['error', rule.detail === undefined ? 'refused' : rule.detail];
        if (rule.action === 'reply') answer = rule.reply;
        if (rule.action === 'delay') delay = rule.ms || 0;
      }
      const send = () => ack(...answer, { tid });
      if (delay > 0) setTimeout(send, delay);
      else send();
    }
    next();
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
  const sockets = Object.values(io.of('/').connected);
  switch (cmd.cmd) {
    case 'rule':
      rules.push({ event: cmd.event, action: cmd.action, ms: cmd.ms, detail: cmd.detail, reply: cmd.reply, times: cmd.times });
      out({ ev: 'rule_set', event: cmd.event });
      break;
    case 'clear_rules':
      rules.length = 0;
      break;
    case 'push': {
      const data = Object.assign({}, cmd.data || {});
      if (cmd.tid) data.tid = cmd.tid;
      for (const s of sockets) {
        if (cmd.ack) s.emit(cmd.event, data, (...reply) => out({ ev: 'event_ack', event: cmd.event, tid: cmd.tid || '', args: reply }));
        else s.emit(cmd.event, data);
      }
      out({ ev: 'pushed', event: cmd.event, sockets: sockets.length });
      break;
    }
    case 'disconnect':
      for (const s of sockets) s.disconnect(!!cmd.close);
      break;
    case 'count':
      out({ ev: 'count', sockets: sockets.length });
      break;
    case 'quit':
      process.exit(0);
      break;
    default:
      out({ ev: 'error', what: 'unknown command', cmd: cmd.cmd });
  }
});
rl.on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
