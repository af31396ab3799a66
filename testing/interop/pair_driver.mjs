// Drives calls between two headless Chromium pages ("alice" offers, "bob"
// answers), relaying their signalling: descriptions and trickled candidates
// go from one page through this driver to the other. Each call starts from
// freshly loaded pages whose camera and microphone (Chromium's fake devices)
// are already open, so that a call's time is the negotiation's alone: from
// the moment alice begins her offer to the later of the two pages'
// "connected" (RTCPeerConnection.connectionState), both read on the pages'
// common wall clock.
//
//   node pair_driver.mjs [--calls=N] [--connect-ms=N] [--media-ms=N] [--min-frames=N]
//   node pair_driver.mjs --serve
//
// Without --serve it makes --calls calls and checks the first one whole
// (connected both ways, video decoded and audio heard on each page, data
// channel texts intact both ways), the others for "connected"; it prints one
// JSON line per call ({"type":"call","index","ok","ms"}) and the median.
// With --serve it prints {"type":"ready"} once the browser runs, then makes
// one call per "call" line on its standard input (answering with the call's
// JSON line) until "quit" or the end of the input: a bench in another
// program times its own calls between these.

import { createServer } from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { cleanUp, launchAudibleChromium, report, sleep } from './interop_common.mjs';

function parseArgs(argv) {
  const opts = { calls: 1, connectMs: 20000, mediaMs: 30000, minFrames: 30, serve: false,
                 chromium: '/usr/bin/chromium' };
  for (const a of argv) {
    if (a === '--serve') { opts.serve = true; continue; }
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const [, k, v] = m;
    if (k === 'calls') opts.calls = Number(v);
    else if (k === 'connect-ms') opts.connectMs = Number(v);
    else if (k === 'media-ms') opts.mediaMs = Number(v);
    else if (k === 'min-frames') opts.minFrames = Number(v);
    else if (k === 'chromium') opts.chromium = v;
    else throw new Error(`unknown option --${k}`);
  }
  if (!(opts.calls >= 1)) throw new Error('--calls must be at least 1');
  return opts;
}

