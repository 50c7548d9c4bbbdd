// The page's single gateway to the core. No other module talks to the shell.
//
// Both shells inject their page API as the global object `__VL_SHELL__` with
// the members core.invoke, event.listen, dialog.open, dialog.save,
// webview.getCurrentWebview().onDragDropEvent and window.getCurrentWindow().setTitle.
// A shell that simulates the core (the browser tests' demo) says so with demo: true.
// Without a shell the page is not connected: every command is refused.

const shell = () => (typeof globalThis !== 'undefined' ? globalThis.__VL_SHELL__ : undefined);

const CONNECTED = (() => {
  const s = shell();
  return Boolean(s && s.core && typeof s.core.invoke === 'function');
})();

export const IS_DEMO = !CONNECTED || shell().demo === true;

const NOT_CONNECTED = { code: 'INTERNAL', detail: 'not connected to the recovery engine' };

function disconnectedBackend() {
  return {
    invoke: () => Promise.reject(NOT_CONNECTED),
    listen: () => Promise.resolve(() => {}),
    openDialog: () => Promise.resolve(null),
    saveDialog: () => Promise.resolve(null),
    onFileDrop: () => Promise.resolve(() => {}),
    setTitle: () => undefined,
  };
}

let backendPromise = null;

function shellBackend(s) {
  return {
    invoke: (cmd, args) => (args === undefined ? s.core.invoke(cmd) : s.core.invoke(cmd, args)),
    listen: (name, handler) => s.event.listen(name, handler),
    openDialog: (opts) => (s.dialog && s.dialog.open ? s.dialog.open(opts) : Promise.resolve(null)),
    saveDialog: (opts) => (s.dialog && s.dialog.save ? s.dialog.save(opts) : Promise.resolve(null)),
    onFileDrop: (handler) => {
      const wv = s.webview && s.webview.getCurrentWebview ? s.webview.getCurrentWebview() : null;
      if (!wv || typeof wv.onDragDropEvent !== 'function') return Promise.resolve(() => {});
      return wv.onDragDropEvent(handler);
    },
    setTitle: (text) => {
      const w = s.window && s.window.getCurrentWindow ? s.window.getCurrentWindow() : null;
      return w && typeof w.setTitle === 'function' ? w.setTitle(text) : undefined;
    },
  };
}

/** Resolves the backend once and keeps it. */
export function backend() {
  if (!backendPromise) {
    backendPromise = Promise.resolve(CONNECTED ? shellBackend(shell()) : disconnectedBackend());
  }
  return backendPromise;
}

/**
 * Turns any rejection into the page's error value {code, detail}, with the core's
 * "context" (where it happened: [{operation, path}]) kept when it sent one.
 */
export function toVlError(rejection) {
  const detailOf = (d) => (d === null || d === undefined ? '' : String(d));
  const withContext = (value, source) => {
    const context = source && Array.isArray(source.context) ? source.context.filter((c) => c && typeof c === 'object') : [];
    if (context.length) {
      value.context = context.map((c) => ({ operation: detailOf(c.operation), path: detailOf(c.path) }));
    }
    return value;
  };
  if (rejection !== null && typeof rejection === 'object' && typeof rejection.code === 'string') {
    return withContext({ code: rejection.code, detail: detailOf(rejection.detail) }, rejection);
  }
  if (typeof rejection === 'string') {
    try {
      const parsed = JSON.parse(rejection);
      if (parsed !== null && typeof parsed === 'object' && parsed.code) {
        return withContext({ code: String(parsed.code), detail: detailOf(parsed.detail) }, parsed);
      }
    } catch {
      // not JSON: the text itself is the detail
    }
    return { code: 'INTERNAL', detail: rejection };
  }
  if (rejection !== null && rejection !== undefined && typeof rejection.message === 'string') {
    return { code: 'INTERNAL', detail: rejection.message };
  }
  return { code: 'INTERNAL', detail: String(rejection) };
}

