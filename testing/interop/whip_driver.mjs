// Drives headless Chromium as a WHIP/WHEP peer of the loopback media server
// against one engine (whip_stage, which runs the stage): Chromium publishes
// its fake camera and microphone over WHIP and the engine subscribes to that
// stream through the channel; Chromium receives the engine's publication over
// WHEP. The video codec of both of Chromium's connections is `--codec` (its
// offer's preference); the engine publishes in H.264 (its publications always
// prefer it). The media server forwards: where a receiver's codec is the
// sender's, the receiver decodes the sender's own encoded frames (Chromium's
// camera at the engine in both codecs, the engine's camera at Chromium in
// H.264); where they differ (the engine's H.264 to a Chromium asking VP8)
// it decodes and encodes again. Its session figures tell which happened.
// With --bench-seconds both sides send and receive 720p30 + audio for that
// long and the CPU (user + system, /proc) and memory of the engine's process
// are compared with Chromium's processes'.
// With --features=1 the stage is whip_features_stage: two engines in
// processes of their own, one with every feature on (link signalling on
// QUIC, a messaging session sending, statistics reports to the log service,
// diagnostics), one with them off, both subscribed to
// Chromium's camera and each subscribed by a Chromium alike: the publishing
// browser takes the first engine's publication, a second browser of its own
// (subscribing only) the second's, so that the engines differ in the
// features alone. The first engine has the media additions on too (our
// FEC controller, AEC4, deep concealment, RED, the playout MOS estimator,
// BBR), the second has them off, each as its
// "media additions" line tells. The bench then holds the first to 0.5 of
// the publishing browser's CPU (the second's is not counted: that browser does what the
// engine does) and to 10 % more CPU and 20 MiB more resident memory than the
// second engine, all sampled in the same seconds (the CPU cost as the median
// of each second's ratio of the one engine to the other, both read back to
// back in alternating order), and checks that the features were on in the
// one and off in the other. The publishing browser's fake camera is set to
// the engines' 30 fps there (its own rate is 20 fps, whatever the page asks).
//
//   node whip_driver.mjs --stage=/path/to/whip_stage --codec=VP8|H264 [--bench-seconds=20]
//   node whip_driver.mjs --stage=/path/to/whip_features_stage --codec=VP8 --bench-seconds=20 --features=1
//
// Exits 0 when every check passes, 77 when the stage cannot run here.

import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { MEDIA_CHROMIUM_FLAGS, Stage, addEngineNetwork, cleanUp, http, report, sleep } from './interop_common.mjs';

const SKIP = 77;
const ENGINE_TONE_HZ = 660;  // whip_stage's microphone
const OFF_ENGINE_TONE_HZ = 1130;  // whip_features_stage's engine with the features off
const CHROME_BEEP_HZ = 400;  // Chromium's fake microphone beeps at 400 Hz
const CHROME_STREAM = 'chrome-camera';
// The features bench's limits: the engine with every feature on against
// Chromium, and against itself with them off.
const FEATURES_CPU_OF_CHROMIUM = 0.5;
const FEATURES_CPU_COST = 0.10;
const FEATURES_RSS_COST_MIB = 20;
const FEATURES_CAMERA_FPS = 30;  // whip_features_stage's engines push their counter camera at 30 fps

