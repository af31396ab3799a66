// Hands each offer to headless Chromium as a remote offer and writes back the
// answer Chromium makes and applies (or its error).
//
//   node sdp_utils_chromium.mjs <offers.json> <answers.json> <dir holding node_modules/playwright-core>
//
// offers.json: [{"name": ..., "sdp": ...}]; answers.json: [{"name", "answer"} or {"name", "error"}].
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [offersPath, answersPath, modulesDir] = process.argv.slice(2);
if (!offersPath || !answersPath || !modulesDir) {
  process.stderr.write('usage: sdp_utils_chromium.mjs <offers.json> <answers.json> <modules dir>\n');
  process.exit(2);
}
const { chromium } = createRequire(join(modulesDir, 'package.json'))('playwright-core');

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection',
];

const offers = JSON.parse(readFileSync(offersPath, 'utf8'));
const userDataDir = mkdtempSync(join(tmpdir(), 'vela-sdp-chromium-'));
let context = null;
let status = 1;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, timeout: 30000,
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (err) => process.stderr.write(`[chromium error] ${err.message}\n`));
  const answers = [];
  for (const offer of offers) {
    const result = await page.evaluate(async (sdp) => {
      const pc = new RTCPeerConnection();
      try {
        await pc.setRemoteDescription({ type: 'offer', sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        return { answer: pc.localDescription.sdp };
      } catch (e) {
        return { error: String(e) };
      } finally {
        pc.close();
      }
    }, offer.sdp);
    answers.push({ name: offer.name, ...result });
  }
  writeFileSync(answersPath, JSON.stringify(answers));
  status = 0;
} catch (e) {
  process.stderr.write(`sdp_utils_chromium: ${e.stack || e}\n`);
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(status);
