// The same call as Chromium on FlexFEC-03 (the release's XOR), through the
// loopback media server (flexfec_stage runs it, engine A and engine B; see
// there): A publishes its counter camera with our Reed-Solomon FEC, which
// the server's answers take; B subscribes through its conference channel
// (our FEC offered there too), Chromium, run with the FlexFEC-03 field
// trials, through WHEP (H.264, A's own frames forwarded). Every datagram
// crosses the stage's relay, --relay-delay-ms each way; --loss of A's
// uplink is lost, --loss of B's leg, and --leg-loss (the same by default) of
// Chromium's leg, so that each subscription's FEC (ours to B, FlexFEC-03 to
// Chromium: both protect by the loss their receiver reports) works.
// Over --seconds after a warm-up the checks want: Chromium's leg
// negotiating flexfec-03 and none of our codes; Chromium receiving FlexFEC
// packets (fecPacketsReceived, as many as the relay passed it, under the
// negotiated FEC SSRC) and discarding none (flexfec_sdp.mjs); every RTP
// datagram toward Chromium's ports of an SSRC its answer names, under a
// payload type of that SSRC's section (the FEC SSRC's all flexfec-03), and
// no generator of ours on its session; the server's receivers rebuilding
// A's lost packets from our FEC; B's subscription sending our FEC and B
// rebuilding from it; B and Chromium reading A's counters back in order, no
// picture damaged; each lossy flow losing about its share.
//
//   node flexfec_driver.mjs --stage=/path/to/flexfec_stage [--seconds=N] [--loss=x] [--leg-loss=x]
//        [--relay-delay-ms=N]
//
// Exits 0 when every check passes, 77 when the stage cannot run here.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumFecReceipt, describeFec, videoFec } from './flexfec_sdp.mjs';
import { FLEXFEC_FIELD_TRIALS, PATTERN_COUNTER, Stage, addEngineNetwork, cleanUp, http, launchAudibleChromium, report, servePage, sleep }
  from './interop_common.mjs';

const SKIP = 77;
const WARM_UP_MS = 3000;
const MIN_READ_SHARE = 0.3;  // of the window's 30 fps, read at each receiver

const PAGE = `<!doctype html><meta charset="utf-8"><title>whep fec</title>
<video id="v" autoplay muted playsinline></video><script>
const state = { errors: [], pc: null, answer: null, counters: { read: 0, unreadable: 0, backwards: 0, first: null, last: null },
                rendered: 0 };
const fail = (what, e) => state.errors.push(what + ': ' + (e && e.message ? e.message : String(e)));

${PATTERN_COUNTER}
function watch(video) {
  const small = document.createElement('canvas');
  small.width = 64;
  small.height = 36;
  const ctx = small.getContext('2d', { willReadFrequently: true });
  const onFrame = () => {
    state.rendered++;
    const k = state.counters;
    const counter = readCounter(ctx, video);
    if (counter === null) {
      k.unreadable++;
    } else {
      if (k.last !== null && (counter - k.last + 0x10000) % 0x10000 > 0x8000) k.backwards++;
      if (k.first === null) k.first = counter;
      k.last = counter;
      k.read++;
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

window.vela = {
  // H.264 first (the publisher's codec: its frames are forwarded), its
  // retransmission and FlexFEC-03 kept.
  async subscribe(path) {
    try {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('audio', { direction: 'recvonly' });
      const video = pc.addTransceiver('video', { direction: 'recvonly' });
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
      const h264 = codecs.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
      const flexfec = codecs.filter((c) => c.mimeType === 'video/flexfec-03');
      if (!flexfec.length) fail('capabilities', 'no flexfec-03 among the receiver\\'s codecs');
      video.setCodecPreferences([...h264, ...codecs.filter((c) => c.mimeType === 'video/rtx'), ...flexfec]);
      pc.ontrack = (e) => {
        if (e.track.kind !== 'video') return;
        const v = document.getElementById('v');
        v.srcObject = new MediaStream([e.track]);
        v.play().catch((err) => fail('video.play', err));
        watch(v);
      };
      state.pc = pc;
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== 'complete') {
        await new Promise((resolve) => {
          pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
          setTimeout(resolve, 5000);
        });
      }
      const r = await window.velaHttp('POST', path, pc.localDescription.sdp);
      if (r.status !== 201) throw new Error('POST ' + path + ': ' + r.status + ' ' + r.body);
      await pc.setRemoteDescription({ type: 'answer', sdp: r.body });
      state.answer = r.body;
      return { location: r.location, offer: pc.localDescription.sdp, answer: r.body };
    } catch (e) { fail('subscribe', e); return null; }
  },
  async figures() {
    const f = { errors: state.errors, state: state.pc ? state.pc.connectionState : 'none', rendered: state.rendered,
                counters: { ...state.counters }, videoIn: null };
    if (!state.pc) return f;
    const stats = await state.pc.getStats();
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      const codec = s.codecId && stats.get(s.codecId);
      f.videoIn = { codec: codec ? codec.mimeType : '-', framesDecoded: s.framesDecoded || 0,
                    packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0,
                    fecPacketsReceived: s.fecPacketsReceived, fecPacketsDiscarded: s.fecPacketsDiscarded,
                    fecBytesReceived: s.fecBytesReceived, fecSsrc: s.fecSsrc, nackCount: s.nackCount || 0,
                    retransmittedPacketsReceived: s.retransmittedPacketsReceived, freezeCount: s.freezeCount || 0,
                    ssrc: s.ssrc };
    });
    return f;
  },
};
</script>`;