const PAGE = `<!doctype html><meta charset="utf-8"><title>whip</title>
<video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
const state = { errors: [], pub: null, sub: null, frames: 0, spectrum: null, binHz: 0, sumSquares: 0, samples: 0 };
const fail = (what, e) => state.errors.push(what + ': ' + (e && e.message ? e.message : String(e)));

// Only \`codec\` (and its retransmission) in the offer: the answerer can pick
// no other.
function prefer(transceiver, kind, codec) {
  if (kind !== 'video') return true;
  const caps = (transceiver.direction === 'recvonly' ? RTCRtpReceiver : RTCRtpSender).getCapabilities('video');
  const wanted = caps.codecs.filter((c) => c.mimeType.toLowerCase() === 'video/' + codec.toLowerCase());
  if (!wanted.length) return false;
  transceiver.setCodecPreferences([...wanted, ...caps.codecs.filter((c) => c.mimeType === 'video/rtx')]);
  return true;
}

// The offer with every candidate: the endpoint takes no trickle.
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

function countFrames(video) {
  const onFrame = () => { state.frames += 1; video.requestVideoFrameCallback(onFrame); };
  video.requestVideoFrameCallback(onFrame);
}

function measureAudio(stream) {
  const ctx = new AudioContext();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 4096;
  ctx.createMediaStreamSource(stream).connect(analyser);
  const buf = new Float32Array(analyser.fftSize);
  const spectrum = new Float32Array(analyser.frequencyBinCount);
  state.spectrum = new Float64Array(analyser.frequencyBinCount);
  state.binHz = ctx.sampleRate / analyser.fftSize;
  setInterval(() => {
    analyser.getFloatTimeDomainData(buf);
    for (const v of buf) state.sumSquares += v * v;
    state.samples += buf.length;
    analyser.getFloatFrequencyData(spectrum);
    for (let i = 0; i < spectrum.length; i++) if (Number.isFinite(spectrum[i])) state.spectrum[i] += 10 ** (spectrum[i] / 10);
  }, 50);
  ctx.resume().catch((e) => fail('audiocontext', e));
}

window.vela = {
  async publish(path, codec, width, height, fps) {
    try {
      const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width, height, frameRate: fps } });
      state.camera = media.getVideoTracks()[0].getSettings();
      const pc = new RTCPeerConnection();
      for (const t of media.getTracks()) {
        const tr = pc.addTransceiver(t, { direction: 'sendonly', streams: [media] });
        if (!prefer(tr, t.kind, codec)) throw new Error('Chromium cannot send ' + codec);
        if (t.kind === 'video') {
          // Frames dropped under load, never scaled: both sides keep the
          // size they were asked for (the engine's sender does the same).
          const p = tr.sender.getParameters();
          p.degradationPreference = 'maintain-resolution';
          await tr.sender.setParameters(p).catch((e) => fail('setParameters', e));
        }
      }
      state.pub = pc;
      state.pubLocation = await exchange(pc, path);
      return state.pubLocation;
    } catch (e) { fail('publish', e); return null; }
  },
  async subscribe(path, codec) {
    try {
      const pc = new RTCPeerConnection();
      for (const kind of ['audio', 'video']) {
        const tr = pc.addTransceiver(kind, { direction: 'recvonly' });
        if (!prefer(tr, kind, codec)) throw new Error('Chromium cannot receive ' + codec);
      }
      pc.ontrack = (e) => {
        if (e.track.kind === 'video') {
          const v = document.getElementById('v');
          v.srcObject = new MediaStream([e.track]);
          v.play().catch((err) => fail('video.play', err));
          countFrames(v);
        } else {
          const a = document.getElementById('a');
          a.srcObject = new MediaStream([e.track]);
          a.play().catch((err) => fail('audio.play', err));
          measureAudio(new MediaStream([e.track]));
        }
      };
      state.sub = pc;
      state.subLocation = await exchange(pc, path);
      return state.subLocation;
    } catch (e) { fail('subscribe', e); return null; }
  },
  async figures() {
    const f = { errors: state.errors, frames: state.frames, pubState: state.pub ? state.pub.connectionState : 'none',
                cameraFps: state.camera ? state.camera.frameRate || 0 : 0,
                subState: state.sub ? state.sub.connectionState : 'none', videoIn: {}, audioIn: {}, videoOut: {} };
    const codecOf = (stats, s) => { const c = s.codecId ? stats.get(s.codecId) : null; return c ? c.mimeType : '-'; };
    if (state.sub) {
      const stats = await state.sub.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        if (s.kind === 'video') {
          f.videoIn = { framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
                        codec: codecOf(stats, s) };
        } else if (s.kind === 'audio') {
          f.audioIn = { totalAudioEnergy: s.totalAudioEnergy || 0, totalSamplesDuration: s.totalSamplesDuration || 0,
                        codec: codecOf(stats, s) };
        }
      });
    }
    if (state.pub) {
      const stats = await state.pub.getStats();
      stats.forEach((s) => {
        if (s.type === 'outbound-rtp' && s.kind === 'video') {
          f.videoOut = Object.assign(f.videoOut, { framesEncoded: s.framesEncoded || 0, frameWidth: s.frameWidth || 0,
                                                   frameHeight: s.frameHeight || 0, codec: codecOf(stats, s) });
        } else if (s.type === 'media-source' && s.kind === 'video') {
          f.videoOut = Object.assign(f.videoOut, { sourceFrames: s.frames || 0 });
        }
      });
    }
    f.rms = state.samples ? Math.sqrt(state.sumSquares / state.samples) : 0;
    let best = 1;
    const p = state.spectrum;
    if (p) for (let i = 2; i < p.length; i++) if (p[i] > p[best]) best = i;
    f.dominantHz = p && p[best] > 0 ? best * state.binHz : 0;
    return f;
  },
};
</script>`;

function parseArgs(argv) {
  const opts = { stage: null, codec: 'VP8', benchSeconds: 0, chromium: '/usr/bin/chromium', mediaMs: 40000,
                 features: false, judgeChromiumCpu: false };
  for (const a of argv) {
    if (a === '--judge-chromium-cpu') { opts.judgeChromiumCpu = true; continue; }
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    if (m[1] === 'stage') opts.stage = m[2];
    else if (m[1] === 'codec') opts.codec = m[2].toUpperCase();
    else if (m[1] === 'bench-seconds') opts.benchSeconds = Number(m[2]);
    else if (m[1] === 'chromium') opts.chromium = m[2];
    else if (m[1] === 'features') opts.features = m[2] === '1';
    else throw new Error(`unknown option --${m[1]}`);
  }
  if (!opts.stage) throw new Error('--stage is required');
  if (!['VP8', 'H264'].includes(opts.codec)) throw new Error('--codec is VP8 or H264');
  return opts;
}

// ---- /proc -------------------------------------------------------------------

const CLK_TCK = 100;

function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch { return null; }
}

