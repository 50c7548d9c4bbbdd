// Language choice, lookup with fallback and placeholders, and the formatters.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import * as i18n from '../../ui/js/i18n.js';

before(() => installFileFetch());

test('matchLocale picks a supported code', () => {
  const cases = [
    [['zh-Hant-HK'], 'zh-TW'],
    [['zh_SG'], 'zh-CN'],
    [['zh-MO'], 'zh-TW'],
    [['zh'], 'zh-CN'],
    [['pt-PT'], 'pt-BR'],
    [['in-ID'], 'id'],
    [['fr-CA', 'de'], 'fr'],
    [['EN-gb'], 'en'],
    [['xx', 'ja-JP'], 'ja'],
    [['', 'ko_KR'], 'ko'],
    [['de-AT'], 'de'],
    [['xx-YY'], 'en'],
    [[], 'en'],
  ];
  for (const [tags, want] of cases) assert.equal(i18n.matchLocale(tags), want, JSON.stringify(tags));
});

test('t falls back to English, then to the fallback option, then to the key', async () => {
  await i18n.setLocale('ko');
  assert.equal(i18n.getLocale(), 'ko');
  const koBack = i18n.t('common.back');
  assert.ok(koBack && koBack !== 'Back' && koBack !== 'common.back', koBack);
  assert.equal(i18n.t('no.such.key'), 'no.such.key');
  assert.equal(i18n.t('no.such.key', null, { fallback: 'x' }), 'x');
  // A key that names a group is missing, not an object.
  assert.equal(i18n.t('results.tools'), 'results.tools');
  assert.equal(i18n.has('results.tools'), false);
  assert.equal(i18n.has('results.tools.label'), true);
  await i18n.setLocale('en');
  assert.equal(i18n.t('nav.runningCount', { count: 3 }), '3 running');
  assert.equal(i18n.t('results.hex.range', { from: 0, total: 9 }), 'Bytes 0–{to} of 9');
  assert.equal(i18n.t('nav.runningCount', { count: undefined }), '{count} running');
});

test('an unsupported code loads English; a missing file fails with its status', async () => {
  assert.equal(await i18n.setLocale('xx'), 'en');
  const saved = globalThis.fetch;
  globalThis.fetch = async () => ({ ok: false, status: 404 });
  await assert.rejects(i18n.setLocale('de'), /^Error: locale de: 404$/);
  globalThis.fetch = saved;
});

test('locale change listeners run and can unsubscribe', async () => {
  const seen = [];
  const off = i18n.onLocaleChange((c) => seen.push(c));
  await i18n.setLocale('en');
  off();
  await i18n.setLocale('en');
  assert.deepEqual(seen, ['en']);
});

test('plain byte counts read as words of the language, larger sizes in its units', async () => {
  const cases = [
    ['ru', 343, '343 байта'],
    ['ru', 1, '1 байт'],
    ['fr', 343, '343 octets'],
    ['fr', 2048, '2 ko'],
    ['de', 343, '343 Byte'],
    ['ja', 343, '343 バイト'],
    ['ko', 343, '343바이트'],
  ];
  for (const [locale, n, want] of cases) {
    await i18n.setLocale(locale);
    assert.equal(i18n.fmtBytes(n).replace(/\s/g, ' '), want, `${locale} ${n}`);
  }
  await i18n.setLocale('en');
});

test('byte sizes, durations, numbers and lists in English', async () => {
  await i18n.setLocale('en');
  assert.equal(i18n.fmtBytes(1023), '1,023 bytes');
  assert.equal(i18n.fmtBytes(1), '1 byte');
  assert.equal(i18n.fmtBytes(1536), '1.5 kB');
  assert.equal(i18n.fmtBytes(10 * 1024 * 1024), '10 MB');
  assert.equal(i18n.fmtBytes(5 * 1024 ** 6), '5,120 PB');
  assert.equal(i18n.fmtBytes(null), '—');
  assert.equal(i18n.fmtDuration(3_725_000), '1:02:05');
  assert.equal(i18n.fmtDuration(65_000), '01:05');
  assert.equal(i18n.fmtDuration(-1), '—');
  assert.equal(i18n.fmtNumber(NaN), '—');
  assert.equal(i18n.fmtPercent(0.934), '93%');
  assert.equal(i18n.fmtList(['a', 'b', 'c']), 'a, b, and c');
  // The clock stands still, so that the half-minute boundaries hold however slow the machine.
  const realNow = Date.now;
  const now = 1_700_000_000;
  Date.now = () => now * 1000;
  try {
    assert.equal(i18n.fmtRelative(now - 86400), 'yesterday');
    assert.equal(i18n.fmtRelative(now - 90), '2 minutes ago');
    assert.equal(i18n.fmtRelative(now + 90), 'in 2 minutes');
    assert.equal(i18n.fmtRelative(now + 89.4), 'in 1 minute');
  } finally {
    Date.now = realNow;
  }
  assert.equal(i18n.fmtDate(null), '—');
});

