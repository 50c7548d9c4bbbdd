// The locked-drive card of the recovery wizard against the real core: `vellarn --serve`
// from the build tree (VL_VELLARN names another binary) with a real BitLocker To Go volume
// (tests/fixtures/extract_bitlocker_images.sh). The check step marks it locked; the unlock
// dialog tells a wrong password from a right one; the decrypt dialog writes the decrypted
// volume into a folder, and the wizard then scans that image.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const VOLUMES = path.join(path.dirname(VELLARN), '..', 'e2e-bitlocker');
const NAME = 'bitlk-togo-aes-cbc-128';

const skip = realCoreSkip();
let run = {};
let secrets = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

/** PW, RP and SHA256SUM of one section of images.conf. */
function section(conf, name) {
  const out = {};
  let inside = false;
  for (const line of fs.readFileSync(conf, 'utf8').split('\n')) {
    if (line.startsWith('[')) inside = line === `[${name}]`;
    else if (inside && line.includes('=')) out[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return out;
}

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/extract_bitlocker_images.sh'), [VOLUMES, NAME], { stdio: 'inherit' });
  secrets = section(path.join(VOLUMES, 'images.conf'), NAME);
  run = await startCore();
});

after(async () => {
  if (run.stop) await run.stop();
});

const shot = (page, name) => page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`) });
const waitHash = (page, hash, timeout = 60000) => page.waitForFunction((h) => location.hash === h, hash, { timeout });
const text = (page, key, vars) => page.evaluate(async ([k, v]) => (await import('/js/i18n.js')).t(k, v), [key, vars]);
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('real core, BitLocker: the locked card, unlock answers, decryption to an image and the scan of that image', { skip, timeout: 600000 }, async () => {
  const image = path.join(VOLUMES, `${NAME}.img`);
  const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-bitlk-out-'));
  try {
    const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en' });
    await booted(page);
    await page.fill('#image-path', image);
    await page.click('#image-path-use');
    await page.click('.wizard-footer .btn-primary');
    await waitHash(page, '#/recover/precheck');
    await page.waitForSelector('[data-role="bitlocker-card"]');
    assert.ok((await page.textContent('.risk-list')).includes(await text(page, 'risk.bit_locker_locked.title')));
    const marked = await page.evaluate(async () => (await import('/js/state.js')).state.wizard.target);
    assert.equal(marked.is_encrypted, true);
    assert.ok(marked.risk_flags.includes('bit_locker_locked'), marked.risk_flags.join());
    await shot(page, 'bitlocker-1-card-light');

    // Unlock: a wrong password is named as such; the right one passes the check, and where
    // this system cannot map the unlocked volume the answer points to decryption instead.
    await page.click('#bl-unlock');
    await page.waitForSelector('.dialog #bl-secret');
    assert.equal(await page.textContent('.dialog .dialog-title'), `Unlock ${NAME}.img`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'bl-secret');
    await page.click('.dialog .segmented .chip >> nth=1');
    assert.equal(await page.getAttribute('#bl-secret', 'type'), 'password');
    await page.fill('#bl-secret', 'not-the-password');
    await page.click('#bl-unlock-go');
    const wrong = await text(page, 'bitlocker.err.wrong_key');
    await page.waitForFunction((w) => document.querySelector('.dialog .alert-danger')?.textContent.includes(w), wrong, { timeout: 120000 });
    await page.fill('#bl-secret', secrets.PW);
    await page.click('#bl-unlock-go');
    // The core's system view (the harness's) has no device-mapper, whatever this machine has.
    const noMapper = await text(page, 'bitlocker.err.no_device_mapper');
    await page.waitForFunction((w) => document.querySelector('.dialog .alert-danger')?.textContent.includes(w), noMapper, { timeout: 120000 });
    await shot(page, 'bitlocker-2-unlock-light');
    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    await page.click('.dialog .btn-ghost');
    await page.waitForSelector('.dialog', { state: 'detached', timeout: 120000 });
    assert.equal(await page.inputValue('#bl-secret').catch(() => ''), '', 'the secret is gone with the dialog');

    // Decrypt: no folder is refused in the dialog; then the image is written and offered.
    await page.waitForSelector('#bl-decrypt');
    await page.click('#bl-decrypt');
    await page.waitForSelector('.dialog #bl-dec-key');
    await page.fill('#bl-dec-key', secrets.RP);
    // An image is named as it is, without the colon that follows a drive letter; the recovery
    // key (55 characters) shows whole in its field.
    assert.equal(await page.textContent('.dialog .dialog-title'), `Decrypt the damaged BitLocker volume ${NAME}.img`);
    assert.equal(secrets.RP.length, 55);
    const keyFits = await page.$eval('#bl-dec-key', (e) => e.scrollWidth <= e.clientWidth);
    assert.equal(keyFits, true, 'the recovery key fits its field');
    await page.click('#bl-dec-go');
    await page.waitForSelector('.dialog .alert-warn');
    assert.equal(await page.textContent('.dialog .alert-warn'), await text(page, 'bitlocker.decrypt.pickDest'));
    await page.fill('#bl-dec-dest', dest);
    await shot(page, 'bitlocker-3-decrypt-light');
    await page.click('#bl-dec-go');
    await page.waitForSelector('.dialog', { state: 'detached' });
    const job = await page.evaluate(async () => (await import('/js/state.js')).allJobs().find((j) => j.kind === 'decrypt'));
    assert.equal(job.label, `${NAME}.img → ${dest}`);
    assert.equal(job.targetPath, image);
    await page.waitForSelector('#bl-scan-image', { timeout: 300000 });
    const out = path.join(dest, `BitLocker-${NAME}-decrypted.img`);
    assert.ok((await page.textContent('[data-role="bitlocker-status"]')).includes(out));
    assert.equal(fs.statSync(out).size, fs.statSync(image).size);
    assert.equal(sha256(out), secrets.SHA256SUM);
    await shot(page, 'bitlocker-4-decrypted-light');

    // The decrypted image in a fresh wizard: no longer locked, scanned to its results.
    await page.click('#bl-scan-image');
    await waitHash(page, '#/recover/precheck');
    // The check step was on screen already: wait until it shows the decrypted image's findings.
    await page.waitForFunction((o) => document.querySelector('.wizard-body')?.textContent.includes(o), out, { timeout: 60000 });
    await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
    await page.waitForSelector('[data-role="bitlocker-card"]', { state: 'detached', timeout: 60000 });
    assert.equal(await page.locator('[data-role="bitlocker-card"]').count(), 0);
    await page.click('.wizard-footer .btn-primary');
    await waitHash(page, '#/recover/mode');
    await page.click('#start-scan');
    await waitHash(page, '#/recover/scan');
    await waitHash(page, '#/recover/results', 300000);
    await page.waitForSelector('.results-header');
    await page.waitForFunction(() => document.querySelector('.results-count') && document.querySelector('.results-count').textContent !== '');
    // The archive keeps only the volumes' metadata: the decrypted file system holds no files,
    // so the list is the core's answer for this image, empty.
    assert.ok((await page.textContent('.results-header')).includes(path.basename(out)));
    await shot(page, 'bitlocker-5-results-light');
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    fs.rmSync(dest, { recursive: true, force: true });
  }
});
