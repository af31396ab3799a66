// The latency bench: glass to glass and mouth to ear of the engine against
// Chromium, each side sending to itself through the loopback media server.
// latency_stage runs the server and two engines (one sending, one
// receiving; both on the steady clock of the machine): the sender pushes
// the counter camera and its application's capture (a tone bursting every
// BURST_PERIOD_MS), the receiver reads each frame's counter at its sink and
// pulls its playout as an application does, finding each burst's onset in
// it. Two pages of one headless Chromium do the same through the server's
// WHIP/WHEP endpoint: the sending page publishes a canvas drawing the
// counter pattern (each frame drawn, handed to the track and stamped at
// once) and its microphone: the fake capture device playing the bursts
// over a noise floor on the engine's schedule from a file, with
// getUserMedia's processing on, as the engine's capture goes through its
// processing module (each burst stamped when its block entered, by Chromium's own capture stamps); the
// receiving page reads each frame's counter from its pixels as the frame is
// presented (requestVideoFrameCallback) and finds each burst's onset in
// what its playout takes from the received track (the blocks as the audio
// element's output pulls them, stamped then), as the engine's application
// pulls its playout. Both pages stamp on the one clock they share
// (performance.timeOrigin + performance.now()). Both calls run at once (the
// same seconds, so load falls on both; the stage, like the browser, in a
// session of its own, so that neither shares the scheduler's share of the
// driver's session), in H.264 at 640x360 30 fps, the
// server forwarding the encoded frames and encoding the audio anew for each
// receiver on both paths. The engine's median and 95th percentile of each
// figure must be at most Chromium's; mouth to ear is judged only with
// --judge-mouth-to-ear (printed otherwise).
// Each side's mouth to ear holds through a call (its bursts' onsets within
// 0.3 ms of each other) at a figure of that call's own: where the
// receiver's 10 ms pulls fall against the 20 ms packets' arrivals (set by
// when its playout and the sender's capture started) and the level its
// jitter buffer settled on move it by up to 16 ms (the engine) and 23 ms
// (Chromium) from call to call. With --calls=N the bench makes N calls on
// each side one after another (each with a stage, engines and browser of
// its own, both sides at once, a window of bench-seconds / N) and judges
// their samples pooled, so that each side's figures stand on N such draws.
// When mouth to ear is judged, a call in which the engines' application
// threads (their pushes and pulls on real-time threads, a sound server's)
// woke more than STALL_MS past their due time is void on both sides and
// made again, up to MAX_VOID_CALLS in a run: a sound server that late would
// have dropped out, and the receiver's jitter buffer reads its stall as
// network jitter and keeps a level of that call's own. The engine's own
// calls are not excused: a push or pull that takes long counts as the
// engine's.
//
//   node latency_driver.mjs --stage=/path/to/latency_stage [--bench-seconds=30] [--calls=1] [--judge-mouth-to-ear]
//
// Exits 0 when every check passes, 77 when the stage cannot run here.

import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { MEDIA_CHROMIUM_FLAGS, Stage, http, report, sleep } from './interop_common.mjs';

const SKIP = 77;
const STREAM = 'chrome-latency';
const WIDTH = 640;
const HEIGHT = 360;
const FPS = 30;
// latency_stage's bursts (burst k moved (k * 1237) % 960 samples into its
// period, so that the bursts fall on every phase of the blocks and packets
// on their way) and onset rule (an onset: a sample at ONSET_LEVEL
// after QUIET_MS of samples below QUIET_LEVEL and none at ONSET_LEVEL).
const TONE_HZ = 1000;
const TONE_AMPLITUDE = 0.5;
const BURST_MS = 200;
const BURST_PERIOD_MS = 800;
const ONSET_LEVEL = 0.1;
const QUIET_LEVEL = 0.02;
const QUIET_MS = 100;
// Of the window's frames and bursts, at least these shares must be read at
// both receivers for the figures to stand.
const MIN_FRAME_SHARE = 0.8;
const MIN_ONSET_SHARE = 0.8;
// Media must flow on both paths within this long before the window starts,
// and then settle (the jitter buffers, the encoders' first rates).
const FLOW_MS = 40000;
const SETTLE_MS = 3000;
// A rig's thread that woke this late voids its call (judging mouth to ear),
// at most this many calls a run.
const STALL_MS = 20;
const MAX_VOID_CALLS = 3;
const VOID = 'void';

