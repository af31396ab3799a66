// Loopback conference signalling fixture on the npm socket.io 2.x server of
// testing/sio_server (run with NODE_PATH=testing/sio_server/node_modules): a
// small in-memory conference that keeps participants, streams and groups per
// channel and tells every participant of a channel what changes.
//
// Usage: node conference_server.js [--tls KEY CERT] [--port N] [--ping-interval MS]
//                                  [--ping-timeout MS] [--leave-grace MS] [--ticket-idle MS]
//                                  [--media-server SOCKET] [--notify-owner] [--simulcast]
//
// --notify-owner: a stream's notifications reach its owner too (without it
// the owner misses the room versions of its own publications).
// --simulcast: the room records of the logins say the server takes
// simulcast ("simulcastEnableV1": true).
// --ticket-idle: the "refreshWhenIdle" of the reconnection tickets (default
// 1000): a client refreshes its ticket after that long without traffic, so a
// client whose connection went away soon has something to send and opens a
// new transport (its transport pool opens one only to send).
//
// Listens on 127.0.0.1 (ephemeral port unless --port). Every request arrives
// as one envelope {"trace-id", "tid", "data"} (or a bare value) with an
// acknowledgement callback and is answered [status, payload, {"tid"}].
//
// Join token (Base64 of a JSON object) members read at "login":
//   "room" (channel id, default "room-1"), "user" (user id, default
//   "user-<n>"), "role" (default "presenter"), "properties" (object, becomes the
//   participant's properties), "tokenIdIsParticipantId" (true: the participant
//   id is the token's "tokenId" instead of "participant-<n>"; the link
//   conference bridge asks for it, since over the link the connection's
//   token identity is also its data-sync pid, and one id then names the
//   participant in every record and notification without a mapping).
//
// Requests:
//   "login"   -> ["ok", {"id", "user", "role", "reconnectionTicket",
//                 "room": {"id", "participants_ver", "streams_ver", "timeLeft",
//                 "ts", "participants": [participant], "streams": [stream],
//                 "group_list_ver", "group_list": [ids], "properties": {}}}]
//                a bad token: ["error", "Invalid token."]. A login with the token
//                of a present participant ("tokenId") is that participant again; a
//                login of a present user with another token replaces the earlier
//                participant (it gets "drop" {"code": 2012} and leaves).
//   "relogin" (data: the ticket) -> ["ok", <fresh ticket>]; an unknown ticket:
//                ["error", "invalid reconnection ticket"]
//   "rejoin-login" -> ["ok", {"id", "reconnectionTicket", "participants_ver", "streams_ver"}]; the
//                user's participant, replaced by one of the new "tokenId" (it leaves, the new
//                one joins) when the token asks "tokenIdIsParticipantId" and names another id
//   "refreshReconnectionTicket" -> ["ok", <fresh ticket>]
//   "logout"  -> ["ok"]; the participant leaves (events below)
//   "text" {"to": "all" | participant or user id, "message"} -> ["ok"];
//                the addressed participants get "text" {"from", "message", "to"}
//                ("to" is "all" for a broadcast and absent for a direct message)
//   "get-participants-and-streams" {"ids"} -> ["ok", {"ts", "participants", "streams"}]
//   "query-participants-ver" / "query-streams-ver" {"ids"} ->
//                ["ok", {"total_ver", "participants"|"streams": [{"id", "ver"}]}]
//                (every entry the asker is told of; only those named in a room
//                of conference protocol 2)
//   "query-participants" / "query-streams" {"ids"} ->
//                ["ok", {"total_ver", "participants"|"streams": [{"id", "data"}]}]
//   "join-group" {"group_id", "user_data"} -> ["ok", {"code": 0, "err_msg": "",
//                "group": group, "join_group_audio_success": true, "group_list_ver"}]
//   "leave-group" {"group_id"} -> ["ok", {"code", "err_msg", "join_channel_audio_success"}]
//   "dismiss-group", "observe-all-groups", "unobserve-all-groups",
//   "set-group-properties" {"group_id", "properties": [{"key","value"}]},
//   "remove-group-properties" {"group_id", "keys"} -> ["ok", {"code", "err_msg"}]
//   "sync-data" {"type": 3 | 4, "id"} and "sync-data-by-ids" {"type", "ids": [{"id","ver"}]}
//                -> ["ok", {"code": 0, "err_msg": "", ["not_found_ids"], "full_sync":
//                {"ver", "total_pages": 1, "paging_seq": 0, "group_data":
//                {"paging_seq", "cur_page", "group_infos"}, "group_list_data":
//                {"paging_seq", "cur_page", "group_ids"}}}]
//   "stream-control" {"id", "operation": "mix" | "unmix", "data": label} -> ["ok"]
//                (answered here, also with a media server; the request line
//                records it)
//   "set-participant-properties" {"properties": object or its JSON text} -> ["ok"];
//                the others get "participant" {"action": "setProperties", "data":
//                {"id", "ver", "properties"}, "total_ver"}
//   "publish", "subscribe" -> ["ok", {"id": "session-<n>"}]
//   anything else -> ["ok", {"echo": <data>, "event": <name>}]
//
// With --media-server (the Unix socket of testing/media_server, which the
// driver starts first; lost connections are retried every 100 ms) the
// session requests go there as JSON lines and are answered with its reply:
//   "publish" {"attributes", "media"}, "subscribe" {"media": {"audio"|"video":
//   {"from"}}, "properties"} -> ["ok", {"id": session}] or ["error", text]
//   (a subscription's "properties" go to the media server as they are, and so
//   does the "resolution" its video "parameters" name, as does the one of a
//   "subscription-control" "update"); a publication
//   whose connection is up becomes a "stream" add (stream id = session id)
//   and its "unpublish" a remove; "soac" {"id", "signaling"}, "unpublish" /
//   "unsubscribe" {"id"}, "stream-control" / "subscription-control" {"id",
//   "operation", "data"} ("pause"/"play" of a publication also goes out as a
//   "stream" update of "audio.status"/"video.status"), "set-stream-properties"
//   {"id", ...} -> ["ok"] or ["error", text]. The server's events reach the
//   session's owner as "progress" {"id", "status": "soac" | "ready" | "error",
//   "data"}. When the media server goes away, every session's owner gets
//   "progress" "error" and its publications are removed.
//
// Failover of the one-connection mode: when the media server goes away the
// connections, their publications (with the descriptions and ssrcs they were
// published with), subscriptions and the synthetic streams are kept. When a
// media server is up again the synthetic streams are made there again, and
// each connection's owner is told to re-offer it ("serverFailover"
// {"actions": [{"actionName": "reoffer", "connectionId"}]}, one event per
// owner, its uplink first). An uplink's failover "create-peer-connection" is
// answered once its publications are published again at the new server on
// their ssrcs; a "batch-subscribe" waits until every uplink re-offered so far
// is back, and is sent on the ssrcs the publications' records announced
// (its "subSsrcGroup" where it names none). The clients keep the session
// ids they were given: a later
// server's ids are mapped onto them, and its new ids renamed when a kept one
// has the name. A connection not re-offered within --failover-wait ms
// (30000), or every one when no media server comes back in that time, ends
// as without failover ("progress" "error", its publications removed); a
// connection re-offered under a new id replaces its owner's old one.
//
// One-connection requests ("create-peer-connection", "batch-publish",
// "batch-unpublish", "batch-subscribe", "batch-unsubscribe",
// "close-peer-connection", "collate", and "stream-control" /
// "subscription-control" of their sessions) go to the media server as they
// are (testing/media_server/onepc_server.h) and are answered with its
// acknowledgement; only the connection's owner may use a connection. Its
// "ready" reaches the owner as "progress" {"id", "status": "ready"}. Accepted
// publications become one "stream" record per stream id ("media"."audio" /
// "video": {"status", "trackId", "msid", "source", "ssrc", "ssrcGroup",
// "format", "parameters", "optional"}; the ssrcs are those the media server
// sends the track on; "parameters" names the largest layer the publication
// sends, "optional"."parameters"."resolution" the others), updated as tracks
// come and go and removed with the last one,
// the connection or the participant.
//
// Events sent to the participants of a channel (each carries a "tid" and is
// sent with an acknowledgement callback):
//   "participant" {"action": "join", "data": participant, "total_ver"}
//   "participant" {"action": "leave", "data": participant id, "total_ver"}
//   "stream" {"id", "status": "add", "data": stream, "total_ver", "ts"}
//   "stream" {"id", "status": "update", "data": {"field", "value"}, "total_ver", "ts"}
//   "stream" {"id", "status": "remove", "total_ver", "ts"}
//   "group" {"ver", "type": 2, "id", "update_opt": {"update_action", "participants"|"properties"}, "msg_id"}
//   "group-list" {"ver", "type": 2, "update_opt": {"id", "update_action"}, "msg_id"}
//   "conference" {"action": "destroy", "id": channel} or {"action": "setProperties", "properties"}
//   "sync" {"participants_ver", "streams_ver", "group_list_ver", "group_ver": [{"id", "ver"}]}
//   "rejoin-mvx" {}; "drop" {"code"}
// participant = {"id", "user", "role", "ver", "properties"}; stream = {"id",
// "ver", "type": "forward", "media": {"audio", "video"}, "info": {"owner",
// "attributes"}}; group = {"id", "ver", "participants": [{"uid", "pid",
// "user_data"}], "properties": [{"key", "value"}], "audio_info": {"label", "audio"}}.
//
// Script: one JSON command per line on standard input (see the driver,
// conference_fixture.h, for the list); one JSON line per happening on standard
// output: {"ev":"listening","port"}, {"ev":"connection","sid"},
// {"ev":"disconnect","sid","reason"}, {"ev":"request","sid","name","tid","data"},
// {"ev":"joined","sid","pid","user","channel"}, {"ev":"left","pid","user",
// "channel","reason"}, {"ev":"event_ack","event","tid","args"}, and one answer
// line per command. With a media server also {"ev":"media_server","state":
// "connected"|"lost"}, {"ev":"media","what": <event>, ...the event} for each of
// its events, {"ev":"media_reply","tag","reply"} for "media" commands and
// {"ev":"synthetic_added","id","ok","reply"}. Counts: "onepc_connections" {}
// answers {"ev":"onepc_connections","connections":[{"id","pid","user",
// "direction"}]} (the one-connection connections open now), "issued_tickets"
// {} answers {"ev":"issued_tickets","tickets"} (every reconnection ticket
// handed out so far).
// "room_flags" {"channel", "flags"} adds the members of "flags" to the room
// record of the channel's later logins (answers {"ev":"room_flags_set"}).
// Commands of the remote users a test makes up: "add_participant" {"channel",
// "user"} (a participant without a connection; answers {"ev":
// "participant_added","pid"}), "remove_participant" {"channel","pid"}, and
// "synthetic_stream" {"channel","id","owner","tone_hz","width","height","fps",
// "layers": [{"width","height"}], "video": false, "source", "type", "label",
// "audio_ssrc", "video_ssrc"} (a stream
// of the media server's own; "layers" offers one camera at several sizes,
// "video": false an audio-only stream such as a mixed one; "mix": true with
// "video": false the channel's conference mix of its participants' audio,
// whose record names the ssrc the media server sends it on; "audio_ssrc" /
// "video_ssrc" are written into the record as the kind's announced ssrc, the
// source a mixed stream names as its speaker). Removing a
// synthetic stream ends it at the media server too.
// "external_stream" {"channel","id","owner",...} announces a stream a WHIP peer
// publishes to the media server (see its case).
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const readline = require('readline');
const socketio = require('socket.io');

