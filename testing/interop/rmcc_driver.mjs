// Drives one remote-control call between headless Chromium and rmcc_peer (our
// remote-control channel), relaying the texts as the conference client does:
// descriptions, and candidate messages in the channel's JSON form
// ({"type":"addCandidates","candidates":[{"candidate","sdpMid","sdpMLineIndex"}]}).
// Both sides use the coturn server that rmcc_peer starts; data goes both ways
// on "zuv_rmcc_datachannel".
//
//   node rmcc_driver.mjs --role=caller|callee --peer=/path/to/rmcc_peer [--connect-ms=N]
//
// --role is our channel's role: "caller" makes rmcc_peer call MakeCall and
// Chromium answer; "callee" makes Chromium offer and rmcc_peer AcceptCall.

import { createServer } from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS, ProcessPeer, cleanUp, report, sleep } from './interop_common.mjs';

const LABEL = 'zuv_rmcc_datachannel';
const BINARY_BYTES = 200000;

function parseArgs(argv) {
  const opts = { role: 'caller', peer: null, connectMs: 20000, chromium: '/usr/bin/chromium' };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const [, k, v] = m;
    if (k === 'role') opts.role = v;
    else if (k === 'peer') opts.peer = v;
    else if (k === 'connect-ms') opts.connectMs = Number(v);
    else if (k === 'chromium') opts.chromium = v;
    else throw new Error(`unknown option --${k}`);
  }
  if (opts.role !== 'caller' && opts.role !== 'callee') throw new Error('--role must be caller or callee');
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

// The page: one RTCPeerConnection with the channel's data channel; texts
// from rmcc_peer are handled one after the other.
const PAGE = `<!doctype html><meta charset="utf-8"><title>rmcc</title><script>
(() => {
  const state = { messagesIn: [], errors: [], connectionState: 'new', label: '', open: false, sent: false,
                  removed: 0, added: 0 };
  let pc = null; let outgoing = []; let binaryBytes = 0; let chain = Promise.resolve();
  const pending = [];
  const send = (m) => window.rmccSend(JSON.stringify(m));
  const fail = (where) => (e) => state.errors.push(where + ': ' + (e && e.message ? e.message : e));
  const pattern = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 0xff; return b; };
  // announced: the channel came with ondatachannel. It reads "open" at once,
  // but Chromium drops what is sent before its own end has opened: under load
  // its first texts never reached the wire while the binary after them did.
  // A message received proves that end open, so such a channel sends its
  // messages after the first one from our side.
  function channel(ch, announced) {
    ch.binaryType = 'arraybuffer';
    state.label = ch.label;
    const opened = () => {
      state.open = true;
      for (const m of outgoing) ch.send(m);
      ch.send(pattern(binaryBytes));
      state.sent = true;
    };
    ch.onmessage = (e) => {
      if (announced && !state.sent) opened();
      if (typeof e.data === 'string') { state.messagesIn.push(e.data); return; }
      const got = new Uint8Array(e.data); const want = pattern(binaryBytes);
      const intact = got.length === want.length && got.every((v, i) => v === want[i]);
      state.messagesIn.push('<binary ' + got.length + (intact ? ' intact>' : ' damaged>'));
    };
    if (announced) {
      state.open = ch.readyState === 'open';
      ch.onopen = () => { state.open = true; };
      return;
    }
    if (ch.readyState === 'open') opened(); else ch.onopen = opened;
  }
  async function addCandidate(c) {
    if (!pc.remoteDescription) { pending.push(c); return; }
    await pc.addIceCandidate(c); state.added++;
  }
  async function handle(msg) {
    if (msg.type === 'description') {
      await pc.setRemoteDescription({ type: msg.sdpType, sdp: msg.sdp });
      while (pending.length) await addCandidate(pending.shift());
      if (msg.sdpType === 'offer') {
        await pc.setLocalDescription(await pc.createAnswer());
        send({ type: 'description', sdpType: 'answer', sdp: pc.localDescription.sdp });
      }
    } else if (msg.type === 'candidates') {
      const m = JSON.parse(msg.message);
      if (m.type === 'removeCandidates') { state.removed += m.candidates.length; return; }
      for (const c of m.candidates) {
        await addCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
      }
    }
  }
  window.rmcc = {
    async start(role, turn, messages, bytes) {
      outgoing = messages; binaryBytes = bytes;
      pc = new RTCPeerConnection({ iceServers: [turn] });
      pc.onconnectionstatechange = () => { state.connectionState = pc.connectionState; };
      pc.onicecandidate = (e) => {
        if (!e.candidate || !e.candidate.candidate) return;
        send({ type: 'candidates', message: JSON.stringify({ type: 'addCandidates', candidates: [{
          candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }] }) });
      };
      pc.ondatachannel = (e) => channel(e.channel, true);
      if (role === 'caller') {
        channel(pc.createDataChannel('${LABEL}'), false);
        await pc.setLocalDescription(await pc.createOffer());
        send({ type: 'description', sdpType: 'offer', sdp: pc.localDescription.sdp });
      }
    },
    handle(text) { const msg = JSON.parse(text); chain = chain.then(() => handle(msg)).catch(fail(msg.type)); },
    figures() { return { ...state, connectionState: pc ? pc.connectionState : 'none' }; },
  };
})();
</script>`;

