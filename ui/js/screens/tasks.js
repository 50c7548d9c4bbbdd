// Tasks: running and finished jobs of this run and earlier runs, with
// opening, cancelling, logs, per-job reports and the history export.

import { h, icon, button, clear, toast, openDialog, confirmDialog, ellipsis } from '../dom.js';
import { t, has, fmtNumber, fmtDuration, fmtPercent, getLocale } from '../i18n.js';
import { api } from '../api.js';
import { state, allJobs, onJobs, getJob, mergeEngineJobs, newWizard, shownState } from '../state.js';
import { pageHeader, card, cardHeader, emptyState, jobStateBadge, tk, warningLabel, errorTitle, engineName, keyText } from '../components/ui.js';
import { sessionButton } from '../admin.js';
import { reportFormatOf, historyFormatOf, historyEntries, baseName, jobFraction } from '../wizard.js';

const REDRAW_MS = 400;
const KIND_ICON = { recover: 'download', surface: 'heatmap', decrypt: 'lock', image: 'disk-image' };
const NO_REPORT = new Set(['decrypt']);
// The stop question of each kind of job, as its own screen asks it.
const STOP_QUESTION = {
  scan: { title: 'scan.cancelTitle', body: 'scan.cancelBody', yes: 'scan.cancelYes' },
  recover: { title: 'scan.cancelRecoverTitle', body: 'scan.cancelRecoverBody', yes: 'scan.cancelRecoverYes' },
  surface: { title: 'surfaceScan.cancelTitle', body: 'surfaceScan.cancelBody', yes: 'surfaceScan.cancelYes' },
  image: { title: 'imaging.cancelTitle', body: 'imaging.cancelBody', yes: 'imaging.cancelYes' },
  decrypt: { title: 'decryptStop.title', body: 'decryptStop.body', yes: 'decryptStop.yes' },
};
const NO_COUNT = new Set(['surface', 'image', 'decrypt']);

const NOTE_CODES = new Set(['image_same_volume_ok']);

const kindText = (kind) => t(`tasks.kind.${kind}`, undefined, { fallback: String(kind) });

/** The text of one log line, with its values turned into texts. */
export function logLineText(line) {
  const vars = { ...(line.vars || {}) };
  if (vars.phase !== undefined) vars.phase = t(`phase.${vars.phase}`, undefined, { fallback: String(vars.phase) });
  if (vars.kind !== undefined) vars.kind = kindText(vars.kind);
  if (vars.engine !== undefined) vars.engine = engineName(vars.engine);
  let key = line.key;
  if (typeof vars.text === 'string') {
    // A destination note that says all is well is no warning.
    if (key === 'log.warning' && NOTE_CODES.has(vars.text)) key = 'log.note';
    if (has(`jobWarn.${vars.text}`)) vars.text = t(`jobWarn.${vars.text}`);
    else if (has(`destWarn.${vars.text}`)) vars.text = t(`destWarn.${vars.text}`);
    else if (has(`candidateWarning.${vars.text.split(':')[0]}`)) vars.text = warningLabel(vars.text);
    else vars.text = keyText(vars.text);
  }
  return has(key) ? t(key, vars) : tk(key);
}

function openJob(entry, navigate) {
  const w = state.wizard;
  switch (entry.kind) {
    case 'decrypt': {
      const out = entry.snapshot && entry.snapshot.output_path;
      if (entry.state !== 'done' || !out) return;
      const fresh = newWizard();
      fresh.target = { target_type: 'DiskImage', path: out, display_name: baseName(out), risk_flags: [] };
      state.wizard = fresh;
      navigate('/recover/precheck');
      return;
    }
    case 'surface':
      state.surfaceJobId = entry.id;
      navigate('/health/surface');
      return;
    case 'image':
      state.imagingJobId = entry.id;
      navigate('/health/image');
      return;
    case 'recover':
      w.recoverJobId = entry.id;
      w.destDir = entry.destDir || entry.label;
      navigate(entry.state === 'running' ? '/recover/recovering' : '/recover/done');
      return;
    default:
      if (w.scanJobId !== entry.id) {
        w.scanJobId = entry.id;
        w.selection = new Map();
        if (!w.target) w.target = { path: entry.targetPath, display_name: entry.label, risk_flags: [] };
      }
      navigate(entry.state === 'running' ? '/recover/scan' : '/recover/results');
  }
}

