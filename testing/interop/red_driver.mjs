// Chromium as the receiver of the engine's RED under burst loss: two calls
// between headless Chromium and interop_peer (the engine offers), every
// datagram the engine sends through interop_peer's relay lost with
// Gilbert-Elliott bursts (--loss, --mean-burst) and delayed --relay-delay-ms
// each way. The first call has the engine's "red" on (RED before Opus in its
// offer: our RED at its default pattern, as Chromium sends no request), the
// second off (plain Opus); the two run side by side, each with a browser,
// peer and relay of its own, so that both meet the same load of the host
// over the same seconds. Chromium's concealed share of the audio it
// received over --seconds (Δ concealedSamples / Δ totalSamplesReceived of
// its inbound-rtp audio) must be lower with RED.
//
//   node red_driver.mjs --peer=/path/to/interop_peer [--seconds=N] [--loss=x]
//        [--mean-burst=n] [--relay-delay-ms=N]

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ProcessPeer, cleanUp, launchAudibleChromium, parseDriverArgs, readPage, report, servePage, sleep,
  waitBothConnected }
  from './interop_common.mjs';

// One call; Chromium's received audio over the measured window, or null
// when the call did not connect.
async function call(opts, red, add) {
  const server = await servePage(readPage());
  const url = `http://127.0.0.1:${server.address().port}/`;
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-interop-chromium-'));
  let context = null;
  let peer = null;
  const tag = red ? 'RED' : 'no RED';
  try {
    context = await launchAudibleChromium(opts.chromium, userDataDir, opts.connectMs);
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
    peer = new ProcessPeer(opts.peer, (msg) => page.evaluate((t) => window.vela.handle(t), JSON.stringify(msg))
      .catch((err) => process.stderr.write(`relay to chromium failed: ${err.message}\n`)));
    await page.exposeFunction('velaSend', (t) => peer.send(JSON.parse(t)));
    await page.goto(url);
    await page.evaluate(() => window.vela.start('answer', []));
    peer.send({ type: 'start', role: 'offer', messages: [], relayDelayMs: opts.relayDelayMs, relayLoss: opts.loss,
                relayMeanBurst: opts.meanBurst, red });
    const { c, e } = await waitBothConnected(page, peer, opts.connectMs);
    const connected = e && c.connectionState === 'connected' && e.connectionState === 'connected';
    add(`${tag}: connected`, connected, `chromium ${c && c.connectionState}, engine ${e && e.connectionState}`);
    if (!connected) return null;
    await sleep(3000);
    const before = (await page.evaluate(() => window.vela.figures())).audioIn;
    await sleep(opts.seconds * 1000);
    const after = (await page.evaluate(() => window.vela.figures())).audioIn;
    if (!before || !after) {
      add(`${tag}: received audio`, false, `before ${JSON.stringify(before)}, after ${JSON.stringify(after)}`);
      return null;
    }
    const total = after.totalSamplesReceived - before.totalSamplesReceived;
    const concealed = after.concealedSamples - before.concealedSamples;
    add(`${tag}: received audio`, total > opts.seconds * 48000 * 0.9,
        `${total} samples in ${opts.seconds} s, codec ${after.codec}`);
    return { ratio: total > 0 ? concealed / total : NaN, codec: after.codec, concealed, total };
  } finally {
    await cleanUp({ peer, context, server, userDataDir });
  }
}

async function main() {
  const opts = parseDriverArgs(process.argv.slice(2),
    { seconds: 30, loss: 0.08, meanBurst: 3, relayDelayMs: 50, connectMs: 20000 });
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  let result = 1;
  try {
    // Both settled before a failure of one ends the run: each cleans up.
    const calls = await Promise.allSettled([call(opts, true, add), call(opts, false, add)]);
    for (const c of calls) if (c.status === 'rejected') throw c.reason;
    const [red, plain] = calls.map((c) => c.value);
    if (red && plain) {
      add('concealed less with RED', red.ratio < plain.ratio,
          `concealed ${red.ratio.toFixed(4)} (${red.concealed} of ${red.total}, codec ${red.codec}) with RED, ` +
          `${plain.ratio.toFixed(4)} (${plain.concealed} of ${plain.total}) without; ` +
          `${(100 * opts.loss).toFixed(1)} % lost in bursts of ${opts.meanBurst}`);
    }
    result = report('RED to Chromium', list);
  } catch (err) {
    console.error(`RED to Chromium: ${err.stack || err}`);
    result = 1;
  }
  process.exit(result);
}

main();
