// Disk area: the frame (header and tabs) of every disk tool, and the SMART details tab: one card
// per physical disk with its verdict, the reason and next step behind every indicator, the
// ATA attribute table and a maintenance plan. The screen only reads; it changes nothing on a disk.

import { h, icon, button, clear, announce, ellipsis, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, fmtRelative, fmtDate, fmtList } from '../i18n.js';
import { api } from '../api.js';
import { state } from '../state.js';
import { pageHeader, card, alertBox, illustration, emptyState, spinner, errorPanel, kv, keyText, humanizeKey, healthBadge, healthTone, adviceList } from '../components/ui.js';

export const TABS = [
  { key: 'health', icon: 'disk-health', route: '#/health' },
  { key: 'surface', icon: 'heatmap', route: '#/health/surface' },
  { key: 'capacity', icon: 'gauge', route: '#/health/capacity' },
  { key: 'firmware', icon: 'chip', route: '#/health/firmware' },
  { key: 'image', icon: 'disk-image', route: '#/health/image' },
  { key: 'raid', icon: 'layers', route: '#/health/raid' },
];
const TAB_KEYS = new Set(TABS.map((x) => x.key));
export const OVERALL_RANK = { Danger: 0, Caution: 1, Unknown: 2, Ok: 3 };
const VERDICT_TONE = { Danger: 'danger', Caution: 'warn', Unknown: 'info', Ok: 'ok' };
const DASH = '—';

/** The anchor id of a device card: "dev-" and the device id without other than [A-Za-z0-9_]. */
export function deviceAnchor(deviceId) {
  return `dev-${String(deviceId || '').replace(/[^A-Za-z0-9_]/g, '')}`;
}

/** The media kind of a device for its maintenance plan. */
export function deviceMedia(device) {
  const d = device || {};
  if (d.media_type === 'SSD' || d.bus_type === 'NVMe') return 'ssd';
  if (d.media_type === 'HDD') return 'hdd';
  if (d.removable === true) return 'flash';
  return 'unknown';
}

/** A disk_health report in the detailed shape, for the fallback. */
export function wrapPlain(report) {
  return { report, explanations: [], attributes: [], sources: [], overall_reason_key: null, overall_action_key: null };
}