// One side of the call. prepare() opens the devices and the peer connection
// (untimed); offer() is alice's timed start. The data channel is alice's;
// bob's end of it, announced by ondatachannel, sends only once a message of
// alice's came (one sent before that end has opened can be lost).
const PAGE = `<!doctype html><meta charset="utf-8"><title>pair</title>
<video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
(() => {
  const now = () => performance.timeOrigin + performance.now();
  const state = { errors: [], messagesIn: [], frames: 0, sumSquares: 0, samples: 0,
                  offerAt: 0, connectedAt: 0, pairLocal: null, pairRemote: null };
  let pc = null; let outgoing = []; let sent = false; let chain = Promise.resolve();
  const pending = [];
  const send = (m) => window.pairSend(JSON.stringify(m));
  const fail = (where) => (e) => state.errors.push(where + ': ' + (e && e.message ? e.message : e));
  function channel(ch, announced) {
    const flush = () => { if (!sent) { sent = true; for (const m of outgoing) ch.send(m); } };
    ch.onmessage = (e) => {
      state.messagesIn.push(typeof e.data === 'string' ? e.data : '<binary>');
      if (announced) flush();
    };
    if (!announced) { if (ch.readyState === 'open') flush(); else ch.onopen = flush; }
  }
  function frames(video) {
    const onFrame = () => { state.frames += 1; video.requestVideoFrameCallback(onFrame); };
    video.requestVideoFrameCallback(onFrame);
  }
  function audio(stream) {
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    ctx.createMediaStreamSource(stream).connect(analyser);
    const buf = new Float32Array(analyser.fftSize);
    setInterval(() => {
      analyser.getFloatTimeDomainData(buf);
      for (const v of buf) state.sumSquares += v * v;
      state.samples += buf.length;
    }, 40);
    ctx.resume().catch(fail('audiocontext'));
  }
  async function addCandidate(c) {
    if (!pc.remoteDescription) { pending.push(c); return; }
    await pc.addIceCandidate(c);
  }
  async function handle(msg) {
    if (msg.type === 'description') {
      await pc.setRemoteDescription({ type: msg.sdpType, sdp: msg.sdp });
      while (pending.length) await addCandidate(pending.shift());
      if (msg.sdpType === 'offer') {
        await pc.setLocalDescription(await pc.createAnswer());
        send({ type: 'description', sdpType: 'answer', sdp: pc.localDescription.sdp });
      }
    } else if (msg.type === 'candidate') {
      await addCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex });
    }
  }
  window.pair = {
    async prepare(messages) {
      outgoing = messages;
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: true, video: { width: 640, height: 480, frameRate: 30 } });
      pc = new RTCPeerConnection({ iceServers: [] });
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'connected' && !state.connectedAt) state.connectedAt = now();
      };
      pc.onicecandidate = (e) => {
        if (!e.candidate || !e.candidate.candidate) return;
        send({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
               sdpMLineIndex: e.candidate.sdpMLineIndex });
      };
      pc.ontrack = (e) => {
        if (e.track.kind === 'video') {
          const v = document.getElementById('v');
          v.srcObject = new MediaStream([e.track]);
          v.play().catch(fail('video.play'));
          frames(v);
        } else {
          const a = document.getElementById('a');
          a.srcObject = new MediaStream([e.track]);
          a.play().catch(fail('audio.play'));
          audio(new MediaStream([e.track]));
        }
      };
      pc.ondatachannel = (e) => channel(e.channel, true);
      for (const t of stream.getTracks()) pc.addTrack(t, stream);
    },
    async offer() {
      state.offerAt = now();
      channel(pc.createDataChannel('pair'), false);
      await pc.setLocalDescription(await pc.createOffer());
      send({ type: 'description', sdpType: 'offer', sdp: pc.localDescription.sdp });
    },
    handle(text) { const msg = JSON.parse(text); chain = chain.then(() => handle(msg)).catch(fail(msg.type)); },
    async figures() {
      const f = { ...state, connectionState: pc ? pc.connectionState : 'none', dtlsState: 'none',
                  videoFramesDecoded: 0, audioEnergy: 0,
                  rms: state.samples ? Math.sqrt(state.sumSquares / state.samples) : 0 };
      if (!pc) return f;
      const report = await pc.getStats();
      report.forEach((s) => {
        if (s.type === 'transport') f.dtlsState = s.dtlsState;
        else if (s.type === 'inbound-rtp' && s.kind === 'video') f.videoFramesDecoded = s.framesDecoded || 0;
        else if (s.type === 'inbound-rtp' && s.kind === 'audio') f.audioEnergy = s.totalAudioEnergy || 0;
      });
      return f;
    },
  };
})();
</script>`;

const SILENCE = 0.01;

function messagesOf(name) {
  return [`hello from ${name} \u00e9 \u2713 \u{1F3A7}`, `${name}:`.padEnd(30000, name[0])];
}

const describe = (list) => (list || []).map((s) => (s.length > 60 ? `<${s.length} chars>` : JSON.stringify(s)))
  .join(', ') || 'none';

function connectedBoth(a, b) {
  return a.connectionState === 'connected' && b.connectionState === 'connected' && a.connectedAt > 0
    && b.connectedAt > 0;
}

// Checks of one whole call: a and b are the figures of alice and bob.
function checks(opts, a, b) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  const same = (got, want) => got.length === want.length && want.every((m, i) => got[i] === m);
  for (const [name, f, other] of [['alice', a, 'bob'], ['bob', b, 'alice']]) {
    add(`${name} connected`, f.connectionState === 'connected' && f.dtlsState === 'connected',
        `pc=${f.connectionState} dtls=${f.dtlsState}`);
    // Decoded, not rendered: the page in the background renders at a
    // throttled rate.
    add(`${name} decodes ${other}'s video`, f.videoFramesDecoded > opts.minFrames,
        `decoded=${f.videoFramesDecoded} rendered=${f.frames}`);
    add(`${name} hears ${other}`, f.audioEnergy > 0 && f.rms > SILENCE,
        `energy=${f.audioEnergy.toFixed(5)} rms=${f.rms.toFixed(4)}`);
    add(`${name} receives ${other}'s texts intact`, same(f.messagesIn, messagesOf(other)), describe(f.messagesIn));
    add(`no errors at ${name}`, f.errors.length === 0, f.errors.join('; ') || 'none');
  }
  return list;
}