const args = process.argv.slice(2);
const opts = { tls: null, port: 0, pingInterval: 25000, pingTimeout: 5000, leaveGraceMs: 5000, ticketIdleMs: 1000, mediaServer: null,
               failoverWaitMs: 30000 };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') opts.tls = { key: fs.readFileSync(args[++i]), cert: fs.readFileSync(args[++i]) };
  else if (args[i] === '--port') opts.port = Number(args[++i]);
  else if (args[i] === '--ping-interval') opts.pingInterval = Number(args[++i]);
  else if (args[i] === '--ping-timeout') opts.pingTimeout = Number(args[++i]);
  else if (args[i] === '--leave-grace') opts.leaveGraceMs = Number(args[++i]);
  else if (args[i] === '--ticket-idle') opts.ticketIdleMs = Number(args[++i]);
  else if (args[i] === '--media-server') opts.mediaServer = args[++i];
  else if (args[i] === '--failover-wait') opts.failoverWaitMs = Number(args[++i]);
  else if (args[i] === '--notify-owner') opts.notifyOwner = true;
  else if (args[i] === '--simulcast') opts.simulcast = true;
}

// ICE passwords and DTLS fingerprints of the descriptions that pass through
// (requests, media server events) are not written out.
function maskSdpSecrets(text) {
  return text.replace(/(a=(?:ice-pwd|fingerprint):)[^\\"\r\n]*/g, '$1******');
}

function out(obj) {
  process.stdout.write(maskSdpSecrets(JSON.stringify(obj)) + '\n');
}

// ---- Conference state --------------------------------------------------------

let seq = 0;
function next(prefix) {
  seq += 1;
  return prefix + seq;
}

let lastTs = 0;
function timestamp() {
  lastTs = Math.max(lastTs + 1, Date.now());
  return lastTs;
}

const channels = new Map();  // channel id -> Channel
const sessions = new Map();  // socket id -> {socket, channel, pid}
const tickets = new Map();   // ticket -> {channel, pid}
const issuedTickets = [];    // every ticket handed out, for the tests' log checks
let frozen = false;          // no answers, no events, no pongs

function channelOf(id) {
  let c = channels.get(id);
  if (!c) {
    c = {
      id,
      participants: new Map(),  // pid -> {record, sid, leaveTimer}
      streams: new Map(),       // stream id -> record
      participantsVer: 0,
      streamsVer: 0,
      groupListVer: 0,
      groups: new Map(),        // group id -> {id, ver, members: [], properties: Map}
      properties: {},
      timeLeft: 3600,
    };
    channels.set(id, c);
  }
  return c;
}

function freshTicket(channel, pid) {
  const n = next('');
  const body = { notAfter: Date.now() + 3600 * 1000, refreshWhenIdle: opts.ticketIdleMs, seq: Number(n), signature: 'fixture-signature-' + n };
  const ticket = Buffer.from(JSON.stringify(body)).toString('base64');
  issuedTickets.push(ticket);
  if (channel && pid) tickets.set(ticket, { channel, pid });
  return ticket;
}

function decodeToken(token) {
  if (typeof token !== 'string' || !/^[A-Za-z0-9+/=]*$/.test(token)) return null;
  try {
    const value = JSON.parse(Buffer.from(token, 'base64').toString('utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (e) {
    return null;
  }
}

function participantRecord(p) {
  return JSON.parse(JSON.stringify(p.record));
}

function socketOf(sid) {
  const s = sessions.get(sid);
  return s ? s.socket : null;
}

// Sends `event` to the live sockets of the channel's participants except `exceptPid`.
function broadcast(channel, event, payload, exceptPid) {
  for (const [pid, p] of channel.participants) {
    if (pid === exceptPid || !p.sid) continue;
    sendTo(p.sid, event, payload);
  }
}

function sendTo(sid, event, payload) {
  const socket = socketOf(sid);
  if (!socket || frozen) return false;
  const tid = next('ev-');
  const data = Object.assign({}, payload, { tid });
  socket.emit(event, data, (...reply) => out({ ev: 'event_ack', event, tid, sid, args: reply }));
  return true;
}

function addParticipant(channel, token, sid) {
  const byToken = token.tokenIdIsParticipantId === true && typeof token.tokenId === 'string' && token.tokenId &&
                  !channel.participants.has(token.tokenId);
  const named = typeof token.user === 'string' && token.user ? token.user : '';
  const assigned = !byToken && assignedPids.has(named) && !channel.participants.has(assignedPids.get(named));
  const pid = byToken ? token.tokenId : assigned ? assignedPids.get(named) : next('participant-');
  const user = named || 'user-' + seq;
  const role = typeof token.role === 'string' && token.role ? token.role : 'presenter';
  const properties = token.properties && typeof token.properties === 'object' ? token.properties : {};
  const record = { id: pid, user, role, ver: 1, properties };
  channel.participantsVer += 1;
  channel.participants.set(pid, { record, sid, leaveTimer: null });
  broadcast(channel, 'participant', { action: 'join', data: record, total_ver: channel.participantsVer }, pid);
  out({ ev: 'joined', sid, pid, user, channel: channel.id });
  return channel.participants.get(pid);
}

function removeParticipant(channel, pid, reason, notifyOthers = true) {
  const p = channel.participants.get(pid);
  if (!p) return false;
  if (p.leaveTimer) clearTimeout(p.leaveTimer);
  closeMediaSessionsOf(pid);
  for (const [sid, s] of Array.from(channel.streams)) {
    if (s.info.owner === pid) removeStream(channel, sid, notifyOthers);
  }
  for (const g of channel.groups.values()) {
    const i = g.members.findIndex((m) => m.pid === pid);
    if (i >= 0) {
      const [member] = g.members.splice(i, 1);
      g.ver += 1;
      if (notifyOthers) groupChange(channel, g, 3, { participants: [member] });
    }
  }
  channel.participants.delete(pid);
  channel.participantsVer += 1;
  if (notifyOthers) broadcast(channel, 'participant', { action: 'leave', data: pid, total_ver: channel.participantsVer }, pid);
  for (const [ticket, t] of tickets) if (t.pid === pid) tickets.delete(ticket);
  if (p.sid && sessions.has(p.sid)) sessions.get(p.sid).pid = null;
  out({ ev: 'left', pid, user: p.record.user, channel: channel.id, reason });
  return true;
}

function defaultStream(owner, id, extra) {
  const stream = {
    id,
    ver: 1,
    type: 'forward',
    media: {
      audio: { status: 'active', source: 'mic', format: { codec: 'opus', sampleRate: 48000, channelNum: 2 } },
      video: {
        status: 'active',
        source: 'camera',
        format: { codec: 'h264', profile: 'CB' },
        parameters: { resolution: { width: 640, height: 480 }, framerate: 30 },
      },
    },
    info: { owner, attributes: {} },
  };
  return Object.assign(stream, extra || {});
}

// The room speaks conference protocol 2: its logins' room records say
// "confProtocolVersion" "2" in their properties.
function protocolV2(channel) {
  const flagged = channel.roomFlags && channel.roomFlags.properties;
  const properties = flagged && typeof flagged === 'object' ? flagged : channel.properties;
  return !!properties && properties.confProtocolVersion === '2';
}

// Who a stream's notifications skip: its owner, unless --notify-owner.
function streamEventExcept(record) {
  return opts.notifyOwner ? undefined : record.info && record.info.owner;
}

function addStream(channel, record) {
  record.ver = record.ver || 1;
  channel.streams.set(record.id, record);
  channel.streamsVer += 1;
  broadcast(channel, 'stream', { id: record.id, status: 'add', data: record, total_ver: channel.streamsVer, ts: timestamp() },
            streamEventExcept(record));
}

// `extra`: the update's "extra_value" (a mixed stream's further active
// inputs), left out when undefined.
function updateStream(channel, id, field, value, extra) {
  const s = channel.streams.get(id);
  if (!s) return false;
  s.ver += 1;
  if (field === '.') {
    Object.assign(s, value, { id, ver: s.ver });
    value = s;
  } else if (field === 'audio.status' || field === 'video.status') {
    const kind = field.split('.')[0];
    if (s.media[kind]) s.media[kind].status = value;
  }
  channel.streamsVer += 1;
  const data = extra === undefined ? { field, value } : { field, value, extra_value: extra };
  broadcast(channel, 'stream', { id, status: 'update', data, total_ver: channel.streamsVer, ts: timestamp() },
            streamEventExcept(s));
  return true;
}

function removeStream(channel, id, notify = true) {
  const s = channel.streams.get(id);
  if (!s) return false;
  channel.streams.delete(id);
  if (syntheticStreams.delete(id)) mediaRequest({ op: 'remove-synthetic', stream: id });
  channel.streamsVer += 1;
  if (notify) {
    broadcast(channel, 'stream', { id, status: 'remove', total_ver: channel.streamsVer, ts: timestamp() },
              streamEventExcept(s));
  }
  return true;
}

// ---- Groups ------------------------------------------------------------------

function groupRecord(g) {
  return {
    id: g.id,
    ver: g.ver,
    participants: g.members.map((m) => Object.assign({}, m)),
    properties: Array.from(g.properties, ([key, value]) => ({ key, value })),
    audio_info: {
      label: g.id,
      audio: {
        id: 'group-audio-' + g.id,
        ver: 1,
        type: 'mixed',
        media: { audio: { status: 'active', source: 'mcu', format: { codec: 'opus', sampleRate: 48000, channelNum: 2 } } },
        info: { label: g.id },
      },
    },
  };
}

function groupChange(channel, g, action, extra) {
  const update = Object.assign({ update_action: action }, extra);
  broadcast(channel, 'group', { ver: g.ver, type: 2, id: g.id, update_opt: update, msg_id: next('msg-') });
}

function groupListChange(channel, id, action) {
  channel.groupListVer += 1;
  broadcast(channel, 'group-list', { ver: channel.groupListVer, type: 2, update_opt: { id, update_action: action }, msg_id: next('msg-') });
}

// A group request answered with a server code and nothing changed: a join
// answer still carries the group's record (without the asking user), the
// others only the code and message.
function codeAnswer(sid, name, data, code, message) {
  const payload = { code: typeof code === 'number' ? code : 1, err_msg: typeof message === 'string' ? message : '' };
  if (name === 'join-group') {
    const me = current(sid);
    const gid = data && typeof data.group_id === 'string' ? data.group_id : '';
    const g = (me && me.channel.groups.get(gid)) || { id: gid, ver: 0, members: [], properties: new Map() };
    payload.group = groupRecord(g);
    payload.join_group_audio_success = false;
    if (me) payload.group_list_ver = me.channel.groupListVer;
  }
  return ['ok', payload];
}

function fullSync(channel, groups, withList) {
  const sync = { ver: channel.groupListVer, total_pages: 1, paging_seq: 0 };
  if (groups) sync.group_data = { paging_seq: 0, cur_page: 0, group_infos: groups.map(groupRecord) };
  if (withList) sync.group_list_data = { paging_seq: 0, cur_page: 0, group_ids: Array.from(channel.groups.keys()) };
  return sync;
}

const ok = (payload) => (payload === undefined ? ['ok'] : ['ok', payload]);
const codeOk = (extra) => ok(Object.assign({ code: 0, err_msg: '' }, extra || {}));

// ---- Requests ----------------------------------------------------------------

function roomAnswer(channel, p) {
  return {
    id: p.record.id,
    user: p.record.user,
    role: p.record.role,
    reconnectionTicket: freshTicket(channel.id, p.record.id),
    room: {
      id: channel.id,
      participants_ver: channel.participantsVer,
      streams_ver: channel.streamsVer,
      timeLeft: channel.timeLeft,
      ts: timestamp(),
      participants: Array.from(channel.participants.values(), participantRecord),
      streams: Array.from(channel.streams.values()),
      group_list_ver: channel.groupListVer,
      group_list: Array.from(channel.groups.keys()),
      properties: channel.properties,
      ...(opts.simulcast ? { simulcastEnableV1: true } : {}),
      ...(channel.roomFlags || {}),
    },
  };
}

function bindSession(sid, channel, pid) {
  const s = sessions.get(sid);
  if (s) {
    s.channel = channel.id;
    s.pid = pid;
  }
  const p = channel.participants.get(pid);
  if (p) {
    if (p.leaveTimer) clearTimeout(p.leaveTimer);
    p.leaveTimer = null;
    p.sid = sid;
  }
}

function current(sid) {
  const s = sessions.get(sid);
  if (!s || !s.pid) return null;
  const channel = channels.get(s.channel);
  if (!channel || !channel.participants.has(s.pid)) return null;
  return { channel, pid: s.pid, p: channel.participants.get(s.pid) };
}

function ids(data) {
  return data && Array.isArray(data.ids) ? data.ids.map((x) => (typeof x === 'string' ? x : x && x.id)) : null;
}

function answer(sid, name, data) {
  const me = current(sid);
  // Mixing a publication into a group's or the hall's mix is the fixture's
  // own business (the media server mixes nothing): recorded as a request
  // line and answered.
  if (name === 'stream-control' && data && (data.operation === 'mix' || data.operation === 'unmix')) {
    if (!me) return ['error', 'not logged in'];
    if (typeof data.id !== 'string' || !data.id || typeof data.data !== 'string' || !data.data) {
      return ['error', 'invalid mix control'];
    }
    return ok();
  }
  if (opts.mediaServer && MEDIA_REQUESTS.has(name)) return mediaAnswer(me, name, data);
  switch (name) {
    case 'login': {
      const token = decodeToken(data && data.token);
      if (!token) return ['error', 'Invalid token.'];
      if (me) return ['error', 'already logged in'];
      const channel = channelOf(typeof token.room === 'string' && token.room ? token.room : 'room-1');
      // The same token on another transport is the same participant; the
      // same user with another token replaces its earlier participant.
      for (const q of Array.from(channel.participants.values())) {
        if (token.tokenId !== undefined && q.tokenId === token.tokenId) {
          bindSession(sid, channel, q.record.id);
          return ok(roomAnswer(channel, q));
        }
        if (token.user !== undefined && q.record.user === token.user) {
          if (q.sid) sendTo(q.sid, 'drop', { code: 2012 });
          removeParticipant(channel, q.record.id, 'replaced');
        }
      }
      const p = addParticipant(channel, token, sid);
      p.tokenId = token.tokenId;
      bindSession(sid, channel, p.record.id);
      return ok(roomAnswer(channel, p));
    }
    case 'relogin': {
      const t = tickets.get(typeof data === 'string' ? data : '');
      const channel = t && channels.get(t.channel);
      if (!channel || !channel.participants.has(t.pid)) return ['error', 'invalid reconnection ticket'];
      bindSession(sid, channel, t.pid);
      return ok(freshTicket(channel.id, t.pid));
    }
    case 'rejoin-login': {
      const token = decodeToken(data && data.token) || {};
      const channel = channelOf(typeof token.room === 'string' && token.room ? token.room : 'room-1');
      let p = null;
      for (const q of channel.participants.values()) if (token.user && q.record.user === token.user) p = q;
      // A token whose tokenId is the participant id names the participant
      // anew when that id changes: the others see the old one leave and the
      // new one join, so one id still names it everywhere.
      if (p && token.tokenIdIsParticipantId === true && typeof token.tokenId === 'string' && token.tokenId &&
          p.record.id !== token.tokenId) {
        removeParticipant(channel, p.record.id, 'rejoined');
        p = null;
      }
      if (!p) {
        p = addParticipant(channel, token, sid);
        p.tokenId = token.tokenId;
      }
      bindSession(sid, channel, p.record.id);
      return ok({ id: p.record.id, reconnectionTicket: freshTicket(channel.id, p.record.id),
                  participants_ver: channel.participantsVer, streams_ver: channel.streamsVer });
    }
    case 'refreshReconnectionTicket':
      return ok(me ? freshTicket(me.channel.id, me.pid) : freshTicket());
    case 'logout':
      if (me) removeParticipant(me.channel, me.pid, 'logout');
      return ok();
    case 'text': {
      if (!me) return ['error', 'not logged in'];
      const to = data && typeof data.to === 'string' ? data.to : 'all';
      const message = data && data.message !== undefined ? data.message : '';
      if (to === 'all') {
        broadcast(me.channel, 'text', { from: me.pid, message, to: 'all' }, me.pid);
        return ok();
      }
      let target = me.channel.participants.get(to);
      if (!target) for (const q of me.channel.participants.values()) if (q.record.user === to) target = q;
      if (!target) return ['error', 'participant not found'];
      if (target.sid) sendTo(target.sid, 'text', { from: me.pid, message });
      return ok();
    }
    case 'get-participants-and-streams': {
      if (!me) return ['error', 'not logged in'];
      const wanted = ids(data) || Array.from(me.channel.participants.keys());
      return ok({
        ts: timestamp(),
        participants: wanted.filter((id) => me.channel.participants.has(id)).map((id) => participantRecord(me.channel.participants.get(id))),
        streams: Array.from(me.channel.streams.values()).filter((s) => wanted.includes(s.info.owner)),
      });
    }
    case 'query-participants-ver':
    case 'query-streams-ver':
    case 'query-participants':
    case 'query-streams': {
      if (!me) return ['error', 'not logged in'];
      const participants = name.startsWith('query-participants');
      const table = participants ? me.channel.participants : me.channel.streams;
      const wanted = ids(data);
      const named = (id) => !wanted || wanted.length === 0 || wanted.includes(id);
      // A version query is what the client reconciles its picture against:
      // in a room of conference protocol 2 the entries it names; otherwise
      // every entry its notifications tell it of, since it then drops what
      // the answer leaves out. A data query answers the entries named.
      const toldOf = (id) => participants || streamEventExcept(table.get(id)) !== me.pid;
      const byName = !name.endsWith('-ver') || protocolV2(me.channel);
      const list = Array.from(table.keys()).filter((id) => (byName ? named(id) : toldOf(id)));
      const entry = (id) => {
        const rec = participants ? participantRecord(table.get(id)) : table.get(id);
        return name.endsWith('-ver') ? { id, ver: rec.ver } : { id, data: rec };
      };
      const result = { total_ver: participants ? me.channel.participantsVer : me.channel.streamsVer };
      result[participants ? 'participants' : 'streams'] = list.map(entry);
      return ok(result);
    }
    case 'join-group': {
      if (!me) return ['error', 'not logged in'];
      const gid = data && typeof data.group_id === 'string' ? data.group_id : '';
      if (!gid) return ['error', 'invalid group id'];
      let g = me.channel.groups.get(gid);
      if (!g) {
        g = { id: gid, ver: 0, members: [], properties: new Map() };
        me.channel.groups.set(gid, g);
        groupListChange(me.channel, gid, 0);
      }
      let member = g.members.find((m) => m.pid === me.pid);
      if (!member) {
        member = { uid: me.p.record.user, pid: me.pid, user_data: data && typeof data.user_data === 'string' ? data.user_data : '' };
        g.members.push(member);
        g.ver += 1;
        groupChange(me.channel, g, 2, { participants: [member] });
      }
      // The list version keeps the client's own count of list changes in step.
      return codeOk({ group: groupRecord(g), join_group_audio_success: true, group_list_ver: me.channel.groupListVer });
    }
    case 'leave-group': {
      if (!me) return ['error', 'not logged in'];
      const g = me.channel.groups.get(data && data.group_id);
      const i = g ? g.members.findIndex((m) => m.pid === me.pid) : -1;
      if (i < 0) return ok({ code: 1, err_msg: 'not a member', join_channel_audio_success: false });
      const [member] = g.members.splice(i, 1);
      g.ver += 1;
      groupChange(me.channel, g, 3, { participants: [member] });
      return codeOk({ join_channel_audio_success: true });
    }
    case 'dismiss-group': {
      if (!me) return ['error', 'not logged in'];
      const gid = data && data.group_id;
      if (!me.channel.groups.has(gid)) return ok({ code: 1, err_msg: 'no such group' });
      me.channel.groups.delete(gid);
      groupListChange(me.channel, gid, 1);
      return codeOk();
    }
    case 'set-group-properties':
    case 'remove-group-properties': {
      if (!me) return ['error', 'not logged in'];
      const g = me.channel.groups.get(data && data.group_id);
      if (!g) return ok({ code: 1, err_msg: 'no such group' });
      const changed = [];
      if (name === 'set-group-properties') {
        for (const item of (data && Array.isArray(data.properties) ? data.properties : [])) {
          if (!item || typeof item.key !== 'string') continue;
          const value = typeof item.value === 'string' ? item.value : '';
          g.properties.set(item.key, value);
          changed.push({ key: item.key, value });
        }
      } else {
        for (const key of (data && Array.isArray(data.keys) ? data.keys : [])) {
          if (typeof key === 'string' && g.properties.delete(key)) changed.push({ key, value: '' });
        }
      }
      if (changed.length > 0) {
        g.ver += 1;
        groupChange(me.channel, g, name === 'set-group-properties' ? 4 : 5, { properties: changed });
      }
      return codeOk();
    }
    case 'observe-all-groups':
    case 'unobserve-all-groups':
      return codeOk();
    case 'sync-data': {
      if (!me) return ['error', 'not logged in'];
      if (data && data.type === 4) {
        const g = me.channel.groups.get(data.id);
        return codeOk({ full_sync: fullSync(me.channel, g ? [g] : [], false) });
      }
      return codeOk({ full_sync: fullSync(me.channel, null, true) });
    }
    case 'sync-data-by-ids': {
      if (!me) return ['error', 'not logged in'];
      const wanted = ids(data) || [];
      const found = wanted.filter((id) => me.channel.groups.has(id));
      return codeOk({
        not_found_ids: wanted.filter((id) => !me.channel.groups.has(id)),
        full_sync: fullSync(me.channel, found.map((id) => me.channel.groups.get(id)), false),
      });
    }
    case 'set-participant-properties': {
      if (!me) return ['error', 'not logged in'];
      let properties = data && data.properties;
      if (typeof properties === 'string') {
        try {
          properties = JSON.parse(properties);
        } catch (e) {
          return ['error', 'invalid properties'];
        }
      }
      if (!properties || typeof properties !== 'object' || Array.isArray(properties)) return ['error', 'invalid properties'];
      Object.assign(me.p.record.properties, properties);
      me.p.record.ver += 1;
      broadcast(me.channel, 'participant', {
        action: 'setProperties',
        data: { id: me.pid, ver: me.p.record.ver, properties },
        total_ver: me.channel.participantsVer,
      }, me.pid);
      return ok();
    }
    case 'publish':
    case 'subscribe':
      return ok({ id: next('session-') });
    default:
      return ok({ echo: data === undefined ? null : data, event: name });
  }
}

// ---- Media server -------------------------------------------------------------

const ONEPC_REQUESTS = new Set(['create-peer-connection', 'batch-publish', 'batch-unpublish', 'batch-subscribe',
                                'batch-unsubscribe', 'close-peer-connection', 'collate']);
const MEDIA_REQUESTS = new Set(['publish', 'subscribe', 'soac', 'unpublish', 'unsubscribe', 'stream-control',
                                'subscription-control', 'set-stream-properties', ...ONEPC_REQUESTS]);
const mediaSessions = new Map();     // session id -> {kind, pid, channel, stream, media, attributes, live}
const syntheticStreams = new Map();  // stream id -> channel id
// One-connection mode: connections, the sessions of their tracks, and the
// publications they make up (one stream record per published stream id).
const onePcConnections = new Map();  // connection id -> {pid, channel, direction}
const onePcTracks = new Map();       // session id -> {connection, pid, stream, track, kind, published}
const onePcStreams = new Map();      // stream id -> {pid, channel, attributes, tracks: Map(track id -> track)}
let media = null;                    // {socket, pending: rid -> resolve} while connected
let mediaRid = 0;

// ---- One-connection failover -------------------------------------------------------------

const syntheticBodies = new Map();   // synthetic stream id -> its request to the media server
let mediaGeneration = 0;             // counts the media server's connections
let failoverTimer = null;            // while no media server is up after a loss
// Session names of the current media server against those the clients hold
// (empty until a failover).
const toServerSession = new Map();
const toClientSession = new Map();
// Resolved once every uplink re-offered in the running failover is back.
let uplinksBack = Promise.resolve();

function serverSession(id) {
  return toServerSession.get(id) || id;
}

// The client's name of a session the current media server names `id`.
function clientSession(id) {
  if (typeof id !== 'string' || mediaGeneration <= 1) return id;
  const known = toClientSession.get(id);
  if (known) return known;
  // New at this server: its own name, unless a kept session has it.
  let name = id;
  for (let n = mediaGeneration; onePcTracks.has(name) || toServerSession.has(name); n++) name = id + '~' + n;
  toServerSession.set(name, id);
  toClientSession.set(id, name);
  return name;
}

// A one-connection request's session names, for the media server. A
// subscription after a failover goes on the ssrcs the publication's record
// announced, not on those the later server chose.
function toServerRequest(name, request) {
  if (mediaGeneration <= 1) return request;
  const copy = JSON.parse(JSON.stringify(request));
  if (name === 'batch-subscribe' && copy.media && typeof copy.media === 'object') {
    for (const kind of ['audio', 'video']) {
      for (const e of Array.isArray(copy.media[kind]) ? copy.media[kind] : []) {
        const s = e && !e.subSsrcGroup ? onePcStreams.get(e.from) : null;
        const track = s && s.tracks.get(e.trackId);
        const g = track && track.kind === kind && track.ssrcGroup[0];
        if (g && g.ssrc) e.subSsrcGroup = { ssrc: g.ssrc, rtxSsrc: g.rtxSsrc || 0, fecSsrc: g.fecSsrc || 0 };
      }
    }
  } else if (name === 'batch-unpublish' || name === 'batch-unsubscribe') {
    for (const kind of ['audio', 'video']) if (Array.isArray(copy[kind])) copy[kind] = copy[kind].map(serverSession);
  } else if (name === 'collate' && Array.isArray(copy.options)) {
    for (const o of copy.options) if (o && Array.isArray(o.sessionIds)) o.sessionIds = o.sessionIds.map(serverSession);
  }
  return copy;
}

// A media server reply's session names, for the client (and the records).
function toClientReply(name, reply) {
  if (mediaGeneration <= 1) return reply;
  const ack = reply[1] && typeof reply[1] === 'object' ? reply[1] : null;
  for (const e of ack && Array.isArray(ack.detailStatus) ? ack.detailStatus : []) {
    if (e && typeof e.id === 'string' && e.id) e.id = clientSession(e.id);
  }
  if (name === 'collate' && ack) {
    for (const k of ['streams', 'subscriptions']) if (Array.isArray(ack[k])) ack[k] = ack[k].map(clientSession);
  }
  const announcement = reply[2] && typeof reply[2] === 'object' ? reply[2] : null;
  for (const k of ['published', 'unpublished']) {
    for (const g of announcement && Array.isArray(announcement[k]) ? announcement[k] : []) g.session = clientSession(g.session);
  }
  return reply;
}

// The media server went away: the one-connection records wait for the next.
function holdForFailover() {
  toServerSession.clear();
  toClientSession.clear();
  clearTimeout(failoverTimer);
  failoverTimer = setTimeout(() => {
    failoverTimer = null;
    for (const cid of Array.from(onePcConnections.keys())) endWithoutFailover(cid);
    for (const [id, channelId] of Array.from(syntheticStreams)) {
      syntheticStreams.delete(id);
      const channel = channels.get(channelId);
      if (channel) removeStream(channel, id);
    }
  }, opts.failoverWaitMs);
}

// A connection the failover did not bring back: its owner hears of the
// error, its publications are removed.
function endWithoutFailover(cid) {
  const c = onePcConnections.get(cid);
  if (!c) return;
  clearTimeout(c.failoverTimer);
  const channel = channels.get(c.channel);
  const p = channel && channel.participants.get(c.pid);
  if (p && p.sid) sendTo(p.sid, 'progress', { id: cid, status: 'error', data: 'media server lost' });
  forgetOnePcConnection(cid);
}

// A media server is up after a loss: the synthetic streams are made there
// again, then every kept connection's owner re-offers it.
async function failOver() {
  clearTimeout(failoverTimer);
  failoverTimer = null;
  const generation = mediaGeneration;
  for (const id of Array.from(syntheticStreams.keys())) {
    const body = syntheticBodies.get(id);
    const reply = body ? await mediaRequest(body) : ['error', 'no request'];
    out({ ev: 'failover_synthetic', id, ok: reply[0] === 'ok' });
  }
  if (generation !== mediaGeneration) return;
  const owners = new Map();  // participant id -> {sid, connections}
  const waits = [];
  for (const [cid, c] of onePcConnections) {
    if (c.generation === generation) continue;
    const channel = channels.get(c.channel);
    const p = channel && channel.participants.get(c.pid);
    if (!p || !p.sid) continue;
    if (!owners.has(c.pid)) owners.set(c.pid, { sid: p.sid, connections: [] });
    // The uplink first: its owner's downlink finds the publications back.
    const list = owners.get(c.pid).connections;
    if (c.direction === 'in') list.unshift(cid);
    else list.push(cid);
    clearTimeout(c.failoverTimer);
    c.failoverTimer = setTimeout(() => endWithoutFailover(cid), opts.failoverWaitMs);
    if (c.direction === 'in') waits.push(new Promise((resolve) => { c.back = resolve; }));
  }
  uplinksBack = Promise.race([Promise.all(waits), new Promise((resolve) => setTimeout(resolve, opts.failoverWaitMs))]);
  for (const [pid, owner] of owners) {
    const actions = owner.connections.map((connectionId) => ({ actionName: 'reoffer', connectionId }));
    sendTo(owner.sid, 'serverFailover', { actions });
    out({ ev: 'failover_reoffer', pid, connections: owner.connections });
  }
}

// Publishes an uplink's kept tracks again at the new media server, on the
// ssrcs and with the descriptions they were published with; the server's
// sessions take the clients' names. True when every track is back.
async function republish(cid) {
  const media = { audio: [], video: [] };
  const kept = [];
  for (const [session, t] of onePcTracks) {
    if (t.connection !== cid || !t.published) continue;
    const s = onePcStreams.get(t.stream);
    const track = s && s.tracks.get(t.track);
    if (!track || track.session !== session || !track.description || !media[t.kind]) continue;
    media[t.kind].push(track.description);
    kept.push({ session, stream: t.stream, track: t.track });
  }
  if (kept.length === 0) return true;
  const reply = await mediaRequest({ op: 'batch-publish', connectionId: cid, media });
  const published = reply[0] === 'ok' && reply[2] && Array.isArray(reply[2].published) ? reply[2].published : [];
  for (const p of published) {
    const k = kept.find((e) => e.stream === p.stream && e.track === p.track);
    if (!k) continue;
    toServerSession.set(k.session, p.session);
    toClientSession.set(p.session, k.session);
  }
  out({ ev: 'failover_republished', connection: cid, tracks: kept.length, published: published.length });
  return published.length === kept.length;
}

// Calls `handle` with each JSON line the stream brings (a line that does not
// parse is skipped); the stream's encoding must be utf8.
function onJsonLines(stream, handle) {
  let buffer = '';
  stream.on('data', (chunk) => {
    buffer += chunk;
    let eol;
    while ((eol = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, eol);
      buffer = buffer.slice(eol + 1);
      let message;
      try {
        message = JSON.parse(line);
      } catch (e) {
        continue;
      }
      handle(message);
    }
  });
}

function connectMediaServer() {
  const socket = net.createConnection(opts.mediaServer);
  let opened = false;
  socket.setEncoding('utf8');
  socket.on('connect', () => {
    opened = true;
    media = { socket, pending: new Map() };
    mediaGeneration += 1;
    out({ ev: 'media_server', state: 'connected' });
    if (mediaGeneration > 1) failOver();
  });
  onJsonLines(socket, onMediaMessage);
  socket.on('error', () => {});
  socket.on('close', () => {
    if (opened && media && media.socket === socket) mediaLost();
    setTimeout(connectMediaServer, 100);
  });
}

// The media server went away with its sessions and streams.
function mediaLost() {
  const pending = media.pending;
  media = null;
  for (const resolve of pending.values()) resolve(['error', 'media server lost']);
  out({ ev: 'media_server', state: 'lost' });
  for (const [id, s] of Array.from(mediaSessions)) {
    mediaSessions.delete(id);
    progressTo(s, id, 'error', 'media server lost');
    const channel = channels.get(s.channel);
    if (s.kind === 'publish' && channel) removeStream(channel, id);
  }
  // The one-connection connections and the synthetic streams fail over.
  holdForFailover();
}

// Resolves with the server's reply list.
function mediaRequest(body) {
  if (!media) return Promise.resolve(['error', 'media server unavailable']);
  mediaRid += 1;
  const rid = mediaRid;
  const link = media;
  return new Promise((resolve) => {
    link.pending.set(rid, resolve);
    link.socket.write(JSON.stringify(Object.assign({}, body, { rid })) + '\n');
  });
}

function onMediaMessage(message) {
  if (!message || typeof message !== 'object') return;
  if (message.rid !== undefined) {
    const resolve = media && media.pending.get(message.rid);
    if (resolve) {
      media.pending.delete(message.rid);
      resolve(Array.isArray(message.reply) && message.reply.length > 0 ? message.reply : ['error', 'bad reply']);
    }
    return;
  }
  const line = Object.assign({}, message);
  line.what = message.ev;
  line.ev = 'media';
  out(line);
  if (typeof message.connection === 'string') {
    // One-connection statuses go to the connection's owner under the id
    // the server names.
    const c = onePcConnections.get(message.connection);
    const channel = c && channels.get(c.channel);
    const p = channel && channel.participants.get(c.pid);
    if (message.ev === 'progress' && p && p.sid) {
      const payload = { id: message.id, status: message.status };
      if (message.data !== undefined) payload.data = message.data;
      sendTo(p.sid, 'progress', payload);
    }
    return;
  }
  const s = mediaSessions.get(message.session);
  if (!s) return;
  if (message.ev === 'progress') {
    progressTo(s, message.session, message.status, message.data);
  } else if (message.ev === 'live' && s.kind === 'publish' && !s.live) {
    // A publication is announced once its media flows.
    s.live = true;
    const channel = channels.get(s.channel);
    if (channel && channel.participants.has(s.pid)) addStream(channel, publicationRecord(message.session, s));
  }
}

function progressTo(s, id, status, data) {
  const channel = channels.get(s.channel);
  const p = channel && channel.participants.get(s.pid);
  if (!p || !p.sid) return;
  const payload = { id, status };
  if (data !== undefined) payload.data = data;
  sendTo(p.sid, 'progress', payload);
}

function publicationRecord(id, s) {
  const record = defaultStream(s.pid, id);
  const requested = s.media && typeof s.media === 'object' ? s.media : {};
  for (const kind of ['audio', 'video']) {
    const m = requested[kind];
    if (!m) {
      delete record.media[kind];
      continue;
    }
    if (typeof m === 'object' && typeof m.source === 'string') record.media[kind].source = m.source;
    if (kind === 'video' && typeof m === 'object' && m.parameters && typeof m.parameters === 'object') {
      record.media.video.parameters = m.parameters;
    }
  }
  if (record.media.video) record.media.video.format = { codec: 'vp8' };
  record.info.attributes = s.attributes && typeof s.attributes === 'object' ? s.attributes : {};
  return record;
}

// The {"width", "height"} a video request names in its "parameters", or null.
function requestedResolution(video) {
  const parameters = video && typeof video === 'object' ? video.parameters : null;
  const r = parameters && typeof parameters === 'object' ? parameters.resolution : null;
  if (!r || typeof r !== 'object' || !Number.isFinite(r.width) || !Number.isFinite(r.height)) return null;
  return { width: r.width, height: r.height };
}

function ownSession(me, data, kind) {
  const id = data && typeof data.id === 'string' ? data.id : '';
  const s = mediaSessions.get(id);
  if (!s || s.pid !== me.pid || (kind && s.kind !== kind)) return null;
  return { id, s };
}

function closeMediaSessionsOf(pid) {
  for (const [id, s] of Array.from(mediaSessions)) {
    if (s.pid !== pid) continue;
    mediaSessions.delete(id);
    mediaRequest({ op: 'close', session: id });
  }
  for (const [cid, c] of Array.from(onePcConnections)) {
    if (c.pid !== pid) continue;
    // The participant's streams are removed with it.
    forgetOnePcConnection(cid, false);
    mediaRequest({ op: 'close-peer-connection', connectionId: cid });
  }
}

// ---- One-connection mode -----------------------------------------------------

// The stream record of a one-connection publication, in the form the
// one-connection client reads: per kind the track id, msid, the ssrcs the
// media server sends it on, source and format.
function onePcRecord(id, s) {
  const record = { id, ver: 1, type: 'forward', media: {}, info: { owner: s.pid, attributes: s.attributes || {} } };
  for (const [trackId, t] of s.tracks) {
    const d = t.description && typeof t.description === 'object' ? t.description : {};
    const m = { status: 'active', trackId, msid: id, ssrc: t.ssrcGroup.map((g) => g.ssrc), ssrcGroup: t.ssrcGroup };
    if (t.kind === 'audio') {
      m.source = 'mic';
      m.format = { codec: 'opus', sampleRate: 48000, channelNum: 2 };
    } else {
      const sp = d.streamParameters && typeof d.streamParameters === 'object' ? d.streamParameters : {};
      // The track's own "source" (the publish description's member).
      m.source = d.source === 'screen-cast' || sp.source === 'screen-cast' ? 'screen-cast' : 'camera';
      m.format = { codec: 'vp8' };
      // Every layer the description names and sends (active, on one of its
      // uplink ssrcs): the largest as "parameters", the others (ascending)
      // as "optional" alternatives.
      const sent = new Set((Array.isArray(d.uplinkSsrcGroup) ? d.uplinkSsrcGroup : []).map((g) => g && g.ssrc));
      const layers = [];
      for (const p of Array.isArray(d.ssrcParameters) ? d.ssrcParameters : []) {
        const r = p && p.resolution;
        if (!r || !Number.isFinite(r.width) || !Number.isFinite(r.height)) continue;
        if (p.active === false || (p.ssrc !== undefined && !sent.has(p.ssrc))) continue;
        if (layers.some((l) => l.width === r.width && l.height === r.height)) continue;
        layers.push({ width: r.width, height: r.height, framerate: Number.isFinite(p.framerate) ? p.framerate : 30 });
      }
      layers.sort((a, b) => a.width * a.height - b.width * b.height);
      const top = layers[layers.length - 1];
      if (top) m.parameters = { resolution: { width: top.width, height: top.height }, framerate: top.framerate };
      if (layers.length > 1) {
        m.optional = { parameters: { resolution: layers.slice(0, -1).map((l) => ({ width: l.width, height: l.height })) } };
      }
    }
    record.media[t.kind] = m;
  }
  return record;
}

// A publication's record after its tracks changed: added, replaced or removed.
function announceOnePc(streamId) {
  const s = onePcStreams.get(streamId);
  if (!s) return;
  const channel = channels.get(s.channel);
  if (!channel) return;
  if (s.tracks.size === 0) {
    onePcStreams.delete(streamId);
    removeStream(channel, streamId);
  } else if (channel.streams.has(streamId)) {
    updateStream(channel, streamId, '.', onePcRecord(streamId, s));
  } else {
    addStream(channel, onePcRecord(streamId, s));
  }
}

// What the media server announced with a reply: new publications, ended ones.
function applyOnePcAnnouncement(me, connection, request, announcement) {
  if (!announcement || typeof announcement !== 'object') return;
  const touched = new Set();
  for (const g of Array.isArray(announcement.unpublished) ? announcement.unpublished : []) {
    onePcTracks.delete(g.session);
    const s = onePcStreams.get(g.stream);
    if (s && s.tracks.has(g.track) && s.tracks.get(g.track).session === g.session) {
      s.tracks.delete(g.track);
      touched.add(g.stream);
    }
  }
  const media = request && request.media && typeof request.media === 'object' ? request.media : {};
  for (const p of Array.isArray(announcement.published) ? announcement.published : []) {
    const list = Array.isArray(media[p.kind]) ? media[p.kind] : [];
    const description = list.find((d) => d && d.trackId === p.track && d.msid === p.stream) || {};
    onePcTracks.set(p.session, { connection, pid: me.pid, stream: p.stream, track: p.track, kind: p.kind, published: true });
    let s = onePcStreams.get(p.stream);
    if (!s) {
      s = { pid: me.pid, channel: me.channel.id, attributes: {}, tracks: new Map() };
      onePcStreams.set(p.stream, s);
    }
    if (description.attributes && typeof description.attributes === 'object') s.attributes = description.attributes;
    s.tracks.set(p.track, { kind: p.kind, session: p.session, description, ssrcGroup: p.ssrcGroup || [] });
    touched.add(p.stream);
  }
  for (const id of touched) announceOnePc(id);
}

// The connection ends here: its sessions go, its publications are removed
// (and announced so when `announce`).
function forgetOnePcConnection(cid, announce = true) {
  onePcConnections.delete(cid);
  const touched = new Set();
  for (const [session, t] of Array.from(onePcTracks)) {
    if (t.connection !== cid) continue;
    onePcTracks.delete(session);
    const s = onePcStreams.get(t.stream);
    if (t.published && s && s.tracks.has(t.track) && s.tracks.get(t.track).session === session) {
      s.tracks.delete(t.track);
      touched.add(t.stream);
    }
  }
  for (const id of touched) {
    if (announce) announceOnePc(id);
    else if (onePcStreams.get(id).tracks.size === 0) onePcStreams.delete(id);
  }
}

function ownConnection(me, cid) {
  const c = typeof cid === 'string' ? onePcConnections.get(cid) : null;
  return c && c.pid === me.pid ? c : null;
}

async function onePcAnswer(me, name, data) {
  const request = data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  const cid = name === 'collate'
    ? (Array.isArray(request.options) && request.options[0] && request.options[0].connectionId)
    : request.connectionId;
  if (typeof cid !== 'string' || !cid) return ['error', 'no connectionId'];
  const existing = onePcConnections.get(cid);
  if (name === 'create-peer-connection') {
    if (existing && existing.pid !== me.pid) return ['error', 'connection of another participant'];
    // A connection made again starts without the tracks of the old one,
    // but an uplink's failover keeps them: the media server receives them
    // again on the same ssrcs.
    const keeps = existing && request.failover === true && request.direction === 'in' && existing.direction === 'in';
    if (existing && !keeps) forgetOnePcConnection(cid);
    // A failover under a new id replaces the owner's connection that the
    // lost media server took along.
    for (const [other, c] of Array.from(onePcConnections)) {
      if (other !== cid && c.pid === me.pid && c.direction === request.direction && c.generation !== mediaGeneration) {
        clearTimeout(c.failoverTimer);
        forgetOnePcConnection(other);
      }
    }
    onePcConnections.set(cid, { pid: me.pid, channel: me.channel.id, direction: request.direction,
                                generation: mediaGeneration });
  } else if (!ownConnection(me, cid)) {
    return ['error', 'unknown connection'];
  }
  // A subscription after a failover waits for the publications it may name.
  if (name === 'batch-subscribe') await uplinksBack;
  const failedOver = name === 'create-peer-connection' && existing && existing.generation !== mediaGeneration &&
                     onePcConnections.get(cid).direction === 'in' && request.failover === true;
  // A connection's owner goes with its creation (the media server's mixes
  // leave a participant's own publications out of what it hears).
  const owner = name === 'create-peer-connection' ? { participant: me.pid, channel: me.channel.id } : {};
  const reply = toClientReply(name, await mediaRequest(Object.assign({}, toServerRequest(name, request), owner, { op: name })));
  if (reply[0] !== 'ok') {
    // A failed failover leaves the kept connection to its time-out.
    if (failedOver) onePcConnections.set(cid, existing);
    else if (name === 'create-peer-connection') onePcConnections.delete(cid);
    return reply;
  }
  if (failedOver) {
    // Answered once the new media server has the publications again.
    clearTimeout(existing.failoverTimer);
    await republish(cid);
    if (existing.back) existing.back();
  }
  if (name === 'close-peer-connection') {
    forgetOnePcConnection(cid);
  } else {
    applyOnePcAnnouncement(me, cid, request, reply[2]);
  }
  // Subscriptions: made by a subscribe's accepted entries, ended by an
  // unsubscribe's and by a collation that dropped them.
  const entries = reply[1] && Array.isArray(reply[1].detailStatus) ? reply[1].detailStatus : [];
  for (const e of entries) {
    if (!e || typeof e.id !== 'string' || !e.id || e.code !== 0) continue;
    if (name === 'batch-subscribe' && e.origin) {
      onePcTracks.set(e.id, { connection: cid, pid: me.pid, stream: e.origin.id, kind: e.origin.type, published: false });
    } else if (name === 'batch-unsubscribe' && onePcTracks.has(e.id) && !onePcTracks.get(e.id).published) {
      onePcTracks.delete(e.id);
    }
  }
  if (name === 'collate' && reply[1] && Array.isArray(reply[1].subscriptions)) {
    for (const id of reply[1].subscriptions) onePcTracks.delete(id);
  }
  // The announcement is the fixture's own business.
  return reply.slice(0, 2);
}

// A one-connection session's play or pause, told to the others for a
// publication as the multi-connection mode does.
async function onePcControl(me, name, data) {
  const t = onePcTracks.get(data.id);
  if (!t || t.pid !== me.pid || t.published !== (name === 'stream-control')) return ['error', 'unknown session'];
  const reply = await mediaRequest({ op: name, session: serverSession(data.id), operation: data.operation, data: data.data });
  if (reply[0] === 'ok' && t.published && (data.operation === 'pause' || data.operation === 'play')) {
    const s = onePcStreams.get(t.stream);
    const channel = s && channels.get(s.channel);
    if (channel && channel.streams.has(t.stream)) {
      updateStream(channel, t.stream, t.kind + '.status', data.operation === 'pause' ? 'inactive' : 'active');
    }
  }
  return reply;
}

async function mediaAnswer(me, name, data) {
  if (!me) return ['error', 'not logged in'];
  if (ONEPC_REQUESTS.has(name)) return onePcAnswer(me, name, data);
  if ((name === 'stream-control' || name === 'subscription-control') && data && onePcTracks.has(data.id)) {
    return onePcControl(me, name, data);
  }
  switch (name) {
    case 'publish': {
      const requested = data && data.media && typeof data.media === 'object' ? data.media : {};
      const id = next('session-');
      mediaSessions.set(id, { kind: 'publish', pid: me.pid, channel: me.channel.id, media: requested,
                              attributes: data && data.attributes, live: false });
      const reply = await mediaRequest({ op: 'publish', session: id,
                                         media: { audio: !!requested.audio, video: !!requested.video } });
      if (reply[0] !== 'ok') {
        mediaSessions.delete(id);
        return reply;
      }
      return ['ok', { id }];
    }
    case 'subscribe': {
      const requested = data && data.media && typeof data.media === 'object' ? data.media : {};
      const from = (requested.audio && requested.audio.from) || (requested.video && requested.video.from);
      if (typeof from !== 'string' || !me.channel.streams.has(from)) return ['error', 'stream not found'];
      const id = next('session-');
      mediaSessions.set(id, { kind: 'subscribe', pid: me.pid, channel: me.channel.id, stream: from });
      const body = { op: 'subscribe', session: id, stream: from, audio: !!requested.audio, video: !!requested.video,
                     properties: data.properties };
      const resolution = requestedResolution(requested.video);
      if (resolution) body.resolution = resolution;
      const reply = await mediaRequest(body);
      if (reply[0] !== 'ok') {
        mediaSessions.delete(id);
        return reply;
      }
      return ['ok', { id }];
    }
    case 'soac': {
      const own = ownSession(me, data);
      if (!own) return ['error', 'unknown session'];
      return mediaRequest({ op: 'soac', session: own.id, signaling: data.signaling });
    }
    case 'unpublish':
    case 'unsubscribe': {
      const own = ownSession(me, data, name === 'unpublish' ? 'publish' : 'subscribe');
      if (!own) return ['error', 'unknown session'];
      const reply = await mediaRequest({ op: name, session: own.id });
      if (reply[0] === 'ok') {
        mediaSessions.delete(own.id);
        if (name === 'unpublish') removeStream(me.channel, own.id);
      }
      return reply;
    }
    case 'stream-control':
    case 'subscription-control': {
      const own = ownSession(me, data, name === 'stream-control' ? 'publish' : 'subscribe');
      if (!own) return ['error', 'unknown session'];
      const body = { op: name, session: own.id, operation: data.operation, data: data.data };
      if (data.operation === 'update') {
        const resolution = requestedResolution(data.data && data.data.video);
        if (resolution) body.resolution = resolution;
      }
      const reply = await mediaRequest(body);
      if (reply[0] === 'ok' && name === 'stream-control' && (data.operation === 'pause' || data.operation === 'play')) {
        const value = data.operation === 'pause' ? 'inactive' : 'active';
        for (const kind of ['audio', 'video']) {
          if (data.data === kind || data.data === 'av') updateStream(me.channel, own.id, kind + '.status', value);
        }
      }
      return reply;
    }
    case 'set-stream-properties': {
      const own = ownSession(me, data);
      if (!own) return ['error', 'unknown session'];
      return mediaRequest({ op: name, session: own.id, data });
    }
    default:
      return ['error', 'unsupported'];
  }
}

// The record of a synthetic stream: a camera ("layers": its largest layer as
// "parameters", the others as "optional" alternatives), "video": false for
// audio only, "source" for the video's or (audio only) the audio's source,
// "type" ("forward" or "mixed"); "owner" is written as given.
function syntheticRecord(cmd, id) {
  const record = defaultStream(cmd.owner || 'media-server', id);
  if (typeof cmd.type === 'string') record.type = cmd.type;
  if (typeof cmd.label === 'string' && cmd.label) record.info.label = cmd.label;
  const announced = (v) => Number.isInteger(v) && v > 0 && v <= 0xffffffff;
  if (announced(cmd.audio_ssrc)) record.media.audio.ssrc = [cmd.audio_ssrc];
  if (cmd.video === false) {
    delete record.media.video;
    if (typeof cmd.source === 'string') record.media.audio.source = cmd.source;
    return record;
  }
  if (announced(cmd.video_ssrc)) record.media.video.ssrc = [cmd.video_ssrc];
  const video = record.media.video;
  video.format = { codec: 'vp8' };
  if (typeof cmd.source === 'string') video.source = cmd.source;
  const layers = Array.isArray(cmd.layers) ? cmd.layers.slice() : [];
  if (layers.length > 0) {
    layers.sort((a, b) => a.width * a.height - b.width * b.height);
    const top = layers[layers.length - 1];
    video.parameters = { resolution: { width: top.width, height: top.height }, framerate: cmd.fps || 15 };
    if (layers.length > 1) {
      video.optional = { parameters: { resolution: layers.slice(0, -1).map((l) => ({ width: l.width, height: l.height })) } };
    }
  } else {
    video.parameters = { resolution: { width: cmd.width || 320, height: cmd.height || 240 }, framerate: cmd.fps || 15 };
  }
  return record;
}

// ---- Scripted behaviour ------------------------------------------------------

const rules = [];  // {event, action, ms, detail, reply, times}
// Participant ids assigned to users ahead of their login (user -> pid).
const assignedPids = new Map();
function takeRule(name) {
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.event !== name && r.event !== '*') continue;
    if (r.times !== undefined && r.times > 0) {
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

function onDisconnect(sid, reason) {
  out({ ev: 'disconnect', sid, reason });
  const s = sessions.get(sid);
  sessions.delete(sid);
  if (!s || !s.pid) return;
  const channel = channels.get(s.channel);
  const p = channel && channel.participants.get(s.pid);
  if (!p || p.sid !== sid) return;
  // The participant may come back with its ticket; it leaves after the grace.
  p.sid = null;
  p.leaveTimer = setTimeout(() => removeParticipant(channel, s.pid, 'timeout'), opts.leaveGraceMs);
}

io.on('connection', (socket) => {
  const sid = socket.conn.id;
  sessions.set(sid, { socket, channel: null, pid: null });
  const sendPacket = socket.conn.sendPacket.bind(socket.conn);
  socket.conn.sendPacket = (type, ...rest) => {
    if (frozen && type === 'pong') return;
    sendPacket(type, ...rest);
  };
  out({ ev: 'connection', sid });
  socket.on('disconnect', (reason) => onDisconnect(sid, reason));
  socket.use((packet, nextMiddleware) => {
    const list = packet.slice();
    const ack = typeof list[list.length - 1] === 'function' ? list.pop() : null;
    const name = list.shift();
    onRequest(sid, name, list, ack);
    return nextMiddleware();
  });
});

// A request `name` of connection `sid` with its arguments `list` (one
// envelope, or a bare value) and its acknowledgement callback `ack` (null:
// none asked): recorded, then answered as the rules and the conference say.
function onRequest(sid, name, list, ack) {
  const first = list[0];
  const envelope = first && typeof first === 'object' && !Array.isArray(first) ? first : {};
  const data = envelope === first ? envelope.data : first;
  const tid = typeof envelope.tid === 'string' ? envelope.tid : '';
  out({ ev: 'request', sid, name, tid, data: data === undefined ? null : data });
  if (!ack || frozen) return;
  const rule = takeRule(name);
  let reply = null;
  let delay = 0;
  if (rule) {
    if (rule.action === 'drop') return;
    if (rule.action === 'refuse') reply = ['error', rule.detail === undefined ? 'refused' : rule.detail];
    if (rule.action === 'reply') reply = rule.reply;
    if (rule.action === 'code') reply = codeAnswer(sid, name, data, rule.code, rule.detail);
    // A refusal or a scripted reply may wait as well.
    if (['delay', 'refuse', 'reply', 'code'].includes(rule.action)) delay = rule.ms || 0;
  }
  const send = () => {
    if (frozen) return;
    const answerList = reply || answer(sid, name, data);
    // Requests the media server answers complete later.
    if (typeof answerList.then === 'function') {
      answerList.then((list) => {
        if (!frozen) ack(...list, { tid });
      });
    } else {
      ack(...answerList, { tid });
    }
  };
  if (delay > 0) setTimeout(send, delay);
  else send();
}

// ---- The link server's front door ----------------------------------------------
// A link server in front of this conference hands it its connections' requests
// here, as a conference's own front door does, instead of opening a socket.io
// connection per participant: one local stream connection per link server on
// the abstract Unix socket "vela-conference-<port>" (<port>: the socket.io
// port; the name is padded with NULs to the whole sun_path, as libuv binds
// it), one JSON object a line each way.
//   to the fixture:   {"open": peer}  link connection `peer` is a connection here
//                     {"peer", "req": n, "name", "args": [...]}  a request
//                     {"peer", "event_ack": n, "args": [...]}  an event's answer
//                     {"close": peer}  the link connection went
//   from the fixture: {"peer", "ack": n, "args": [...]}  request n's answer
//                     {"peer", "event", "data"[, "event_id": n]}  an event, with
//                     an answer asked when "event_id" is there
//                     {"gone": peer}  the fixture dropped the connection
// Each link connection is a connection as a socket.io one is ("connection",
// "disconnect", "request" lines; sid "link-<door>-<peer>"), reached by every
// command that reaches connections.
const doorSockets = new Map();  // sid -> the connection's socket-like object
let doorSeq = 0;

function frontDoorSockets() {
  return Array.from(doorSockets.values());
}

function openFrontDoor(port, listening) {
  const door = net.createServer((stream) => {
    doorSeq += 1;
    const prefix = 'link-' + doorSeq + '-';
    const peers = new Map();  // peer -> sid
    const eventAcks = new Map();  // event id -> callback
    let eventSeq = 0;
    const send = (obj) => {
      if (!stream.destroyed) stream.write(JSON.stringify(obj) + '\n');
    };
    const closePeer = (peer, reason, tell) => {
      const sid = peers.get(peer);
      if (sid === undefined) return;
      peers.delete(peer);
      doorSockets.delete(sid);
      if (tell) send({ gone: peer });
      onDisconnect(sid, reason);
    };
    const openPeer = (peer) => {
      if (peers.has(peer)) return;
      const sid = prefix + peer;
      peers.set(peer, sid);
      const socket = {
        conn: { id: sid },
        emit: (event, data, callback) => {
          if (!peers.has(peer)) return;
          const message = { peer, event, data: data === undefined ? null : data };
          if (typeof callback === 'function') {
            eventSeq += 1;
            message.event_id = eventSeq;
            eventAcks.set(eventSeq, callback);
          }
          send(message);
        },
        disconnect: () => closePeer(peer, 'server namespace disconnect', true),
      };
      doorSockets.set(sid, socket);
      sessions.set(sid, { socket, channel: null, pid: null });
      out({ ev: 'connection', sid });
    };
    const onLine = (m) => {
      if (!m || typeof m !== 'object') return;
      if (m.open !== undefined) return openPeer(m.open);
      if (m.close !== undefined) return closePeer(m.close, 'client namespace disconnect', false);
      if (m.event_ack !== undefined) {
        const callback = eventAcks.get(m.event_ack);
        eventAcks.delete(m.event_ack);
        if (callback) callback(...(Array.isArray(m.args) ? m.args : []));
        return;
      }
      if (m.req === undefined || typeof m.name !== 'string' || !peers.has(m.peer)) return;
      const sid = peers.get(m.peer);
      onRequest(sid, m.name, Array.isArray(m.args) ? m.args : [], (...reply) => {
        if (peers.get(m.peer) === sid) send({ peer: m.peer, ack: m.req, args: reply });
      });
    };
    stream.setEncoding('utf8');
    onJsonLines(stream, onLine);
    stream.on('error', () => {});
    stream.on('close', () => {
      for (const peer of Array.from(peers.keys())) closePeer(peer, 'transport close', false);
    });
  });
  door.on('error', (e) => out({ ev: 'error', what: 'front door', detail: String(e) }));
  door.listen('\0vela-conference-' + port, listening);
}

// Sockets chosen by a command: "pid", else "channel", else all.
function targets(cmd) {
  const list = [];
  for (const [sid, s] of sessions) {
    if (cmd.pid !== undefined && s.pid !== cmd.pid) continue;
    if (cmd.pid === undefined && cmd.channel !== undefined && s.channel !== cmd.channel) continue;
    list.push({ sid, s });
  }
  return list;
}

function findStreamChannel(id) {
  for (const c of channels.values()) if (c.streams.has(id)) return c;
  return null;
}

function roomState(channel) {
  return {
    channel: channel.id,
    participants_ver: channel.participantsVer,
    streams_ver: channel.streamsVer,
    group_list_ver: channel.groupListVer,
    participants: Array.from(channel.participants.values(), (p) => Object.assign(participantRecord(p), { online: !!p.sid })),
    streams: Array.from(channel.streams.values()),
    groups: Array.from(channel.groups.values(), groupRecord),
  };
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
  const sockets = Object.values(io.of('/').connected).concat(frontDoorSockets());
  switch (cmd.cmd) {
    case 'rule':
      rules.push({ event: cmd.event, action: cmd.action, ms: cmd.ms, detail: cmd.detail, reply: cmd.reply, times: cmd.times,
                   code: cmd.code });
      out({ ev: 'rule_set', event: cmd.event });
      break;
    case 'assign_pid':
      assignedPids.set(cmd.user, cmd.pid);
      out({ ev: 'pid_assigned', user: cmd.user });
      break;
    case 'clear_rules':
      rules.length = 0;
      out({ ev: 'rules_cleared' });
      break;
    case 'push': {
      const data = Object.assign({}, cmd.data || {});
      if (cmd.tid) data.tid = cmd.tid;
      const chosen = cmd.pid !== undefined || cmd.channel !== undefined ? targets(cmd).map((t) => t.s.socket) : sockets;
      for (const s of chosen) {
        if (cmd.ack) s.emit(cmd.event, data, (...reply) => out({ ev: 'event_ack', event: cmd.event, tid: cmd.tid || '', args: reply }));
        else s.emit(cmd.event, data);
      }
      out({ ev: 'pushed', event: cmd.event, sockets: chosen.length });
      break;
    }
    case 'disconnect':
      for (const s of sockets) s.disconnect(!!cmd.close);
      out({ ev: 'disconnected', sockets: sockets.length });
      break;
    case 'count':
      out({ ev: 'count', sockets: sockets.length });
      break;
    case 'drop_client': {
      // "close": the connection goes, the participant stays for the grace
      // period; "event": a "drop" event, then the participant leaves; "kick":
      // the participant leaves and its connection goes.
      const how = cmd.how || 'close';
      const chosen = targets(cmd).filter((t) => t.s.pid);
      for (const { sid, s } of chosen) {
        const channel = channels.get(s.channel);
        const pid = s.pid;
        if (how === 'event') {
          sendTo(sid, 'drop', cmd.code === undefined ? {} : { code: cmd.code });
          if (channel) removeParticipant(channel, pid, 'dropped');
        } else if (how === 'kick') {
          if (channel) removeParticipant(channel, pid, 'kicked');
          s.socket.disconnect(true);
        } else {
          s.socket.disconnect(true);
        }
      }
      out({ ev: 'dropped', how, sockets: chosen.length });
      break;
    }
    case 'delete_channel': {
      const channel = channels.get(cmd.channel);
      let n = 0;
      if (channel) {
        for (const [pid, p] of Array.from(channel.participants)) {
          if (p.sid && sendTo(p.sid, 'conference', { action: 'destroy', id: channel.id })) n += 1;
          removeParticipant(channel, pid, 'channel_deleted', false);
        }
        channels.delete(channel.id);
      }
      out({ ev: 'channel_deleted', channel: cmd.channel, sockets: n });
      break;
    }
    case 'rejoin_mvx': {
      const chosen = targets(cmd).filter((t) => t.s.pid);
      for (const { sid } of chosen) sendTo(sid, 'rejoin-mvx', {});
      out({ ev: 'rejoin_mvx_sent', sockets: chosen.length });
      break;
    }
    case 'freeze':
      frozen = cmd.on !== false;
      out({ ev: 'frozen', on: frozen });
      break;
    case 'add_stream': {
      const channel = channels.get(cmd.channel);
      if (!channel || !channel.participants.has(cmd.owner)) {
        out({ ev: 'error', what: 'no such owner', cmd: cmd.cmd });
        break;
      }
      const record = cmd.record ? Object.assign({}, cmd.record) : defaultStream(cmd.owner, cmd.id || next('stream-'));
      if (!record.id) record.id = cmd.id || next('stream-');
      if (!record.info) record.info = { owner: cmd.owner, attributes: {} };
      addStream(channel, record);
      out({ ev: 'stream_added', channel: channel.id, id: record.id, total_ver: channel.streamsVer });
      break;
    }
    case 'update_stream': {
      const channel = findStreamChannel(cmd.id);
      const done = channel && updateStream(channel, cmd.id, cmd.field || '.', cmd.value, cmd.extra_value);
      out({ ev: 'stream_updated', id: cmd.id, ok: !!done, total_ver: channel ? channel.streamsVer : 0 });
      break;
    }
    case 'remove_stream': {
      const channel = findStreamChannel(cmd.id);
      const done = channel && removeStream(channel, cmd.id);
      out({ ev: 'stream_removed', id: cmd.id, ok: !!done, total_ver: channel ? channel.streamsVer : 0 });
      break;
    }
    case 'room': {
      const channel = channels.get(cmd.channel);
      out(Object.assign({ ev: 'room' }, channel ? roomState(channel) : { channel: cmd.channel, missing: true }));
      break;
    }
    case 'sync': {
      // Each participant of the channel gets the current versions.
      const channel = channels.get(cmd.channel);
      let n = 0;
      if (channel) {
        const versions = {
          participants_ver: channel.participantsVer,
          streams_ver: channel.streamsVer,
          group_list_ver: channel.groupListVer,
          group_ver: Array.from(channel.groups.values(), (g) => ({ id: g.id, ver: g.ver })),
        };
        for (const p of channel.participants.values()) if (p.sid && sendTo(p.sid, 'sync', versions)) n += 1;
      }
      out({ ev: 'sync_sent', channel: cmd.channel, sockets: n });
      break;
    }
    case 'conference_properties': {
      // "conference" {"action": "setProperties", "properties"} to the channel.
      const channel = channels.get(cmd.channel);
      let n = 0;
      if (channel) {
        Object.assign(channel.properties, cmd.properties || {});
        for (const p of channel.participants.values()) {
          if (p.sid && sendTo(p.sid, 'conference', { action: 'setProperties', properties: cmd.properties || {} })) n += 1;
        }
      }
      out({ ev: 'conference_properties_set', channel: cmd.channel, sockets: n });
      break;
    }
    case 'media': {
      // A request of the driver's own to the media server (knobs, statistics).
      const tag = cmd.tag === undefined ? '' : cmd.tag;
      mediaRequest(cmd.body && typeof cmd.body === 'object' ? cmd.body : {}).then((reply) => out({ ev: 'media_reply', tag, reply }));
      break;
    }
    case 'synthetic_stream': {
      // A stream of the media server's own (the counter camera and a tone),
      // announced in the channel.
      const channel = channelOf(cmd.channel || 'room-1');
      const id = cmd.id || next('synthetic-');
      const body = { op: 'synthetic', stream: id };
      for (const k of ['tone_hz', 'width', 'height', 'fps', 'layers', 'video']) if (cmd[k] !== undefined) body[k] = cmd[k];
      // "mix": the conference mix of the channel's one-connection
      // publications (audio only), sent on the ssrc the media server names.
      if (cmd.mix === true) Object.assign(body, { mix: true, channel: channel.id });
      mediaRequest(body).then((reply) => {
        if (reply[0] === 'ok') {
          syntheticStreams.set(id, channel.id);
          syntheticBodies.set(id, body);
          const record = syntheticRecord(cmd, id);
          const ssrc = reply[1] && Number.isInteger(reply[1].ssrc) ? reply[1].ssrc : 0;
          if (cmd.mix === true && ssrc && record.media.audio) {
            Object.assign(record.media.audio, { trackId: id + '-audio', msid: id, ssrc: [ssrc], ssrcGroup: [{ ssrc, rtxSsrc: 0 }] });
          }
          addStream(channel, record);
        }
        out({ ev: 'synthetic_added', id, ok: reply[0] === 'ok', reply });
      });
      break;
    }
    // ---- Streams fed from outside (a WHIP peer of the media server) ----
    case 'external_stream': {
      // "external_stream" {"channel", "id", "owner", "width", "height", "fps",
      // "codec"}: stream "id", which a WHIP peer publishes to the media server,
      // announced in the channel in the one-connection record form (track ids
      // and the ssrcs its subscribers are sent it on); answers
      // {"ev":"external_added","id","ok","reply"}.
      const channel = channelOf(cmd.channel || 'room-1');
      const id = typeof cmd.id === 'string' ? cmd.id : '';
      // Its audio joins the channel's conference mix as the owner's.
      const request = { op: 'external-stream', stream: id, channel: channel.id, participant: cmd.owner || '' };
      mediaRequest(request).then((reply) => {
        const ok = reply[0] === 'ok' && !channel.streams.has(id);
        if (ok) {
          const record = defaultStream(cmd.owner || 'media-server', id);
          const fresh = () => 0x10000000 + Math.floor(Math.random() * 0x6fffffff);
          const audio = fresh();
          const group = { ssrc: fresh(), rtxSsrc: fresh() };
          Object.assign(record.media.audio, { trackId: id + '-audio', msid: id, ssrc: [audio], ssrcGroup: [{ ssrc: audio, rtxSsrc: 0 }] });
          Object.assign(record.media.video, {
            trackId: id + '-video', msid: id, ssrc: [group.ssrc], ssrcGroup: [group],
            format: { codec: typeof cmd.codec === 'string' ? cmd.codec.toLowerCase() : 'vp8' },
            parameters: { resolution: { width: cmd.width || 640, height: cmd.height || 480 }, framerate: cmd.fps || 30 },
          });
          addStream(channel, record);
        }
        out({ ev: 'external_added', id, ok, reply });
      });
      break;
    }
    // ---- (end of the streams fed from outside) ----
    case 'add_participant': {
      // A participant without a connection of its own (a remote user whose
      // streams the script makes).
      const channel = channelOf(cmd.channel || 'room-1');
      const p = addParticipant(channel, { user: cmd.user, role: cmd.role, properties: cmd.properties }, null);
      out({ ev: 'participant_added', channel: channel.id, pid: p.record.id, user: p.record.user });
      break;
    }
    case 'remove_participant': {
      const channel = channels.get(cmd.channel || 'room-1');
      const done = !!channel && removeParticipant(channel, cmd.pid, 'removed');
      out({ ev: 'participant_removed', pid: cmd.pid, ok: done });
      break;
    }
    // ---- Counts of the one-connection mode and of the issued tickets ----
    case 'onepc_connections': {
      // The one-connection connections open now, with their owner.
      const connections = [];
      for (const [cid, c] of onePcConnections) {
        const channel = channels.get(c.channel);
        const p = channel && channel.participants.get(c.pid);
        connections.push({ id: cid, pid: c.pid, user: p ? p.record.user : '', direction: c.direction });
      }
      out({ ev: 'onepc_connections', connections });
      break;
    }
    case 'issued_tickets':
      out({ ev: 'issued_tickets', tickets: issuedTickets });
      break;
    // ---- (end of the counts) ----
    case 'room_flags': {
      // Members added to the room record of this channel's later logins
      // (server capabilities such as "audioSelectiveEnableV1").
      const channel = channelOf(cmd.channel || 'room-1');
      channel.roomFlags = Object.assign(channel.roomFlags || {}, cmd.flags && typeof cmd.flags === 'object' ? cmd.flags : {});
      out({ ev: 'room_flags_set', channel: channel.id });
      break;
    }
    case 'leave_grace':
      opts.leaveGraceMs = Number(cmd.ms) || 0;
      out({ ev: 'leave_grace_set', ms: opts.leaveGraceMs });
      break;
    case 'quit':
      process.exit(0);
      break;
    default:
      out({ ev: 'error', what: 'unknown command', cmd: cmd.cmd });
  }
});
rl.on('close', () => process.exit(0));

if (opts.mediaServer) connectMediaServer();
// Listening once the front door is open too.
server.listen(opts.port, '127.0.0.1', () => {
  const port = server.address().port;
  openFrontDoor(port, () => out({ ev: 'listening', port }));
});
