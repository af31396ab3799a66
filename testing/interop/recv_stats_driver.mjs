// The engine's received-media statistics against Chromium's own: one call
// between headless Chromium (its fake camera and microphone) and interop_peer
// (the engine offers, its uplink round trip on), every datagram crossing
// interop_peer's relay delayed --relay-delay-ms each way. Each period of
// --period-ms:
// - the engine's "decode_qp" of the video it receives lies within 1 of
//   Chromium's Δ qpSum / Δ framesEncoded of the video it sends;
// - the engine's "audio_uplink_rtt" of the audio it sends and Chromium's round
//   trip of the audio Chromium sends (remote-inbound-rtp: the period's
//   Δ totalRoundTripTime / Δ roundTripTimeMeasurements) both show the relay
//   (at least twice its delay), so loopback's ~1 ms is not what agrees. A
//   period holding no audio report on either side is not compared; at least
//   --min-compared are (up to twice --periods are taken to find them), and
//   the lowest of the compared periods' figures of each side lie within
//   10 ms of each other.
// Chromium's video is held to --video-kbps, so that its encoder works at a
// QP well above the fake camera's near-lossless one.
// Both sides measure the one path's round trip from the other's receiver
// reports: the engine for its audio, Chromium for its own.
//
//   node recv_stats_driver.mjs --peer=/path/to/interop_peer [--periods=N]
//        [--period-ms=N] [--min-compared=N] [--relay-delay-ms=N] [--video-kbps=N]

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ProcessPeer, cleanUp, launchAudibleChromium, readPage, report, servePage, sleep, waitBothConnected } from './interop_common.mjs';

function parseArgs(argv) {
  const opts = { peer: null, periods: 5, periodMs: 6000, minCompared: 3, videoKbps: 150, connectMs: 20000, relayDelayMs: 40,
                 chromium: '/usr/bin/chromium' };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const [, k, v] = m;
    if (k === 'peer') opts.peer = v;
    else if (k === 'periods') opts.periods = Number(v);
    else if (k === 'period-ms') opts.periodMs = Number(v);
    else if (k === 'video-kbps') opts.videoKbps = Number(v);
    else if (k === 'min-compared') opts.minCompared = Number(v);
    else if (k === 'relay-delay-ms') opts.relayDelayMs = Number(v);
    else if (k === 'chromium') opts.chromium = v;
    else throw new Error(`unknown option --${k}`);
  }
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

// The page's connections, kept as they are made.
function keepConnections() {
  const Native = window.RTCPeerConnection;
  window.velaConnections = [];
  window.RTCPeerConnection = function RTCPeerConnection(...args) {
    const pc = new Native(...args);
    window.velaConnections.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
}

// Chromium's sent video (qpSum, framesEncoded) and its sent audio's round
// trip as the far end's reports give it.
async function sentFigures() {
  const pc = window.velaConnections[0];
  if (!pc) return null;
  const stats = await pc.getStats();
  const f = { video: null, audioRtt: null };
  stats.forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') {
      f.video = { qpSum: s.qpSum, framesEncoded: s.framesEncoded };
    } else if (s.type === 'remote-inbound-rtp' && s.kind === 'audio') {
      f.audioRtt = { rtt: s.roundTripTime, total: s.totalRoundTripTime,
                     measurements: s.roundTripTimeMeasurements };
    }
  });
  return f;
}

