// The recovery wizard as a user runs it in Chromium. Against the demo
// backend, through a stand-in shell that records every command and answers
// the file dialogs (realcore.test.mjs runs it against the real core).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, openPage, booted, layoutProblems, OUTPUT_DIR } from './harness.mjs';

const suite = browserSuite({ before, after });
const { skip } = suite;
const LOCALES = ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id'];
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

// A shell whose core is the demo backend: the page runs its shell code path,
// every command is recorded, and the dialogs answer with prepared paths.
function fakeShell({ language = 'en', theme = 'light', dialogs = {} } = {}) {
  return ({ language: lang, theme: th, dialogs: dl }) => {
    // Once per tab: a reload keeps what the page stored since.
    if (!sessionStorage.getItem('vl.e2e')) {
      sessionStorage.setItem('vl.e2e', '1');
      localStorage.setItem('vl.langChosen', '1');
      localStorage.setItem('vl.demo.settings', JSON.stringify({ language: lang, theme: th }));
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
    window.__dialogs = dl;
    window.__VL_SHELL__ = {
      core: {
        invoke: async (cmd, args) => {
          calls.push({ cmd, req: args && args.req ? JSON.parse(JSON.stringify(args.req)) : null });
          return (await get()).invoke(cmd, args);
        },
      },
      event: { listen: async (name, fn) => (await get()).listen(name, fn) },
      dialog: {
        open: async (o) => (o && o.directory ? window.__dialogs.folder : window.__dialogs.file) || null,
        save: async (o) => window.__dialogs.save || (o && o.defaultPath) || null,
      },
    };
  };
}

async function openApp(hash, opts = {}) {
  const init = { language: opts.language || 'en', theme: opts.theme || 'light', dialogs: opts.dialogs || {} };
  const r = await openPage(suite.browser.context, `${suite.server.url}/#${hash}`, { init: fakeShell(), initArg: init, viewport: opts.viewport });
  await booted(r.page);
  return r;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.req), cmd);