function kbOf(pid, file, key) {
  try {
    const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// Every process's children, from one walk of /proc.
function childrenMap() {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(name);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(Number(name));
  }
  return children;
}

// `root` and every process below it, without those of `except` (a pid or a
// list) and what is below them; `children` from childrenMap().
function tree(root, except, children = childrenMap()) {
  const skip = new Set([].concat(except));
  const out = [];
  const walk = (pid) => {
    if (skip.has(pid)) return;
    out.push(pid);
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(root);
  return out;
}

// The CPU ticks of `pids` summed, and when they were read.
function ticksOf(pids) {
  let ticks = 0;
  for (const pid of pids) {
    const s = procStat(pid);
    if (s) ticks += s.ticks;
  }
  return { ticks, at: process.hrtime.bigint() };
}

// Each thread's CPU ticks in process `pid`, summed by thread name.
function threadTicks(pid) {
  const out = {};
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const text = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
        const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
        out[name] = (out[name] || 0) + Number(f[11]) + Number(f[12]);
      } catch { /* the thread ended */ }
    }
  } catch { /* the process ended */ }
  return out;
}

function memoryOf(pids) {
  let rss = 0, pss = 0;
  for (const pid of pids) {
    rss += kbOf(pid, 'status', 'VmRSS');
    pss += kbOf(pid, 'smaps_rollup', 'Pss');
  }
  return { rss, pss };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : 0;
};

// Per-second CPU (cores) and memory of each engine process of `engines`
// ({name: pid}), of Chromium's processes (every process of this driver's
// but the stage's tree, the driver itself and the trees of `others`) and of
// the browser trees of `others` ({name: root pid}, reported apart), medians
// over `seconds`, all sampled in the same seconds. Each second the CPU of
// every side is read first, back to back, the engines in turns (the first
// one read last the next second), each over the time between its own two
// readings; memory after, since its reading is slow. With `pair` [a, b]
// (two engine names) each second's CPU ratio a/b is kept too, and the
// median of those paired ratios is figures.paired. With `heaps` (an async
// function answering {name: bytes} of the engines' live heaps, or null)
// each engine's live heap is read last each second, its median heapMiB
// (NaN when no second read it).
async function bench(engines, stagePid, seconds, others = {}, pair = null, heaps = null) {
  const otherRoots = Object.values(others);
  const names = Object.keys(engines);
  const otherNames = Object.keys(others);
  const series = Object.fromEntries(names.map((n) => [n, { cpu: [], rss: [], pss: [], heap: [] }]));
  const browsers = Object.fromEntries(['chromium', ...otherNames].map((n) => [n, { cpu: [], rss: [], pss: [], processes: 0 }]));
  const browserPids = () => {
    const children = childrenMap();
    return Object.assign({ chromium: tree(process.pid, [stagePid, ...otherRoots], children).filter((p) => p !== process.pid) },
                         Object.fromEntries(otherNames.map((n) => [n, tree(others[n], [], children)])));
  };
  const ratios = [];
  const readCpu = (pids, turn) => {
    const order = turn % 2 ? [...names].reverse() : names;
    const e = {};
    for (const n of order) e[n] = ticksOf([engines[n]]);
    const c = Object.fromEntries(Object.keys(pids).map((n) => [n, ticksOf(pids[n])]));
    return { e, c };
  };
  const cores = (now, last) => Math.max(0, now.ticks - last.ticks) / CLK_TCK / (Number(now.at - last.at) / 1e9);
  const threadsBefore = Object.fromEntries(names.map((n) => [n, threadTicks(engines[n])]));
  let last = readCpu(browserPids(), 0);
  for (let i = 1; i <= seconds; i++) {
    await sleep(1000);
    const pids = browserPids();
    const now = readCpu(pids, i);
    const cpu = {};
    for (const n of names) {
      cpu[n] = cores(now.e[n], last.e[n]);
      series[n].cpu.push(cpu[n]);
    }
    for (const n of Object.keys(browsers)) {
      browsers[n].cpu.push(cores(now.c[n], last.c[n]));
      browsers[n].processes = pids[n].length;
    }
    if (pair && cpu[pair[1]] > 0) ratios.push(cpu[pair[0]] / cpu[pair[1]]);
    for (const n of names) {
      const m = memoryOf([engines[n]]);
      series[n].rss.push(m.rss); series[n].pss.push(m.pss);
    }
    for (const n of Object.keys(browsers)) {
      const m = memoryOf(pids[n]);
      browsers[n].rss.push(m.rss); browsers[n].pss.push(m.pss);
    }
    const h = heaps ? await heaps() : null;
    for (const n of names) if (h && h[n] > 0) series[n].heap.push(h[n]);
    last = now;
  }
  const summary = (x) => Object.assign({ cpu: median(x.cpu), rssMiB: median(x.rss) / 1024, pssMiB: median(x.pss) / 1024 },
                                       heaps && x.heap ? { heapMiB: x.heap.length ? median(x.heap) / 1048576 : NaN } : {});
  const out = {};
  for (const n of Object.keys(browsers)) out[n] = Object.assign(summary(browsers[n]), { processes: browsers[n].processes });
  for (const n of names) out[n] = summary(series[n]);
  if (pair) out.paired = median(ratios);
  // Each engine's CPU-seconds over the bench by thread name (threads that
  // ended in between are missing), the busiest first.
  const threads = {};
  for (const n of names) {
    const before = threadsBefore[n], after = threadTicks(engines[n]);
    threads[n] = Object.fromEntries(Object.entries(after).map(([k, v]) => [k, (v - (before[k] || 0)) / CLK_TCK])
      .filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => [k, Number(v.toFixed(2))]));
  }
  Object.defineProperty(out, 'threads', { enumerable: false, value: threads });
  // The samples themselves, printed apart from the medians.
  const round = (xs) => xs.map((x) => Number(x.toFixed(3)));
  Object.defineProperty(out, 'samples', {
    enumerable: false,
    value: Object.fromEntries([...Object.keys(browsers).map((n) => [n, round(browsers[n].cpu)]),
                               ...names.map((n) => [n, round(series[n].cpu)]),
                               ...(pair ? [[`${pair[0]}/${pair[1]}`, round(ratios)]] : [])]),
  });
  return out;
}

