// What the core sends as codes and labels reaches the user as the page's own texts: RAID set
// names, capacity verdicts, job log lines, and counts that take the plural of each language.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { installFileFetch, LOCALE_DIR } from './support.mjs';
import { setLocale, t } from '../../ui/js/i18n.js';
import { targetName, keyText, engineName } from '../../ui/js/components/ui.js';
import { logLineText } from '../../ui/js/screens/tasks.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

const load = (code) => JSON.parse(fs.readFileSync(new URL(`${code}.json`, LOCALE_DIR), 'utf8'));
function flatten(tree, prefix = '', out = new Map()) {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object') flatten(v, key, out);
    else out.set(key, v);
  }
  return out;
}
const pluralVars = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+),\s*plural,/g)].map((m) => m[1]).sort();

test('a RAID set the core named by level and member count is named in the page\'s language', async () => {
  const raid = (display_name) => targetName({ target_type: 'VirtualDisk', display_name, path: 'raid:x' });
  assert.equal(raid('RAID 5 \u00B7 3 disks'), 'RAID 5 · 3 disks');
  assert.equal(raid('JBOD \u00B7 1 disks'), 'JBOD · 1 disk');
  assert.equal(raid('My array'), 'My array');
  // Only a virtual disk is a RAID set: an image that happens to carry such a name keeps it.
  assert.equal(targetName({ target_type: 'DiskImage', display_name: 'RAID 5 \u00B7 3 disks' }), 'RAID 5 \u00B7 3 disks');
  await setLocale('de');
  assert.equal(raid('RAID 6 \u00B7 4 disks'), 'RAID 6 · 4 Datenträger');
  await setLocale('ru');
  assert.equal(raid('RAID 0 \u00B7 2 disks'), 'RAID 0 · 2 диска');
  await setLocale('en');
});

test('capacity verdicts in advice reasons read as their titles, whatever their case', () => {
  assert.equal(keyText('capacity.verdict:LikelyFake', 'why'), keyText('capacity.verdict:likely_fake', 'why'));
  assert.ok(keyText('capacity.verdict:LikelyFake', 'why').includes(t('capacityCheck.verdict.likely_fake.title')));
});

test('job log lines: an all-is-well note is no warning, engines go by their names', () => {
  assert.equal(logLineText({ key: 'log.warning', vars: { text: 'image_same_volume_ok' } }), `Note: ${t('destWarn.image_same_volume_ok')}`);
  assert.equal(logLineText({ key: 'log.readErrors', vars: { count: 1, engine: 'adapter.photorec' } }), '1 read error reported by PhotoRec (optional)');
  assert.equal(engineName('native.meta'), t('home.engines.name.native_meta'));
});

test('counts: one and many in English, and every count of English has its plural where the language inflects like it', () => {
  assert.equal(t('unsaved.groupCount', { count: 1 }), '1 item');
  assert.equal(t('unsaved.groupCount', { count: 2 }), '2 items');
  assert.equal(t('thumbs.summary', { count: 1, dbs: 3 }), '1 thumbnail in 3 cache files');
  assert.equal(t('capacityCheck.samples', { samples: '1,024', errors: 1 }), '1,024 samples read, 1 read error.');
  const en = flatten(load('en'));
  // Texts whose words are the same for one and for many.
  const same = new Set(['de common.bytes', 'de repair.outputs.characters', 'de log.readErrors', 'de capacityCheck.samples', 'es nav.runningCount', 'fr nav.runningCount', 'pt-BR nav.runningCount']);
  const problems = [];
  for (const code of ['de', 'es', 'fr', 'pt-BR']) {
    const flat = flatten(load(code));
    for (const [k, v] of en) {
      const want = pluralVars(v);
      if (want.length && !same.has(`${code} ${k}`) && pluralVars(flat.get(k)).join() !== want.join()) problems.push(`${code} ${k}`);
    }
  }
  assert.deepEqual(problems, []);
});

test('the product site the page shows is the one the build sets by default', async () => {
  const cmake = fs.readFileSync(new URL('../../src/reporting/CMakeLists.txt', import.meta.url), 'utf8');
  const built = /set\(VL_PRODUCT_WEBSITE "([^"]+)"/.exec(cmake)[1];
  const { PRODUCT_SITE, PRODUCT_HOST } = await import('../../ui/js/components/home-links.js');
  assert.equal(PRODUCT_SITE, built);
  assert.equal(PRODUCT_HOST, new URL(built).host);
});
