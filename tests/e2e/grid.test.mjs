// The virtual grid and the folder tree in a real browser, on their test page with generated
// rows (a million of them, and replies held back on purpose): component behaviour that no
// scan of the core can produce on demand.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openPage } from './harness.mjs';

const suite = browserSuite({ before, after });
const { skip } = suite;

async function open() {
  const r = await openPage(suite.browser.context, `${suite.server.url}/__pages/grid.html`);
  await r.page.waitForFunction(() => window.__vlReady === true);
  return r;
}

const lastRowVisible = (page) =>
  page.evaluate(() => {
    const g = window.__vl.grid;
    const row = g.el.querySelector(`[aria-rowindex="${g.total + 1}"]`);
    if (!row) return false;
    const a = row.getBoundingClientRect();
    const b = g.scrollEl.getBoundingClientRect();
    return a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
  });

test('a million rows: scaled spacer, the bottom reachable by scrolling and by End, only the rows in view drawn', { skip }, async () => {
  const { page, errors } = await open();
  assert.equal(await page.evaluate(() => window.__vl.grid.total), 1_000_000);
  assert.equal(await page.evaluate(() => window.__vl.grid.el.querySelector('.vt-spacer').getBoundingClientRect().height), 8_000_000);
  assert.equal(await page.getAttribute('[role="grid"]', 'aria-rowcount'), '1000001');

  // Scroll through the whole range in steps, counting the rows drawn at each step.
  const mostRows = await page.evaluate(async () => {
    const s = window.__vl.grid.scrollEl;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let most = 0;
    for (let i = 0; i <= 120; i++) {
      s.scrollTop = ((s.scrollHeight - s.clientHeight) * i) / 120;
      await frame();
      most = Math.max(most, window.__vl.grid.el.querySelectorAll('.vt-row').length);
    }
    return most;
  });
  // Guards against per-frame work that grows with the row count (drawing or
  // fetching everything), counted rather than timed so that a loaded machine passes too.
  assert.ok(mostRows <= Math.ceil(560 / 52) + 6, `${mostRows} rows drawn`);
  // At most one request per page, and only pages near the positions visited.
  const fetches = await page.evaluate(() => window.__vl.log.fetches);
  assert.equal(new Set(fetches).size, fetches.length);
  assert.ok(fetches.length < 400, `${fetches.length} pages fetched`);
  await page.waitForFunction(() => {
    const g = window.__vl.grid;
    const row = g.el.querySelector(`[aria-rowindex="${g.total + 1}"]`);
    return row && row.getAttribute('aria-selected') !== null;
  });
  assert.equal(await lastRowVisible(page), true);
  // Only the rows in view plus two on each side exist.
  assert.ok((await page.$$eval('.vt-row', (r) => r.length)) <= Math.ceil(560 / 52) + 6);

  await page.evaluate(() => {
    window.__vl.grid.scrollEl.scrollTop = 0;
  });
  await page.focus('[role="grid"]');
  await page.keyboard.press('End');
  await page.waitForFunction(() => window.__vl.log.active.includes(999_999));
  assert.equal(await lastRowVisible(page), true);
  assert.equal(await page.getAttribute('[role="grid"]', 'aria-activedescendant'), await page.$eval('.vt-row.is-active', (r) => r.id));
  assert.deepEqual(errors, []);
  await page.close();
});

test('keyboard selection and activation', { skip }, async () => {
  const { page } = await open();
  await page.focus('[role="grid"]');
  await page.waitForFunction(() => window.__vl.log.active.includes(0));
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  await page.keyboard.press('Enter');
  const r = await page.evaluate(() => ({ sel: [...window.__vl.selected], activated: window.__vl.log.activated }));
  assert.deepEqual(r, { sel: ['demo-1'], activated: [1] });
  assert.equal(await page.getAttribute('.vt-row.is-active', 'aria-selected'), 'true');
  await page.close();
});

test('a late reply of an earlier reset never replaces the newer rows', { skip }, async () => {
  const { page } = await open();
  const first = await page.evaluate(async () => {
    const { grid, setDelay } = window.__vl;
    setDelay({ 0: 300 });
    window.__vlTotal = 5;
    const slow = grid.reset();
    setDelay(null);
    window.__vlTotal = 3;
    await grid.reset();
    await slow;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [grid.total, document.querySelectorAll('.vt-row').length];
  });
  assert.deepEqual(first, [3, 3]);
  // A reply whose total shrinks below the active row moves it to the last row.
  const active = await page.evaluate(async () => {
    const { grid } = window.__vl;
    window.__vlTotal = 10;
    await grid.reset();
    grid.scrollToIndex(8);
    window.__vlTotal = 4;
    await grid.refresh();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return document.querySelector('.vt-row.is-active').getAttribute('aria-rowindex');
  });
  assert.equal(active, '5');
  await page.close();
});

test('folder tree: leaves, content group and keyboard', { skip }, async () => {
  const { page } = await open();
  const items = await page.$$eval('[role="tree"] > [role="treeitem"]', (els) => els.map((e) => e.querySelector('.ftree-name').textContent));
  assert.deepEqual(items, ['All locations', 'No folder (found by content)', 'Users']);
  // The content group cannot be chosen by click or by Enter.
  await page.click('[role="treeitem"][aria-disabled="true"] .ftree-name');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__vlChosen), undefined);
  // Expand Users down to a folder whose children list is empty: it turns into a leaf.
  await page.click('[role="treeitem"][aria-level="1"][aria-expanded] .ftree-twisty');
  await page.waitForSelector('[role="treeitem"][aria-level="2"]');
  await page.click('[role="treeitem"][aria-level="2"] .ftree-twisty');
  await page.waitForSelector('[role="treeitem"][aria-level="3"]');
  await page.click('[role="treeitem"][aria-level="3"] .ftree-twisty');
  await page.waitForSelector('[role="treeitem"][aria-level="4"]');
  const leaf = '[role="treeitem"][aria-level="4"]';
  await page.click(`${leaf} .ftree-twisty`);
  await page.waitForFunction((s) => !document.querySelector(s).hasAttribute('aria-expanded'), leaf);
  assert.equal(await page.$eval(leaf, (e) => e.querySelector('.ftree-twisty svg')), null);
  // Clicking a row chooses it.
  await page.click(`${leaf} .ftree-name`);
  assert.equal(await page.evaluate(() => window.__vlChosen), '/Users/folder-1/folder-1/folder-1');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__vlChosen), null);
  await page.close();
});
