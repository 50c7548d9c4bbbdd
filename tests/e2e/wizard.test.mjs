// The recovery wizard as a user runs it in Chromium, on the real core: `vellarn --serve` from
// the build tree (VL_VELLARN names another binary) with the FAT image and the long sparse
// image of tests/fixtures/make_wizard_images.sh. A recorder wraps the shell's invoke so the
// test also sees what the page asked the core. File dialogs of the browser shell are prompts,
// answered by the test.
//
// Two tests stay on the demo shell, for states this core cannot reach with image files: a
// destination on the source's own volume or on another partition of its disk (the source
// must be a partition of a real disk), and a drive image that ends partly unreadable (the
// source must be a failing disk).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { browserSuite, openPage, booted, OUTPUT_DIR, VELLARN, realCoreSkip, startCore, toScanMode } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = process.env.VL_E2E_IMAGES || path.join(path.dirname(VELLARN), '..', 'e2e-wizard-images');
const FAT = path.join(IMAGES, 'fat.img');

const suite = browserSuite({ before, after });
const skip = realCoreSkip();
let run = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_wizard_images.sh'), [IMAGES], { stdio: 'inherit' });
  run = await startCore();
});

after(async () => {
  if (run.stop) await run.stop();
});

// Wraps the shell the core's page API installs: every command and its request is kept in
// window.__calls (the shell object itself is frozen, so the global is replaced).
function recorder() {
  const calls = [];
  window.__calls = calls;
  let wrapped;
  Object.defineProperty(globalThis, '__VL_SHELL__', {
    configurable: true,
    get: () => wrapped,
    set: (s) => {
      wrapped = {
        ...s,
        core: {
          invoke: (cmd, args) => {
            calls.push({ cmd, req: args && args.req ? JSON.parse(JSON.stringify(args.req)) : null });
            return s.core.invoke(cmd, args);
          },
        },
      };
    },
  });
}

async function openApp(hash, { theme, viewport, locale = 'en' } = {}) {
  const r = await openPage(run.browser.context, `${run.url}#${hash}`, { init: recorder, viewport, locale });
  if (theme) await r.page.emulateMedia({ colorScheme: theme });
  await booted(r.page);
  return r;
}

