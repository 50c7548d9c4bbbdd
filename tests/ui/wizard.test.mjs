// Decisions of the recovery wizard and the task list that need no page.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import * as w from '../../ui/js/wizard.js';
import { pagesToEvict, wheelDelta } from '../../ui/js/components/vtable.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

test('risk flags: target then probe, once each, danger before warn before info, stable within a tone', () => {
  assert.deepEqual(w.orderFlags(['removable_media', 'device_unstable', 'encrypted'], []), ['device_unstable', 'encrypted', 'removable_media']);
  // Unknown flags count as warnings; duplicates from the probe are dropped.
  assert.deepEqual(w.orderFlags(['elevation_required', 'new_flag'], ['smart_warning', 'new_flag', 'system_volume']), ['smart_warning', 'new_flag', 'system_volume', 'elevation_required']);
  assert.deepEqual(w.orderFlags(undefined, undefined), []);
});

test('probe notes: the core\'s codes have texts; a lost partition\'s offset and file system fill its text', async () => {
  const { t, has } = await import('../../ui/js/i18n.js');
  for (const code of ['no_filesystem_found_carving_only', 'photorec_not_installed', 'winfr_not_installed']) {
    const { key, values } = w.probeNote(code);
    assert.equal(has(key), true, code);
    assert.equal(values, undefined);
  }
  const lost = w.probeNote('lost_partition_found:1048576:NTFS');
  assert.deepEqual(lost, { key: 'probe.note.lost_partition_found', values: { offset: 1048576, fs: 'NTFS' } });
  assert.equal(t(lost.key, lost.values), 'A lost NTFS partition was found at byte 1048576.');
  // A name with a colon stays whole; a malformed one keeps its code, which has no text.
  assert.equal(w.probeNote('lost_partition_found:512:HFS+:x').values.fs, 'HFS+:x');
  assert.equal(has(w.probeNote('lost_partition_found:abc').key), false);
});

test('a file system is found only when the probe lists one: any engine working on the source is not enough', () => {
  const fat = { kind: 'Fat32', volume_label: null };
  assert.equal(w.fileSystemFound({ supported: true, filesystems: [fat] }), true);
  // The signature search supports every source that holds bytes: a wrap-around fake drive or a
  // locked BitLocker image answers supported with no file system.
  assert.equal(w.fileSystemFound({ supported: true, filesystems: [] }), false);
  assert.equal(w.fileSystemFound({ supported: false, filesystems: [fat] }), false);
  assert.equal(w.fileSystemFound({ supported: true }), false);
  assert.equal(w.fileSystemFound(null), false);
});

test('one device listed as a volume and as a whole disk is two targets: ids tell them apart, paths only without ids', () => {
  const volume = { target_id: 'vol:/mnt/x', target_type: 'Volume', path: '/dev/loop0' };
  const disk = { target_id: 'disk:loop0', target_type: 'PhysicalDisk', path: '/dev/loop0' };
  assert.equal(w.sameTarget(volume, disk), false);
  assert.equal(w.sameTarget(disk, { ...disk }), true);
  assert.equal(w.sameTarget({ path: '/dev/loop0' }, disk), true);
  assert.equal(w.sameTarget(null, disk), false);
});

