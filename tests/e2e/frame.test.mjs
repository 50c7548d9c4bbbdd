// The page frame as users and assistive technology meet it: contrast and
// landmarks (axe-core), sidebar labels in long languages and in the rail,
// history and the error screen, fonts per language, the grid's memory, row
// reuse and scroll steps, and the look of toasts and grid rows.
//
// These run on the demo shell: they check the page's own frame (contrast, layout, fonts,
// history, the error screen, the grid component on its test page) and no answer of the core;
// the demo fills the screens with steady data and shows the demo banner whose gutter is measured.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { browserSuite, openPage, booted, UI_ROOT } from './harness.mjs';

const suite = browserSuite({ before, after });
const { skip } = suite;
const AXE = fs.readFileSync(createRequire(`${UI_ROOT}/package.json`).resolve('axe-core/axe.min.js'), 'utf8');

// Every page starts from cleared storage with the given language and theme;
// a reload keeps what the page stored since.
async function open(hash, { language, theme, noMatchMedia = false } = {}) {
  const prepare = ({ language: l, theme: th, breakMedia }) => {
    if (!sessionStorage.getItem('vl.e2e')) {
      sessionStorage.setItem('vl.e2e', '1');
      localStorage.clear();
      if (l) localStorage.setItem('vl.langChosen', '1');
      localStorage.setItem('vl.demo.settings', JSON.stringify({ language: l || 'en', theme: th || 'light' }));
    }
    if (breakMedia) window.matchMedia = undefined;
  };
  return openPage(suite.browser.context, `${suite.server.url}/#${hash}`, { init: prepare, initArg: { language, theme, breakMedia: noMatchMedia } });
}

async function axe(page, rules) {
  // Colours are judged once shown: a dialog fading in (vl-pop) is part transparent until its
  // animation ends, and a loaded machine can still be inside it when the dialog's content is there.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  await page.evaluate(AXE);
  return page.evaluate(async (only) => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: only } });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} ${n.any.map((a) => a.message).join(' ')}`).join(' | ')}`);
  }, rules);
}

test('contrast and landmarks hold in both themes on the main screens (axe-core)', { skip }, async () => {
  const problems = [];
  for (const theme of ['light', 'dark']) {
    for (const hash of ['/home', '/settings', '/tasks', '/recover/target', '/health/raid', '/health/image', '/error/NO_SUCH_CODE']) {
      const { page } = await open(hash, { theme });
      await booted(page);
      await page.waitForTimeout(300);
      for (const v of await axe(page, ['color-contrast', 'region', 'landmark-unique', 'label', 'button-name'])) problems.push(`${theme} ${hash} ${v}`);
      await page.close();
    }
  }
  assert.deepEqual(problems, []);
});

test('the task log\'s timestamps and lines are readable in both themes (axe-core)', { skip }, async () => {
  const problems = [];
  for (const theme of ['light', 'dark']) {
    const { page } = await open('/home', { theme });
    await booted(page);
    await page.evaluate(() => import('/js/state.js').then((s) => s.registerJob({ id: 'job-log', kind: 'scan', label: 'Log sample' })));
    await page.evaluate(() => (location.hash = '#/tasks'));
    await page.click('.job-row:has-text("Log sample") button:has-text("Log")');
    await page.waitForSelector('.log-list time');
    for (const v of await axe(page, ['color-contrast'])) problems.push(`${theme} ${v}`);
    await page.close();
  }
  assert.deepEqual(problems, []);
});

