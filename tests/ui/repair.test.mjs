// The repair screen's texts of repair actions, its order of inspection issues and the hints of
// failed reference repairs.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { installFileFetch } from './support.mjs';
import { setLocale } from '../../ui/js/i18n.js';
import { actionText, sortIssues, referenceHintKey, dropPathOf, issueCodeText } from '../../ui/js/screens/repair.js';
import { validatorText } from '../../ui/js/components/ui.js';

before(async () => {
  installFileFetch();
  await setLocale('en');
});

test('repair actions read as texts, numbers formatted', async () => {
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
  // Values the core writes in its own words come out formatted or left out.
  const more = [
    ['pdf.drop_broken_tail:2', 'Removed a broken end of 2 bytes'],
    ['pdf.rebuild_xref:34 objects', 'Rebuilt the object index: 34 objects'],
    ['pdf.rebuild_xref_stream:40 objects (12 compressed in 1 object stream(s))', 'Rebuilt the object index as a stream: 40 objects'],
    ['pdf.objloader_reload:objects=1200 pages=3', 'Read back whole: 1,200 objects, 3 pages'],
    ['pdf.objloader_reload_failed:qpdf says no', 'The repaired copy could not be read back whole'],
    ['zip.skipped_unsupported_method_99:a.xml', 'Skipped an entry with an unsupported compression: a.xml'],
    ['jpeg.scan_rebuilt:mcu_rows_kept=10/29', 'Rewrote the damaged picture data so that it decodes; rows with no grey block: 10 of 29'],
    ['jpeg.grey_fill:mcus=722/1102', 'Filled the picture blocks that could not be read with grey: 722 of 1,102'],
    ['avi.keyframes:1', '1 keyframe'],
    ['mp4.keyframes:1204', '1,204 keyframes'],
  ];
  for (const [action, text] of more) assert.equal(actionText(action), text, action);
  await setLocale('de');
  assert.equal(actionText('avi.keyframes:1'), '1 Schlüsselbild');
  await setLocale('en');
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

// Every repair action the core writes, found in its sources, has a text in the locale files:
// in German or Japanese a code humanised into English is no text.
test('every repair action code of the core has its own text', async () => {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const root = new URL('../../src/', import.meta.url).pathname;
  const codes = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (p.endsWith('.cpp')) {
        const text = fs.readFileSync(p, 'utf8');
        for (const m of text.matchAll(/actions[a-z_.]*\.(?:push_back|emplace_back)\((?:fmt::format\()?"([a-z0-9]+\.[a-z0-9_.]+?)(?:_\{\})?[:"]/g)) codes.add(m[1]);
      }
    }
  };
  for (const area of ['repair', 'formats']) if (fs.existsSync(path.join(root, area))) walk(path.join(root, area));
  assert.ok(codes.size > 50, `found ${codes.size} action codes`);
  const { has } = await import('../../ui/js/i18n.js');
  const missing = [...codes].filter((c) => !has(`repairAction.${c}`) && !has(`issue.${c}`));
  assert.deepEqual(missing, []);
});

// Every finding the core's structure checks and repair engines write, found in their sources,
// reads as a sentence of its own in every language: none falls back to "Another problem was
// found" with its code.
test('every finding code of the core has a sentence in every language', async () => {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const root = new URL('../../src/', import.meta.url).pathname;
  // Lines that make a finding: a report's issues, an inspection issue, a rule of the PDF check.
  const making = /issues\.(?:push_back|emplace_back)\(|invalid_report\(|report_with_issue\(|png_failure_report\(|finish_walk_report\(|new_inspect_issue(?:_str)?\(|add\(IssueSeverity::|\{"pdf\.[a-z_]+", "pdf\.|return "[a-z]+\.[a-z_]+";/;
  const literal = /"([a-z0-9_]+\.[a-z0-9_]+[^"]*)"/g;
  const codes = new Set();
  const take = (text) => {
    for (const m of text.matchAll(literal)) codes.add(m[1].replace(/\{\}/g, '1'));
  };
  const walk = (dir, every) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p, every);
      else if (p.endsWith('.cpp')) {
        const lines = fs.readFileSync(p, 'utf8').split('\n');
        lines.forEach((line, i) => {
          // A call may go on to the next line.
          if (every || making.test(line)) take(/[(,]\s*$/.test(line) ? `${line} ${lines[i + 1] || ''}` : line);
        });
      }
    }
  };
  walk(path.join(root, 'formats'), false);
  walk(path.join(root, 'repair'), false);
  // Every code a structure validator writes is a finding.
  walk(path.join(root, 'formats/validate'), true);
  // The salvage offer is the inspection's own line (salvage.available:cells:N), not a code alone.
  codes.delete('salvage.available:');
  assert.ok(codes.size > 200, `found ${codes.size} finding codes`);
  const { setLocale, t } = await import('../../ui/js/i18n.js');
  const missing = [];
  for (const locale of ['en', 'de', 'es', 'fr', 'id', 'ja', 'ko', 'pt-BR', 'ru', 'vi', 'zh-CN', 'zh-TW']) {
    await setLocale(locale);
    const other = t('issue.other', { code: '\u0000' }).split('\u0000')[0];
    for (const code of codes) if (issueCodeText(code).startsWith(other)) missing.push(`${locale} ${code}`);
  }
  await setLocale('en');
  assert.deepEqual(missing, []);
});

test('damage a JPEG decode found reads as the finding its message carries', async () => {
  const { issueText } = await import('../../ui/js/screens/repair.js');
  const issue = (message) => issueText({ code: 'jpeg.decode_error', message, severity: 'Error' });
  assert.equal(issue('jpeg.rows_intact:10/29'), 'Rows of the picture that decode: 10 of 29');
  assert.equal(issue('jpeg.decoder_warnings:3: Corrupt JPEG data'), 'The decoder reported damage in the picture data (warnings: 3)');
  assert.equal(issue('jpeg.decode_error_after_sos: decoder-b: bad Huffman'), issueCodeText('jpeg.decode_error'));
  assert.equal(issue('something else'), issueCodeText('jpeg.decode_error'));
});

test('the engine that checked a file goes by a name, not by its id', async () => {
  const { inspectEngineText } = await import('../../ui/js/screens/repair.js');
  assert.equal(inspectEngineText('repair.jpeg'), 'Vellarn’s own JPG check');
  assert.equal(inspectEngineText('validate-only'), 'Vellarn’s own structure check (this type has no repair)');
  const { engineName } = await import('../../ui/js/components/ui.js');
  assert.equal(engineName('native.fat'), 'Built-in — FAT file system');
});

test('a dropped file: the path of its file address, nothing for other addresses', () => {
  const cases = [
    ['file:///home/ann/My%20Photos/cut.jpg', '/home/ann/My Photos/cut.jpg'],
    ['# a comment\r\nfile:///tmp/a.pdf\r\nfile:///tmp/b.pdf', '/tmp/a.pdf'],
    ['file://localhost/tmp/x.docx', '/tmp/x.docx'],
    ['file://server/share/x.docx', null],
    ['https://example.com/x.jpg', null],
    ['file:///tmp/%E0%A4%A', null],
    ['', null],
  ];
  for (const [list, want] of cases) assert.equal(dropPathOf(list), want, list);
});

test('inspection findings read as texts of the page, never as the reader\'s own words', async () => {
  const cases = [
    ['ooxml.xml_malformed: word/document.xml: mismatched tag at line 3', 'The part word/document.xml is not well-formed XML'],
    ['ooxml.xml_malformed:xl/workbook.xml', 'The part xl/workbook.xml is not well-formed XML'],
    ['objloader_parse_failed: object 12 0 has no endobj', 'The PDF reader could not read all of the file’s objects'],
    ['pdf.objloader_parse_failed', 'The PDF reader could not read all of the file’s objects'],
    ['media.decode_errors:1: Invalid NAL unit size', 'The decoder reported 1 error in the audio or video'],
    ['media.decode_errors:1204: Invalid data', 'The decoder reported 1,204 errors in the audio or video'],
    ['png.crc_mismatch', 'A chunk\'s checksum does not match its data'],
    ['trailing_data: 4096 bytes', 'There is more data after the end of the file (4 kB)'],
    ['trailing_data_after_eoi: 12 bytes', 'There is more data after the end of the file (12 bytes)'],
    ['truncated: 100 < 4000', 'The file is cut short'],
    ['1234 bytes', 'File size: 1.2 kB'],
    ['512 bytes', 'File size: 512 bytes'],
    ['zip.entry_damaged crc_mismatch: a.txt at 120', 'An entry of the archive is damaged'],
    ['ooxml.part_damaged: word/styles.xml: crc mismatch', 'The part word/styles.xml is damaged'],
    // The ZIP check writes a space after the colon, the package check none.
    ['ooxml.part_too_large_to_check: xl/worksheets/sheet2.xml', 'The part xl/worksheets/sheet2.xml is too large to be checked'],
    ['ooxml.part_too_large_to_check:word/document.xml', 'The part word/document.xml is too large to be checked'],
    ['sqlite.bad_page_size: 3', 'The database gives a page size no database has'],
    ['tar.bad_checksum_at 1536', 'A checksum does not match its data, at byte 1,536'],
    ['avi.mjpeg_frames_decoded:722/1102', 'Motion-JPEG video frames that decode: 722 of 1,102'],
    ['bmp.truncated: 100 < 4000', 'The file is cut short: it holds 100 bytes of the 3.9 kB its header gives'],
    ['tiff.bad_signature', 'The file does not begin as TIF files do'],
    ['mp4.trak2.stsz_corrupt', 'The sample index of track 2 is damaged'],
    ['512x512 3ch 8bit', 'Size: 512 × 512, channels: 3, 8 bits per channel'],
    ['zz.unknown', 'Another problem was found (code zz.unknown)'],
    ['', 'Another problem was found (code —)'],
  ];
  for (const [code, text] of cases) assert.equal(issueCodeText(code), text, code);
  await setLocale('de');
  assert.equal(issueCodeText('ooxml.xml_malformed: word/document.xml: bad'), 'Der Teil word/document.xml ist kein wohlgeformtes XML');
  assert.equal(issueCodeText('zz.unknown: words'), 'Ein weiteres Problem wurde gefunden (Code zz.unknown)');
  await setLocale('en');
});

test('a validator is told by how it checked, not by its name', () => {
  const cases = [
    ['webp-signature', 'Checked by its file signature only'],
    ['ffmpeg-decode', 'Checked by decoding it whole'],
    ['jpeg-reference-header', 'Checked against the intact file from the same device'],
    ['pdf-xref', 'Checked by reading its structure'],
    ['none', null],
    [undefined, null],
  ];
  for (const [name, text] of cases) assert.equal(validatorText(name), text, String(name));
});
