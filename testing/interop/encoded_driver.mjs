// Drives one encoded-input call: encoded_peer (the engine's side, sending the
// application's H.264 through the encoder proxy) offers, headless Chromium
// answers receive-only and decodes; then checks Chromium's inbound video.
//
//   node encoded_driver.mjs --peer=/path/to/encoded_peer [--min-frames=N]

import { createServer } from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_FLAGS as BASE_FLAGS, ProcessPeer, cleanUp, report, sleep } from './interop_common.mjs';

// A granted (fake) camera lets Chromium gather on loopback, the namespace's
// only interface.
const CHROMIUM_FLAGS = [...BASE_FLAGS, '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

const PAGE = `<!doctype html><meta charset="utf-8"><title>encoded</title><script>
window.vela = {
  pc: null, errors: [],
  async handle(text) {
    const msg = JSON.parse(text);
    try {
      if (msg.type === 'offer') {
        // Candidates that follow wait for this.
        this.remoteSet = (async () => {
          const granted = await navigator.mediaDevices.getUserMedia({ video: true });
          granted.getTracks().forEach((t) => t.stop());
          this.pc = new RTCPeerConnection();
          this.pc.onicecandidate = (e) => { if (e.candidate) window.velaSend(JSON.stringify({
            type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
            sdpMLineIndex: e.candidate.sdpMLineIndex })); };
          await this.pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
        })();
        await this.remoteSet;
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        window.velaSend(JSON.stringify({ type: 'answer', sdp: answer.sdp }));
      } else if (msg.type === 'candidate') {
        if (!this.remoteSet) { this.errors.push('candidate before the offer'); return; }
        await this.remoteSet;
        await this.pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex });
      } else if (msg.type === 'error') {
        this.errors.push('engine: ' + msg.error);
      }
    } catch (e) { this.errors.push(String(e)); }
  },
  async figures() {
    const f = { connectionState: this.pc ? this.pc.connectionState : 'none', errors: this.errors, video: {},
                ice: this.pc ? this.pc.iceConnectionState : '-' };
    if (!this.pc) return f;
    const stats = await this.pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && (s.kind || s.mediaType) === 'video') {
        const codec = s.codecId ? stats.get(s.codecId) : null;
        f.video = { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
                    frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
                    bytesReceived: s.bytesReceived || 0, pliCount: s.pliCount || 0,
                    codec: codec ? codec.mimeType : '-' };
      }
    });
    return f;
  },
};
</script>`;

function parseArgs(argv) {
  const opts = { peer: null, minFrames: 100, connectMs: 20000, mediaMs: 30000, chromium: '/usr/bin/chromium' };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    if (m[1] === 'peer') opts.peer = m[2];
    else if (m[1] === 'min-frames') opts.minFrames = Number(m[2]);
    else if (m[1] === 'chromium') opts.chromium = m[2];
    else throw new Error(`unknown option --${m[1]}`);
  }
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

function checks(opts, c, e) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  const v = c.video || {};
  add('connected', c.connectionState === 'connected' && e.connectionState === 'connected',
      `chromium ${c.connectionState}, engine ${e.connectionState}`);
  add('chromium decodes the application\'s H.264', v.codec === 'video/H264' && v.framesDecoded >= opts.minFrames,
      `framesDecoded=${v.framesDecoded || 0} ${v.codec || '-'} bytes=${v.bytesReceived || 0}`);
  add('at the stream\'s size', v.frameWidth === e.width && v.frameHeight === e.height,
      `chromium ${v.frameWidth || 0}x${v.frameHeight || 0}, stream ${e.width}x${e.height}`);
  add('the application encoder produced the frames', e.framesProduced >= v.framesDecoded && e.keyRequests >= 1,
      `produced=${e.framesProduced} encodeCalls=${e.encodeCalls} keyRequests=${e.keyRequests}`);
  add('no errors', c.errors.length === 0, c.errors.join('; ') || 'none');
  return list;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(PAGE); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-encoded-chromium-'));
  let context = null;
  let peer = null;
  let result = 1;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: opts.chromium, headless: true, args: CHROMIUM_FLAGS, timeout: opts.connectMs });
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => process.stderr.write(`[chromium ${m.type()}] ${m.text()}\n`));
    const toPage = (msg) => page.evaluate((t) => window.vela.handle(t), JSON.stringify(msg))
      .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`));
    peer = new ProcessPeer(opts.peer, toPage);
    await page.exposeFunction('velaSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    if (!await peer.ready) throw new Error(`peer gone: ${JSON.stringify(peer.exited)}`);
    peer.send({ type: 'start' });
    const by = Date.now() + opts.connectMs + opts.mediaMs;
    let c; let e;
    for (;;) {
      c = await page.evaluate(() => window.vela.figures());
      e = await peer.figures();
      if (!e || checks(opts, c, e).every((x) => x.ok) || Date.now() > by) break;
      await sleep(250);
    }
    if (!e) e = { connectionState: `peer gone (${JSON.stringify(peer.exited)})`, width: 0, height: 0 };
    console.log(`  chromium figures: ${JSON.stringify(c)}`);
    console.log(`  engine figures: ${JSON.stringify(e)}`);
    result = report('encoded interop', checks(opts, c, e));
  } catch (err) {
    console.error(`encoded interop: ${err.stack || err}`);
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
