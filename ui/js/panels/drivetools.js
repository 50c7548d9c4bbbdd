// Three read-only tabs of the disk area: the surface read scan (a job with a heat map of read
// latency and the unreadable areas), the fake-capacity check (an estimate by reading only, never
// a write test) and the firmware advisories (an offline lookup; nothing is downloaded or run).
// Also the "image first" link; the drive picker these tabs share is components/drive-picker.js.

import { h, icon, button, clear, toast, announce, badge } from '../dom.js';
import { t, getLocale, fmtBytes, fmtNumber, fmtDuration } from '../i18n.js';
import { api } from '../api.js';
import { state, registerJob, getJob, jobFailure } from '../state.js';
import { card, cardHeader, alertBox, spinner, errorPanel, errorTitle, emptyState, kv, keyText, jobStateBadge, adviceList, targetName } from '../components/ui.js';
import { relaunchButton } from '../admin.js';
import { statTile } from '../components/progress.js';
import { baseName } from '../wizard.js';
import { targetPicker, imageTarget, initialTarget } from '../components/drive-picker.js';
import { byteProgressCard } from '../components/byte-progress.js';

export { targetPicker, imageTarget, initialTarget };

export const MEDIA_KINDS = ['hdd', 'ssd', 'flash', 'unknown'];
export const BUCKETS = ['lt_5ms', 'lt_20ms', 'lt_50ms', 'lt_150ms', 'lt_500ms', 'ge_500ms'];
export const CELL_ERROR = 6;
export const CELL_UNSAMPLED = 255;
export const HEATMAP_MAX_COLUMNS = 64;
export const AREAS_SHOWN = 50;
export const SAMPLE_STRIDE = 16;
export const TIME_LIMITS = [0, 300, 900, 3600];
const DEFAULT_TIME_LIMIT = 900;
const SURFACE_TICK_MS = 1000;
const DASH = '—';

const VERDICT_STYLE = {
  no_evidence_of_fake: ['ok', 'status-ok'],
  suspicious: ['warn', 'status-warning'],
  likely_fake: ['danger', 'status-error'],
  inconclusive: ['unknown', 'status-unknown'],
};
const FW_STATUS_STYLE = { affected: ['danger', 'status-error'], revision_unlisted: ['warn', 'status-unknown'], known_good: ['ok', 'status-ok'] };
const FW_SEVERITY_TONE = { medium: 'warn', high: 'danger', critical: 'danger' };

/** The media kind a target's risk flags suggest. */
export function mediaGuess(target) {
  const flags = (target && target.risk_flags) || [];
  if (flags.includes('removable_media')) return 'flash';
  if (flags.includes('solid_state_trim_likely')) return 'ssd';
  return 'unknown';
}

/** The start_surface_scan request of the form's choices (no block size: the core's default). */
export function surfaceRequest(target, { media, coverage, timeLimit }) {
  const req = { path: target.path, media };
  if (coverage === 'sample') req.stride = SAMPLE_STRIDE;
  if (Number(timeLimit) > 0) req.maxSeconds = Number(timeLimit);
  return req;
}

/** Heat-map class of a cell value. */
export function cellClass(v) {
  if (v === CELL_UNSAMPLED) return 'hm-none';
  if (v === CELL_ERROR) return 'hm-err';
  return `hm-${Math.min(Number(v) || 0, 5)}`;
}

export function heatmapColumns(cells) {
  return Math.min(HEATMAP_MAX_COLUMNS, cells);
}

/** A latency in microseconds as milliseconds: one fraction digit below 10 ms, none above. */
export function latencyText(us) {
  if (us === null || us === undefined) return DASH;
  const ms = Number(us) / 1000;
  return fmtNumber(ms, { style: 'unit', unit: 'millisecond', unitDisplay: 'short', maximumFractionDigits: Number(us) < 10000 ? 1 : 0 });
}

/** The firmware slots line: "#1 A (active), #2". */
export function slotsText(slots, activeSlot) {
  return (slots || [])
    .map((s) => {
      let text = `#${s.number}`;
      if (s.revision) text += ` ${s.revision}`;
      if (activeSlot !== null && activeSlot !== undefined && s.number === activeSlot) text += ` (${t('fw.active')})`;
      return text;
    })
    .join(', ');
}

