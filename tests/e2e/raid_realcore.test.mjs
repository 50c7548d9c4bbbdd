// The virtual RAID screen against the real core: `vellarn --serve` from the build tree
// (VL_VELLARN names another binary) with two RAID 0 members striped from a FAT volume made by
// mkfs.fat (tests/fixtures/make_raid_members.sh). Detection proposes the layout, the set is
// defined as a virtual drive whose file system the core finds, and the drive goes to the wizard.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromiumAvailable, launch, openPage, booted, OUTPUT_DIR } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const BIN = process.env.VL_VELLARN || path.join(REPO, 'build/bin/vellarn');
const MEMBERS = path.join(path.dirname(BIN), '..', 'e2e-raid-members');

const skip = !chromiumAvailable() ? 'chromium is not installed (/usr/bin/chromium)' : fs.existsSync(BIN) ? false : `${BIN} is not built`;
const run = { shell: null, url: null, browser: null, work: null };
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

function readyLine(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => reject(new Error(`vellarn --serve did not start: exit ${code}\n${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
  });
}

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_raid_members.sh'), [MEMBERS], { stdio: 'inherit' });
  run.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-raid-realcore-'));
  const env = { ...process.env, HOME: run.work, XDG_DATA_HOME: path.join(run.work, 'data'), XDG_CONFIG_HOME: path.join(run.work, 'config') };
  run.shell = spawn(BIN, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  run.url = (await readyLine(run.shell)).url;
  run.browser = await launch();
});

after(async () => {
  if (run.browser) await run.browser.close();
  if (run.shell && run.shell.exitCode === null) {
    const gone = new Promise((r) => run.shell.once('exit', r));
    run.shell.kill('SIGTERM');
    await gone;
  }
  if (run.work) fs.rmSync(run.work, { recursive: true, force: true });
});

test('real core, virtual RAID: two members, the detected layout, the defined drive and its file system, handed to the wizard', { skip, timeout: 300000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/health/raid`, { locale: 'en' });
  await booted(page);
  assert.equal(await page.isVisible('#demo-banner'), false, 'the real shell shows no demo banner');
  await page.waitForSelector('#raid-members');
  const members = ['m0.img', 'm1.img'].map((m) => path.join(MEMBERS, m));
  for (const p of members) {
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
