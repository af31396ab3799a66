// A direct call between headless Chromium and interop_peer on the release's
// FlexFEC-03 (XOR), both ways: Chromium runs with the FlexFEC-03 field
// trials, interop_peer with --flexfec, and every datagram crosses
// interop_peer's relay, which delays it --relay-delay-ms each way and loses
// --loss of each direction at random. Retransmission is off (the engine's
// descriptions ask none, so Chromium's take none; picture loss requests
// stay), so that what repairs a loss is FlexFEC alone. The engine offers; each side
// sends a counter pattern in VP8 (the engine its synthetic camera, Chromium
// the same pattern drawn on a canvas) and reads the other's back.
// Over --seconds after a warm-up the checks want: flexfec-03 in both
// descriptions, each side sending FlexFEC (an FEC-FR group in its own
// description); Chromium receiving FlexFEC packets (inbound-rtp
// fecPacketsReceived, as many as the relay passed it, under the negotiated
// FEC SSRC) and discarding none of them (flexfec_sdp.mjs); the engine rebuilding
// packets from it (its received-video statistics' "fec_recovered_packets");
// both patterns read back in order with no damaged picture in the window
// (the first frame Chromium presents, before any counter, can be blank), each side
// decoding DECODED_SHARE or more of the frames the other encoded in the
// window; the relay having lost its share both ways. --flexfec=0 makes the
// same call without FlexFEC (neither side offers it): the reference the
// decoded share is set against.
//
//   node flexfec_pair_driver.mjs --peer=/path/to/interop_peer [--seconds=N] [--loss=x]
//        [--relay-delay-ms=N] [--connect-ms=N] [--flexfec=0]

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumFecReceipt, describeFec, videoFec } from './flexfec_sdp.mjs';
import { FLEXFEC_FIELD_TRIALS, ProcessPeer, cleanUp, launchAudibleChromium, parseDriverArgs, readPage, report, servePage, sleep, waitBothConnected } from './interop_common.mjs';

const WARM_UP_MS = 3000;
// Frames whose counter each side must read in the window, a share of the
// frames it decoded there (Chromium reads what it renders in the
// background).
const MIN_READ_SHARE = 0.5;
// Frames each side must decode of those the other encoded in the window.
// Without retransmission a loss FlexFEC does not repair freezes the picture
// until the key frame it asks for (1-5 a run, a second or two each), so
// neither side decodes all: with FlexFEC-03 Chromium decoded 0.31-0.73 and
// the engine 0.34-0.87 of 750 frames (ten 25 s windows), without it
// (--flexfec=0) 0.08 and 0.15.
const DECODED_SHARE = 0.25;

const delta = (after, before, key) => ((after && after[key]) || 0) - ((before && before[key]) || 0);