test('file types: picked categories give their kinds in the offered order; all types is the empty list', () => {
  const kinds = w.kindsOfCategories(['audio', 'image']);
  assert.equal(kinds.length, 17 + 9);
  assert.deepEqual(kinds.slice(0, 2), ['jpeg', 'png']);
  assert.deepEqual(kinds.slice(17), ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma', 'aiff', 'mid']);
  assert.deepEqual(w.kindsOfCategories([]), []);
  assert.equal(w.FILE_TYPES.length, 71);
  // Only a category whose every kind is stored counts as picked again.
  assert.deepEqual(w.categoriesOfKinds(kinds), ['image', 'audio']);
  assert.deepEqual(w.categoriesOfKinds(['jpeg']), []);
  assert.deepEqual(w.categoriesOfKinds([]), []);
});

test('progress: fraction capped, done is full, no total is indeterminate at 0', () => {
  assert.deepEqual(w.jobFraction('running', null), { fraction: 0, shown: 0, indeterminate: true });
  assert.deepEqual(w.jobFraction('running', { bytes_done: 5, bytes_total: 0 }), { fraction: 0, shown: 0, indeterminate: true });
  assert.deepEqual(w.jobFraction('running', { bytes_done: 150, bytes_total: 100 }), { fraction: 1, shown: 1, indeterminate: false });
  assert.deepEqual(w.jobFraction('done', { bytes_done: 10, bytes_total: 100 }), { fraction: 0.1, shown: 1, indeterminate: false });
  assert.deepEqual([0, 0.24, 0.25, 0.5, 0.99, 1].map(w.quarterOf), [0, 0, 1, 2, 3, 3]);
});

test('stages: per mode, done job all done, cancelled job marks the rest not run', () => {
  assert.deepEqual(w.PHASES_BY_MODE.MetadataFirst, ['probing', 'metadata', 'merging', 'validating']);
  assert.deepEqual(w.PHASES_BY_MODE.DeepSignature, ['probing', 'carving', 'merging', 'validating']);
  const rec = w.PHASES_BY_MODE.Recommended;
  const cases = [
    ['running', 'carving', ['done', 'done', 'active', 'pending', 'pending']],
    ['running', null, ['pending', 'pending', 'pending', 'pending', 'pending']],
    ['done', 'metadata', ['done', 'done', 'done', 'done', 'done']],
    ['cancelled', 'carving', ['done', 'done', 'skipped', 'skipped', 'skipped']],
    ['failed', null, ['skipped', 'skipped', 'skipped', 'skipped', 'skipped']],
  ];
  for (const [state, phase, want] of cases) assert.deepEqual(w.stageStates(rec, state, phase), want, `${state} ${phase}`);
});

test('filter as sent carries only the members that constrain', () => {
  const base = { query: '  ', category: '', types: [], deletedOnly: false, minConfidence: '', pathPrefix: '', hideLowValue: false, hideDuplicates: false, damagedOnly: false };
  assert.deepEqual(w.filterForRequest(base), {});
  assert.deepEqual(
    w.filterForRequest({ ...base, query: ' cat ', category: 'image', types: ['png'], deletedOnly: true, minConfidence: 'Medium', pathPrefix: 'Users/', hideDuplicates: true }),
    { query: 'cat', category: 'image', types: ['png'], deletedOnly: true, minConfidence: 'Medium', pathPrefix: 'Users/', hideDuplicates: true },
  );
  const cases = [['/Users/Demo', 'Users/Demo/'], ['Users/Demo/', 'Users/Demo/'], ['//a//', 'a/'], [null, ''], ['/', '']];
  for (const [folder, want] of cases) assert.equal(w.pathPrefixOf(folder), want, String(folder));
});

test('destination verdict: same volume never allowed, same disk only when accepted, free space checked last', () => {
  const ok = { ok: true, code: null, same_volume: false, same_physical_disk: false, free_bytes: 1000, warnings: ['removable_destination'] };
  const cases = [
    [null, {}, 'none', false],
    [ok, { needBytes: 10 }, 'ok', true],
    [ok, { needBytes: 5000 }, 'ok', false],
    [{ ok: false, code: 'DESTINATION_SAME_VOLUME', free_bytes: 1e12 }, { accepted: true }, 'sameVolume', false],
    [{ ok: false, code: 'DESTINATION_SAME_PHYSICAL_DISK', free_bytes: null }, {}, 'sameDisk', false],
    [{ ok: false, code: 'DESTINATION_SAME_PHYSICAL_DISK', free_bytes: null }, { accepted: true }, 'sameDiskAccepted', true],
    // A check answered ok with the same-disk code still needs the user's acceptance.
    [{ ok: true, code: 'DESTINATION_SAME_PHYSICAL_DISK', free_bytes: null }, {}, 'sameDisk', false],
    [{ ok: true, code: 'DESTINATION_SAME_PHYSICAL_DISK', free_bytes: null }, { accepted: true }, 'sameDiskAccepted', true],
    [{ ok: false, code: 'INTERNAL' }, {}, 'invalid', false],
    // ok with the flags saying the folder is on the source: never called safe.
    [{ ok: true, code: null, same_volume: true, same_physical_disk: true, free_bytes: 1 }, {}, 'sameVolume', false],
    [{ ok: true, code: null, same_volume: true, same_physical_disk: true }, { accepted: true }, 'sameVolume', false],
    [{ ok: true, code: null, same_volume: false, same_physical_disk: true }, {}, 'sameDisk', false],
    [{ ok: true, code: null, same_volume: false, same_physical_disk: true }, { accepted: true }, 'sameDiskAccepted', true],
    // An image file is only read: its own volume may take the copies, and says so.
    [{ ok: true, code: null, same_volume: true, same_physical_disk: true, warnings: ['image_same_volume_ok'] }, {}, 'okImage', true],
    // Flags the core could not decide: allowed, but no claim of another disk.
    [{ ok: true, code: null, same_volume: null, same_physical_disk: null }, {}, 'okChecked', true],
  ];
  for (const [check, opts, verdict, allowed] of cases) {
    const v = w.destinationVerdict(check, opts);
    assert.equal(v.verdict, verdict, JSON.stringify(check));
    assert.equal(v.allowed, allowed, JSON.stringify([check, opts]));
  }
  assert.equal(w.destinationVerdict(ok, { needBytes: 5000 }).insufficient, true);
  assert.deepEqual(w.destinationVerdict(ok).warnings, ['removable_destination']);
});

test('destination answers: an older answer or failure never replaces a newer one; no source is never safe', async () => {
  // Replies arrive in the order the test settles them, not the order they were asked.
  const pending = [];
  const ask = (source, dir) => new Promise((resolve, reject) => pending.push({ dir, resolve, reject }));
  const d = w.destinationCheck({ ask, need: () => 100 });
  const first = d.run('/dev/sdb', '/mnt/a');
  const second = d.run('/dev/sdb', '/mnt/b');
  pending[1].resolve({ ok: false, code: 'DESTINATION_SAME_PHYSICAL_DISK', same_volume: false, same_physical_disk: true, free_bytes: 1000, warnings: [] });
  assert.deepEqual((await second).stale, false);
  pending[0].resolve({ ok: true, same_volume: false, same_physical_disk: false, free_bytes: 1000, warnings: [] });
  assert.equal((await first).stale, true);
  assert.equal(d.verdict().verdict, 'sameDisk');
  assert.equal(d.allowed(), false);
  d.accepted = true;
  assert.equal(d.allowed(), true);
  // A failure of an older run is dropped too; the newest run's failure reaches the caller.
  const old = d.run('/dev/sdb', '/mnt/c');
  const newest = d.run('/dev/sdb', '/mnt/d');
  assert.equal(d.check, null, 'a new run forgets the previous answer');
  pending[2].reject(new Error('late'));
  assert.equal((await old).stale, true);
  pending[3].reject(new Error('now'));
  await assert.rejects(newest, /now/);
  // Nothing to ask without a folder or a source; with refuseWithoutSource the folder is refused.
  assert.deepEqual(await d.run('/dev/sdb', ''), { stale: false, check: null });
  assert.deepEqual(await d.run('', '/mnt/e'), { stale: false, check: null });
  const strict = w.destinationCheck({ ask, refuseWithoutSource: true });
  const { check } = await strict.run('', '/mnt/e');
  assert.equal(w.destinationVerdict(check).verdict, 'invalid');
  assert.equal(pending.length, 4, 'no request without a source');
  // An answer kept from an earlier visit stands until the next run.
  const kept = w.destinationCheck({ ask, initial: { check: { ok: false, code: 'DESTINATION_SAME_PHYSICAL_DISK', warnings: [] }, accepted: true } });
  assert.equal(kept.verdict().verdict, 'sameDiskAccepted');
});

test('summary: 30 months give one merged row named after the seventh month, then 24 rows; bars at least 2 %', () => {
  const months = Array.from({ length: 30 }, (_, i) => ({ key: `2020-${String(i + 1).padStart(2, '0')}`, count: i + 1, bytes: 10 }));
  const { merged, rows } = w.timelineRows(months);
  assert.equal(rows.length, 24);
  assert.deepEqual(merged, { month: '2020-07', count: 1 + 2 + 3 + 4 + 5 + 6, bytes: 60 });
  assert.equal(w.timelineRows(months.slice(0, 24)).merged, null);
  assert.deepEqual([[0, 0], [1, 1000], [500, 1000], [1000, 1000]].map(([c, m]) => w.barPercent(c, m)), [0, 2, 50, 100]);
});

test('outcome tiles: four always, Failed and Skipped only when present; bytes summed', () => {
  const only = w.outcomeTiles([{ outcome: 'Recovered', bytes_written: 5, output_path: '/o/a' }, { outcome: 'Recovered', bytes_written: 7, output_path: '/o/b' }]);
  assert.deepEqual(only.tiles.map((x) => x.outcome), ['Recovered', 'PartiallyRecovered', 'ExtractedUnverified', 'LikelyUnrecoverable']);
  assert.equal(only.bytes, 12);
  const mixed = w.outcomeTiles([{ outcome: 'Skipped', bytes_written: 0 }]);
  assert.deepEqual(mixed.tiles.map((x) => x.outcome).slice(4), ['Skipped']);
  // A cancelled save: the skipped copy's output was removed, so nothing counts as written.
  const cancelled = w.outcomeTiles([
    { outcome: 'Skipped', bytes_written: 10_000_000, output_path: '/o/partial.jpg' },
    { outcome: 'Failed', bytes_written: 4096, output_path: '/o/f.doc' },
    { outcome: 'Recovered', bytes_written: 3, output_path: null },
  ]);
  assert.deepEqual([cancelled.written, cancelled.bytes], [0, 0]);
});

test('progress of a stopped job: the last running report, not the final one claiming the whole source', () => {
  const final = { bytes_done: 128, bytes_total: 128, phase: null };
  const seen = { bytes_done: 40, bytes_total: 128, phase: 'metadata' };
  assert.equal(w.shownProgress('cancelled', final, seen), seen);
  assert.equal(w.shownProgress('failed', final, seen), seen);
  assert.equal(w.shownProgress('done', final, seen), final);
  assert.equal(w.shownProgress('running', seen, null), seen);
  assert.equal(w.shownProgress('cancelled', final, null), final);
  const p = w.shownProgress('cancelled', final, seen);
  assert.equal(w.jobFraction('cancelled', p).fraction, 40 / 128);
  // Stages before the one running at the cancel count as done, not as "not run".
  assert.deepEqual(w.stageStates(['checking', 'metadata', 'carving'], 'cancelled', p.phase), ['done', 'skipped', 'skipped']);
});

test('bytes a finished scan read: the most any engine read, at most the source, not the last report', () => {
  const last = { phase: 'carving', engine_id: 'adapter.photorec', bytes_done: 0, bytes_total: 67108864 };
  const summaries = [
    { engine_id: 'native.meta', bytes_scanned: 66048 },
    { engine_id: 'native.carve', bytes_scanned: 67108864 },
    { engine_id: 'adapter.photorec', bytes_scanned: 67108864 },
  ];
  assert.equal(w.scanBytesRead(summaries, last), 67108864);
  // A metadata scan reads only the records it follows.
  assert.equal(w.scanBytesRead([summaries[0]], last), 66048);
  assert.equal(w.scanBytesRead([{ bytes_scanned: 1e12 }], last), 67108864);
  assert.equal(w.scanBytesRead([], { bytes_done: 5, bytes_total: 10 }), 5);
  assert.equal(w.scanBytesRead(undefined, null), null);
});

test('report formats: by extension, case-insensitive; evidence has no CSV; history is csv unless .json', () => {
  const cases = [['r.CSV', 'scan', 'csv'], ['r.txt', 'scan', 'html'], ['r.json', 'recover', 'json'], ['r', 'recover', 'html'], ['r.html', 'surface', 'json'], ['r.csv', 'image', 'json']];
  for (const [p, kind, want] of cases) assert.equal(w.reportFormatOf(p, kind), want, `${p} ${kind}`);
  assert.deepEqual(['html', 'json', 'csv'].map(w.evidenceFormat), ['html', 'json', 'html']);
  assert.deepEqual(['/h/x.JSON', '/h/x.csv', '/h/x'].map(w.historyFormatOf), ['json', 'csv', 'csv']);
});

test('history entries: newest first, absent values as the record expects', () => {
  const out = w.historyEntries([
    { id: 'a', kind: 'scan', state: 'done', startedAt: 1000, finishedAt: 2000, found: 3, targetPath: '/dev/sdb' },
    { id: 'b', kind: 'surface', state: 'failed' },
  ]);
  assert.deepEqual(out, [
    { id: 'a', kind: 'scan', state: 'done', targetPath: '/dev/sdb', startedAt: 1000, finishedAt: 2000, found: 3 },
    { id: 'b', kind: 'surface', state: 'failed', targetPath: '', startedAt: null, finishedAt: null, found: 0 },
  ]);
});

test('paths: drive letters only in drive form; report paths joined with the folder own separator', () => {
  assert.deepEqual(['D:', 'd:\\', '\\\\.\\e:', '/dev/sdb', 'D:\\x', ''].map(w.driveLetter), ['D', 'D', 'E', null, null, null]);
  assert.equal(w.joinPath('/media/usb/out', 'vellarn-report.html'), '/media/usb/out/vellarn-report.html');
  assert.equal(w.joinPath('/media/usb/out/', 'r.json'), '/media/usb/out/r.json');
  assert.equal(w.joinPath('D:\\Recovered', 'r.html'), 'D:\\Recovered\\r.html');
  assert.equal(w.baseName('/home/u/disk.img'), 'disk.img');
});

test('grid memory: only the pages farthest from the view are dropped, never a page in view', () => {
  const cached = Array.from({ length: 20 }, (_, i) => i);
  const drop = pagesToEvict(cached, new Set([10, 11]), 10, 12);
  assert.equal(drop.length, 8);
  for (const p of drop) assert.ok(Math.abs(p - 10) >= 6, `dropped near page ${p}`);
  assert.deepEqual(pagesToEvict([1, 2, 3], new Set(), 2, 12), []);
  // Wheel steps are in rows: a line is one row, a page is a view less one row.
  assert.equal(wheelDelta({ deltaMode: 1, deltaY: 3 }, 52, 400), 156);
  assert.equal(wheelDelta({ deltaMode: 2, deltaY: 1 }, 52, 400), 348);
  assert.equal(wheelDelta({ deltaMode: 0, deltaY: 100 }, 52, 400), 100);
});

test('hidden duplicates leave the selection; what stays keeps its order and sizes', () => {
  const sel = new Map([['a', 1], ['dup1', 2], ['b', 3], ['dup2', 4]]);
  assert.equal(w.keepVisible(sel, new Set(['a', 'b', 'c'])), 2);
  assert.deepEqual([...sel], [['a', 1], ['b', 3]]);
  assert.equal(w.keepVisible(sel, new Set(['a', 'b'])), 0);
});

test('a shortcut\'s drive is matched by what it is: its letter where volumes have letters, else the volume holding the user folder', () => {
  const linux = [
    { target_id: 'disk:sda', target_type: 'PhysicalDisk', path: '/dev/sda' },
    { target_id: 'vol:/', target_type: 'Volume', path: '/dev/sda2' },
    { target_id: 'vol:/mnt/win', target_type: 'Volume', path: '/dev/sdb1' },
    { target_id: 'vol:/mnt/win/data', target_type: 'Volume', path: '/dev/sdb2' },
    { target_id: 'vol:/dev/sdc1', target_type: 'Volume', path: '/dev/sdc1' },
  ];
  const lnk = '/mnt/win/Users/Ann/AppData/Roaming/Microsoft/Windows/Recent/report.docx.lnk';
  assert.equal(w.prefillTarget(linux, { volume: 'C:', near: lnk }).path, '/dev/sdb1');
  // "/mnt/windows" is not below "/mnt/win": the root volume holds it.
  assert.equal(w.prefillTarget(linux, { volume: 'C:', near: '/mnt/windows/Users/a.lnk' }).path, '/dev/sda2');
  assert.equal(w.prefillTarget(linux.filter((x) => x.target_id !== 'vol:/'), { volume: 'C:', near: '/home/ann/x.lnk' }), null);
  assert.equal(w.prefillTarget(linux, { volume: 'C:' }), null);
  assert.equal(w.prefillTarget(linux, null), null);
  const windows = [
    { target_id: 'vol:C', target_type: 'Volume', path: 'C:' },
    { target_id: 'vol:D', target_type: 'Volume', path: '\\\\.\\D:' },
  ];
  assert.equal(w.prefillTarget(windows, { volume: 'd:', near: 'C:\\Users\\Ann\\x.lnk' }).path, '\\\\.\\D:');
  assert.equal(w.prefillTarget(windows, { volume: 'E:', near: 'C:\\Users\\Ann\\x.lnk' }), null);
});

test('narrow results grid: each container step of the style sheet hides the column its track list leaves out', async () => {
  const { DROP_SETS } = await import('../../ui/js/components/vtable.js');
  const { resultColumns } = await import('../../ui/js/panels/recover-results.js');
  const css = fs.readFileSync(new URL('../../ui/styles/app.css', import.meta.url), 'utf8');
  const steps = [...css.matchAll(/@container \(max-width: (\d+)px\) \{ \.vt-head, \.vt-row \{ grid-template-columns: var\(--vt-cols-(\d+)\); \} \.vt \.(col-[a-z]+) \{ display: none; \} \}/g)];
  assert.equal(steps.length, DROP_SETS.length - 1);
  let last = Infinity;
  steps.forEach(([, width, k, cls], i) => {
    assert.equal(Number(k), i + 1);
    assert.ok(Number(width) < last, 'each step narrower than the one before');
    last = Number(width);
    assert.deepEqual(DROP_SETS[i + 1], [...DROP_SETS[i], cls]);
  });
  const classes = resultColumns(null).flatMap((c) => (c.cls || '').split(/\s+/)).filter((c) => c.startsWith('col-'));
  for (const cls of DROP_SETS[DROP_SETS.length - 1]) assert.ok(classes.includes(cls), `${cls} is a column of the results grid`);
});

test('results step: paging through a listing ends at its total, at an empty page or when the list shrinks', async () => {
  const { readAllPages } = await import('../../ui/js/panels/recover-results.js');
  // A listing of `size` items whose replies report `reported` as their total.
  const listing = (size, reported = size) => {
    const asked = [];
    const fetchPage = async (offset, limit) => {
      asked.push(offset);
      return { total: reported, items: Array.from({ length: Math.max(0, Math.min(limit, size - offset)) }, (_, i) => offset + i) };
    };
    return { asked, fetchPage };
  };
  const read = async (l, opts) => {
    const seen = [];
    const n = await readAllPages(l.fetchPage, { limit: 4, onPage: (items) => seen.push(...items), ...opts });
    return { n, seen };
  };
  let l = listing(10);
  assert.deepEqual(await read(l), { n: 10, seen: [...Array(10).keys()] });
  assert.deepEqual(l.asked, [0, 4, 8], 'the reply total ends it without asking past the end');
  l = listing(8);
  assert.equal((await read(l, { total: 8 })).n, 8);
  assert.deepEqual(l.asked, [0, 4]);
  // The list shrank under a known total: the empty page ends it.
  l = listing(5);
  assert.equal((await read(l, { total: 12 })).n, 5);
  assert.deepEqual(l.asked, [0, 4, 5]);
  // A reply without items ends it even when its total says more.
  l = listing(0, 30);
  assert.equal((await read(l)).n, 0);
  assert.deepEqual(l.asked, [0]);
  const before = [];
  await readAllPages(listing(6).fetchPage, { limit: 4, total: 6, onPage: () => {}, before: (o) => before.push(o) });
  assert.deepEqual(before, [0, 4]);
});

test('results step: type choices follow the category; counts, select-all box and the live notice', async () => {
  const r = await import('../../ui/js/panels/recover-results.js');
  const { CATEGORY } = await import('../../ui/js/tables.js');
  assert.deepEqual(r.typeChoices(''), w.FILE_TYPES);
  for (const cat of new Set(w.FILE_TYPES.map((k) => CATEGORY[k] || 'other'))) {
    const kinds = r.typeChoices(cat);
    assert.ok(kinds.length > 0, cat);
    assert.ok(kinds.every((k) => (CATEGORY[k] || 'other') === cat), cat);
  }
  assert.equal(r.summaryLine(null, 50), '');
  assert.equal(r.summaryLine(1200, 3400), '1,200 shown of 3,400 found');
  assert.equal(r.summaryLine(7, 0), '7 shown of 7 found', 'without a found count the shown count stands for it');
  for (const [size, total, want] of [
    [0, 0, { checked: false, indeterminate: false }],
    [3, 0, { checked: false, indeterminate: false }],
    [2, 5, { checked: false, indeterminate: true }],
    [5, 5, { checked: true, indeterminate: false }],
    [0, 5, { checked: false, indeterminate: false }],
  ]) assert.deepEqual(r.selectAllState(size, total), want, `${size} of ${total}`);
  assert.match(r.liveText({ paused: true, found: 4, progress: { bytes_done: 1, bytes_total: 2 } }), /^Paused · 4 found/);
  assert.match(r.liveText({ found: 2, progress: { bytes_done: 0, bytes_total: 0 } }), /^… done · 2 found/);
  assert.match(r.liveText({ found: 2, progress: { bytes_done: 900, bytes_total: 600 } }), /^100\s?% done/);
  assert.match(r.liveText({ progress: null }), /0 found/);
});
