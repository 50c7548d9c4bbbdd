// The recovery wizard against the real core: the test starts `vellarn --serve`
// from the build tree (VL_VELLARN names another binary) and runs the wizard on
// FAT and NTFS images made with the file systems' own tools, whose deleted
// files must come back byte for byte.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = process.env.VL_E2E_IMAGES || path.join(path.dirname(VELLARN), '..', 'e2e-wizard-images');
const LOCALES = ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id'];
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 800, height: 600 }];
// The commands the wizard needs from the core, one of each kind it sends.
const NEEDED = ['list_targets', 'probe_target', 'start_scan', 'list_candidates', 'check_destination', 'start_recover'];

const skip = realCoreSkip();
let run = { missing: [] };
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

/** The commands the core cannot answer: the shell says "command <name> not found". */
async function missingCommands(core) {
  const missing = [];
  for (const name of NEEDED) {
    const body = await core.invoke(name, {});
    // A command the dispatcher knows but nothing implements yet answers "not available".
    const unknown = typeof body.err === 'string' && body.err.startsWith('command ');
    const unbuilt = body.err && body.err.code === 'NOT_SUPPORTED' && body.err.detail === 'not available';
    if (unknown || unbuilt) missing.push(name);
  }
  return missing;
}

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_wizard_images.sh'), [IMAGES], { stdio: 'inherit' });
  run = await startCore();
  run.missing = await missingCommands(run);
});

after(async () => {
  if (run.stop) await run.stop();
});

/** Skips a test (with the reason) while the core lacks a command the wizard sends. */
function coreLacks(t) {
  if (!run.missing.length) return false;
  t.skip(`the core does not answer ${run.missing.join(', ')} yet`);
  return true;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]));
const shot = (page, name) => page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`) });
const waitHash = (page, hash, timeout = 60000) => page.waitForFunction((h) => location.hash === h, hash, { timeout });

async function open(hash, { locale = 'en', dark = false, viewport } = {}) {
  const r = await openPage(run.browser.context, `${run.url}#${hash}`, { locale, viewport });
  await r.page.emulateMedia({ colorScheme: dark ? 'dark' : 'light' });
  await booted(r.page);
  return r;
}

/** Image typed as a path, its safety check, the scan type: the scan starts. */
async function toScan(page, image, snap) {
  await page.fill('#image-path', image);
  await page.click('#image-path-use');
  await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
  if (snap) await snap('1-target');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/precheck');
  await page.waitForSelector('.risk-list');
  await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
  if (snap) await snap('2-precheck');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/mode');
  if (snap) await snap('3-mode');
  await page.click('#start-scan');
  await waitHash(page, '#/recover/scan');
  await page.waitForSelector('.progress-card');
}

/** A fresh empty folder under the images' folder: never the source's own files. */
function freshDest(tag) {
  const out = path.join(IMAGES, 'out');
  fs.mkdirSync(out, { recursive: true });
  return fs.mkdtempSync(path.join(out, `${tag}-`));
}

/**
 * From the results: everything shown selected, a system folder refused with
 * its reason, then the fresh folder `dest` accepted and the copies saved.
 * `snap(step)` runs at each screen worth a look.
 */
async function saveAll(page, dest, snap) {
  await page.click('#select-all');
  await page.waitForSelector('#to-destination:not([disabled])');
  await snap('5-results');
  await page.click('#to-destination');
  await waitHash(page, '#/recover/destination');
  await page.fill('#dest-input', '/usr/share');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-status .alert-danger');
  const refused = await page.evaluate(async () => (await import('/js/i18n.js')).t('destWarn.destination_system_folder'));
  assert.ok((await page.textContent('#dest-status')).includes(refused), refused);
  assert.equal(await page.isDisabled('#dest-start'), true);
  await snap('6-destination-refused');
  await page.fill('#dest-input', dest);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-start:not([disabled])');
  await snap('6-destination');
  await page.click('#dest-start');
  await waitHash(page, '#/recover/done', 300000);
  await page.waitForSelector('.outcome-tile');
  await snap('8-done');
}