const only = (o) => { const v = Object.values(o || {}); return v.length === 1 ? v[0] : null; };

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = await servePage(readPage());
  const url = `http://127.0.0.1:${server.address().port}/`;
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-interop-chromium-'));
  let context = null;
  let peer = null;
  let result = 1;
  try {
    context = await launchAudibleChromium(opts.chromium, userDataDir, opts.connectMs);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
    await page.addInitScript(keepConnections);
    const replies = [];
    const toPage = (msg) => {
      if (msg.type === 'recvstats') {
        const w = replies.shift();
        if (w) w(msg);
        return Promise.resolve();
      }
      return page.evaluate((t) => window.vela.handle(t), JSON.stringify(msg))
        .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`));
    };
    peer = new ProcessPeer(opts.peer, toPage);
    const engineStats = () => new Promise((resolve) => {
      replies.push(resolve);
      peer.send({ type: 'recvstats' });
    });
    await page.exposeFunction('velaSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(url);
    await page.evaluate(() => window.vela.start('answer', []));
    peer.send({ type: 'start', role: 'offer', messages: [], relayDelayMs: opts.relayDelayMs, uplinkRtt: true });

    const { c, e } = await waitBothConnected(page, peer, opts.connectMs);
    const list = [];
    const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
    add('connected', e && c.connectionState === 'connected' && e.connectionState === 'connected',
        `chromium ${c && c.connectionState}, engine ${e && e.connectionState}`);
    if (list[0].ok) {
      await page.evaluate(async (bps) => {
        for (const sender of window.velaConnections[0].getSenders()) {
          if (!sender.track || sender.track.kind !== 'video') continue;
          const p = sender.getParameters();
          for (const enc of p.encodings) enc.maxBitrate = bps;
          await sender.setParameters(p);
        }
      }, opts.videoKbps * 1000);
      // Past the first seconds' ramp; the first collections make the
      // streams' sources and open their periods.
      await engineStats();
      await sleep(3000);
      // What Chromium encoded by its reading reaches the engine's decoder one
      // relay delay later: the engine's period is closed then.
      let before = await page.evaluate(sentFigures);
      await sleep(opts.relayDelayMs);
      await engineStats();
      const rtts = [];
      // Each side reports every 2.5-7.5 s, and the engine closes its figure
      // at the first report 5 s after the last: a run of periods can hold
      // too few with both (2 of 5 once). Up to as many periods again are
      // taken until enough are compared.
      for (let i = 0; i < opts.periods || (rtts.length < opts.minCompared && i < 2 * opts.periods); i++) {
        await sleep(opts.periodMs);
        const now = await page.evaluate(sentFigures);
        await sleep(opts.relayDelayMs);
        const engine = await engineStats();
        const video = only(engine.video);
        const uplink = only(engine.uplink);
        if (!before || !before.video || !now || !now.video || !video) {
          add(`period ${i}`, false, `chromium ${JSON.stringify(now)}, engine ${JSON.stringify(engine)}`);
          break;
        }
        const frames = now.video.framesEncoded - before.video.framesEncoded;
        const qp = frames > 0 ? (now.video.qpSum - before.video.qpSum) / frames : NaN;
        const decodeQp = video.attr_decode_qp;
        add(`period ${i} decode_qp`, frames > 0 && Number.isFinite(qp) && decodeQp > 0 && Math.abs(decodeQp - qp) <= 1,
            `engine decode_qp ${decodeQp}, chromium Δqp/Δframes ${qp.toFixed(2)} over ${frames} frames`);
        // Audio reports come about every 5 s: a period may hold none on
        // either side, and is then not compared.
        const measured = before.audioRtt && now.audioRtt
          ? now.audioRtt.measurements - before.audioRtt.measurements : 0;
        const rttMs = measured > 0 ? 1000 * (now.audioRtt.total - before.audioRtt.total) / measured : NaN;
        if (uplink && Number.isFinite(rttMs)) {
          const uplinkRtt = uplink.attr_audio_uplink_rtt;
          const least = 2 * opts.relayDelayMs;
          add(`period ${i} audio_uplink_rtt`, uplinkRtt >= least && rttMs >= least,
              `engine audio_uplink_rtt ${uplinkRtt} ms, chromium audio round trip ${rttMs.toFixed(1)} ms` +
              ` (${measured} measurements; relay ${opts.relayDelayMs} ms each way)`);
          rtts.push({ engine: uplinkRtt, chromium: rttMs });
        } else {
          console.log(`  period ${i}: uplink not compared (engine ${JSON.stringify(uplink)}, chromium ` +
                      `${JSON.stringify(now.audioRtt)})`);
        }
        before = now;
      }
      add('uplink periods compared', rtts.length >= opts.minCompared,
          `${rtts.length} periods with round trips on both sides, at least ${opts.minCompared}`);
      // Each side's figure holds one or two reports of its own direction, a
      // few seconds from the other's, each timed by threads of loaded
      // processes: a report stamped or sent late (either end's SR or RR
      // handled late) lifts that side's round trip and never lowers it. Beside
      // four busy processes a core, Chromium's three compared periods read
      // 89-108 ms against the engine's 83-86 (median difference -10.7 ms), so
      // the lifts need not stay in one period. Each side's lowest figure is
      // its reading of the path itself.
      if (rtts.length > 0) {
        const lowest = (key) => Math.min(...rtts.map((g) => g[key]));
        const gap = lowest('engine') - lowest('chromium');
        add('audio_uplink_rtt', Math.abs(gap) <= 10,
            `engine's lowest ${lowest('engine')} ms - chromium's lowest ${lowest('chromium').toFixed(1)} ms ` +
            `= ${gap.toFixed(1)} ms over ${rtts.length} periods (differences ` +
            `${rtts.map((g) => (g.engine - g.chromium).toFixed(1)).join(' ')})`);
      }
    }
    result = report('received stats', list);
  } catch (err) {
    console.error(`received stats: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