function parseArgs(argv) {
  const opts = { stage: null, chromium: '/usr/bin/chromium', seconds: 20, loss: 0.1, legLoss: null, relayDelayMs: 80 };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    if (m[1] === 'stage') opts.stage = m[2];
    else if (m[1] === 'chromium') opts.chromium = m[2];
    else if (m[1] === 'seconds') opts.seconds = Number(m[2]);
    else if (m[1] === 'loss') opts.loss = Number(m[2]);
    else if (m[1] === 'leg-loss') opts.legLoss = Number(m[2]);
    else if (m[1] === 'relay-delay-ms') opts.relayDelayMs = Number(m[2]);
    else throw new Error(`unknown option --${m[1]}`);
  }
  if (!opts.stage) throw new Error('--stage is required');
  if (opts.legLoss === null) opts.legLoss = opts.loss;
  return opts;
}

// Each m-section of `sdp`: its kind, payload types and SSRCs.
function sections(sdp) {
  return (sdp || '').split(/\r?\n(?=m=)/).filter((s) => s.startsWith('m=')).map((s) => {
    const pts = (/^m=\w+ \d+ [^ ]+ (.*)$/m.exec(s) || [])[1];
    return {
      kind: s.slice(2, s.indexOf(' ')),
      pts: (pts || '').trim().split(/\s+/).map(Number),
      ssrcs: [...new Set([...s.matchAll(/^a=ssrc:(\d+) /gm)].map((m) => Number(m[1])))],
    };
  });
}

const delta = (after, before, key) => ((after && after[key]) || 0) - ((before && before[key]) || 0);

// The relay's RTP counts of one direction's flows of client `ports` (all
// when null), by SSRC: {"<ssrc>": {dropped, pt: {"<pt>": passed}}}.
function flows(direction, ports = null) {
  const out = {};
  for (const [port, bySsrc] of Object.entries(direction || {})) {
    if (ports && !ports.includes(Number(port))) continue;
    for (const [ssrc, c] of Object.entries(bySsrc)) {
      const o = out[ssrc] || (out[ssrc] = { dropped: 0, pt: {} });
      o.dropped += c.dropped;
      for (const [pt, n] of Object.entries(c.pt)) o.pt[pt] = (o.pt[pt] || 0) + n;
    }
  }
  return out;
}

