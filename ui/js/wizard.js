// Decisions of the recovery wizard and the task list that need no page:
// flag order, file-type lists, progress and stage states, the filter as sent,
// the destination verdict, the summary rows and report formats.

import { CATEGORY, CATEGORIES, RISK_TONE } from './tables.js';

export const STEPS = ['target', 'precheck', 'mode', 'scan', 'results', 'destination', 'done'];
export const STEP_POSITION = { target: 0, precheck: 1, mode: 2, scan: 3, results: 4, destination: 5, recovering: 6, done: 6 };
export const MODES = ['Recommended', 'MetadataFirst', 'DeepSignature'];
export const MODE_ICONS = { Recommended: 'sparkle', MetadataFirst: 'zap', DeepSignature: 'layers' };
export const ENGINE_CHOICES = ['Auto', 'Compatibility', 'Advanced'];
export const ENGINE_ICONS = { Auto: 'sparkle', Compatibility: 'layers', Advanced: 'engine' };
export const PHASES_BY_MODE = {
  Recommended: ['probing', 'metadata', 'carving', 'merging', 'validating'],
  MetadataFirst: ['probing', 'metadata', 'merging', 'validating'],
  DeepSignature: ['probing', 'carving', 'merging', 'validating'],
};
export const RECOVER_PHASES = ['recovering', 'validating'];
export const SORT_KEYS = ['confidence', 'name', 'size', 'type', 'modified', 'path'];
export const LAYOUTS = ['original', 'byType', 'byDate'];
export const AUTO_FILTER = Object.freeze({ deletedOnly: true, minConfidence: 'Medium' });
export const HEX_BLOCK = 4096;
export const HEX_LIMIT = 65536;
export const TIMELINE_MONTHS = 24;

export const FILE_TYPES = [
  'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'heic', 'cr2', 'cr3', 'nef', 'arw', 'dng', 'orf', 'rw2', 'raf', 'psd', 'ico',
  'pdf', 'docx', 'xlsx', 'pptx', 'odf', 'rtf', 'txt', 'hwp', 'hwpx', 'doc', 'xls', 'ppt', 'pst', 'msg', 'eml', 'dbx', 'epub',
  'eps', 'ps', 'dwg', 'indd', 'zip', 'rar', 'sevenzip', 'gzip', 'bz2', 'xz', 'tar', 'cab', 'iso', 'vhd', 'vhdx', 'vmdk',
  'mp4', 'mov', 'avi', 'mkv', 'wmv', 'flv', 'mpg', 'mts', '3gp', 'mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma', 'aiff',
  'mid', 'sqlite', 'exe', 'unknown',
];

const TONE_ORDER = { danger: 0, warn: 1, info: 2 };

/** The tone of a risk flag; flags without a known tone count as warnings. */
export function flagTone(flag) {
  return RISK_TONE[flag] || 'warn';
}

/** Target flags then probe flags, once each, danger first, then warn, then info (stable). */
export function orderFlags(targetFlags, probeFlags) {
  const seen = [];
  for (const f of [...(targetFlags || []), ...(probeFlags || [])]) if (!seen.includes(f)) seen.push(f);
  return seen
    .map((f, i) => ({ f, i }))
    .sort((a, b) => TONE_ORDER[flagTone(a.f)] - TONE_ORDER[flagTone(b.f)] || a.i - b.i)
    .map((x) => x.f);
}

/**
 * Whether the probe found a file system the core can read. The probe's own `supported` says
 * whether any engine can work on the source, and the signature search can work on any source
 * that holds bytes: a source whose probe lists no file system is one only the deep scan reads.
 */
export function fileSystemFound(probe) {
  return Boolean(probe && probe.supported && Array.isArray(probe.filesystems) && probe.filesystems.length > 0);
}

/**
 * Whether two targets are the same listed source. A device can be listed twice, as the volume
 * its mounted file system is and as the whole disk (a loop device over an image holding a file
 * system without partitions): the two share a path, and only their ids tell them apart.
 */
export function sameTarget(a, b) {
  if (!a || !b) return false;
  if (a.target_id && b.target_id) return a.target_id === b.target_id;
  return a.path === b.path;
}

/**
 * A probe note as its text key and values: a code, or a code with values
 * after colons ("lost_partition_found:<offset>:<file system>").
 */
export function probeNote(note) {
  const [code, ...rest] = String(note).split(':');
  if (code === 'lost_partition_found' && rest.length >= 2 && /^\d+$/.test(rest[0])) {
    return { key: `probe.note.${code}`, values: { offset: Number(rest[0]), fs: rest.slice(1).join(':') } };
  }
  return { key: `probe.note.${note}`, values: undefined };
}

