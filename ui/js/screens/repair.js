// The repair screen: inspect one damaged file and save a repaired copy, identify what a file
// really is, and rebuild a photo, video or recording from a healthy file of the same device.
// Every repair writes a new file into a folder the user picks; the original is only read.

import { h, clear, button, badge, ellipsis, toast, announce } from '../dom.js';
import { t, has, fmtNumber, fmtBytes, fmtPercent } from '../i18n.js';
import { api } from '../api.js';
import { showFolder } from '../components/opener.js';
import {
  illustration,
  pageHeader,
  card,
  cardHeader,
  alertBox,
  spinner,
  errorPanel,
  tk,
  typeLabel,
  integrityBadge,
  outcomeBadge,
  severityBadge,
  kv,
  confidenceBadge,
  warningLabel,
  humanizeKey,
  validatorText,
} from '../components/ui.js';

export const SUPPORTED = ['JPEG', 'PNG', 'PDF', 'ZIP', 'DOCX', 'XLSX', 'PPTX', 'XLS', 'DOC', 'MP4', 'MOV', 'AVI', 'WAV', 'MP3'];
export const UNSUPPORTED_KEYS = ['video', 'raw', 'database', 'encrypted'];
export const REF_EXTS = ['jpg', 'jpeg', 'jpe', 'mp4', 'mov', 'm4v', 'wav'];
export const NEEDS_REFERENCE = ['mp4.moov_missing', 'wav.header_missing', 'wav.fmt_invalid'];
const REPAIR_EXTS = ['jpg', 'jpeg', 'png', 'pdf', 'zip', 'docx', 'xlsx', 'pptx', 'xls', 'doc', 'mp4', 'mov', 'm4v', 'avi', 'wav', 'mp3'];
const NUMERIC_ACTIONS = new Set([
  'pdf.rebuild_xref',
  'pdf.rebuild_xref_stream',
  'pdf.dropped_stale_compressed_objects',
  'pdf.trailer_root',
  'jpeg.cut_at_corrupt_marker',
  'png.drop_chunks_after_corruption',
  'zip.partial_reconstruction',
  'odf.manifest_entries_removed',
  'odf.manifest_entries_added',
  'jpeg.reference_header_spliced',
  'jpeg.dropped_damaged_header',
  'jpeg.entropy_data_from',
  'jpeg.reference_metadata_not_copied',
  'decoded_rows',
  'mp4.samples_beyond_eof_dropped',
  'mp4.garbage_removed',
  'mp4.trailing_garbage_removed',
  'mp4.cut_incomplete_fragment_tail',
  'mp4.leading_frames_dropped',
  'mp4.video_frames_recovered',
  'mp4.keyframes',
  'mp4.skipped_unrecognized_bytes',
  'mp4.audio_samples_recovered',
  'mp4.audio_frames_recovered',
  'wav.data_size_fixed',
  'wav.partial_frame_dropped',
  'wav.data_cut_short',
  'wav.junk_removed',
  'wav.trailing_garbage_removed',
  'wav.data_from',
  'mp3.leading_garbage_removed',
  'mp3.garbage_removed',
  'mp3.trailing_garbage_removed',
  'mp3.frames_kept',
  'mp3.frames_missing',
  'avi.frame_count_fixed',
  'avi.frames_missing',
  'avi.index_rebuilt',
  'avi.keyframes',
  'avi.garbage_removed',
  'avi.trailing_garbage_removed',
]);
// Actions whose value is a count of bytes.
const BYTE_ACTIONS = new Set(['jpeg.cut_trailing_garbage', 'jpeg.strip_garbage_before_soi', 'pdf.drop_broken_tail', 'pdf.strip_garbage_before_header', 'png.cut_trailing_data']);
const SECONDS_ACTIONS = new Set(['mp4.cut_to_common_time', 'mp4.playable_duration', 'mp4.recovered_duration']);
const SEVERITY_ORDER = { Critical: 0, Error: 1, Warning: 2, Info: 3 };
const MAX_ACTIONS = 60;

function baseName(path) {
  const s = String(path || '');
  const parts = s.split(/[\\/]/);
  return parts[parts.length - 1] || s;
}

