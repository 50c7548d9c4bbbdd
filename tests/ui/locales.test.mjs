// Every locale file has the English key tree, the same placeholders per key
// and no empty text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LOCALE_DIR } from './support.mjs';
import { LOCALES } from '../../ui/js/i18n.js';

const GROUPS = 78;
const TEXTS = 2572;

function flatten(tree, prefix = '', out = new Map()) {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) flatten(v, key, out);
    else out.set(key, v);
  }
  return out;
}

// Names of {name} and of plural blocks {name, plural, ...}, each once.
const placeholders = (s) => [...new Set([...s.matchAll(/\{([A-Za-z0-9_]+)(?:\}|,\s*plural,)/g)].map((m) => m[1]))].sort();
const load = (code) => JSON.parse(fs.readFileSync(new URL(`${code}.json`, LOCALE_DIR), 'utf8'));

const en = load('en');
const enFlat = flatten(en);

test('English holds 78 groups and 2,572 non-empty texts', () => {
  assert.equal(Object.keys(en).length, GROUPS);
  assert.equal(enFlat.size, TEXTS);
  for (const [k, v] of enFlat) assert.ok(typeof v === 'string' && v.trim() !== '', `en ${k} is empty`);
});

for (const code of LOCALES.filter((c) => c !== 'en')) {
  test(`${code}.json matches the English tree and placeholders`, () => {
    assert.ok(fs.existsSync(new URL(`${code}.json`, LOCALE_DIR)), `${code}.json is missing`);
    const data = load(code);
    assert.deepEqual(Object.keys(data), Object.keys(en), 'groups and their order');
    const flat = flatten(data);
    assert.deepEqual([...flat.keys()].sort(), [...enFlat.keys()].sort());
    const problems = [];
    let same = 0;
    for (const [k, v] of flat) {
      if (typeof v !== 'string' || v.trim() === '') problems.push(`${k}: empty`);
      else if (placeholders(v).join() !== placeholders(enFlat.get(k)).join()) problems.push(`${k}: placeholders ${placeholders(v)} vs ${placeholders(enFlat.get(k))}`);
      if (v === enFlat.get(k)) same += 1;
    }
    assert.deepEqual(problems, []);
    // Names, codes and units stay as they are; a file that is mostly English is not a translation.
    assert.ok(same < TEXTS * 0.1, `${code}: ${same} texts identical to English`);
  });
}