function showLog(row) {
  const entry = getJob(row.id) || row;
  const timeFmt = new Intl.DateTimeFormat(getLocale(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  const lines = entry.logs || [];
  const verbose = state.settings && state.settings.verboseLogs;
  openDialog({
    title: t('tasks.logsTitle', { name: `${kindText(entry.kind)} · ${entry.label}` }),
    size: 'lg',
    body: h(
      'div.stack',
      null,
      lines.length
        ? h(
            'ul.log-list',
            { tabindex: '0', 'aria-label': t('tasks.logs') },
            lines.map((l) => h('li', null, h('time', { text: timeFmt.format(new Date(l.at)) }), ' ', h('span', { text: logLineText(l) }))),
          )
        : h('p', { text: t('tasks.noLogs') }),
      h('p.field-hint', { text: t(verbose ? 'tasks.logsVerbose' : 'tasks.logsBasic') }),
    ),
    actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })],
  });
}

async function exportReport(entry) {
  const json = entry.kind === 'surface' || entry.kind === 'image';
  const filters = json
    ? [{ name: 'JSON', extensions: ['json'] }]
    : [{ name: 'HTML', extensions: ['html'] }, { name: 'JSON', extensions: ['json'] }, { name: 'CSV', extensions: ['csv'] }];
  const dest = await api.pickSavePath({ title: t('done.export.title'), defaultPath: `vellarn-${entry.kind}-report.${json ? 'json' : 'html'}`, filters });
  if (!dest) return;
  try {
    const written = await api.exportReport({ jobId: entry.id, format: reportFormatOf(dest, entry.kind), destPath: dest, maskPaths: true });
    toast(t('done.export.saved', { path: written }), 'ok');
  } catch (e) {
    toast(errorTitle(e) || e.detail, 'danger');
  }
}

function jobRow(entry, navigate) {
  const running = entry.state === 'running';
  const p = entry.progress;
  const fraction = running ? jobFraction('running', p).fraction : 0;
  const duration = (entry.finishedAt || (running ? Date.now() : entry.startedAt || 0)) - (entry.startedAt || 0);
  const meta = [t('tasks.duration', { time: fmtDuration(duration) })];
  if (!NO_COUNT.has(entry.kind)) meta.push(t('tasks.foundN', { count: fmtNumber(entry.found || 0) }));
  if (running && p) meta.push(`${fmtPercent(fraction)} · ${t(`phase.${p.phase}`, undefined, { fallback: String(p.phase) })}`);
  if (entry.stale) meta.push(t('tasks.previousSession'));
  const actions = [];
  const small = (label, variant, iconName, onClick) => button(label, { variant, iconName, attrs: { class: `btn btn-${variant} btn-sm` }, onClick });
  if (running) {
    actions.push(small(t('tasks.open'), 'secondary', null, () => openJob(entry, navigate)));
    actions.push(
      small(t('common.cancel'), 'ghost', 'stop', async () => {
        // The question names the kind of job, and goes when the job ends before it is answered.
        const q = STOP_QUESTION[entry.kind] || STOP_QUESTION.scan;
        let question = null;
        const unsubscribe = onJobs((e) => {
          const now = getJob(entry.id);
          if ((!e || e.id === entry.id) && question && (!now || now.state !== 'running')) question.close(false);
        });
        const ok = await confirmDialog({
          title: t(q.title), body: t(q.body), confirmLabel: t(q.yes), cancelLabel: t('scan.keepGoing'), tone: 'danger', danger: true,
          onOpen: (d) => (question = d),
        });
        unsubscribe();
        const now = getJob(entry.id);
        if (!ok || !now || now.state !== 'running') return;
        try {
          await api.cancelJob(entry.id);
        } catch (e) {
          toast(errorTitle(e), 'danger');
        }
      }),
    );
  } else if (!entry.stale) {
    actions.push(small(t('tasks.open'), 'secondary', null, () => openJob(entry, navigate)));
  }
  actions.push(small(t('tasks.logs'), 'ghost', 'log', () => showLog(entry)));
  if (!running && !entry.stale && !NO_REPORT.has(entry.kind)) actions.push(small(t('tasks.export'), 'ghost', 'export', () => exportReport(entry)));
  const pct = Math.round(fraction * 100);
  return h(
    'li.job-row',
    { dataset: { job: entry.id } },
    icon(KIND_ICON[entry.kind] || 'scan', 18),
    h(
      'div',
      { style: { minWidth: '0' } },
      h('div.job-title', null, ellipsis(`${kindText(entry.kind)} · ${entry.label}`)),
      h('div.field-hint', { text: meta.join(' · ') }),
      running
        ? h('div.bar', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(pct), 'aria-label': kindText(entry.kind) }, h('div.bar-fill', { style: { width: `${(fraction * 100).toFixed(1)}%` } }))
        : null,
    ),
    jobStateBadge(shownState(entry)),
    h('div.job-actions', null, actions),
  );
}