/** The text of one repair action code ("key" or "key:value"). */
export function actionText(action) {
  const s = String(action === null || action === undefined ? '' : action);
  const idx = s.indexOf(':');
  // The method number is part of the code here ("zip.skipped_unsupported_method_99:name").
  const key = (idx >= 0 ? s.slice(0, idx) : s).replace(/^(zip\.skipped_unsupported_method)_\d+$/, '$1');
  let value = idx >= 0 ? s.slice(idx + 1) : '';
  if (key === 'pdf.objloader_reload') {
    const m = /objects=(\d+) pages=(\d+)/.exec(value);
    if (m) return t('repairAction.pdf.objloader_reload', { objects: fmtNumber(Number(m[1])), pages: fmtNumber(Number(m[2])) });
  }
  // The reader's own text stays out: the step's name is what the page can say in every language.
  if (key === 'pdf.objloader_reload_failed' || key === 'pdf.objloader_reload_skipped') return t(`repairAction.${key}`);
  if (key === 'pdf.warning' && has(`issue.${value}`)) return t(`issue.${value}`, { value: '' });
  if (key === 'pdf.warning') return t('repairAction.pdf.warning');
  // A rebuilt scan counts its rows kept whole and its grey blocks: "mcu_rows_kept=10/29", "mcus=722/1102".
  const part = /^(?:mcu_rows_kept|mcus)=(\d+)\/(\d+)$/.exec(value);
  if (part && (key === 'jpeg.scan_rebuilt' || key === 'jpeg.grey_fill')) {
    return t(`repairAction.${key}_${key === 'jpeg.grey_fill' ? 'blocks' : 'rows'}`, { done: fmtNumber(Number(part[1])), total: fmtNumber(Number(part[2])) });
  }
  if (BYTE_ACTIONS.has(key) && /^\d+$/.test(value)) {
    value = fmtBytes(Number(value));
  } else if (key === 'jpeg.reference_result' || key === 'mp4.reference_result') {
    value = has(`integrity.${value}`) ? t(`integrity.${value}`) : value;
  } else if (NUMERIC_ACTIONS.has(key)) {
    const m = /^\d+/.exec(value);
    if (m) value = fmtNumber(Number(m[0]));
  } else if (SECONDS_ACTIONS.has(key)) {
    if (value !== '' && Number.isFinite(Number(value))) value = fmtNumber(Number(value));
  } else if (key === 'mp4.audio_dropped') {
    if (value.startsWith('aac_unaligned')) return t('repairAction.mp4.audio_dropped_unaligned');
    value = value.toUpperCase();
  }
  if (has(`repairAction.${key}`)) return t(`repairAction.${key}`, { value });
  if (has(`issue.${key}`)) return t(`issue.${key}`, { value });
  const human = humanizeKey(key);
  return value !== '' ? `${human}: ${value}` : human;
}

/** The local path of the first file:// address of a dropped uri-list, or null. */
export function dropPathOf(uriList) {
  for (const line of String(uriList || '').split(/\r?\n/)) {
    const u = line.trim();
    if (!u || u.startsWith('#')) continue;
    let url;
    try {
      url = new URL(u);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.hostname && url.hostname !== 'localhost')) continue;
    try {
      const p = decodeURIComponent(url.pathname);
      if (p.startsWith('/') && !p.includes('\0')) return p;
    } catch {
      // a malformed escape names no path
    }
  }
  return null;
}

/** Issues ordered by severity, keeping the reported order within one severity. */
export function sortIssues(issues) {
  return (issues || [])
    .map((issue, i) => ({ issue, i }))
    .sort((a, b) => (SEVERITY_ORDER[a.issue.severity] ?? 3) - (SEVERITY_ORDER[b.issue.severity] ?? 3) || a.i - b.i)
    .map((x) => x.issue);
}

function percentOf(score) {
  let s = Number(score);
  if (!Number.isFinite(s)) return '—';
  if (s > 1) s /= 100;
  return fmtPercent(s);
}

export function issueText(issue) {
  const code = String(issue.code || '');
  let m = /^ai_type:([^:]+):([0-9.]+)$/.exec(code);
  if (m) return t('repair.report.aiType', { type: typeLabel(m[1]), pct: percentOf(m[2]) });
  m = /^salvage\.available:(cells|paragraphs):(\d+)$/.exec(code);
  if (m) return t(m[1] === 'cells' ? 'repair.report.salvageCells' : 'repair.report.salvageParas', { count: fmtNumber(Number(m[2])) });
  // Damage a JPEG's decode found carries the check's own finding as its message (rows that
  // decode, the decoder's warnings): that finding says more than the code alone.
  const message = String(issue.message || '');
  if (code === 'jpeg.decode_error' && /^jpeg\.(decode_error_after_sos|decoder_warnings|rows_intact)\b/.test(message)) return issueCodeText(message);
  return issueCodeText(code);
}

// The reader's engine and the structure checks name one finding in more than one way.
const ISSUE_ALIASES = {
  'pdf.objloader_parse_failed': 'objloader_parse_failed',
  trailing_data_after_eoi: 'trailing_data',
  trailing_data_or_more_members: 'trailing_data',
  'jpeg.decode_error_after_sos': 'jpeg.decode_error',
  'gif.truncated': 'truncated',
};

