// Drives one call between headless Chromium and interop_peer (the engine's
// side), relaying signalling between them, then checks what each side received.
//
//   node driver.mjs --role=offer|answer --peer=/path/to/interop_peer [options]
//
// --role is the engine's role: "offer" makes interop_peer create the offer and
// Chromium answer; "answer" the other way round.
// Options: --connect-ms=N (time allowed to connect), --media-ms=N (time allowed
// for the media figures to reach their thresholds), --min-frames=N,
// --h264=<profile-level-id> (the engine's camera in that H.264 format from our
// encoder, packetization mode 1, instead of VP8; Chromium must decode at
// least H264_MIN_FRAMES of it, and the sent stream must carry the profile
// and entropy coding that format asks of our encoder; 640028, High 4.0,
// reaches Chromium under its Main 3.1, see H264_SENT),
// --recv=h264|av1 (the engine sends no video and decodes Chromium's, a
// frame counter pattern in that codec, with our decoders: at least
// RECV_MIN_FRAMES frames, every counter read back and in order; the engine
// answers; exits 77 when Chromium cannot send the codec).

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FIGURES_WAIT_MS, ProcessPeer, cleanUp, launchAudibleChromium, readPage, report, servePage, sleep } from './interop_common.mjs';

const H264_MIN_FRAMES = 100;
const RECV_MIN_FRAMES = 100;
// Per --recv: the codec Chromium sends and the decoder that must make the
// engine's pictures.
const RECV = {
  h264: { codec: 'H264', decoder: 'OpenH264' },
  av1: { codec: 'AV1', decoder: 'Av1Decoder' },
};
// What our encoder's stream carries per negotiated format: Constrained
// Baseline 3.1 as Baseline (66) with CAVLC; Main 3.1 as High (100) with CABAC
// (force-high on camera, the configuration's default); neither above the
// level 3.1 that Chromium declares for receiving. High 4.0 as High with
// CABAC, at most level 4.0: Chromium lists no High format for receiving (its
// software decoders' Baseline, Constrained Baseline and Main 3.1 and High
// 4:4:4), so the engine's High 4.0 reaches it as its own Main 3.1
// (`chromiumAs`): each description between them carries the one
// profile-level-id in place of the other, and Chromium's H.264 decoder takes
// the stream by what it carries.
const H264_SENT = {
  '42e01f': { profileIdc: 66, cabac: 0, maxLevelIdc: 31 },
  '4d001f': { profileIdc: 100, cabac: 1, maxLevelIdc: 31 },
  '640028': { profileIdc: 100, cabac: 1, maxLevelIdc: 40, chromiumAs: '4d001f' },
};

// A description on its way to Chromium (`toChromium`) or to the engine with
// the engine's format named as Chromium knows it, or back.
function translateH264(msg, h264, toChromium) {
  const as = h264 && H264_SENT[h264].chromiumAs;
  if (!as || (msg.type !== 'offer' && msg.type !== 'answer')) return msg;
  const [from, to] = toChromium ? [h264, as] : [as, h264];
  return { ...msg, sdp: msg.sdp.replace(new RegExp(`profile-level-id=${from}`, 'gi'), `profile-level-id=${to}`) };
}

