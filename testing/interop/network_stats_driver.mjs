// The engine's "network" statistics against Chromium's own: one call between
// headless Chromium and interop_peer (the engine offers), then once a second
// Chromium's selected candidate pair (getStats) and the engine's "network"
// source read together. Each period the engine's receive rate r_b lies within
// 5 % of the rate of Chromium's bytesSent (alone, or with a neighbouring
// period that missed the other way: a burst read on either side of the
// boundary between them); the median of the periods' round
// trips rtt lies within 10 ms of the median of Chromium's
// currentRoundTripTime. With --relay-delay-ms every datagram
// crosses interop_peer's relay, delayed that long each way: both round trips
// must then show the delay in every period (at least twice it), so that those
// compared are not loopback's ~1 ms.
//
//   node network_stats_driver.mjs --peer=/path/to/interop_peer [--periods=N] [--relay-delay-ms=N]

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ProcessPeer, cleanUp, launchAudibleChromium, readPage, report, servePage, sleep, waitBothConnected } from './interop_common.mjs';

function parseArgs(argv) {
  const opts = { peer: null, periods: 10, connectMs: 20000, relayDelayMs: -1, chromium: '/usr/bin/chromium' };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const [, k, v] = m;
    if (k === 'peer') opts.peer = v;
    else if (k === 'periods') opts.periods = Number(v);
    else if (k === 'relay-delay-ms') opts.relayDelayMs = Number(v);
    else if (k === 'chromium') opts.chromium = v;
    else throw new Error(`unknown option --${k}`);
  }
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

// The page's connections, kept as they are made (the page keeps its own out
// of reach).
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

// Chromium's selected pair: bytes sent, the current round trip (s), the
// report's time (ms).
async function selectedPair() {
  const pc = window.velaConnections[0];
  if (!pc) return null;
  const stats = await pc.getStats();
  let pairId = null;
  stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
  const pair = pairId ? stats.get(pairId) : null;
  if (!pair) return null;
  return { bytesSent: pair.bytesSent, rtt: pair.currentRoundTripTime, timestamp: pair.timestamp };
}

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
    const readings = [];
    const toPage = (msg) => {
      if (msg.type === 'network') {
        const w = readings.shift();
        if (w) w(msg.reading || null);
        return Promise.resolve();
      }
      return page.evaluate((t) => window.vela.handle(t), JSON.stringify(msg))
        .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`));
    };
    peer = new ProcessPeer(opts.peer, toPage);
    const engineNetwork = () => new Promise((resolve) => {
      readings.push(resolve);
      peer.send({ type: 'network' });
    });
    await page.exposeFunction('velaSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(url);
    await page.evaluate(() => window.vela.start('answer', []));
    const start = { type: 'start', role: 'offer', messages: [] };
    if (opts.relayDelayMs >= 0) start.relayDelayMs = opts.relayDelayMs;
    peer.send(start);

    const { c, e } = await waitBothConnected(page, peer, opts.connectMs);
    const list = [];
    const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
    const engineRtts = [];
    const rates = [];
    const chromiumRtts = [];
    add('connected', e && c.connectionState === 'connected' && e.connectionState === 'connected',
        `chromium ${c && c.connectionState}, engine ${e && e.connectionState}`);
    if (list[0].ok) {
      await sleep(2000);  // past the first seconds' ramp
      // What Chromium sent by its reading reaches the engine one relay delay
      // later: the engine's report is taken then, so both periods hold the
      // same packets.
      const inFlight = Math.max(opts.relayDelayMs, 0);
      let before = await page.evaluate(selectedPair);
      await sleep(inFlight);
      await engineNetwork();
      for (let i = 0; i < opts.periods; i++) {
        await sleep(1000);
        const now = await page.evaluate(selectedPair);
        await sleep(inFlight);
        const reading = await engineNetwork();
        if (!before || !now || !reading) {
          add(`period ${i}`, false, `chromium ${JSON.stringify(now)}, engine ${JSON.stringify(reading)}`);
          break;
        }
        const seconds = (now.timestamp - before.timestamp) / 1000;
        rates.push({ i, engine: reading.r_b, chromium: (now.bytesSent - before.bytesSent) * 8 / seconds, seconds });
        const rttMs = now.rtt * 1000;
        const least = 2 * Math.max(opts.relayDelayMs, 0);
        add(`period ${i} rtt`, Number.isFinite(rttMs) && reading.rtt >= least && rttMs >= least,
            `engine rtt ${reading.rtt} ms, chromium currentRoundTripTime ${rttMs.toFixed(1)} ms` +
            (opts.relayDelayMs >= 0 ? ` (relay ${opts.relayDelayMs} ms each way)` : ''));
        if (Number.isFinite(rttMs)) {
          engineRtts.push(reading.rtt);
          chromiumRtts.push(rttMs);
        }
        before = now;
      }
      // Each side reads its counter at its own instant, the engine's a
      // message later than Chromium's, and a burst of packets (a video
      // frame's) can fall between the two: it then counts in one period for
      // one side and in the next for the other, and those two periods miss in
      // opposite directions while together they hold the same bytes. A
      // period is judged alone, else with a neighbour that missed the other
      // way; a wrong rate misses the same way in every period and fails.
      const within = (engine, chromium) => chromium > 0 && Math.abs(engine - chromium) <= chromium * 0.05;
      rates.forEach((p, k) => {
        let ok = within(p.engine, p.chromium);
        let joined = '';
        for (const q of ok ? [] : [rates[k - 1], rates[k + 1]]) {
          if (!q || Math.sign(q.engine - q.chromium) !== -Math.sign(p.engine - p.chromium)) continue;
          const seconds = p.seconds + q.seconds;
          const engine = (p.engine * p.seconds + q.engine * q.seconds) / seconds;
          const chromium = (p.chromium * p.seconds + q.chromium * q.seconds) / seconds;
          if (!within(engine, chromium)) continue;
          ok = true;
          joined = `; with period ${q.i}, missed the other way: engine ${engine.toFixed(0)}, ` +
                   `chromium ${chromium.toFixed(0)} bit/s`;
          break;
        }
        add(`period ${p.i} r_b`, ok,
            `engine r_b ${p.engine}, chromium bytesSent rate ${p.chromium.toFixed(0)} bit/s${joined}`);
      });
      // Each side's figure is its own latest connectivity check, smoothed,
      // in its own direction, one check every few seconds: a check that a
      // loaded machine answered late stays in that side's figure for two or
      // three periods while the other's does not have it, 10-30 ms apart.
      // The medians of the periods compare the two sides' usual round trip.
      const median = (v) => {
        const s = [...v].sort((a, b) => a - b);
        return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
      };
      if (engineRtts.length > 0) {
        const engine = median(engineRtts);
        const chromium = median(chromiumRtts);
        add('rtt', Math.abs(engine - chromium) <= 10,
            `median of ${engineRtts.length} periods: engine rtt ${engine} ms, ` +
            `chromium currentRoundTripTime ${chromium.toFixed(1)} ms`);
      } else {
        add('rtt', false, 'no period compared');
      }
    }
    result = report('network stats', list);
  } catch (err) {
    console.error(`network stats: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
