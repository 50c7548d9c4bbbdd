// The browser shell as a user meets it in a browser: two instances opened in one browser each
// keep their own tab working (each names its token cookie after its port); a file to save is
// proposed with a folder.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startCore, realCoreSkip, openPage, booted } from './harness.mjs';

const skip = realCoreSkip();
let first = {};
let second = {};

before(async () => {
  if (skip) return;
  first = await startCore();
  second = await startCore();
});
after(async () => {
  if (first.stop) await first.stop();
  if (second.stop) await second.stop();
});

// A command as the page's own code calls it: with the cookie only, no token header.
const cookieCall = (page) => page.evaluate(async () => (await fetch('/invoke/app_info', { method: 'POST', body: '{}' })).status);

test('real core: a second instance opened in the same browser leaves the first tab working', { skip, timeout: 120000 }, async () => {
  const { context } = first.browser;
  const a = await openPage(context, first.url);
  await booted(a.page);
  const b = await openPage(context, second.url);
  await booted(b.page);
  assert.equal(await cookieCall(a.page), 200);
  assert.equal(await cookieCall(b.page), 200);
  // The first tab reloads without its token in the address and still boots.
  await a.page.goto(`${first.origin}/#/home`);
  await booted(a.page);
  assert.equal(await cookieCall(a.page), 200);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.page.close();
  await b.page.close();
});

// The browser shell's save "dialog" is a prompt: the file name the page proposes must come
// with a folder, or accepting it fails the destination check.
test('real core: the history export proposes a path in the home folder, and accepting it saves there', { skip, timeout: 120000 }, async () => {
  const { page, errors } = await openPage(first.browser.context, `${first.url}#/tasks`);
  await booted(page);
  let offered = null;
  page.once('dialog', (d) => {
    offered = d.defaultValue();
    d.accept(offered);
  });
  await page.click('#history-export');
  await page.waitForSelector('.toast');
  assert.equal(offered, path.join(first.work, 'vellarn-history.csv'));
  assert.match(await page.textContent('.toast'), /saved/i);
  assert.ok(fs.existsSync(offered));
  assert.deepEqual(errors, []);
  await page.close();
});