// Findings that many formats share, said once with the format's name: the code's key names
// its family (issue.family.<name>).
const FAMILY_CODES = {
  badSignature: ['aiff', 'asf', 'bmp', 'cab', 'flv', 'gif', 'ico', 'midi', 'mpeg_ps', 'ogg', 'ps', 'psd', 'pst', 'raf', 'riff', 'tar', 'tiff', 'xz', 'zip', 'png'].map((a) => `${a}.bad_signature`),
  truncatedHeader: ['bmp.truncated_header', 'cab.header_truncated', 'cab.folders_truncated', 'eps.truncated_header', 'flv.truncated_header', 'gif.truncated_header', 'tiff.truncated_header', 'jpeg.header_truncated'],
  truncatedSize: ['bmp.truncated', 'riff.truncated', 'sqlite.truncated'],
  checksumMismatch: ['pst.header_crc_mismatch', 'xz.footer_crc_mismatch', 'xz.header_crc_mismatch', 'tar.header_checksum_mismatch', 'gzip.crc_or_size_mismatch'],
  checksumMismatchAt: ['tar.bad_checksum_at', 'ogg.crc_mismatch_at', 'cab.data_checksum_mismatch_at'],
  structureBreaksAt: ['adts.lost_sync_at', 'cab.data_truncated_at', 'mpeg_ps.lost_sync_at', 'flv.bad_tag_at', 'flv.bad_tag_size_at', 'ogg.bad_page_at', 'asf.bad_object_size_at', 'mp3.frame_chain_broken_at', 'png.structure_break'],
  endMarkerMissing: ['gif.missing_trailer', 'gzip.missing_trailer', 'xz.footer_missing', 'vhd.footer_missing_or_truncated', 'ps.eof_comment_missing', 'tar.end_marker_missing', 'midi.end_of_track_missing', 'iso.descriptor_terminator_missing', 'ogg.truncated_or_no_eos'],
  badVersion: ['cab.bad_version', 'psd.bad_version', 'pdf.bad_version'],
  headerDamaged: ['gzip.bad_header', 'sqlite.bad_header', 'sqlite.bad_header_fields', 'psd.bad_header_fields', 'jpeg.header_corrupt', 'png.ihdr_invalid'],
  dimensionsExceedLimit: ['bmp.dimensions_exceed_limit', 'jpeg.dimensions_exceed_limit', 'png.dimensions_exceed_limit', 'png.too_large_to_decode'],
};
// The file kind a finding's area names, where the two differ.
const AREA_KINDS = { mpeg_ps: 'mpg', midi: 'mid' };
const FAMILY_OF = new Map(Object.entries(FAMILY_CODES).flatMap(([family, codes]) => codes.map((c) => [c, family])));

// What a structure check notes of a sound file in its own words ("3 page(s)"), as the page's texts.
const NOTE_FORMS = [
  [/^(\d+) entr(?:y|ies)$/, 'entries', ['count']],
  [/^(\d+) folder\(s\), (\d+) file\(s\)$/, 'foldersFiles', ['a', 'b']],
  [/^(\d+) blocks of (\d+)$/, 'blocksOf', ['a', 'b']],
  [/^(\d+) image\(s\) before damage$/, 'imagesBeforeDamage', ['count']],
  [/^(\d+)x(\d+) (\d+)bpp$/, 'dimensionsBpp', ['w', 'h', 'bpp']],
  [/^(\d+) image\(s\)$/, 'images', ['count']],
  [/^(\d+) header\(s\)$/, 'headers', ['count']],
  [/^(\d+) IFD\(s\)$/, 'ifds', ['count']],
  [/^(\d+)x(\d+) (\d+)ch (\d+)bit$/, 'psdImage', ['w', 'h', 'c', 'd']],
  [/^(\d+) frame\(s\)$/, 'frames', ['count']],
  [/^(\d+) packet\(s\) of (\d+) bytes$/, 'packetsOf', ['a', 'b']],
  [/^(\d+) pack\(s\)$/, 'packs', ['count']],
  [/^(\d+) page\(s\)$/, 'pages', ['count']],
  [/^(\d+) page\(s\) ok$/, 'pagesOk', ['count']],
  [/^(\d+) tag\(s\)$/, 'tags', ['count']],
  [/^(\d+) top-level object\(s\)$/, 'objects', ['count']],
  [/^(\d+) track\(s\)$/, 'tracks', ['count']],
  [/^(\d+) entries: (\d+) ok, (\d+) damaged, (\d+) unverified$/, 'zipEntries', ['total', 'ok', 'bad', 'unverified']],
  [/^dimensions (\d+)x(\d+)$/, 'dimensions', ['w', 'h']],
];

function noteText(code) {
  for (const [re, key, names] of NOTE_FORMS) {
    const m = re.exec(code);
    if (m) return t(`issue.note.${key}`, Object.fromEntries(names.map((n, i) => [n, fmtNumber(Number(m[i + 1]))])));
  }
  if (/^[a-z]+\.bad_mimetype$/.test(code)) return t('issue.note.badMimetype');
  return null;
}

