// Code-to-text mappings of the shared components, and the grid's scroll scaling.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import * as ui from '../../ui/js/components/ui.js';
import { scrollMapping, MAX_SCROLL_PX } from '../../ui/js/components/vtable.js';
import { ICON_NAMES, iconSvg, iconFile, FILE_ICONS } from '../../ui/js/icons.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

test('display names, type labels and file-system labels', () => {
  assert.equal(ui.displayName({ candidate_id: 'n-12:3', detected_type: 'jpeg' }), 'recovered_n123.jpg');
  assert.equal(ui.displayName({ candidate_id: 'x', detected_type: 'unknown' }), 'recovered_x.bin');
  assert.equal(ui.displayName({ candidate_id: 'x', original_name: 'a.txt' }), 'a.txt');
  assert.deepEqual(['jpeg', 'sevenzip', 'unknown', ''].map(ui.typeLabel), ['JPG', '7Z', 'Unknown', '?']);
  assert.deepEqual(['heic', 'sqlite', 'nope'].map(ui.typeIcon), ['image', 'other', 'other']);
  assert.deepEqual([undefined, { Other: 'zfs' }, 'HfsPlus', 'Btrfs'].map(ui.fsLabel), ['Unknown', 'zfs', 'HFS+', 'Not recognized']);
  assert.equal(Object.keys(ui.CATEGORY).length, 71);
});

test("sources' names in the page's language: whole disks and optical drives by their parts, the rest as named", async () => {
  const disk = (display_name, physical_disk_id = 'vda') => ({ target_type: 'PhysicalDisk', display_name, physical_disk_id });
  const cases = [
    ['en', disk('Disk — Disk vda'), 'Disk vda'],
    ['ru', disk('Disk — Disk vda'), 'Диск vda'],
    ['ru', disk('Samsung SSD 870 — Disk sdb', 'sdb'), 'Samsung SSD 870 — Диск sdb'],
    ['de', { target_type: 'OpticalDisc', display_name: 'CD/DVD drive 0' }, 'CD/DVD-Laufwerk 0'],
    ['ru', { target_type: 'Volume', display_name: 'DATA (/mnt/data)' }, 'DATA (/mnt/data)'],
    ['ru', { target_type: 'DiskImage', path: '/images/fat.img' }, '/images/fat.img'],
    ['ru', disk('Disk — Disk vda', 'vdb'), 'Disk — Disk vda'],
  ];
  for (const [locale, target, want] of cases) {
    await setLocale(locale);
    assert.equal(ui.targetName(target), want);
  }
  await setLocale('en');
});

test('confidence reasons and candidate warnings', () => {
  assert.equal(ui.reasonLabel('ai_type:pdf:0.93'), 'On-device AI: looks like PDF (93%)');
  assert.equal(ui.reasonLabel('ai_type:zip:87'), 'On-device AI: looks like ZIP (87%)');
  assert.equal(ui.reasonLabel('ai_type:weird:0.5'), 'On-device AI: looks like WEIRD (50%)');
  assert.equal(ui.reasonLabel('frames:12'), '12 parts checked inside the file');
  assert.equal(ui.reasonLabel('kind:ole2'), 'Older Office compound file');
  assert.equal(ui.reasonLabel('signature:ff d8'), 'Recognized by the pattern at the start of the file (ff d8)');
  assert.equal(ui.reasonLabel('ext.journal_seq:44'), 'Journal entry number 44');
  assert.equal(ui.reasonLabel('lost_partition_HFS+'), 'Found in a lost HFS+ partition');
  assert.equal(ui.reasonLabel('confirmed_by_native.meta'), 'Also confirmed by the file system records');
  assert.equal(ui.reasonLabel('never_heard_of:1'), 'never_heard_of:1');
  assert.equal(ui.warningLabel('ai_content_mismatch:png'), 'Content looks like PNG, not the expected type');
  assert.equal(ui.warningLabel('ai_content_mismatch_overwrite_likely:zip'), 'Content looks like ZIP — the file was probably overwritten');
  assert.equal(ui.warningLabel('hfs.decmpfs_type:7'), 'It uses a compression method that is not supported (type 7)');
  assert.equal(ui.phaseLabel('validating', 'ai.filetype'), 'On-device AI check');
  assert.equal(ui.phaseLabel('validating', 'native.meta'), 'Checking saved files independently');
  assert.equal(ui.phaseLabel('warping'), 'warping');
});