export function render(root, params, { navigate }) {
  const runHost = h('div');
  const finHost = h('div');
  const histBtn = button(t('settings.history.button'), { variant: 'secondary', iconName: 'export', attrs: { id: 'history-export' } });
  histBtn.addEventListener('click', async () => {
    histBtn.disabled = true;
    try {
      const dest = await api.pickSavePath({ title: t('settings.history.title'), defaultPath: 'vellarn-history.csv', filters: [{ name: 'CSV', extensions: ['csv'] }, { name: 'JSON', extensions: ['json'] }] });
      if (dest) {
        const written = await api.exportJobHistory({ format: historyFormatOf(dest), destPath: dest, maskPaths: false, previous: historyEntries(allJobs()) });
        toast(t('settings.history.saved', { path: written }), 'ok');
      }
    } catch (e) {
      toast(errorTitle(e) || e.detail, 'danger');
    }
    histBtn.disabled = false;
  });

  function draw() {
    const entries = allJobs();
    const running = entries.filter((e) => e.state === 'running');
    const finished = entries.filter((e) => e.state !== 'running');
    clear(runHost).appendChild(running.length ? h('ul.list', null, running.map((e) => jobRow(e, navigate))) : emptyState('status-ok', t('tasks.noneRunning')));
    clear(finHost).appendChild(finished.length ? h('ul.list', null, finished.map((e) => jobRow(e, navigate))) : emptyState('clock', t('tasks.empty'), t('tasks.emptyBody')));
  }

  root.appendChild(
    h(
      'div.screen',
      { dataset: { screen: 'tasks' } },
      pageHeader({ title: t('tasks.title'), subtitle: t('tasks.subtitle'), actions: sessionButton(navigate) }),
      card({ 'aria-labelledby': 'run-h' }, [cardHeader(t('tasks.running'), { iconName: 'status-running', id: 'run-h' }), runHost]),
      card({ 'aria-labelledby': 'fin-h' }, [
        cardHeader(t('tasks.finished'), { iconName: 'tasks', id: 'fin-h' }),
        finHost,
        h('div.row-between.history-row', null, h('strong', { text: t('settings.history.title') }), histBtn),
      ]),
    ),
  );
  draw();
  api.listJobs().then(mergeEngineJobs, () => {});
  let pending = 0;
  const unsub = onJobs(() => {
    if (pending) return;
    pending = setTimeout(() => {
      pending = 0;
      // Never redraw under an open dialog: its opener would vanish.
      if (!document.querySelector('.dialog')) draw();
    }, REDRAW_MS);
  });
  return () => {
    unsub();
    clearTimeout(pending);
  };
}
