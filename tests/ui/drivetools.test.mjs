// Decisions of the disk area that need no page: report order, the maintenance-plan request,
// the surface scan request, the picker's first choice, heat-map and firmware texts.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import * as hs from '../../ui/js/screens/health.js';
import * as dt from '../../ui/js/panels/drivetools.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

const report = (overall, extra = {}) => ({ report: { overall, device: { device_id: overall }, indicators: [], ...extra } });

test('health: reports in the order Danger, Caution, Unknown, Ok, equal ranks in the core\'s order; the fallback shape', () => {
  const sorted = hs.sortReports([report('Ok'), report('Danger'), report('Unknown'), report('Caution'), report('Weird')]);
  assert.deepEqual(sorted.map((r) => r.report.overall), ['Danger', 'Caution', 'Unknown', 'Weird', 'Ok']);
  assert.deepEqual(hs.wrapPlain({ overall: 'Ok' }), { report: { overall: 'Ok' }, explanations: [], attributes: [], sources: [], overall_reason_key: null, overall_action_key: null });
  assert.equal(hs.deviceAnchor('nvme0n1 (x)/y'), 'dev-nvme0n1xy');
  assert.equal(hs.attrIdText(5), '5 · 0x05');
  assert.equal(hs.attrIdText(194), '194 · 0xC2');
});

test('health: the maintenance-plan request never assumes a healthy value', () => {
  const ind = (key, raw, supported = true) => ({ key, raw, supported, status: 'Ok' });
  const cases = [
    {
      name: 'worn NVMe, Unknown verdict',
      detail: { report: { overall: 'Unknown', device: { bus_type: 'NVMe', removable: false }, indicators: [ind('smart.wear_level', 300), ind('media_errors', 2)] } },
      want: { media: 'ssd', overall: null, recovery_pending: false, trim_supported: null, removable: false, reallocated_sectors: null, pending_sectors: null, uncorrectable_errors: null, ssd_percent_used: 255 },
    },
    {
      name: 'SATA HDD with counters; an unsupported one stays null',
      detail: { report: { overall: 'Caution', device: { bus_type: 'SATA', media_type: 'HDD', trim_supported: false }, indicators: [ind('smart.reallocated_sectors', 8), ind('pending_sectors', 3), ind('smart.uncorrectable', 5, false)] } },
      want: { media: 'hdd', overall: 'Caution', recovery_pending: false, trim_supported: false, removable: null, reallocated_sectors: 8, pending_sectors: 3, uncorrectable_errors: null, ssd_percent_used: null },
    },
    {
      name: 'removable stick without media type',
      detail: { report: { overall: 'Ok', device: { bus_type: 'USB', removable: true }, indicators: [] } },
      want: { media: 'flash', overall: 'Ok', recovery_pending: false, trim_supported: null, removable: true, reallocated_sectors: null, pending_sectors: null, uncorrectable_errors: null, ssd_percent_used: null },
    },
  ];
  for (const c of cases) assert.deepEqual(hs.planInputs(c.detail), c.want, c.name);
});

test('surface: the request of the form, the media guess and the picker\'s first choice', () => {
  const tg = { path: '/dev/sdb' };
  assert.deepEqual(dt.surfaceRequest(tg, { media: 'hdd', coverage: 'full', timeLimit: '0' }), { path: '/dev/sdb', media: 'hdd' });
  assert.deepEqual(dt.surfaceRequest(tg, { media: 'ssd', coverage: 'sample', timeLimit: '900' }), { path: '/dev/sdb', media: 'ssd', stride: 16, maxSeconds: 900 });
  assert.equal(dt.mediaGuess({ risk_flags: ['solid_state_trim_likely', 'removable_media'] }), 'flash');
  assert.equal(dt.mediaGuess({ risk_flags: ['solid_state_trim_likely'] }), 'ssd');
  assert.equal(dt.mediaGuess(dt.imageTarget('/home/u/disk.img')), 'unknown');
  assert.deepEqual(dt.imageTarget('C:\\img\\a.vhd'), { target_id: 'img:C:\\img\\a.vhd', target_type: 'DiskImage', path: 'C:\\img\\a.vhd', display_name: 'a.vhd', risk_flags: [] });
  const sys = { path: '/', target_type: 'Volume', is_system_volume: true };
  const usb = { path: '/media/usb', target_type: 'Volume', is_system_volume: false };
  const disk = { path: '/dev/sda', target_type: 'PhysicalDisk' };
  assert.equal(dt.initialTarget([disk, sys, usb], '/dev/sda'), disk);
  assert.equal(dt.initialTarget([disk, sys, usb], null), usb);
  assert.equal(dt.initialTarget([sys], null), sys);
  assert.equal(dt.initialTarget([], null), null);
});

test('surface: heat-map cells and columns, latency texts', () => {
  assert.equal(dt.heatmapColumns(100), 64);
  assert.equal(dt.heatmapColumns(10), 10);
  assert.deepEqual([0, 3, 5, 7, 6, 255].map(dt.cellClass), ['hm-0', 'hm-3', 'hm-5', 'hm-5', 'hm-err', 'hm-none']);
  assert.equal(dt.latencyText(null), '—');
  assert.equal(dt.latencyText(1234), '1.2 ms');
  assert.equal(dt.latencyText(123456), '123 ms');
});

test('firmware: slots and the summary for the locale', () => {
  assert.equal(dt.slotsText([{ number: 1, revision: 'A' }, { number: 2, revision: null }], 1), '#1 A (active), #2');
  assert.equal(dt.slotsText([], null), '');
  const a = { summary_en: 'english', summary_ko: '한국어' };
  assert.deepEqual(dt.advisorySummary(a, 'ko'), { text: '한국어', korean: true });
  assert.deepEqual(dt.advisorySummary(a, 'de'), { text: 'english', korean: false });
  assert.deepEqual(dt.advisorySummary({ summary_en: '', summary_ko: '한국어' }, 'en'), { text: '한국어', korean: true });
  assert.deepEqual(dt.advisorySummary({ summary_en: 'english', summary_ko: '' }, 'ko'), { text: 'english', korean: false });
});
