// Demo backend of the browser tests, for the states the core cannot reach on a
// test machine (drives that fail, many jobs at once, a million results). The
// harness installs it as the page's shell; it is not part of the shipped page.
// Everything here is simulated; nothing reads or writes a disk. Replies and
// events have exactly the shapes the core sends (tests/ui/core_tables.test.mjs
// checks them against the core).

const KINDS = ['jpeg', 'png', 'pdf', 'docx', 'xlsx', 'mp4', 'mp3', 'zip', 'txt', 'heic'];
const CONF = ['High', 'Medium', 'Low', 'Unknown'];
const CONF_RANK = { Unknown: 0, Low: 1, Medium: 2, High: 3 };
// The page's category table (ui/js/components/ui.js), handed in by whoever loads the demo.
let CATEGORY = {};

// The large listing of the sample job in the job list, for the grid.
const BIG_JOB = 'scan-1700000000-1';
const BIG_TOTAL = 1_000_000;
const SCAN_FOUND = 240;
const TICK_MS = 200;
const SCAN_TICKS = 14;
const IMAGE_BYTES = 256 * 1024 * 1024;
const NOW = () => Math.floor(Date.now() / 1000);
const SETTINGS_KEY = 'vl.demo.settings';

// A 2x2 PNG, shown as the preview of every demo image.
const PNG_2X2 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';

const err = (code, detail) => ({ code, detail });

function demoCandidate(i, jobId = BIG_JOB) {
  const kind = KINDS[i % KINDS.length];
  const carved = i % 3 === 0;
  const ext = kind === 'jpeg' ? 'jpg' : kind;
  return {
    candidate_id: jobId === BIG_JOB ? `demo-${i}` : `${jobId.split('-').pop()}-${i}`,
    source_target_id: 'demo-disk',
    original_path: carved ? null : `Users/Demo/Documents/folder-${i % 40}/file-${i}.${ext}`,
    original_name: carved ? null : `file-${i}.${ext}`,
    detected_type: kind,
    size_estimate: 1024 + ((i * 7919) % 50_000_000),
    source_extents: [],
    discovery_method: carved ? 'SignatureCarving' : 'FilesystemMetadata',
    engine_id: carved ? 'native.carve' : 'native.meta',
    confidence: CONF[i % CONF.length],
    confidence_reasons: carved ? ['signature:magic', 'footer_found'] : ['mft_record_intact'],
    integrity_status: i % 5 === 0 ? 'Validated' : 'NotChecked',
    preview_available: kind === 'jpeg' || kind === 'png' || kind === 'txt',
    warnings: i % 17 === 0 ? ['clusters_reused'] : [],
    is_deleted: i % 4 !== 0,
    modified: 1_600_000_000 + (i % 100_000) * 600,
    created: null,
    partition_offset: 1048576,
    sources: [],
  };
}

function matches(c, f) {
  if (!f) return true;
  if (f.deletedOnly && !c.is_deleted) return false;
  if (f.category && CATEGORY[c.detected_type] !== f.category) return false;
  if (Array.isArray(f.types) && f.types.length && !f.types.includes(c.detected_type)) return false;
  if (f.minConfidence && CONF_RANK[c.confidence] < CONF_RANK[f.minConfidence]) return false;
  if (f.pathPrefix && !(c.original_path || '').startsWith(f.pathPrefix)) return false;
  if (f.query) {
    const q = String(f.query).toLowerCase();
    if (!`${c.original_name || ''} ${c.original_path || ''} ${c.candidate_id}`.toLowerCase().includes(q)) return false;
  }
  if (f.hideLowValue && c.size_estimate < 2048) return false;
  if (f.hideDuplicates && c._dup) return false;
  if (f.damagedOnly && !c._damaged) return false;
  return true;
}