function parseArgs(argv) {
  const opts = {
    role: 'offer', peer: null, connectMs: 20000, mediaMs: 30000, minFrames: 30,
    chromium: '/usr/bin/chromium', h264: null, recv: null,
  };
  for (const a of argv) {
    const m = /^--([a-z0-9-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const [, k, v] = m;
    if (k === 'role') opts.role = v;
    else if (k === 'peer') opts.peer = v;
    else if (k === 'connect-ms') opts.connectMs = Number(v);
    else if (k === 'media-ms') opts.mediaMs = Number(v);
    else if (k === 'min-frames') opts.minFrames = Number(v);
    else if (k === 'chromium') opts.chromium = v;
    else if (k === 'h264') opts.h264 = v.toLowerCase();
    else if (k === 'recv') opts.recv = v.toLowerCase();
    else throw new Error(`unknown option --${k}`);
  }
  if (opts.h264 !== null && !H264_SENT[opts.h264]) {
    throw new Error(`--h264 is one of ${Object.keys(H264_SENT).join(', ')}`);
  }
  if (opts.role !== 'offer' && opts.role !== 'answer') throw new Error('--role must be offer or answer');
  if (opts.recv !== null && !RECV[opts.recv]) throw new Error(`--recv is one of ${Object.keys(RECV).join(', ')}`);
  if (opts.recv !== null && (opts.role !== 'answer' || opts.h264 !== null)) {
    throw new Error('--recv goes with --role=answer and without --h264');
  }
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

// Deterministic payloads: a short UTF-8 text and a long one that SCTP must
// fragment and reassemble.
function payloads(from) {
  const short = `hello from ${from} \u00e9\u00e8 \u2713 \u{1F3A7}`;
  let long = '';
  let x = from === 'chromium' ? 12345 : 54321;
  while (long.length < 40000) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    long += String.fromCharCode(0x21 + (x % 94));
    if (long.length % 997 === 0) long += '\u00df';
  }
  return [short, long];
}

function describe(s) {
  return s.length > 60 ? `<${s.length} chars>` : JSON.stringify(s);
}

function checks(opts, c, e, sent) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  add('chromium connected', c.connectionState === 'connected' && c.dtlsState === 'connected',
      `pc=${c.connectionState} ice=${c.iceConnectionState} dtls=${c.dtlsState}`);
  add('engine connected', e.connectionState === 'connected' && e.dtlsState === 'connected',
      `pc=${e.connectionState} ice=${e.iceState} dtls=${e.dtlsState}`);
  const cv = c.videoIn || {};
  const ca = c.audioIn || {};
  if (opts.recv) {
    const want = RECV[opts.recv];
    const ev = e.videoIn || {};
    const k = e.counters || {};
    add(`engine receives video/${want.codec}`, ev.codec === `video/${want.codec}`,
        `engine receives ${ev.codec || '-'}, chromium sends ${(c.videoOut && c.videoOut.codec) || '-'}`);
    add(`our ${want.decoder} decodes it`, ev.decoderImplementation === want.decoder,
        `decoderImplementation=${ev.decoderImplementation || '-'}`);
    add(`the engine reads ${RECV_MIN_FRAMES} counters, every one intact and in order`,
        k.read >= RECV_MIN_FRAMES && k.unreadable === 0 && k.backwards === 0,
        `read=${k.read || 0} unreadable=${k.unreadable} backwards=${k.backwards} ` +
        `first=${k.first} last=${k.last} frames=${e.videoFrames || 0}` +
        `${k.firstRepeated ? ' (the first picture came twice)' : ''}` +
        `${(k.backSteps || []).length ? ` not forward at ${k.backSteps.join(', ')}` : ''}`);
  } else {
  add('chromium decodes engine video', cv.framesDecoded > opts.minFrames,
      `framesDecoded=${cv.framesDecoded || 0} ${cv.frameWidth || 0}x${cv.frameHeight || 0} ${cv.codec || '-'}`);
  add('chromium decodes at the engine\'s resolution', e.videoSource
      && cv.frameWidth === e.videoSource.width && cv.frameHeight === e.videoSource.height,
      `chromium ${cv.frameWidth || 0}x${cv.frameHeight || 0}, engine source ` +
      `${e.videoSource ? `${e.videoSource.width}x${e.videoSource.height}` : '-'}`);
  const mime = opts.h264 ? 'video/H264' : 'video/VP8';
  add(`video is ${mime} both ways`, cv.codec === mime && e.videoIn && e.videoIn.codec === mime,
      `chromium receives ${cv.codec || '-'}, engine receives ${(e.videoIn && e.videoIn.codec) || '-'}`);
  }
  if (opts.h264) {
    add(`chromium decodes ${H264_MIN_FRAMES} frames of our H.264`,
        cv.codec === 'video/H264' && cv.framesDecoded >= H264_MIN_FRAMES,
        `framesDecoded=${cv.framesDecoded || 0} ${cv.codec || '-'}`);
    const size = e.videoSource ? `w:${e.videoSource.width}, h:${e.videoSource.height}` : '-';
    const lines = e.encoderLines || [];
    add('the engine\'s H.264 comes from our encoder at the sent size',
        lines.some((l) => l.includes(`InitializeExt one encoder, ${size}`)),
        `${lines.length} set-up lines: ${lines.map((l) => l.replace(/^.*InitializeExt/, 'InitializeExt')).join('; ') || 'none'}`);
    const fmtp = (e.videoOut && e.videoOut.fmtp) || '';
    add(`the engine sends in ${opts.h264}`, new RegExp(`(^|;)profile-level-id=${opts.h264}(;|$)`, 'i').test(fmtp),
        `sent fmtp "${fmtp}"`);
    const want = H264_SENT[opts.h264];
    const got = e.h264Sent || {};
    add(`the sent stream is profile_idc ${want.profileIdc}, ${want.cabac ? 'CABAC' : 'CAVLC'}, ` +
        `level_idc <= ${want.maxLevelIdc}, from an IDR frame on`,
        got.profileIdc === want.profileIdc && got.cabac === want.cabac && got.levelIdc > 0 &&
        got.levelIdc <= want.maxLevelIdc && got.idrFrames >= 1,
        `profile_idc=${got.profileIdc} level_idc=${got.levelIdc} cabac=${got.cabac} ` +
        `frames=${got.frames || 0} idr=${got.idrFrames || 0}`);
  }
  add('chromium hears engine audio', ca.totalAudioEnergy > 0 && c.analyserRms > opts.silence,
      `totalAudioEnergy=${(ca.totalAudioEnergy || 0).toFixed(5)} over ${(ca.totalSamplesDuration || 0).toFixed(2)}s ` +
      `analyserRms=${c.analyserRms.toFixed(4)} ${ca.codec || '-'}`);
  // Bins of the page's analyser are ~23 Hz wide.
  add('chromium hears the engine\'s tone', e.toneHz > 0 && Math.abs(c.dominantHz - e.toneHz) <= 50,
      `dominant ${c.dominantHz.toFixed(1)} Hz, tone ${e.toneHz || '-'} Hz`);
  add('engine decodes chromium video', e.videoFrames > opts.minFrames && e.frameWidth >= 160 && e.frameHeight >= 120
      && e.frameWidth <= 1920 && e.frameHeight <= 1080,
      `frames=${e.videoFrames} ${e.frameWidth}x${e.frameHeight} ${(e.videoIn && e.videoIn.codec) || '-'}`);
  add('engine hears chromium audio', e.audioLevel > opts.silence,
      `level=${Number(e.audioLevel).toFixed(4)} (silence <= ${opts.silence}) energy=${Number(e.audioEnergy || 0).toFixed(5)}`);
  const intact = (got, want) => want.every((m, i) => got[i] === m) && got.length === want.length;
  add('engine receives chromium messages intact', intact(e.messagesIn || [], sent.chromium),
      `${(e.messagesIn || []).map(describe).join(', ') || 'none'}`);
  add('chromium receives engine messages intact', intact(c.messagesIn || [], sent.engine),
      `${(c.messagesIn || []).map(describe).join(', ') || 'none'}`);
  add('no errors on either side', c.errors.length === 0 && (e.errors || []).length === 0,
      [...c.errors.map((x) => `chromium: ${x}`), ...(e.errors || []).map((x) => `engine: ${x}`)].join('; ') || 'none');
  return list;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  opts.silence = 0.01;
  const started = Date.now();
  const html = readPage();
  const server = await servePage(html);
  const url = `http://127.0.0.1:${server.address().port}/`;
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-interop-chromium-'));
  let context = null;
  let peer = null;
  let result = 1;
  try {
    context = await launchAudibleChromium(opts.chromium, userDataDir, opts.connectMs);
    const launchedAfter = Date.now() - started;
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => process.stderr.write(`[chromium ${m.type()}] ${m.text()}\n`));
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));

    const toPage = (msg) => page.evaluate((t) => window.vela.handle(t), JSON.stringify(translateH264(msg, opts.h264, true)))
      .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`));
    const peerArgs = opts.h264 ? [`--h264=${opts.h264}`] : opts.recv ? [`--recv=${opts.recv}`] : [];
    peer = new ProcessPeer(opts.peer, toPage, peerArgs);
    await page.exposeFunction('velaSend', (t) => peer.send(translateH264(JSON.parse(t), opts.h264, false)));
    await page.goto(url);

    const sent = { chromium: payloads('chromium'), engine: payloads('vela') };
    const chromiumRole = opts.role === 'offer' ? 'answer' : 'offer';
    // The format Chromium puts first, by its own name for it.
    const chromiumH264 = opts.h264 && (H264_SENT[opts.h264].chromiumAs || opts.h264);
    // The answerer first, so that it is ready when the offer arrives.
    if (opts.role === 'offer') {
      await page.evaluate(([r, m, h]) => window.vela.start(r, m, h), [chromiumRole, sent.chromium, chromiumH264]);
      peer.send({ type: 'start', role: opts.role, messages: sent.engine });
    } else {
      peer.send({ type: 'start', role: opts.role, messages: sent.engine });
      const recvCodec = opts.recv ? RECV[opts.recv].codec : null;
      await page.evaluate(([r, m, h, v]) => window.vela.start(r, m, h, v),
                          [chromiumRole, sent.chromium, chromiumH264, recvCodec]);
      if (opts.recv && (await page.evaluate(() => window.vela.figures())).recvCodecMissing) {
        console.log(`SKIP: Chromium cannot send ${recvCodec}`);
        result = 77;
        return;
      }
    }

    const negotiationStart = Date.now();
    const poll = async () => [await page.evaluate(() => window.vela.figures()), await peer.figures()];
    let c; let e;
    const connectBy = Date.now() + opts.connectMs;
    for (;;) {
      [c, e] = await poll();
      if (!e) break;
      if (c.connectionState === 'connected' && e.connectionState === 'connected') break;
      if (c.connectionState === 'failed' || e.connectionState === 'failed' || Date.now() > connectBy) break;
      await sleep(100);
    }
    const connected = e && c.connectionState === 'connected' && e.connectionState === 'connected';
    const connectedAfter = Date.now() - negotiationStart;
    if (connected) {
      const mediaBy = Date.now() + opts.mediaMs;
      for (;;) {
        const done = checks(opts, c, e, sent).every((x) => x.ok);
        if (done || Date.now() > mediaBy) break;
        await sleep(250);
        [c, e] = await poll();
        if (!e) break;
      }
    }
    if (!e) {
      const state = peer.exited ? `peer gone (${JSON.stringify(peer.exited)})`
        : `peer running, no figures within ${FIGURES_WAIT_MS} ms`;
      e = { connectionState: state, messagesIn: [], videoFrames: 0, frameWidth: 0,
            frameHeight: 0, audioLevel: 0 };
    }
    const list = checks(opts, c, e, sent);
    console.log(`interop: engine ${opts.role}s, chromium ${chromiumRole}s; ` +
                `chromium up after ${launchedAfter} ms, ${connected ? 'connected' : 'NOT connected'} ` +
                `${connectedAfter} ms after the start of ` +
                `negotiation, figures after ${Date.now() - started} ms in all`);
    console.log(`  selected pair (chromium view): ${c.localCandidate} <-> ${c.remoteCandidate}`);
    console.log(`  chromium sends: video ${JSON.stringify(c.videoOut)} audio ${JSON.stringify(c.audioOut)}`);
    console.log(`  chromium renders: ${c.videoFramesRendered} frames ${c.renderedWidth}x${c.renderedHeight}, ` +
                `analyser peak ${c.analyserPeak.toFixed(4)}`);
    console.log(`  engine figures: ${JSON.stringify({ ...e, messagesIn: (e.messagesIn || []).map(describe) })}`);
    result = report('interop', list);
  } catch (err) {
    console.error(`interop: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
    if (result === 77) process.exit(result);  // returned early: skipped
  }
  process.exit(result);
}

main();