for (const [name, dark] of [['fat.img', false], ['ntfs.img', true]]) {
  test(`real core, ${name}: the whole wizard recovers the deleted files byte for byte (${dark ? 'dark' : 'light'} theme)`, { skip, timeout: 600000 }, async (t) => {
    if (coreLacks(t)) return;
    if (!fs.existsSync(path.join(IMAGES, name))) {
      t.skip(fs.readFileSync(path.join(IMAGES, 'ntfs.skip'), 'utf8').trim());
      return;
    }
    const theme = dark ? 'dark' : 'light';
    const tag = `real-${name.replace('.img', '')}`;
    // FAT runs in the light theme, NTFS in the dark one: every step is shot in both.
    const snap = (step) => shot(page, `${tag}-${step}-${theme}`);
    const { page, errors, outside } = await open('/recover/target', { dark });
    assert.equal(await page.isVisible('#demo-banner'), false, 'the real shell shows no demo banner');
    await toScan(page, path.join(IMAGES, name), snap);
    await snap('4-scan');
    await waitHash(page, '#/recover/results', 300000);
    await page.waitForSelector('.vt-row[aria-selected]');
    // Only deleted files are listed at first; the originals are all among them.
    const originals = fs.readdirSync(path.join(IMAGES, 'originals', name));
    const shown = await page.$$eval('.vt-row .vt-name', (els) => els.map((e) => e.textContent));
    for (const f of originals) assert.ok(shown.some((s) => s.includes(f)), `${name}: ${f} is listed (${shown.join(', ')})`);
    // Filter by name, preview the one row left.
    const text = originals.find((f) => /\.(txt|jpg)$/.test(f));
    await page.fill('input[type="search"]', text);
    await page.waitForFunction((n) => {
      const rows = [...document.querySelectorAll('.vt-row .vt-name')];
      return rows.length === 1 && rows[0].textContent.includes(n);
    }, text);
    await page.click('.vt-row >> nth=0 >> .vt-name');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.preview-pane:not([hidden]) .preview-title');
    await page.waitForSelector(/\.jpg$/.test(text) ? '.preview-media img' : '.preview-media .preview-text');
    await snap('5-preview');
    await page.fill('input[type="search"]', '');
    await page.waitForFunction((n) => document.querySelectorAll('.vt-row .vt-name').length >= n, originals.length);
    const dest = freshDest(name);
    await saveAll(page, dest, snap);
    const want = originals.map((f) => sha256(path.join(IMAGES, 'originals', name, f)));
    const got = new Set(walk(dest).map(sha256));
    for (const [i, h] of want.entries()) assert.ok(got.has(h), `${name}: ${originals[i]} came back byte for byte`);
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('real core: a running scan is cancelled and what it found is offered', { skip, timeout: 300000 }, async (t) => {
  if (coreLacks(t)) return;
  const { page, errors } = await open('/recover/target');
  await toScan(page, path.join(IMAGES, 'big.img'));
  await page.click('.progress-actions .btn-ghost >> text=Cancel');
  await page.waitForSelector('.dialog');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('.progress-end .alert-info', { timeout: 60000 });
  assert.match(await page.textContent('.progress-end'), /Scan cancelled/);
  assert.equal(new URL(page.url()).hash, '#/recover/scan');
  await shot(page, 'real-cancelled-light');
  // What the cancelled scan found stays open to review.
  await page.click('#view-results');
  await page.waitForSelector('.results-header');
  assert.match(await page.textContent('.wizard-body'), /cancelled before it finished/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('real core: every step in all 12 languages at 1280x800 and 800x600 without missing texts or overflowing buttons', { skip, timeout: 900000 }, async (t) => {
  if (coreLacks(t)) return;
  const problems = [];
  for (const locale of LOCALES) {
    const { page, errors } = await open('/recover/target', { locale });
    assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
    const check = async (where) => {
      for (const viewport of VIEWPORTS) {
        await page.setViewportSize(viewport);
        // The sidebar folds or unfolds with a transition once the media query
        // reports the new width (a frame later): measure the settled layout.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'));
        const found = await layoutProblems(page, { rawCodes: true });
        for (const f of found) problems.push(`${locale} ${viewport.width}x${viewport.height} ${where}: ${f}`);
      }
    };
    await toScan(page, path.join(IMAGES, 'fat.img'), check);
    await check('scan');
    await waitHash(page, '#/recover/results', 300000);
    await page.waitForSelector('.vt-row[aria-selected]');
    await saveAll(page, freshDest(`lang-${locale}`), check);
    for (const route of ['/home', '/tasks', '/settings']) {
      await page.evaluate((r) => (location.hash = `#${r}`), route);
      await page.waitForFunction((r) => document.querySelector(`[data-screen="${r.slice(1)}"]`), route);
      await page.waitForFunction(() => !document.querySelector('#main .spinner'));
      await check(route);
    }
    problems.push(...errors.map((e) => `${locale}: ${e}`));
    await page.close();
  }
  assert.deepEqual(problems, []);
});