const SORTS = {
  name: (a, b) => String(a.original_name || a.candidate_id).localeCompare(String(b.original_name || b.candidate_id)),
  size: (a, b) => b.size_estimate - a.size_estimate,
  type: (a, b) => a.detected_type.localeCompare(b.detected_type),
  confidence: (a, b) => CONF_RANK[b.confidence] - CONF_RANK[a.confidence],
  modified: (a, b) => (b.modified || 0) - (a.modified || 0),
  path: (a, b) => String(a.original_path || '').localeCompare(String(b.original_path || '')),
};

function loadSettings() {
  const base = { language: 'en', theme: 'system', verboseLogs: false, telemetry: false, advancedMaintenance: false, advancedSmart: false };
  try {
    return { ...base, ...JSON.parse(globalThis.localStorage.getItem(SETTINGS_KEY) || '{}') };
  } catch {
    return base;
  }
}

function storeSettings(s) {
  try {
    globalThis.localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
  } catch {
    // the demo then forgets its settings on reload, as a core without a disk would
  }
}

const DEMO_TARGETS = [
  {
    target_id: 'sdb1', target_type: 'Volume', display_name: 'USB stick (/media/demo/USB)', path: '/media/demo/USB',
    capacity_bytes: 64_000_000_000, file_system: 'ExFat', is_system_volume: false, is_encrypted: false,
    read_only_capability: true, risk_flags: ['removable_media'], physical_disk_id: 'sdb', volume_label: 'USB',
  },
  {
    target_id: 'nvme0n1p2', target_type: 'Volume', display_name: 'System (/)', path: '/',
    capacity_bytes: 512_000_000_000, file_system: 'Ext4', is_system_volume: true, is_encrypted: null,
    read_only_capability: true, risk_flags: ['system_volume', 'solid_state_trim_likely'], physical_disk_id: 'nvme0n1', volume_label: null,
  },
  {
    target_id: 'sdc', target_type: 'PhysicalDisk', display_name: 'Disk /dev/sdc', path: '/dev/sdc',
    capacity_bytes: 1_000_204_886_016, file_system: { Other: 'GPT' }, is_system_volume: false, is_encrypted: false,
    read_only_capability: true, risk_flags: ['elevation_required'], physical_disk_id: 'sdc', volume_label: null,
  },
  {
    target_id: 'sr0', target_type: 'OpticalDisc', display_name: 'Optical drive (/dev/sr0)', path: '/dev/sr0',
    capacity_bytes: 700_000_000, file_system: 'Iso9660', is_system_volume: false, is_encrypted: false,
    read_only_capability: true, risk_flags: ['removable_media'], physical_disk_id: 'sr0', volume_label: 'PHOTOS',
  },
];

function fileName(p) {
  const segs = String(p).split(/[\\/]/).filter(Boolean);
  return segs.length ? segs[segs.length - 1] : String(p);
}

