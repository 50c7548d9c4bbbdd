// The page's layout in all 12 languages on the real core (`vellarn --serve`, VL_VELLARN names
// another binary), with the FAT volume of tests/fixtures/make_wizard_images.sh: one scan and
// one save, then every main screen at 1280x720 and 1920x1080 in each language (chosen as the
// stored setting, the page reloaded), failing on any text that is cut: wider or taller than
// its box where the box clips, ellided, clamped, clipped by a parent, or lying over another
// text. axe runs on every screen in English and Russian. The cancel question of a scan that
// ends first is withdrawn (the long sparse image, paused while the question is open).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, UI_ROOT, VELLARN, realCoreSkip, startCore, toScanMode, waitHash } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = process.env.VL_E2E_IMAGES || path.join(path.dirname(VELLARN), '..', 'e2e-wizard-images');
const FAT = path.join(IMAGES, 'fat.img');
const BIG = path.join(IMAGES, 'big.img');
const LOCALES = ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id'];
const VIEWPORTS = [
  { width: 1280, height: 720 },
  { width: 1920, height: 1080 },
];
const AXE_LOCALES = ['en', 'ru'];
const AXE_SOURCE = fs.readFileSync(path.join(UI_ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');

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

const shot = (page, name) => page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`) });

/** Two frames and no running transition: the layout the user sees. */
async function settled(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
}

/**
 * Every text on the page (below #app and in dialogs) that the user cannot read whole: an
 * element holding text that is wider or taller than its box where the box clips or elides
 * it, clamped to fewer lines, cut off by a parent that clips, or lying over another text.
 * Form fields and the text of scroll areas that scroll along are left out.
 */
function cutTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const roots = [document.getElementById('app'), ...document.querySelectorAll('.dialog')];
    const texts = [];
    const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    const label = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} "${el.textContent.trim().slice(0, 60)}"`;
    const hidden = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.display === 'none' || s.visibility === 'hidden' || e.classList.contains('sr-only')) return true;
        if (s.clip !== 'auto' && s.position === 'absolute') return true;
      }
      return false;
    };
    // The boxes of the element's own text, not of its child elements.
    const ownTextRects = (el) =>
      [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
        .flatMap((n) => {
          const range = document.createRange();
          range.selectNodeContents(n);
          return [...range.getClientRects()];
        });
    const clips = (s, axis) => ['hidden', 'clip'].includes(axis === 'x' ? s.overflowX : s.overflowY);
    for (const root of roots) {
      if (!root) continue;
      for (const el of root.querySelectorAll('*')) {
        if (!ownText(el) || ['INPUT', 'TEXTAREA', 'SELECT', 'OPTION', 'SCRIPT', 'STYLE', 'svg'].includes(el.tagName)) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 2 || r.height < 2 || hidden(el)) continue;
        // Clipped to what the element and the parents that clip let show.
        let clip = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
        for (let p = el; p && p !== document.body; p = p.parentElement) {
          const ps = getComputedStyle(p);
          if (ps.overflowX === 'visible' && ps.overflowY === 'visible') continue;
          const pr = p.getBoundingClientRect();
          clip = { left: Math.max(clip.left, pr.left), top: Math.max(clip.top, pr.top), right: Math.min(clip.right, pr.right), bottom: Math.min(clip.bottom, pr.bottom) };
        }
        texts.push({ el, clip });
        // Data (names, paths) shortened on purpose keeps its whole text as the tooltip.
        if (el.classList.contains('ellipsis') && el.title === el.textContent) continue;
        const s = getComputedStyle(el);
        if (el.scrollWidth > el.clientWidth + 1 && (clips(s, 'x') || s.textOverflow === 'ellipsis')) out.push(`cut sideways: ${label(el)}`);
        else if (el.scrollHeight > el.clientHeight + 1 && clips(s, 'y')) out.push(`cut below: ${label(el)}`);
        else if (s.display !== 'inline' && ownTextRects(el).some((q) => q.right > r.right + 1 || q.left < r.left - 1)) out.push(`spills out: ${label(el)}`);
        // A parent that clips and does not scroll hides what lies past its edge.
        for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
          const ps = getComputedStyle(p);
          const pr = p.getBoundingClientRect();
          if (clips(ps, 'x') && (r.right > pr.right + 1 || r.left < pr.left - 1)) {
            out.push(`clipped by ${label(p).split(' ')[0]}: ${label(el)}`);
            break;
          }
          if (clips(ps, 'y') && (r.bottom > pr.bottom + 1 || r.top < pr.top - 1)) {
            out.push(`clipped by ${label(p).split(' ')[0]}: ${label(el)}`);
            break;
          }
        }
      }
    }
    // Texts lying over one another (neither inside the other), by their own text boxes.
    const boxes = texts.map(({ el, clip }) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const rects = [...range.getClientRects()].map((q) => ({
        left: Math.max(q.left, clip.left),
        top: Math.max(q.top, clip.top),
        right: Math.min(q.right, clip.right),
        bottom: Math.min(q.bottom, clip.bottom),
      }));
      return { el, rects: rects.filter((q) => q.right - q.left > 1 && q.bottom - q.top > 1) };
    });
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i];
        const b = boxes[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        // A bar that stays in view (the wizard's footer) covers what scrolls beneath it.
        if (a.el.closest('.wizard-footer') || b.el.closest('.wizard-footer')) continue;
        const hit = a.rects.some((p) => b.rects.some((q) => p.left < q.right - 2 && q.left < p.right - 2 && p.top < q.bottom - 2 && q.top < p.bottom - 2));
        if (hit) out.push(`overlaps: ${label(a.el)} and ${label(b.el)}`);
      }
    }
    return [...new Set(out)];
  });
}