const describe = (list) => (list || []).map((s) => (s.length > 60 ? `<${s.length} chars>` : JSON.stringify(s))).join(', ')
  || 'none';

function checks(opts, c, e, sent) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  const same = (got, want) => got.length === want.length && want.every((m, i) => got[i] === m);
  const binary = `<binary ${BINARY_BYTES} intact>`;
  add('chromium connected', c.connectionState === 'connected', `pc=${c.connectionState}`);
  add('our channel confirmed (state 6)', e.state === 6, `state=${e.state}`);
  add(`both hold an open "${LABEL}"`, e.dataChannelOpen && e.dataChannel === LABEL && c.open && c.label === LABEL,
      `ours=${e.dataChannel}/${e.dataChannelOpen} chromium=${c.label}/${c.open}`);
  add('our channel receives chromium\'s messages intact', same(e.messagesIn || [], [...sent.chromium, binary]),
      describe(e.messagesIn));
  add('chromium receives our messages intact', same(c.messagesIn || [], [...sent.engine, binary]),
      describe(c.messagesIn));
  add('messages come with the remote user id', (e.peers || []).length > 0 && e.peers.every((p) => p === 'chromium'),
      (e.peers || []).join(','));
  if (opts.role === 'caller') {
    add('our offer left with a relay candidate', e.relayInDescription >= 1, `relay=${e.relayInDescription}`);
  }
  add('no errors on either side', c.errors.length === 0 && (e.errors || []).length === 0,
      [...c.errors.map((x) => `chromium: ${x}`), ...(e.errors || []).map((x) => `ours: ${x}`)].join('; ') || 'none');
  return list;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = await new Promise((resolve) => {
    const s = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-rmcc-chromium-'));
  let context = null;
  let peer = null;
  let result = 1;
  const started = Date.now();
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: opts.chromium, headless: true, args: CHROMIUM_FLAGS, timeout: opts.connectMs,
    });
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => process.stderr.write(`[chromium ${m.type()}] ${m.text()}\n`));
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
    const toPage = (msg) => page.evaluate((t) => window.rmcc.handle(t), JSON.stringify(msg))
      .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`));
    peer = new ProcessPeer(opts.peer, toPage);
    await page.exposeFunction('rmccSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const ready = await peer.ready;
    if (!ready) throw new Error(`rmcc_peer did not start: ${JSON.stringify(peer.exited)}`);

    const sent = {
      chromium: ['hello from chromium \u00e9 \u2713', 'x'.repeat(30000)],
      engine: ['hello from our channel \u00e8 \u{1F3A7}', 'y'.repeat(30000)],
    };
    const chromiumRole = opts.role === 'caller' ? 'callee' : 'caller';
    // The callee first, so that it is ready when the offer arrives.
    const startPage = () => page.evaluate(([r, t, m, b]) => window.rmcc.start(r, t, m, b),
      [chromiumRole, ready.turn, sent.chromium, BINARY_BYTES]);
    const startPeer = () => peer.send({ type: 'start', role: opts.role, messages: sent.engine, binaryBytes: BINARY_BYTES });
    if (opts.role === 'caller') { await startPage(); startPeer(); } else { startPeer(); await startPage(); }

    let c; let e;
    const by = Date.now() + opts.connectMs;
    for (;;) {
      c = await page.evaluate(() => window.rmcc.figures());
      e = await peer.figures();
      if (!e) break;
      if (checks(opts, c, e, sent).every((x) => x.ok) || Date.now() > by) break;
      await sleep(100);
    }
    if (!e) e = { state: 0, errors: [`rmcc_peer gone: ${JSON.stringify(peer.exited)}`] };
    const list = checks(opts, c, e, sent);
    console.log(`rmcc interop: our channel ${opts.role}, chromium ${chromiumRole}; ${Date.now() - started} ms`);
    result = report('rmcc interop', list, 300);
  } catch (err) {
    console.error(`rmcc interop: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