// The features bench's own checks: `f` the bench figures (engines "on" and
// "off"), `before` and `after` the stage's "features" around the bench.
function featureChecks(f, before, after, seconds, messageRate, judgeChromiumCpu) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  // Chromium's CPU falls on a quieter machine where the engine's does not
  // (0.52-0.55 alone, 0.23-0.45 beside load): judged with --judge-chromium-cpu.
  const addChromiumCpu = judgeChromiumCpu ? add
    : (name, ok, detail) => console.log(`  ${name} (not judged without --judge-chromium-cpu): ${detail}`);
  const mib = (x) => `${x.rssMiB.toFixed(0)} MiB RSS, ${x.pssMiB.toFixed(0)} MiB PSS` +
                     (x.heapMiB !== undefined ? `, ${x.heapMiB.toFixed(1)} MiB live heap` : '');
  addChromiumCpu(`the engine with every feature on at most ${FEATURES_CPU_OF_CHROMIUM} of Chromium's CPU`,
      f.on.cpu <= FEATURES_CPU_OF_CHROMIUM * f.chromium.cpu,
      `engine ${f.on.cpu.toFixed(3)} cores (${mib(f.on)}); Chromium ${f.chromium.cpu.toFixed(3)} cores in ` +
      `${f.chromium.processes} processes (${mib(f.chromium)}); ratio ${(f.on.cpu / f.chromium.cpu).toFixed(3)}` +
      (f.chromiumOff ? `; the second browser (not counted) ${f.chromiumOff.cpu.toFixed(3)} cores in ` +
                       `${f.chromiumOff.processes} processes` : ''));
  // Each second's CPU of the one engine over the other's in that second:
  // what load falls on both cancels out of the pair. A sanitizer slows the
  // features (our instrumented modules: 7.7-11.9 CPU-seconds of the audio
  // module thread against 1.7 in a thread tree) and not the archive's code
  // the engine without them runs: judged in a plain build only.
  const addPlainCpu = !f.sanitized ? add
    : (name, ok, detail) => console.log(`  under a sanitizer: ${name} is judged in a plain build only ` +
                                        `(our modules are instrumented, the archive's code is not): ${detail}`);
  addPlainCpu(`the features cost at most ${FEATURES_CPU_COST * 100} % more CPU`, f.paired <= 1 + FEATURES_CPU_COST,
      `on over off each second, median ${((f.paired - 1) * 100).toFixed(1)} %; medians on ${f.on.cpu.toFixed(3)} ` +
      `cores, off ${f.off.cpu.toFixed(3)} cores`);
  // Under a sanitizer the resident memory holds the runtime's own (the
  // shadow of every page the program touched, freed blocks held back): the
  // memory the features cost is told by the engines' live heaps there.
  if (f.sanitized) {
    add(`and at most ${FEATURES_RSS_COST_MIB} MiB more live heap (under a sanitizer, whose runtime the resident memory holds)`,
        f.on.heapMiB <= f.off.heapMiB + FEATURES_RSS_COST_MIB,
        `on ${mib(f.on)}, off ${mib(f.off)}: ${(f.on.heapMiB - f.off.heapMiB).toFixed(1)} MiB live heap, ` +
        `${(f.on.rssMiB - f.off.rssMiB).toFixed(1)} MiB resident (not judged)`);
  } else {
    add(`and at most ${FEATURES_RSS_COST_MIB} MiB more resident memory`, f.on.rssMiB <= f.off.rssMiB + FEATURES_RSS_COST_MIB,
        `on ${mib(f.on)}, off ${mib(f.off)}: ${(f.on.rssMiB - f.off.rssMiB).toFixed(1)} MiB`);
  }
  const on = (after && after.on) || {};
  const off = (after && after.off) || {};
  const sentBefore = (before && before.on && before.on.sent) || 0;
  const sent = (on.sent || 0) - sentBefore;
  add('on: signalling over the link on QUIC, the messaging session sending all along',
      on.linkHellos >= 1 && on.messagingAvailable && sent >= Math.floor(0.9 * messageRate * seconds) && on.refused === 0,
      `link hellos ${on.linkHellos}, messaging ${on.messagingAvailable}, ${sent} messages broadcast during the ` +
      `bench (${on.sent} in all), ${on.refused} refused (first ${on.firstRefusal})`);
  add('on: statistics events reached the log service, the watchdog ran',
      on.statistics > 0 && on.watchdog,
      `statistics ${on.statistics}, log lines ${on.logLines}, watchdog thread ${on.watchdog}`);
  // The media additions as each engine's own line names them (its
  // components' decisions, from the configuration its answer gave).
  const onAdditions = ['encoder ours', 'FEC controller ours', 'congestion control BBR', 'echo canceller AEC4',
                       'deep concealment on', 'RED on'];
  const offAdditions = ['FEC controller off', 'congestion control GoogCC', 'echo canceller AEC3',
                        'deep concealment off', 'RED off'];
  add('on: the media additions on', onAdditions.every((x) => (on.additions || '').includes(x)),
      on.additions || 'no "media additions" line');
  add('off: the media additions off', offAdditions.every((x) => (off.additions || '').includes(x)),
      off.additions || 'no "media additions" line');
  add('off: no messaging, nothing to the log service, no watchdog',
      !off.messagingAvailable && off.statistics === 0 && off.logLines === 0 && !off.watchdog && off.sent === 0,
      `messaging ${off.messagingAvailable}, statistics ${off.statistics}, log lines ${off.logLines}, ` +
      `watchdog thread ${off.watchdog}`);
  return list;
}