// A call the shell turned away because it was busy never ran: it is sent again a few times,
// a little later each time, before the page sees the rejection.
export const BUSY_RETRIES = 5;
export const BUSY_RETRY_DELAY_MS = 250;

const isBusy = (e) => e !== null && typeof e === 'object' && e.busy === true;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Invokes one command with {req} (or with no argument object) and normalises failures. */
export async function call(command, req) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const b = await backend();
      return await b.invoke(command, req === undefined ? undefined : { req });
    } catch (e) {
      if (isBusy(e) && attempt < BUSY_RETRIES) {
        await pause(BUSY_RETRY_DELAY_MS * (attempt + 1));
        continue;
      }
      throw toVlError(e);
    }
  }
}

export const api = {
  appInfo: () => call('app_info'),
  listTargets: () => call('list_targets'),
  probeTarget: (path) => call('probe_target', { path }),
  startScan: ({ path, mode, includeLive, fileTypes, engines = 'Auto' } = {}) =>
    call('start_scan', { path, mode, includeLive, fileTypes, engines }),
  listJobs: () => call('list_jobs'),
  folderChildren: (jobId, prefix = '') => call('folder_children', { jobId, prefix }),
  hexCandidate: (jobId, candidateId, offset = 0, length = 4096) =>
    call('hex_candidate', { jobId, candidateId, offset, length }),
  hexSource: (path, offset = 0, length = 4096) => call('hex_source', { path, offset, length }),
  loadSession: (path) => call('load_session', { path }),
  relaunchAsAdmin: () => call('relaunch_as_admin'),
  cancelJob: (jobId) => call('cancel_job', { jobId }),
  pauseJob: (jobId, paused) => call('pause_job', { jobId, paused }),
  bitlockerUnlock: (drive, kind, secret) => call('bitlocker_unlock', { drive, kind, secret }),
  startBitlockerDecrypt: (drive, recoveryKey, destDir) =>
    call('start_bitlocker_decrypt', { drive, recoveryKey, destDir }),
  jobStatus: (jobId) => call('job_status', { jobId }),
  jobResults: ({ jobId, offset = 0, limit, outcome } = {}) => call('job_results', { jobId, offset, limit, outcome }),
  listCandidates: ({ jobId, offset, limit, filter, sort } = {}) =>
    call('list_candidates', { jobId, offset, limit, filter, sort }),
  resultSummary: (jobId, filter = {}) => call('result_summary', { jobId, filter }),
  findDuplicates: (jobId) => call('find_duplicates', { jobId }),
  duplicateReport: (jobId) => call('duplicate_report', { jobId }),
  saveSelection: (jobId, candidateIds, destPath) => call('save_selection', { jobId, candidateIds, destPath }),
  loadSelection: (jobId, path) => call('load_selection', { jobId, path }),
  damagedFiles: (jobId, path) => call('damaged_files', { jobId, path }),
  previewCandidate: (jobId, candidateId) => call('preview_candidate', { jobId, candidateId }),
  checkDestination: (sourcePath, destDir) => call('check_destination', { sourcePath, destDir }),
  startRecover: ({ jobId, candidateIds, destDir, allowSameDisk, allMatching = false, filter, layout = 'original' } = {}) => {
    const req = { jobId, candidateIds, destDir, allowSameDisk, allMatching, layout };
    if (filter !== undefined && filter !== null) req.filter = filter;
    return call('start_recover', req);
  },
  inspectFile: (path) => call('inspect_file', { path }),
  repairFile: (path, destDir) => call('repair_file', { path, destDir }),
  diskHealth: () => call('disk_health'),
  exportReport: ({ jobId, format, destPath, maskPaths } = {}) =>
    call('export_report', { jobId, format, destPath, maskPaths }),
  exportReportV2: ({ jobId, format, destPath, maskPaths } = {}) =>
    call('export_report_v2', { jobId, format, destPath, maskPaths }),
  exportJobHistory: ({ format, destPath, maskPaths = false, previous = [] } = {}) =>
    call('export_job_history', { format, destPath, maskPaths, previous }),
  getSettings: () => call('get_settings'),
  // Telemetry is never sent as enabled, whatever the caller holds.
  setSettings: (settings) => call('set_settings', { settings: { ...settings, telemetry: false } }),
  openPath: (path) => call('open_path', { path }),
  openLink: (target) => call('open_link', { target }),
  recycleBin: (volumeRoot) => call('recycle_bin', { volumeRoot }),
  restoreRecycleItems: ({ volumeRoot, infoPaths = [], destDir, allowSameDisk = false } = {}) =>
    call('restore_recycle_items', { volumeRoot, infoPaths, destDir, allowSameDisk }),
  startSurfaceScan: ({ path, blockSize, stride, maxSeconds, media = 'unknown' } = {}) =>
    call('start_surface_scan', { path, blockSize, stride, maxSeconds, media }),
  checkCapacity: (path) => call('check_capacity', { path }),
  maintenanceAdvice: (inputs) => call('maintenance_advice', { media: 'unknown', recovery_pending: false, ...inputs }),
  firmwareReports: () => call('firmware_reports'),
  diskHealthDetailed: () => call('disk_health_detailed'),
  identifyFile: (path) => call('identify_file', { path }),
  repairWithReference: (path, reference, destDir) => call('repair_with_reference', { path, reference, destDir }),
  findUnsavedFiles: ({ root, maxSeconds } = {}) => call('find_unsaved_files', { root, maxSeconds }),
  previewUnsaved: (id) => call('preview_unsaved', { id }),
  checkUnsavedDestination: (ids, destDir) => call('check_unsaved_destination', { ids, destDir }),
  restoreUnsavedItems: ({ ids, destDir, repairOffice = true } = {}) =>
    call('restore_unsaved_items', { ids, destDir, repairOffice }),
  thumbcacheList: (dir) => call('thumbcache_list', { dir }),
  thumbcachePreview: (id) => call('thumbcache_preview', { id }),
  thumbcacheExport: ({ ids, destDir, allowSameDisk = false } = {}) =>
    call('thumbcache_export', { ids, destDir, allowSameDisk }),
  makeRescueUsb: (destDir) => call('make_rescue_usb', { destDir }),
  exportSupportBundle: (destPath) => call('export_support_bundle', { destPath }),
  raidDetect: (members) => call('raid_detect', { members }),
  raidDefine: (config) => call('raid_define', { config }),
  startImaging: ({ path, destPath, resume = false } = {}) => call('start_imaging', { path, destPath, resume }),

  async setWindowTitle(text) {
    try {
      const b = await backend();
      if (b.setTitle) await b.setTitle(text);
    } catch {
      // the window keeps its title
    }
  },

  async listen(event, handler) {
    const b = await backend();
    return b.listen(event, (e) => handler(e ? e.payload : undefined));
  },

  pickDirectory: (title) => pickOpen({ directory: true, multiple: false, title }),
  pickFile: ({ title, filters } = {}) => pickOpen({ directory: false, multiple: false, title, filters }),

  async pickSavePath({ title, defaultPath, filters } = {}) {
    try {
      const b = await backend();
      const r = await b.saveDialog({ title, defaultPath, filters });
      return typeof r === 'string' ? r : null;
    } catch {
      return null;
    }
  },

  async onFileDrop(handler) {
    const b = await backend();
    if (!b.onFileDrop) return () => {};
    const unsub = await b.onFileDrop((e) => {
      const p = e && e.payload ? e.payload : e || {};
      handler({ type: p.type, paths: Array.isArray(p.paths) ? p.paths : [] });
    });
    return typeof unsub === 'function' ? unsub : () => {};
  },
};

async function pickOpen(opts) {
  try {
    const b = await backend();
    if (!b.openDialog) return null;
    const r = await b.openDialog(opts);
    if (Array.isArray(r)) return r.length ? r[0] : null;
    return typeof r === 'string' ? r : null;
  } catch {
    return null;
  }
}
