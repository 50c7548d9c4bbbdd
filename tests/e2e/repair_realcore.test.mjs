// The repair screen against the real core (`vellarn --serve` from the build tree, VL_VELLARN
// names another binary), in English and German, on files damaged by
// tests/fixtures/make_repair_screen_files.sh: a photo cut short is inspected and repaired
// (djpeg decodes the copy), a recording cut before its movie box points to the reference card
// and is rebuilt from a recording of the same settings (ffmpeg decodes the copy), and a
// reference of another resolution is refused with its hint. The browser shell asks for paths
// with prompts, which the test answers.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const FILES = path.join(path.dirname(VELLARN), '..', 'e2e-repair-files');
const LOCALES = JSON.parse(fs.readFileSync(path.join(REPO, 'ui/locales/en.json'), 'utf8'));
const TEXTS = {
  en: LOCALES,
  de: JSON.parse(fs.readFileSync(path.join(REPO, 'ui/locales/de.json'), 'utf8')),
};

const skip = realCoreSkip();
let run = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

before(async () => {
  if (skip) return;
  execFileSync('sh', [path.join(REPO, 'tests/fixtures/make_repair_screen_files.sh'), FILES], { stdio: 'inherit' });
  run = await startCore();
});

after(async () => {
  if (run.stop) await run.stop();
});

/** Opens the screen; every prompt of the shell takes the next of the queued answers. */
async function openRepair(locale) {
  const opened = await openPage(run.browser.context, `${run.url}#/repair`, { locale });
  const answers = [];
  opened.page.on('dialog', (d) => (answers.length ? d.accept(answers.shift()) : d.dismiss()));
  await booted(opened.page);
  await opened.page.waitForSelector('#repair-drop');
  return { ...opened, answers };
}

/** What looks broken on the page, but for the engine's id ("repair.jpeg"), which is shown as sent. */
async function problems(page) {
  return (await layoutProblems(page, { rawCodes: true })).filter((p) => !/^missing text repair\.[a-z0-9]+$/.test(p));
}

