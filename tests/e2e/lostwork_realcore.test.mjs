// The lost-work screens against the real core: `vellarn --serve` from the build tree with the
// folder that stands for a mounted Windows volume (tests/fixtures/make_lostwork_volume.sh).
// SystemDrive names that folder for the unsaved-work search and LOCALAPPDATA its user's cache
// folder for the thumbnails; the Recycle Bin screen is given the folder by the user. Each
// screen lists, previews, selects, checks a refused and an accepted destination, and copies,
// in English and in German. A destination in the temporary folder passes (the fixture's
// folder is on the same volume: a copy of read files may go there, with a note); one inside
// the folder of the volume, or inside a folder that was searched, is refused.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const FIXTURE = path.join(path.dirname(VELLARN), '..', 'fixtures', 'lostwork');
const VOL = path.join(FIXTURE, 'vol');
const ANN = path.join(VOL, 'Users', 'Ann');
const LOCALES = ['en', 'de', 'vi'];

const skip = realCoreSkip();
let run = {};
const dests = [];
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

function freshDest() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-lostwork-e2e-'));
  dests.push(d);
  return d;
}

/**
 * The list's column headers that do not show whole at 1024 and 1280 px: each is laid out by the
 * table's own column widths, whatever the face the system chose, so none is cut at any load.
 */