/** The summary of an advisory for the locale, and whether it is the Korean one. */
export function advisorySummary(advisory, locale) {
  const en = advisory.summary_en || '';
  const ko = advisory.summary_ko || '';
  if (locale === 'ko') return ko ? { text: ko, korean: true } : { text: en, korean: false };
  return en ? { text: en, korean: false } : { text: ko, korean: true };
}

const elevationExtra = (e) => (e && e.code === 'TARGET_ACCESS_DENIED' && !(state.info && state.info.is_elevated) ? relaunchButton({ variant: 'primary' }) : null);
const honest = (iconName, text) => h('p.honest-note.row', { style: { flexWrap: 'nowrap', alignItems: 'flex-start' } }, icon(iconName, 16), h('span', { text }));
const mediaText = (kind) => t(`surfaceScan.mediaKind.${MEDIA_KINDS.includes(kind) ? kind : 'unknown'}`);

export function imagingCta(path) {
  return h(
    'a.btn.btn-primary.imaging-cta',
    {
      href: '#/health/image',
      on: {
        click: () => {
          state.imagingPreset = path || null;
          state.imagingJobId = null;
        },
      },
    },
    icon('disk-image', 18),
    h('span', { text: t('imaging.imageFirstCta') }),
  );
}

// ------------------------------------------------------------- surface scan

export function renderSurface(host, ctx) {
  let stop = () => {};
  const view = {
    form: () => {
      stop();
      stop = () => {};
      surfaceForm(host, view);
    },
    job: (job) => {
      stop();
      stop = surfaceJobView(host, view, job, ctx);
    },
  };
  const job = state.surfaceJobId ? getJob(state.surfaceJobId) : null;
  if (job) view.job(job);
  else view.form();
  return () => stop();
}

function surfaceForm(host, view) {
  clear(host);
  let target = null;
  const select = (id, options, value) => h('select.select', { id }, options.map(([v, text]) => h('option', { value: String(v), text, selected: String(v) === String(value) })));
  const media = select('sf-media', MEDIA_KINDS.map((k) => [k, mediaText(k)]), 'unknown');
  const coverage = select('sf-coverage', [['full', t('surfaceScan.cover.full')], ['sample', t('surfaceScan.cover.sample')]], 'sample');
  const limit = select('sf-limit', TIME_LIMITS.map((s) => [s, s === 0 ? t('surfaceScan.limit.none') : t('surfaceScan.limit.min', { n: s / 60 })]), DEFAULT_TIME_LIMIT);
  const ssdNote = h('div');
  const errHost = h('div');
  const start = button(t('surfaceScan.start'), { variant: 'primary', iconName: 'play', attrs: { id: 'sf-start' }, disabled: true });
  const drawSsdNote = () => {
    clear(ssdNote);
    if (media.value === 'ssd') ssdNote.appendChild(alertBox('info', t('surfaceScan.ssdNote.title'), t('surfaceScan.ssdNote.body')));
  };
  media.addEventListener('change', drawSsdNote);
  const picker = targetPicker({
    id: 'sf-target',
    onChange: (tg) => {
      target = tg;
      if (tg) media.value = mediaGuess(tg);
      drawSsdNote();
      start.disabled = !tg;
    },
  });
  const field = (id, label, control) => h('div.field', null, h('label.field-label', { for: id, text: label }), control);
  start.addEventListener('click', async function go() {
    if (!target) return;
    start.disabled = true;
    clear(errHost);
    const tg = target;
    try {
      const id = await api.startSurfaceScan(surfaceRequest(tg, { media: media.value, coverage: coverage.value, timeLimit: limit.value }));
      const entry = registerJob({ id, kind: 'surface', label: targetName(tg) || baseName(tg.path), targetPath: tg.path });
      entry.media = media.value;
      state.surfaceJobId = id;
      view.job(getJob(id));
    } catch (e) {
      start.disabled = false;
      errHost.appendChild(errorPanel(e, { compact: true, onRetry: go, extra: elevationExtra(e) }));
    }
  });
  host.append(
    card(null, [
      cardHeader(t('surfaceScan.title'), { iconName: 'heatmap', sub: t('surfaceScan.sub') }),
      h('div.tool-form', null, picker.el, field('sf-media', t('surfaceScan.media'), media), field('sf-coverage', t('surfaceScan.coverage'), coverage), field('sf-limit', t('surfaceScan.timeLimit'), limit)),
      honest('shield', t('surfaceScan.readOnlyNote')),
      honest('status-warning', t('surfaceScan.failingNote')),
      ssdNote,
      h('div.tool-actions', null, start),
    ]),
    errHost,
  );
  drawSsdNote();
}