// The numbers a finding's detail carries, in the forms the checks write them: "12/29" (done of
// total), "100 < 4000" (what is there against what was declared), "at 1234" (an offset), a
// leading count, and a few of their own.
function detailArgs(detail, head) {
  const num = (s) => fmtNumber(Number(s));
  const args = {};
  const lead = /^(\d+)/.exec(head);
  if (lead) args.count = num(lead[1]);
  if (/^\d+$/.test(head)) args.bytes = fmtBytes(Number(head));
  let m = /^(\d+)\/(\d+)/.exec(head);
  if (m) Object.assign(args, { done: num(m[1]), total: num(m[2]) });
  m = /^(\d+) [<>] (\d+)$/.exec(head);
  if (m) Object.assign(args, { have: fmtBytes(Number(m[1])), need: fmtBytes(Number(m[2])), haveN: num(m[1]), needN: num(m[2]) });
  m = /\bat (\d+)\s*$/.exec(detail) || /^(\d+)$/.exec(head);
  if (m) args.at = num(m[1]);
  m = /video (\d+), audio (\d+)/.exec(detail);
  if (m) Object.assign(args, { video: num(m[1]), audio: num(m[2]) });
  m = /(\d+) stream\(s\), (\d+) page\(s\)/.exec(detail);
  if (m) Object.assign(args, { streams: num(m[1]), pages: num(m[2]) });
  m = /(\d+)/.exec(detail);
  if (m) args.num = num(m[1]);
  return args;
}

/**
 * The text of an issue code: "key", "key:detail" or "key: detail". The key names the finding; a
 * detail is the reader's own English and is not shown, except a part's name or the numbers the
 * finding carries. A finding the page has no text for is named by its key, never by the reader's words.
 */
export function issueCodeText(raw) {
  const code = String(raw === null || raw === undefined ? '' : raw);
  // A signature check notes the file's size on its own line ("1234 bytes").
  const size = /^(\d+) bytes$/.exec(code);
  if (size) return t('issue.fileSize', { value: fmtBytes(Number(size[1])) });
  const note = noteText(code);
  if (note) return note;
  const m = /^([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)*)(?::\s*|\s+|$)([\s\S]*)$/.exec(code);
  const key = m ? ISSUE_ALIASES[m[1]] || m[1] : code;
  const detail = m ? m[2] : '';
  const head = detail.split(/:\s/)[0].trim();
  // A track's own sample tables: "mp4.trak2_missing_sample_table", "mp4.trak2.stsz_corrupt".
  const track = /^mp4\.trak(\d+)(_missing_sample_table|\..+)$/.exec(key);
  if (track) {
    return t(track[2] === '_missing_sample_table' ? 'issue.mp4.track_table_missing' : 'issue.mp4.track_table', { track: fmtNumber(Number(track[1])) });
  }
  if (key === 'png.decode_error') {
    const rows = /rows decoded (\d+)\/(\d+)/.exec(detail);
    if (rows) return t('issue.png.decode_rows', { done: fmtNumber(Number(rows[1])), total: fmtNumber(Number(rows[2])) });
  }
  const family = FAMILY_OF.get(key);
  if (family) return t(`issue.family.${family}`, { type: typeLabel(AREA_KINDS[key.split('.')[0]] || key.split('.')[0]), ...detailArgs(detail, head) });
  if (has(`issue.${key}`)) {
    const bytes = /^(\d+) bytes$/.exec(head);
    return t(`issue.${key}`, { value: bytes ? fmtBytes(Number(bytes[1])) : head, ...detailArgs(detail, head) });
  }
  return t('issue.other', { code: key || '—' });
}

/** Who checked the file: the repair engine of its kind ("repair.jpeg"), the structure check alone, else its id. */
export function inspectEngineText(id) {
  const s = String(id || '');
  if (s === 'validate-only') return t('repair.report.engineValidateOnly');
  const m = /^repair\.([a-z0-9]+)$/.exec(s);
  if (m) return t('repair.report.engineRepair', { type: typeLabel(m[1]) });
  return h('code', { text: s || '—' });
}

function issueRow(issue) {
  const hasOffset = issue.offset !== null && issue.offset !== undefined;
  return h(
    'li.issue',
    null,
    severityBadge(issue.severity),
    h(
      'div',
      null,
      h('span', { text: issueText(issue) }),
      hasOffset ? h('span.mono', { text: t('repair.report.offset', { offset: fmtNumber(Number(issue.offset)) }) }) : null,
    ),
  );
}

// ---------------------------------------------------------------- result card

function outputDetail(d) {
  const s = String(d);
  let m = /^sheet:(.*)$/.exec(s);
  if (m) return t('repair.outputs.sheet', { name: m[1] });
  m = /^(rows|cells|sheets|paragraphs|characters):(\d+)$/.exec(s);
  if (m) return t(`repair.outputs.${m[1]}`, { count: fmtNumber(Number(m[2])) });
  if (s === 'truncated') return t('repair.outputs.truncated');
  return s;
}