/** The kinds of the picked categories, in the offered order; none picked is all kinds (empty list). */
export function kindsOfCategories(picked) {
  const set = new Set(picked);
  return FILE_TYPES.filter((k) => set.has(CATEGORY[k] || 'other'));
}

/** Categories counted as picked for a stored kind list: every kind of the category is in it. */
export function categoriesOfKinds(kinds) {
  if (!kinds || kinds.length === 0) return [];
  const set = new Set(kinds);
  return CATEGORIES.filter((c) => {
    const all = FILE_TYPES.filter((k) => (CATEGORY[k] || 'other') === c);
    return all.length > 0 && all.every((k) => set.has(k));
  });
}

/** Drops from a selection (id -> size) every id not in `visible`; answers how many went. */
export function keepVisible(selection, visible) {
  let removed = 0;
  for (const id of [...selection.keys()]) {
    if (visible.has(id)) continue;
    selection.delete(id);
    removed += 1;
  }
  return removed;
}

/** Drive letter of a Windows-style volume path (X: or \\.\X:), upper case; null otherwise. */
export function driveLetter(path) {
  const m = /^(?:\\\\\.\\)?([A-Za-z]):\\?$/.exec(String(path || ''));
  return m ? m[1].toUpperCase() : null;
}

/** Fraction of a job's progress and the fraction shown (a done job is always full). */
export function jobFraction(state, progress) {
  let fraction;
  if (progress && progress.bytes_total > 0) fraction = Math.min(1, progress.bytes_done / progress.bytes_total);
  else fraction = state === 'done' ? 1 : 0;
  return { fraction, shown: state === 'done' ? 1 : fraction, indeterminate: state === 'running' && !(progress && progress.bytes_total > 0) };
}

/**
 * The progress a card shows: the job's own while it runs or after it finished; for a stopped
 * job the last one seen while it ran, since the final report of a cancelled scan may claim the
 * whole source as read.
 */
export function shownProgress(state, progress, lastRunning) {
  if (state === 'running' || state === 'done' || !lastRunning) return progress || null;
  return lastRunning;
}

/**
 * The bytes a finished scan read of its source: the engines' own accounts, the most any one
 * read (each reads the same source, so together they covered at least that much), at most the
 * source's size. The last progress report tells only where the last engine started; without
 * accounts it is what there is.
 */
export function scanBytesRead(summaries, progress) {
  const total = progress && progress.bytes_total > 0 ? progress.bytes_total : null;
  const counts = (summaries || []).map((s) => (s && Number.isFinite(s.bytes_scanned) ? s.bytes_scanned : null)).filter((n) => n !== null);
  if (!counts.length) return progress ? progress.bytes_done : null;
  const most = Math.max(...counts);
  return total === null ? most : Math.min(most, total);
}

/** State of each stage row: done, active, skipped or pending. */
export function stageStates(phases, state, phase) {
  const running = state === 'running';
  const activeIndex = state === 'done' ? phases.length : phase ? phases.indexOf(phase) : -1;
  return phases.map((p, i) => {
    if (state === 'done' || (activeIndex >= 0 && i < activeIndex)) return 'done';
    if (running && i === activeIndex) return 'active';
    if (!running) return 'skipped';
    return 'pending';
  });
}

/** The quarter (0 to 3) a fraction lies in; an announcement is due when it grows. */
export function quarterOf(fraction) {
  return Math.max(0, Math.min(3, Math.floor(fraction * 4)));
}

/** The filter as sent: only the members that constrain. */
export function filterForRequest(f) {
  const out = {};
  if (f.query && f.query.trim()) out.query = f.query.trim();
  if (f.category) out.category = f.category;
  if (f.types && f.types.length) out.types = [...f.types];
  if (f.deletedOnly) out.deletedOnly = true;
  if (f.minConfidence) out.minConfidence = f.minConfidence;
  if (f.pathPrefix) out.pathPrefix = f.pathPrefix;
  if (f.hideLowValue) out.hideLowValue = true;
  if (f.hideDuplicates) out.hideDuplicates = true;
  if (f.damagedOnly) out.damagedOnly = true;
  return out;
}

/** A folder of the tree as a path prefix: volume-relative, one trailing slash; all locations is empty. */
export function pathPrefixOf(folder) {
  if (folder === null || folder === undefined) return '';
  const trimmed = String(folder).replace(/^\/+/, '').replace(/\/+$/, '');
  return trimmed ? `${trimmed}/` : '';
}

/**
 * What the destination step shows for a check: the verdict, whether Start
 * may be pressed, and the extra alerts. `accepted` is the user's acceptance
 * of the same physical disk; `needBytes` the selection's size.
 */