// The core's own English names of disks, drives, licences and the byte unit, shown as they
// came (Vietnamese and Indonesian write "byte" themselves).
const CORE_ENGLISH = [/ — Disk [a-z]/, /CD\/DVD drive \d/, /project license/, /user-installed/];
async function coreEnglish(page, locale) {
  if (locale === 'en') return [];
  const text = await page.evaluate(() => document.getElementById('app').innerText);
  const found = CORE_ENGLISH.filter((re) => re.test(text)).map((re) => `core English ${re}`);
  if (!['vi', 'id'].includes(locale) && /\d byte\b/.test(text)) found.push('core English byte unit');
  return found;
}

async function axeSerious(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

/** Chooses the page's language as the stored setting, and loads the page again. */
async function useLocale(page, locale) {
  await page.evaluate(async (l) => {
    localStorage.setItem('vl.langChosen', '1');
    const { api } = await import('/js/api.js');
    await api.setSettings({ ...(await api.getSettings()), language: l });
  }, locale);
  await page.reload();
  await booted(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
}

/** The screens to look at, each a route and what shows it is drawn. */
const SCREENS = [
  ['/home', '[data-screen="home"]'],
  ['/recover/target', '.wizard-footer .btn-primary'],
  ['/recover/precheck', '.wizard-footer .btn-primary:not([disabled])'],
  ['/recover/mode', '#start-scan'],
  ['/recover/results', '.vt-row'],
  ['/recover/destination', '#dest-start:not([disabled])'],
  ['/recover/done', '.outcome-tile'],
  ['/tasks', '.job-row'],
  ['/settings', '[data-screen="settings"]'],
];

async function show(page, route, ready) {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await waitHash(page, `#${route}`);
  await page.waitForSelector(ready, { timeout: 60000 });
  await page.waitForFunction(() => !document.querySelector('#main .spinner'));
}

// Rows the results list shows at 1280x720 with the next step's button in view, in every
// language (each bar above and below the list keeps to one line).
const MIN_ROWS = 7;
const inViewport = (page, selector) =>
  page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  });

/**
 * What must be in view without scrolling: the results' next step at 1280x720 over a list of
 * MIN_ROWS rows or more, step 1's Next at 1400x900; and at 1400 px with the folder pane open the
 * results' columns are whole.
 */
async function inView(page, locale, route, problems) {
  if (route === '/recover/results') {
    await settled(page);
    if (!(await inViewport(page, '#to-destination'))) problems.push(`${locale} 1280x720 ${route}: "Choose where to save" below the fold`);
    const rows = await page.$eval('.vt-scroll', (e) => e.clientHeight / 52);
    if (rows < MIN_ROWS) problems.push(`${locale} 1280x720 ${route}: the list shows ${rows.toFixed(1)} rows`);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate(() => localStorage.setItem('vl.folderPane', 'open'));
    await show(page, '/recover/destination', '#dest-input');
    await show(page, route, '.folder-pane:not([hidden])');
    await settled(page);
    for (const p of await cutTexts(page)) problems.push(`${locale} 1400x900 ${route} with folders: ${p}`);
    await page.evaluate(() => localStorage.removeItem('vl.folderPane'));
    await page.setViewportSize(VIEWPORTS[0]);
  }
  if (route === '/recover/target') {
    await page.setViewportSize({ width: 1400, height: 900 });
    await settled(page);
    if (!(await inViewport(page, '.wizard-footer .btn-primary'))) problems.push(`${locale} 1400x900 ${route}: Next below the fold`);
    await page.setViewportSize(VIEWPORTS[0]);
  }
}

