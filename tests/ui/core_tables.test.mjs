// The page's copies of core tables and the demo backend's reply shapes, checked against
// core_tables.json, which the core's own test (tests/ipc/core_tables_test.cpp) keeps equal
// to what the core writes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { installStorage } from './support.mjs';
import * as ui from '../../ui/js/components/ui.js';
import * as tables from '../../ui/js/tables.js';
import { createDemoBackend } from '../e2e/pages/demo.js';

const core = JSON.parse(fs.readFileSync(new URL('./core_tables.json', import.meta.url), 'utf8'));

function shapeOf(value) {
  if (value === null || value === undefined) return 'null';
  if (Array.isArray(value)) return value.length ? [shapeOf(value[0])] : [];
  if (typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, shapeOf(v)]));
  return typeof value;
}

// Differences between the core's shape and the demo's; null on either side matches anything
// (the value was simply absent in that sample), as does an empty array.
function differences(coreShape, demoShape, path = '') {
  if (coreShape === 'null' || demoShape === 'null') return [];
  if (Array.isArray(coreShape)) {
    if (!Array.isArray(demoShape)) return [`${path}: ${JSON.stringify(demoShape)} where the core sends an array`];
    if (!coreShape.length || !demoShape.length) return [];
    return differences(coreShape[0], demoShape[0], `${path}[0]`);
  }
  if (typeof coreShape === 'object') {
    if (typeof demoShape !== 'object' || Array.isArray(demoShape)) return [`${path}: not an object`];
    const out = [];
    for (const key of Object.keys(coreShape)) {
      if (!(key in demoShape)) out.push(`${path}.${key}: missing`);
      else out.push(...differences(coreShape[key], demoShape[key], `${path}.${key}`));
    }
    for (const key of Object.keys(demoShape)) if (!(key in coreShape)) out.push(`${path}.${key}: not sent by the core`);
    return out;
  }
  return coreShape === demoShape ? [] : [`${path}: ${demoShape} where the core sends ${coreShape}`];
}

test('the page tables of file kinds, extensions, categories and error codes are the core tables', () => {
  assert.deepEqual([...ui.KINDS].sort(), [...core.kinds].sort());
  assert.deepEqual(ui.EXT, core.extensions);
  assert.deepEqual(ui.CATEGORY, core.categories);
  assert.deepEqual([...ui.CATEGORIES].sort(), [...new Set(Object.values(core.categories))].sort());
  for (const code of ui.SAFE_RETRY) assert.ok(core.errorCodes.includes(code), code);
});

// Node 20 takes the timers to mock as { apis }, Node 18 (Debian 12's) as a bare array.
function mockTimers(t, apis) {
  try {
    t.mock.timers.enable({ apis });
  } catch (e) {
    if (e.code !== 'ERR_INVALID_ARG_TYPE') throw e;
    t.mock.timers.enable(apis);
  }
}

test('the demo backend answers with the shapes the core writes', async (t) => {
  installStorage();
  mockTimers(t, ['setInterval', 'setTimeout']);
  const demo = createDemoBackend({ category: ui.CATEGORY });
  const progress = [];
  await demo.listen('job://progress', (e) => progress.push(e.payload));
  const call = (command, req) => demo.invoke(command, { req });

  const replies = {};
  replies.app_info = await call('app_info', {});
  replies.get_settings = await call('get_settings', {});
  replies.check_destination = await call('check_destination', { sourcePath: '/dev/sdb1', destDir: '/home/demo/out' });
  const scan = await call('start_scan', { path: '/tmp/demo.img' });
  t.mock.timers.tick(10_000);
  replies.list_candidates = await call('list_candidates', { jobId: scan });
  replies.result_summary = await call('result_summary', { jobId: scan });
  replies.folder_children = await call('folder_children', { jobId: scan, prefix: '' });
  const first = replies.list_candidates.items[0].candidate_id;
  replies.preview_candidate = await call('preview_candidate', { jobId: scan, candidateId: replies.list_candidates.items.find((c) => c.preview_available).candidate_id });
  replies.hex_candidate = await call('hex_candidate', { jobId: scan, candidateId: first, offset: 0, length: 64 });
  replies.find_duplicates = await call('find_duplicates', { jobId: scan });
  replies.damaged_files = await call('damaged_files', { jobId: scan, path: '/tmp/demo.map' });
  const recover = await call('start_recover', { jobId: scan, candidateIds: [first], destDir: '/home/demo/out' });
  t.mock.timers.tick(10_000);
  replies.job_status = await call('job_status', { jobId: recover });
  replies.job_results = await call('job_results', { jobId: recover });
  replies['event:job://progress'] = progress[0];

  const problems = [];
  for (const [name, shape] of Object.entries(core.shapes)) {
    assert.ok(name in replies, `no demo sample of ${name}`);
    problems.push(...differences(shape, shapeOf(replies[name]), name));
  }
  assert.deepEqual(problems, []);
  for (const engine of replies.app_info.engines) assert.ok(core.engineTracks.includes(engine.track), engine.track);
  // The wizard offers external tools by their track: the adapters' track in the core.
  assert.ok(core.engineTracks.includes(tables.EXTERNAL_TRACK));
  const adapters = replies.app_info.engines.filter((e) => e.engine_id.startsWith('adapter.'));
  assert.ok(adapters.length > 0);
  for (const a of adapters) assert.equal(a.track, tables.EXTERNAL_TRACK, a.engine_id);
  for (const item of replies.list_candidates.items) assert.ok(core.kinds.includes(item.detected_type), item.detected_type);
});

test('every command the page calls is one the core declares', () => {
  const source = fs.readFileSync(new URL('../../ui/js/api.js', import.meta.url), 'utf8');
  const called = [...source.matchAll(/\bcall\('([a-z0-9_]+)'/g)].map((m) => m[1]);
  assert.ok(called.length > 40, `only ${called.length} calls found in api.js`);
  const missing = called.filter((name) => !(name in core.commands));
  assert.deepEqual(missing, []);
  assert.equal(Object.keys(core.commands).length, core.commandCount);
});