export function createDemoBackend({ category = {} } = {}) {
  CATEGORY = category;
  const listeners = new Map();
  const jobs = new Map();
  let seq = 1;
  let settings = loadSettings();
  const candidateSets = new Map();

  function emit(name, payload) {
    for (const fn of [...(listeners.get(name) || [])]) {
      try {
        fn({ event: name, payload });
      } catch (e) {
        console.error('demo listener failed', e);
      }
    }
  }

  // A recover job's status counts its results; job_results pages through them.
  function resultCounts(results) {
    const outcomes = { Recovered: 0, PartiallyRecovered: 0, ExtractedUnverified: 0, LikelyUnrecoverable: 0, Failed: 0, Skipped: 0 };
    let written = 0;
    let bytes = 0;
    for (const r of results) {
      outcomes[r.outcome] += 1;
      if (!r.output_path || r.outcome === 'Failed' || r.outcome === 'Skipped') continue;
      written += 1;
      bytes += r.bytes_written || 0;
    }
    return { total: results.length, written, bytes_written: bytes, outcomes };
  }

  function snapshot(j) {
    const s = {
      job_id: j.id, kind: j.kind, state: j.state, progress: j.progress, candidates_found: j.found,
      summaries: j.state === 'running' ? [] : j.summaries || [], engine_failures: [], results: null,
      error: j.error, started_at: j.started, finished_at: j.finished, source_path: j.source,
      parent_job: j.parent || null, warnings: j.warnings || [], paused: j.paused,
    };
    if (Array.isArray(j.results)) s.result_counts = resultCounts(j.results);
    if (j.output_path) s.output_path = j.output_path;
    if (j.imaging) s.imaging = { ...j.imaging, bytesCopied: j.progress ? j.progress.bytes_done : 0 };
    return JSON.parse(JSON.stringify(s));
  }

  function candidatesOf(jobId) {
    const j = jobs.get(jobId);
    // Any job the demo did not start shows the large sample listing.
    if (!j) return null;
    if (j.kind !== 'scan') throw err('INTERNAL', 'unknown job');
    let set = candidateSets.get(jobId);
    if (!set) {
      set = [];
      for (let i = 0; i < SCAN_FOUND; i++) set.push(demoCandidate(i, jobId));
      candidateSets.set(jobId, set);
    }
    return set.slice(0, j.found);
  }

  function finish(j, state, error = null) {
    clearInterval(j.timer);
    j.state = state;
    j.finished = NOW();
    j.error = error;
    if (state === 'done' && j.progress) j.progress = { ...j.progress, phase: 'done', bytes_done: j.progress.bytes_total };
    j.summaries = j.kind === 'scan' ? [{ engine_id: 'native.meta', candidates_found: j.found, bytes_scanned: j.progress ? j.progress.bytes_done : 0, read_errors: 0, elapsed_ms: 2800, cancelled: state === 'cancelled', warnings: [], unstable_device: false }] : [];
    emit('job://done', snapshot(j));
  }

  function startJob(kind, source, phases, onTick, total) {
    const id = `${kind}-${NOW()}-${seq++}`;
    const j = {
      id, kind, state: 'running', progress: null, found: 0, results: kind === 'recover' ? [] : null, error: null,
      started: NOW(), finished: null, source, paused: false, tick: 0, warnings: [],
    };
    jobs.set(id, j);
    j.timer = setInterval(() => {
      if (j.paused || j.state !== 'running') return;
      j.tick += 1;
      const frac = Math.min(1, j.tick / total);
      const phase = phases[Math.min(phases.length - 1, Math.floor(frac * phases.length))];
      onTick(j, frac);
      j.progress = {
        phase, engine_id: phase === 'carving' ? 'native.carve' : 'native.meta', bytes_done: Math.round(frac * j.bytesTotal),
        bytes_total: j.bytesTotal, items_found: j.found, read_errors: 0,
      };
      emit('job://progress', { candidatesFound: j.found, jobId: id, progress: j.progress });
      if (j.tick >= total) finish(j, 'done');
    }, TICK_MS);
    return j;
  }

  const HANDLERS = {
    app_info: () => ({
      version: '0.1.0-demo',
      platform: 'demo',
      is_elevated: true,
      build: { commit: 'demo', signed: false },
      engines: [
        { engine_id: 'native.meta', version: '0.1.0', available: true, track: 'C', license: 'project', detail: [] },
        { engine_id: 'native.carve', version: '0.1.0', available: true, track: 'C', license: 'project', detail: [] },
        { engine_id: 'adapter.photorec', version: 'not-installed', available: false, track: 'A', license: 'GPL-2.0', detail: ['not found'] },
      ],
    }),
    get_settings: () => ({ ...settings }),
    set_settings: ({ settings: next }) => {
      if (!next || typeof next !== 'object') throw err('INVALID_DATA', 'settings missing');
      settings = { ...settings, ...next, telemetry: false };
      storeSettings(settings);
      return { ...settings };
    },
    list_jobs: () => [
      {
        job_id: BIG_JOB, kind: 'scan', state: 'done', progress: null, candidates_found: BIG_TOTAL, summaries: [], engine_failures: [],
        results: null, error: null, started_at: 1_700_000_000, finished_at: 1_700_000_420, source_path: '/media/demo/USB',
        parent_job: null, warnings: [], paused: false,
      },
      ...[...jobs.values()].map(snapshot),
    ],
    job_status: ({ jobId }) => {
      if (jobId === BIG_JOB) return HANDLERS.list_jobs()[0];
      const j = jobs.get(jobId);
      if (!j) throw err('INTERNAL', 'unknown job');
      return snapshot(j);
    },
    list_targets: () => DEMO_TARGETS.map((t) => ({ ...t })),
    probe_target: ({ path }) => {
      if (typeof path !== 'string' || !path) throw err('INVALID_DATA', 'path missing');
      if (path.includes('missing')) throw err('TARGET_ACCESS_DENIED', `cannot open ${path}`);
      const known = DEMO_TARGETS.find((t) => t.path === path);
      const image = !known;
      const target = known
        ? { ...known }
        : {
            target_id: path, target_type: 'DiskImage', display_name: fileName(path), path, capacity_bytes: IMAGE_BYTES,
            file_system: 'Fat32', is_system_volume: false, is_encrypted: false, read_only_capability: true,
            risk_flags: [], physical_disk_id: null, volume_label: null,
          };
      const unsupported = path.includes('unknown');
      return {
        target,
        probe: {
          // As the core answers: the signature search works on any source, so a source with no file
          // system it can read is still supported, with no file system listed.
          supported: true,
          filesystems: unsupported ? [] : [{ kind: image ? (path.includes('ntfs') ? 'Ntfs' : 'Fat32') : target.file_system, partition_offset: 1048576, total_bytes: IMAGE_BYTES, cluster_size: 4096, volume_label: 'DEMO', serial: null }],
          partitions: [{ index: 0, scheme: 'MBR', offset: 1048576, length: IMAGE_BYTES - 1048576, type_id: '0x0C', name: null, bootable: false }],
          risk_flags: unsupported ? ['unknown_filesystem'] : [],
          notes: unsupported ? ['no_filesystem_found_carving_only'] : [],
        },
      };
    },
    start_scan: ({ path, mode = 'Recommended' }) => {
      if (typeof path !== 'string' || !path) throw err('INVALID_DATA', 'path missing');
      if (path.includes('denied')) throw err('TARGET_ACCESS_DENIED', `permission denied: ${path}`);
      const phases = { MetadataFirst: ['probing', 'metadata', 'merging', 'validating'], DeepSignature: ['probing', 'carving', 'merging', 'validating'] }[mode] || ['probing', 'metadata', 'carving', 'merging', 'validating'];
      const j = startJob('scan', path, phases, (job, frac) => {
        job.found = Math.round(frac * SCAN_FOUND);
      }, SCAN_TICKS);
      j.bytesTotal = IMAGE_BYTES;
      j.mode = mode;
      return j.id;
    },
    pause_job: ({ jobId, paused }) => {
      const j = jobs.get(jobId);
      if (!j || j.state !== 'running') return false;
      j.paused = Boolean(paused);
      emit('job://paused', snapshot(j));
      return true;
    },
    cancel_job: ({ jobId }) => {
      const j = jobs.get(jobId);
      if (!j) throw err('INTERNAL', 'unknown job');
      if (j.state === 'running') setTimeout(() => finish(j, 'cancelled'), TICK_MS);
      return null;
    },
    job_results: ({ jobId, offset = 0, limit = 1000, outcome }) => {
      const j = jobs.get(jobId);
      if (!j) throw err('INTERNAL', 'unknown job');
      const all = (j.results || []).filter((r) => !outcome || r.outcome === outcome);
      return JSON.parse(JSON.stringify({ total: all.length, items: all.slice(offset, offset + Math.min(limit, 1000)) }));
    },
    list_candidates: ({ jobId, offset = 0, limit = 200, filter, sort = 'name' }) => {
      const lim = Math.min(1000, Math.max(0, limit));
      const set = candidatesOf(jobId);
      if (!set) {
        const items = [];
        const end = Math.min(BIG_TOTAL, offset + lim);
        for (let i = offset; i < end; i++) items.push(demoCandidate(i));
        return { total: BIG_TOTAL, items };
      }
      const kept = set.filter((c) => matches(c, filter)).sort(SORTS[sort] || SORTS.name);
      return { total: kept.length, items: kept.slice(offset, offset + lim).map(({ _dup, _damaged, ...c }) => c) };
    },
    result_summary: ({ jobId, filter }) => {
      const set = (candidatesOf(jobId) || []).filter((c) => matches(c, filter));
      const bucket = (keyOf) => {
        const m = new Map();
        for (const c of set) {
          const k = keyOf(c);
          if (k === null) continue;
          const b = m.get(k) || { key: k, count: 0, bytes: 0 };
          b.count += 1;
          b.bytes += c.size_estimate;
          m.set(k, b);
        }
        return [...m.values()].sort((a, b) => a.key.localeCompare(b.key));
      };
      return {
        total: set.length,
        bytes: set.reduce((a, c) => a + c.size_estimate, 0),
        deleted: set.filter((c) => c.is_deleted).length,
        existing: set.filter((c) => !c.is_deleted).length,
        withPath: set.filter((c) => c.original_path).length,
        carved: set.filter((c) => !c.original_path).length,
        byCategory: bucket((c) => CATEGORY[c.detected_type] || 'other'),
        byConfidence: bucket((c) => c.confidence.toLowerCase()),
        timeline: bucket((c) => (c.modified ? new Date(c.modified * 1000).toISOString().slice(0, 7) : null)),
        undated: set.filter((c) => !c.modified).length,
      };
    },
    folder_children: ({ prefix }) => {
      if (!prefix) {
        return [
          { path: '/<carved>', count: 333_334, bytes: 4_000_000_000 },
          { path: '/Users', count: 640_000, bytes: 9_000_000_000 },
        ];
      }
      if (prefix.split('/').length > 4) return [];
      return [1, 2, 3].map((n) => ({ path: `${prefix}/folder-${n}`, count: 100 * n, bytes: 1_000_000 * n }));
    },
    preview_candidate: ({ jobId, candidateId }) => {
      const set = candidatesOf(jobId) || [];
      const c = set.find((x) => x.candidate_id === candidateId) || demoCandidate(Number(String(candidateId).split('-').pop()) || 0);
      if (c.detected_type === 'txt') {
        return { mime: 'text/plain', base64: btoa('Demo text file.\nLine two of the preview.\n'), truncated: false, note: 'preview_not_full_proof' };
      }
      if (c.preview_available) return { mime: 'image/png', base64: PNG_2X2, truncated: false, note: 'preview_rendered_thumbnail' };
      throw err('NOT_SUPPORTED', 'no preview for this type');
    },
    hex_candidate: ({ offset = 0, length = 4096 }) => {
      const total = 5000;
      const len = Math.max(0, Math.min(length, total - offset));
      const lines = [];
      for (let o = offset; o < offset + len; o += 16) {
        const n = Math.min(16, offset + len - o);
        const bytes = Array.from({ length: n }, (_, k) => (o + k) & 0xff);
        const hex = bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ').padEnd(47, ' ');
        const chars = bytes.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '.')).join('');
        lines.push(`${o.toString(16).toUpperCase().padStart(12, '0')}  ${hex}  ${chars}`);
      }
      return { offset, length: len, total, lines };
    },
    // Demo rules: a folder under the source's mount point is the same volume,
    // one under /mnt/same-volume too, one under /mnt/same-disk another
    // partition of the same disk.
    check_destination: ({ sourcePath, destDir, allowSameDisk = false }) => {
      const base = { ok: true, code: null, same_volume: false, same_physical_disk: false, free_bytes: 500_000_000_000, warnings: [] };
      if (typeof destDir !== 'string' || !destDir.startsWith('/')) return { ...base, ok: false, code: 'DESTINATION_INVALID', same_volume: null, same_physical_disk: null, free_bytes: null };
      if (sourcePath && sourcePath !== '/' && (destDir === sourcePath || destDir.startsWith(`${sourcePath}/`))) {
        return { ...base, ok: false, code: 'DESTINATION_SAME_VOLUME', same_volume: true, same_physical_disk: true };
      }
      if (destDir.startsWith('/mnt/same-volume')) return { ...base, ok: false, code: 'DESTINATION_SAME_VOLUME', same_volume: true, same_physical_disk: true };
      if (destDir.startsWith('/mnt/same-disk')) {
        return allowSameDisk
          ? { ...base, code: 'DESTINATION_SAME_PHYSICAL_DISK', same_physical_disk: true, warnings: ['same_disk_user_override'] }
          : { ...base, ok: false, code: 'DESTINATION_SAME_PHYSICAL_DISK', same_physical_disk: true };
      }
      if (destDir.startsWith('/mnt/full')) return { ...base, free_bytes: 1024, warnings: ['low_free_space'] };
      if (destDir.startsWith('/media/')) return { ...base, warnings: ['removable_destination'] };
      return base;
    },
    start_recover: ({ jobId, candidateIds = [], destDir, allowSameDisk = false, allMatching = false, filter }) => {
      const check = HANDLERS.check_destination({ sourcePath: (jobs.get(jobId) || {}).source, destDir, allowSameDisk });
      if (!check.ok) throw err(check.code || 'DESTINATION_INVALID', `refused: ${destDir}`);
      const set = candidatesOf(jobId) || [];
      const chosen = allMatching ? set.filter((c) => matches(c, filter)) : candidateIds.map((id) => set.find((c) => c.candidate_id === id) || { candidate_id: id, detected_type: 'unknown', size_estimate: 1000, original_name: null });
      const outcomes = ['Recovered', 'Recovered', 'ExtractedUnverified', 'PartiallyRecovered'];
      const total = Math.max(3, Math.min(10, chosen.length));
      const j = startJob('recover', destDir, ['recovering', 'validating'], (job, frac) => {
        const upto = Math.round(frac * chosen.length);
        while (job.results.length < upto) {
          const k = job.results.length;
          const c = chosen[k];
          const name = c.original_name || `recovered_${c.candidate_id.replace(/[^A-Za-z0-9]/g, '')}.${c.detected_type === 'jpeg' ? 'jpg' : c.detected_type}`;
          const outcome = outcomes[k % outcomes.length];
          job.results.push({
            candidate_id: c.candidate_id, name, outcome, output_path: `${destDir}/${name}`, bytes_written: c.size_estimate,
            extraction_ok: true, validation: outcome === 'ExtractedUnverified' ? null : { status: outcome === 'Recovered' ? 'Validated' : 'PartiallyValid', validator: 'structure', details: [] },
            sha256: null, error: null, warnings: [],
          });
        }
        job.found = job.results.length;
      }, total);
      j.bytesTotal = chosen.reduce((a, c) => a + (c.size_estimate || 0), 0);
      j.parent = jobId;
      return j.id;
    },
    find_duplicates: ({ jobId }) => {
      const set = candidateSets.get(jobId) || [];
      let extraCount = 0;
      let extraBytes = 0;
      const topGroups = [];
      set.forEach((c, i) => {
        if (i % 11 === 5) {
          c._dup = true;
          extraCount += 1;
          extraBytes += c.size_estimate;
          if (i >= 1) topGroups.push({ size: c.size_estimate, fileType: c.detected_type === 'jpeg' ? 'jpg' : c.detected_type, keep: set[i - 1].candidate_id, extras: [c.candidate_id] });
        }
      });
      return { groups: topGroups.length, extraCount, extraBytes, examined: set.length, skipped: 0, capped: false, topGroups };
    },
    damaged_files: ({ jobId }) => {
      const set = candidateSets.get(jobId) || [];
      let affectedCount = 0;
      let affectedBytes = 0;
      const top = [];
      set.forEach((c, i) => {
        if (i % 13 === 3) {
          c._damaged = true;
          affectedCount += 1;
          affectedBytes += 4096;
          top.push({ id: c.candidate_id, name: c.original_name || c.candidate_id, size: c.size_estimate, damagedBytes: 4096 });
        }
      });
      return { unreadableBytes: 65536, affectedCount, affectedBytes, top };
    },
    start_imaging: ({ path, destPath, resume = false }) => {
      if (typeof destPath !== 'string' || !destPath.startsWith('/')) throw err('DESTINATION_INVALID', 'destination must be an absolute path');
      const j = startJob('image', path, ['recovering'], () => {}, SCAN_TICKS);
      j.bytesTotal = IMAGE_BYTES;
      j.imaging = { imagePath: destPath, mapPath: `${destPath}.map`, bytesTotal: IMAGE_BYTES, bytesCopied: IMAGE_BYTES - 8192, bytesUnreadable: 8192, bytesReverse: 0, resumed: Boolean(resume), sha256: null };
      return j.id;
    },
    // Two or more members always "detect" as RAID 5 in the given order.
    raid_detect: ({ members }) => {
      if (!Array.isArray(members) || members.length < 2) throw err('INVALID_DATA', 'at least two members');
      return {
        members: members.map((p, index) => ({ index, size: IMAGE_BYTES, mdadm: null, startSignature: index === 0 ? 'mbr' : null })),
        suggestions: [
          {
            config: { members: [...members], level: 'raid5', stripeSize: 65536, layout: 'left-symmetric', copies: null, offsets: members.map(() => 0) },
            score: 120, filesystem: 'ntfs', evidence: ['ntfs_boot_sector', 'mbr_partition_table'], method: 'scan',
          },
        ],
        tried: 24,
        truncated: false,
      };
    },
    raid_define: ({ config }) => {
      if (!config || !Array.isArray(config.members) || !config.members.some((m) => m)) throw err('INVALID_DATA', 'no members');
      const n = config.members.length;
      const data = config.level === 'raid1' ? 1 : config.level === 'raid6' ? n - 2 : config.level === 'raid5' ? n - 1 : n;
      return {
        path: `raid://raid-${NOW()}-${seq++}`,
        displayName: `${{ raid0: 'RAID 0', raid1: 'RAID 1', raid5: 'RAID 5', raid6: 'RAID 6', raid10: 'RAID 10', jbod: 'JBOD' }[config.level] || 'RAID'} · ${n} disks`,
        size: Math.max(1, data) * IMAGE_BYTES,
        config: { members: config.members, level: config.level, stripeSize: config.stripeSize || 65536, layout: config.layout || 'left-symmetric', copies: null, offsets: config.offsets || config.members.map(() => 0) },
        filesystems: [{ kind: 'Ntfs', partition_offset: 1048576, total_bytes: IMAGE_BYTES, cluster_size: 4096, volume_label: 'NAS', serial: null }],
        partitions: [{ index: 0, scheme: 'MBR', offset: 1048576, length: IMAGE_BYTES, type_id: '0x07', name: null, bootable: false }],
      };
    },
    save_selection: ({ destPath }) => destPath,
    load_selection: () => ({ ids: [], sizes: [], missing: 0 }),
    export_report: ({ destPath }) => destPath,
    export_report_v2: ({ destPath }) => ({ reportPath: destPath, filesHashed: 3, filesNotListed: 0 }),
    export_job_history: ({ destPath }) => destPath,
    export_support_bundle: ({ destPath }) => ({ path: destPath, bytes: 18_432 }),
    open_link: () => null,
    open_path: () => null,
    relaunch_as_admin: () => null,
  };

  return {
    async invoke(command, args) {
      const h = HANDLERS[command];
      if (!h) throw { code: 'NOT_SUPPORTED', detail: `${command} is not available in demo mode` };
      return h((args && args.req) || {});
    },
    async listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    async openDialog() {
      return null;
    },
    async saveDialog(opts) {
      // Without a native dialog the demo "saves" where the page suggested.
      return opts && opts.defaultPath ? `/home/demo/${fileName(opts.defaultPath)}` : null;
    },
    async onFileDrop() {
      return () => {};
    },
  };
}
