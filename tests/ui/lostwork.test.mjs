// Decisions of the Recycle Bin, unsaved-files and thumbnail screens that need no page: volume
// choice, ordering, filtering, note and error texts, text previews and the check's source.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import * as rb from '../../ui/js/screens/recycle.js';
import * as us from '../../ui/js/screens/unsaved.js';
import * as th from '../../ui/js/screens/thumbs.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

test('Recycle Bin: lettered volumes and mounted Windows volumes are listable, others are not', () => {
  const cases = [
    [{ target_type: 'Volume', path: 'e:', target_id: 'x' }, 'E:\\'],
    [{ target_type: 'Volume', path: '\\\\.\\d:', target_id: 'x' }, 'D:\\'],
    [{ target_type: 'Volume', path: '/dev/sdb1', target_id: 'vol:/mnt/win', file_system: 'Ntfs' }, '/mnt/win'],
    [{ target_type: 'Volume', path: '/dev/sdb2', target_id: 'vol:/media/usb', file_system: 'ExFat' }, '/media/usb'],
    [{ target_type: 'Volume', path: '/dev/sdb3', target_id: 'vol:/home', file_system: 'Ext4' }, null],
    [{ target_type: 'Volume', path: '/dev/sdb4', target_id: 'vol:/dev/sdb4', file_system: 'Ntfs' }, null],
    [{ target_type: 'PhysicalDrive', path: 'E:', target_id: 'x' }, null],
  ];
  for (const [target, want] of cases) assert.equal(rb.volumeRootOf(target), want, JSON.stringify(target));
});

test('Recycle Bin: newest first, entries without a time last in listing order', () => {
  const e = (id, deleted_at) => ({ id, deleted_at });
  assert.deepEqual(rb.sortEntries([e('a', null), e('b', 10), e('c', undefined), e('d', 30), e('f', 10)]).map((x) => x.id), ['d', 'b', 'f', 'a', 'c']);
});

test('restore item errors: a snake_case detail has its own text, a sentence shows the code title', () => {
  assert.match(rb.itemErrorText({ code: 'SOURCE_READ_ERROR', detail: 'recycle_data_missing' }, 'recycleWarn'), /info record/);
  assert.equal(rb.itemErrorText({ code: 'LIMIT_EXCEEDED', detail: 'directory nesting too deep' }, 'recycleWarn'), rb.itemErrorText({ code: 'LIMIT_EXCEEDED', detail: 'other text' }, 'recycleWarn'));
  assert.match(us.errorText({ code: 'NOT_SUPPORTED', detail: 'recent_missing_use_deleted_file_scan' }), /deleted files/);
  assert.equal(us.errorText({ code: 'NO_SUCH_CODE', detail: 'a sentence' }), 'NO_SUCH_CODE');
  assert.equal(us.errorText({ code: 'NO_SUCH_CODE', detail: 'unknown_key' }), 'NO_SUCH_CODE');
});

test('unsaved files: unknown programs first, filters by kind, program and search text', () => {
  assert.deepEqual(us.orderApps(['recent', 'word', 'mystery', 'notepad', 'word']), ['mystery', 'word', 'notepad', 'recent']);
  const items = [
    { id: '1', kind: 'autosave', source_app: 'word', suggested_name: 'Report.docx', path: 'C:\\a\\Report.asd', target_path: null },
    { id: '2', kind: 'recent_missing', source_app: 'recent', suggested_name: 'gone.docx', path: '/x/gone.docx.lnk', target_path: 'C:\\Users\\Ann\\Final.docx' },
    { id: '3', kind: 'unsaved', source_app: 'notepad', suggested_name: 'Tab 1.txt', path: '/x/tab.bin', target_path: null },
  ];
  const ids = (f) => us.filterItems(items, f).map((i) => i.id);
  assert.deepEqual(ids({}), ['1', '2', '3']);
  assert.deepEqual(ids({ kind: 'unsaved' }), ['3']);
  assert.deepEqual(ids({ app: 'word' }), ['1']);
  assert.deepEqual(ids({ q: 'FINAL' }), ['2']); // the target path counts
  assert.deepEqual(ids({ q: 'report', app: 'recent' }), []);
});