const outDir = (name) => {
  const dir = path.join(run.work, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

for (const locale of ['en', 'de']) {
  const tx = TEXTS[locale];

  test(`real core, repair screen (${locale}): a photo cut short is inspected and repaired into a new copy`, { skip, timeout: 180000 }, async () => {
    const { page, errors, outside, answers } = await openRepair(locale);
    const dest = outDir(`photo-${locale}`);
    const damaged = path.join(FILES, 'cut.jpg');
    const before = fs.readFileSync(damaged);

    answers.push(damaged);
    await page.click('#repair-choose');
    await page.waitForSelector('.repair-report', { timeout: 60000 });
    assert.ok((await page.textContent('.repair-report .problems')).includes(tx.issue.jpeg.missing_eoi));
    assert.equal(await page.textContent('#inspect-h'), 'cut.jpg');
    assert.equal(await page.locator('.use-reference').count(), 0);

    answers.push(dest);
    await page.click('#repair-create');
    await page.waitForSelector('#fix-h', { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'fix-h');
    const result = await page.textContent('.repair-result');
    assert.ok(result.includes(tx.repair.result.notice));
    assert.ok(result.includes(tx.outcome.PartiallyRecovered.label), 'a photo cut short is only partly there');
    assert.match(result, /cut\.repaired\.jpg/);
    const copy = path.join(dest, 'cut.repaired.jpg');
    // djpeg decodes the copy to the photo's size; the lost rows only earn a warning (status 2).
    const djpeg = spawnSync('djpeg', ['-pnm', copy], { maxBuffer: 64 << 20 });
    assert.ok(djpeg.status === 0 || djpeg.status === 2, String(djpeg.stderr));
    assert.match(djpeg.stdout.subarray(0, 20).toString('latin1'), /^P6\s+800 600/);
    assert.deepEqual(fs.readFileSync(damaged), before, 'the damaged file is only read');

    // The identify card names what the file really is.
    answers.push(damaged);
    await page.click('#identify-choose');
    await page.waitForSelector('.identification', { timeout: 60000 });
    assert.match(await page.textContent('.identification .signatures'), /JPG/);

    assert.deepEqual(await problems(page), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-repair-photo-${locale}.png`), fullPage: true });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`real core, repair screen (${locale}): a recording without its movie box is rebuilt from a reference, one of another resolution is refused`, { skip, timeout: 180000 }, async () => {
    const { page, errors, outside, answers } = await openRepair(locale);
    const clip = path.join(FILES, 'clip.mp4');

    // The diagnosis points to the reference card and offers no repair of its own.
    answers.push(clip);
    await page.click('#repair-choose');
    await page.waitForSelector('.repair-report', { timeout: 60000 });
    assert.ok((await page.textContent('.repair-report .problems')).includes(tx.issue.mp4.moov_missing));
    assert.ok((await page.textContent('.repair-report .notes')).includes(tx.issue.mp4.reference_repair_possible));
    assert.equal(await page.locator('.use-reference').count(), 1);
    assert.equal(await page.locator('#repair-create').count(), 0);

    // The same file twice is not a pair.
    for (const p of [clip, clip]) answers.push(p);
    await page.click('#ref-damaged-browse');
    await page.click('#ref-reference-browse');
    await page.waitForSelector('#ref-same .alert');
    assert.equal(await page.textContent('#ref-same'), tx.refRepair.sameFile);
    assert.equal(await page.isDisabled('#ref-create'), true);

    answers.push(path.join(FILES, 'clip_ref.mp4'));
    await page.click('#ref-reference-browse');
    await page.waitForFunction(() => !document.querySelector('#ref-create').disabled);
    assert.equal(await page.locator('#ref-same .alert').count(), 0);
    const dest = outDir(`video-${locale}`);
    answers.push(dest);
    await page.click('#ref-create');
    await page.waitForSelector('#ref-fix-h', { timeout: 120000 });
    const result = await page.textContent('#ref-result');
    assert.match(result, /clip\.repaired\.mp4/);
    assert.ok(result.includes(tx.repairAction.mp4.rebuilt_from_reference));
    const copy = path.join(dest, 'clip.repaired.mp4');
    const decodeErrors = execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', copy, '-f', 'null', '-'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(decodeErrors, '');
    assert.equal(await page.isDisabled('#ref-create'), false);

    // A reference recorded at another resolution: the hint, the error and the button again.
    answers.push(path.join(FILES, 'large.mp4'));
    await page.click('#ref-damaged-browse');
    answers.push(path.join(FILES, 'inband_ref.mp4'));
    await page.click('#ref-reference-browse');
    answers.push(outDir(`refused-${locale}`));
    await page.click('#ref-create');
    await page.waitForSelector('#ref-result .error-panel', { timeout: 120000 });
    assert.equal(await page.textContent('#ref-result .ref-hint'), tx.refRepair.err.mp4.reference_incompatible);
    assert.equal(await page.isDisabled('#ref-create'), false);
    assert.deepEqual(fs.readdirSync(path.join(run.work, `refused-${locale}`)), []);

    assert.deepEqual(await problems(page), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-repair-video-${locale}.png`), fullPage: true });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// Dropping a file: the desktop window's drop carries the file's address, which is inspected
// where it lies; a browser's carries the bytes only, and the page says to type the path.
test('real core, repair screen: a dropped file address is inspected; a drop without one says what to do', { skip, timeout: 180000 }, async () => {
  const { page, errors } = await openRepair('en');
  const damaged = path.join(FILES, 'cut.jpg');
  const drop = (uriList) =>
    page.evaluate((list) => {
      const dt = new DataTransfer();
      if (list) dt.setData('text/uri-list', list);
      else dt.items.add(new File(['x'], 'cut.jpg', { type: 'image/jpeg' }));
      document.getElementById('repair-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, uriList);
  await drop(null);
  await page.waitForSelector('#repair-drop-note .alert');
  assert.match(await page.textContent('#repair-drop-note'), /does not say where this file is/);
  await drop(`file://${damaged.split('/').map(encodeURIComponent).join('/')}`);
  await page.waitForSelector('.repair-report', { timeout: 60000 });
  assert.equal(await page.textContent('#inspect-h'), 'cut.jpg');
  assert.equal(await page.locator('#repair-drop-note .alert').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

// A text file named as a photo: the report says it is not a JPEG, not that its damage is
// beyond repair.
test('real core, repair screen: a text file named .jpg is not called damaged beyond repair', { skip, timeout: 180000 }, async () => {
  const { page, errors, answers } = await openRepair('en');
  const text = path.join(run.work, 'notes.jpg');
  fs.writeFileSync(text, 'Shopping list\n- bread\n- milk\n- apples\n'.repeat(20));
  answers.push(text);
  await page.click('#repair-choose');
  await page.waitForSelector('.repair-report', { timeout: 60000 });
  const report = await page.textContent('.repair-report');
  assert.ok(report.includes(LOCALES.issue.jpeg.not_a_jpeg), report);
  assert.ok(report.includes(LOCALES.repair.report.notAJpegBody), report);
  assert.ok(!report.includes(LOCALES.repair.report.notRepairableBody), report);
  assert.equal(await page.locator('#repair-create').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