function surfaceJobView(host, view, job, ctx) {
  clear(host);
  const resultHost = h('div.stack');
  const progress = byteProgressCard({
    job,
    title: t('surfaceScan.running'),
    iconName: 'heatmap',
    sub: `${job.label} · ${mediaText(job.media)}`,
    phase: { starting: t('phase.diagnosing'), running: t('phase.diagnosing') },
    valueText: t('phase.diagnosing'),
    stats: [
      { label: t('scan.bytesRead'), paint: (p) => p && { value: fmtBytes(p.bytes_done), sub: p.bytes_total ? t('scan.ofTotal', { total: fmtBytes(p.bytes_total) }) : '' } },
      { label: t('surfaceScan.unreadableBlocks'), paint: (p) => p && { value: fmtNumber(p.items_found || 0) } },
      { label: t('scan.readErrors'), paint: (p) => p && { value: fmtNumber(p.read_errors || 0) } },
    ],
    note: honest('status-info', t('surfaceScan.progressNote')),
    cancel: { id: 'sf-cancel', variant: 'secondary', title: t('surfaceScan.cancelTitle'), body: t('surfaceScan.cancelBody'), confirmLabel: t('surfaceScan.cancelYes') },
    tickMs: SURFACE_TICK_MS,
    hasReport: (j) => Boolean(j.snapshot && j.snapshot.surface),
    ended: (j) => surfaceResult(resultHost, view, j),
  });
  host.append(progress.el, resultHost);
  void ctx;
  return progress.stop;
}

function surfaceVerdict(r, targetPath) {
  if (r.abort_recommended) {
    const reason = t(`surfaceScan.abortReason.${r.abort_reason || 'error_rate'}`);
    return alertBox('danger', t('surfaceScan.verdict.abort.title'), t('surfaceScan.verdict.abort.body', { reason }), { actions: imagingCta(targetPath) });
  }
  if (r.unreadable_blocks > 0) return alertBox('danger', t('surfaceScan.verdict.bad.title', { count: r.unreadable_blocks }), t('surfaceScan.verdict.bad.body'));
  if ((r.slow_regions || []).length)
    return alertBox('warn', t('surfaceScan.verdict.slow.title', { count: r.slow_regions.length }), t(r.media === 'ssd' ? 'surfaceScan.verdict.slow.bodySsd' : 'surfaceScan.verdict.slow.body'));
  if (r.cancelled || r.time_limit_reached)
    return alertBox('info', t('surfaceScan.verdict.partial.title'), t(r.cancelled ? 'surfaceScan.verdict.partial.cancelled' : 'surfaceScan.verdict.partial.timeLimit'));
  return alertBox('ok', t('surfaceScan.verdict.clean.title'), t('surfaceScan.verdict.clean.body'));
}