function outputRow(o) {
  let mark;
  if (o.validation) mark = integrityBadge(o.validation.status);
  else if (o.kind === 'sheet_csv') mark = badge('neutral', 'CSV');
  else mark = badge('neutral', typeLabel(o.file_type));
  const details = (o.details || []).map(outputDetail).join(' · ');
  return h(
    'li.output',
    null,
    mark,
    h(
      'div',
      { style: { minWidth: '0', flex: '1' } },
      h('strong', { text: has(`repair.outputKind.${o.kind}`) ? t(`repair.outputKind.${o.kind}`) : String(o.kind || '') }),
      h('div.mono', null, ellipsis(o.path)),
      details ? h('div.card-sub', { text: details }) : null,
    ),
    h('span', { text: fmtBytes(o.size) }),
  );
}

function salvageSection(s) {
  const tags = [];
  if (Number(s.cells) > 0) {
    tags.push(t('repair.outputs.sheets', { count: fmtNumber(s.sheets) }));
    tags.push(t('repair.outputs.rows', { count: fmtNumber(s.rows) }));
    tags.push(t('repair.outputs.cells', { count: fmtNumber(s.cells) }));
  } else {
    tags.push(t('repair.outputs.paragraphs', { count: fmtNumber(s.paragraphs) }));
    tags.push(t('repair.outputs.characters', { count: fmtNumber(s.characters) }));
  }
  if (Number(s.parts_lost) > 0) tags.push(t('repair.salvage.partsLost', { count: fmtNumber(s.parts_lost) }));
  const notes = (s.notes || []).map((n) => {
    const key = String(n).replace(/^salvage\./, '');
    return has(`salvageNote.${key}`) ? t(`salvageNote.${key}`) : humanizeKey(n);
  });
  return h(
    'div.stack.salvage',
    null,
    h('h3', { text: has(`repair.salvage.mode.${s.mode}`) ? t(`repair.salvage.mode.${s.mode}`) : t('repair.salvage.title') }),
    alertBox('warn', t('repair.salvage.honestTitle'), t('repair.salvage.honestBody')),
    h('div.salvage-stats', null, tags.map((x) => h('span.tag', { text: x }))),
    notes.length ? h('ul', null, notes.map((n) => h('li', { text: n }))) : null,
  );
}

/** The card that shows what repair_file or repair_with_reference answered. */
export function repairResultCard(outcome, destination, headingId) {
  const o = outcome || {};
  const after = o.after || {};
  const outputs = Array.isArray(o.outputs) ? o.outputs : [];
  const actions = Array.isArray(o.actions) ? o.actions.slice(0, MAX_ACTIONS) : [];
  const open = button(t('common.openFolder'), {
    iconName: 'folder-open',
    onClick: () => showFolder(destination),
  });
  return card(
    { class: 'repair-result', dataset: { result: 'repair' } },
    [
      cardHeader(t('repair.result.title'), { iconName: 'status-verified', id: headingId, actions: outcomeBadge(o.outcome) }),
      alertBox('ok', t('repair.result.notice'), t('repair.result.noticeBody')),
      h(
        'div.before-after',
        null,
        h('div.ba-side', null, h('div.ba-label', { text: t('repair.result.before') }), integrityBadge(o.before), h('p.card-sub', { text: t('repair.result.original') })),
        h('div.ba-arrow', { 'aria-hidden': 'true', text: '→' }),
        h(
          'div.ba-side',
          null,
          h('div.ba-label', { text: t('repair.result.after') }),
          integrityBadge(after.status),
          h('p.card-sub', { text: validatorText(after.validator) || t('validation.notPerformed') }),
        ),
      ),
      outputs.length >= 2
        ? h('div.stack', null, h('h3', { text: t('repair.outputs.title', { count: fmtNumber(outputs.length) }) }), h('ul.result-list.outputs', null, outputs.map(outputRow)))
        : null,
      o.salvage ? salvageSection(o.salvage) : null,
      kv([
        [t('repair.result.output'), o.output_path ? h('span.mono', null, ellipsis(o.output_path)) : '—'],
        [t('repair.result.size'), fmtBytes(o.output_size || 0)],
        [t('repair.result.actions'), actions.length ? h('ul.action-list', null, actions.map((a) => h('li', { text: actionText(a) }))) : '—'],
      ]),
      o.outcome !== 'Recovered' ? alertBox('warn', null, tk(`outcome.${o.outcome}.desc`, t('outcome.Failed.desc'))) : null,
      h('div.row', null, open),
    ],
  );
}

// ---------------------------------------------------------------- screen