const shot = (page, name) => page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`) });
const waitHash = (page, hash, timeout = 15000) => page.waitForFunction((h) => location.hash === h, hash, { timeout });

async function throughScan(page, imagePath = '/home/demo/fat.img') {
  await page.fill('#image-path', imagePath);
  await page.click('#image-path-use');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/precheck');
  await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/mode');
  await page.click('#start-scan');
  await waitHash(page, '#/recover/scan');
}

test('the whole wizard: image, check, scan, filter, preview, unsafe destinations refused, save, per-file results', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors, outside } = await openApp('/recover/target', { theme, dialogs: { save: '/home/demo/list.json' } });
    await shot(page, `wizard-1-target-${theme}`);
    await page.fill('#image-path', '/home/demo/fat.img');
    await page.click('#image-path-use');
    assert.equal(await page.isEnabled('.wizard-footer .btn-primary'), true);
    await page.click('.wizard-footer .btn-primary');
    await page.waitForSelector('.risk-list');
    assert.deepEqual(await calls(page, 'probe_target'), [{ path: '/home/demo/fat.img' }]);
    await shot(page, `wizard-2-precheck-${theme}`);
    await page.click('.wizard-footer .btn-primary');
    await waitHash(page, '#/recover/mode');
    // Images and Audio send their 26 kinds in the offered order.
    await page.click('.type-chips .chip >> nth=1');
    await page.click('.type-chips .chip >> nth=5');
    await shot(page, `wizard-3-mode-${theme}`);
    await page.click('#start-scan');
    await waitHash(page, '#/recover/scan');
    const [scanReq] = await calls(page, 'start_scan');
    assert.equal(scanReq.path, '/home/demo/fat.img');
    assert.equal(scanReq.mode, 'Recommended');
    assert.equal(scanReq.fileTypes.length, 26);
    assert.equal(scanReq.engines, 'Auto');
    await page.waitForSelector('.progress-card .progress-pct');
    await page.waitForFunction(() => Number(document.querySelector('[role="progressbar"]').getAttribute('aria-valuenow')) > 0);
    // Bytes read, speed and time left while running.
    await page.waitForFunction(() => /\/s · about .+ left$/.test(document.querySelectorAll('.stat .stat-sub')[1].textContent));
    assert.match(await page.textContent('.stat .stat-sub'), /^of 256 MB$/);
    await shot(page, `wizard-4-scan-${theme}`);
    // The scan ends done and moves on by itself.
    await waitHash(page, '#/recover/results');
    await page.waitForSelector('.vt-row[aria-selected]');
    assert.equal(await page.evaluate(() => document.getElementById('main').classList.contains('main-fill')), true);
    // Row boxes carry the file's name; the header box selects everything shown.
    assert.match(await page.getAttribute('.vt-row >> nth=0 >> input[type="checkbox"]', 'aria-label'), /^Select .+/);
    assert.equal(await page.getAttribute('.vt-head input[type="checkbox"]', 'aria-label'), 'Select all shown');
    assert.equal(await page.locator('.vt-head [aria-sort="descending"] .vt-sort-dir').count(), 1);
    const first = (await calls(page, 'list_candidates'))[0];
    assert.deepEqual(first.filter, { deletedOnly: true });
    assert.equal(first.sort, 'confidence');
    // Typing in bursts sends one query after the pause.
    const before = (await calls(page, 'list_candidates')).length;
    await page.type('input[type="search"]', 'file-1', { delay: 20 });
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'list_candidates').length > n, before);
    await page.waitForTimeout(400);
    const queries = (await calls(page, 'list_candidates')).slice(before).map((r) => r.filter.query);
    assert.deepEqual([...new Set(queries)], ['file-1']);
    await page.waitForSelector('.vt-row[aria-selected]');
    // Select two rows with the keyboard and open the preview.
    await page.click('.vt-row >> nth=0 >> .vt-name');
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.preview-pane:not([hidden]) .preview-title');
    assert.match(await page.textContent('.sel-count'), /^2 selected/);
    // The byte view reads its first block.
    await page.click('.preview-pane [role="tab"] >> nth=1');
    await page.waitForSelector('.hex-view:not(:empty)');
    assert.match(await page.textContent('.hex-view'), /^000000000000 {2}00 01 02/);
    await shot(page, `wizard-5-results-${theme}`);
    await page.click('#to-destination');
    await waitHash(page, '#/recover/destination');
    // The source's own volume is refused and Start stays off.
    await page.fill('#dest-input', '/mnt/same-volume/out');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dest-status .alert-danger');
    assert.match(await page.textContent('#dest-status'), /Cannot save to the same volume/);
    assert.equal(await page.isDisabled('#dest-start'), true);
    // Another partition of the same disk needs the acknowledgement.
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
    await shot(page, `wizard-6-destination-${theme}`);
    await page.click('#dest-start');
    const [rec] = await calls(page, 'start_recover');
    assert.equal(rec.candidateIds.length, 2);
    assert.equal(rec.destDir, '/tmp/out');
    assert.equal(rec.allowSameDisk, false);
    assert.equal(rec.layout, 'original');
    await waitHash(page, '#/recover/recovering');
    await shot(page, `wizard-7-saving-${theme}`);
    await waitHash(page, '#/recover/done');
    await page.waitForSelector('.outcome-tile');
    assert.equal(await page.locator('.outcome-tile').count(), 4);
    await page.waitForSelector('.vt-row[aria-rowindex="3"]');
    assert.equal(await page.locator('.card .vt-row').count(), 2);
    await shot(page, `wizard-8-done-${theme}`);
    // The evidence report has no CSV form: CSV is saved as HTML.
    await page.click('.segmented [role="radio"] >> nth=2');
    await page.click('.evidence-report .btn');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'export_report_v2'));
    assert.equal((await calls(page, 'export_report_v2'))[0].format, 'html');
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('cancelling a scan keeps what was found and offers the results', { skip }, async () => {
  const { page, errors } = await openApp('/recover/target');
  await throughScan(page);
  await page.waitForSelector('.progress-actions .btn-ghost >> text=Cancel');
  await page.click('.progress-actions .btn-ghost >> text=Cancel');
  await page.waitForSelector('.dialog');
  await page.click('.dialog .btn-danger');
  await page.waitForSelector('.progress-end .alert-info');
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

test('a fresh wizard (as after a reload) on the scan step picks up the core\'s running scan', { skip }, async () => {
  const { page, errors } = await openApp('/recover/target');
  await throughScan(page);
  // After a reload the page's wizard is empty while the core still runs the
  // scan. The stand-in core lives in the page, so the reload is played by a
  // fresh wizard on the same core.
  await page.evaluate(async () => {
    const { state, newWizard } = await import('/js/state.js');
    state.wizard = newWizard();
    location.hash = '#/home';
  });
  await waitHash(page, '#/home');
  await page.evaluate(() => (location.hash = '#/recover/scan'));
  await page.waitForSelector('.progress-card');
  assert.match(await page.textContent('.progress-card .card-sub'), /fat\.img/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('every step in all 12 languages at 1280x800 and 800x600: no missing texts, no overflowing buttons', { skip }, async () => {
  const problems = [];
  for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    for (const language of LOCALES) {
      const { page, errors } = await openApp('/recover/target', { language, viewport });
      const check = async (where) => {
        const found = await layoutProblems(page);
        for (const f of found) problems.push(`${language} ${viewport.width}x${viewport.height} ${where}: ${f}`);
      };
      await check('target');
      await throughScan(page);
      await page.waitForSelector('.progress-card');
      await check('scan');
      await waitHash(page, '#/recover/results');
      await page.waitForSelector('.vt-row[aria-selected]');
      await check('results');
      await page.waitForFunction(() => document.querySelector('.results-count').textContent !== '');
      await page.click('.vt-row >> nth=0 >> input[type="checkbox"]');
      await page.waitForSelector('#to-destination:not([disabled])');
      await page.click('#to-destination');
      await waitHash(page, '#/recover/destination');
      await page.fill('#dest-input', '/tmp/out');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#dest-start:not([disabled])');
      await check('destination');
      await page.click('#dest-start');
      await waitHash(page, '#/recover/done');
      await page.waitForSelector('.outcome-tile');
      await check('done');
      for (const route of ['/home', '/tasks', '/settings']) {
        await page.evaluate((r) => (location.hash = `#${r}`), route);
        await page.waitForFunction((r) => document.querySelector(`[data-screen="${r.slice(1)}"]`), route);
        await check(route);
      }
      if (viewport.width === 1280 && (language === 'de' || language === 'ja')) {
        await page.evaluate(() => (location.hash = '#/recover/results'));
        await page.waitForSelector('.vt-row[aria-selected]');
        await shot(page, `lang-${language}-results`);
      }
      problems.push(...errors.map((e) => `${language}: ${e}`));
      await page.close();
    }
  }
  assert.deepEqual(problems, []);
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

