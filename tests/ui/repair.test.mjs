// The repair screen's texts of repair actions, its order of inspection issues and the hints of
// failed reference repairs.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import { actionText, sortIssues, referenceHintKey } from '../../ui/js/screens/repair.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

test('repair actions read as texts, numbers formatted', () => {
  const cases = [
    ['jpeg.reference_header_spliced:1342 bytes', 'Transplanted 1,342 bytes of header from the reference'],
    ['mp4.video_frames_recovered:12345', '12,345 video frames recovered'],
    ['mp4.cut_to_common_time:12.5', 'Cut all tracks to the same playable length (12.5 s)'],
    ['mp4.audio_dropped:aac_unaligned:3', 'The sound could not be lined up with the video and was left out'],
    ['mp4.audio_dropped:sowt', 'The sound (SOWT) could not be rebuilt and was left out'],
    ['jpeg.reference_result:Validated', 'Validation result: Structure valid'],
    ['mp4.reference_result:Strange', 'Validation result: Strange'],
    ['wav.format', 'Format: '],
    ['png.crc_mismatch', 'Corrected chunk checksums'],
    ['mp4.fragmented', 'The video is stored in fragments'],
    ['some.thing:abc', 'Thing: abc'],
    ['some.other_thing', 'Other thing'],
  ];
  for (const [action, text] of cases) assert.equal(actionText(action), text, action);
});

test('issues are ordered by severity and keep their order within one', () => {
  const issues = [
    { severity: 'Warning', code: 'w1' },
    { severity: 'Info', code: 'i1' },
    { severity: 'Critical', code: 'c1' },
    { severity: 'Error', code: 'e1' },
    { severity: 'Warning', code: 'w2' },
    { severity: 'Critical', code: 'c2' },
  ];
  assert.deepEqual(
    sortIssues(issues).map((i) => i.code),
    ['c1', 'c2', 'e1', 'w1', 'w2', 'i1'],
  );
  assert.deepEqual(sortIssues(undefined), []);
});

test('failed reference repairs give the hint their detail starts with, or none', () => {
  const cases = [
    ['jpeg.reference_not_baseline: progressive reference', 'refRepair.err.jpeg.reference_not_baseline'],
    ['mp4.reference_incompatible: no video frames match', 'refRepair.err.mp4.reference_incompatible'],
    ['reference_type_mismatch: the damaged file is wav but the reference is jpg', 'refRepair.err.reference_type_mismatch'],
    ['wav.no_audio_data', 'refRepair.err.wav.no_audio_data'],
    ['jpeg.something_new: detail', null],
    ['input larger than 536870912 bytes', null],
    [undefined, null],
  ];
  for (const [detail, key] of cases) assert.equal(referenceHintKey(detail), key, String(detail));
});