test('diagnostics keys become text, never a raw key', () => {
  assert.equal(ui.keyText('smart.pending_sectors:3', 'why'), '3 pending sectors');
  assert.equal(ui.keyText('advice.do_not_write'), 'Do not write');
  assert.equal(ui.keyText('advice.stop_using_drive'), 'Stop using this drive');
  assert.equal(ui.keyText('capacity.verdict:likelyfake', 'why'), 'fake-capacity check: Likely fake capacity');
  assert.equal(ui.keyText('capacity.suspected_real_bytes:1073741824', 'why'), 'suspected real size 1 GB');
  assert.equal(ui.keyText('filesystem_larger_than_device:2048 > 1024', 'evidence'), 'File system declares 2 kB, more than the device reports (1 kB)');
  assert.equal(ui.keyText('surface.unreadable_blocks:12000', 'why'), '12,000 unreadable blocks');
  assert.equal(ui.keyText('odd_thing:5', 'why'), 'Odd thing: 5');
  assert.deepEqual(['a.b_c-d', '__', ''].map(ui.humanizeKey), ['B c d', '—', '—']);
});

test('tk and code lookups fall back without throwing', () => {
  assert.equal(ui.tk('common.back'), 'Back');
  assert.equal(ui.tk('x.y.z', 'raw'), 'raw');
  assert.equal(ui.tk('x.y.z'), 'z');
  assert.equal(ui.codeLookup('destWarn', ':odd'), ':odd');
});

test('targets, optical media and retry-safe codes', () => {
  assert.equal(ui.targetIcon(null), 'drive');
  assert.equal(ui.targetIcon({ target_type: 'VirtualDisk', path: 'raid://1' }), 'layers');
  assert.equal(ui.targetIcon({ target_type: 'VirtualDisk', path: 'x.vhdx' }), 'disk-image');
  assert.equal(ui.targetIcon({ target_type: 'Volume', risk_flags: ['solid_state_trim_likely'] }), 'drive-ssd');
  assert.equal(ui.targetIcon({ target_type: 'Volume', risk_flags: ['removable_media', 'solid_state_trim_likely'] }), 'usb');
  assert.equal(ui.isOpticalTarget({ target_type: 'Volume' }, { filesystems: [{ kind: 'Iso9660' }, { kind: 'Udf' }] }), true);
  assert.equal(ui.isOpticalTarget({ target_type: 'Volume' }, { filesystems: [] }), false);
  assert.equal(ui.SAFE_RETRY.size, 9);
  assert.equal(ui.SAFE_RETRY.has('TARGET_UNSTABLE'), false);
});

test('scroll scaling maps both ends exactly and stays the identity when small', () => {
  const view = 600;
  const m = scrollMapping(1_000_000, 52, view);
  assert.equal(m.virtual, MAX_SCROLL_PX);
  assert.equal(m.toReal(0), 0);
  assert.equal(m.toReal(MAX_SCROLL_PX - view), 52_000_000 - view);
  assert.equal(Math.round(m.toScroll(m.toReal(1234567))), 1234567);
  const small = scrollMapping(100, 52, view);
  assert.equal(small.virtual, 5200);
  assert.equal(small.toReal(777), 777);
});

test('the icon set', () => {
  assert.equal(ICON_NAMES.length, 77);
  assert.equal(new Set(ICON_NAMES).size, 77);
  assert.equal(iconSvg('no-such-icon'), iconSvg('other'));
  assert.match(iconSvg('home', { size: 16, cls: 'x' }), /^<svg [^>]*class="vl-icon x" width="16" height="16"[^>]*aria-hidden="true" focusable="false"/);
  assert.equal(FILE_ICONS.length, 9);
  assert.ok(!iconFile('status-partial').includes('vl-fill-half'));
  assert.ok(iconFile('status-partial').includes('fill-opacity=".35"'));
});

test('one rule decides the texts and the retry of an error: an unknown code is INTERNAL in both', () => {
  assert.equal(ui.effectiveCode('NO_SUCH_CODE'), 'INTERNAL');
  assert.equal(ui.effectiveCode(''), 'INTERNAL');
  assert.equal(ui.effectiveCode('TARGET_UNSTABLE'), 'TARGET_UNSTABLE');
  assert.equal(ui.retrySafe('NO_SUCH_CODE'), ui.SAFE_RETRY.has('INTERNAL'));
  assert.equal(ui.retrySafe('TARGET_UNSTABLE'), false);
  assert.equal(ui.errorTitle({ code: 'NO_SUCH_CODE' }), ui.errorTitle({ code: 'INTERNAL' }));
});

test('an error panel shows where the core says the error happened', () => {
  assert.equal(ui.errorWhere({ code: 'X' }), '');
  assert.equal(
    ui.errorWhere({ context: [{ operation: 'open', path: '/a/b.jpg' }, { operation: 'read', path: '' }, { path: '/x' }] }),
    "open '/a/b.jpg'; read",
  );
});
