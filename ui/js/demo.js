// Demo backend: lets the page be viewed in a plain browser without the shell.
// Everything here is simulated; nothing reads or writes a disk.

const KINDS = ['jpeg', 'png', 'pdf', 'docx', 'xlsx', 'mp4', 'mp3', 'zip', 'txt', 'heic'];
const CONF = ['High', 'Medium', 'Low', 'Unknown'];
const DEMO_TOTAL = 1_000_000;
const NOW = () => Math.floor(Date.now() / 1000);

function demoCandidate(i) {
  const kind = KINDS[i % KINDS.length];
  const carved = i % 3 === 0;
  const ext = kind === 'jpeg' ? 'jpg' : kind;
  return {
    candidate_id: `demo-${i}`,
    source_target_id: 'demo-disk',
    original_path: carved ? null : `Users/Demo/Documents/folder-${i % 40}/file-${i}.${ext}`,
    original_name: carved ? null : `file-${i}.${ext}`,
    detected_type: kind,
    size_estimate: 1024 + ((i * 7919) % 50_000_000),
    source_extents: [],
    staged_path: null,
    discovery_method: carved ? 'SignatureCarving' : 'FilesystemMetadata',
    engine_id: carved ? 'native.carve' : 'native.meta',
    confidence: CONF[i % CONF.length],
    confidence_reasons: carved ? ['signature:magic', 'footer_found'] : ['mft_record_intact'],
    integrity_status: 'NotChecked',
    preview_available: false,
    warnings: [],
    is_deleted: i % 4 !== 0,
    modified: 1_600_000_000 + (i % 100_000) * 600,
    created: null,
    partition_offset: 1048576,
    sources: [],
  };
}

function demoSnapshot(id, kind, state) {
  const t = NOW() - 3600;
  return {
    job_id: id,
    kind,
    state,
    paused: false,
    source_path: 'D:\\',
    started_at: t,
    finished_at: state === 'running' ? null : t + 420,
    candidates_found: 12840,
    progress: null,
    summaries: [],
    warnings: [],
    error: null,
  };
}

const HANDLERS = {
  app_info: () => ({
    version: '0.1.0-demo',
    platform: 'demo',
    is_elevated: true,
    engines: [
      { engine_id: 'native.meta', version: '0.1.0', track: 'stable', available: true, license: 'project' },
      { engine_id: 'native.carve', version: '0.1.0', track: 'stable', available: true, license: 'project' },
      { engine_id: 'adapter.photorec', version: 'not-installed', track: 'external', available: false, license: 'GPL-2.0' },
      { engine_id: 'adapter.winfr', version: 'not-installed', track: 'external', available: false, license: 'Microsoft' },
    ],
  }),
  get_settings: () => ({ language: 'en', theme: 'system', verboseLogs: false, telemetry: false, advancedMaintenance: false, advancedSmart: false }),
  set_settings: () => null,
  list_jobs: () => [demoSnapshot('scan-1700000000-1', 'scan', 'done')],
  job_status: ({ jobId }) => demoSnapshot(jobId, 'scan', 'done'),
  list_targets: () => [
    { id: 'demo-disk', target_type: 'Volume', path: 'D:\\', display_name: 'USB stick (D:)', size_bytes: 64_000_000_000, risk_flags: ['removable_media'] },
  ],
  list_candidates: ({ offset = 0, limit = 200 }) => {
    const items = [];
    const end = Math.min(DEMO_TOTAL, offset + limit);
    for (let i = offset; i < end; i++) items.push(demoCandidate(i));
    return { total: DEMO_TOTAL, items };
  },
  folder_children: ({ prefix }) => {
    if (!prefix) {
      return [
        { path: 'Users', count: 640_000, bytes: 9_000_000_000 },
        { path: '<carved>', count: 333_334, bytes: 4_000_000_000 },
      ];
    }
    if (prefix.split('/').length > 3) return [];
    return [1, 2, 3].map((n) => ({ path: `${prefix}/folder-${n}`, count: 100 * n, bytes: 1_000_000 * n }));
  },
  open_link: () => null,
  open_path: () => null,
};

export function createDemoBackend() {
  return {
    async invoke(command, args) {
      const h = HANDLERS[command];
      if (!h) throw { code: 'NOT_SUPPORTED', detail: `${command} is not available in demo mode` };
      return h((args && args.req) || {});
    },
    async listen() {
      return () => {};
    },
    async openDialog() {
      return null;
    },
    async saveDialog() {
      return null;
    },
    async onFileDrop() {
      return () => {};
    },
  };
}