// Chromium's microphone: its fake capture device playing FILE_PERIODS
// periods of the bursts on a loop (burst k of each loop moved as
// latency_stage's), taken with getUserMedia's default processing as a
// call's microphone is. Each block that the capture delivers carries
// Chromium's own stamp of when it entered (the device's capture time, on
// the page's clock): a burst entered at its block's stamp plus its place in
// the block, as the engine's push of it. The device plays the file from its
// first sample as the stream starts, so a sample's place in the stream is
// its place in the file. getUserMedia resolves once the device has started,
// and a block or more may have been delivered by then (under load, often):
// the samples are counted from what the track had delivered when its reader
// was made, and from the blocks it delivered as the reader was being made
// (micSlip). Blocks missing from the stamps (a gap of over GAP_MS between
// the stamps and the samples counted) or delivered but never read later
// (the track's count of what it delivered staying over those counted
// through the second after the window) break that and fail the run.
const FILE_PERIODS = 40;
const GAP_MS = 5;
const RATE = 48000;
// Burst k of the file starts this many samples in.
const burstStart = (k) => k * BURST_PERIOD_MS * RATE / 1000 + ((k * 1237) % 960);

// latency_stage's noise floor under and between the bursts (NoiseFloor):
// sample n adds a hash of n's place in its period, uniform in [-56, 56]
// (-60 dBFS), the stage's values.
function noiseFloor(n) {
  let h = n % (BURST_PERIOD_MS * RATE / 1000);
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 0x7feb352d) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 0x846ca68b) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return (h % 113) - 56;
}

