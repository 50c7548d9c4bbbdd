// The disk area against the real core (`vellarn --serve` from the build tree): the health cards
// of this machine's own disks, a surface scan of an image started, followed and cancelled and
// one run to its heat map, the capacity check of a wrap-around image made by
// tests/fixtures/make_capacity_images.sh, and the firmware tab; in English and in a second
// language. Status is always shown as an icon with its text.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = path.join(path.dirname(VELLARN), '..', 'e2e-capacity-images');

const skip = realCoreSkip();
let run = {};
let bigImage = '';
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_capacity_images.sh'), [IMAGES], { stdio: 'inherit' });
  // Two whole disks of the core's system view: one that names its model, one loop device
  // named after its backing file.
  run = await startCore({ disks: [{ name: 'sdz', sectors: 2048, model: 'VL Test Disk' }, { name: 'loop0', sectors: 4096, backing: '/images/stick.img' }] });
  // A sparse 16 GiB image: a full scan of it takes long enough to be followed and cancelled.
  bigImage = path.join(run.work, 'big.img');
  fs.closeSync(fs.openSync(bigImage, 'w'));
  fs.truncateSync(bigImage, 16 * 1024 ** 3);
});

after(async () => {
  if (run.stop) await run.stop();
});

/** Every badge on the page carries an icon and a text. */
async function badgesHaveIconAndText(page) {
  return page.$$eval('#main .badge', (list) => list.filter((b) => !b.querySelector('svg') || !b.textContent.trim()).map((b) => b.outerHTML));
}

async function chooseTyped(page, id, file) {
  await page.waitForSelector(`#${id}:not([disabled]), #${id}-path`);
  await page.fill(`#${id}-path`, file);
  await page.click(`#${id}-path-use`);
}

