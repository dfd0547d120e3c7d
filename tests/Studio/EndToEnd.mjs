// End-to-end: `vyrsim studio` on the example game, its page in the system's headless chromium.
// Usage: node EndToEnd.mjs VYRSIM WEB_DIR OUT_DIR (WEB_DIR: Studio/web, where npm ci installed its modules)
// Exits 77 (skipped, saying why) when chromium or playwright-core is missing.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [vyrsim, web, out] = process.argv.slice(2).map((p) => path.resolve(p));
const chromium = process.env.VYR_CHROMIUM || '/usr/bin/chromium';
function skip(why) { console.log(`skipped: ${why}`); process.exit(77); }
if (!existsSync(chromium)) skip(`no chromium at ${chromium}`);
let playwright;
try { playwright = createRequire(path.join(web, 'package.json'))('playwright-core'); }
catch { skip(`playwright-core is not installed in ${web} (scripts/setup.sh runs npm ci there)`); }

mkdirSync(out, { recursive: true });
const deadline = Date.now() + 45000;
function check(ok, what) { if (!ok) throw new Error(what); console.log(`ok: ${what}`); }
async function until(what, test, ms = 8000) {
  const end = Math.min(Date.now() + ms, deadline);
  for (;;) {
    const value = await test();
    if (value) { console.log(`ok: ${what}`); return value; }
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const game = spawn(vyrsim, ['studio', '--port', '0'], {
  env: { ...process.env, XDG_DOCUMENTS_DIR: path.join(out, 'documents') },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let printed = '';
game.stdout.on('data', (d) => { printed += d; });
game.stderr.on('data', (d) => process.stderr.write(d));
let exited = null;
game.on('exit', (code) => { exited = code; });

let browser;
let failed = false;
try {
  const address = await until('the studio prints its address', () => (printed.match(/VYR Studio: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/) || [])[1]);
  browser = await playwright.chromium.launch({
    executablePath: chromium,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--use-gl=swiftshader', '--enable-unsafe-swiftshader'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(address);
  await until('transforms stream in', () => page.evaluate(() => window.studio && window.studio.frames > 10));
  await until('the 3D canvas draws the skeletons', () => page.evaluate(() => window.studio.drawnPixels() > 500));
  const handAt = () => page.evaluate(() => window.studio.jointPosition(20, 'R_Hand'));
  const before = await handAt();
  check(before !== null, "the player's hand is in the streamed transforms");

  await page.fill('#console-input', 'vyr play Animations/Wave.glb 14');
  await page.press('#console-input', 'Enter');
  await until('the console says "Starting animation..."',
              () => page.evaluate(() => window.studio.consoleLines.includes('Starting animation...')));
  await until("the player's hand moves in the streamed transforms", async () => {
    const now = await handAt();
    return now && Math.hypot(now[0] - before[0], now[1] - before[1], now[2] - before[2]) > 0.1;
  });

  await page.selectOption('#actor', '20');
  const stop = page.locator('#panel button', { hasText: 'Stop Animation' });
  await until('the panel shows the player', async () => (await stop.count()) > 0);
  await stop.click();
  await until('"Stop Animation" lets the graph go (the player leaves the panel\'s list)', () => page.evaluate(() =>
    !window.studio.panel.some((w) => w.kind === 'list' && w.items.some((i) => i.includes('(00000014)')))));

  await page.locator('#files li', { hasText: 'Animations/Wave.glb' }).click();
  await until('the file browser says what the importer makes of a clip', () => page.evaluate(() =>
    /joints driven: \d+ of 59/.test(document.getElementById('file-info').textContent)));

  await page.fill('#console-input', 'vyr play Animations/IdleWave.bt 14');
  await page.press('#console-input', 'Enter');
  await until('the blend graph starts',
              () => page.evaluate(() => window.studio.consoleLines.filter((l) => l === 'Starting animation...').length >= 2));
  await page.locator('#files li', { hasText: 'Animations/IdleWave.bt' }).click();
  const slider = page.locator('#file-info input[data-variable="Blend"]');
  await until('the file browser shows the graph and its variable', async () => (await slider.count()) > 0);
  check(await page.locator('#file-info svg rect').count() >= 5, 'the graph is drawn');
  await until('the graph plays on the player', () => page.evaluate(async () => {
    const r = await fetch('/api/select', { method: 'POST', headers: { 'X-VYR-Token': window.VYR_TOKEN }, body: '{"actor":20}' });
    return r.ok;
  }));
  await slider.evaluate((e) => { e.value = '0.75'; e.dispatchEvent(new Event('change')); });
  await until('the variable reads back as set', () => page.evaluate(async () => {
    const r = await fetch('/api/variable', { method: 'POST', headers: { 'X-VYR-Token': window.VYR_TOKEN },
                                             body: JSON.stringify({ actor: 20, name: 'Blend' }) });
    const answer = await r.json();
    return r.ok && Math.abs(answer.value - 0.75) < 1e-4;
  }));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'studio.png') });
  console.log(`screenshot: ${path.join(out, 'studio.png')}`);
  await page.click('#quit');
  await until('the page\'s Quit ends the game', () => exited !== null, 8000);
  check(exited === 0, 'the game exits cleanly');
} catch (err) {
  failed = true;
  console.log(`FAILED: ${err.message}`);
} finally {
  if (browser) await browser.close();
  if (exited === null) game.kill('SIGINT');
}
process.exit(failed ? 1 : 0);