// The file: 16-bit mono PCM at RATE.
function burstFile() {
  const period = BURST_PERIOD_MS * RATE / 1000;
  const samples = FILE_PERIODS * period;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + samples * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(RATE, 24); buf.writeUInt32LE(RATE * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(samples * 2, 40);
  const burst = BURST_MS * RATE / 1000;
  const pcm = new Int32Array(samples);
  for (let n = 0; n < samples; n++) pcm[n] = noiseFloor(n);
  for (let k = 0; k < FILE_PERIODS; k++) {
    const s = burstStart(k);
    for (let i = 0; i < burst; i++) pcm[s + i] += Math.round(TONE_AMPLITUDE * 32767 * Math.sin(2 * Math.PI * TONE_HZ * i / RATE));
  }
  for (let n = 0; n < samples; n++) buf.writeInt16LE(Math.max(-32768, Math.min(32767, pcm[n])), 44 + n * 2);
  return buf;
}

const PAGE = `<!doctype html><meta charset="utf-8"><title>latency</title>
<video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
const now = () => performance.timeOrigin + performance.now();
const state = { errors: [], pc: null, sent: [], bursts: [], over: [], arrivals: [], onsets: [], frames: 0, unreadable: 0,
                peak: 0, captured: 0, gaps: 0, firstOff: null, rates: [] };
const fail = (what, e) => state.errors.push(what + ': ' + (e && e.message ? e.message : String(e)));

// Reads every block of an audio track, handing each to take(samples,
// rate, at): at, the block's stamp on the shared clock (Chromium's: for a
// capture, when it entered; for a received track, when the playout took it
// from the receiver).
async function eachBlock(track, take) {
  const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
  let samples = new Float32Array(0);
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    if (samples.length !== value.numberOfFrames) samples = new Float32Array(value.numberOfFrames);
    value.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
    const rate = value.sampleRate;
    const at = performance.timeOrigin + value.timestamp / 1000;
    value.close();
    take(samples, rate, at);
  }
}

// The onset rule of latency_stage: a sample at ONSET_LEVEL after QUIET_MS
// of samples below QUIET_LEVEL and none at ONSET_LEVEL.
function onsetFinder(onOnset) {
  let quiet = 0;
  return (x, rate, at) => {
    const needed = Math.round(rate * ${QUIET_MS} / 1000);
    for (let i = 0; i < x.length; i++) {
      const v = Math.abs(x[i]);
      if (v > state.peak) state.peak = v;
      if (v >= ${ONSET_LEVEL}) {
        if (quiet >= needed) onOnset(at + i * 1000 / rate);
        quiet = 0;
      } else if (v < ${QUIET_LEVEL}) {
        quiet++;
      }
    }
  };
}

// media_engine/pc/video_pattern.cc's counter pattern: 8x4 flat cells, bit i
// of the word in cell i (row-major), bits 0-15 the counter and 16-31 its
// complement, luma 208 for a one and 48 for a zero.
function drawCounter(ctx, counter) {
  const grey = (y) => Math.round((y - 16) * 255 / 219);
  const value = counter & 0xffff;
  const word = (value | ((~value & 0xffff) << 16)) >>> 0;
  for (let i = 0; i < 32; ++i) {
    const c = i % 8, r = Math.floor(i / 8);
    const g = ((word >>> i) & 1) ? grey(208) : grey(48);
    ctx.fillStyle = 'rgb(' + g + ',' + g + ',' + g + ')';
    const x0 = Math.floor(c * ${WIDTH} / 8), x1 = Math.floor((c + 1) * ${WIDTH} / 8);
    const y0 = Math.floor(r * ${HEIGHT} / 4), y1 = Math.floor((r + 1) * ${HEIGHT} / 4);
    ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
  }
}

// The counter of a frame drawn small (each cell one 8x9 block, read at its
// centre), or null when its complement does not match.
function readCounter(ctx) {
  const px = ctx.getImageData(0, 0, 64, 36).data;
  let word = 0;
  for (let i = 0; i < 32; ++i) {
    const c = i % 8, r = Math.floor(i / 8);
    const at = ((r * 9 + 4) * 64 + c * 8 + 4) * 4;
    if (px[at + 1] >= 128) word |= (1 << i);
  }
  word >>>= 0;
  const value = word & 0xffff;
  return ((word >>> 16) ^ 0xffff) === value ? value : null;
}

async function offerOf(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
      setTimeout(resolve, 5000);
    });
  }
  return pc.localDescription.sdp;
}

async function exchange(pc, path) {
  const r = await window.velaHttp('POST', path, await offerOf(pc));
  if (r.status !== 201) throw new Error('POST ' + path + ': ' + r.status + ' ' + r.body);
  await pc.setRemoteDescription({ type: 'answer', sdp: r.body });
  return r.location;
}

function preferH264(tr, caps) {
  const wanted = caps.codecs.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  if (!wanted.length) throw new Error('no H.264');
  tr.setCodecPreferences([...wanted, ...caps.codecs.filter((c) => c.mimeType === 'video/rtx')]);
}

// A block the track delivered as its reader was being made, before the
// reader took its first, is never read: every block read then sits that far
// further into the file than counted, and so does every burst. The track's
// count of what it delivered stays that far over the samples placed for the
// whole run (the smallest excess, in whole blocks), while a block lost later
// leaves the excess over that from then on.
function micSlip() {
  let least = Infinity;
  for (const [, over] of state.over) least = Math.min(least, over);
  return least === Infinity ? 0 : Math.max(0, Math.floor(least / ${RATE / 100}) * ${RATE / 100});
}

window.vela = {
  async publish(path) {
    try {
      const canvas = document.createElement('canvas');
      canvas.width = ${WIDTH};
      canvas.height = ${HEIGHT};
      const c2d = canvas.getContext('2d');
      drawCounter(c2d, 0);
      const video = canvas.captureStream(0).getVideoTracks()[0];
      let counter = 0;
      setInterval(() => {
        drawCounter(c2d, counter);
        video.requestFrame();
        state.sent.push([counter, now()]);
        counter = (counter + 1) & 0xffff;
      }, 1000 / ${FPS});
      const mic = (await navigator.mediaDevices.getUserMedia({ audio: true })).getAudioTracks()[0];
      const settings = mic.getSettings();
      if (!settings.echoCancellation || !settings.noiseSuppression || !settings.autoGainControl)
        fail('microphone', new Error('processing not on: ' + JSON.stringify(settings)));
      // Counted from the samples the track had delivered when its reader is
      // made (in this task, so none slip between): the first block read
      // starts that far into the file.
      let n = mic.stats.deliveredFrames; let start = null; let k = 0;
      state.early = n;
      eachBlock(mic, (x, rate, at) => {
        if (rate !== ${RATE}) {
          if (!state.rates.includes(rate)) { state.rates.push(rate); fail('microphone', new Error('at ' + rate + ' Hz')); }
          return;
        }
        if (start === null) start = at - n * 1000 / rate;
        const off = at - start - n * 1000 / rate;
        if (Math.abs(off) > ${GAP_MS}) {
          state.gaps += 1;
          if (state.firstOff === null) state.firstOff = { block: n / x.length, ms: off };
        }
        for (;;) {
          const s = k * ${BURST_PERIOD_MS * RATE / 1000} + (((k % ${FILE_PERIODS}) * 1237) % 960);
          if (s >= n + x.length) break;
          if (s >= n) state.bursts.push(at + (s - n) * 1000 / rate);
          k += 1;
        }
        n += x.length;
        state.captured = n;
        // How far the track's count of what it delivered is over the samples
        // placed, after each block (see micSlip).
        const st = mic.stats;
        state.over.push([at, st.deliveredFrames - n]);
        state.behind = [st.deliveredFrames - n, st.totalFrames - n];
      }).catch((e) => fail('microphone blocks', e));
      const media = new MediaStream([video, mic]);
      const pc = new RTCPeerConnection();
      for (const t of media.getTracks()) {
        const tr = pc.addTransceiver(t, { direction: 'sendonly', streams: [media] });
        if (t.kind === 'video') {
          preferH264(tr, RTCRtpSender.getCapabilities('video'));
          const p = tr.sender.getParameters();
          p.degradationPreference = 'maintain-resolution';
          await tr.sender.setParameters(p).catch((e) => fail('setParameters', e));
        }
      }
      state.pc = pc;
      return await exchange(pc, path);
    } catch (e) { fail('publish', e); return null; }
  },
  async subscribe(path) {
    try {
      const pc = new RTCPeerConnection();
      for (const kind of ['audio', 'video']) {
        const tr = pc.addTransceiver(kind, { direction: 'recvonly' });
        if (kind === 'video') preferH264(tr, RTCRtpReceiver.getCapabilities('video'));
      }
      const small = document.createElement('canvas');
      small.width = 64;
      small.height = 36;
      const s2d = small.getContext('2d', { willReadFrequently: true });
      let last = null;
      pc.ontrack = async (e) => {
        if (e.track.kind === 'video') {
          const v = document.getElementById('v');
          v.srcObject = new MediaStream([e.track]);
          v.play().catch((err) => fail('video.play', err));
          const onFrame = (t, meta) => {
            const at = performance.timeOrigin + meta.presentationTime;
            state.frames += 1;
            s2d.drawImage(v, 0, 0, 64, 36);
            const counter = readCounter(s2d);
            if (counter === null) state.unreadable += 1;
            else if (counter !== last) { state.arrivals.push([counter, at]); last = counter; }
            v.requestVideoFrameCallback(onFrame);
          };
          v.requestVideoFrameCallback(onFrame);
        } else {
          const a = document.getElementById('a');
          a.srcObject = new MediaStream([e.track]);
          a.play().catch((err) => fail('audio.play', err));
          // What the playout takes from the receiver, as it takes it.
          eachBlock(e.track, onsetFinder((t) => state.onsets.push(t))).catch((err) => fail('playout blocks', err));
        }
      };
      state.pc = pc;
      return await exchange(pc, path);
    } catch (e) { fail('subscribe', e); return null; }
  },
  figures() {
    const slip = micSlip();
    return { errors: state.errors, state: state.pc ? state.pc.connectionState : 'none', frames: state.frames,
             arrivals: state.arrivals.length, onsets: state.onsets.length, sent: state.sent.length,
             bursts: state.bursts.length, unreadable: state.unreadable, peak: state.peak, captured: state.captured,
             gaps: state.gaps, firstOff: state.firstOff, rates: state.rates, early: state.early, slip,
             caughtUpAt: state.over.reduce((last, [at, over]) => (over <= slip ? at : last), null),
             behind: state.behind };
  },
  // The received audio's jitter buffer: its mean delay and target (ms)
  // over what it emitted so far.
  async jitterBuffer() {
    const out = {};
    if (!state.pc) return out;
    (await state.pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'audio' || !(r.jitterBufferEmittedCount > 0)) return;
      out.delayMs = 1000 * r.jitterBufferDelay / r.jitterBufferEmittedCount;
      out.targetMs = 1000 * r.jitterBufferTargetDelay / r.jitterBufferEmittedCount;
      out.concealed = r.concealedSamples;
    });
    return out;
  },
  mark() { state.markAt = now(); return state.markAt; },
  // What was stamped since from (the shared clock).
  since(from) {
    const slip = micSlip();
    return { sent: state.sent.filter((x) => x[1] >= from), bursts: state.bursts.map((x) => x - slip * 1000 / ${RATE}).filter((x) => x >= from),
             arrivals: state.arrivals.filter((x) => x[1] >= from), onsets: state.onsets.filter((x) => x >= from),
             errors: state.errors };
  },
};
</script>`;

function parseArgs(argv) {
  const opts = { stage: null, benchSeconds: 30, calls: 1, chromium: '/usr/bin/chromium', judgeMouthToEar: false };
  for (const a of argv) {
    if (a === '--judge-mouth-to-ear') { opts.judgeMouthToEar = true; continue; }
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    if (m[1] === 'stage') opts.stage = m[2];
    else if (m[1] === 'bench-seconds') opts.benchSeconds = Number(m[2]);
    else if (m[1] === 'chromium') opts.chromium = m[2];
    else if (m[1] === 'calls' && Number(m[2]) >= 1) opts.calls = Math.floor(Number(m[2]));
    else throw new Error(`unknown option --${m[1]}`);
  }
  if (!opts.stage) throw new Error('--stage is required');
  return opts;
}

// The q-quantile of `xs` (nearest rank); NaN for none.
function quantile(xs, q) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
}

