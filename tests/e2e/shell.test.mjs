// The page shell in a real browser: boot in demo mode, navigation and
// history, languages, themes, the error screen and the feedback components.
//
// These run on the demo shell: they check the page shell itself (its demo mode and banner,
// routes, history, texts, dialogs, toasts), never what the core answers; the wizard and the
// other screens that show core results are tested on the real core (wizard.test.mjs,
// realcore.test.mjs, raid_realcore.test.mjs, bitlocker_realcore.test.mjs).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, openPage, booted, OUTPUT_DIR } from './harness.mjs';

const suite = browserSuite({ before, after });
const { skip } = suite;

async function open(hash = '', opts) {
  const r = await openPage(suite.browser.context, `${suite.server.url}/${hash}`, opts);
  await booted(r.page);
  return r;
}

const LOCALES = ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id'];

test('boots in demo mode on #/home with the banner, loading nothing from outside', { skip }, async () => {
  const { page, errors, outside } = await open();
  assert.equal(new URL(page.url()).hash, '#/home');
  assert.equal(await page.isVisible('#demo-banner'), true);
  assert.match(await page.textContent('#demo-banner'), /Demo data/);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-demo')), true);
  assert.equal(await page.isDisabled('#nav-back'), true);
  assert.equal(await page.isDisabled('#nav-forward'), true);
  assert.deepEqual(await page.evaluate(() => history.state), { vlIdx: 0 });
  assert.equal(await page.getAttribute('[data-route="home"]', 'aria-current'), 'page');
  assert.equal(await page.title(), 'What would you like to do? — Vellarn Tarnwick');
  const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
  assert.match(csp, /default-src 'self'/);
  assert.match(csp, /object-src 'none'/);
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('every navigation entry opens its screen and marks itself current', { skip }, async () => {
  const { page, errors } = await open();
  const items = await page.$$eval('a.nav-item[data-route]', (as) => as.map((a) => ({ route: a.dataset.route, href: a.getAttribute('href') })));
  assert.deepEqual(items.map((i) => i.route), ['home', 'recover', 'repair', 'health', 'tasks', 'settings']);
  for (const { route, href } of items) {
    // The screen shown is marked, unless the entry is the one already open: the address changes
    // at the click and the screen after it, so only a title other than this one shows the new
    // screen in place (the previous one's title is there meanwhile).
    await page.evaluate((h) => {
      const shown = document.querySelector('#main [data-page-title]');
      if (shown && location.hash !== h) shown.dataset.testShownBefore = '';
    }, href);
    await page.click(`a.nav-item[data-route="${route}"]`);
    await page.waitForFunction((h) => {
      const title = document.querySelector('#main [data-page-title]');
      return location.hash === h && title && !('testShownBefore' in title.dataset);
    }, href);
    // Screens may mark their own tabs current too; the sidebar holds one current entry.
    const current = await page.$$eval('a.nav-item[aria-current="page"]', (els) => els.map((e) => e.dataset.route));
    assert.deepEqual(current, [route]);
    const title = await page.textContent('#main [data-page-title]');
    assert.ok(title && title.length > 1, `screen for ${route} has a title`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('history buttons follow back, forward and new navigation; unknown paths end on home', { skip }, async () => {
  const { page } = await open();
  const nav = async (hash) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, hash);
    await page.waitForFunction((h) => location.hash === h, `#${hash}`);
  };
  const state = () => page.evaluate(() => [document.getElementById('nav-back').disabled, document.getElementById('nav-forward').disabled]);
  await nav('/tasks');
  await nav('/settings');
  await page.click('#nav-back');
  await page.waitForFunction(() => location.hash === '#/tasks');
  assert.deepEqual(await state(), [false, false]);
  await nav('/repair');
  assert.deepEqual(await state(), [false, true]);
  // Alt+Shift+Left does nothing, Alt+Left goes back.
  await page.keyboard.press('Alt+Shift+ArrowLeft');
  await page.waitForTimeout(100);
  assert.equal(new URL(page.url()).hash, '#/repair');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.waitForFunction(() => location.hash === '#/tasks');
  // Navigating to the current path re-renders without a new entry.
  const len = await page.evaluate(() => history.length);
  await page.evaluate(async () => {
    document.querySelector('#main [data-page-title]').dataset.stale = '1';
    (await import('/js/main.js')).navigate('/tasks');
  });
  await page.waitForFunction(() => !document.querySelector('#main [data-stale]'));
  assert.equal(await page.evaluate(() => history.length), len);
  for (const bad of ['/no/such/route', '/error/bad']) {
    await page.evaluate(() => {
      location.hash = '/tasks';
    });
    await page.waitForFunction(() => location.hash === '#/tasks');
    await page.evaluate((h) => {
      location.hash = h;
    }, bad);
    await page.waitForFunction(() => location.hash === '#/home');
  }
  await page.close();
});

test('switching to each of the 12 languages changes the texts and the document language', { skip }, async (t) => {
  const { page, errors } = await open();
  const visible = () =>
    page.evaluate(() =>
      [
        document.querySelector('[data-route="recover"] .nav-label').textContent,
        document.querySelector('#main [data-page-title]').textContent,
        document.getElementById('nav-back').getAttribute('aria-label'),
      ].join('|'),
    );
  const english = await visible();
  assert.equal(english.split('|')[0], 'Deleted file recovery');
  for (const code of LOCALES) {
    await t.test(code, async () => {
      await page.evaluate((c) => import('/js/i18n.js').then((m) => m.setLocale(c)), code);
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      const texts = await visible();
      if (code === 'en') assert.equal(texts, english);
      else assert.notEqual(texts, english, `${code} shows English`);
      // The frame's data-i18n texts follow too.
      assert.equal(await page.textContent('#skip-link'), await page.evaluate(() => import('/js/i18n.js').then((m) => m.t('nav.skip'))));
    });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the browser language decides at boot unless a language was chosen', { skip }, async () => {
  const { page } = await open('', { locale: 'ko-KR' });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
  await page.close();
});

test('error screen shows the code texts, retry only when safe', { skip }, async () => {
  const { page } = await open('#/error/TARGET_UNSTABLE');
  assert.equal(await page.textContent('.error-title'), 'The device is not responding reliably');
  assert.equal(await page.$('.error-actions .btn-primary .btn-label').then((e) => e.textContent()), 'Go to Home');
  assert.equal(await page.$$eval('.error-actions .btn', (b) => b.length), 1);
  assert.equal(await page.isVisible('.error-noretry'), true);
  assert.equal(await page.getAttribute('[data-route].nav-item[aria-current]', 'data-route').catch(() => null), null);
  assert.equal(await page.title(), 'The device is not responding reliably — Vellarn Tarnwick');

  await page.evaluate(() => {
    location.hash = '/error/UNKNOWN_CODE';
  });
  await page.waitForFunction(() => location.hash === '#/error/UNKNOWN_CODE' && document.querySelector('.error-title'));
  assert.equal(await page.textContent('.error-title'), 'Something went wrong');
  assert.match(await page.textContent('.error-details'), /UNKNOWN_CODE/);

  await page.evaluate(() => {
    location.hash = '/tasks';
  });
  await page.waitForFunction(() => location.hash === '#/tasks');
  await page.evaluate(() => {
    location.hash = '/error/INTERNAL';
  });
  await page.waitForSelector('.error-actions .btn-primary');
  assert.equal(await page.$$eval('.error-actions .btn', (b) => b.length), 2);
  await page.click('.error-actions .btn-primary');
  await page.waitForFunction(() => location.hash === '#/tasks');
  await page.close();
});

test('error panel: unsafe code hides Retry, cancelled shows the info icon', { skip }, async () => {
  const { page } = await open();
  const r = await page.evaluate(async () => {
    const { errorPanel } = await import('/js/components/ui.js');
    const p1 = errorPanel({ code: 'DESTINATION_SAME_VOLUME', detail: 'x' }, { onRetry() {}, onBack() {} });
    const p2 = errorPanel({ code: 'CANCELLED_BY_USER' }, { compact: true });
    const p3 = errorPanel('plain text', {});
    // The information icon has the dot-and-stem path; the error icon draws a cross.
    const icon = (p) => p.querySelector('.error-icon svg').innerHTML;
    return {
      buttons: [...p1.querySelectorAll('.btn')].map((b) => b.className),
      note: Boolean(p1.querySelector('.error-noretry')),
      cancelledInfo: icon(p2).includes('M12 11v5.5') && !icon(p2).includes('m9 9 6 6'),
      internal: p3.querySelector('.error-title').textContent,
    };
  });
  assert.deepEqual(r.buttons, ['btn btn-primary']);
  assert.equal(r.note, true);
  assert.equal(r.cancelledInfo, true);
  assert.equal(r.internal, 'Something went wrong');
  await page.close();
});

test('stacked dialogs restore focus in turn and keep the shell inert', { skip }, async () => {
  const { page } = await open();
  const r = await page.evaluate(async () => {
    const { openDialog, button } = await import('/js/dom.js');
    const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    const app = document.getElementById('app');
    const first = openDialog({ title: 'One', body: 'first', actions: (close) => [button('OK', { variant: 'primary', onClick: () => close(1) })] });
    await frame();
    const inFirst = first.el.contains(document.activeElement);
    const second = openDialog({ title: 'Two', body: 'second', actions: (close) => [button('OK', { variant: 'primary', onClick: () => close(2) })] });
    await frame();
    second.close('x');
    const backInFirst = first.el.contains(document.activeElement);
    const inertAfterSecond = app.hasAttribute('inert');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    const result = await first.done;
    return { inFirst, backInFirst, inertAfterSecond, inertAtEnd: app.hasAttribute('inert'), result, second: await second.done };
  });
  assert.deepEqual(r, { inFirst: true, backInFirst: true, inertAfterSecond: true, inertAtEnd: false, result: null, second: 'x' });
  await page.close();
});

test('a toast is gone 4.5 s after it appeared', { skip }, async () => {
  const { page } = await open();
  await page.evaluate(() => import('/js/dom.js').then((m) => m.toast('Saved', 'ok')));
  assert.equal(await page.$$eval('#vl-toasts .toast', (t) => t.length), 1);
  await page.waitForTimeout(4500);
  assert.equal(await page.$$eval('#vl-toasts .toast', (t) => t.length), 0);
  await page.close();
});

test('sidebar collapses at 1,000 px until the user expands it', { skip }, async () => {
  const { page } = await open();
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.waitForFunction(() => document.getElementById('app').classList.contains('sidebar-collapsed'));
  assert.equal(await page.getAttribute('#nav-collapse', 'aria-expanded'), 'false');
  await page.click('#nav-collapse');
  assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('sidebar-collapsed')), false);
  await page.setViewportSize({ width: 900, height: 800 });
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('sidebar-collapsed')), false);
  await page.evaluate(() => localStorage.removeItem('vl.sidebar'));
  await page.close();
});

test('home screen in light and dark themes (screenshots kept under ui/test-output)', { skip }, async () => {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const { page } = await open();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => import('/js/main.js').then((m) => m.applyTheme(th)), theme);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, theme === 'light' ? 'rgb(247, 248, 251)' : 'rgb(11, 16, 32)');
    await page.screenshot({ path: path.join(OUTPUT_DIR, `home-${theme}.png`) });
  }
  // "system" follows the operating system's preference at once.
  await page.evaluate(() => import('/js/main.js').then((m) => m.applyTheme('system')));
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(11, 16, 32)');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(247, 248, 251)');
  await page.close();
});
