// The recovery path as a new user walks it, on the real core (`vellarn --serve`, VL_VELLARN
// names another binary) with the FAT volume of tests/fixtures/make_wizard_images.sh: a
// mistyped image path, a reload on Results, a folder nothing can be written to, and a save
// where some files fail.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, OUTPUT_DIR, VELLARN, realCoreSkip, startCore, toScanMode, waitHash } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = path.join(path.dirname(VELLARN), '..', 'e2e-wizard-images');
const FAT = path.join(IMAGES, 'fat.img');

const skip = realCoreSkip();
let run = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });


// A folder in which not even root can create a file (chattr +i; needs an ext2/3/4 or similar
// file system under the test's work folder).
function lockedFolder(dir) {
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('chattr', ['+i', dir]);
  return dir;
}
const unlock = (dir) => execFileSync('chattr', ['-i', dir]);

// The desktop's opener as it answers without a desktop: xdg-open ends at once with status 3.
const FAILING_OPENER = path.join(IMAGES, 'failing-opener.sh');

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_wizard_images.sh'), [IMAGES], { stdio: 'inherit' });
  fs.writeFileSync(FAILING_OPENER, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  run = await startCore({ env: { VELLARN_OPENER_PATH: FAILING_OPENER } });
});

after(async () => {
  for (const d of run.locked || []) unlock(d);
  if (run.stop) await run.stop();
});

