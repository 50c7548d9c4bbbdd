// The command gateway: request shapes, defaults and error normalisation,
// against a recording stand-in of the shell's page API.

import { test } from 'node:test';
import assert from 'node:assert/strict';

const calls = [];
let reply = null;
let rejectWith;
let rejectQueue = [];  // rejections for the next calls, one each, before rejectWith
let dialogReply = null;
globalThis.__VL_SHELL__ = {
  core: {
    invoke: (...args) => {
      calls.push(args);
      if (rejectQueue.length) return Promise.reject(rejectQueue.shift());
      return rejectWith !== undefined ? Promise.reject(rejectWith) : Promise.resolve(reply);
    },
  },
  event: { listen: async (name, fn) => () => {} },
  dialog: { open: async () => dialogReply, save: async () => dialogReply },
};
const { api, toVlError, IS_DEMO } = await import('../../ui/js/api.js');

const last = () => calls[calls.length - 1];

test('toVlError normalises every kind of rejection', () => {
  const cases = [
    [{ code: 'TARGET_UNSTABLE', detail: 'x' }, { code: 'TARGET_UNSTABLE', detail: 'x' }],
    [{ code: 'INVALID_DATA', detail: null }, { code: 'INVALID_DATA', detail: '' }],
    [{ code: 'INVALID_DATA', detail: 7 }, { code: 'INVALID_DATA', detail: '7' }],
    ['{"code":"DESTINATION_INVALID","detail":"not a folder"}', { code: 'DESTINATION_INVALID', detail: 'not a folder' }],
    ['{"code":"","detail":"x"}', { code: 'INTERNAL', detail: '{"code":"","detail":"x"}' }],
    ['unknown command foo', { code: 'INTERNAL', detail: 'unknown command foo' }],
    [{ code: 42, message: 'bad' }, { code: 'INTERNAL', detail: 'bad' }],
    [new Error('boom'), { code: 'INTERNAL', detail: 'boom' }],
    [undefined, { code: 'INTERNAL', detail: 'undefined' }],
    // Where the core says it happened rides along; anything else in it is dropped.
    [
      { code: 'SOURCE_READ_ERROR', detail: 'entity not found', context: [{ operation: 'stat', path: '/a b' }, 7] },
      { code: 'SOURCE_READ_ERROR', detail: 'entity not found', context: [{ operation: 'stat', path: '/a b' }] },
    ],
    [
      '{"code":"SOURCE_READ_ERROR","detail":"x","context":[{"operation":"read","path":null}]}',
      { code: 'SOURCE_READ_ERROR', detail: 'x', context: [{ operation: 'read', path: '' }] },
    ],
    [{ code: 'INVALID_DATA', detail: 'x', context: [] }, { code: 'INVALID_DATA', detail: 'x' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(toVlError(input), want, JSON.stringify(input));
});

test('commands are wrapped as {req}, or sent without arguments', async () => {
  assert.equal(IS_DEMO, false);
  await api.appInfo();
  assert.deepEqual(last(), ['app_info']);
  await api.probeTarget('D:\\');
  assert.deepEqual(last(), ['probe_target', { req: { path: 'D:\\' } }]);
  await api.folderChildren('j1');
  assert.deepEqual(last(), ['folder_children', { req: { jobId: 'j1', prefix: '' } }]);
  await api.maintenanceAdvice({ media: 'ssd' });
  assert.deepEqual(last()[1].req, { media: 'ssd', recovery_pending: false });
});

test('startRecover sends a filter only when given, with its defaults', async () => {
  await api.startRecover({ jobId: 'j', candidateIds: ['a'], destDir: 'E:\\', allowSameDisk: false });
  const req = JSON.parse(JSON.stringify(last()[1].req));
  assert.deepEqual(req, { jobId: 'j', candidateIds: ['a'], destDir: 'E:\\', allowSameDisk: false, allMatching: false, layout: 'original' });
  await api.startRecover({ jobId: 'j', candidateIds: [], destDir: 'E:\\', allMatching: true, filter: { deletedOnly: true } });
  assert.deepEqual(last()[1].req.filter, { deletedOnly: true });
});

test('setSettings always sends telemetry false', async () => {
  await api.setSettings({ language: 'ko', telemetry: true });
  assert.deepEqual(last()[1], { req: { settings: { language: 'ko', telemetry: false } } });
});

test('failures reach the caller normalised', async () => {
  rejectWith = '{"code":"DESTINATION_SAME_VOLUME","detail":"E:"}';
  await assert.rejects(api.checkDestination('D:\\', 'D:\\x'), { code: 'DESTINATION_SAME_VOLUME', detail: 'E:' });
  rejectWith = 'command not found';
  await assert.rejects(api.listJobs(), { code: 'INTERNAL', detail: 'command not found' });
  rejectWith = undefined;
});

test('a call the shell was too busy to take is sent again; other rejections are not', async () => {
  const busy = { code: 'LIMIT_EXCEEDED', detail: 'busy: too many calls at once; try again', busy: true };
  reply = { jobs: [] };
  calls.length = 0;
  rejectQueue = [busy, busy];
  assert.deepEqual(await api.listJobs(), { jobs: [] });
  assert.equal(calls.length, 3);
  calls.length = 0;
  rejectQueue = [{ code: 'LIMIT_EXCEEDED', detail: 'input too large' }];
  await assert.rejects(api.listJobs(), { code: 'LIMIT_EXCEEDED', detail: 'input too large' });
  assert.equal(calls.length, 1);
  reply = null;
});

test('pickers return a path or null', async () => {
  dialogReply = null;
  assert.equal(await api.pickDirectory('t'), null);
  dialogReply = ['C:\\a', 'C:\\b'];
  assert.equal(await api.pickFile({ title: 't' }), 'C:\\a');
  dialogReply = [];
  assert.equal(await api.pickFile({ title: 't' }), null);
  dialogReply = 'C:\\out.zip';
  assert.equal(await api.pickSavePath({ title: 't' }), 'C:\\out.zip');
  // No drag-and-drop in this shell: subscribing is a no-op.
  const off = await api.onFileDrop(() => {});
  assert.equal(typeof off, 'function');
});
