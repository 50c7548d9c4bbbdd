// Last steps of the recovery wizard: where the copies go (with the checked
// destination), following the save, and the per-file results with reports.

import { h, append, icon, button, clear, toast, announce, ellipsis, badge, rovingFocus } from '../dom.js';
import { t, fmtBytes, fmtNumber } from '../i18n.js';
import { api } from '../api.js';
import { showFolder } from '../components/opener.js';
import { destinationCard, destinationController } from '../components/destination.js';
import { state, newWizard, registerJob, getJob, refreshJob, jobFailure } from '../state.js';
import { card, cardHeader, alertBox, spinner, errorPanel, errorTitle, targetIcon, outcomeBadge, emptyState, targetName, validatorText } from '../components/ui.js';
import { createVTable } from '../components/vtable.js';
import { progressView } from '../components/progress.js';
import { stepHeader, wizardFooter, backButton, nextStepButton } from '../components/wizard-frame.js';
import { LAYOUTS, RECOVER_PHASES, countTiles, isWritten, evidenceFormat, joinPath, baseName } from '../wizard.js';

const AUTO_ADVANCE_SAVE_MS = 700;
const DONE_PAGE = 500;

export function renderSaveStep(step, ctx) {
  if (step === 'destination') return renderDestination(ctx);
  if (step === 'recovering') return renderRecovering(ctx);
  return renderDone(ctx);
}

// ------------------------------------------------------------ destination

function renderDestination({ navigate, body }) {
  const w = state.wizard;
  if (!w.scanJobId) {
    navigate('/recover/target');
    return null;
  }
  if (!w.selection.size) {
    navigate('/recover/results');
    return null;
  }
  let need = 0;
  for (const v of w.selection.values()) need += v || 0;
  const statusId = 'dest-status';
  const input = h('input.input.input-path', {
    id: 'dest-input', type: 'text', value: w.destDir || '', placeholder: t('dest.placeholder'), spellcheck: 'false', autocomplete: 'off', 'aria-describedby': statusId,
  });
  const status = h('div.stack', { id: statusId, 'aria-live': 'polite' });
  const errorArea = h('div');
  const start = button(t('dest.start'), { variant: 'primary', iconName: 'download', disabled: true, attrs: { id: 'dest-start' } });
  let dest = null;
  dest = destinationController({
    input,
    status,
    source: () => (w.target ? w.target.path : ''),
    ackId: 'same-disk-ack',
    need: () => need,
    freeText: (free) => t('dest.space', { free: fmtBytes(free), need: fmtBytes(need) }),
    // Without a source there is nothing to check the folder against: never called safe.
    refuseWithoutSource: true,
    initial: { check: w.destCheck, accepted: w.allowSameDisk },
    onChange: () => {
      // The wizard keeps the folder, its answer and the acceptance for a later visit.
      if (!dest) return;
      w.destDir = input.value.trim();
      w.destCheck = dest.check;
      w.allowSameDisk = dest.allowSameDisk;
      start.disabled = !dest.allowed();
    },
    onAccept: () => start.focus(),
  });
  input.addEventListener('input', () => (w.allowSameDisk = false));

  const layouts = h(
    'div.stack',
    { role: 'radiogroup', 'aria-label': t('dest.layout.title') },
    LAYOUTS.map((k) => {
      const r = h('input', { type: 'radio', name: 'dest-layout', value: k, checked: (w.layout || 'original') === k });
      r.addEventListener('change', () => r.checked && (w.layout = k));
      return h('label.radio-row', null, r, h('span', null, h('strong', { text: t(`dest.layout.${k}`) }), h('span.field-hint', { text: ` ${t(`dest.layout.${k}Body`)}` })));
    }),
  );

  start.addEventListener('click', async () => {
    start.disabled = true;
    clear(errorArea);
    try {
      const id = await api.startRecover({
        jobId: w.scanJobId,
        candidateIds: [...w.selection.keys()],
        destDir: w.destDir,
        allowSameDisk: dest.allowSameDisk,
        allMatching: false,
        layout: w.layout || 'original',
      });
      w.recoverJobId = id;
      registerJob({ id, kind: 'recover', label: w.destDir, targetPath: w.target ? w.target.path : '', scanJobId: w.scanJobId, destDir: w.destDir });
      navigate('/recover/recovering');
    } catch (e) {
      start.disabled = false;
      errorArea.appendChild(errorPanel(e, { compact: true, onRetry: () => start.click() }));
    }
  });

  append(body, 
    stepHeader(6, t('dest.title'), t('dest.subtitle', { count: w.selection.size, size: fmtBytes(need) })),
    destinationCard({ sub: t('dest.pickSub'), input, status, onPicked: () => dest.recheck() }),
    card(null, [cardHeader(t('dest.layout.title'), { iconName: 'folder', sub: t('dest.layout.sub') }), layouts]),
    card(null, [
      cardHeader(t('dest.explain.title'), { iconName: 'shield' }),
      h(
        'div.explain',
        null,
        h('div.explain-side', null, icon(targetIcon(w.target), 22), h('strong', { text: t('dest.explain.sourceTitle') }), h('p', { text: t('dest.explain.sourceBody', { name: targetName(w.target) }) })),
        h('span.explain-arrow', { 'aria-hidden': 'true' }, icon('arrow-right', 22)),
        h('div.explain-side', null, icon('folder', 22), h('strong', { text: t('dest.explain.destTitle') }), h('p', { text: t('dest.explain.destBody') })),
      ),
    ]),
    errorArea,
    wizardFooter(backButton(navigate, '/recover/results'), start),
  );
  if (w.destDir) dest.resume();
  return () => dest.dispose();
}