test('sidebar labels fit at 1280x800 in German, the current item is not wider, and the rail shows labels and groups', { skip }, async () => {
  const { page } = await open('/home', { language: 'de' });
  await booted(page);
  const clipped = await page.$$eval('.nav-label', (els) => els.filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
  assert.deepEqual(clipped, []);
  const weights = await page.$$eval('.nav-item[data-route] .nav-label', (els) => [...new Set(els.map((e) => getComputedStyle(e).fontWeight))]);
  assert.equal(weights.length, 1, `label weights differ: ${weights}`);
  // The rail: hover and keyboard focus show the whole label beside the icon.
  await page.click('#nav-collapse');
  await page.hover('.nav-item[data-route="recover"]');
  const hovered = await page.$eval('.nav-item[data-route="recover"] .nav-label', (e) => {
    const r = e.getBoundingClientRect();
    return { w: r.width, left: r.left, text: e.textContent, fits: e.scrollWidth <= e.clientWidth + 1 };
  });
  assert.ok(hovered.w > 60 && hovered.left >= 72 && hovered.fits, JSON.stringify(hovered));
  await page.mouse.move(900, 500);
  await page.focus('.nav-item[data-route="tasks"]');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const focused = await page.$eval('.nav-item[data-route="tasks"] .nav-label', (e) => e.getBoundingClientRect().width);
  assert.ok(focused > 30, `focused label width ${focused}`);
  const dividers = await page.$$eval('.nav-section', (els) => els.map((e) => e.getBoundingClientRect().height));
  assert.deepEqual(dividers, [1, 1]);
  await page.close();
});

test('per-language fonts: Japanese and Chinese never fall to the Korean face first', { skip }, async () => {
  for (const [lang, want] of [['ja', 'JP'], ['zh-CN', 'SC'], ['zh-TW', 'TC'], ['ko', 'KR']]) {
    const { page } = await open('/home', { language: lang });
    await booted(page);
    const fonts = await page.evaluate(() => [getComputedStyle(document.body).fontFamily, getComputedStyle(document.querySelector('h1')).fontFamily]);
    for (const f of fonts) {
      const cjk = f.match(/Noto Sans CJK (\w+)/);
      assert.ok(cjk && cjk[1] === want, `${lang}: ${f}`);
    }
    await page.close();
  }
});

test('an unknown address is replaced by Home, so Back leaves it; Retry on a direct error address stays in the page', { skip }, async () => {
  const { page } = await open('/home');
  await booted(page);
  const len = await page.evaluate(() => history.length);
  await page.evaluate(() => (location.hash = '#/no/such/place'));
  await page.waitForFunction(() => location.hash === '#/home' && history.state && history.state.vlIdx === 1);
  assert.equal(await page.evaluate(() => history.length), len + 1);
  await page.click('#nav-back');
  await page.waitForFunction(() => history.state && history.state.vlIdx === 0);
  assert.equal(await page.isDisabled('#nav-back'), true);
  await page.close();

  // Opened directly: no Retry that would leave the page; an unknown code reads as INTERNAL with no contradicting warning.
  const direct = await open('/error/NO_SUCH_CODE');
  await booted(direct.page);
  const texts = await direct.page.$$eval('.error-panel .btn', (bs) => bs.map((b) => b.textContent.trim()));
  assert.deepEqual(texts, ['Go to Home']);
  assert.equal(await direct.page.locator('.error-noretry').count(), 0);
  assert.match(await direct.page.textContent('.error-title'), /.+/);
  await direct.page.close();

  // Reached from inside the page, Retry goes back to where the failure was.
  const inside = await open('/home');
  await booted(inside.page);
  await inside.page.evaluate(() => (location.hash = '#/error/INTERNAL'));
  await inside.page.waitForSelector('.error-panel');
  await inside.page.click('.error-panel .btn >> text=Try again');
  await inside.page.waitForFunction(() => location.hash === '#/home');
  await inside.page.close();
});

test('the boot failure speaks the chosen language', { skip }, async () => {
  // A broken media query API fails the boot after the locale is loaded.
  const { page } = await open('/home', { language: 'de', noMatchMedia: true });
  await page.waitForSelector('.boot-failure h1');
  assert.equal(await page.textContent('.boot-failure h1'), 'Die App konnte nicht gestartet werden');
  assert.doesNotMatch(await page.textContent('.boot-failure'), /[가-힣]/);
  await page.close();
});

test('toasts differ by tone, gutters line up, dark grid rows tell selected from active', { skip }, async () => {
  const { page } = await open('/home', { theme: 'dark' });
  await booted(page);
  const colours = await page.evaluate(async () => {
    const { toast } = await import('/js/dom.js');
    return ['ok', 'warn', 'danger', 'info'].map((tone) => getComputedStyle(toast('x', tone)).borderLeftColor);
  });
  assert.equal(new Set(colours).size, 4, colours.join());
  const gutters = await page.evaluate(() => {
    document.getElementById('demo-banner').hidden = false;
    return ['demo-banner', 'nav-toolbar', 'main'].map((id) => getComputedStyle(document.getElementById(id)).paddingLeft);
  });
  assert.equal(new Set(gutters).size, 1, gutters.join());
  await page.close();

  const results = await openPage(suite.browser.context, `${suite.server.url}/__pages/grid.html`);
  const p = results.page;
  await p.waitForFunction(() => window.__vlReady);
  await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await p.click('.vt-row >> nth=1');
  await p.keyboard.press('Space');
  await p.keyboard.press('ArrowDown');
  const look = await p.evaluate(() => {
    const sel = document.querySelector('.vt-row.is-selected:not(.is-active)');
    const act = document.querySelector('.vt-row.is-active');
    const s = getComputedStyle(sel);
    const a = getComputedStyle(act);
    return { selBg: s.backgroundColor, actBg: a.backgroundColor, selShadow: s.boxShadow, actShadow: a.boxShadow };
  });
  assert.ok(look.selBg !== look.actBg || look.selShadow !== look.actShadow, JSON.stringify(look));
  assert.notEqual(look.actShadow, 'none');
  await p.close();
});

test('results grid: bounded pages while jumping about, reused rows, one wheel notch moves rows not screens', { skip }, async () => {
  const { page } = await openPage(suite.browser.context, `${suite.server.url}/__pages/grid.html`);
  await page.waitForFunction(() => window.__vlReady);
  const pages = await page.evaluate(async () => {
    const g = window.__vl.grid;
    let most = 0;
    for (let k = 0; k < 300; k++) {
      g.scrollEl.scrollTop = Math.floor(Math.random() * 7_999_000);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      most = Math.max(most, g.cachedPages);
    }
    return most;
  });
  assert.ok(pages <= 12, `kept ${pages} pages`);
  // Rows are reused while scrolling a little.
  const reused = await page.evaluate(async () => {
    const g = window.__vl.grid;
    g.scrollEl.scrollTop = 0;
    g.scrollToIndex(0);
    await new Promise((r) => setTimeout(r, 200));
    const before = [...g.el.querySelectorAll('.vt-row')];
    g.scrollEl.dispatchEvent(new WheelEvent('wheel', { deltaY: 52, deltaMode: 0, bubbles: true, cancelable: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    const after = [...g.el.querySelectorAll('.vt-row')];
    return { kept: before.filter((r) => after.includes(r)).length, before: before.length };
  });
  assert.equal(reused.kept, reused.before);
  // A wheel notch of 100 px moves about two rows of 52 px, whatever the scaling.
  const moved = await page.evaluate(async () => {
    const g = window.__vl.grid;
    g.scrollToIndex(500_000);
    await new Promise((r) => setTimeout(r, 200));
    const top = () => Math.min(...[...g.el.querySelectorAll('.vt-row')].map((r) => Number(r.dataset.index)));
    const first = top();
    g.scrollEl.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, deltaMode: 0, bubbles: true, cancelable: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    const second = top();
    g.scrollEl.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true }));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    return [second - first, top() - second];
  });
  assert.ok(moved[0] >= 1 && moved[0] <= 2, `100 px moved ${moved[0]} rows`);
  assert.equal(moved[1], 3);
  await page.close();
});