test('the formatters follow the current language', async () => {
  // Serve the English texts under every code: only the formatting matters here.
  const saved = globalThis.fetch;
  const en = await (await saved(new URL('../../ui/locales/en.json', import.meta.url))).json();
  globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => en });
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    ['de', { bytes: '1,5 kB', number: '1.234.567', list: 'a und b', yesterday: 'gestern', duration: '1:02:05' }],
    ['fr', { bytes: '1,5 ko', list: 'a et b', yesterday: 'hier' }],
    ['ko', { bytes: '1.5kB', list: 'a 및 b', yesterday: '어제' }],
    ['ja', { bytes: '1.5 KB', yesterday: '昨日' }],
    ['ru', { bytes: '1,5 кБ', yesterday: 'вчера' }],
  ];
  try {
    for (const [code, want] of cases) {
      await i18n.setLocale(code);
      const got = {
        bytes: i18n.fmtBytes(1536),
        number: i18n.fmtNumber(1234567),
        list: i18n.fmtList(['a', 'b']),
        yesterday: i18n.fmtRelative(now - 86400),
        duration: i18n.fmtDuration(3_725_000),
      };
      // Some languages separate with narrow no-break spaces.
      for (const k of Object.keys(want)) assert.equal(got[k].replace(/\s/g, ' '), want[k], `${code} ${k}`);
    }
  } finally {
    globalThis.fetch = saved;
    await i18n.setLocale('en');
  }
});

test('counts choose their plural form by the language rules, from numbers and formatted counts', async () => {
  const sel = i18n.selectPlurals;
  const ru = '{count, plural, one {# файл} few {# файла} many {# файлов} other {# файла}}';
  const cases = [
    ['en', 1, 'one'], ['en', 0, 'other'], ['fr', 0, 'one'], ['fr', 1, 'one'], ['fr', 2, 'other'], ['de', '1.000', 'other'],
  ];
  for (const [lang, n, want] of cases) assert.equal(sel('{count, plural, one {one} other {other}}', { count: n }, lang), want, `${lang} ${n}`);
  assert.equal(sel(ru, { count: 21 }, 'ru'), '21 файл');
  assert.equal(sel(ru, { count: 3 }, 'ru'), '3 файла');
  assert.equal(sel(ru, { count: '1 234' }, 'ru'), '1 234 файла');
  assert.equal(sel(ru, { count: 11 }, 'ru'), '11 файлов');
  // Exact selectors win; a missing count takes "other"; malformed text stays as it is.
  assert.equal(sel('{n, plural, =0 {none} one {one} other {many}}', { n: 0 }, 'en'), 'none');
  assert.equal(sel('{n, plural, one {one} other {many}}', {}, 'en'), 'many');
  assert.equal(sel('{n, plural, one {x}', { n: 1 }, 'en'), '{n, plural, one {x}');
  await i18n.setLocale('de');
  assert.equal(i18n.t('nav.runningCount', { count: 1 }), '1 läuft');
  assert.equal(i18n.t('tasks.foundN', { count: '2.500' }), '2.500 Dateien');
  await i18n.setLocale('fr');
  assert.equal(i18n.t('tasks.foundN', { count: 1 }), '1 fichier');
  await i18n.setLocale('en');
  assert.equal(i18n.t('scan.viewResults', { count: 1 }), 'Review 1 file');
  assert.equal(i18n.t('done.subtitle', { count: 2, size: '3 kB', path: '/x' }), '2 files · 3 kB written to /x');
});