export function render(root) {
  const resultArea = h('div.stack#repair-result', { 'aria-live': 'polite' });
  const chooseBtn = button(t('repair.choose'), { variant: 'primary', iconName: 'folder-open', attrs: { id: 'repair-choose' }, onClick: choose });
  const dropHeading = h('h2.card-title#repair-drop-h', { text: t('repair.drop') });
  const dropNote = h('div#repair-drop-note', { 'aria-live': 'polite' });
  const dropHint = h('p.card-sub#repair-drop-hint', { text: t('repair.dropHint') });
  const zone = h(
    'div.dropzone#repair-drop',
    { role: 'group', 'aria-labelledby': 'repair-drop-h', 'aria-describedby': 'repair-drop-hint' },
    illustration('empty-repair', 'illus-drop'),
    dropHeading,
    dropHint,
    dropNote,
    chooseBtn,
  );
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('is-over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('is-over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('is-over');
    clear(dropNote);
    const dt = e.dataTransfer;
    // The desktop window hands over the file's location; a browser gives the bytes only.
    const path = dt ? dropPathOf(dt.getData('text/uri-list')) : null;
    if (path) inspect(path);
    else if (dt && dt.files && dt.files.length) dropNote.appendChild(alertBox('info', t('repair.dropNoPath.title'), t('repair.dropNoPath.body')));
  });

  async function choose() {
    const path = await api.pickFile({ title: t('repair.choose'), filters: [{ name: t('repair.filterName'), extensions: REPAIR_EXTS }] });
    if (path) inspect(path);
  }

  async function inspect(path) {
    clear(resultArea);
    const pending = card({ class: 'repair-inspecting' }, spinner(t('repair.inspecting')));
    resultArea.appendChild(pending);
    let report;
    try {
      report = await api.inspectFile(path);
    } catch (e) {
      clear(resultArea);
      resultArea.appendChild(errorPanel(e, { compact: true, onRetry: () => inspect(path) }));
      return;
    }
    clear(resultArea);
    const issues = sortIssues(report.issues);
    const problems = issues.filter((i) => i.severity !== 'Info');
    const notes = issues.filter((i) => i.severity === 'Info');
    announce(t('repair.inspected', { count: issues.length }));
    resultArea.appendChild(reportCard(path, report, problems, notes));
  }

  function reportCard(path, report, problems, notes) {
    const name = baseName(path);
    const codes = (report.issues || []).map((i) => i.code);
    const body = [
      h(
        'div.card-header',
        null,
        h('div.card-header-text', null, h('h2.card-title#inspect-h', { title: name, text: name }), h('p.card-sub.mono', null, ellipsis(path))),
        h('div.card-actions', null, integrityBadge(report.status)),
      ),
      kv([
        [t('repair.report.type'), typeLabel(report.detected_type)],
        [t('repair.report.size'), fmtBytes(report.file_size)],
        [t('repair.report.engine'), inspectEngineText(report.engine_id)],
      ]),
      h('h3', { text: `${t('repair.report.issues')} (${fmtNumber(problems.length)})`, dataset: { problems: problems.length } }),
      problems.length
        ? h('ul.issue-list.problems', null, problems.map(issueRow))
        : alertBox('ok', t('repair.report.noIssues'), report.repairable ? null : t('repair.report.noIssuesBody')),
      notes.length ? [h('h3', { text: t('repair.report.notes') }), h('ul.issue-list.notes', null, notes.map(issueRow))] : null,
    ];
    const actions = h('div.row.repair-actions');
    if (report.repairable) {
      body.push(alertBox('info', t('repair.report.repairable'), t('repair.report.repairableBody')));
      const fix = button(t('repair.createCopy'), { variant: 'primary', iconName: 'repair-file', attrs: { id: 'repair-create' } });
      fix.addEventListener('click', () => repair(path, fix, cardEl));
      actions.appendChild(fix);
    } else {
      // A file that is not the kind its name says has no damage to speak of.
      const notAJpeg = codes.includes('jpeg.not_a_jpeg');
      if (problems.length) body.push(alertBox('warn', t('repair.report.notRepairable'), t(notAJpeg ? 'repair.report.notAJpegBody' : 'repair.report.notRepairableBody')));
      if (codes.some((c) => NEEDS_REFERENCE.includes(c))) body.push(h('div.use-reference', null, alertBox('info', null, t('repair.report.useReference'))));
    }
    actions.appendChild(
      button(t('repair.another'), {
        variant: 'ghost',
        onClick: () => {
          clear(resultArea);
          chooseBtn.focus();
        },
      }),
    );
    body.push(actions);
    const cardEl = card({ class: 'repair-report', 'aria-labelledby': 'inspect-h' }, body);
    return cardEl;
  }

  async function repair(path, fix, reportEl) {
    const dest = await api.pickDirectory(t('repair.pickDest'));
    if (!dest) return;
    fix.disabled = true;
    for (const old of resultArea.querySelectorAll('.repair-outcome')) old.remove();
    const holder = h('div.repair-outcome', null, card(null, spinner(t('repair.repairing'))));
    reportEl.after(holder);
    try {
      const outcome = await api.repairFile(path, dest);
      clear(holder);
      const resultCard = repairResultCard(outcome, dest, 'fix-h');
      holder.appendChild(resultCard);
      resultCard.scrollIntoView({ block: 'nearest' });
      announce(t('repair.result.notice'));
      const title = resultCard.querySelector('#fix-h');
      if (title) {
        title.tabIndex = -1;
        title.focus();
      }
    } catch (e) {
      clear(holder);
      holder.appendChild(
        errorPanel(e, {
          compact: true,
          onRetry: () => {
            fix.disabled = false;
            repair(path, fix, reportEl);
          },
        }),
      );
      fix.disabled = false;
    }
  }

  const screen = h(
    'div.screen',
    { dataset: { screen: 'repair' } },
    pageHeader({ title: t('repair.title'), subtitle: t('repair.subtitle') }),
    h(
      'div.grid.grid-main-side',
      null,
      h('div.stack.repair-main', null, card({ class: 'repair-drop-card' }, zone), resultArea, identifyCard(), referenceCard()),
      h('div.stack.repair-side', null, formatsCard(), safetyCard()),
    ),
  );
  root.appendChild(screen);

  let unsubscribe = null;
  let gone = false;
  api
    .onFileDrop((e) => {
      if (e.type === 'over' || e.type === 'enter') zone.classList.add('is-over');
      else if (e.type === 'leave') zone.classList.remove('is-over');
      else if (e.type === 'drop') {
        zone.classList.remove('is-over');
        if (e.paths.length) inspect(e.paths[0]);
      }
    })
    .then((unsub) => {
      if (gone) unsub();
      else unsubscribe = unsub;
    });
  return () => {
    gone = true;
    if (unsubscribe) unsubscribe();
  };
}