class Pair {
  constructor(context, url) {
    this.context = context;
    this.url = url;
    this.pages = {};
  }

  async open() {
    for (const name of ['alice', 'bob']) {
      const page = await this.context.newPage();
      page.on('console', (m) => process.stderr.write(`[${name} ${m.type()}] ${m.text()}\n`));
      page.on('pageerror', (err) => process.stderr.write(`[${name} error] ${err.message}\n`));
      this.pages[name] = page;
    }
    const relay = (to) => (t) => this.pages[to].evaluate((x) => window.pair.handle(x), t)
      .catch((err) => process.stderr.write(`relay to ${to} failed: ${err.message}\n`));
    await this.pages.alice.exposeFunction('pairSend', relay('bob'));
    await this.pages.bob.exposeFunction('pairSend', relay('alice'));
  }

  figures(name) { return this.pages[name].evaluate(() => window.pair.figures()); }

  // One call on fresh pages. Resolves with { ok, ms, a, b } once both pages
  // are connected or one failed, or at the time-out.
  async call(opts, whole) {
    await Promise.all(['alice', 'bob'].map((n) => this.pages[n].goto(this.url)));
    await this.pages.bob.evaluate((m) => window.pair.prepare(m), messagesOf('bob'));
    await this.pages.alice.evaluate((m) => window.pair.prepare(m), messagesOf('alice'));
    await this.pages.alice.evaluate(() => window.pair.offer());
    let a; let b;
    const by = Date.now() + opts.connectMs;
    for (;;) {
      [a, b] = [await this.figures('alice'), await this.figures('bob')];
      if (connectedBoth(a, b) || a.connectionState === 'failed' || b.connectionState === 'failed'
          || Date.now() > by) break;
      await sleep(20);
    }
    const ok = connectedBoth(a, b);
    const ms = ok ? Math.max(a.connectedAt, b.connectedAt) - a.offerAt : null;
    if (ok && whole) {
      const mediaBy = Date.now() + opts.mediaMs;
      while (!checks(opts, a, b).every((x) => x.ok) && Date.now() < mediaBy) {
        await sleep(250);
        [a, b] = [await this.figures('alice'), await this.figures('bob')];
      }
    }
    return { ok, ms, a, b };
  }
}

function median(values) {
  const v = [...values].sort((x, y) => x - y);
  return v.length ? v[Math.floor((v.length - 1) / 2)] : null;
}

const line = (msg) => process.stdout.write(`${JSON.stringify(msg)}\n`);

async function serve(opts, pair) {
  line({ type: 'ready' });
  let index = 0;
  for await (const l of createInterface({ input: process.stdin })) {
    const command = l.trim();
    if (command === 'quit') break;
    if (command !== 'call') { line({ type: 'error', error: `unknown command ${command}` }); continue; }
    const r = await pair.call(opts, false);
    line({ type: 'call', index: index++, ok: r.ok, ms: r.ms,
           states: `${r.a.connectionState}/${r.b.connectionState}` });
  }
  return 0;
}

async function run(opts, pair) {
  const times = [];
  let list = [];
  for (let i = 0; i < opts.calls; i++) {
    const r = await pair.call(opts, i === 0);
    line({ type: 'call', index: i, ok: r.ok, ms: r.ms });
    if (i === 0) {
      list = checks(opts, r.a, r.b);
    } else {
      list.push({ name: `call ${i} connected`, ok: r.ok, detail: `${r.a.connectionState}/${r.b.connectionState}` });
    }
    if (r.ok) times.push(r.ms);
  }
  const m = median(times);
  console.log(`pair interop: ${times.length} of ${opts.calls} calls connected; offer to connected on both ` +
              `pages: median ${m === null ? '-' : m.toFixed(1)} ms (${times.map((t) => t.toFixed(1)).join(' ')})`);
  return report('pair interop', list, 300);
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
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-pair-chromium-'));
  let context = null;
  let result = 1;
  try {
    context = await launchAudibleChromium(opts.chromium, userDataDir, opts.connectMs);
    const pair = new Pair(context, `http://127.0.0.1:${server.address().port}/`);
    await pair.open();
    result = opts.serve ? await serve(opts, pair) : await run(opts, pair);
  } catch (err) {
    console.error(`pair interop: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer: null, context, server, userDataDir });
  }
  process.exit(result);
}

main();