function surfaceResult(host, view, job) {
  const snap = job.snapshot || {};
  const r = snap.surface;
  const newScan = button(t('surfaceScan.newScan'), {
    variant: 'secondary',
    iconName: 'refresh',
    attrs: { id: 'sf-new' },
    onClick: () => {
      state.surfaceJobId = null;
      view.form();
    },
  });
  if (!r) {
    if (job.state === 'failed') host.append(errorPanel(jobFailure(job), { compact: true }));
    else host.append(card(null, emptyState('heatmap', t('surfaceScan.noReport'))));
    host.append(h('div.tool-actions', null, newScan));
    return;
  }
  const exportBtn = button(t('surfaceScan.exportJson'), {
    variant: 'ghost',
    iconName: 'export',
    onClick: async () => {
      const p = await api.pickSavePath({ title: t('done.export.title'), defaultPath: 'vellarn-surface-report.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!p) return;
      try {
        toast(t('done.export.saved', { path: await api.exportReport({ jobId: job.id, format: 'json', destPath: p, maskPaths: true }) }), 'ok');
      } catch (e) {
        toast(errorTitle(e) || e.detail, 'danger');
      }
    },
  });
  const stride = Number(r.stride) || 1;
  const figure = (label, value, sub) => {
    const tile = statTile(label);
    tile.value.textContent = value;
    tile.sub.textContent = sub || '';
    return tile.el;
  };
  const areaKind = r.media === 'ssd' ? 'ssdSlow' : 'slow';
  host.append(
    card({ class: 'sf-result stack' }, [
      cardHeader(t('surfaceScan.resultTitle'), { iconName: 'heatmap', sub: `${job.label || r.source_id} · ${mediaText(r.media)}`, actions: jobStateBadge(job.state) }),
      surfaceVerdict(r, job.targetPath),
      ...(snap.warnings || []).map((w) => alertBox('warn', keyText(w, 'jobWarn'))),
      (r.recommendations || []).length ? h('ul.reasons', null, r.recommendations.map((k) => h('li', { text: keyText(k) }))) : null,
      ...(r.notes || []).map((n) => honest('status-info', keyText(n))),
      h(
        'div.stats',
        null,
        figure(t('surfaceScan.blocksRead'), fmtNumber(r.blocks_read), stride > 1 ? t('surfaceScan.strideSub', { n: fmtNumber(stride), total: fmtNumber(r.blocks_total) }) : t('scan.ofTotal', { total: fmtNumber(r.blocks_total) })),
        figure(t('surfaceScan.unreadableBlocks'), fmtNumber(r.unreadable_blocks), t('surfaceScan.blockSizeSub', { size: fmtBytes(r.block_size) })),
        figure(t('surfaceScan.latency'), latencyText(r.median_latency_us), t('surfaceScan.latencySub', { p99: latencyText(r.p99_latency_us), max: latencyText(r.max_latency_us) })),
        figure(t('scan.elapsed'), fmtDuration(r.elapsed_ms), fmtBytes(r.bytes_read)),
      ),
      h('div.tool-actions', null, newScan, exportBtn),
    ]),
    card({ class: 'stack' }, [
      cardHeader(t('surfaceScan.heatmapTitle'), { sub: t('surfaceScan.heatmapSub') }),
      heatmap(r),
      areaList('unreadable', r.unreadable || []),
      areaList(areaKind, (r.media === 'ssd' ? r.ssd_slow_read_regions : r.slow_regions) || []),
    ]),
  );
  if ((snap.advice || []).length)
    host.append(card(null, [cardHeader(t('surfaceScan.adviceTitle'), { iconName: 'shield', sub: t('advice.noActionTaken') }), adviceList(snap.advice, { label: t('surfaceScan.adviceTitle') })]));
  announce(t('surfaceScan.resultTitle'));
}

function bucketText(v) {
  if (v === CELL_UNSAMPLED) return t('surfaceScan.bucket.unsampled');
  if (v === CELL_ERROR) return t('surfaceScan.bucket.error');
  return t(`surfaceScan.bucket.${BUCKETS[Math.min(Number(v) || 0, 5)]}`);
}

function heatmap(r) {
  const cells = r.heatmap || [];
  if (!cells.length) return h('p.field-hint', { text: t('surfaceScan.noHeatmap') });
  const per = (Number(r.source_bytes) || 0) / cells.length;
  const bad = cells.filter((v) => v === CELL_ERROR).length;
  const slow = cells.filter((v) => v === 4 || v === 5).length;
  const grid = h(
    'div.heatmap',
    { role: 'img', 'aria-label': t('surfaceScan.heatmapAria', { cells: fmtNumber(cells.length), bad: fmtNumber(bad), slow: fmtNumber(slow) }), style: { '--hm-cols': String(heatmapColumns(cells.length)) } },
    cells.map((v, i) => h('span.hm-cell', { class: cellClass(v), title: `${t('surfaceScan.cellRange', { from: fmtBytes(i * per), to: fmtBytes((i + 1) * per) })} — ${bucketText(v)}` })),
  );
  const counts = r.buckets || {};
  const legendItem = (cls, text, n) => h('span.row', null, h('span.hm-cell', { class: cls }), h('span', { text: n === undefined ? text : `${text} (${fmtNumber(n)})` }));
  const legend = h(
    'div.heat-legend',
    { role: 'group', 'aria-label': t('surfaceScan.legend') },
    BUCKETS.map((b, i) => legendItem(`hm-${i}`, t(`surfaceScan.bucket.${b}`), counts[b] || 0)),
    legendItem('hm-err', t('surfaceScan.bucket.error'), counts.error || 0),
    legendItem('hm-none', t('surfaceScan.bucket.unsampled')),
  );
  return h('div.stack', null, grid, legend, h('p.field-hint', { text: t('surfaceScan.heatmapHint', { size: fmtBytes(per) }) }));
}

function areaList(kind, areas) {
  if (!areas.length) return null;
  const shown = areas.slice(0, AREAS_SHOWN);
  return h(
    'div.range-list',
    { dataset: { areas: kind } },
    h('h3', { text: t(`surfaceScan.${kind}Title`, { count: areas.length }) }),
    h(
      'ul.reasons',
      null,
      shown.map((a) =>
        h(
          'li',
          null,
          h('code', { text: String(a.offset) }),
          ' ',
          h('span', { text: t('surfaceScan.rangeText', { from: fmtBytes(a.offset), size: fmtBytes(a.length) }) }),
          a.median_latency_us !== undefined && a.median_latency_us !== null
            ? h('span.field-hint', { text: ` · ${t('surfaceScan.slowText', { ms: latencyText(a.median_latency_us), factor: fmtNumber(a.factor ?? 0, { maximumFractionDigits: 1 }) })}` })
            : null,
        ),
      ),
    ),
    areas.length > AREAS_SHOWN ? h('p.field-hint', { text: t('surfaceScan.more', { count: areas.length - AREAS_SHOWN }) }) : null,
  );
}

// ---------------------------------------------------------- capacity check

export async function renderCapacity(host) {
  let target = null;
  const result = h('div.stack', { id: 'cap-result-host' });
  const run = button(t('capacityCheck.run'), { variant: 'primary', iconName: 'gauge', attrs: { id: 'cap-run' }, disabled: true });
  const picker = targetPicker({
    id: 'cap-target',
    onChange: (tg) => {
      target = tg;
      run.disabled = !tg;
    },
  });
  run.addEventListener('click', async function go() {
    if (!target) return;
    const tg = target;
    run.disabled = true;
    clear(result).appendChild(card(null, spinner(t('capacityCheck.checking'))));
    let report;
    try {
      report = await api.checkCapacity(tg.path);
    } catch (e) {
      clear(result).appendChild(errorPanel(e, { compact: true, onRetry: go, extra: elevationExtra(e) }));
      run.disabled = false;
      return;
    }
    run.disabled = false;
    clear(result);
    capacityResult(result, tg, report);
  });
  host.append(
    card(null, [
      cardHeader(t('capacityCheck.title'), { iconName: 'gauge', sub: t('capacityCheck.sub') }),
      h('div.tool-form', null, picker.el),
      honest('status-info', t('capacityCheck.howNote')),
      honest('shield', t('capacityCheck.readOnlyNote')),
      h('div.tool-actions', null, run),
    ]),
    result,
  );
  await picker.ready;
}

function capacityResult(host, target, r) {
  const verdict = VERDICT_STYLE[r.verdict] ? r.verdict : 'inconclusive';
  const [tone, ic] = VERDICT_STYLE[verdict];
  const level = ['High', 'Medium', 'Low'].includes(r.confidence) ? r.confidence : 'Unknown';
  const sizes = [['reported', r.reported_bytes, false]];
  if (r.declared_fs_bytes !== null && r.declared_fs_bytes !== undefined) sizes.push(['declared', r.declared_fs_bytes, false]);
  if (r.suspected_real_bytes !== null && r.suspected_real_bytes !== undefined) sizes.push(['suspected', r.suspected_real_bytes, true]);
  const largest = Math.max(1, ...sizes.map(([, v]) => Number(v) || 0));
  const bars = sizes.map(([key, v, suspect]) => {
    const width = Math.max(1, ((Number(v) || 0) / largest) * 100).toFixed(1);
    return h(
      'div.cap-bar',
      { class: suspect ? 'is-suspect' : null, dataset: { size: key } },
      h('span', { text: t(`capacityCheck.${key}`) }),
      h('div.bar', null, h('div.bar-fill', { style: { width: `${width}%` } })),
      h('strong', { text: fmtBytes(v) }),
    );
  });
  const evidence = r.evidence || [];
  const title = t(`capacityCheck.verdict.${verdict}.title`);
  const adviceHost = h('div', null, spinner());
  host.append(
    card({ class: 'cap-result stack' }, [
      h(
        'div.verdict',
        { class: `tone-${tone}`, dataset: { verdict }, style: { alignItems: 'flex-start' } },
        icon(ic, 24),
        h(
          'div.stack',
          { style: { flex: '1', minWidth: '0' } },
          h('h3', { text: title }),
          h('p', { text: t(`capacityCheck.verdict.${verdict}.body`) }),
          h('div.row', null, badge(tone, title, ic), h('span.tag', { text: t('capacityCheck.confidence', { level: t(`confidence.${level}`) }) })),
        ),
      ),
      h('h3', { text: t('capacityCheck.sizes') }),
      h('div.cap-bars', null, bars),
      h('h3', { text: t('capacityCheck.evidence') }),
      evidence.length ? h('ul.reasons', null, evidence.map((e) => h('li', { text: keyText(e, 'evidence') }))) : h('p', { text: t('capacityCheck.noEvidence') }),
      h('p.field-hint', { text: t('capacityCheck.samples', { samples: fmtNumber(r.samples_read), errors: fmtNumber(r.read_errors) }) }),
      r.cancelled ? h('p.field-hint', { text: t('capacityCheck.cancelled') }) : null,
      alertBox(
        'warn',
        t('capacityCheck.disclaimerTitle'),
        h(
          'div',
          null,
          h('p', { text: keyText(r.disclaimer || 'capacity.heuristic_only_no_destructive_write_test') }),
          (r.recommendations || []).length ? h('ul.reasons', null, r.recommendations.map((k) => h('li', { text: keyText(k) }))) : null,
        ),
      ),
    ]),
    card(null, [cardHeader(t('surfaceScan.adviceTitle'), { iconName: 'shield', sub: t('advice.noActionTaken') }), adviceHost]),
  );
  const flags = target.risk_flags || [];
  api
    .maintenanceAdvice({
      path: target.path,
      media: mediaGuess(target),
      removable: flags.includes('removable_media') ? true : null,
      capacity: { verdict: r.verdict, suspected_real_bytes: r.suspected_real_bytes ?? null },
    })
    .then(
      (advice) => clear(adviceHost).appendChild(adviceList(advice, { label: t('surfaceScan.adviceTitle') }) || h('p', { text: DASH })),
      () => clear(adviceHost).appendChild(h('p', { text: t('health.detail.planUnavailable') })),
    );
  announce(title);
}

// -------------------------------------------------------------- firmware

export function renderFirmware(host) {
  clear(host);
  const list = h('div.stack', { id: 'fw-list' }, card(null, spinner(t('fw.loading'))));
  host.append(alertBox('info', t('fw.backupFirst.title'), t('fw.backupFirst.body')), honest('shield', t('fw.lookupOnly')), list);
  api.firmwareReports().then(
    (reports) => {
      clear(list);
      if (!reports || !reports.length) {
        list.append(card(null, emptyState('chip', t('fw.empty'), t('fw.emptyBody'))), alertBox('warn', null, keyText('firmware.advisory.absence_is_not_up_to_date')));
        return;
      }
      reports.forEach((r, i) => list.appendChild(firmwareCard(r, i)));
      announce(t('fw.summary', { count: reports.length }));
    },
    (e) => clear(list).appendChild(errorPanel(e, { compact: true, onRetry: () => renderFirmware(host) })),
  );
}

async function copyAddress(address) {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(address);
    toast(t('common.copied'), 'ok');
  } catch {
    toast(t('common.copyFailed'), 'warn');
  }
}

function addressRow(address) {
  return h(
    'div.url-row.row',
    null,
    h('code.wrap', { text: address }),
    button(t('common.copyLink'), { variant: 'ghost', iconName: 'copy', attrs: { class: 'btn btn-ghost btn-sm' }, onClick: () => copyAddress(address) }),
  );
}

function firmwareCard(r, index) {
  const info = r.info || {};
  const advisories = r.advisories || [];
  const locale = getLocale();
  const headBadge = advisories.some((a) => a.status === 'affected')
    ? badge('danger', t('fw.status.affected'), 'status-error')
    : advisories.length
      ? badge('warn', t('fw.checkWithVendor'), 'status-warning')
      : badge('neutral', t('fw.noneKnown.badge'), 'status-skip');
  const sub = [info.bus_type, info.serial_masked ? `${t('health.device.serial')} ${info.serial_masked}` : null].filter(Boolean).join(' · ');
  const yesNo = (v) => (v === true ? t('common.yes') : v === false ? t('common.no') : t('common.unknown'));
  const pairs = [
    [t('fw.currentRevision'), info.current_revision ? h('code', { text: info.current_revision }) : DASH],
    [t('fw.supportsUpdate'), yesNo(info.supports_update)],
  ];
  if ((info.slots || []).length) pairs.push([t('fw.slots'), slotsText(info.slots, info.active_slot)]);
  const advisoryEl = (a) => {
    const [stTone, stIcon] = FW_STATUS_STYLE[a.status] || FW_STATUS_STYLE.revision_unlisted;
    const status = FW_STATUS_STYLE[a.status] ? a.status : 'revision_unlisted';
    const severity = FW_SEVERITY_TONE[a.severity] ? a.severity : 'medium';
    const summary = advisorySummary(a, locale);
    return h(
      'div.fw-advisory',
      { dataset: { advisory: a.advisory_id } },
      h('div.row', null, badge(stTone, t(`fw.status.${status}`), stIcon), badge(FW_SEVERITY_TONE[severity], t(`fw.severity.${severity}`), severity === 'medium' ? 'status-warning' : 'status-error')),
      h('p', { text: summary.text, lang: summary.korean ? 'ko' : 'en' }),
      locale !== 'ko' && locale !== 'en' ? h('p.field-hint', { text: t('fw.summaryEnglish') }) : null,
      kv([
        [t('fw.currentRevision'), a.current_revision || DASH],
        [t('fw.fixedRevision'), a.fixed_revision || t('fw.fixedUnknown')],
        [t('fw.checkedAt'), a.checked_at],
      ]),
      (a.sources || []).length ? h('div', null, h('strong', { text: t('fw.sources') }), a.sources.map(addressRow)) : null,
    );
  };
  const tool = r.vendor_tool;
  return card({ class: 'fw-card' }, [
    cardHeader(info.model || info.device_id || DASH, { iconName: 'chip', id: `fw-${index}`, sub: sub || null, actions: headBadge }),
    kv(pairs),
    r.advisory_db_error ? alertBox('warn', t('fw.dbError'), r.advisory_db_error) : null,
    h('h3', { text: t('fw.advisories', { count: advisories.length }) }),
    advisories.length ? h('div', null, advisories.map(advisoryEl)) : h('p', { text: t('fw.noneKnown.body') }),
    alertBox('warn', null, keyText(r.disclaimer_key || 'firmware.advisory.absence_is_not_up_to_date')),
    h('h3', { text: t('fw.vendorTool') }),
    tool
      ? h(
          'div',
          null,
          h('strong', { text: tool.name }),
          addressRow(tool.official_url),
          h('p', { text: t(tool.updates_firmware ? 'fw.toolUpdates' : 'fw.toolDiagnosticsOnly') }),
          h('p.field-hint', { text: t('fw.openYourself') }),
        )
      : h('p', { text: t('fw.noTool') }),
  ]);
}