// The counts of `ssrcs` (all when null) in flows(): passed, dropped, by
// payload type.
function tally(bySsrc, ssrcs = null) {
  const out = { passed: 0, dropped: 0, pt: {} };
  for (const ssrc of ssrcs || Object.keys(bySsrc || {})) {
    const c = (bySsrc || {})[String(ssrc)];
    if (!c) continue;
    out.dropped += c.dropped;
    for (const [pt, n] of Object.entries(c.pt)) {
      out.pt[pt] = (out.pt[pt] || 0) + n;
      out.passed += n;
    }
  }
  return out;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const noNetwork = addEngineNetwork('vela-fec');
  if (noNetwork) {
    console.log(`SKIP: ${noNetwork}`);
    process.exit(SKIP);
  }
  const server = await servePage(PAGE);
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-flexfec-chromium-'));
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  let context = null;
  let stage = null;
  let result = 1;
  try {
    stage = new Stage(opts.stage);
    const ready = await stage.peer.ready;
    if (!ready) {
      const why = stage.skip ? stage.skip.why : JSON.stringify(stage.peer.exited);
      if (stage.skip && stage.skip.type === 'skip') {
        console.log(`SKIP: ${why}`);
        result = SKIP;
      } else {
        add('the stage starts', false, why);
      }
      return;
    }
    const port = ready.whipPort;
    context = await launchAudibleChromium(opts.chromium, userDataDir, 20000, [FLEXFEC_FIELD_TRIALS]);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
    await page.exposeFunction('velaHttp', (method, path, body) => http(port, method, path, body));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);

    const joined = await stage.call('join', { width: 640, height: 360, fps: 30, loss: opts.loss,
                                              subscriberLoss: opts.loss, delayMs: opts.relayDelayMs }, 60000);
    add('A publishes, B joins and watches A\'s camera',
        joined && joined.result === 0 && joined.sink === 0 && joined.video && joined.audio, JSON.stringify(joined));
    if (!list[0].ok) return;
    const sub = await page.evaluate((p) => window.vela.subscribe(p), `/whep/${joined.video}?audio=${joined.audio}`);
    const leg = sections(sub && sub.answer);
    // Chromium's UDP host candidates: the client ports of its flow at the relay.
    const ports = [...new Set([...((sub && sub.offer) || '').matchAll(/^a=candidate:\S+ 1 udp \d+ \S+ (\d+) typ host/gim)]
      .map((m) => Number(m[1])))];
    await stage.call('downlink', { ports, loss: opts.legLoss });
    const answerFec = videoFec(sub && sub.answer);
    const offerFec = videoFec(sub && sub.offer);
    add('Chromium\'s leg negotiates flexfec-03 and none of our codes, the server sending FlexFEC',
        offerFec.codecs['flexfec-03'] !== undefined && answerFec.codecs['flexfec-03'] !== undefined &&
        answerFec.fecFr.length === 1 && answerFec.codecs['reed-solomon-fec'] === undefined &&
        answerFec.codecs['flexfec-rs-01'] === undefined,
        `Chromium's offer: ${describeFec(offerFec)}; the server's answer: ${describeFec(answerFec)}`);

    const connectBy = Date.now() + 20000;
    let c = await page.evaluate(() => window.vela.figures());
    while (c.state !== 'connected' && Date.now() < connectBy) {
      await sleep(100);
      c = await page.evaluate(() => window.vela.figures());
    }
    add('Chromium connected', c.state === 'connected', c.state);
    if (c.state !== 'connected') return;
    await sleep(WARM_UP_MS);
    const session = sub.location.replace(/^.*\//, '');
    const c0 = await page.evaluate(() => window.vela.figures());
    const s0 = await stage.call('figures', { sessions: [session] });
    await sleep(opts.seconds * 1000);
    const c1 = await page.evaluate(() => window.vela.figures());
    const s1 = await stage.call('figures', { sessions: [session] });
    if (!s0 || !s1) {
      add('the stage\'s figures', false, 'none');
      return;
    }

    const cv0 = c0.videoIn || {};
    const cv1 = c1.videoIn || {};
    const [mediaSsrc, fecSsrc] = answerFec.fecFr[0] || [0, 0];
    const toChromium = (s) => flows(s.relay.toClient, ports);
    const window = (ssrc) => {
      const [t0, t1] = [tally(toChromium(s0), [ssrc]), tally(toChromium(s1), [ssrc])];
      return { passed: t1.passed - t0.passed, dropped: t1.dropped - t0.dropped };
    };
    const receipt = chromiumFecReceipt(cv0, cv1, fecSsrc, window(fecSsrc).passed, window(mediaSsrc).dropped);
    add('Chromium receives the server\'s FlexFEC packets, each counted, none discarded', receipt.ok,
        `${receipt.detail}; ${cv1.codec}`);

    // What reached Chromium's flow: only SSRCs of its answer, each with the
    // payload types of its section.
    const down = toChromium(s1);
    const strays = [];
    for (const [ssrc, c] of Object.entries(down)) {
      const sec = leg.find((x) => x.ssrcs.includes(Number(ssrc)));
      for (const [pt, n] of Object.entries(c.pt)) {
        if (!sec || !sec.pts.includes(Number(pt))) strays.push(`ssrc ${ssrc} pt ${pt}: ${n}${sec ? '' : ' (not in the answer)'}`);
      }
    }
    const fecSsrcs = answerFec.fecFr.map(([, fec]) => fec);
    const fecTally = tally(down, fecSsrcs);
    const flexfecPt = String(answerFec.codecs['flexfec-03']);
    const ours = (s1.server[session] || {}).our_fec;
    add('toward Chromium only its answer\'s streams and payload types, the FEC stream all flexfec-03, ' +
        'no FEC generator of ours',
        strays.length === 0 && fecTally.passed > 0 && fecTally.passed === (fecTally.pt[flexfecPt] || 0) &&
        (!ours || ours.generators === 0),
        `${strays.join(', ') || 'nothing else'} in ${tally(down).passed} RTP datagrams to ports ${ports.join(' ')}; ` +
        `FEC SSRC ${fecSsrcs.join(' ')}: ` +
        `${JSON.stringify(fecTally.pt)} passed, ${fecTally.dropped} dropped; session ${session} ` +
        `our_fec ${JSON.stringify(ours)}`);

    const minRead = Math.round(opts.seconds * 30 * MIN_READ_SHARE);
    const ck0 = c0.counters;
    const ck1 = c1.counters;
    add(`Chromium reads A's pattern: ${minRead} counters or more, none damaged or backwards`,
        delta(ck1, ck0, 'read') >= minRead && delta(ck1, ck0, 'unreadable') === 0 && ck1.backwards === 0,
        `read +${delta(ck1, ck0, 'read')} (${ck1.first}..${ck1.last}), unreadable +${delta(ck1, ck0, 'unreadable')} (${ck1.unreadable} since the start), ` +
        `backwards ${ck1.backwards}, rendered ${c1.rendered}`);
    const b0 = s0.sink;
    const b1 = s1.sink;
    add(`B reads A's pattern: ${minRead} counters or more, none damaged or backwards`,
        delta(b1, b0, 'read') >= minRead && delta(b1, b0, 'unreadable') === 0 && b1.backwards === 0,
        `read +${delta(b1, b0, 'read')} (${b1.first}..${b1.last}), unreadable +${delta(b1, b0, 'unreadable')} (${b1.unreadable} since the start), ` +
        `backwards ${b1.backwards}, frames ${b1.frames}`);

    // A's uplink: its RTP lost at the share asked, our FEC rebuilding at the
    // server; B's downlink: our FEC negotiated and sent from there.
    const up = tally(flows(s1.relay.toServer));
    const upShare = up.passed + up.dropped ? up.dropped / (up.passed + up.dropped) : 0;
    const senders = Object.keys(s1.relay.toServer || {});
    const conns = Object.entries(s1.server).filter(([id]) => id !== session);
    const uplinks = conns.filter(([, s]) => s && s.our_fec && s.our_fec.receivers !== undefined);
    const downlinks = conns.filter(([, s]) => s && s.our_fec && s.our_fec.generators !== undefined);
    const recovered = (s) => uplinks.reduce((n, [id]) => n + ((((s.server[id] || {}).our_fec) || {}).recovered || 0), 0);
    add(`A's uplink loses about ${opts.loss} and our FEC rebuilds packets at the server`,
        senders.length === 1 && Math.abs(upShare - opts.loss) <= opts.loss / 3 && recovered(s1) - recovered(s0) > 0,
        `${up.dropped} of ${up.passed + up.dropped} RTP datagrams lost (${upShare.toFixed(3)}), from ` +
        `client port(s) ${senders.join(' ')}; ` +
        `rebuilt +${recovered(s1) - recovered(s0)}; ${uplinks.map(([id, s]) => `${id} ${JSON.stringify(s.our_fec)}`).join(', ') || 'no uplink with our FEC'}`);
    // B's leg: every client flow but Chromium's (A receives no RTP).
    const toB = (s) => tally(flows(Object.fromEntries(Object.entries(s.relay.toClient || {})
      .filter(([port]) => !ports.includes(Number(port))))));
    const [bLeg0, bLeg1] = [toB(s0), toB(s1)];
    const bShare = (bLeg1.dropped - bLeg0.dropped) /
      Math.max(1, bLeg1.dropped - bLeg0.dropped + bLeg1.passed - bLeg0.passed);
    const bRebuilt = (s1.ourFec.recovered || 0) - (s0.ourFec.recovered || 0);
    add(`B's leg loses about ${opts.loss}, the server sends B our FEC and B rebuilds packets from it`,
        downlinks.some(([, s]) => s.our_fec.generators >= 1) && Math.abs(bShare - opts.loss) <= opts.loss / 3 &&
        bRebuilt > 0,
        `${bLeg1.dropped - bLeg0.dropped} of ${bLeg1.dropped - bLeg0.dropped + bLeg1.passed - bLeg0.passed} RTP ` +
        `datagrams lost (${bShare.toFixed(3)}); B's receivers of our FEC rebuilt +${bRebuilt} ` +
        `(${JSON.stringify(s1.ourFec)}); ` +
        `${downlinks.map(([id, s]) => `${id} ${JSON.stringify(s.our_fec)}`).join(', ') || 'no downlink with our FEC'}`);
    const legTally = tally(down);
    add(`Chromium's leg loses about ${opts.legLoss}`,
        Math.abs(legTally.dropped / Math.max(1, legTally.dropped + legTally.passed) - opts.legLoss) <= opts.legLoss / 3,
        `${legTally.dropped} of ${legTally.dropped + legTally.passed} RTP datagrams lost`);
    add('no errors at Chromium', c1.errors.length === 0, c1.errors.join('; ') || 'none');
    const gone = await http(port, 'DELETE', sub.location);
    add(`DELETE ${sub.location}: 200`, gone.status === 200, `${gone.status}`);
  } catch (err) {
    console.error(`FlexFEC-03 through the media server: ${err.stack || err}`);
    list.push({ name: 'the run', ok: false, detail: String(err) });
  } finally {
    if (result !== SKIP) result = report('FlexFEC-03 through the media server', list);
    await cleanUp({ peer: stage && stage.peer, context, server, userDataDir });
    rmSync(userDataDir, { recursive: true, force: true });
  }
  process.exit(result);
}

main();