/** A fresh empty folder for saved files, never beside the source's own files. */
function freshDest(tag) {
  const out = path.join(IMAGES, 'out');
  fs.mkdirSync(out, { recursive: true });
  return fs.mkdtempSync(path.join(out, `wizard-${tag}-`));
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.req), cmd);
const shot = (page, name) => page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`) });
const waitHash = (page, hash, timeout = 60000) => page.waitForFunction((h) => location.hash === h, hash, { timeout });

async function throughScan(page, imagePath = FAT) {
  await toScanMode(page, imagePath);
  await page.click('#start-scan');
  await waitHash(page, '#/recover/scan');
}

test('the whole wizard on the real core: image, check, scan, filter, preview, save, per-file results, the report', { skip, timeout: 600000 }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors, outside } = await openApp('/recover/target', { theme });
    await shot(page, `wizard-1-target-${theme}`);
    await page.fill('#image-path', FAT);
    await page.click('#image-path-use');
    assert.equal(await page.isEnabled('.wizard-footer .btn-primary'), true);
    await page.click('.wizard-footer .btn-primary');
    await page.waitForSelector('.risk-list');
    assert.deepEqual(await calls(page, 'probe_target'), [{ path: FAT }]);
    assert.match(await page.textContent('.wizard-body'), /FAT32 “WIZFAT”/);
    await shot(page, `wizard-2-precheck-${theme}`);
    await page.click('.wizard-footer .btn-primary');
    await waitHash(page, '#/recover/mode');
    // Images, Documents and Audio send their 47 kinds in the offered order. The image's two
    // deleted files are a picture and a letter; its live pictures' carved copies are not listed.
    await page.click('.type-chips .chip >> nth=1');
    await page.click('.type-chips .chip >> nth=2');
    await page.click('.type-chips .chip >> nth=5');
    await shot(page, `wizard-3-mode-${theme}`);
    await page.click('#start-scan');
    await waitHash(page, '#/recover/scan');
    const [scanReq] = await calls(page, 'start_scan');
    assert.equal(scanReq.path, FAT);
    assert.equal(scanReq.mode, 'Recommended');
    assert.equal(scanReq.fileTypes.length, 47);
    assert.equal(scanReq.engines, 'Auto');
    await page.waitForSelector('.progress-card');
    await shot(page, `wizard-4-scan-${theme}`);
    // The scan ends done and moves on by itself.
    await waitHash(page, '#/recover/results', 300000);
    await page.waitForSelector('.vt-row[aria-selected]');
    assert.equal(await page.evaluate(() => document.getElementById('main').classList.contains('main-fill')), true);
    // Row boxes carry the file's name; the header box selects everything shown.
    assert.match(await page.getAttribute('.vt-row >> nth=0 >> input[type="checkbox"]', 'aria-label'), /^Select .+/);
    assert.equal(await page.getAttribute('.vt-head input[type="checkbox"]', 'aria-label'), 'Select all shown');
    assert.equal(await page.locator('.vt-head [aria-sort="descending"] .vt-sort-dir').count(), 1);
    const first = (await calls(page, 'list_candidates'))[0];
    assert.deepEqual(first.filter, { deletedOnly: true });
    assert.equal(first.sort, 'confidence');
    // Typing in bursts sends one query after the pause, and the core's answer is filtered.
    const before = (await calls(page, 'list_candidates')).length;
    await page.type('input[type="search"]', 'Holiday', { delay: 20 });
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_candidates').length > n, before);
    await page.waitForTimeout(400);
    const queries = (await calls(page, 'list_candidates')).slice(before).map((r) => r.filter.query);
    assert.deepEqual([...new Set(queries)], ['Holiday']);
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('.vt-row .vt-name')];
      return rows.length === 1 && rows[0].textContent.includes('Holiday at the lake.jpg');
    });
    // The byte view reads the deleted picture's first block from the image.
    await page.click('.vt-row >> nth=0 >> .vt-name');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.preview-pane:not([hidden]) .preview-title');
    await page.click('.preview-pane [role="tab"] >> nth=1');
    await page.waitForFunction(() => /^000000000000 {2}FF D8 FF E0/.test(document.querySelector('.hex-view')?.textContent || ''), null, { timeout: 30000 });
    await page.fill('input[type="search"]', '');
    await page.waitForFunction(() => document.querySelectorAll('.vt-row .vt-name').length >= 2);
    // Select the first two rows with the keyboard.
    await page.click('.vt-row >> nth=0 >> .vt-name');
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    assert.match(await page.textContent('.sel-count'), /^2 selected/);
    await shot(page, `wizard-5-results-${theme}`);
    await page.click('#to-destination');
    await waitHash(page, '#/recover/destination');
    // A system folder is refused with its reason and Start stays off.
    await page.fill('#dest-input', '/usr/share');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dest-status .alert-danger');
    assert.equal(await page.isDisabled('#dest-start'), true);
    const dest = freshDest(theme);
    await page.fill('#dest-input', dest);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dest-status .alert-ok');
    await shot(page, `wizard-6-destination-${theme}`);
    await page.click('#dest-start');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_recover'));
    const [rec] = await calls(page, 'start_recover');
    assert.equal(rec.candidateIds.length, 2);
    assert.equal(rec.destDir, dest);
    assert.equal(rec.allowSameDisk, false);
    assert.equal(rec.layout, 'original');
    await waitHash(page, '#/recover/done', 300000);
    await page.waitForSelector('.outcome-tile');
    assert.equal(await page.locator('.outcome-tile').count(), 4);
    await page.waitForSelector('.card .vt-row');
    assert.equal(await page.locator('.card .vt-row').count(), 2);
    await shot(page, `wizard-8-done-${theme}`);
    // The evidence report has no CSV form: CSV is saved as HTML, where the prompt says.
    const report = path.join(dest, '..', `report-${theme}.html`);
    page.once('dialog', (d) => d.accept(report));
    await page.click('.segmented [role="radio"] >> nth=2');
    await page.click('.evidence-report .btn');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'export_report_v2'));
    assert.equal((await calls(page, 'export_report_v2'))[0].format, 'html');
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a source that cannot be opened leaves the first step unfinished', { skip, timeout: 120000 }, async () => {
  const { page, errors } = await openApp('/recover/target');
  await page.fill('#image-path', path.join(IMAGES, 'no-such-image.img'));
  await page.click('#image-path-use');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/precheck');
  await page.waitForSelector('.error-panel, [role="alert"]');
  assert.equal(await page.locator('ol.stepper li.step').first().evaluate((li) => li.classList.contains('is-done')), false);
  assert.equal(await page.isDisabled('.wizard-footer .btn-primary'), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('cancelling a scan on the real core keeps what was found and offers the results', { skip, timeout: 300000 }, async () => {
  const { page, errors } = await openApp('/recover/target');
  await throughScan(page, path.join(IMAGES, 'big.img'));
  await page.waitForSelector('.progress-actions .btn-ghost >> text=Cancel');
  await page.click('.progress-actions .btn-ghost >> text=Cancel');
  await page.waitForSelector('.dialog');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('.progress-end .alert-info', { timeout: 60000 });
  assert.match(await page.textContent('.progress-end'), /Scan cancelled/);
  assert.equal(await page.locator('.progress-actions >> text=Pause').count(), 0);
  assert.match(await page.textContent('#view-results'), /^Review \d+ files?$/);
  assert.equal((await calls(page, 'cancel_job')).length, 1);
  // A cancelled scan does not move on by itself.
  await page.waitForTimeout(1200);
  assert.equal(new URL(page.url()).hash, '#/recover/scan');
  await page.click('#view-results');
  await page.waitForSelector('.results-header');
  assert.match(await page.textContent('.wizard-body'), /cancelled before it finished/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('after a reload the scan step picks up the core\'s running scan', { skip, timeout: 300000 }, async () => {
  const { page, errors } = await openApp('/recover/target');
  await throughScan(page, path.join(IMAGES, 'big.img'));
  await page.waitForSelector('.progress-card');
  await page.reload();
  await booted(page);
  await page.waitForSelector('.progress-card');
  assert.match(await page.textContent('.progress-card .card-sub'), /big\.img/);
  // Leave nothing running for the next test.
  await page.click('.progress-actions .btn-ghost >> text=Cancel');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('.progress-end .alert-info', { timeout: 60000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('home, tasks and settings in light and dark themes (screenshots)', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await openApp('/home', { theme });
    await shot(page, `home-${theme}`);
    await page.evaluate(() => (location.hash = '#/tasks'));
    await page.waitForSelector('[data-screen="tasks"]');
    await shot(page, `tasks-${theme}`);
    await page.evaluate(() => (location.hash = '#/settings'));
    await page.waitForSelector('#set-lang');
    await shot(page, `settings-${theme}`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a theme change repaints every screen in place, keeping the search, selection and preview open', { skip, timeout: 300000 }, async () => {
  const { page, errors } = await openApp('/settings');
  await page.waitForSelector('#set-lang');
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  await page.focus('.segmented [data-theme="dark"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  assert.equal(await page.getAttribute('.segmented [data-theme="dark"]', 'aria-checked'), 'true');
  const dark = await bg();
  assert.notEqual(dark, light);
  for (const route of ['/home', '/tasks', '/recover/target', '/health/raid']) {
    await page.evaluate((r) => (location.hash = `#${r}`), route);
    await page.waitForFunction((r) => location.hash === `#${r}` && document.querySelector('#main [data-page-title]'), route);
    assert.equal(await bg(), dark, route);
  }
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.waitForSelector('#set-lang');
  await page.click('.segmented [data-theme="system"]');
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
  // Under "system" the desktop's switch repaints the results as they stand.
  await page.evaluate(() => (location.hash = '#/recover/target'));
  await throughScan(page);
  await waitHash(page, '#/recover/results', 300000);
  await page.waitForSelector('.vt-row[aria-selected]');
  await page.fill('input[type="search"]', 'Letter');
  await page.waitForFunction(() => document.querySelectorAll('.vt-row .vt-name').length === 1);
  await page.click('.vt-row >> nth=0 >> .vt-name');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.preview-pane:not([hidden]) .preview-title');
  const grid = () => page.evaluate(() => getComputedStyle(document.querySelector('.vt-row')).backgroundColor + getComputedStyle(document.querySelector('.preview-pane')).backgroundColor);
  const before = await grid();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction((b) => getComputedStyle(document.querySelector('.vt-row')).backgroundColor + getComputedStyle(document.querySelector('.preview-pane')).backgroundColor !== b, before);
  assert.equal(await page.inputValue('input[type="search"]'), 'Letter');
  assert.equal(await page.isVisible('.preview-pane .preview-title'), true);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(errors, []);
  await page.close();
});

