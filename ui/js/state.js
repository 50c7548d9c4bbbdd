// Shared page state and the page's registry of the core's jobs.

import { api, toVlError } from './api.js';
import { t } from './i18n.js';

export const HISTORY_KEY = 'vl.jobs.v1';
export const HISTORY_MAX_ENTRIES = 30;
export const HISTORY_MAX_LOG_LINES = 200;

export function newWizard() {
  return {
    target: null,
    probe: null,
    mode: 'Recommended',
    engines: 'Auto',
    includeLive: false,
    fileTypes: [],
    scanJobId: null,
    recoverJobId: null,
    selection: new Map(),
    destDir: '',
    allowSameDisk: false,
    destCheck: null,
    layout: 'original',
    autoRecover: null,
    prefill: null,
  };
}

export const state = {
  info: null,
  settings: null,
  wizard: newWizard(),
  imagingPreset: null,
  imagingJobId: null,
  surfaceJobId: null,
};

const jobs = new Map();
const subscribers = new Set();

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

function notify(entry) {
  for (const fn of [...subscribers]) fn(entry);
}

export function onJobs(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function allJobs() {
  return [...jobs.values()].sort((a, b) => (b.startedAt || 0) - (a.startedAt || 0));
}

export function getJob(id) {
  return jobs.get(id);
}

export function log(job, key, vars) {
  job.logs.push({ at: Date.now(), key, vars: vars || {} });
}

export function restoreJobs() {
  const ls = storage();
  if (!ls) return;
  try {
    const list = JSON.parse(ls.getItem(HISTORY_KEY) || '[]');
    if (!Array.isArray(list)) return;
    for (const e of list) {
      if (e && typeof e.id === 'string' && !jobs.has(e.id)) jobs.set(e.id, e);
    }
  } catch {
    // unreadable history is ignored
  }
}

function persist() {
  const ls = storage();
  if (!ls) return;
  const finished = [...jobs.values()].filter((e) => e.state !== 'running').slice(-HISTORY_MAX_ENTRIES);
  const stored = finished.map((e) => {
    const { progress, checking, ...rest } = e;
    return { ...rest, logs: (e.logs || []).slice(-HISTORY_MAX_LOG_LINES), stale: true };
  });
  try {
    ls.setItem(HISTORY_KEY, JSON.stringify(stored));
  } catch {
    // history then lasts for this session only
  }
}

// The wizard outlives a reload of the page (not a new tab): its jobs stay in the core.
export const WIZARD_KEY = 'vl.wizard.v1';
const WIZARD_FIELDS = ['target', 'probe', 'mode', 'engines', 'includeLive', 'fileTypes', 'scanJobId', 'recoverJobId', 'destDir', 'layout'];

function sessionStore() {
  try {
    return globalThis.sessionStorage || null;
  } catch {
    return null;
  }
}

export function saveWizard() {
  const ss = sessionStore();
  if (!ss) return;
  const w = state.wizard;
  const out = { selection: [...w.selection.entries()] };
  for (const k of WIZARD_FIELDS) out[k] = w[k];
  try {
    ss.setItem(WIZARD_KEY, JSON.stringify(out));
  } catch {
    // a selection too large to keep is chosen again after a reload
  }
}

export function restoreWizard() {
  const ss = sessionStore();
  if (!ss) return;
  try {
    const saved = JSON.parse(ss.getItem(WIZARD_KEY) || 'null');
    if (!saved || typeof saved !== 'object') return;
    const w = newWizard();
    for (const k of WIZARD_FIELDS) if (saved[k] !== undefined && saved[k] !== null) w[k] = saved[k];
    if (Array.isArray(saved.selection)) w.selection = new Map(saved.selection.filter((e) => Array.isArray(e) && typeof e[0] === 'string'));
    state.wizard = w;
  } catch {
    // an unreadable wizard starts afresh
  }
}

/** Count of a job's files: found candidates, or for a recovery the files it handled. */
function filesOf(snapshot) {
  if (snapshot.kind === 'recover') {
    if (snapshot.result_counts) return snapshot.result_counts.total || 0;
    return snapshot.progress ? snapshot.progress.items_found || 0 : 0;
  }
  return snapshot.candidates_found;
}

/**
 * The error a failed job ended with, for an error panel: the core's {code, detail, context}
 * where its status carries one, else the job's text (jobs of an earlier run kept only that).
 */
export function jobFailure(entry) {
  const failure = entry && entry.snapshot && entry.snapshot.failure;
  if (failure && typeof failure === 'object' && typeof failure.code === 'string') return toVlError(failure);
  return (entry && entry.error) || (entry && entry.snapshot && entry.snapshot.error) || { code: 'INTERNAL' };
}

/** A job's state as shown: a finished job that left files unsaved is not a plain success. */
/** The content check still under way after a scan's end: { checked, selected }, else null. */
export function contentCheckLeft(entry) {
  return (entry && entry.state !== 'running' && entry.checking) || null;
}

export function shownState(entry) {
  const warnings = (entry.snapshot && entry.snapshot.warnings) || [];
  if (entry.state === 'done' && warnings.some((w) => String(w).startsWith('recover_files_failed'))) return 'partial';
  return entry.state;
}

export function registerJob({ id, kind, label, targetPath, scanJobId, destDir, mode, engines }) {
  const entry = {
    id,
    kind,
    label: label || '',
    targetPath: targetPath || '',
    scanJobId: scanJobId || null,
    state: 'running',
    paused: false,
    startedAt: Date.now(),
    finishedAt: null,
    found: 0,
    progress: null,
    logs: [],
    error: null,
    lastPhase: null,
  };
  if (destDir !== undefined) entry.destDir = destDir;
  if (mode !== undefined) entry.mode = mode;
  if (engines !== undefined) entry.engines = engines;
  log(entry, 'log.started', { kind });
  jobs.delete(id);
  jobs.set(id, entry);
  notify(entry);
  return entry;
}

/** The content check's counts as shown: { checked, selected } while some wait, else null. */
function checkingOf(counts) {
  return counts && counts.pending > 0 ? { checked: counts.checked, selected: counts.selected } : null;
}

export function applySnapshot(snapshot) {
  if (!snapshot || !snapshot.job_id) return;
  const entry = jobs.get(snapshot.job_id);
  if (!entry) return;
  const wasRunning = entry.state === 'running';
  // The core still holds it: a job of this program run, not of an earlier one.
  entry.stale = false;
  entry.state = snapshot.state;
  entry.paused = Boolean(snapshot.paused) && snapshot.state === 'running';
  const found = filesOf(snapshot);
  if (found !== undefined && found !== null) entry.found = found;
  if (snapshot.progress !== undefined && snapshot.progress !== null) entry.progress = snapshot.progress;
  entry.checking = checkingOf(snapshot.content_check);
  entry.snapshot = snapshot;
  if (snapshot.error !== undefined && snapshot.error !== null) entry.error = snapshot.error;
  if (wasRunning && snapshot.state !== 'running') {
    entry.finishedAt = Date.now();
    for (const s of snapshot.summaries || []) {
      if (s.read_errors) log(entry, 'log.readErrors', { count: s.read_errors, engine: s.engine_id });
      if (s.unstable_device) log(entry, 'log.unstable', { engine: s.engine_id });
      for (const w of s.warnings || []) log(entry, 'log.warning', { text: w });
    }
    for (const w of snapshot.warnings || []) log(entry, 'log.warning', { text: w });
    log(entry, `log.state.${snapshot.state}`, { count: entry.found });
    persist();
  }
  notify(entry);
}

function onProgress(payload) {
  if (!payload) return;
  const entry = jobs.get(payload.jobId);
  if (!entry) return;
  if (entry.state !== 'running') {
    // A scan's content check goes on after its end: its reports say how far it has come, not
    // how many files were found, and their counts say when nothing waits any more (the check
    // is through, was cancelled, or could not run after all).
    const p = payload.progress;
    if (p && p.phase === 'validating' && p.engine_id === 'ai.filetype' && payload.contentCheck) {
      entry.progress = p;
      entry.checking = checkingOf(payload.contentCheck);
      notify(entry);
    }
    return;
  }
  entry.progress = payload.progress || null;
  if (entry.kind === 'recover') {
    if (payload.progress) entry.found = payload.progress.items_found || 0;
  } else if (payload.candidatesFound !== undefined && payload.candidatesFound !== null) entry.found = payload.candidatesFound;
  const phase = payload.progress ? payload.progress.phase : undefined;
  if (phase !== undefined && phase !== entry.lastPhase) {
    log(entry, 'log.phase', { phase });
    entry.lastPhase = phase;
  }
  notify(entry);
}

let wired = null;

export function wireJobEvents() {
  if (!wired) {
    wired = Promise.all([
      api.listen('job://progress', onProgress),
      api.listen('job://done', applySnapshot),
      api.listen('job://paused', applySnapshot),
    ]);
  }
  return wired;
}

export async function refreshJob(id) {
  try {
    applySnapshot(await api.jobStatus(id));
  } catch {
    // jobs known only from stored history are unknown to the core
  }
  return jobs.get(id);
}

function labelFromPath(path) {
  if (!path) return '';
  // A virtual RAID set is named by the core's id for it ("raid://raid-…"), which says nothing.
  if (path.startsWith('raid://')) return t('raid.virtualSource');
  const segs = path.split(/[\\/]/).filter((s) => s !== '');
  return segs.length ? segs[segs.length - 1] : path;
}

export function mergeEngineJobs(snapshots) {
  for (const s of snapshots || []) {
    if (!s || !s.job_id) continue;
    if (!jobs.has(s.job_id)) {
      jobs.set(s.job_id, {
        id: s.job_id,
        kind: s.kind,
        label: labelFromPath(s.source_path),
        targetPath: s.source_path || '',
        scanJobId: s.parent_job || null,
        state: s.state,
        paused: Boolean(s.paused) && s.state === 'running',
        startedAt: s.started_at ? s.started_at * 1000 : 0,
        finishedAt: s.finished_at ? s.finished_at * 1000 : null,
        found: filesOf(s) || 0,
        progress: s.progress || null,
        logs: [],
        error: s.error || null,
        snapshot: s,
        lastPhase: null,
      });
    } else {
      applySnapshot(s);
    }
  }
  notify(null);
}