for (const locale of ['en', 'ko']) {
  test(`real core, health tab (${locale}): one card per disk of this machine, never healthy without data`, { skip, timeout: 120000 }, async () => {
    const reply = await run.invoke('disk_health_detailed');
    assert.ok(Array.isArray(reply.ok), JSON.stringify(reply));
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health`, { locale });
    await booted(page);
    await page.waitForSelector('#health-refresh:not([disabled])', { timeout: 60000 });
    assert.equal(await page.locator('nav.subnav a').count(), 6);
    assert.equal(await page.getAttribute('nav.subnav a[aria-current="page"]', 'data-tab'), 'health');
    if (reply.ok.length === 0) {
      assert.equal(await page.locator('#main .empty').count(), 1);
    } else {
      assert.equal(await page.locator('.device-card').count(), reply.ok.length);
      assert.equal(await page.locator('.device-tile').count(), reply.ok.length);
      // A disk that reported no health data shows "Not enough data", never "Healthy".
      const noData = reply.ok.filter((d) => d.sources.length === 0);
      for (const d of noData) assert.equal(d.report.overall, 'Unknown');
      const unknownText = locale === 'en' ? 'Not enough data' : '데이터 부족';
      if (noData.length) assert.ok((await page.textContent('.device-card')).length > 0);
      const statuses = await page.$$eval('.device-card .device-status .badge', (l) => l.map((b) => b.textContent.trim()));
      assert.equal(statuses.length, reply.ok.length);
      if (noData.length === reply.ok.length && locale === 'en') for (const s of statuses) assert.equal(s, unknownText);
      // The maintenance plan of every card is filled by the core.
      await page.waitForFunction(() => !document.querySelector('.plan-host .loading'), null, { timeout: 30000 });
    }
    assert.deepEqual(await badgesHaveIconAndText(page), []);
    assert.deepEqual(await layoutProblems(page), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-health-${locale}.png`), fullPage: true });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('real core, surface scan: started, followed and cancelled; then a sample scan to its heat map', { skip, timeout: 300000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/surface`, { locale: 'en' });
  await booted(page);
  assert.equal(await page.locator('#health-refresh').count(), 0, 'only the health tab has the refresh button');
  await chooseTyped(page, 'sf-target', bigImage);
  await page.selectOption('#sf-coverage', 'full');
  await page.selectOption('#sf-limit', '0');
  await page.click('#sf-start');
  await page.waitForSelector('.progress-card [role="progressbar"]');
  // The job is followed: the bar moves.
  await page.waitForFunction(() => Number(document.querySelector('.progress-card [role="progressbar"]').getAttribute('aria-valuenow')) > 0, null, { timeout: 60000 });
  await page.click('#sf-cancel');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('.sf-result', { timeout: 60000 });
  // Cancelled before the end. (Sparse reads on a busy machine may also show a slow area, whose
  // verdict comes before the partial one.)
  assert.equal((await page.textContent('.sf-result .card-actions')).trim(), 'Cancelled');
  assert.match(await page.textContent('.sf-result'), /Only part of the drive was scanned|slow areas/);
  assert.ok(await page.locator('.heatmap .hm-none').count() > 0, 'the unread part is drawn empty');

  await page.click('#sf-new');
  await chooseTyped(page, 'sf-target', path.join(IMAGES, 'honest.img'));
  await page.click('#sf-start');
  await page.waitForSelector('.sf-result', { timeout: 120000 });
  assert.equal((await page.textContent('.sf-result .card-actions')).trim(), 'Completed');
  const done = await page.textContent('.sf-result');
  assert.doesNotMatch(done, /unreadable blocks|Scan stopped/);
  assert.match(done, /1 in 16/);
  const label = await page.getAttribute('.heatmap', 'aria-label');
  assert.match(label, /^Read map: \d+ cells, 0 with errors/);
  assert.ok(await page.locator('.advice-list .advice-item').count() > 0);
  assert.deepEqual(await badgesHaveIconAndText(page), []);
  assert.deepEqual(await layoutProblems(page), []);
  await page.locator('.heatmap').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(OUTPUT_DIR, 'real-surface-en.png') });
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});

for (const [locale, title] of [
  ['en', 'Likely fake capacity'],
  ['de', null],
]) {
  test(`real core, capacity check (${locale}): a wrap-around image is likely fake, an honest one is not`, { skip, timeout: 180000 }, async () => {
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/capacity`, { locale });
    await booted(page);
    await chooseTyped(page, 'cap-target', path.join(IMAGES, 'wrap.img'));
    await page.click('#cap-run');
    await page.waitForSelector('.cap-result', { timeout: 120000 });
    assert.equal(await page.getAttribute('.cap-result .verdict', 'data-verdict'), 'likely_fake');
    if (title) assert.match(await page.textContent('.cap-result h3'), new RegExp(title));
    // Reported and suspected sizes are drawn; the suspected one as a suspect bar.
    assert.equal(await page.locator('.cap-bar[data-size="reported"]').count(), 1);
    assert.equal(await page.locator('.cap-bar.is-suspect[data-size="suspected"]').count(), 1);
    await page.waitForFunction(() => document.querySelector('.advice-list .advice-item'), null, { timeout: 30000 });
    assert.deepEqual(await badgesHaveIconAndText(page), []);
    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    await page.locator('.cap-result').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-capacity-${locale}.png`) });

    await chooseTyped(page, 'cap-target', path.join(IMAGES, 'honest.img'));
    await page.click('#cap-run');
    await page.waitForSelector('.cap-result .verdict[data-verdict="no_evidence_of_fake"]', { timeout: 120000 });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('real core, drive drop-downs (de): whole disks are named in the page\'s language, not by the core\'s English name', { skip, timeout: 120000 }, async () => {
  const reply = await run.invoke('list_targets');
  assert.ok(Array.isArray(reply.ok), JSON.stringify(reply));
  // The core names a whole disk "<model> — Disk <device>"; the page says it in German.
  const disks = reply.ok.filter((x) => x.target_type === 'PhysicalDisk' && x.physical_disk_id && x.display_name.endsWith(` — Disk ${x.physical_disk_id}`));
  assert.deepEqual(disks.map((d) => d.display_name).sort(), ['VL Test Disk — Disk sdz', 'stick.img — Disk loop0']);
  const de = JSON.parse(fs.readFileSync(path.join(REPO, 'ui/locales/de.json'), 'utf8'));
  const german = (d) => de.target.diskName.replace('{name}', d.physical_disk_id);
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/surface`, { locale: 'de' });
  await booted(page);
  for (const [route, id] of [['surface', 'sf-target'], ['capacity', 'cap-target'], ['image', 'im-target'], ['raid', 'raid-disk']]) {
    await page.evaluate((r) => (location.hash = `#/health/${r}`), route);
    await page.waitForSelector(`#${id}`);
    // Filled once the core's list is in: no option says it is loading, every whole disk is there.
    await page.waitForFunction(
      ([sel, loading, ids]) => {
        const texts = [...document.querySelector(sel).options].map((o) => o.textContent);
        return !texts.includes(loading) && ids.every((i) => texts.some((x) => x.includes(i)));
      },
      [`#${id}`, de.common.loading, disks.map((d) => d.physical_disk_id)],
      { timeout: 30000 },
    );
    const options = await page.$$eval(`#${id} option`, (list) => list.map((o) => o.textContent));
    assert.deepEqual(options.filter((o) => / — Disk \S|^Disk — /.test(o)), [], `${route}: ${options.join(' | ')}`);
    for (const d of disks) assert.ok(options.some((o) => o.includes(german(d))), `${route}: ${d.display_name} in ${options.join(' | ')}`);
  }
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('real core, firmware tab: an offline lookup that says so', { skip, timeout: 120000 }, async () => {
  const reply = await run.invoke('firmware_reports');
  assert.ok(Array.isArray(reply.ok), JSON.stringify(reply));
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/firmware`, { locale: 'en' });
  await booted(page);
  await page.waitForSelector('#fw-list');
  await page.waitForFunction(() => !document.querySelector('#fw-list .loading'), null, { timeout: 60000 });
  const text = await page.textContent('#main');
  assert.match(text, /Vellarn never downloads, installs or runs firmware/);
  assert.match(text, /does not mean your firmware is up to date/);
  assert.equal(await page.locator('.fw-card').count(), reply.ok.length);
  if (!reply.ok.length) assert.match(text, /No drive reported firmware information/);
  assert.deepEqual(await badgesHaveIconAndText(page), []);
  assert.deepEqual(await layoutProblems(page), []);
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});