test('real core: a path that names nothing is its own error, not a failing disk', { skip, timeout: 120000 }, async () => {
  const { page, errors } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en' });
  await booted(page);
  await page.fill('#image-path', path.join(IMAGES, 'no-such-image.img'));
  await page.click('#image-path-use');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/precheck');
  await page.waitForSelector('.error-title');
  const text = await page.textContent('#main');
  assert.match(text, /The source was not found/);
  assert.doesNotMatch(text, /could not be read|imaging it first/);
  // Nothing was looked at: the step does not say it was.
  assert.doesNotMatch(await page.innerText('#main'), /We looked at the source/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('real core: the language the page shows is the one the core keeps for its reports', { skip, timeout: 120000 }, async () => {
  for (const locale of ['de', 'en']) {
    const { page, errors } = await openPage(run.browser.context, `${run.url}#/home`, { locale });
    await booted(page);
    let language = null;
    for (let i = 0; i < 50 && language !== locale; i++) {
      language = (await run.invoke('get_settings')).ok.language;
      if (language !== locale) await page.waitForTimeout(100);
    }
    assert.equal(language, locale);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('real core: reload on Results, an unwritable folder, a save with failures told as such', { skip, timeout: 600000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en' });
  await booted(page);
  await toScanMode(page, FAT);
  // PhotoRec is installed on this machine: the core finds it and the page says so.
  const info = (await run.invoke('app_info')).ok;
  assert.ok(info.engines.some((e) => e.engine_id === 'adapter.photorec' && e.available), 'photorec is installed (testdisk)');
  assert.match(await page.textContent('#main'), /External tools found: .*PhotoRec \(optional\)/);
  assert.doesNotMatch(await page.textContent('#main'), /No external tools are installed/);
  await page.click('#start-scan');
  await waitHash(page, '#/recover/results', 300000);
  await page.waitForSelector('.vt-row');

  // A quick sort and then a search: the count is the search's, never the sort's.
  await page.click('.vt-head button >> nth=1');
  await page.fill('input[type="search"]', 'Letter');
  await page.waitForFunction(() => [...document.querySelectorAll('.vt-row')].every((r) => r.textContent.includes('Letter')));
  await page.waitForTimeout(1500);
  const rowsShown = await page.locator('.vt-row').count();
  assert.match(await page.textContent('.results-count'), new RegExp(`^${rowsShown} shown of `));

  // Choose the two deleted files by name.
  for (const name of ['Holiday', 'Letter']) {
    await page.fill('input[type="search"]', name);
    await page.waitForFunction((n) => [...document.querySelectorAll('.vt-row')].some((r) => r.textContent.includes(n)), name);
    await page.waitForFunction((n) => [...document.querySelectorAll('.vt-row')].every((r) => r.textContent.includes(n)), name);
    await page.click('.vt-row >> nth=0 >> input[type="checkbox"]');
  }

  // A reload brings the user back to Results with the scan and the choice intact.
  await page.reload();
  await booted(page);
  assert.equal(await page.evaluate(() => location.hash), '#/recover/results');
  await page.waitForSelector('.vt-row');
  await page.waitForSelector('#to-destination:not([disabled])');

  // Tasks: the scan belongs to this run of the program and can be opened.
  await page.evaluate(() => (location.hash = '#/tasks'));
  await page.waitForSelector('.job-row');
  const scanRow = await page.textContent('.job-row');
  assert.doesNotMatch(scanRow, /Earlier session/);
  assert.match(scanRow, /Open/);
  await page.click('.job-row .btn-secondary');
  await waitHash(page, '#/recover/results');
  await page.waitForSelector('#to-destination:not([disabled])');
  await page.click('#to-destination');
  await waitHash(page, '#/recover/destination');

  // A folder where nothing can be created is no destination.
  const locked = lockedFolder(path.join(run.work, 'locked'));
  run.locked = [locked];
  await page.fill('#dest-input', locked);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-status .alert-danger');
  assert.match(await page.textContent('#dest-status'), /No file can be created in this folder/);
  assert.doesNotMatch(await page.textContent('#dest-status'), /Safe destination/);
  assert.equal(await page.isDisabled('#dest-start'), true);
  assert.deepEqual(fs.readdirSync(locked), [], 'the probe leaves nothing behind');

  // A writable folder whose "image" folder is locked: the picture fails, the letter is saved.
  const out = path.join(run.work, 'out');
  fs.mkdirSync(out);
  run.locked.push(lockedFolder(path.join(out, 'image')));
  await page.fill('#dest-input', out);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-status .alert-ok');
  // The image and the folder share a volume: that is said as it is, safe since the image is
  // only read.
  assert.match(await page.textContent('#dest-status .alert-ok'), /same volume as the image file/);
  assert.doesNotMatch(await page.textContent('#dest-status'), /different disk from the source/);
  await page.check('input[name="dest-layout"][value="byType"]');
  await page.click('#dest-start');
  await waitHash(page, '#/recover/recovering');
  await page.waitForSelector('#view-done', { timeout: 120000 });
  await page.click('#view-done');
  await waitHash(page, '#/recover/done');
  await page.waitForSelector('#done-failures');
  assert.match(await page.textContent('#main h1'), /Saving finished with failures/);
  const failures = await page.textContent('#done-failures');
  assert.match(failures, /1 file could not be saved/);
  // By name, with the reason in plain sight.
  assert.match(failures, /Holiday at the lake\.jpg — This folder cannot be used/);
  await page.screenshot({ path: path.join(OUTPUT_DIR, 'real-recovery-failures.png') });

  // The saved letter carries its original modification time (FAT keeps two-second steps).
  const saved = execFileSync('find', [out, '-name', 'Letter to Anna.txt'], { encoding: 'utf8' }).trim();
  assert.ok(saved, 'the letter was saved');
  const original = fs.statSync(path.join(IMAGES, 'originals/fat.img/Letter to Anna.txt')).mtimeMs;
  assert.ok(Math.abs(fs.statSync(saved).mtimeMs - original) <= 2000, `${fs.statSync(saved).mtime} is the original ${new Date(original)}`);

  // Tasks: the save is not a plain success, and counts its files.
  await page.evaluate(() => (location.hash = '#/tasks'));
  await page.waitForSelector('.job-row');
  const rows = await page.$$eval('.job-row', (els) => els.map((e) => e.textContent));
  const recoverRow = rows.find((r) => /Completed with failures/.test(r));
  assert.ok(recoverRow, rows.join('\n'));
  assert.match(recoverRow, /2 files/);
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('real core: a source with no file system is scanned deep, a scan counts what its engines read, a failed opener is told', { skip, timeout: 300000 }, async () => {
  // 8 MiB of zeros holding one photo: no file system, something to find.
  const photo = fs.readFileSync(path.join(IMAGES, 'originals/fat.img/Holiday at the lake.jpg'));
  const bare = Buffer.alloc(8 << 20);
  photo.copy(bare, 1 << 20);
  const image = path.join(run.work, 'no-file-system.img');
  fs.writeFileSync(image, bare);
  const probe = (await run.invoke('probe_target', { req: { path: image } })).ok.probe;
  assert.equal(probe.supported, true, 'the signature search supports every source with bytes');
  assert.deepEqual(probe.filesystems, []);

  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en' });
  await booted(page);
  await page.fill('#image-path', image);
  await page.click('#image-path-use');
  await page.click('.wizard-footer .btn-primary');
  // The address changes at the click, before the checks' screen replaces the target step,
  // whose Next is enabled: the checks' answer is their list, shown as their Next is enabled.
  await waitHash(page, '#/recover/precheck');
  await page.waitForSelector('.risk-list', { timeout: 60000 });
  await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
  const rows = await page.$$eval('.check-row strong', (els) => els.map((e) => e.textContent));
  assert.ok(rows.includes('File system not recognized'), rows.join(' | '));
  assert.ok(!rows.includes('No risks detected'));
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/mode');
  const modes = await page.$$eval('.mode', (els) => els.map((m) => [m.dataset.value, m.getAttribute('aria-checked'), m.getAttribute('aria-disabled')]));
  assert.deepEqual(modes, [['Recommended', 'false', 'true'], ['MetadataFirst', 'false', 'true'], ['DeepSignature', 'true', null]]);
  assert.match(await page.textContent('#main'), /only the deep signature scan is available/);

  // With PhotoRec beside the carver, each reads the whole source: the count says so, whatever
  // engine reported last.
  await page.click('.engine-opt[data-value="Compatibility"]');
  await page.click('#start-scan');
  await waitHash(page, '#/recover/scan');
  await page.waitForSelector('#view-results', { timeout: 120000 });
  assert.equal(await page.textContent('.progress-card .card-sub'), 'no-file-system.img · Deep signature scan · Compatibility');
  const bytes = await page.$eval('.progress-card .stat', (e) => [e.querySelector('.stat-value').textContent, e.querySelector('.stat-sub').textContent]);
  const whole = await page.evaluate(async (n) => (await import('/js/i18n.js')).fmtBytes(n), bare.length);
  assert.deepEqual(bytes, [whole, `of ${whole}`]);

  // Windows File Recovery cannot run here: the engine card says so and offers no installation.
  await page.evaluate(() => (location.hash = '#/home'));
  await page.waitForSelector('.engine-row');
  const winfr = await page.$$eval('.engine-row', (rows) => rows.filter((r) => r.querySelector('strong').title === 'adapter.winfr').map((r) => r.textContent));
  assert.equal(winfr.length, 1);
  assert.match(winfr[0], /runs only on Windows/);
  assert.equal(await page.locator('[data-link="winfr"]').count(), 0);
  assert.doesNotMatch(winfr[0], /Optional|How to install/);

  // The desktop's opener failing is a failure, told with the reason.
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.click('#set-mail');
  await page.waitForSelector('.toast-danger');
  assert.match(await page.textContent('.toast-danger'), /No mail program could be started/);
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});