export function destinationVerdict(check, { accepted = false, needBytes = 0 } = {}) {
  if (!check) return { verdict: 'none', allowed: false, insufficient: false, warnings: [] };
  const free = typeof check.free_bytes === 'number' ? check.free_bytes : null;
  const insufficient = free !== null && free < needBytes;
  let verdict;
  let allowed;
  // An ok verdict is only as good as the flags under it: a folder the core found on the
  // source's own volume or disk is never called safe, whatever `ok` says (an image file's
  // volume is the one exception the core names).
  const imageVolume = (check.warnings || []).includes('image_same_volume_ok');
  const okVolume = check.ok && !imageVolume && check.same_volume === true;
  const okDisk = check.ok && !imageVolume && !okVolume && (check.same_physical_disk === true || check.code === 'DESTINATION_SAME_PHYSICAL_DISK');
  if (okVolume) {
    verdict = 'sameVolume';
    allowed = false;
  } else if (okDisk) {
    verdict = accepted ? 'sameDiskAccepted' : 'sameDisk';
    allowed = accepted;
  } else if (check.ok) {
    verdict = imageVolume ? 'okImage' : check.same_volume === false && check.same_physical_disk === false ? 'ok' : 'okChecked';
    allowed = true;
  } else if (check.code === 'DESTINATION_SAME_VOLUME') {
    verdict = 'sameVolume';
    allowed = false;
  } else if (check.code === 'DESTINATION_SAME_PHYSICAL_DISK') {
    verdict = accepted ? 'sameDiskAccepted' : 'sameDisk';
    allowed = accepted;
  } else {
    verdict = 'invalid';
    allowed = false;
  }
  // The image-volume code is the reason for an ok, not a warning to show.
  const warnings = (check.warnings || []).filter((w) => w !== 'image_same_volume_ok');
  return { verdict, allowed: allowed && !insufficient, insufficient, free, warnings };
}

/** The answer that stands for a folder checked against no source: refused, never safe. */
const NO_SOURCE_CHECK = Object.freeze({ ok: false, code: 'DESTINATION_INVALID', same_volume: null, same_physical_disk: null, free_bytes: null, warnings: [] });

/**
 * The answers of a destination check and the same-disk acceptance, without a page.
 * `ask(source, dir)` asks the core. Each run takes a new number; an answer or a failure of an
 * older run is dropped (`stale`), so an older answer never replaces a newer one. With no
 * folder, or no source, there is no answer; `refuseWithoutSource` makes a folder with no
 * source a refusal instead. `initial` carries an earlier answer and acceptance over.
 */
export function destinationCheck({ ask, need = () => 0, refuseWithoutSource = false, initial = null }) {
  let seq = 0;
  let result = initial ? initial.check || null : null;
  let accepted = Boolean(initial && initial.accepted);
  const verdict = () => destinationVerdict(result, { accepted, needBytes: need() || 0 });
  return {
    /** Resolves to {stale} or {stale: false, check}; rejects with the newest run's failure. */
    async run(source, dir) {
      const my = ++seq;
      result = null;
      if (!dir) return { stale: false, check: null };
      if (!source) {
        result = refuseWithoutSource ? NO_SOURCE_CHECK : null;
        return { stale: false, check: result };
      }
      let r;
      try {
        r = await ask(source, dir);
      } catch (e) {
        if (my !== seq) return { stale: true, check: null };
        throw e;
      }
      if (my !== seq) return { stale: true, check: null };
      result = r;
      return { stale: false, check: r };
    },
    get check() { return result; },
    get accepted() { return accepted; },
    set accepted(yes) { accepted = Boolean(yes); },
    verdict,
    allowed: () => verdict().allowed,
  };
}

/** Rows of the summary timeline: older months merged into one row when there are more than 24. */
export function timelineRows(timeline, keep = TIMELINE_MONTHS) {
  const list = timeline || [];
  if (list.length <= keep) return { merged: null, rows: list };
  const older = list.slice(0, list.length - keep);
  const rows = list.slice(list.length - keep);
  return {
    merged: { month: rows[0].key, count: older.reduce((a, b) => a + b.count, 0), bytes: older.reduce((a, b) => a + b.bytes, 0) },
    rows,
  };
}

/** Width of a summary bar in whole percent: at least 2 % of the largest count, 0 when it is 0. */
export function barPercent(count, largest) {
  if (!largest) return 0;
  return Math.max(2, Math.round((count / largest) * 100));
}

