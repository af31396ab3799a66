// What the interop drivers share: Chromium's flags and launch, the page's
// server, a sleep, and the engine side's process (a peer program speaking one
// JSON object per line on its stdin and stdout).
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection',
];

// The release's FlexFEC-03 offered, sent and received by Chromium.
export const FLEXFEC_FIELD_TRIALS =
  '--force-fieldtrials=WebRTC-FlexFEC-03/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/';

// For calls with media: the fake camera and microphone granted without a
// prompt, and playback started without a user gesture.
export const MEDIA_CHROMIUM_FLAGS = [
  ...CHROMIUM_FLAGS, '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

// Headless Chromium with the media flags (and `extraArgs`) in a profile at
// `userDataDir`, its audio not muted (the peers' checks hear it).
export function launchAudibleChromium(executablePath, userDataDir, timeout, extraArgs = []) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath, headless: true, args: [...MEDIA_CHROMIUM_FLAGS, ...extraArgs],
    ignoreDefaultArgs: ['--mute-audio'], timeout,
  });
}

const here = dirname(fileURLToPath(import.meta.url));

// The pattern's counter reader, for the pages that read the engine's video.
export const PATTERN_COUNTER = readFileSync(join(here, 'pattern_counter.js'), 'utf8');

// The shared test page (page.html) with the counter reader inlined.
export function readPage() {
  return readFileSync(join(here, 'page.html'), 'utf8').replace('/* pattern_counter.js */', PATTERN_COUNTER);
}

// An HTTP server on a free port of 127.0.0.1 answering every request with
// `html`; resolves once it listens.
export function servePage(html) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// How long a running peer may take to answer a figures request.
export const FIGURES_WAIT_MS = 5000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls the page's and the peer's figures every 100 ms until both report
// "connected", the peer answers nothing, or `connectMs` passes; the last
// figures of each side (`e` null when the peer answered nothing).
export async function waitBothConnected(page, peer, connectMs) {
  const connectBy = Date.now() + connectMs;
  let c; let e;
  for (;;) {
    c = await page.evaluate(() => window.vela.figures());
    e = await peer.figures();
    if (!e || (c.connectionState === 'connected' && e.connectionState === 'connected')) break;
    if (Date.now() > connectBy) break;
    await sleep(100);
  }
  return { c, e };
}

// A driver's --name=value arguments over `defaults` (--relay-delay-ms sets
// relayDelayMs; numbers where the default is a number); --peer is required.
export function parseDriverArgs(argv, defaults) {
  const opts = { peer: null, chromium: '/usr/bin/chromium', ...defaults };
  for (const a of argv) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    const key = m[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!(key in opts)) throw new Error(`unknown option --${m[1]}`);
    opts[key] = typeof opts[key] === 'number' ? Number(m[2]) : m[2];
  }
  if (!opts.peer) throw new Error('--peer is required');
  return opts;
}

// Messages of type "ready" resolve `ready`, replies of type "figures" answer
// figures() in request order (null when none comes within FIGURES_WAIT_MS or
// the process ends first), everything else goes to `onMessage`. `args` are
// the program's arguments.
export class ProcessPeer {
  constructor(path, onMessage, args = []) {
    this.proc = spawn(path, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = null;
    this.waiters = [];
    this.ready = new Promise((resolve) => { this.onReady = resolve; });
    // A peer that is gone answers no figures request still waiting: once its
    // output is read to the end ('close' follows 'exit' then).
    const unanswered = () => { for (const w of this.waiters.splice(0)) w(null); };
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; this.onReady(null); });
    this.proc.on('close', unanswered);
    this.proc.on('error', (e) => { this.exited = { error: e.message }; this.onReady(null); unanswered(); });
    createInterface({ input: this.proc.stderr }).on('line', (l) => process.stderr.write(`[peer] ${l}\n`));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { process.stderr.write(`[peer stdout] ${line}\n`); return; }
      if (msg.type === 'ready') this.onReady(msg);
      else if (msg.type === 'figures') { const w = this.waiters.shift(); if (w) w(msg); }
      else onMessage(msg);
    });
  }

  send(msg) { if (!this.exited) this.proc.stdin.write(`${JSON.stringify(msg)}\n`); }

  figures() {
    if (this.exited) return Promise.resolve(null);
    // A request that timed out keeps its slot, so that a late reply is not
    // taken for the next one.
    return new Promise((resolve) => {
      let settled = false;
      const done = (v) => { if (!settled) { settled = true; resolve(v); } };
      this.waiters.push(done);
      this.send({ type: 'figures' });
      setTimeout(() => done(null), FIGURES_WAIT_MS);
    });
  }

  async close() {
    this.send({ type: 'quit' });
    this.proc.stdin.end();
    for (let i = 0; i < 50 && !this.exited; i++) await sleep(100);
    if (!this.exited) this.proc.kill('SIGKILL');
  }
}

// Prints one line per check and a summary; the exit status of the run.
export function report(tag, list, maxDetail = Infinity) {
  for (const x of list) console.log(`  ${x.ok ? 'PASS' : 'FAIL'} ${x.name}: ${x.detail.slice(0, maxDetail)}`);
  const failed = list.filter((x) => !x.ok).length;
  console.log(`${tag}: ${list.length - failed} of ${list.length} checks passed`);
  return failed ? 1 : 0;
}

// What a run leaves behind: the peer process, the browser, the page server
// and the browser's profile directory.
export async function cleanUp({ peer, context, server, userDataDir }) {
  if (peer) await peer.close().catch(() => {});
  if (context) await context.close().catch(() => {});
  server.close();
  rmSync(userDataDir, { recursive: true, force: true });
}

// One HTTP exchange with the media server's endpoint.
export function http(port, method, path, body, type = 'application/sdp') {
  return new Promise((resolve) => {
    const headers = body === undefined ? {} : { 'content-type': type, 'content-length': Buffer.byteLength(body) };
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers, timeout: 15000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text, location: res.headers.location || '' }));
    });
    req.on('error', (e) => resolve({ status: 0, body: e.message, location: '' }));
    req.on('timeout', () => req.destroy(new Error('timed out')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The stage's requests, answered by {"type":"reply","id"}.
export class Stage {
  constructor(path) {
    this.next = 1;
    this.waiting = new Map();
    this.skip = null;
    this.peer = new ProcessPeer(path, (msg) => {
      if (msg.type === 'skip' || msg.type === 'error') this.skip = msg;
      else if (msg.type === 'reply' && this.waiting.has(msg.id)) { this.waiting.get(msg.id)(msg); this.waiting.delete(msg.id); }
    });
  }
  call(op, args = {}, timeoutMs = 30000) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.peer.send(Object.assign({ id, op }, args));
      setTimeout(() => { if (this.waiting.delete(id)) resolve(null); }, timeoutMs);
    });
  }
}

// The engine's ICE skips loopback interfaces, the namespace's only one: a
// veth pair `name`0/`name`1 of the namespace's own with a second
// loopback-range address gives it a network (nothing leaves the namespace).
// Null when made, else why not.
export function addEngineNetwork(name, address = '127.0.0.2/32') {
  const steps = [['link', 'add', `${name}0`, 'type', 'veth', 'peer', 'name', `${name}1`],
                 ['addr', 'add', address, 'dev', `${name}0`],
                 ['link', 'set', `${name}0`, 'up'], ['link', 'set', `${name}1`, 'up']];
  for (const args of steps) {
    const r = spawnSync('ip', args, { encoding: 'utf8' });
    if (r.status !== 0) return `ip ${args.join(' ')}: ${(r.stderr || '').trim()}`;
  }
  return null;
}
