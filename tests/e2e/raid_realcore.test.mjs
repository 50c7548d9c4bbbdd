// The virtual RAID screen against the real core: `vellarn --serve` from the build tree
// (VL_VELLARN names another binary) with two RAID 0 members striped from a FAT volume made by
// mkfs.fat (tests/fixtures/make_raid_members.sh). Detection proposes the layout, the set is
// defined as a virtual drive whose file system the core finds, and the drive goes to the wizard.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const MEMBERS = path.join(path.dirname(VELLARN), '..', 'e2e-raid-members');

const skip = realCoreSkip();
let run = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_raid_members.sh'), [MEMBERS], { stdio: 'inherit' });
  run = await startCore();
});

after(async () => {
  if (run.stop) await run.stop();
});

test('real core, virtual RAID: two members, the detected layout, the defined drive and its file system, handed to the wizard', { skip, timeout: 300000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/raid`, { locale: 'en' });
  await booted(page);
  assert.equal(await page.isVisible('#demo-banner'), false, 'the real shell shows no demo banner');
  await page.waitForSelector('#raid-members');
  const members = ['m0.img', 'm1.img'].map((m) => path.join(MEMBERS, m));
  // The same path in another case is refused as a second member.
  for (const p of [...members, members[0].toUpperCase()]) {
    await page.fill('#raid-image-path', p);
    await page.click('#raid-image-use');
  }
  assert.equal(await page.locator('.raid-member').count(), 2);

  await page.click('#raid-detect');
  await page.waitForSelector('.raid-suggestion', { timeout: 120000 });
  // The best suggestion is the layout the members were striped with.
  const best = await page.textContent('.raid-suggestion >> nth=0');
  assert.match(best, /RAID 0/);
  await page.click('.raid-suggestion .btn-primary');

  await page.click('#raid-build');
  await page.waitForSelector('#raid-scan', { timeout: 120000 });
  // The core assembled the set and found the FAT volume on it.
  assert.match(await page.textContent('#main'), /RAIDVOL/);
  await page.screenshot({ path: path.join(OUTPUT_DIR, 'real-raid-light.png') });

  await page.click('#raid-scan');
  await page.waitForFunction(() => location.hash === '#/recover/precheck', null, { timeout: 60000 });
  await page.waitForSelector('.risk-list', { timeout: 60000 });
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});