test('settings: language and theme are stored as settings and survive a reload; telemetry is never sent on', { skip }, async () => {
  const { page, errors } = await openApp('/settings');
  await page.selectOption('#set-lang', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.click('[data-theme="dark"]');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  const sent = await calls(page, 'set_settings');
  assert.deepEqual(sent.map((r) => r.settings.telemetry), [false, false]);
  assert.equal(sent[0].settings.language, 'de');
  await page.reload();
  await booted(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a theme change repaints every screen in place, keeping the search, selection and preview open', { skip }, async () => {
  const { page, errors } = await openApp('/settings', { theme: 'system' });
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
  await waitHash(page, '#/recover/results');
  await page.waitForSelector('.vt-row[aria-selected]');
  await page.fill('input[type="search"]', 'file-1');
  await page.waitForFunction(() => document.querySelector('.results-count').textContent !== '');
  await page.click('.vt-row >> nth=0 >> .vt-name');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.preview-pane:not([hidden]) .preview-title');
  const grid = () => page.evaluate(() => getComputedStyle(document.querySelector('.vt-row')).backgroundColor + getComputedStyle(document.querySelector('.preview-pane')).backgroundColor);
  const before = await grid();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction((b) => getComputedStyle(document.querySelector('.vt-row')).backgroundColor + getComputedStyle(document.querySelector('.preview-pane')).backgroundColor !== b, before);
  assert.equal(await page.inputValue('input[type="search"]'), 'file-1');
  assert.equal(await page.isVisible('.preview-pane .preview-title'), true);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('virtual RAID: two images, detection, the best suggestion, a virtual drive handed to the wizard', { skip }, async () => {
  const { page, errors } = await openApp('/health/raid');
  await page.waitForSelector('#raid-members');
  assert.equal(await page.isDisabled('#raid-detect'), true);
  for (const p of ['/home/demo/m1.img', '/home/demo/m2.img', '/home/demo/M1.IMG']) {
    await page.fill('#raid-image-path', p);
    await page.click('#raid-image-use');
  }
  // The same path in another case is refused.
  assert.equal(await page.locator('.raid-member').count(), 2);
  await page.click('#raid-detect');
  await page.waitForSelector('.raid-suggestion');
  assert.deepEqual(await calls(page, 'raid_detect'), [{ members: ['/home/demo/m1.img', '/home/demo/m2.img'] }]);
  await page.click('.raid-suggestion .btn-primary');
  await page.click('#raid-build');
  await page.waitForSelector('#raid-scan');
  const [def] = await calls(page, 'raid_define');
  assert.deepEqual(def.config, { members: ['/home/demo/m1.img', '/home/demo/m2.img'], level: 'raid5', stripeSize: 65536, layout: 'left-symmetric', offsets: [0, 0] });
  await shot(page, 'raid-light');
  await page.click('#raid-scan');
  await waitHash(page, '#/recover/precheck');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'probe_target'));
  assert.match((await calls(page, 'probe_target'))[0].path, /^raid:\/\/raid-/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('drive image: a disk copied to an image file, the partial verdict, and the image handed to the wizard', { skip }, async () => {
  const { page, errors } = await openApp('/health/image');
  await page.waitForSelector('#im-target option[value="/dev/sdc"]', { state: 'attached' });
  assert.equal(await page.isDisabled('#im-start'), true);
  await page.selectOption('#im-target', '/dev/sdc');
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