// Each onset paired with the latest burst stamped before it, of those whose
// burst was stamped in [from, until); "late" those a period's three quarters
// or more after it (no longer told from the next burst's), "unmatched" those
// before any burst.
function pairOnsets(bursts, onsets, from, until) {
  const sorted = [...bursts].sort((a, b) => a - b);
  const out = { ms: [], unmatched: 0, late: 0 };
  for (const t of onsets) {
    let i = sorted.length - 1;
    while (i >= 0 && sorted[i] > t) i--;
    if (i < 0) { out.unmatched++; continue; }
    if (sorted[i] < from || sorted[i] >= until) continue;
    const ms = t - sorted[i];
    if (ms >= BURST_PERIOD_MS * 0.75) out.late++;
    out.ms.push(ms);
  }
  return out;
}

const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1) : String(x));

// The session of a process (its autogroup, which the scheduler shares the
// processors between before their threads), null when it is gone.
function sessionOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
  } catch { return null; }
}

// The pid of the browser Playwright started on `userDataDir` (a child of
// this process).
function browserPid(userDataDir) {
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (comm === 'chromium' && Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid &&
          readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').includes(`--user-data-dir=${userDataDir}`))
        return Number(name);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  // The engine's ICE skips loopback interfaces: a veth pair of the
  // namespace's own with a second loopback-range address (as whip_driver.mjs).
  for (const args of [['link', 'add', 'vela-lat0', 'type', 'veth', 'peer', 'name', 'vela-lat1'],
                      ['addr', 'add', '127.0.0.2/32', 'dev', 'vela-lat0'],
                      ['link', 'set', 'vela-lat0', 'up'], ['link', 'set', 'vela-lat1', 'up']]) {
    const { spawnSync } = await import('node:child_process');
    const r = spawnSync('ip', args, { encoding: 'utf8' });
    if (r.status !== 0) { console.log(`SKIP: ip ${args.join(' ')}: ${(r.stderr || '').trim()}`); process.exit(SKIP); }
  }
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(PAGE); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const micDir = mkdtempSync(join(tmpdir(), 'vela-latency-mic-'));
  const micFile = join(micDir, 'bursts.wav');
  writeFileSync(micFile, burstFile());
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  const pooled = { engine: { video: [], audio: [] }, chromium: { video: [], audio: [] } };
  let result = 1;
  try {
    const perCall = [];
    let skipped = false;
    let voided = 0;
    for (let call = 1; call <= opts.calls && !skipped; call++) {
      const r = await oneCall(opts, call, { server, micFile, add, pooled, perCall });
      skipped = r === SKIP;
      if (r === VOID) {
        // Past the limit the run fails: no more calls.
        if (++voided > MAX_VOID_CALLS) break;
        --call;
      }
    }
    if (skipped) {
      result = SKIP;
      return;
    }
    if (opts.judgeMouthToEar) {
      add(`every call counted, at most ${MAX_VOID_CALLS} made again for a stalled application thread`,
          perCall.length === opts.calls,
          `${voided} calls void, ${perCall.length} of ${opts.calls} calls counted`);
    }
    // Each call's own mouth to ear (median, ms) and Chromium's receiving
    // jitter buffer (mean delay per emitted sample, ms).
    console.log(`mouth to ear medians a call: engine ${JSON.stringify(perCall.map((x) => fmt(x.engine)))}, ` +
                `Chromium ${JSON.stringify(perCall.map((x) => fmt(x.chromium)))} (its jitter buffer ` +
                `${JSON.stringify(perCall.map((x) => fmt(x.chromiumBufferMs)))})`);
    // The judged figures: every call's samples pooled.
    const figures = (xs) => ({ n: xs.length, median: quantile(xs, 0.5), p95: quantile(xs, 0.95) });
    const f = {
      engine: { video: figures(pooled.engine.video), audio: figures(pooled.engine.audio) },
      chromium: { video: figures(pooled.chromium.video), audio: figures(pooled.chromium.audio) },
    };
    if (opts.calls > 1) console.log(`latency of the ${opts.calls} calls pooled: ${JSON.stringify(f)}`);
    for (const [what, key] of [['glass to glass', 'video'], ['mouth to ear', 'audio']]) {
      for (const q of ['median', 'p95']) {
        const figs = `engine ${fmt(f.engine[key][q])} ms, Chromium ${fmt(f.chromium[key][q])} ms`;
        if (key === 'audio' && !opts.judgeMouthToEar) {
          console.log(`  ${what} ${q} (not judged without --judge-mouth-to-ear): ${figs}`);
          continue;
        }
        add(`${what} ${q}: the engine's at most Chromium's`, f.engine[key][q] <= f.chromium[key][q], figs);
      }
    }
    result = report('latency bench', list);
  } catch (err) {
    console.error(`latency bench: ${err.stack || err}`);
  } finally {
    server.close();
    rmSync(micDir, { recursive: true, force: true });
    process.exit(result);
  }
}

// One call on each side, both at once: a stage of its own and a browser of
// its own, a window of opts.benchSeconds / opts.calls; its checks go to
// `add` (named with the call when there are more), its latencies to
// `pooled` and its mouth to ear median to `perCall`. SKIP when the stage
// cannot run here.
async function oneCall(opts, call, { server, micFile, add: addAll, pooled, perCall }) {
  const seconds = opts.benchSeconds / opts.calls;
  // The call's checks count once it is not void.
  const checks = [];
  const add = (name, ok, detail) => checks.push([opts.calls > 1 ? `${name} (call ${call})` : name, ok, detail]);
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-latency-chromium-'));
  let context = null;
  let stage = null;
  try {
    // The stage, the browser and its pages start at once.
    stage = new Stage(opts.stage);
    const launched = chromium.launchPersistentContext(userDataDir, {
      executablePath: opts.chromium, headless: true, timeout: 20000,
      args: [...MEDIA_CHROMIUM_FLAGS, `--use-file-for-fake-audio-capture=${micFile}`] });
    let port = null;
    const openPage = async (tag) => {
      const p = await context.newPage();
      p.on('console', (m) => process.stderr.write(`[${tag} ${m.type()}] ${m.text()}\n`));
      await p.exposeFunction('velaHttp', (method, path, body) => http(port, method, path, body));
      await p.goto(`http://127.0.0.1:${server.address().port}/`);
      return p;
    };
    const pages = launched.then((opened) => {
      context = opened;
      return Promise.all([openPage('sender'), openPage('receiver')]);
    });
    // Both awaited, whichever fails.
    const [started] = await Promise.all([stage.peer.ready, pages.catch(() => null)]);
    if (!started) {
      if (stage.skip && stage.skip.type === 'skip') {
        console.log(`SKIP: ${stage.skip.why}`);
        return SKIP;
      }
      throw new Error(`stage gone: ${JSON.stringify(stage.skip || stage.peer.exited)}`);
    }
    port = started.whipPort;
    if (opts.calls > 1) console.log(`call ${call} of ${opts.calls}:`);
    const [sender, receiver] = await pages;

    // The engines join before the pages publish and subscribe: with
    // Chromium's microphone starting as the engines joined, its capture
    // stamps moved a block early in the capture (2 of 96 calls).
    const joined = await stage.call('join', { width: WIDTH, height: HEIGHT, fps: FPS }, 90000);
    if (!joined || joined.result !== 0) throw new Error(`the engines did not join: ${JSON.stringify(joined)}`);
    const pubAt = await sender.evaluate((p) => window.vela.publish(p), `/whip/${STREAM}`);
    const subAt = pubAt ? await receiver.evaluate((p) => window.vela.subscribe(p), `/whep/${STREAM}`) : null;
    add('Chromium publishes over WHIP and receives over WHEP', pubAt && subAt, `${pubAt} ${subAt}`);
    const unpublish = async () => {
      for (const at of [pubAt, subAt]) if (at) await http(port, 'DELETE', at);
    };

    // Media on both paths, then the settling time.
    const flowBy = Date.now() + FLOW_MS;
    let e; let c;
    for (;;) {
      e = await stage.call('figures', {}, 10000);
      c = await receiver.evaluate(() => window.vela.figures());
      const flowing = e && e.frames >= 30 && e.onsets >= 2 && c.arrivals >= 30 && c.onsets >= 2;
      if (flowing || Date.now() > flowBy) break;
      await sleep(500);
    }
    console.log(`  before the window: engine ${JSON.stringify(e)}; Chromium ${JSON.stringify(c)}`);
    await sleep(SETTLE_MS);

    const marked = await stage.call('mark', {}, 10000);
    const from = await sender.evaluate(() => window.vela.mark());
    if (!marked) throw new Error('the stage did not mark the window');
    await sleep(seconds * 1000);
    // What was sent in the last second may still be on its way: both sides
    // are read a second after the window, its sends cut at the window's end.
    const until = await sender.evaluate(() => performance.timeOrigin + performance.now());
    const ended = await stage.call('end', {}, 10000);
    if (!ended) throw new Error('the stage did not end the window');
    await sleep(1000);
    const ours = await stage.call('latency', { chromeStream: STREAM }, 20000);
    const sent = await sender.evaluate((f) => window.vela.since(f), from);
    // Every burst, for the pairing: an onset of the window may follow one of
    // before it.
    const allBursts = await sender.evaluate(() => window.vela.since(0).bursts);
    const got = await receiver.evaluate((f) => window.vela.since(f), from);
    const load = readFileSync('/proc/loadavg', 'utf8').trim();
    const sessions = { driver: sessionOf(process.pid), engines: sessionOf(stage.peer.proc.pid),
                       chromium: sessionOf(browserPid(userDataDir)) };
    if (!ours) throw new Error('the stage answered no latencies');

    // Chromium's: each counter's arrival against its stamp.
    const stamps = new Map(sent.sent.filter((x) => x[1] < until).map((x) => [x[0], x[1]]));
    const chromeVideo = [];
    for (const [counter, at] of got.arrivals) {
      const t = stamps.get(counter);
      if (t !== undefined && at >= t) chromeVideo.push(at - t);
    }
    const chromeBursts = sent.bursts.filter((t) => t < until);
    const chromeAudio = pairOnsets(allBursts, got.onsets, from, until);
    const ourVideo = ours.video;
    const ourAudio = ours.audio;

    const figures = (xs) => ({ n: xs.length, median: quantile(xs, 0.5), p95: quantile(xs, 0.95) });
    const f = {
      engine: { video: figures(ourVideo), audio: figures(ourAudio) },
      chromium: { video: figures(chromeVideo), audio: figures(chromeAudio.ms) },
    };
    console.log(`  latency (${seconds} s window, both calls at once, load ${load}): ${JSON.stringify(f)}`);
    const stalledMs = Math.max(...[ours.pushWokeLateMs, ours.pullWokeLateMs].map((q) => (q ? q[2] : Infinity)));
    if (opts.judgeMouthToEar && !(stalledMs <= STALL_MS)) {
      console.log(`  void: an application thread woke ${fmt(stalledMs)} ms late (pushes ` +
                  `${JSON.stringify(ours.pushWokeLateMs)}, pulls ${JSON.stringify(ours.pullWokeLateMs)}); the call is made again`);
      await unpublish();
      return VOID;
    }
    pooled.engine.video.push(...ourVideo);
    pooled.engine.audio.push(...ourAudio);
    pooled.chromium.video.push(...chromeVideo);
    pooled.chromium.audio.push(...chromeAudio.ms);
    const jitter = await receiver.evaluate(() => window.vela.jitterBuffer());
    perCall.push({ call, engine: f.engine.audio.median, chromium: f.chromium.audio.median,
                   chromiumBufferMs: jitter.delayMs });
    console.log(`  engine: ${ours.sentFrames} frames and ${ours.sentOnsets} bursts sent, ${ours.heardOnsets} onsets ` +
                `heard (${ours.unmatchedOnsets} unmatched, ${ours.lateOnsets} late)`);
    console.log(`  Chromium: ${stamps.size} frames and ${chromeBursts.length} bursts sent, ${got.onsets.length} onsets ` +
                `heard (${chromeAudio.unmatched} unmatched, ${chromeAudio.late} late); receiver ` +
                `${JSON.stringify(await receiver.evaluate(() => window.vela.figures()))}`);
    const round = (xs) => xs.map((x) => Math.round(x));
    console.log(`  engine glass to glass (ms): ${JSON.stringify(round(ourVideo))}`);
    console.log(`  Chromium glass to glass (ms): ${JSON.stringify(round(chromeVideo))}`);
    console.log(`  engine mouth to ear (ms): ${JSON.stringify(round(ourAudio))}`);
    // Where the engine's figure goes: from the push to what it publishes
    // (its capture processing).
    console.log(`  engine push to what it publishes (ms): ${JSON.stringify(round(ours.atSender || []))}`);
    // The application's pushes and pulls against their schedule (median,
    // 95th percentile, most; ms): a late push reaches the server late.
    console.log(`  engine pushes late (ms): ${JSON.stringify(ours.pushLateMs)} (${ours.pushLateMsThread}), ` +
                `pulls late: ${JSON.stringify(ours.pullLateMs)} (${ours.pullLateMsThread}); the engine's calls took: ` +
                `pushes ${JSON.stringify(ours.pushCallMs)}, pulls ${JSON.stringify(ours.pullCallMs)} (the longest ` +
                `${fmt(ours.pushLongestCallAtMs)} and ${fmt(ours.pullLongestCallAtMs)} ms from the window's start); the threads woke late: ` +
                `pushes ${JSON.stringify(ours.pushWokeLateMs)}, pulls ${JSON.stringify(ours.pullWokeLateMs)}`);
    console.log(`  Chromium mouth to ear (ms): ${JSON.stringify(round(chromeAudio.ms))}`);
    // Where each side's mouth to ear goes, on one clock: to the burst's
    // onset in what the media server decodes of the uplink (each packet as
    // it arrives, its samples stamped then: an onset in a packet's second
    // 10 ms reads 10 ms early), and from there to the ear (the median of
    // each).
    const chromeHub = pairOnsets(allBursts, ours.chromeHubOnsets || [], from, until).ms;
    const ourHub = ours.atHub || [];
    const stages = (toHub, toEar) => ({ toHub: figures(toHub), hubToEar: fmt(quantile(toEar, 0.5) - quantile(toHub, 0.5)) });
    console.log(`  mouth to the server's decoded uplink (ms): engine ${JSON.stringify(round(ourHub))}, ` +
                `Chromium ${JSON.stringify(round(chromeHub))}`);
    console.log(`  stages: engine ${JSON.stringify(stages(ourHub, ourAudio))}, Chromium ` +
                `${JSON.stringify(stages(chromeHub, chromeAudio.ms))}`);
    console.log(`  Chromium's receiver jitter buffer: ${JSON.stringify(jitter)}`);
    // The server's jitter buffer of each uplink over the window (mean delay
    // and target per emitted sample), which the hubs no longer wait for.
    console.log(`  the server's uplink jitter buffers: ${JSON.stringify(ours.serverJitter)}`);

    // The figures stand on most of what was sent, read whole on both sides.
    add('the engine\'s receiver read most frames of the window',
        ourVideo.length >= MIN_FRAME_SHARE * ours.sentFrames && ours.sentFrames >= 0.8 * FPS * seconds,
        `${ourVideo.length} of ${ours.sentFrames} frames sent`);
    add('Chromium\'s receiver read most frames of the window',
        chromeVideo.length >= MIN_FRAME_SHARE * stamps.size && stamps.size >= 0.8 * FPS * seconds,
        `${chromeVideo.length} of ${stamps.size} frames sent`);
    add('the engine\'s receiver heard most bursts, each before the next',
        ourAudio.length >= MIN_ONSET_SHARE * ours.sentOnsets && ours.unmatchedOnsets === 0 && ours.lateOnsets === 0 &&
        ours.sentOnsets >= 0.8 * seconds * 1000 / BURST_PERIOD_MS,
        `${ourAudio.length} onsets of ${ours.sentOnsets} bursts, ${ours.unmatchedOnsets} unmatched, ${ours.lateOnsets} late`);
    add('Chromium\'s receiver heard most bursts, each before the next',
        chromeAudio.ms.length >= MIN_ONSET_SHARE * chromeBursts.length && chromeAudio.unmatched === 0 &&
        chromeAudio.late === 0 && chromeBursts.length >= 0.8 * seconds * 1000 / BURST_PERIOD_MS &&
        chromeBursts.every(Number.isFinite),
        `${chromeAudio.ms.length} onsets of ${chromeBursts.length} bursts, ${chromeAudio.unmatched} unmatched, ` +
        `${chromeAudio.late} late`);
    // The microphone's stamps place Chromium's bursts, so they bear on its
    // mouth to ear alone (the frames carry their own counter): judged with
    // that figure. Under a full suite its capture clock was seen to jump
    // once, every later block off its place, glass to glass unmoved.
    const mic = await sender.evaluate(() => window.vela.figures());
    const micWhat = 'Chromium\'s microphone stamped every block it captured';
    const micFigures = `${mic.captured} samples (${mic.early} delivered before its reader, ${mic.slip} as it was made), ` +
        `${mic.gaps} blocks off their place (the first ${JSON.stringify(mic.firstOff)}), its reader last caught up with the track ` +
        `${fmt(mic.caughtUpAt - until)} ms after the window (behind ${mic.behind})`;
    const micStamped = mic.captured > 0 && mic.gaps === 0 && mic.caughtUpAt >= until;
    if (opts.judgeMouthToEar) add(micWhat, micStamped, micFigures);
    else console.log(`  ${micWhat} (${micStamped ? 'yes' : 'no'}; not judged without --judge-mouth-to-ear): ${micFigures}`);
    // Load falls on both alike only when neither side shares the scheduler's
    // share of the driver's session (under CTest, the suite's) and neither
    // has one the other lacks: Playwright starts the browser in a session
    // of its own, and so does the stage.
    // Both uplinks reach the server's hubs alike: each 20 ms packet decoded
    // as it arrives (no jitter buffer of the server's own in either figure).
    const onArrival = (side) => ((ours.serverJitter || {})[side] || {}).decoded_on_arrival || 0;
    const packetsDue = 0.8 * seconds * 1000 / 20;
    add('the server decoded both uplinks\' audio as it arrived',
        onArrival('engine') >= packetsDue && onArrival('chrome') >= packetsDue,
        `engine ${onArrival('engine')}, Chromium ${onArrival('chrome')} packets of the window`);
    add('the engines and Chromium each run in a session of their own',
        sessions.engines !== null && sessions.chromium !== null && sessions.engines !== sessions.driver &&
        sessions.chromium !== sessions.driver && sessions.engines !== sessions.chromium,
        JSON.stringify(sessions));
    add('no page errors', sent.errors.length === 0 && got.errors.length === 0,
        [...sent.errors, ...got.errors].join('; ') || 'none');
    await unpublish();
    for (const c of checks) addAll(...c);
    return 0;
  } finally {
    await Promise.all([stage && stage.peer.close().catch(() => {}), context && context.close().catch(() => {})]);
    rmSync(userDataDir, { recursive: true, force: true });
  }
}

main();