// ---- Checks ------------------------------------------------------------------

// The H.264 run (not a bench) checks that the engine's stream is our
// encoder's: the stage reads the engine's log for it.
const ownH264 = (opts) => opts.codec === 'H264' && !opts.features && !opts.benchSeconds;

// `s`: the media server's figures of Chromium's WHIP and WHEP sessions (and
// with --features, "whepOff": the second browser's); `c2`: the second
// browser's figures.
function checks(opts, c, e, size, s, c2) {
  const list = [];
  const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });
  const codec = `video/${opts.codec}`;
  const minFrames = opts.benchSeconds ? 30 : 60;
  add('Chromium connected both ways', c.pubState === 'connected' && c.subState === 'connected',
      `whip ${c.pubState}, whep ${c.subState}`);
  add(`Chromium publishes ${opts.codec}`, c.videoOut.codec === codec && c.videoOut.framesEncoded >= minFrames,
      `${c.videoOut.codec || '-'} framesEncoded=${c.videoOut.framesEncoded || 0}`);
  add('the engine decodes Chromium\'s camera', e.frames >= minFrames && e.changes >= minFrames / 2,
      `frames=${e.frames} changes=${e.changes} luma=${e.luma}`);
  add('at the size Chromium sends', e.width === c.videoOut.frameWidth && e.height === c.videoOut.frameHeight && e.width > 0,
      `engine ${e.width}x${e.height}, Chromium sends ${c.videoOut.frameWidth || 0}x${c.videoOut.frameHeight || 0}`);
  // Chromium's fake microphone beeps: short bursts of one tone, heard
  // through the channel's conference mix.
  add('the engine hears Chromium\'s beep', e.heardRms > 0.01 && Math.abs(e.heardHz - CHROME_BEEP_HZ) < 15,
      `loudest tone ${e.heardHz.toFixed(1)} Hz at rms ${e.heardRms.toFixed(4)}`);
  add(`Chromium decodes the engine's ${opts.codec} stream`,
      c.videoIn.codec === codec && c.videoIn.framesDecoded >= minFrames && c.frames >= minFrames,
      `${c.videoIn.codec || '-'} framesDecoded=${c.videoIn.framesDecoded || 0} rendered=${c.frames}`);
  add('at the engine\'s size', c.videoIn.frameWidth === size.width && c.videoIn.frameHeight === size.height,
      `Chromium ${c.videoIn.frameWidth || 0}x${c.videoIn.frameHeight || 0}, engine ${size.width}x${size.height}`);
  add('Chromium hears the engine\'s tone', c.rms > 0.01 && Math.abs(c.dominantHz - ENGINE_TONE_HZ) < 15,
      `${c.dominantHz.toFixed(1)} Hz at rms ${c.rms.toFixed(4)}, energy ${(c.audioIn.totalAudioEnergy || 0).toFixed(3)}`);
  add('no page errors', c.errors.length === 0, c.errors.join('; ') || 'none');
  if (opts.features) {
    const o = e.off || {};
    add('the engine with the features off decodes Chromium\'s camera too',
        o.frames >= minFrames && o.changes >= minFrames / 2 && o.width === c.videoOut.frameWidth,
        `frames=${o.frames} changes=${o.changes} ${o.width}x${o.height}`);
    const d = c2 || { errors: ['no figures'], videoIn: {}, audioIn: {}, frames: 0, rms: 0, dominantHz: 0 };
    add(`the second Chromium decodes the features-off engine's ${opts.codec} stream at its size`,
        d.subState === 'connected' && d.videoIn.codec === codec && d.videoIn.framesDecoded >= minFrames &&
        d.frames >= minFrames && d.videoIn.frameWidth === size.width && d.videoIn.frameHeight === size.height,
        `${d.subState} ${d.videoIn.codec || '-'} framesDecoded=${d.videoIn.framesDecoded || 0} rendered=${d.frames} ` +
        `${d.videoIn.frameWidth || 0}x${d.videoIn.frameHeight || 0}`);
    add('and hears its tone', d.rms > 0.01 && Math.abs(d.dominantHz - OFF_ENGINE_TONE_HZ) < 15,
        `${d.dominantHz.toFixed(1)} Hz at rms ${d.rms.toFixed(4)}`);
    add('no page errors in the second Chromium', d.errors.length === 0, d.errors.join('; ') || 'none');
  }
  // Forwarded exactly where the receiving side's codec is the sender's.
  const tally = (x, sent) => `codec in ${x.video_codec_in || '-'}, sent in ${sent || '-'}, ` +
                             `forwarded=${x.video_forwarded || 0} reencoded=${x.video_reencoded || 0}`;
  const forwarded = (x) => x.video_forwarded >= minFrames && x.video_reencoded === 0;
  const encodedAnew = (x) => x.video_forwarded === 0 && x.video_reencoded >= minFrames;
  // The engine's downlink is sent in the first codec of its offer: H.264,
  // the engine's own, unless it puts VP8 first.
  const toEngine = (s.whip.video_sent_codecs || []).join(',');
  if (opts.codec === 'H264' || toEngine === opts.codec) {
    add(`the engine decodes Chromium's own ${opts.codec} frames (forwarded)`,
        s.whip.video_codec_in === opts.codec && toEngine === opts.codec && forwarded(s.whip), tally(s.whip, toEngine));
  } else {
    add(`Chromium's ${opts.codec} is encoded anew in the engine's codec (its downlink does not take ${opts.codec})`,
        s.whip.video_codec_in === opts.codec && toEngine !== '' && encodedAnew(s.whip), tally(s.whip, toEngine));
  }
  if (ownH264(opts)) {
    // What Chromium decodes is ours: our encoder set up the engine's layer
    // at the sent size, and the frames forwarded are the publication's own
    // (taken from the engine's stream and paired with their pictures).
    const lines = e.encoderLines || [];
    const setUp = `InitializeExt one encoder, w:${size.width}, h:${size.height}`;
    add('the engine\'s H.264 comes from our encoder, its frames forwarded as they are',
        lines.some((l) => l.includes(setUp)) && s.whep.video_tapped >= minFrames &&
        s.whep.video_paired >= minFrames && forwarded(s.whep),
        `${lines.length} set-up lines (${lines.filter((l) => l.includes(setUp)).length} at ` +
        `${size.width}x${size.height}), tapped=${s.whep.video_tapped || 0} paired=${s.whep.video_paired || 0}, ` +
        tally(s.whep, s.whep.video_sent_codec));
  }
  // Both engines' streams reach their browsers the same way.
  for (const [whep, whose] of [[s.whep, 'the engine\'s'], ...(opts.features ? [[s.whepOff || {}, 'the features-off engine\'s']] : [])]) {
    if (opts.codec === 'H264') {
      add(`Chromium decodes ${whose} own H.264 frames (forwarded)`,
          whep.video_sent_codec === 'H264' && forwarded(whep), tally(whep, whep.video_sent_codec));
    } else {
      add(`${whose} H.264 is encoded anew in ${opts.codec} for Chromium`,
          whep.video_sent_codec === opts.codec && encodedAnew(whep), tally(whep, whep.video_sent_codec));
    }
  }
  return list;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const network = addEngineNetwork('vela-whip');
  if (network) {
    console.log(`SKIP: ${network}`);
    process.exit(SKIP);
  }
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(PAGE); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const userDataDir = mkdtempSync(join(tmpdir(), 'vela-whip-chromium-'));
  // The features bench's second browser: it subscribes to the features-off
  // engine as the first one does to the other.
  const userDataDir2 = opts.features ? mkdtempSync(join(tmpdir(), 'vela-whip-chromium-')) : null;
  let context = null;
  let context2 = null;
  let stage = null;
  let result = 1;
  try {
    stage = new Stage(opts.stage);
    const ready = await stage.peer.ready;
    if (!ready) {
      if (stage.skip && stage.skip.type === 'skip') {
        console.log(`SKIP: ${stage.skip.why}`);
        result = SKIP;
        return;
      }
      throw new Error(`stage gone: ${JSON.stringify(stage.skip || stage.peer.exited)}`);
    }
    const port = ready.whipPort;
    const list = [];
    const add = (name, ok, detail) => list.push({ name, ok: !!ok, detail });

    // The endpoint's refusals.
    const bad = await http(port, 'POST', '/whip/x', 'v=0 not a description');
    add('an offer that does not parse: 400', bad.status === 400, `${bad.status} ${bad.body.trim()}`);
    const typed = await http(port, 'POST', '/whip/x', 'v=0\r\n', 'text/plain');
    add('a body that is not SDP: 415', typed.status === 415, `${typed.status}`);

    const big = opts.benchSeconds > 0;
    const size = big ? { width: 1280, height: 720 } : { width: 640, height: 360 };
    const chromeSize = big ? { width: 1280, height: 720 } : { width: 640, height: 480 };

    const openPage = async (dir, tag, args = MEDIA_CHROMIUM_FLAGS) => {
      const ctx = await chromium.launchPersistentContext(dir, {
        executablePath: opts.chromium, headless: true, args, timeout: 20000 });
      const p = ctx.pages()[0] || await ctx.newPage();
      p.on('console', (m) => process.stderr.write(`[${tag} ${m.type()}] ${m.text()}\n`));
      await p.exposeFunction('velaHttp', (method, path, body) => http(port, method, path, body));
      await p.goto(`http://127.0.0.1:${server.address().port}/`);
      return [ctx, p];
    };
    const children = () => new Set(tree(process.pid, []).filter((p) => procStat(p) && procStat(p).ppid === process.pid));
    let page;
    // The features bench holds the engine to Chromium doing the same work:
    // its fake camera captures at 20 fps unless told, whatever the page
    // asks, where the engine's camera pushes 30.
    const cameraFps = opts.features && big ? FEATURES_CAMERA_FPS : 0;
    [context, page] = await openPage(userDataDir, 'chromium', cameraFps ? MEDIA_CHROMIUM_FLAGS.map((a) =>
      a === '--use-fake-device-for-media-stream' ? `${a}=fps=${cameraFps}` : a) : MEDIA_CHROMIUM_FLAGS);
    let page2 = null;
    let browser2Roots = [];
    if (opts.features) {
      const before = children();
      [context2, page2] = await openPage(userDataDir2, 'chromium-2');
      browser2Roots = [...children()].filter((p) => !before.has(p));
      if (browser2Roots.length !== 1) throw new Error(`the second browser's process is not known: ${browser2Roots}`);
    }

    const probe = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'recvonly' });
      const offer = await pc.createOffer();
      pc.close();
      return offer.sdp;
    });
    const unknown = await http(port, 'POST', '/whep/no-such-stream', probe);
    add('WHEP of an unknown stream: 404', unknown.status === 404, `${unknown.status} ${unknown.body.trim()}`);

    const pubAt = await page.evaluate(([p, c, w, h]) => window.vela.publish(p, c, w, h, 30),
                                      [`/whip/${CHROME_STREAM}`, opts.codec, chromeSize.width, chromeSize.height]);
    const again = await http(port, 'POST', `/whip/${CHROME_STREAM}`, probe);
    add('a second WHIP of a stream: 409', again.status === 409, `${again.status} ${again.body.trim()}`);
    const announced = await stage.call('announce', { stream: CHROME_STREAM, codec: opts.codec.toLowerCase(),
                                                     width: chromeSize.width, height: chromeSize.height, fps: 30 });
    add('the WHIP stream is announced in the channel', announced && announced.ok, JSON.stringify(announced));
    // The engine joins a channel that has Chromium's stream already.
    // The features stage starts two engine processes and joins both, and
    // the first one's messaging session, before it answers.
    const joined = await stage.call('join', { width: size.width, height: size.height, fps: 30,
                                              encoderLines: ownH264(opts) },
                                    opts.features ? 120000 : 30000);
    if (!joined || joined.result !== 0 || !joined.video || !joined.audio) throw new Error(`the engine did not join: ${JSON.stringify(joined)}`);
    if (opts.features) add('the engine with the features on broadcasts in its messaging session', joined.messaging,
                           joined.messaging ? 'sending' : joined.messagingEvents);
    add('the engine\'s sink is on Chromium\'s camera', joined.sink === 0, `AddRemoteVideoSink ${joined.sink}`);
    const subAt = await page.evaluate(([p, c]) => window.vela.subscribe(p, c), [`/whep/${joined.video}?audio=${joined.audio}`, opts.codec]);
    const off = joined.off || {};
    const subOffAt = page2 ? await page2.evaluate(([p, c]) => window.vela.subscribe(p, c),
                                                  [`/whep/${off.video}?audio=${off.audio}`, opts.codec]) : null;

    const sessionOf = async (at) => {
      const r = at ? await stage.call('session', { session: at.slice('/session/'.length) }, 10000) : null;
      return (r && r.stats) || {};
    };
    const by = Date.now() + opts.mediaMs;
    let c; let c2 = null; let e; let s;
    for (;;) {
      c = await page.evaluate(() => window.vela.figures());
      if (page2) c2 = await page2.evaluate(() => window.vela.figures());
      e = await stage.call('figures', {}, 10000);
      s = { whip: await sessionOf(pubAt), whep: await sessionOf(subAt) };
      if (page2) s.whepOff = await sessionOf(subOffAt);
      if (!e || checks(opts, c, e, size, s, c2).every((x) => x.ok) || Date.now() > by) break;
      await sleep(500);
    }
    if (!e) e = { frames: 0, changes: 0, width: 0, height: 0, heardHz: 0, heardRms: 0, luma: -1 };
    console.log(`  chromium figures: ${JSON.stringify(c)}`);
    if (c2) console.log(`  second chromium figures: ${JSON.stringify(c2)}`);
    console.log(`  engine figures: ${JSON.stringify(Object.assign({}, e, { events: undefined }))}`);
    console.log(`  media server figures: ${JSON.stringify(s)}`);
    list.push(...checks(opts, c, e, size, s, c2));

    if (big) {
      add('the bench sends 720p both ways',
          c.videoOut.frameWidth === chromeSize.width && c.videoOut.frameHeight === chromeSize.height &&
          c.videoIn.frameWidth === size.width && c.videoIn.frameHeight === size.height,
          `Chromium sends ${c.videoOut.frameWidth}x${c.videoOut.frameHeight}, receives ` +
          `${c.videoIn.frameWidth}x${c.videoIn.frameHeight}`);
      const figuresNow = async () => ({ c: await page.evaluate(() => window.vela.figures()),
                                        c2: page2 ? await page2.evaluate(() => window.vela.figures()) : null,
                                        e: await stage.call('figures', {}, 10000) });
      const before = await figuresNow();
      const featuresBefore = opts.features ? await stage.call('features', {}, 10000) : null;
      const startedAt = Date.now();
      const engines = opts.features ? joined.pids : { engine: stage.peer.proc.pid };
      // The features stage tells whether it runs under a sanitizer and
      // answers its engines' live heaps.
      const heapNow = opts.features ? await stage.call('heap', {}, 10000) : null;
      if (opts.features && !heapNow) throw new Error('the stage did not answer its engines\' live heaps');
      const figures = await bench(engines, stage.peer.proc.pid, opts.benchSeconds,
                                  opts.features ? { chromiumOff: browser2Roots[0] } : {},
                                  opts.features ? ['on', 'off'] : null,
                                  opts.features ? () => stage.call('heap', {}, 10000) : null);
      if (opts.features) figures.sanitized = heapNow.sanitized === true;
      const after = await figuresNow();
      const featuresAfter = opts.features ? await stage.call('features', {}, 10000) : null;
      // Over the time the samples really took: on a busy host the bench's
      // seconds run long.
      const elapsed = (Date.now() - startedAt) / 1000;
      // The frame rates each side kept up during the run (frames dropped
      // under load, never scaled).
      const rate = (f) => (f(after) - f(before)) / elapsed;
      figures.fps = {
        chromiumCaptured: rate((x) => x.c.videoOut.sourceFrames || 0),
        chromiumSent: rate((x) => x.c.videoOut.framesEncoded || 0),
        chromiumDecoded: rate((x) => x.c.videoIn.framesDecoded || 0),
        engineDecoded: before.e && after.e ? rate((x) => x.e.frames) : 0,
      };
      // The rate the camera keeps is told, not judged: a loaded host slows
      // the fake camera's drawing as it does the engine's encoder.
      if (cameraFps) {
        add(`Chromium's camera set to the engine's ${cameraFps} fps`, before.c.cameraFps === cameraFps,
            `${before.c.cameraFps} fps set, ${figures.fps.chromiumCaptured.toFixed(1)} frames a second captured, ` +
            `${figures.fps.chromiumSent.toFixed(1)} sent`);
      }
      if (opts.features) {
        figures.fps.offDecoded = before.e && after.e ? rate((x) => (x.e.off || {}).frames || 0) : 0;
        figures.fps.chromiumOffDecoded = rate((x) => (x.c2 && x.c2.videoIn.framesDecoded) || 0);
      }
      figures.seconds = elapsed;
      const load = readFileSync('/proc/loadavg', 'utf8').trim();
      console.log(`  bench (${opts.benchSeconds} s, medians, load ${load}): ${JSON.stringify(figures)}`);
      console.log(`  CPU each second (cores): ${JSON.stringify(figures.samples)}`);
      console.log(`  engine threads (CPU-seconds over the bench): ${JSON.stringify(figures.threads)}`);
      if (opts.features) {
        console.log(`  features before the bench: ${JSON.stringify(featuresBefore)}`);
        console.log(`  features after the bench: ${JSON.stringify(featuresAfter)}`);
        list.push(...featureChecks(figures, featuresBefore, featuresAfter, elapsed, joined.messageRate, opts.judgeChromiumCpu));
      } else {
        add('the engine\'s CPU at or below Chromium\'s', figures.engine.cpu <= figures.chromium.cpu,
            `engine ${figures.engine.cpu.toFixed(3)} cores (RSS ${figures.engine.rssMiB.toFixed(0)} MiB, ` +
            `PSS ${figures.engine.pssMiB.toFixed(0)} MiB); Chromium ${figures.chromium.cpu.toFixed(3)} cores in ` +
            `${figures.chromium.processes} processes (RSS ${figures.chromium.rssMiB.toFixed(0)} MiB, ` +
            `PSS ${figures.chromium.pssMiB.toFixed(0)} MiB)`);
      }
    }

    // Both sessions end with DELETE; a second DELETE finds nothing.
    for (const at of [pubAt, subAt, ...(opts.features ? [subOffAt] : [])]) {
      const r = at ? await http(port, 'DELETE', at) : { status: 0 };
      add(`DELETE ${at || '(no session)'}: 200`, r.status === 200, `${r.status}`);
    }
    const gone = pubAt ? await http(port, 'DELETE', pubAt) : { status: 0 };
    add('a session ended before: 404', gone.status === 404, `${gone.status}`);
    result = report(`whip/whep ${opts.codec}${big ? (opts.features ? ' features bench' : ' bench') : ''}`, list);
  } catch (err) {
    console.error(`whip interop: ${err.stack || err}`);
  } finally {
    if (context2) await context2.close().catch(() => {});
    if (userDataDir2) rmSync(userDataDir2, { recursive: true, force: true });
    await cleanUp({ peer: stage && stage.peer, context, server, userDataDir });
  }
  process.exit(result);
}

main();