async function cutHeaders(page, table) {
  const cut = [];
  const viewport = page.viewportSize();
  for (const width of [1024, 1280]) {
    await page.setViewportSize({ width, height: 800 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = await page.$$eval(`${table} th`, (ths) => ths.filter((th) => th.scrollWidth > th.clientWidth + 1).map((th) => `${th.textContent} (${th.clientWidth}/${th.scrollWidth} px)`));
    cut.push(...found.map((f) => `${width} px: ${f}`));
  }
  await page.setViewportSize(viewport);
  return cut;
}

const texts = (locale) => JSON.parse(fs.readFileSync(path.join(REPO, 'ui/locales', `${locale}.json`), 'utf8'));

function walk(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else out.push(p);
  }
  return out.sort();
}

function snapshot(dir) {
  return walk(dir).map((p) => [p, fs.readFileSync(p).toString('base64')]);
}

before(async () => {
  if (skip) return;
  execFileSync('bash', [path.join(REPO, 'tests/fixtures/make_lostwork_volume.sh'), FIXTURE], { stdio: 'inherit' });
  run = await startCore({ env: { SystemDrive: VOL, LOCALAPPDATA: path.join(ANN, 'AppData', 'Local') } });
});

after(async () => {
  if (run.stop) await run.stop();
  for (const d of dests) fs.rmSync(d, { recursive: true, force: true });
});

async function checkDestination(page, input, dir) {
  await page.fill(input, dir);
  await page.press(input, 'Enter');
}

for (const locale of LOCALES) {
  const L = texts(locale);

  test(`real core, Recycle Bin (${locale}): a folder standing for a volume is listed, ticked and restored; the bin is unchanged`, { skip, timeout: 180000 }, async () => {
    const before = snapshot(path.join(VOL, '$Recycle.Bin'));
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recycle`, { locale });
    await booted(page);
    assert.equal(await page.textContent('h1.page-title'), L.recycle.title);
    await page.waitForSelector('#rb-vol:not([disabled])');
    // No Windows volume is mounted here: the user names the folder.
    await page.selectOption('#rb-vol', { label: L.recycle.otherFolder });
    await page.fill('#rb-vol-folder', VOL);
    await page.press('#rb-vol-folder', 'Enter');
    await page.waitForSelector('.recycle-table tbody tr');
    const rows = page.locator('.recycle-table tbody tr');
    assert.equal(await rows.count(), 6);
    // Newest first; the item without data cannot be ticked.
    assert.match(await rows.nth(0).textContent(), /report\.docx|notes\.txt/);
    const missing = page.locator('.recycle-table tbody tr.is-missing');
    assert.equal(await missing.count(), 1);
    assert.equal(await missing.locator('input[type=checkbox]').isDisabled(), true);
    assert.match(await missing.textContent(), /gone\.pdf/);
    assert.match(await page.textContent('#rb-summary'), /6/);
    assert.equal(await page.locator('#rb-list details').count(), 1); // the truncated record

    await page.check('.recycle-table thead input[type=checkbox]');
    assert.equal(await page.locator('.recycle-table tbody input:checked').count(), 5);
    assert.equal(await page.isDisabled('#rb-restore'), true, 'no destination yet');

    // Inside the folder that stands for the volume: the check refuses it (a folder source is
    // never written into), the restore stays off and nothing is written.
    const usersBefore = walk(path.join(VOL, 'Users')).length;
    await checkDestination(page, '#rb-dest', path.join(VOL, 'Users'));
    await page.waitForSelector('#rb-dest-status .alert-danger');
    assert.equal(await page.textContent('#rb-dest-status .alert-warn'), L.destWarn.destination_inside_scanned_folder);
    assert.equal(await page.isDisabled('#rb-restore'), true);
    assert.equal(walk(path.join(VOL, 'Users')).length, usersBefore);
    assert.equal(fs.existsSync(path.join(VOL, 'Users', 'C')), false);

    const dest = freshDest();
    await checkDestination(page, '#rb-dest', dest);
    await page.waitForSelector('#rb-dest-status .alert-ok');
    // The same volume as a folder source is allowed, and said so in the ok card itself (an ok
    // code is no warning).
    assert.ok((await page.textContent('#rb-dest-status .alert-ok')).includes(L.dest.okImage), 'the same-volume note of a folder source');
    assert.equal(await page.locator('#rb-dest-status .alert-warn').count(), 0);
    await page.waitForSelector('#rb-restore:not([disabled])');
    assert.equal((await page.textContent('#rb-restore')).trim(), L.recycle.restoreN.replace('{count}', '5'));
    await page.click('#rb-restore');
    await page.waitForSelector('#rb-items li', { timeout: 60000 });
    assert.equal(await page.locator('#rb-items li.is-restored').count(), 5);
    assert.equal(await page.textContent('#rbr-h'), L.recycle.result.title);

    const restored = fs.readFileSync(path.join(dest, 'C/Users/Ann/Documents/report.docx'));
    assert.deepEqual(restored, fs.readFileSync(path.join(VOL, '$Recycle.Bin/S-1-5-21-1111-2222-3333-1001/$RA1B2C3.docx')));
    assert.ok(fs.existsSync(path.join(dest, 'D/Photos/old.jpg')));
    assert.ok(fs.existsSync(path.join(dest, 'C/Users/Ann/Desktop/Project/sub/b.txt')));
    assert.deepEqual(snapshot(path.join(VOL, '$Recycle.Bin')), before, 'the Recycle Bin is only read');

    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    assert.deepEqual(await cutHeaders(page, '.recycle-table'), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-recycle-${locale}.png`), fullPage: true });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`real core, unsaved files (${locale}): found by program, previewed, filtered, copied; a gone file leads to the wizard`, { skip, timeout: 180000 }, async () => {
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/unsaved`, { locale });
    await booted(page);
    assert.equal(await page.textContent('h1.page-title'), L.unsaved.title);
    await page.waitForSelector('.unsaved-group', { timeout: 120000 });
    const groups = await page.$$eval('.unsaved-group', (els) => els.map((e) => e.dataset.app));
    for (const app of ['word', 'notepad', 'vscode', 'recent', 'windows_old']) assert.ok(groups.includes(app), `${app} in ${groups}`);
    // Program groups come in the fixed order.
    assert.ok(groups.indexOf('word') < groups.indexOf('notepad') && groups.indexOf('notepad') < groups.indexOf('recent'));

    // The Notepad tab's text in the preview.
    await page.click('.unsaved-group[data-app="notepad"] .us-preview >> nth=0');
    await page.waitForSelector('.dialog .preview-text, .dialog .alert');
    assert.ok((await page.textContent('.dialog .preview-text')).length > 0);
    await page.click('.dialog .btn-primary');

    // Shortcuts whose file is gone can never be ticked.
    const recentBox = page.locator('.unsaved-group[data-app="recent"] thead input[type=checkbox]');
    assert.equal(await recentBox.isDisabled(), true);

    // The program filter narrows the list; a selection survives it.
    await page.check('.unsaved-group[data-app="word"] thead input[type=checkbox]');
    const wordCount = await page.locator('.unsaved-group[data-app="word"] tbody input:checked').count();
    assert.ok(wordCount >= 1);
    await page.selectOption('#us-app', 'notepad');
    assert.deepEqual(await page.$$eval('.unsaved-group', (els) => els.map((e) => e.dataset.app)), ['notepad']);
    await page.check('.unsaved-group[data-app="notepad"] tbody input[type=checkbox] >> nth=0');
    await page.selectOption('#us-app', '');

    // Inside a folder that was searched: refused.
    await checkDestination(page, '#us-dest', path.join(ANN, 'AppData', 'Local', 'Temp'));
    await page.waitForSelector('#us-dest-status .alert-danger');
    assert.equal(await page.isDisabled('#us-restore'), true);
    const dest = freshDest();
    await checkDestination(page, '#us-dest', dest);
    await page.waitForSelector('#us-dest-status .alert-ok');
    // A copy on the searched volume is allowed, with its note as a warning.
    assert.equal(await page.locator('#us-dest-status .alert-warn').count(), 1);
    await page.waitForSelector('#us-restore:not([disabled])');
    await page.click('#us-restore');
    await page.waitForSelector('#us-items li', { timeout: 60000 });
    assert.equal(await page.locator('#us-items li').count(), wordCount + 1);
    assert.equal(await page.locator('#us-items li.is-failed').count(), 0);
    const written = walk(dest);
    assert.equal(written.length, wordCount + 1);
    assert.ok(written.some((p) => p.endsWith('.txt')), `the Notepad text among ${written}`);
    // The result is scrolled into view inside the page's pane: the window itself never moves.
    await page.waitForTimeout(600);
    assert.deepEqual(await page.evaluate(() => [document.scrollingElement.scrollTop, document.documentElement.scrollHeight <= innerHeight]), [0, true]);
    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    assert.deepEqual(await cutHeaders(page, '.unsaved-table'), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-unsaved-${locale}.png`), fullPage: true });

    // A shortcut whose file is gone offers the deleted-file scan of its drive.
    const scan = page.locator('.unsaved-group[data-app="recent"] .us-scan');
    assert.ok((await scan.count()) >= 1);
    await scan.first().click();
    await page.waitForFunction(() => location.hash === '#/recover/target');
    // The note names the drive that was chosen, found by what it is; the fixture's volume is a
    // folder that no listed drive holds as its own, so nothing is chosen and the note says so.
    await page.waitForSelector('#target-prefill .alert');
    const note = await page.textContent('#target-prefill .alert');
    const chosen = await page.locator('.target[aria-checked="true"] .target-name').allTextContents();
    const head = (key) => L.unsaved.prefill[key].split('{volume}')[0];
    if (chosen.length) assert.ok(note.includes(head('body')) && note.includes(chosen[0]), note);
    else assert.ok(note.includes(head('none')), note);
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`real core, thumbnails (${locale}): JPEG, PNG and BMP tiles drawn, enlarged, selected and saved`, { skip, timeout: 180000 }, async () => {
    const cache = path.join(ANN, 'AppData/Local/Microsoft/Windows/Explorer');
    const before = snapshot(cache);
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/thumbs`, { locale });
    await booted(page);
    assert.equal(await page.textContent('h1.page-title'), L.thumbs.title);
    await page.waitForSelector('.thumb-tile');
    const tiles = await page.locator('.thumb-tile').count();
    assert.ok(tiles >= 3);
    // Every tile's picture arrives, redrawn by the core.
    await page.waitForFunction((n) => document.querySelectorAll('.thumb-img.is-loaded img').length === n, tiles, { timeout: 60000 });
    assert.equal(await page.locator('.thumb-img.is-broken').count(), 0);
    await page.click('.thumb-img >> nth=0');
    await page.waitForSelector('.dialog .preview-media img');
    assert.equal(await page.textContent('.dialog .field-hint'), L.thumbs.lowRes);
    await page.click('.dialog .btn-primary');

    await page.check('#th-all');
    assert.equal(await page.locator('.thumb-tile input:checked').count(), tiles);
    const dest = freshDest();
    await checkDestination(page, '#th-dest', dest);
    await page.waitForSelector('#th-dest-status .alert-ok');
    await page.waitForSelector('#th-export:not([disabled])');
    await page.click('#th-export');
    await page.waitForSelector('#th-items li', { timeout: 60000 });
    assert.equal(await page.locator('#th-items li.is-restored').count(), tiles);
    assert.match(await page.textContent('#th-result'), new RegExp(L.thumbs.warn.thumbnails_are_low_resolution_copies.slice(0, 20)));
    const exts = walk(dest).map((p) => path.extname(p)).sort();
    for (const ext of ['.bmp', '.jpg', '.png']) assert.ok(exts.includes(ext), `${ext} in ${exts}`);
    assert.deepEqual(snapshot(cache), before, 'the cache files are only read');
    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-thumbs-${locale}.png`), fullPage: true });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