// --------------------------------------------------------------- saving

function renderRecovering({ navigate, body }) {
  const w = state.wizard;
  const job = w.recoverJobId ? getJob(w.recoverJobId) : null;
  if (!job) {
    navigate('/recover/target');
    return null;
  }
  let timer = 0;
  const view = progressView({
    jobId: job.id,
    kind: 'recover',
    phases: RECOVER_PHASES,
    title: t('recovering.title'),
    targetName: t('recovering.to', { path: w.destDir || job.destDir || job.label }),
    onDone: (j, { actions, extra }) => {
      const handled = Boolean(j.snapshot && j.snapshot.result_counts && j.snapshot.result_counts.total > 0);
      if (j.state === 'failed' && !handled) {
        extra.appendChild(errorPanel(jobFailure(j), { compact: true, onBack: () => navigate('/recover/destination') }));
        return;
      }
      timer = nextStepButton(j, actions, { label: t('recovering.viewResults'), id: 'view-done', from: '/recover/recovering', to: '/recover/done', delay: AUTO_ADVANCE_SAVE_MS, navigate });
    },
  });
  append(body, h('h1.sr-only', { tabindex: '-1', 'data-page-title': '', text: t('recovering.title') }), h('div.progress-wrap', null, view.el));
  return () => {
    clearTimeout(timer);
    view.cleanup();
  };
}

// -------------------------------------------------------------- results

function validationBadge(r) {
  if (!r.extraction_ok || !r.validation) return badge('neutral', t('validation.notPerformed'), 'status-skip');
  const v = r.validation;
  const title = validatorText(v.validator) || undefined;
  const map = {
    Validated: ['ok', 'validation.passed', 'status-verified'],
    PartiallyValid: ['warn', 'validation.partial', 'status-partial'],
    Invalid: ['danger', 'validation.failed', 'status-error'],
    NotChecked: ['neutral', 'validation.notPerformed', 'status-skip'],
  };
  const [tone, key, ic] = map[v.status] || ['unknown', 'validation.noValidator', 'status-unknown'];
  return badge(tone, t(key), ic, { title });
}

function resultName(r) {
  return r.output_path ? baseName(r.output_path) : r.name || r.candidate_id;
}

const FAILED_LISTED = 50;