async function main() {
  const opts = parseDriverArgs(process.argv.slice(2),
    { seconds: 25, loss: 0.1, relayDelayMs: 40, connectMs: 20000, flexfec: 1 });
  const server = await servePage(readPage());
  const url = `http://127.0.0.1:${server.address().port}/`;
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-interop-chromium-'));
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  let context = null;
  let peer = null;
  let result = 1;
  try {
    context = await launchAudibleChromium(opts.chromium, userDataDir, opts.connectMs,
                                          opts.flexfec ? [FLEXFEC_FIELD_TRIALS] : []);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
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
    peer = new ProcessPeer(opts.peer, toPage, opts.flexfec ? ['--flexfec'] : []);
    const engineRecvStats = () => new Promise((resolve) => {
      replies.push(resolve);
      peer.send({ type: 'recvstats' });
      setTimeout(() => resolve(null), 5000);
    });
    await page.exposeFunction('velaSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(url);
    await page.evaluate(() => window.vela.start('answer', [], null, 'VP8', { readCounters: true }));
    peer.send({ type: 'start', role: 'offer', messages: [], relayDelayMs: opts.relayDelayMs, relayLoss: opts.loss,
                relayLossIn: opts.loss, nack: false });
    const { c, e } = await waitBothConnected(page, peer, opts.connectMs);
    const connected = e && c.connectionState === 'connected' && e.connectionState === 'connected';
    add('connected', connected, `chromium ${c && c.connectionState}, engine ${e && e.connectionState}`);
    if (connected) {
      const sdp = await page.evaluate(() => window.vela.descriptions());
      const chromiumSide = videoFec(sdp && sdp.local);
      const engineSide = videoFec(sdp && sdp.remote);
      add('flexfec-03 negotiated, each side sending FlexFEC',
          chromiumSide.codecs['flexfec-03'] !== undefined && engineSide.codecs['flexfec-03'] !== undefined &&
          chromiumSide.fecFr.length === 1 && engineSide.fecFr.length === 1,
          `engine's offer: ${describeFec(engineSide)}; Chromium's answer: ${describeFec(chromiumSide)}`);
      const nacks = (text) => ((text || '').match(/^a=rtcp-fb:\d+ nack\r?$/gm) || []).length;
      add('no retransmission either way', sdp && nacks(sdp.local) === 0 && nacks(sdp.remote) === 0,
          `"nack" lines: Chromium's ${nacks(sdp && sdp.local)}, the engine's ${nacks(sdp && sdp.remote)}`);

      await engineRecvStats();  // the received stream's source is made
      await sleep(WARM_UP_MS);
      const c0 = await page.evaluate(() => window.vela.figures());
      const e0 = await peer.figures();
      await engineRecvStats();  // a period starts
      await sleep(opts.seconds * 1000);
      const c1 = await page.evaluate(() => window.vela.figures());
      const e1 = await peer.figures();
      const stats = await engineRecvStats();
      const video = Object.values((stats && stats.video) || {});
      const recovered = video.reduce((n, s) => n + (Number(s.attr_fec_recovered_packets) || 0), 0);

      const cv0 = c0.videoIn || {};
      const cv1 = c1.videoIn || {};
      // Frames decoded of those encoded: Chromium's of the engine's camera,
      // the engine's of Chromium's pattern.
      const of = (e, k) => (e && e[k]) || {};
      const atChromium = [delta(cv1, cv0, 'framesDecoded'),
                          delta(of(e1, 'videoOut'), of(e0, 'videoOut'), 'framesEncoded')];
      const atEngine = [delta(of(e1, 'videoIn'), of(e0, 'videoIn'), 'framesDecoded'),
                        delta(c1.videoOut, c0.videoOut, 'framesEncoded')];
      add(`each side decodes ${DECODED_SHARE} or more of the frames the other sent in the window`,
          atChromium[0] >= DECODED_SHARE * atChromium[1] && atEngine[0] >= DECODED_SHARE * atEngine[1],
          `Chromium ${atChromium[0]} of ${atChromium[1]}, the engine ${atEngine[0]} of ${atEngine[1]}; ` +
          `Chromium's freezes +${delta(cv1, cv0, 'freezeCount')}, key frames +${delta(cv1, cv0, 'keyFramesDecoded')}, ` +
          `frames received (assembled) +${delta(cv1, cv0, 'framesReceived')}, dropped +${delta(cv1, cv0, 'framesDropped')}`);
      // The engine's FlexFEC and media SSRCs as the relay saw them.
      const [mediaSsrc, fecSsrc] = engineSide.fecFr[0] || [0, 0];
      const rtp = (e, ssrc) => ((((e && e.relay) || {}).fromEngine || {}).rtp || {})[String(ssrc)] || {};
      const moved = (ssrc, k) => (rtp(e1, ssrc)[k] || 0) - (rtp(e0, ssrc)[k] || 0);
      const receipt = chromiumFecReceipt(cv0, cv1, fecSsrc, moved(fecSsrc, 'forwarded'),
                                         moved(mediaSsrc, 'arrived') - moved(mediaSsrc, 'forwarded'));
      add('Chromium receives the engine\'s FlexFEC packets, each counted, none discarded', receipt.ok, receipt.detail);
      const ck0 = c0.counters || {};
      const ck1 = c1.counters || {};
      add(`Chromium reads the engine's pattern: ${MIN_READ_SHARE} of the frames it decoded or more, ` +
          'none damaged or backwards',
          delta(ck1, ck0, 'read') >= MIN_READ_SHARE * atChromium[0] && delta(ck1, ck0, 'unreadable') === 0 && ck1.backwards === 0,
          `read +${delta(ck1, ck0, 'read')} (${ck1.first}..${ck1.last}), unreadable +${delta(ck1, ck0, 'unreadable')} (${ck1.unreadable} since the start)` +
          `${ck1.unreadable ? ` (after counter, size, media time: ${JSON.stringify(ck1.unreadableAt)})` : ''}, ` +
          `backwards ${ck1.backwards}, rendered ${c1.videoFramesRendered}`);
      const [inMedia, inFec] = chromiumSide.fecFr[0] || [0, 0];
      const rtpIn = (e, ssrc) => ((((e && e.relay) || {}).toEngine || {}).rtp || {})[String(ssrc)] || {};
      const movedIn = (ssrc, k) => (rtpIn(e1, ssrc)[k] || 0) - (rtpIn(e0, ssrc)[k] || 0);
      add('the engine rebuilds packets from Chromium\'s FlexFEC', recovered > 0,
          `fec_recovered_packets ${recovered} over ${opts.seconds} s; Chromium's FlexFEC packets passed ` +
          `${movedIn(inFec, 'forwarded')}, its media packets dropped ` +
          `${movedIn(inMedia, 'arrived') - movedIn(inMedia, 'forwarded')} ` +
          `(${video.map((s) => JSON.stringify({ lost: s.attr_fraction_lost, fec_bytes: s.attr_fec_bytes }))
            .join(' ')})`);
      const ek0 = (e0 && e0.counters) || {};
      const ek1 = (e1 && e1.counters) || {};
      add(`the engine reads Chromium's pattern: ${MIN_READ_SHARE} of the frames it decoded or more, ` +
          'none damaged or backwards',
          delta(ek1, ek0, 'read') >= MIN_READ_SHARE * atEngine[0] && delta(ek1, ek0, 'unreadable') === 0 && ek1.backwards === 0,
          `read +${delta(ek1, ek0, 'read')} (${ek1.first}..${ek1.last}), unreadable +${delta(ek1, ek0, 'unreadable')} (${ek1.unreadable} since the start), ` +
          `backwards ${ek1.backwards}${(ek1.backSteps || []).length ? ` at ${ek1.backSteps.join(', ')}` : ''}`);
      const relay = (e1 && e1.relay) || {};
      const share = (d) => (d && d.received ? d.dropped / d.received : 0);
      add(`the relay lost about ${opts.loss} each way`,
          ['fromEngine', 'toEngine'].every((k) => Math.abs(share(relay[k]) - opts.loss) <= opts.loss / 3),
          ['fromEngine', 'toEngine'].map((k) => `${k} ${(relay[k] || {}).dropped} of ${(relay[k] || {}).received}`)
            .join(', '));
      add('no errors on either side', c1.errors.length === 0 && ((e1 && e1.errors) || []).length === 0,
          [...c1.errors, ...((e1 && e1.errors) || [])].join('; ') || 'none');
    }
    result = report('FlexFEC-03 with Chromium', list);
  } catch (err) {
    console.error(`FlexFEC-03 with Chromium: ${err.stack || err}`);
    result = 1;
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