function formatsCard() {
  return card({ class: 'repair-formats' }, [
    cardHeader(t('repair.formats.title'), { iconName: 'document' }),
    h('div.ba-label', { text: t('repair.formats.supported') }),
    h('div.row.formats', null, SUPPORTED.map((f) => h('span.tag', { text: f }))),
    h('p.card-sub', { text: t('repair.formats.supportedNote') }),
    h('div.ba-label', { text: t('repair.formats.unsupported') }),
    h(
      'ul.issue-list',
      null,
      UNSUPPORTED_KEYS.map((k) => h('li.issue', null, badge('neutral', '', 'status-skip'), h('span', { text: t(`repair.formats.u.${k}`) }))),
    ),
  ]);
}

function safetyCard() {
  return card({ class: 'repair-safety' }, cardHeader(t('repair.safety.title'), { iconName: 'shield', sub: t('repair.safety.body') }));
}

// ---------------------------------------------------------------- identify

function identifyCard() {
  const area = h('div.stack#identify-result', { 'aria-live': 'polite' });
  const chooseBtn = button(t('identify.choose'), { iconName: 'search', attrs: { id: 'identify-choose' }, onClick: pick });

  async function pick() {
    const path = await api.pickFile({ title: t('identify.choose'), filters: [{ name: t('identify.allFiles'), extensions: ['*'] }] });
    if (path) run(path);
  }

  async function run(path) {
    clear(area);
    area.appendChild(spinner(t('identify.running')));
    let r;
    try {
      r = await api.identifyFile(path);
    } catch (e) {
      clear(area);
      area.appendChild(errorPanel(e, { compact: true, onRetry: () => run(path) }));
      return;
    }
    clear(area);
    area.appendChild(identification(path, r));
  }

  return card({ class: 'identify-card' }, [cardHeader(t('identify.title'), { iconName: 'search', sub: t('identify.sub'), actions: chooseBtn }), area]);
}

