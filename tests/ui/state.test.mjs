// The page's job registry: events, snapshots, merging, ordering and the
// history kept in local storage.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installStorage } from './support.mjs';

const store = installStorage();
const reg = await import('../../ui/js/state.js');

const snap = (id, state, extra = {}) => ({ job_id: id, kind: 'scan', state, paused: false, candidates_found: 5, summaries: [], warnings: [], ...extra });
const stored = () => JSON.parse(store.get(reg.HISTORY_KEY) || '[]');
// The event handlers the registry listens with, kept by whichever test wires them first.
const handlers = {};
async function wireEvents() {
  const { api } = await import('../../ui/js/api.js');
  api.listen = async (name, fn) => {
    handlers[name] = fn;
    return () => {};
  };
  await reg.wireJobEvents();
}

test('events for unknown jobs change nothing', () => {
  const seen = [];
  const off = reg.onJobs((e) => seen.push(e));
  reg.applySnapshot(snap('nobody', 'done'));
  reg.applySnapshot({ state: 'done' });
  off();
  assert.deepEqual(seen, []);
  assert.equal(reg.getJob('nobody'), undefined);
});

test('a finishing snapshot logs engines, warnings and the state once, and stores history', () => {
  const job = reg.registerJob({ id: 'scan-a', kind: 'scan', label: 'D:', targetPath: 'D:\\' });
  assert.equal(job.state, 'running');
  assert.deepEqual(job.logs.map((l) => l.key), ['log.started']);
  const done = snap('scan-a', 'done', {
    candidates_found: 12,
    summaries: [
      { engine_id: 'native.meta', read_errors: 3, unstable_device: true, warnings: ['w1'] },
      { engine_id: 'native.carve', read_errors: 0, unstable_device: false, warnings: [] },
    ],
    warnings: ['restored_from_session'],
  });
  reg.applySnapshot(done);
  const keys = job.logs.map((l) => [l.key, l.vars]);
  assert.deepEqual(keys.slice(1), [
    ['log.readErrors', { count: 3, engine: 'native.meta' }],
    ['log.unstable', { engine: 'native.meta' }],
    ['log.warning', { text: 'w1' }],
    ['log.warning', { text: 'restored_from_session' }],
    ['log.state.done', { count: 12 }],
  ]);
  assert.ok(job.finishedAt > 0);
  assert.deepEqual(stored().map((e) => e.id), ['scan-a']);
  assert.equal(stored()[0].stale, true);
  assert.equal('progress' in stored()[0], false);
  // A second done for the same job logs nothing more.
  reg.applySnapshot(done);
  assert.equal(job.logs.length, 6);
});

test('paused only while running; progress logs a line per new phase', () => {
  const job = reg.registerJob({ id: 'scan-p', kind: 'scan', label: 'x' });
  reg.applySnapshot(snap('scan-p', 'running', { paused: true }));
  assert.equal(job.paused, true);
  reg.applySnapshot(snap('scan-p', 'cancelled', { paused: true }));
  assert.equal(job.paused, false);
  assert.equal(job.state, 'cancelled');
});

test('history keeps the last 30 finished jobs with their last 200 log lines', () => {
  for (let i = 0; i < 31; i++) {
    const job = reg.registerJob({ id: `bulk-${i}`, kind: 'recover', label: `${i}` });
    if (i === 30) for (let n = 0; n < 250; n++) reg.log(job, 'log.warning', { text: String(n) });
    reg.applySnapshot(snap(`bulk-${i}`, 'done'));
  }
  const list = stored();
  assert.equal(list.length, 30);
  assert.equal(list[list.length - 1].id, 'bulk-30');
  assert.ok(!list.some((e) => e.id === 'scan-a'));
  const logs = list[list.length - 1].logs;
  assert.equal(logs.length, 200);
  assert.equal(logs[logs.length - 1].key, 'log.state.done');
});

test('merging the core list adds earlier jobs, converts times and keeps known ones', () => {
  let nulls = 0;
  const off = reg.onJobs((e) => e === null && nulls++);
  reg.registerJob({ id: 'known', kind: 'scan', label: 'mine' });
  reg.mergeEngineJobs([
    { job_id: 'old-1', kind: 'scan', state: 'done', source_path: 'C:\\images\\disk.img', started_at: 1_700_000_000, finished_at: 1_700_000_100, candidates_found: 9, parent_job: null },
    { job_id: 'old-2', kind: 'recover', state: 'running', source_path: '/', started_at: null, parent_job: 'old-1' },
    { job_id: 'known', kind: 'scan', state: 'failed', error: { code: 'INTERNAL', detail: '' } },
    { kind: 'scan' },
  ]);
  off();
  assert.equal(nulls, 1);
  const o1 = reg.getJob('old-1');
  assert.deepEqual([o1.label, o1.startedAt, o1.finishedAt, o1.found, o1.targetPath], ['disk.img', 1_700_000_000_000, 1_700_000_100_000, 9, 'C:\\images\\disk.img']);
  const o2 = reg.getJob('old-2');
  assert.deepEqual([o2.label, o2.startedAt, o2.finishedAt, o2.scanJobId], ['/', 0, null, 'old-1']);
  const known = reg.getJob('known');
  assert.equal(known.label, 'mine');
  assert.equal(known.state, 'failed');
  assert.deepEqual(known.error, { code: 'INTERNAL', detail: '' });
  // Newest start first.
  const starts = reg.allJobs().map((j) => j.startedAt);
  assert.deepEqual(starts, [...starts].sort((a, b) => b - a));
});