/** The files that were not saved (the first of them, of count in all), each by name with its reason in plain sight. */
function failureList(failed, count) {
  const reason = (r) => (r.error ? t(`errors.${r.error}.title`, undefined, { fallback: r.error }) : t('outcome.Failed.desc'));
  const rows = failed.slice(0, FAILED_LISTED).map((r) => h('li', null, h('strong', { text: resultName(r) }), ' — ', h('span', { text: reason(r) })));
  const shown = Math.min(failed.length, FAILED_LISTED);
  if (count > shown) rows.push(h('li.field-hint', { text: t('done.failedMore', { count: fmtNumber(count - shown) }) }));
  const box = alertBox('danger', t('done.failedTitle', { count: fmtNumber(count) }), h('ul.failed-list', null, rows));
  box.id = 'done-failures';
  return box;
}

function renderDone({ navigate, body }) {
  const w = state.wizard;
  const entry = w.recoverJobId ? getJob(w.recoverJobId) : null;
  if (!entry) {
    navigate('/recover/target');
    return null;
  }
  const host = h('div', null, spinner());
  append(body, host);
  let grid = null;
  // The status tells the counts; the results themselves are read a page at a time.
  const load = async () => {
    const job = await refreshJob(entry.id);
    const counts = countTiles(job.snapshot && job.snapshot.result_counts);
    const failedCount = counts.counts.Failed;
    const failed = failedCount ? (await api.jobResults({ jobId: job.id, outcome: 'Failed', limit: FAILED_LISTED })).items || [] : [];
    return { job, counts, failed, failedCount };
  };
  load().then(({ job, counts, failed, failedCount }) => {
    if (!host.isConnected) return;
    const folder = w.destDir || job.destDir || job.label;
    const { bytes, written, tiles, total } = counts;
    const titleKey = job.state === 'cancelled' ? 'done.titleCancelled' : failedCount ? 'done.titleFailed' : 'done.title';
    const formats = ['html', 'json', 'csv'];
    let format = 'html';
    const mask = h('input', { type: 'checkbox', id: 'mask-paths', checked: true });
    const formatGroup = h(
      'div.segmented',
      { role: 'radiogroup', 'aria-label': t('done.export.format') },
      formats.map((f) => {
        const b = h('button', { type: 'button', role: 'radio', 'aria-checked': String(f === format), tabindex: f === format ? '0' : '-1', text: f.toUpperCase() });
        b.addEventListener('click', () => {
          format = f;
          for (const x of formatGroup.children) {
            const on = x === b;
            x.setAttribute('aria-checked', String(on));
            x.tabIndex = on ? 0 : -1;
          }
        });
        return b;
      }),
    );
    rovingFocus(formatGroup, 'button', { orientation: 'horizontal', onActivate: (el) => el.click() });
    const exportBtn = button(t('done.export.button'), {
      variant: 'primary',
      iconName: 'export',
      onClick: async () => {
        const dest = await api.pickSavePath({ title: t('done.export.title'), defaultPath: joinPath(folder, `vellarn-report.${format}`), filters: [{ name: format.toUpperCase(), extensions: [format] }] });
        if (!dest) return;
        try {
          const written = await api.exportReport({ jobId: job.id, format, destPath: dest, maskPaths: mask.checked });
          toast(t('done.export.saved', { path: written }), 'ok');
        } catch (e) {
          toast(errorTitle(e) || e.detail, 'danger');
        }
      },
    });
    const v2Btn = button(t('settings.evidence.button'), { variant: 'secondary', iconName: 'export' });
    v2Btn.addEventListener('click', async () => {
      const fmt = evidenceFormat(format);
      const dest = await api.pickSavePath({ title: t('settings.evidence.title'), defaultPath: joinPath(folder, `vellarn-report-v2.${fmt}`), filters: [{ name: fmt.toUpperCase(), extensions: [fmt] }] });
      if (!dest) return;
      v2Btn.disabled = true;
      try {
        const r = await api.exportReportV2({ jobId: job.id, format: fmt, destPath: dest, maskPaths: mask.checked });
        toast(t('settings.evidence.saved', { path: r.reportPath, count: r.filesHashed }), 'ok');
        if (r.filesNotListed > 0) toast(t('settings.evidence.notListed', { count: r.filesNotListed }), 'warn');
      } catch (e) {
        toast(errorTitle(e) || e.detail, 'danger');
      }
      v2Btn.disabled = false;
    });
    grid = createVTable({
      label: t('done.gridLabel'),
      scrollLabel: t('done.gridLabel'),
      rowHeight: 52,
      pageSize: DONE_PAGE,
      getId: (r) => r.candidate_id,
      fetchPage: async (offset, limit) => {
        const page = await api.jobResults({ jobId: job.id, offset, limit });
        return { total: page.total, items: page.items || [] };
      },
      emptyNode: () => emptyState('file', t('done.empty')),
      columns: [
        {
          id: 'file', width: 'minmax(180px, 1fr)', label: t('done.col.file'),
          render: (r) => h('div.vt-name-text', null, ellipsis(resultName(r)), h('div.field-hint', null, ellipsis(isWritten(r) ? r.output_path : t('done.notWritten')))),
        },
        { id: 'outcome', width: '200px', label: t('done.col.outcome'), render: (r) => outcomeBadge(r.outcome) },
        {
          id: 'extraction', width: '140px', label: t('done.col.extraction'),
          render: (r) => (r.extraction_ok ? badge('ok', t('extraction.ok'), 'status-ok') : badge('danger', t('extraction.failed'), 'status-error', { title: r.error ? t(`errors.${r.error}.title`, undefined, { fallback: r.error }) : undefined })),
        },
        { id: 'validation', width: '170px', label: t('done.col.validation'), render: validationBadge },
        { id: 'size', width: '90px', cls: 'vt-cell-num col-type', label: t('results.col.size'), render: (r) => (isWritten(r) ? fmtBytes(r.bytes_written) : '—') },
      ],
    });
    grid.el.style.height = `${Math.min(460, 52 * Math.max(3, total) + 42)}px`;
    append(
      clear(host),
      stepHeader(7, t(titleKey), t('done.subtitle', { count: written, size: fmtBytes(bytes), path: folder })),
      h(
        'div.row.mb',
        null,
        button(t('common.openFolder'), {
          variant: 'secondary',
          iconName: 'folder-open',
          onClick: () => showFolder(folder),
        }),
        button(t('done.newRecovery'), {
          variant: 'secondary',
          iconName: 'refresh',
          onClick: () => {
            state.wizard = newWizard();
            navigate('/recover/target');
          },
        }),
      ),
      failedCount ? failureList(failed, failedCount) : null,
      alertBox('info', t('done.honest.title'), t('done.honest.body')),
      h(
        'div.outcome-grid.mt',
        null,
        tiles.map(({ outcome, count }) =>
          h('div.outcome-tile', { dataset: { outcome } }, outcomeBadge(outcome), h('div.outcome-count', { text: fmtNumber(count) }), h('p.field-hint', { text: t(`outcome.${outcome}.desc`) })),
        ),
      ),
      card({ class: 'mt' }, [cardHeader(t('done.listTitle'), { iconName: 'file', sub: t('done.separateNote') }), grid.el]),
      card(null, [
        cardHeader(t('done.export.title'), { iconName: 'export', sub: t('done.export.sub') }),
        h('div.row', null, formatGroup, h('label.check', { for: 'mask-paths' }, mask, h('span', null, h('strong', { text: t('done.export.mask') }), ` — ${t('done.export.maskHint')}`))),
        h('div.tool-actions', null, exportBtn),
        h('div.evidence-report', null, h('strong', { text: t('settings.evidence.title') }), h('p.field-hint', { text: t('settings.evidence.body') }), h('div.tool-actions', null, v2Btn)),
      ]),
    );
    grid.reset();
    announce(t(titleKey));
    }).catch((e) => {
    if (host.isConnected) append(clear(host), errorPanel(e, { compact: true }));
  });
  return () => {
    if (grid) grid.destroy();
  };
}