function identification(path, r) {
  const sigs = Array.isArray(r.signatures) ? r.signatures : [];
  const detected = sigs.length ? sigs[0].file_type : r.ai ? r.ai.file_type : 'unknown';
  const alerts = (r.warnings || []).map((w) => {
    if (w === 'extension_mismatch') {
      return alertBox(
        'warn',
        t('identifyWarn.extension_mismatch.title'),
        t('identifyWarn.extension_mismatch.body', { ext: typeLabel(r.extension_type), actual: typeLabel(detected) }),
      );
    }
    return alertBox('info', tk(`identifyWarn.${w}.title`, humanizeKey(w)), has(`identifyWarn.${w}.body`) ? t(`identifyWarn.${w}.body`) : '');
  });
  const ai = r.ai
    ? t('identify.aiGuess', { label: String(r.ai.label || '').toUpperCase(), score: percentOf(r.ai.score) })
    : t('identify.aiNone');
  const name = baseName(path);
  return h(
    'div.stack.identification',
    null,
    h('strong', { title: path, text: name }),
    alerts,
    kv([
      [t('identify.size'), fmtBytes(r.file_size)],
      [t('identify.byExtension'), typeLabel(r.extension_type)],
      [t('identify.ai'), ai],
    ]),
    h('div.ba-label', { text: t('identify.signatures', { count: fmtNumber(sigs.length) }) }),
    sigs.length
      ? h(
          'ul.result-list.signatures',
          null,
          sigs.map((s) =>
            h(
              'li',
              null,
              h('span.tag', { text: typeLabel(s.file_type) }),
              confidenceBadge(s.confidence, s.reasons),
              h(
                'div',
                { style: { minWidth: '0', flex: '1' } },
                h('code', { text: s.signature }),
                h('div.card-sub', {
                  text: [t('identify.length', { size: fmtBytes(s.length) }), s.covers_whole_input ? t('identify.wholeFile') : t('identify.partFile')].join(' · '),
                }),
                s.suggested_name ? h('div.card-sub', { text: t('identify.suggested', { name: s.suggested_name }) }) : null,
                (s.warnings || []).map((w) => h('div.card-sub', { text: warningLabel(w) })),
              ),
            ),
          ),
        )
      : h('p', { text: t('identify.noSignature') }),
    h('p.card-sub', { text: t('identify.note') }),
  );
}

// ---------------------------------------------------------------- reference repair

/** The hint key of a reference-repair failure, from the start of its detail, or null. */
export function referenceHintKey(detail) {
  const m = /^((?:jpeg|mp4|wav)\.[a-z_]+|reference_type_[a-z]+)/.exec(String(detail || ''));
  if (!m) return null;
  return has(`refRepair.err.${m[1]}`) ? `refRepair.err.${m[1]}` : null;
}

function referenceCard() {
  const picked = { damaged: null, reference: null };
  const area = h('div.stack#ref-result', { 'aria-live': 'polite' });
  const sameAlert = h('div#ref-same');
  const create = button(t('refRepair.create'), { variant: 'primary', iconName: 'repair-file', disabled: true, attrs: { id: 'ref-create' }, onClick: run });
  const hints = {};

  function update() {
    const same = picked.damaged !== null && picked.damaged === picked.reference;
    clear(sameAlert);
    if (same) sameAlert.appendChild(alertBox('warn', null, t('refRepair.sameFile')));
    create.disabled = !(picked.damaged && picked.reference) || same;
  }

  function row(which, iconName) {
    hints[which] = h('p.card-sub', { id: `ref-${which}-path`, text: t(`refRepair.${which}.hint`) });
    const browse = button(t('common.browse'), {
      attrs: { id: `ref-${which}-browse` },
      onClick: async () => {
        const filters =
          which === 'damaged'
            ? [
                { name: t('refRepair.filterName'), extensions: REF_EXTS.filter((e) => e !== 'jpe') },
                { name: t('identify.allFiles'), extensions: ['*'] },
              ]
            : [{ name: t('refRepair.filterName'), extensions: REF_EXTS }];
        const path = await api.pickFile({ title: t(`refRepair.${which}.title`), filters });
        if (!path) return;
        picked[which] = path;
        clear(hints[which]);
        hints[which].appendChild(ellipsis(path, 'mono'));
        update();
      },
    });
    return h(
      'div.row-between.ref-pick',
      null,
      h(
        'div.row',
        { style: { minWidth: '0', flex: '1', flexWrap: 'nowrap' } },
        h('div.card-icon', null, badge('neutral', '', iconName)),
        h('div', { style: { minWidth: '0' } }, h('strong', { text: t(`refRepair.${which}.title`) }), hints[which]),
      ),
      browse,
    );
  }

  async function run() {
    const dest = await api.pickDirectory(t('repair.pickDest'));
    if (!dest) return;
    create.disabled = true;
    clear(area);
    area.appendChild(card(null, spinner(t('repair.repairing'))));
    try {
      const outcome = await api.repairWithReference(picked.damaged, picked.reference, dest);
      clear(area);
      area.appendChild(repairResultCard(outcome, dest, 'ref-fix-h'));
      announce(t('repair.result.notice'));
    } catch (e) {
      clear(area);
      const key = referenceHintKey(e && e.detail);
      if (key) area.appendChild(h('div.ref-hint', null, alertBox('warn', null, t(key))));
      area.appendChild(errorPanel(e, { compact: true, onRetry: run }));
    } finally {
      update();
    }
  }

  return card({ class: 'ref-card' }, [
    cardHeader(t('refRepair.title'), { iconName: 'image', sub: t('refRepair.sub') }),
    h('div.stack', null, row('damaged', 'repair-file'), row('reference', 'image'), sameAlert, h('p.card-sub', { text: t('refRepair.note') }), h('div.row', null, create)),
    area,
  ]);
}
