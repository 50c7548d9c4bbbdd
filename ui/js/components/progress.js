// Progress card of a running scan or save: percentage and bar, bytes,
// elapsed time, found files, read errors, the stages, Pause and Cancel.

import { h, icon, button, clear, toast, announce, confirmDialog } from '../dom.js';
import { t, fmtBytes, fmtNumber, fmtPercent, fmtDuration } from '../i18n.js';
import { api } from '../api.js';
import { getJob, onJobs, refreshJob } from '../state.js';
import { phaseLabel, errorTitle } from './ui.js';
import { jobFraction, stageStates, quarterOf, shownProgress, scanBytesRead } from '../wizard.js';

const STAGE_ICON = { done: 'status-ok', active: 'status-running', skipped: 'status-skip', pending: 'status-pending' };
const STAGE_WORD = { done: 'scan.complete', active: 'scan.inProgress', skipped: 'scan.skipped', pending: 'scan.pending' };

/** One statistic of a progress card: its label, a value ("—" until known) and a sub line. */
export function statTile(label) {
  const value = h('div.stat-value', { text: '—' });
  const sub = h('div.stat-sub');
  return { el: h('div.stat', null, h('div.stat-label', { text: label }), value, sub), value, sub };
}

export function progressView({ jobId, kind = 'scan', phases, title, targetName, onDone, onTick, extraActions = [] }) {
  const saving = kind === 'recover';
  const stageText = (phase) => (phase === 'validating' && !saving ? t('phase.aiCheck') : phaseLabel(phase));

  const pct = h('div.progress-pct', { text: fmtPercent(0) });
  const phaseEl = h('div.progress-phase', { text: t('scan.starting') });
  const fill = h('div.bar-fill', { style: { width: '0%' } });
  const bar = h('div.bar', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': title }, fill);
  const stat = statTile;
  const sBytes = stat(t(saving ? 'scan.bytesWritten' : 'scan.bytesRead'));
  const sElapsed = stat(t('scan.elapsed'));
  const sFound = stat(t(saving ? 'scan.processed' : 'scan.found'));
  const sErrors = stat(t('scan.readErrors'));
  const rows = phases.map((p) => {
    const ic = h('span.ck-icon');
    const word = h('span.ck-state');
    const li = h('li', null, ic, h('span.ck-label', { text: stageText(p) }), word);
    return { li, ic, word };
  });
  const checklist = h('ul.checklist', { 'aria-label': t('scan.phasesLabel') }, rows.map((r) => r.li));
  const endArea = h('div.progress-end.stack');
  const pauseBtn = button(t('scan.pause'), { variant: 'secondary', iconName: 'pause' });
  const cancelBtn = button(t('scan.cancel'), { variant: 'ghost', iconName: 'stop' });
  const actions = h('div.progress-actions', null, extraActions, pauseBtn, cancelBtn);
  const el = h(
    'section.card.progress-card',
    { 'aria-labelledby': `pc-${jobId}` },
    h(
      'div.card-header',
      null,
      h('div.module-icon.m-recover', null, icon(saving ? 'download' : 'scan', 22)),
      h('div.card-header-text', null, h('h2.card-title', { id: `pc-${jobId}`, text: title }), h('p.card-sub', { text: targetName || '' })),
    ),
    h('div.progress-head', null, pct, phaseEl),
    bar,
    h('div.stats', null, sBytes.el, sElapsed.el, sFound.el, sErrors.el),
    h('div.card-sub.mt', null),
    checklist,
    endArea,
    actions,
  );

  // Elapsed time, and while running the read speed and the time left at that speed.
  function paintElapsed(job) {
    const ms = (job.finishedAt || Date.now()) - (job.startedAt || Date.now());
    sElapsed.value.textContent = fmtDuration(ms);
    const p = job.progress;
    const rate = job.state === 'running' && p && ms > 0 ? (p.bytes_done / ms) * 1000 : 0;
    if (rate > 0 && !job.paused) {
      const parts = [t('scan.speed', { speed: fmtBytes(rate) })];
      if (p.bytes_total > p.bytes_done) parts.push(t('scan.timeLeft', { time: fmtDuration(((p.bytes_total - p.bytes_done) / rate) * 1000) }));
      sElapsed.sub.textContent = parts.join(' · ');
    } else {
      sElapsed.sub.textContent = '';
    }
  }

  let lastPhase;
  let lastQuarter = 0;
  let ended = false;
  // The cancel question still open, withdrawn when the job ends first.
  let cancelQuestion = null;
  // The content check after a scan counts files, not bytes: the byte tile keeps the last
  // progress that counted bytes.
  let byteProgress = null;

  // The last progress seen while the job ran.
  let lastRunning = null;

  function paint() {
    const job = getJob(jobId);
    if (!job) return;
    const running = job.state === 'running';
    if (running && job.progress) lastRunning = job.progress;
    const p = shownProgress(job.state, job.progress, lastRunning);
    const { fraction, indeterminate } = jobFraction(job.state, p);
    // A stopped job that never reported bytes shows no made-up share.
    const shown = job.state === 'done' ? 1 : fraction;
    const phase = running ? (p && p.phase) || null : 'done';
    pct.textContent = fmtPercent(shown);
    fill.style.width = `${(shown * 100).toFixed(1)}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(shown * 100)));
    const label = phase ? (phase === 'done' ? phaseLabel('done') : stageText(phase)) : t('scan.starting');
    bar.setAttribute('aria-valuetext', `${fmtPercent(shown)} — ${label}`);
    bar.classList.toggle('is-indeterminate', indeterminate);
    bar.classList.toggle('is-paused', running && job.paused);
    phaseEl.textContent = running ? (job.paused ? t('scan.paused') : p && p.phase ? stageText(p.phase) : t('scan.starting')) : t(`scan.state.${job.state}`);
    const pLabel = t(job.paused ? 'scan.resume' : 'scan.pause');
    pauseBtn.querySelector('.btn-label').textContent = pLabel;
    pauseBtn.querySelector('.vl-icon-wrap').replaceWith(icon(job.paused ? 'play' : 'pause', 18));
    pauseBtn.setAttribute('aria-pressed', String(Boolean(job.paused)));
    if (p && (saving || p.phase !== 'validating')) byteProgress = p;
    const b = byteProgress;
    // A finished scan's count is what its engines read, not the last report's.
    const summaries = job.snapshot && job.snapshot.summaries;
    const read = b && !saving && job.state === 'done' && summaries && summaries.length ? scanBytesRead(summaries, b) : b ? b.bytes_done : null;
    sBytes.value.textContent = read !== null ? fmtBytes(read) : '—';
    // A finished scan may have needed only part of the source: its size, not a share of it.
    const partial = job.state === 'done' && b && b.bytes_total && read < b.bytes_total;
    sBytes.sub.textContent = b && b.bytes_total ? t(partial ? 'scan.ofSource' : 'scan.ofTotal', { total: fmtBytes(b.bytes_total) }) : '';
    paintElapsed(job);
    sFound.value.textContent = fmtNumber(job.found || 0);
    sErrors.value.textContent = fmtNumber(p && p.read_errors ? p.read_errors : 0);
    // A stopped job keeps the stages it finished before it stopped.
    const states = stageStates(phases, job.state, p ? p.phase : null);
    rows.forEach((r, i) => {
      const st = states[i];
      r.li.className = `is-${st === 'active' ? 'active' : st === 'done' ? 'done' : st}`;
      if (st === 'active') r.li.setAttribute('aria-current', 'step');
      else r.li.removeAttribute('aria-current');
      if (r.ic.dataset.state !== st) {
        clear(r.ic).appendChild(icon(STAGE_ICON[st], 20));
        r.ic.dataset.state = st;
      }
      r.word.textContent = t(STAGE_WORD[st]);
    });
    if (running && p && p.phase && p.phase !== lastPhase) {
      if (lastPhase !== undefined) announce(stageText(p.phase));
      lastPhase = p.phase;
    }
    const q = quarterOf(shown);
    if (running && q > lastQuarter) {
      lastQuarter = q;
      announce(t('scan.liveAnnounce', { percent: fmtPercent(q / 4), count: job.found || 0 }));
    }
    if (onTick) onTick(job);
    if (!running && !ended) {
      ended = true;
      announce(t(`scan.state.${job.state}`), 'assertive');
      actions.querySelectorAll('button').forEach((b) => b.remove());
      if (cancelQuestion) cancelQuestion.close(false);
      clearInterval(timer);
      if (onDone) onDone(job, { actions, extra: endArea });
    }
  }

  pauseBtn.addEventListener('click', async () => {
    const job = getJob(jobId);
    if (!job) return;
    pauseBtn.disabled = true;
    try {
      await api.pauseJob(jobId, !job.paused);
      await refreshJob(jobId);
    } catch (e) {
      toast(errorTitle(e), 'danger');
    }
    pauseBtn.disabled = false;
  });
  cancelBtn.addEventListener('click', async () => {
    const ok = await confirmDialog({
      title: t(saving ? 'scan.cancelRecoverTitle' : 'scan.cancelTitle'),
      body: t(saving ? 'scan.cancelRecoverBody' : 'scan.cancelBody'),
      confirmLabel: t(saving ? 'scan.cancelRecoverYes' : 'scan.cancelYes'),
      cancelLabel: t('scan.keepGoing'),
      tone: 'danger',
      danger: true,
      onOpen: (d) => (cancelQuestion = d),
    });
    cancelQuestion = null;
    if (!ok || ended) return;
    cancelBtn.disabled = true;
    try {
      await api.cancelJob(jobId);
    } catch (e) {
      toast(errorTitle(e), 'danger');
      cancelBtn.disabled = false;
    }
  });

  const unsub = onJobs((entry) => {
    if (!entry || entry.id === jobId) paint();
  });
  const timer = setInterval(() => {
    const job = getJob(jobId);
    if (job && job.state === 'running') paintElapsed(job);
  }, 1000);
  paint();
  refreshJob(jobId).then(paint);

  return {
    el,
    cleanup() {
      unsub();
      clearInterval(timer);
    },
  };
}