/** Reports sorted Danger, Caution, Unknown, Ok; equal ranks keep the core's order. */
export function sortReports(reports) {
  const rank = (r) => OVERALL_RANK[r && r.report && r.report.overall] ?? OVERALL_RANK.Unknown;
  return (reports || []).map((r, i) => [r, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([r]) => r);
}

const bare = (key) => String(key || '').replace(/^smart\./, '');

/** The raw value of the first supported indicator named smart.<name> or <name>, else null. */
export function indicatorRaw(indicators, name) {
  const hit = (indicators || []).find((i) => i && (i.key === `smart.${name}` || i.key === name));
  if (!hit || hit.supported === false || hit.raw === null || hit.raw === undefined) return null;
  const n = Number(hit.raw);
  return Number.isFinite(n) ? n : null;
}

/** The maintenance_advice inputs of one report; unknown values stay null. */
export function planInputs(detail) {
  const rep = (detail && detail.report) || {};
  const dev = rep.device || {};
  const ind = rep.indicators || [];
  const wear = indicatorRaw(ind, 'wear_level');
  return {
    media: deviceMedia(dev),
    overall: rep.overall && rep.overall !== 'Unknown' ? rep.overall : null,
    recovery_pending: false,
    trim_supported: typeof dev.trim_supported === 'boolean' ? dev.trim_supported : null,
    removable: typeof dev.removable === 'boolean' ? dev.removable : null,
    reallocated_sectors: indicatorRaw(ind, 'reallocated_sectors'),
    pending_sectors: indicatorRaw(ind, 'pending_sectors'),
    uncorrectable_errors: indicatorRaw(ind, 'uncorrectable'),
    ssd_percent_used: wear === null ? null : Math.max(0, Math.min(255, Math.round(wear))),
  };
}

/** The text of an attribute id: "194 · 0xC2". */
export function attrIdText(id) {
  const n = Number(id) || 0;
  return `${n} · 0x${n.toString(16).toUpperCase().padStart(2, '0')}`;
}

function recText(key) {
  if (has(key)) return t(key);
  if (has(`health.rec.${key}`)) return t(`health.rec.${key}`);
  if (String(key).startsWith('health.rec.')) return String(key).split('.').pop();
  return keyText(key);
}

const deviceName = (dev) => (dev && (dev.model || dev.device_id)) || DASH;

// ------------------------------------------------------------------ frame

export async function render(root, [tab], ctx) {
  const active = TAB_KEYS.has(tab) ? tab : 'health';
  const screen = h('div.screen', { dataset: { screen: 'health', tab: active } });
  root.appendChild(screen);
  const refresh = active === 'health' ? button(t('health.refresh'), { variant: 'secondary', iconName: 'refresh', attrs: { id: 'health-refresh' } }) : null;
  screen.appendChild(pageHeader({ title: t('drive.title'), subtitle: t(`drive.sub.${active}`), actions: refresh }));
  screen.appendChild(
    h(
      'nav.subnav',
      { 'aria-label': t('drive.tabsLabel') },
      TABS.map((x) => h('a.row', { href: x.route, 'aria-current': x.key === active ? 'page' : null, dataset: { tab: x.key } }, icon(x.icon, 16), h('span', { text: t(`drive.tabs.${x.key}`) }))),
    ),
  );
  const host = h('div.stack');
  screen.appendChild(host);
  if (active === 'image') return (await import('../panels/virtualtools.js')).renderImaging(host, ctx);
  if (active === 'raid') return (await import('../panels/virtualtools.js')).renderRaid(host, ctx);
  if (active === 'surface') return (await import('../panels/drivetools.js')).renderSurface(host, ctx);
  if (active === 'capacity') return (await import('../panels/drivetools.js')).renderCapacity(host, ctx);
  if (active === 'firmware') return (await import('../panels/drivetools.js')).renderFirmware(host, ctx);
  const load = () => loadHealth(host, refresh);
  refresh.addEventListener('click', load);
  load();
  return undefined;
}

async function loadHealth(host, refresh) {
  refresh.disabled = true;
  clear(host).appendChild(card(null, spinner(t('health.checking'))));
  let reports;
  try {
    reports = await api.diskHealthDetailed();
  } catch {
    try {
      reports = (await api.diskHealth()).map(wrapPlain);
    } catch (e) {
      clear(host).appendChild(errorPanel(e, { compact: true, onRetry: () => loadHealth(host, refresh) }));
      refresh.disabled = false;
      return;
    }
  }
  refresh.disabled = false;
  clear(host);
  if (!reports || !reports.length) {
    host.appendChild(card(null, emptyState('disk-health', t('health.noDevices'), t('health.noDevicesBody'), null, 'empty-health')));
    return;
  }
  const sorted = sortReports(reports);
  if (sorted[0].report.overall === 'Danger') host.appendChild(alertBox('danger', t('health.danger.title'), t('health.danger.body')));
  host.appendChild(overview(sorted));
  for (const r of sorted) host.appendChild(deviceCard(r));
  announce(t('health.summary', { count: sorted.length }));
}

function overview(reports) {
  return h(
    'div.device-overview',
    { role: 'list', 'aria-label': t('health.overview') },
    reports.map((r) => {
      const dev = r.report.device || {};
      const name = deviceName(dev);
      const line = [dev.bus_type, dev.capacity_bytes ? fmtBytes(dev.capacity_bytes) : null].filter(Boolean).join(' · ');
      // The list's items hold the buttons: a button keeps its own role.
      return h('div.device-item', { role: 'listitem' }, h(
        'button.device-tile',
        {
          type: 'button',
          class: `tone-${healthTone(r.report.overall)}`,
          on: {
            click: () => {
              const title = document.getElementById(deviceAnchor(dev.device_id));
              if (!title) return;
              title.scrollIntoView({ behavior: 'smooth', block: 'start' });
              title.focus({ preventScroll: true });
            },
          },
        },
        h('strong', { title: name }, ellipsis(name)),
        line ? h('div.device-meta', { text: line }) : null,
        healthBadge(r.report.overall),
      ));
    }),
  );
}

// ------------------------------------------------------------ device card

function explanationOf(detail, key) {
  const ex = detail.explanations || [];
  return ex.find((e) => e.key === key) || ex.find((e) => e.key === `smart.${key}`) || ex.find((e) => bare(e.key) === bare(key)) || null;
}

function deviceCard(detail) {
  const rep = detail.report;
  const dev = rep.device || {};
  const name = deviceName(dev);
  const overall = VERDICT_TONE[rep.overall] ? rep.overall : 'Unknown';
  const headIcon = dev.media_type === 'SSD' || dev.bus_type === 'NVMe' ? 'drive-ssd' : dev.removable ? 'usb' : 'drive';
  const anchor = deviceAnchor(dev.device_id);
  const meta = [dev.bus_type, dev.media_type, dev.capacity_bytes ? fmtBytes(dev.capacity_bytes) : null].filter(Boolean);
  if (dev.serial_masked) meta.push(`${t('health.device.serial')} ${dev.serial_masked}`);

  let verdictBody;
  if (detail.overall_reason_key) {
    verdictBody = h('div', null, h('p', { text: keyText(detail.overall_reason_key) }));
    if (detail.overall_action_key && detail.overall_action_key !== 'action.none')
      verdictBody.appendChild(h('p', null, h('strong', { text: t('health.detail.nextStep') }), ' ', keyText(detail.overall_action_key)));
  } else {
    verdictBody = t(`health.advice.${overall}.body`);
  }

  const rows = [];
  const naRows = [];
  for (const ind of rep.indicators || []) {
    const ex = explanationOf(detail, ind.key);
    const na = ind.applicable === false || (ex && ex.applicable === false);
    (na ? naRows : rows).push(indicatorRow(ind, ex, na));
  }
  const table = (caption, list) =>
    h(
      'table.ind-table',
      null,
      h('caption.sr-only', { text: caption }),
      h('thead', null, h('tr', null, ['indicator', 'value', 'status'].map((c) => h('th', { scope: 'col', text: t(`health.col.${c}`) })))),
      h('tbody', null, list),
    );
  const mainRows = rows.length ? rows : [h('tr', null, h('td', { colSpan: 3 }, illustration('empty-health', 'illus-sm'), h('p', { text: t('health.noIndicators') })))];

  const planHost = h('div.plan-host', null, spinner(t('health.detail.planLoading')));
  api.maintenanceAdvice(planInputs(detail)).then(
    (advice) => {
      clear(planHost).appendChild(adviceList(advice, { label: t('health.detail.planFor', { name }) }) || h('p', { text: DASH }));
    },
    () => clear(planHost).appendChild(h('p', { text: t('health.detail.planUnavailable') })),
  );

  let attrs = null;
  if ((detail.attributes || []).length) {
    attrs = h('details', null, h('summary', { text: t('smartTable.title', { count: detail.attributes.length }) }), attributeTable(detail.attributes, name));
  } else if (dev.bus_type === 'SATA' && !(state.settings && state.settings.advancedSmart)) {
    attrs = alertBox('info', null, t('health.detail.advancedHint'), {
      actions: h('a.btn.btn-secondary.btn-sm', { href: '#/settings' }, icon('settings', 16), h('span', { text: t('health.detail.openSettings') })),
    });
  }

  const sources = (detail.sources || []).map((s) => {
    const key = `healthSource.${String(s).replace(/\./g, '_')}`;
    return has(key) ? t(key) : String(s);
  });
  const yesNo = (v) => (v === true ? t('common.yes') : v === false ? t('common.no') : t('common.unknown'));

  return h(
    'section.card.device-card',
    { class: `tone-${healthTone(rep.overall)}`, 'aria-labelledby': anchor },
    h(
      'div.device-head',
      null,
      icon(headIcon, 24),
      h('div', { style: { flex: '1', minWidth: '0' } }, h('h2.device-title', { id: anchor, tabindex: '-1', text: name }), meta.length ? h('div.device-meta', { text: meta.join(' · ') }) : null),
      h(
        'div.device-status',
        null,
        healthBadge(rep.overall),
        h('div.device-meta', { title: fmtDate(rep.checked_at), text: t('health.lastChecked', { time: fmtRelative(rep.checked_at) }) }),
      ),
    ),
    h(
      'div.device-body.stack',
      null,
      alertBox(VERDICT_TONE[overall], t(`health.advice.${overall}.title`), verdictBody),
      (rep.recommendations || []).length
        ? h('ul.reasons', { style: { listStyle: 'none', paddingLeft: '0' } }, rep.recommendations.map((k) => h('li.row', { style: { flexWrap: 'nowrap', alignItems: 'flex-start' } }, icon('chevron-right', 14), h('span', { text: recText(k) }))))
        : null,
      table(t('health.indicatorsFor', { name }), mainRows),
      naRows.length
        ? h(
            'details',
            null,
            h('summary', { text: t('health.na.summary', { count: naRows.length }) }),
            h('p.field-hint', { text: t(dev.bus_type === 'NVMe' ? 'health.na.nvme' : 'health.na.ata') }),
            table(t('health.na.summary', { count: naRows.length }), naRows),
          )
        : null,
      attrs,
      h('h3', { text: t('health.detail.plan') }),
      h('p.field-hint', { text: t('health.detail.planNote') }),
      planHost,
      sources.length ? h('p.field-hint', { text: t('health.detail.sources', { list: fmtList(sources) }) }) : null,
      h(
        'details',
        null,
        h('summary', { text: t('health.device.more') }),
        kv([
          [t('health.device.id'), dev.device_id || DASH],
          [t('health.device.removable'), yesNo(dev.removable)],
          [t('health.device.trim'), yesNo(dev.trim_supported)],
          [t('health.device.partitions'), fmtNumber(Array.isArray(dev.partitions) ? dev.partitions.length : 0)],
        ]),
      ),
    ),
  );
}

function indicatorRow(ind, ex, na) {
  const key = `smart.${bare(ind.key)}`;
  const nameCell = h('td', null, h('strong', { text: has(`${key}.name`) ? t(`${key}.name`) : humanizeKey(ind.key) }));
  if (has(`${key}.desc`)) nameCell.appendChild(h('div.ind-desc', { text: t(`${key}.desc`) }));
  if (ex) {
    nameCell.appendChild(h('div.ind-why', { text: keyText(ex.reason_key) }));
    if (ex.action_key && ex.action_key !== 'action.none') nameCell.appendChild(h('div.ind-why.row', null, icon('arrow-right', 14), h('span', { text: keyText(ex.action_key) })));
  }
  let value;
  if (ind.supported !== false) value = ind.value !== null && ind.value !== undefined ? String(ind.value) : ind.raw !== null && ind.raw !== undefined ? fmtNumber(Number(ind.raw)) : DASH;
  else if (na) value = t('health.notApplicable');
  else if (ex && ex.reason_key === 'explain.needs_advanced_smart') value = t('health.needsAdvanced');
  else value = t('health.notReported');
  const status = h('td');
  if (na) status.appendChild(badge('neutral', t('health.notApplicable'), 'status-skip'));
  else status.appendChild(healthBadge(ind.supported !== false ? ind.status : 'Unknown'));
  if (ex && ex.informational) status.appendChild(h('div.ind-desc', { text: t('health.detail.informational') }));
  return h('tr', { class: na ? 'is-na' : null, dataset: { indicator: ind.key } }, nameCell, h('td', { text: value }), status);
}

function attributeTable(attributes, name) {
  const cols = ['id', 'name', 'current', 'worst', 'threshold', 'raw', 'type', 'status'];
  const numeric = new Set(['current', 'worst', 'threshold', 'raw']);
  const statusOf = (a) => {
    if (a.failing_now) return badge('danger', t('smartTable.failingNow'), 'status-error');
    if (a.failed_in_past) return badge('warn', t('smartTable.failedPast'), 'status-warning');
    if (a.threshold === null || a.threshold === undefined || a.threshold === 0) return badge('neutral', t('smartTable.noThreshold'), 'status-skip');
    return badge('ok', t('smartTable.ok'), 'status-ok');
  };
  const nameOf = (a) => (a.name_key && has(a.name_key) ? t(a.name_key) : humanizeKey(a.name_key || ''));
  const num = (v) => (v === null || v === undefined ? DASH : fmtNumber(Number(v)));
  return h(
    'div.attr-scroll',
    { tabindex: '0', role: 'region', 'aria-label': t('smartTable.title', { count: attributes.length }) },
    h(
      'table.attr-table',
      null,
      h('caption.sr-only', { text: t('smartTable.caption', { name }) }),
      h('thead', null, h('tr', null, cols.map((c) => h('th', { scope: 'col', style: numeric.has(c) ? { textAlign: 'right' } : null, text: t(`smartTable.col.${c}`) })))),
      h(
        'tbody',
        null,
        attributes.map((a) =>
          h(
            'tr',
            null,
            h('td', null, h('code', { text: attrIdText(a.id) })),
            h('td', { text: nameOf(a) }),
            h('td', { style: { textAlign: 'right' }, text: num(a.current) }),
            h('td', { style: { textAlign: 'right' }, text: num(a.worst) }),
            h('td', { style: { textAlign: 'right' }, text: num(a.threshold) }),
            h('td', { style: { textAlign: 'right' }, text: a.raw === null || a.raw === undefined ? DASH : String(a.raw) }),
            h('td', { text: t(a.prefail ? 'smartTable.prefail' : 'smartTable.oldage') }),
            h('td', null, statusOf(a)),
          ),
        ),
      ),
    ),
  );
}
