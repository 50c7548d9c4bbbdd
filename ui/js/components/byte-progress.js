// The progress card of a job that reads a device byte by byte (surface scan, drive image): a
// percentage with its bar, a phase line, a few statistics, a note and Cancel behind a
// confirmation. It follows the job in the registry and hands the ended job on once.

import { h, button, toast, announce, confirmDialog } from '../dom.js';
import { t, fmtPercent, fmtDuration } from '../i18n.js';
import { api } from '../api.js';
import { getJob, onJobs, refreshJob } from '../state.js';
import { card, cardHeader, errorTitle } from './ui.js';
import { statTile } from './progress.js';

/** The share of the bytes done, at most 1; 0 without a total. */
export function byteFraction(progress) {
  return progress && progress.bytes_total > 0 ? Math.min(1, progress.bytes_done / progress.bytes_total) : 0;
}

/**
 * job: the registry entry; title, iconName, sub: the card header (valueText ends the bar's spoken
 * value, the title unless given); phase: the phase line while the
 * job runs before (starting) and after its first report (running); stats: [{label, paint(progress, job)
 * -> {value, sub}}]; note: an element under the statistics; cancel: {id, variant, title, body,
 * confirmLabel}; tickMs: how often the elapsed time moves; ended(job): called once with the ended
 * job, its status read when the registry has no snapshot that satisfies hasReport.
 * Returns {el, stop}.
 */
export function byteProgressCard({ job, title, iconName, sub, phase, valueText = title, stats, note, cancel, tickMs = 1000, hasReport = (j) => Boolean(j.snapshot), ended }) {
  const pct = h('div.progress-pct', { text: fmtPercent(0) });
  const phaseEl = h('div.progress-phase', { text: phase.starting });
  const fill = h('div.bar-fill', { style: { width: '0%' } });
  const bar = h('div.bar', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': title }, fill);
  const tiles = stats.map((s) => ({ ...s, tile: statTile(s.label) }));
  const sElapsed = statTile(t('scan.elapsed'));
  const cancelBtn = button(t('scan.cancel'), { variant: cancel.variant || 'ghost', iconName: 'stop', attrs: cancel.id ? { id: cancel.id } : undefined });
  const el = card({ class: 'progress-card' }, [
    cardHeader(title, { iconName, sub }),
    h('div.progress-head', null, pct, phaseEl),
    bar,
    h('div.stats', null, tiles[0] ? tiles[0].tile.el : null, sElapsed.el, ...tiles.slice(1).map((x) => x.tile.el)),
    note || null,
    h('div.progress-actions', null, cancelBtn),
  ]);
  let done = false;
  // The stop question still open: withdrawn when the job ends first, since it no longer asks anything.
  let question = null;
  const paint = async () => {
    const j = getJob(job.id);
    if (!j || done) return;
    const p = j.progress;
    const frac = byteFraction(p);
    pct.textContent = fmtPercent(frac);
    fill.style.width = `${(frac * 100).toFixed(1)}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(frac * 100)));
    bar.setAttribute('aria-valuetext', `${fmtPercent(frac)} — ${valueText}`);
    phaseEl.textContent = j.state === 'running' ? (p ? phase.running : phase.starting) : t(`scan.state.${j.state}`);
    for (const x of tiles) {
      const shown = x.paint(p, j);
      if (!shown) continue;
      x.tile.value.textContent = shown.value;
      if (shown.sub !== undefined) x.tile.sub.textContent = shown.sub;
    }
    sElapsed.value.textContent = fmtDuration((j.finishedAt || Date.now()) - (j.startedAt || Date.now()));
    if (j.state === 'running') return;
    done = true;
    stop();
    if (question) question.close(false);
    announce(t(`scan.state.${j.state}`), 'assertive');
    const last = hasReport(j) ? j : await refreshJob(j.id);
    el.remove();
    ended(last || j);
  };
  cancelBtn.addEventListener('click', async () => {
    const ok = await confirmDialog({
      title: cancel.title, body: cancel.body, confirmLabel: cancel.confirmLabel, cancelLabel: t('scan.keepGoing'), tone: 'danger', danger: true,
      onOpen: (d) => (question = d),
    });
    question = null;
    if (!ok || done) return;
    cancelBtn.disabled = true;
    try {
      await api.cancelJob(job.id);
    } catch (e) {
      toast(errorTitle(e) || e.detail, 'danger');
      cancelBtn.disabled = false;
    }
  });
  const unsub = onJobs((e) => (!e || e.id === job.id) && paint());
  const timer = setInterval(paint, tickMs);
  function stop() {
    unsub();
    clearInterval(timer);
  }
  paint();
  refreshJob(job.id).then(paint);
  return { el, stop };
}
