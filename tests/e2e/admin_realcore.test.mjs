// "Restart as administrator" on the real core: the browser shell cannot follow a restarted
// server to its new address, so the core answers with the command to start it as root, and
// the page shows that command instead of a dead end.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startCore, realCoreSkip, openPage, booted, VELLARN } from './harness.mjs';

const skip = realCoreSkip();
const EXE = skip ? '' : fs.realpathSync(VELLARN);
let run = {};

before(async () => {
  if (!skip) run = await startCore();
});
after(async () => {
  if (run.stop) await run.stop();
});

// The tests may run as root: the page is told it is not, so that Home offers the restart.
function notElevated() {
  let wrapped;
  Object.defineProperty(globalThis, '__VL_SHELL__', {
    configurable: true,
    get: () => wrapped,
    set: (s) => {
      wrapped = {
        ...s,
        core: {
          invoke: async (cmd, args) => {
            const r = await s.core.invoke(cmd, args);
            return cmd === 'app_info' ? { ...r, is_elevated: false } : r;
          },
        },
      };
    },
  });
}

test('real core: relaunch in the browser shell answers how to start as root, and Home shows it', { skip, timeout: 120000 }, async () => {
  const reply = await run.invoke('relaunch_as_admin');
  assert.equal(reply.err.code, 'NOT_SUPPORTED');
  assert.equal(reply.err.detail, `run_as_root: sudo ${EXE} --serve`);

  const { page, errors } = await openPage(run.browser.context, `${run.url}#/home`, { init: notElevated });
  await booted(page);
  await page.click('button:has-text("Restart as administrator")');
  await page.waitForSelector('.dialog [data-root-command]');
  const text = await page.textContent('.dialog');
  assert.match(text, /Start Vellarn as root/);
  assert.ok(text.includes(`sudo ${EXE} --serve`), text);
  assert.doesNotMatch(text, /supported formats/);
  assert.deepEqual(errors, []);
  await page.close();
});