test('real core: every main screen in 12 languages at 1280x720 and 1920x1080 shows its texts whole, axe finds nothing serious', { skip, timeout: 1200000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en', viewport: VIEWPORTS[0] });
  await booted(page);
  // One scan and one save, in English.
  await toScanMode(page, FAT);
  await page.click('#start-scan');
  await waitHash(page, '#/recover/results', 300000);
  await page.waitForSelector('.vt-row');
  await page.click('#select-all');
  await page.click('#to-destination');
  await waitHash(page, '#/recover/destination');
  const out = path.join(run.work, 'saved');
  fs.mkdirSync(out);
  await page.fill('#dest-input', out);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dest-start:not([disabled])');
  await page.click('#dest-start');
  await waitHash(page, '#/recover/done', 300000);
  await page.waitForSelector('.outcome-tile');

  const problems = [];
  // The done list scrolls from the keyboard, by a named region.
  assert.deepEqual(await page.$eval('.vt-scroll', (e) => [e.tabIndex, e.getAttribute('aria-label') !== null]), [0, true]);
  for (const locale of LOCALES) {
    await useLocale(page, locale);
    for (const [route, ready] of SCREENS) {
      await show(page, route, ready);
      for (const viewport of VIEWPORTS) {
        await page.setViewportSize(viewport);
        await settled(page);
        const where = `${locale} ${viewport.width}x${viewport.height} ${route}`;
        for (const p of [...(await cutTexts(page)), ...(await layoutProblems(page, { rawCodes: true }))]) problems.push(`${where}: ${p}`);
        for (const p of await coreEnglish(page, locale)) problems.push(`${where}: ${p}`);
        if (AXE_LOCALES.includes(locale)) for (const p of await axeSerious(page)) problems.push(`${where}: axe ${p}`);
        if (AXE_LOCALES.includes(locale)) await shot(page, `layout-${locale}-${viewport.width}x${viewport.height}${route.replaceAll('/', '-')}`);
      }
      await page.setViewportSize(VIEWPORTS[0]);
      await inView(page, locale, route, problems);
    }
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  await page.close();
});

test('real core: the cancel question goes when the scan ends first; the running scan shows its texts whole in 12 languages', { skip, timeout: 600000 }, async () => {
  const { page, errors, outside } = await openPage(run.browser.context, `${run.url}#/recover/target`, { locale: 'en', viewport: VIEWPORTS[0] });
  await booted(page);
  await toScanMode(page, BIG);
  await page.click('#start-scan');
  await waitHash(page, '#/recover/scan');
  await page.waitForSelector('.progress-card');
  const jobId = await page.evaluate(async () => (await import('/js/state.js')).state.wizard.scanJobId);
  // Held while the languages are looked at: the long sparse image would otherwise be read through.
  assert.ok((await run.invoke('pause_job', { req: { jobId, paused: true } })).ok !== undefined);
  await page.waitForSelector('.progress-actions [aria-pressed="true"]');

  const problems = [];
  for (const locale of LOCALES) {
    await useLocale(page, locale);
    assert.equal(await page.evaluate(() => location.hash), '#/recover/scan');
    await page.waitForSelector('.progress-card .checklist');
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      await settled(page);
      const where = `${locale} ${viewport.width}x${viewport.height} running scan`;
      for (const p of [...(await cutTexts(page)), ...(await layoutProblems(page, { rawCodes: true }))]) problems.push(`${where}: ${p}`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
  assert.deepEqual(problems, []);

  // The question is open when the scan ends by another way (here the core's own cancel):
  // it is withdrawn, and the end of the scan shows.
  await useLocale(page, 'en');
  await page.click('.progress-actions .btn-ghost >> text=Cancel');
  await page.waitForSelector('.dialog');
  assert.ok((await run.invoke('cancel_job', { req: { jobId } })).ok !== undefined);
  await page.waitForSelector('.progress-end .alert-info', { timeout: 60000 });
  await page.waitForSelector('.dialog', { state: 'detached', timeout: 10000 });
  assert.match(await page.textContent('.progress-end'), /Scan cancelled/);
  assert.equal(await page.isVisible('#view-results'), true);
  await shot(page, 'layout-cancel-question-withdrawn');
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  await page.close();
});