test('unsaved files: notes, folder parts and text previews', () => {
  assert.equal(us.noteText('original_path:C:\\a\\b.docx'), 'Original file: C:\\a\\b.docx');
  assert.equal(us.noteText('download_incomplete'), 'The download is incomplete. Only part of the file is there.');
  assert.equal(us.noteText('brand_new_note'), 'Brand new note');
  for (const [p, want] of [['C:\\a\\b.txt', 'C:\\a'], ['/x/y', '/x'], ['/top', '/top'], ['plain', 'plain']]) assert.equal(us.folderOf(p), want, p);
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  assert.equal(us.decodeText(b64([0xef, 0xbb, 0xbf, 0x68, 0x69])), 'hi');
  assert.equal(us.decodeText(b64([0x61, 0xff, 0x62])), 'a\uFFFDb');
  assert.equal(us.decodeText(b64(Buffer.from('x'.repeat(30000)))).length, 20000);
  assert.equal(us.decodeText('%%%not base64'), '');
});

test('thumbnails: the check source is the cache file drive, else the cache file; dimensions or type', () => {
  for (const [p, want] of [
    ['c:\\Users\\a\\thumbcache_256.db', 'C:\\'],
    ['\\\\?\\d:\\x.db', 'D:\\'],
    ['\\\\.\\e:\\x.db', 'E:\\'],
    ['/mnt/win/Users/a/thumbcache_256.db', '/mnt/win/Users/a/thumbcache_256.db'],
    ['', null],
  ]) assert.equal(th.sourceOf(p), want, p);
  assert.equal(th.dimsText({ width: 1024, height: 768, file_type: 'jpeg' }), '1,024 × 768');
  assert.equal(th.dimsText({ width: 0, height: 768, file_type: 'png' }), 'PNG');
  assert.equal(th.dimsText({ width: null, height: null, file_type: 'bmp' }), 'BMP');
});

test('lost work: groups in the screen\'s order; a copy\'s totals count only what was written; its warnings read as texts', () => {
  const items = [
    { id: 'a', source_app: 'notepad' },
    { id: 'b', source_app: 'word' },
    { id: 'c', source_app: 'zzz_new' },
    { id: 'd', source_app: 'word' },
  ];
  assert.deepEqual(us.groupByApp(items).map(([k, list]) => [k, list.map((i) => i.id)]), [['zzz_new', ['c']], ['word', ['b', 'd']], ['notepad', ['a']]]);
  assert.deepEqual(us.groupByApp([]), []);
  const copied = [{ bytes: 10 }, { bytes: 5, error: { code: 'SOURCE_READ_ERROR' } }, { bytes: 7 }, {}];
  assert.deepEqual(us.restoreTotals(copied), { good: 3, total: 4, bytes: 17 });
  assert.equal(us.restoreWarningText('repair_failed:2'), 'Some Office copies could not be repaired. The plain copy was kept.');
  assert.match(us.restoreWarningText('live_copy_same_volume'), /same drive as these files/);
  assert.match(us.restoreWarningText('notepad_text_best_effort:Notepad tab a: b.txt'), /tab “Notepad tab a: b\.txt” could not be read whole/);
  // A restored folder counts its files; a failed item counts nothing.
  assert.deepEqual(rb.restoreTotals([{ files: 3, bytes: 30 }, { files: 9, bytes: 90, error: { code: 'INTERNAL' } }, { files: 1, bytes: 1 }]), { good: 2, total: 3, files: 4, bytes: 31 });
  assert.equal(th.exportWarningText('no_such_warning_code'), 'No such warning code');
});