/** Counts of each outcome and the tiles shown: four always, Failed and Skipped only when present. */
export const OUTCOME_ORDER = ['Recovered', 'PartiallyRecovered', 'ExtractedUnverified', 'LikelyUnrecoverable', 'Failed', 'Skipped'];
export function outcomeTiles(results) {
  const counts = Object.fromEntries(OUTCOME_ORDER.map((o) => [o, 0]));
  let bytes = 0;
  let written = 0;
  for (const r of results || []) {
    if (Object.prototype.hasOwnProperty.call(counts, r.outcome)) counts[r.outcome] += 1;
    if (!isWritten(r)) continue;
    written += 1;
    bytes += r.bytes_written || 0;
  }
  const tiles = OUTCOME_ORDER.filter((o, i) => i < 4 || counts[o] > 0).map((o) => ({ outcome: o, count: counts[o] }));
  return { counts, bytes, written, tiles };
}

/** The same tiles from the counts a recover job's status carries (result_counts). */
export function countTiles(resultCounts) {
  const rc = resultCounts || {};
  const given = rc.outcomes || {};
  const counts = Object.fromEntries(OUTCOME_ORDER.map((o) => [o, Number(given[o]) || 0]));
  const tiles = OUTCOME_ORDER.filter((o, i) => i < 4 || counts[o] > 0).map((o) => ({ outcome: o, count: counts[o] }));
  return { counts, bytes: Number(rc.bytes_written) || 0, written: Number(rc.written) || 0, total: Number(rc.total) || 0, tiles };
}

/** Whether a result left a file in the destination: a skipped or failed copy's output was removed. */
export function isWritten(r) {
  return Boolean(r && r.output_path) && r.outcome !== 'Skipped' && r.outcome !== 'Failed';
}

/** Format of a per-job report from the chosen path: json, html or csv; anything else is html. */
export function reportFormatOf(path, kind) {
  if (kind === 'surface' || kind === 'image') return 'json';
  const m = /\.([A-Za-z0-9]+)$/.exec(String(path || ''));
  const ext = m ? m[1].toLowerCase() : '';
  return ext === 'json' || ext === 'csv' || ext === 'html' ? ext : 'html';
}

/** The evidence report has no CSV form: CSV counts as HTML. */
export function evidenceFormat(format) {
  return format === 'json' ? 'json' : 'html';
}

/** Format of the history export from the chosen path. */
export function historyFormatOf(path) {
  return /\.json$/i.test(String(path || '')) ? 'json' : 'csv';
}

/** Registry entries as the history export's `previous` list, newest first. */
export function historyEntries(entries) {
  return [...(entries || [])]
    .sort((a, b) => (b.startedAt || 0) - (a.startedAt || 0))
    .map((e) => ({
      id: e.id,
      kind: e.kind,
      state: e.state,
      targetPath: e.targetPath || '',
      startedAt: e.startedAt === undefined || e.startedAt === null ? null : e.startedAt,
      finishedAt: e.finishedAt === undefined || e.finishedAt === null ? null : e.finishedAt,
      found: e.found || 0,
    }));
}

/** Joins a folder and a file name with the folder's own separator. */
export function joinPath(dir, name) {
  const d = String(dir || '');
  if (!d) return name;
  const sep = d.includes('\\') && !d.includes('/') ? '\\' : '/';
  return d.endsWith(sep) ? `${d}${name}` : `${d}${sep}${name}`;
}

/** The last segment of a path. */
export function baseName(path) {
  const segs = String(path || '').split(/[\\/]/).filter((s) => s !== '');
  return segs.length ? segs[segs.length - 1] : String(path || '');
}

/** The mount point a volume target names in its id ("vol:/mnt/data"), or null. */
function mountPointOf(target) {
  const id = String((target && target.target_id) || '');
  return id.startsWith('vol:/') ? id.slice(4) : null;
}

/**
 * The volume a shortcut's target lay on, by identity: where volumes carry drive letters, the one
 * with the shortcut's letter; otherwise the volume mounted where the shortcut itself was found
 * (the user folder it came from; `near` is the shortcut's own path), the deepest mount point
 * that holds it. Null when no volume fits: the page then selects nothing.
 */
export function prefillTarget(targets, prefill) {
  if (!prefill) return null;
  const volumes = (targets || []).filter((tg) => tg.target_type === 'Volume');
  const letter = String(prefill.volume || '').slice(0, 1).toUpperCase();
  if (letter) {
    const byLetter = volumes.find((tg) => driveLetter(tg.path) === letter);
    if (byLetter) return byLetter;
  }
  const near = String(prefill.near || '');
  if (!near.startsWith('/')) return null;
  let best = null;
  let bestLength = -1;
  for (const tg of volumes) {
    const mp = mountPointOf(tg);
    if (!mp) continue;
    const root = mp.endsWith('/') ? mp : `${mp}/`;
    if ((near.startsWith(root) || mp === '/') && mp.length > bestLength) {
      best = tg;
      bestLength = mp.length;
    }
  }
  return best;
}