// Last: it changes the core's stored settings, which it puts back at the end.
test('settings: language and theme are stored in the core and survive a reload; telemetry is never sent on', { skip }, async () => {
  const { page, errors } = await openApp('/settings');
  await page.waitForSelector('#set-lang');
  await page.selectOption('#set-lang', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.click('[data-theme="dark"]');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  const sent = await calls(page, 'set_settings');
  assert.deepEqual(sent.map((r) => r.settings.telemetry), [false, false]);
  assert.equal(sent[0].settings.language, 'de');
  const stored = await run.invoke('get_settings');
  assert.equal(stored.ok.language, 'de');
  assert.equal(stored.ok.theme, 'dark');
  await page.reload();
  await booted(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await page.waitForSelector('#set-lang');
  await page.selectOption('#set-lang', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.click('[data-theme="system"]');
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
  assert.deepEqual(errors, []);
  await page.close();
});

// ---- The demo shell: states the core cannot reach with image files (see the top) ----------

// A shell whose core is the demo backend, recording every command; its file dialogs answer
// with prepared paths.
function fakeShell() {
  return ({ dialogs: dl }) => {
    if (!sessionStorage.getItem('vl.e2e')) {
      sessionStorage.setItem('vl.e2e', '1');
      localStorage.setItem('vl.langChosen', '1');
      localStorage.setItem('vl.demo.settings', JSON.stringify({ language: 'en', theme: 'light' }));
    }
    const calls = [];
    let backend = null;
    const get = async () => {
      if (!backend) {
        const [{ createDemoBackend }, { CATEGORY }] = await Promise.all([import('/__pages/demo.js'), import('/js/components/ui.js')]);
        backend = createDemoBackend({ category: CATEGORY });
      }
      return backend;
    };
    window.__calls = calls;
    window.__VL_SHELL__ = {
      core: {
        invoke: async (cmd, args) => {
          calls.push({ cmd, req: args && args.req ? JSON.parse(JSON.stringify(args.req)) : null });
          return (await get()).invoke(cmd, args);
        },
      },
      event: { listen: async (name, fn) => (await get()).listen(name, fn) },
      dialog: {
        open: async (o) => (o && o.directory ? dl.folder : dl.file) || null,
        save: async (o) => dl.save || (o && o.defaultPath) || null,
      },
    };
  };
}

async function openDemo(hash) {
  const r = await openPage(suite.browser.context, `${suite.server.url}/#${hash}`, { init: fakeShell(), initArg: { dialogs: {} } });
  await booted(r.page);
  return r;
}

// The demo shell with stored settings in a language the page has no texts for; set_settings
// fails while window.__failSettings is set.
function settingsShell() {
  return () => {
    if (!sessionStorage.getItem('vl.e2e')) {
      sessionStorage.setItem('vl.e2e', '1');
      localStorage.setItem('vl.langChosen', '1');
      localStorage.setItem('vl.demo.settings', JSON.stringify({ language: 'tlh', theme: 'light', verboseLogs: false, telemetry: false }));
    }
    const calls = [];
    let backend = null;
    const get = async () => {
      if (!backend) {
        const [{ createDemoBackend }, { CATEGORY }] = await Promise.all([import('/__pages/demo.js'), import('/js/components/ui.js')]);
        backend = createDemoBackend({ category: CATEGORY });
      }
      return backend;
    };
    window.__calls = calls;
    window.__VL_SHELL__ = {
      core: {
        invoke: async (cmd, args) => {
          calls.push({ cmd, req: args && args.req ? JSON.parse(JSON.stringify(args.req)) : null });
          if (cmd === 'set_settings' && window.__failSettings) throw { code: 'DESTINATION_INVALID', detail: 'settings folder not writable' };
          return (await get()).invoke(cmd, args);
        },
      },
      event: { listen: async (name, fn) => (await get()).listen(name, fn) },
    };
  };
}

test('demo: a theme shows at once and stays when storing it fails; a language without texts is kept as stored', { skip: suite.skip }, async () => {
  const { page, errors } = await openPage(suite.browser.context, `${suite.server.url}/#/settings`, { init: settingsShell() });
  await booted(page);
  await page.waitForSelector('button[data-theme="dark"]');
  // Shown in a language of the page, but nothing is written over the stored one at start.
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.deepEqual(await calls(page, 'set_settings'), []);
  await page.evaluate(() => (window.__failSettings = true));
  await page.click('button[data-theme="dark"]');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await page.getAttribute('button[data-theme="dark"]', 'aria-checked'), 'true');
  await page.waitForSelector('.toast');
  // The failure is the saving's, told with the core's reason, not a folder refused.
  assert.equal(await page.textContent('.toast-danger'), 'The settings could not be saved: settings folder not writable');
  await page.evaluate(() => (window.__failSettings = false));
  await page.click('button[data-theme="light"]');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'set_settings').length === 2);
  const sent = await calls(page, 'set_settings');
  assert.deepEqual(sent.map((r) => [r.settings.language, r.settings.theme]), [['tlh', 'dark'], ['tlh', 'light']]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: a destination on the source\'s volume is refused; another partition of its disk needs the acknowledgement', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/recover/target');
  await throughScan(page, '/home/demo/fat.img');
  await waitHash(page, '#/recover/results');
  await page.waitForSelector('.vt-row[aria-selected]');
  await page.click('.vt-row >> nth=0 >> input[type="checkbox"]');
  await page.click('#to-destination');
  await waitHash(page, '#/recover/destination');
  await page.fill('#dest-input', '/mnt/same-volume/out');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-status .alert-danger');
  assert.match(await page.textContent('#dest-status'), /Cannot save to the same volume/);
  assert.equal(await page.isDisabled('#dest-start'), true);
  // A folder without room for the files is no safe destination, whatever else it passed.
  await page.fill('#dest-input', '/mnt/full/out');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#dest-status').textContent.includes('Not enough free space'));
  assert.doesNotMatch(await page.textContent('#dest-status'), /Safe destination/);
  assert.equal(await page.isDisabled('#dest-start'), true);
  await page.fill('#dest-input', '/mnt/same-disk/out');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog');
  assert.equal(await page.isDisabled('.dialog .btn-danger'), true);
  await page.check('#same-disk-ack');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('#dest-start:not([disabled])');
  // Typing withdraws the acceptance.
  await page.fill('#dest-input', '/tmp/out');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-status .alert-ok');
  await page.click('#dest-start');
  const [rec] = await calls(page, 'start_recover');
  assert.equal(rec.allowSameDisk, false);
  // The finished save shows its summary and no stray text from an absent part.
  await waitHash(page, '#/recover/done', 60000);
  await page.waitForSelector('.outcome-tile');
  assert.doesNotMatch(await page.textContent('#main'), /null|undefined/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: a disk copied to an image file, the partial verdict, and the image handed to the wizard', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/health/image');
  await page.waitForSelector('#im-target option[value="sdc"]', { state: 'attached' });
  // The shared drive picker: a disk image can be chosen or typed beside the listed drives.
  assert.equal(await page.locator('#im-target-path').count(), 1);
  assert.equal(await page.isDisabled('#im-start'), true);
  await page.selectOption('#im-target', 'sdc');
  await page.fill('#im-dest', '/media/backup/sdc.img');
  await page.click('#im-start');
  assert.deepEqual(await calls(page, 'start_imaging'), [{ path: '/dev/sdc', destPath: '/media/backup/sdc.img', resume: false }]);
  await page.waitForSelector('#im-scan', { timeout: 15000 });
  assert.match(await page.textContent('.alert-warn'), /could not be read/);
  await shot(page, 'imaging-light');
  await page.click('#im-scan');
  await waitHash(page, '#/recover/precheck');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'probe_target'));
  assert.deepEqual((await calls(page, 'probe_target'))[0], { path: '/media/backup/sdc.img' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: the image tab preselects the drive it was sent for, and "Resume now" starts the resumed job at once', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/home');
  await page.evaluate(() => import('/js/state.js').then(({ state }) => (state.imagingPreset = '/dev/sdc')));
  await page.evaluate(() => (location.hash = '#/health/image'));
  await page.waitForFunction(() => document.querySelector('#im-target') && document.querySelector('#im-target').value === 'sdc');
  await page.fill('#im-dest', '/media/backup/sdc.img');
  await page.click('#im-start');
  await page.click('.progress-actions button');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('#im-resume-now', { timeout: 15000 });
  // A stopped image is incomplete: it is continued, not scanned or recovered from.
  assert.equal(await page.locator('#im-scan').count(), 0);
  assert.doesNotMatch(await page.textContent('#main'), /recover from the image/);
  await page.click('#im-resume-now');
  const started = await calls(page, 'start_imaging');
  assert.deepEqual(started[1], { path: '/dev/sdc', destPath: '/media/backup/sdc.img', resume: true });
  // The resumed job runs at once: its progress shows, not the form again.
  await page.waitForSelector('.progress-card');
  assert.equal(await page.locator('#im-start').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: the question whether to stop imaging goes when the image is finished first', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/health/image');
  await page.waitForSelector('#im-target option[value="sdc"]', { state: 'attached' });
  await page.selectOption('#im-target', 'sdc');
  await page.fill('#im-dest', '/media/backup/sdc.img');
  await page.click('#im-start');
  await page.click('.progress-actions button');
  await page.waitForSelector('.dialog');
  await page.waitForSelector('#im-scan', { timeout: 15000 });
  await page.waitForSelector('.dialog', { state: 'detached', timeout: 5000 });
  assert.equal(await page.locator('#im-resume-now').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: Tasks asks to stop an image as the image tab does, and the question goes when the image is finished first', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/health/image');
  await page.waitForSelector('#im-target option[value="sdc"]', { state: 'attached' });
  await page.selectOption('#im-target', 'sdc');
  await page.fill('#im-dest', '/media/backup/sdc.img');
  await page.click('#im-start');
  await page.waitForSelector('.progress-card');
  await page.evaluate(() => (location.hash = '#/tasks'));
  await page.click('.job-row .btn-ghost >> text=Cancel');
  await page.waitForSelector('.dialog');
  assert.equal(await page.textContent('.dialog .dialog-title'), 'Stop imaging?');
  await page.waitForSelector('.dialog', { state: 'detached', timeout: 15000 });
  assert.deepEqual(await calls(page, 'cancel_job'), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('demo: at 1280 px with the folder tree and the preview open, the results grid shows file names whole', { skip: suite.skip }, async () => {
  const { page, errors } = await openDemo('/recover/target');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.evaluate(() => {
    localStorage.setItem('vl.folderPane', 'open');
    localStorage.setItem('vl.previewPane', 'open');
  });
  await throughScan(page, '/home/demo/fat.img');
  await waitHash(page, '#/recover/results');
  await page.waitForSelector('.folder-pane:not([hidden])');
  await page.waitForSelector('.preview-pane:not([hidden])');
  await page.waitForSelector('.vt-row .vt-name-text');
  const cut = await page.$$eval('.vt-row .vt-name-text > :first-child', (els) =>
    els.filter((e) => e.offsetParent && e.scrollWidth > e.clientWidth + 1).map((e) => `${e.textContent} (${e.clientWidth}/${e.scrollWidth} px)`),
  );
  const width = await page.$eval('.vt', (e) => e.clientWidth);
  assert.deepEqual(cut, [], `grid ${width} px`);
  assert.deepEqual(errors, []);
  await page.close();
});