test('restoring history never overwrites a known entry and ignores bad storage', () => {
  store.set(reg.HISTORY_KEY, JSON.stringify([{ id: 'known', label: 'stale copy', state: 'done' }, { id: 'restored-1', label: 'r', state: 'done', stale: true }]));
  reg.restoreJobs();
  assert.equal(reg.getJob('known').label, 'mine');
  assert.equal(reg.getJob('restored-1').stale, true);
  store.set(reg.HISTORY_KEY, '{not json');
  assert.doesNotThrow(() => reg.restoreJobs());
});

test('progress events update known jobs only, logging phase changes', async () => {
  await wireEvents();
  await reg.wireJobEvents();
  const job = reg.registerJob({ id: 'live', kind: 'scan', label: 'x' });
  handlers['job://progress']({ jobId: 'ghost', progress: { phase: 'carving' }, candidatesFound: 4 });
  handlers['job://progress']({ jobId: 'live', progress: { phase: 'metadata' }, candidatesFound: 4 });
  handlers['job://progress']({ jobId: 'live', progress: { phase: 'metadata' } });
  handlers['job://progress']({ jobId: 'live', progress: { phase: 'carving' }, candidatesFound: 8 });
  assert.equal(job.found, 8);
  assert.deepEqual(job.logs.filter((l) => l.key === 'log.phase').map((l) => l.vars.phase), ['metadata', 'carving']);
  handlers['job://paused'](snap('live', 'running', { paused: true }));
  assert.equal(job.paused, true);
  handlers['job://done'](snap('live', 'done'));
  assert.equal(job.state, 'done');
});

// A report of the content check as the core sends it: its record and its counts.
const checkReport = (jobId, selected, checked, pending) => ({
  jobId,
  progress: { phase: 'validating', engine_id: 'ai.filetype', bytes_done: checked, bytes_total: selected, items_found: selected, read_errors: 0 },
  candidatesFound: selected,
  contentCheck: { selected, checked, pending },
});

test('a scan whose content check goes on after its end tells how far it is, and found stays the files found', async () => {
  await wireEvents();
  const job = reg.registerJob({ id: 'checking', kind: 'scan', label: 'x' });
  handlers['job://done'](snap('checking', 'done', { candidates_found: 900, content_check: { selected: 300, checked: 0, pending: 300 } }));
  assert.deepEqual(reg.contentCheckLeft(job), { checked: 0, selected: 300 });
  handlers['job://progress'](checkReport('checking', 300, 256, 44));
  assert.deepEqual(reg.contentCheckLeft(job), { checked: 256, selected: 300 });
  assert.equal(job.found, 900);
  assert.equal(stored().find((e) => e.id === 'checking').checking, undefined);
  handlers['job://progress'](checkReport('checking', 300, 300, 0));
  assert.equal(reg.contentCheckLeft(job), null);
  assert.equal(job.found, 900);
  // A status read later (the check stopped early) has nothing waiting.
  reg.applySnapshot(snap('checking', 'done', { content_check: { selected: 300, checked: 256, pending: 0 } }));
  assert.equal(reg.contentCheckLeft(job), null);
});

test('a content check cancelled or withdrawn after the scan ends stops showing as under way on its last report', async () => {
  await wireEvents();
  const cases = [
    // Cancelled after its first batch: its record still says 256 of 300, its counts that none wait.
    { name: 'cancelled', last: checkReport('check-cancelled', 300, 256, 0), before: { checked: 256, selected: 300 } },
    // Its classifier could not be made ready: nothing was selected after all.
    { name: 'withdrawn', last: checkReport('check-withdrawn', 0, 0, 0), before: { checked: 0, selected: 300 } },
  ];
  for (const { name, last, before } of cases) {
    const job = reg.registerJob({ id: last.jobId, kind: 'scan', label: 'x' });
    handlers['job://done'](snap(last.jobId, 'done', { candidates_found: 900, content_check: { selected: 300, checked: 0, pending: 300 } }));
    if (before.checked) handlers['job://progress'](checkReport(last.jobId, 300, before.checked, 300 - before.checked));
    assert.deepEqual(reg.contentCheckLeft(job), before, name);
    const seen = [];
    const off = reg.onJobs((e) => seen.push(e && e.id));
    handlers['job://progress'](last);
    off();
    assert.equal(reg.contentCheckLeft(job), null, name);
    assert.deepEqual(seen, [last.jobId], name);
    assert.equal(job.state, 'done', name);
    assert.equal(job.found, 900, name);
  }
});

test('storage that throws is ignored', () => {
  installStorage({ failing: true });
  reg.registerJob({ id: 'nostore', kind: 'scan', label: 'x' });
  assert.doesNotThrow(() => reg.applySnapshot(snap('nostore', 'done')));
});

test('a failed job shows the error it kept, with where it happened; a stored text-only job still shows its text', () => {
  const job = reg.registerJob({ id: 'image-f', kind: 'image', label: 'disk', targetPath: '/dev/sdz' });
  const failure = { code: 'DESTINATION_INVALID', detail: 'No space left on device (os error 28)', context: [{ operation: 'write', path: '/out/disk.img' }] };
  reg.applySnapshot(snap('image-f', 'failed', { kind: 'image', error: failure.detail, failure }));
  assert.deepEqual(reg.jobFailure(job), failure);
  // As the history keeps it, through JSON.
  assert.deepEqual(reg.jobFailure(JSON.parse(JSON.stringify(job))), failure);

  const older = { id: 'image-old', state: 'failed', error: 'short write', snapshot: snap('image-old', 'failed', { error: 'short write' }) };
  assert.equal(reg.jobFailure(older), 'short write');
  assert.deepEqual(reg.jobFailure({ id: 'x', state: 'failed' }), { code: 'INTERNAL' });
});
