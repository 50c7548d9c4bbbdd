// Page components, the error panel and the mappings from the core's codes
// and enumerations to texts, tones and icons.

import { h, icon, badge, button } from '../dom.js';
import { t, has, fmtNumber, fmtBytes } from '../i18n.js';

// ---------------------------------------------------------------- constants

// The page's copies of core tables live in a module of their own, free of the DOM.
import { SAFE_RETRY, KINDS, EXT, CATEGORY, CATEGORIES, IMAGE_EXTENSIONS, RISK_TONE } from '../tables.js';

export { SAFE_RETRY, KINDS, EXT, CATEGORY, CATEGORIES, IMAGE_EXTENSIONS, RISK_TONE };

const BYTE_VALUED_KEYS = new Set(['capacity.suspected_real_bytes', 'address_wraparound_period', 'unreadable_or_blank_beyond']);
const VERDICT_ALIASES = {
  likelyfake: 'likely_fake',
  suspicious: 'suspicious',
  inconclusive: 'inconclusive',
  noevidenceoffake: 'no_evidence_of_fake',
};

// --------------------------------------------------------- page components

export function pageHeader({ title, subtitle, actions, eyebrow } = {}) {
  return h(
    'header.page-header',
    null,
    h(
      'div.page-header-text',
      null,
      eyebrow ? h('div.eyebrow', { text: eyebrow }) : null,
      h('h1.page-title', { tabindex: '-1', 'data-page-title': '', text: title || '' }),
      subtitle ? h('p.page-subtitle', { text: subtitle }) : null,
    ),
    actions ? h('div.page-actions', null, actions) : null,
  );
}

export function card(props, children) {
  return h('section.card', props || null, children);
}

export function cardHeader(title, { iconName, actions, level = 'h2', sub, id } = {}) {
  return h(
    'div.card-header',
    null,
    iconName ? h('div.card-icon', null, icon(iconName, 20)) : null,
    h(
      'div.card-header-text',
      null,
      h(`${level}.card-title`, { id, text: title }),
      sub ? h('p.card-sub', { text: sub }) : null,
    ),
    actions ? h('div.card-actions', null, actions) : null,
  );
}

export function alertBox(tone, title, body, { actions, iconName } = {}) {
  const defIcon = { ok: 'status-ok', warn: 'status-warning', danger: 'status-error', info: 'status-info' }[tone] || 'status-info';
  return h(
    'div.alert',
    { class: `alert-${tone}`, role: tone === 'danger' ? 'alert' : 'note' },
    h('div.alert-icon', null, icon(iconName || defIcon, 22)),
    h(
      'div.alert-content',
      null,
      title ? h('strong.alert-title', { text: title }) : null,
      body instanceof Node ? body : body ? h('p', { text: body }) : null,
      actions ? h('div.alert-actions', null, actions) : null,
    ),
  );
}

export function illustration(name, cls) {
  return h(
    'div.illus',
    { class: cls, 'aria-hidden': 'true' },
    h('img', { src: `assets/illustrations/${name}.webp`, width: '360', height: '240', alt: '', loading: 'lazy', decoding: 'async' }),
  );
}

export function emptyState(iconName, title, body, action, illustrationName) {
  return h(
    'div.empty',
    null,
    illustrationName ? illustration(illustrationName) : h('div.empty-icon', null, icon(iconName || 'info', 32)),
    h('p.empty-title', { text: title }),
    body ? h('p.empty-body', { text: body }) : null,
    action || null,
  );
}

export function spinner(label) {
  return h('div.loading', { role: 'status' }, h('span.spinner', { 'aria-hidden': 'true' }), h('span', { text: label || t('common.loading') }));
}

export function kv(pairs) {
  const dl = h('dl.kv');
  for (const p of pairs || []) {
    if (!p || p.length === 0) continue;
    const [label, value] = p;
    dl.appendChild(h('dt', { text: label }));
    dl.appendChild(
      h('dd', null, value instanceof Node ? value : value === null || value === undefined ? '—' : String(value)),
    );
  }
  return dl;
}

export function tk(key, raw) {
  if (has(key)) return t(key);
  if (raw !== undefined && raw !== null) return String(raw);
  const segs = String(key).split('.');
  return segs[segs.length - 1];
}

export function count(n) {
  return fmtNumber(n);
}

// -------------------------------------------------------------- error panel

/** The code whose texts and retry rule apply: a code without texts counts as INTERNAL. */
export function effectiveCode(code) {
  const c = typeof code === 'string' && code ? code : 'INTERNAL';
  return has(`errors.${c}.title`) ? c : 'INTERNAL';
}

/** Whether the panel may offer Retry for a code; decided on the same code as its texts. */
export function retrySafe(code) {
  return SAFE_RETRY.has(effectiveCode(code));
}

/** The title text of an error, for toasts. */
// A source path that names nothing comes as a read error of the source; it gets its own texts,
// never the advice for a failing disk.
const SOURCE_NOT_FOUND = 'source_not_found';

function textCodeOf(err) {
  const detail = err && typeof err.detail === 'string' ? err.detail : '';
  if (err && err.code === 'SOURCE_READ_ERROR' && detail.startsWith(SOURCE_NOT_FOUND)) return 'SOURCE_NOT_FOUND';
  return effectiveCode(err && err.code);
}

export function errorTitle(err) {
  return t(`errors.${textCodeOf(err)}.title`);
}

// Where the core says an error happened, as it writes it itself: "open '/a/b.jpg'; read '/a'".
export function errorWhere(error) {
  const context = error && Array.isArray(error.context) ? error.context : [];
  return context
    .filter((c) => c && c.operation)
    .map((c) => (c.path ? `${c.operation} '${c.path}'` : String(c.operation)))
    .join('; ');
}

export function errorPanel(error, { onRetry, onBack, backLabel, compact = false, bare = false, extra } = {}) {
  const code = error && typeof error.code === 'string' && error.code ? error.code : 'INTERNAL';
  const textCode = textCodeOf(error);
  const detail = error && error.detail !== null && error.detail !== undefined ? String(error.detail) : '';
  const where = errorWhere(error);
  const safe = retrySafe(code);
  const retry = onRetry && safe;
  const titleId = `err-${Math.random().toString(36).slice(2, 8)}`;

  const buttons = [];
  if (onBack) {
    buttons.push(
      button(backLabel || t('common.back'), { variant: retry ? 'secondary' : 'primary', iconName: 'arrow-left', onClick: onBack }),
    );
  }
  if (retry) buttons.push(button(t('common.retry'), { variant: 'primary', iconName: 'refresh', onClick: onRetry }));
  if (extra) buttons.push(...(Array.isArray(extra) ? extra : [extra]));

  const details = h(
    'details.error-details',
    null,
    h('summary', { text: t('error.details') }),
    kv([
      [t('error.code'), h('code', { text: code })],
      detail ? [t('error.detail'), h('span.wrap', { text: detail })] : null,
      where ? [t('error.where'), h('span.wrap', { text: where })] : null,
    ]),
  );

  // A bare panel sits inside a dialog that already shows the title and icon.
  return h(
    'section.error-panel',
    { class: [compact ? 'error-compact' : null, bare ? 'error-bare' : null].filter(Boolean), role: 'alert', 'aria-labelledby': bare ? null : titleId, 'aria-label': bare ? t(`errors.${textCode}.title`) : null },
    bare ? null : h('div.error-icon', null, icon(code === 'CANCELLED_BY_USER' ? 'status-info' : 'status-error', compact ? 28 : 40)),
    bare ? null : h('h2.error-title', { id: titleId, tabindex: '-1', text: t(`errors.${textCode}.title`) }),
    h('div.error-section', null, h('h3', { text: t('error.whatHappened') }), h('p', { text: t(`errors.${textCode}.body`) })),
    h('div.error-section.error-next', null, h('h3', { text: t('error.nextStep') }), h('p', { text: t(`errors.${textCode}.action`) })),
    // The full-page panel explains a missing Retry even where none was asked for.
    (onRetry || !compact) && !safe ? h('p.error-noretry', null, icon('status-warning', 16), h('span', { text: t('error.retryUnsafe') })) : null,
    details,
    buttons.length ? h('div.error-actions', null, buttons) : null,
  );
}

// ---------------------------------------------------------- domain mappings

export function typeIcon(kind) {
  return CATEGORY[kind] || 'other';
}

export function typeLabel(kind) {
  if (kind === 'unknown') return t('fileType.unknown');
  if (!kind) return '?';
  return (EXT[kind] || kind).toUpperCase();
}

export function displayName(c) {
  if (c && c.original_name) return c.original_name;
  const id = String((c && c.candidate_id) || '').replace(/[^A-Za-z0-9]/g, '');
  const kind = c && c.detected_type;
  const ext = kind && kind !== 'unknown' && EXT[kind] ? EXT[kind] : 'bin';
  return `recovered_${id}.${ext}`;
}

const FS_NAMES = {
  Ntfs: 'NTFS',
  Fat12: 'FAT12',
  Fat16: 'FAT16',
  Fat32: 'FAT32',
  ExFat: 'exFAT',
  HfsPlus: 'HFS+',
  Ext2: 'ext2',
  Ext3: 'ext3',
  Ext4: 'ext4',
  Iso9660: 'ISO 9660',
  Udf: 'UDF',
  Refs: 'ReFS',
};

export function fsLabel(fs) {
  if (fs === null || fs === undefined) return t('common.unknown');
  if (typeof fs === 'object' && typeof fs.Other === 'string') return fs.Other;
  if (typeof fs === 'string' && FS_NAMES[fs]) return FS_NAMES[fs];
  return t('fs.unknown');
}

export function confidenceBadge(confidence, reasons) {
  const map = {
    High: ['ok', 'status-verified'],
    Medium: ['info', 'status-ok'],
    Low: ['warn', 'status-warning'],
  };
  const [tone, ic] = map[confidence] || ['unknown', 'status-unknown'];
  const level = map[confidence] ? confidence : 'Unknown';
  const title =
    reasons && reasons.length
      ? [t('confidence.reasonsTitle'), ...reasons.map((r) => `• ${reasonLabel(r)}`)].join('\n')
      : undefined;
  return badge(tone, t(`confidence.${level}`), ic, { title });
}

/** A found file's confidence, or, while its content check is still to come, that check. */
export function candidateConfidenceBadge(c) {
  if (c && c.content_check === 'pending') return badge('unknown', t('phase.aiCheck'), 'status-unknown');
  return confidenceBadge(c.confidence, c.confidence_reasons);
}

/** Looks up namespace.raw, then namespace.code (before the first colon), with {value}. */
export function codeLookup(namespace, raw) {
  const s = String(raw);
  const idx = s.indexOf(':');
  const code = idx > 0 ? s.slice(0, idx) : s;
  const value = idx > 0 ? s.slice(idx + 1) : '';
  for (const key of [`${namespace}.${s}`, `${namespace}.${code}`]) {
    if (has(key)) return t(key, { value });
  }
  return s;
}

function aiLabel(label) {
  return KINDS.includes(label) ? typeLabel(label) : String(label).toUpperCase();
}

export function reasonLabel(reason) {
  const m = /^ai_type:([^:]+):([0-9.]+)$/.exec(String(reason));
  if (m) {
    let score = Number(m[2]);
    if (score > 1) score /= 100;
    return t('reason.aiType', { label: aiLabel(m[1]), score: fmtPercentSafe(score) });
  }
  return codeLookup('reason', reason);
}

function fmtPercentSafe(fraction) {
  return fmtNumber(fraction, { style: 'percent', maximumFractionDigits: 0 });
}

export function warningLabel(warning) {
  const s = String(warning);
  let m = /^ai_content_mismatch_overwrite_likely:(.+)$/.exec(s);
  if (m) return t('candidateWarning.aiMismatchOverwrite', { label: aiLabel(m[1]) });
  m = /^ai_content_mismatch:(.+)$/.exec(s);
  if (m) return t('candidateWarning.aiMismatch', { label: aiLabel(m[1]) });
  return codeLookup('candidateWarning', s);
}

export function phaseLabel(phase, engineId) {
  if (phase === 'validating' && engineId === 'ai.filetype') return t('phase.aiCheck');
  return t(`phase.${phase}`, undefined, { fallback: String(phase) });
}

function mapBadge(table, value, fallback, textKey) {
  const key = Object.prototype.hasOwnProperty.call(table, value) ? value : fallback;
  const [tone, ic] = table[key];
  return badge(tone, t(textKey(key)), ic);
}

export function integrityBadge(status) {
  return mapBadge(
    {
      Validated: ['ok', 'status-verified'],
      PartiallyValid: ['warn', 'status-partial'],
      Invalid: ['danger', 'status-error'],
      NotChecked: ['neutral', 'status-pending'],
      Unknown: ['unknown', 'status-unknown'],
    },
    status,
    'Unknown',
    (k) => `integrity.${k}`,
  );
}

export const OUTCOMES = ['Recovered', 'PartiallyRecovered', 'ExtractedUnverified', 'LikelyUnrecoverable', 'Failed', 'Skipped'];
const OUTCOME_STYLE = {
  Recovered: ['ok', 'status-verified'],
  PartiallyRecovered: ['warn', 'status-partial'],
  ExtractedUnverified: ['info', 'status-info'],
  LikelyUnrecoverable: ['danger', 'status-warning'],
  Failed: ['danger', 'status-error'],
  Skipped: ['neutral', 'status-skip'],
};

export function outcomeBadge(outcome) {
  const o = OUTCOME_STYLE[outcome] ? outcome : 'Failed';
  const [tone, ic] = OUTCOME_STYLE[o];
  return badge(tone, t(`outcome.${o}.label`), ic, { title: t(`outcome.${o}.desc`) });
}

const HEALTH_STYLE = { Ok: ['ok', 'status-ok'], Caution: ['warn', 'status-warning'], Danger: ['danger', 'status-error'], Unknown: ['unknown', 'status-unknown'] };

export function healthTone(status) {
  return (HEALTH_STYLE[status] || HEALTH_STYLE.Unknown)[0];
}

export function healthBadge(status) {
  return mapBadge(HEALTH_STYLE, status, 'Unknown', (k) => `health.status.${k}`);
}

export function severityBadge(severity) {
  return mapBadge(
    { Info: ['info', 'status-info'], Warning: ['warn', 'status-warning'], Error: ['danger', 'status-error'], Critical: ['danger', 'status-error'] },
    severity,
    'Info',
    (k) => `severity.${k}`,
  );
}

export function jobStateBadge(state) {
  return mapBadge(
    { running: ['info', 'status-running'], done: ['ok', 'status-ok'], partial: ['warn', 'status-warning'], cancelled: ['neutral', 'status-skip'], failed: ['danger', 'status-error'] },
    state,
    'failed',
    (k) => `tasks.state.${k}`,
  );
}

export function priorityBadge(priority) {
  return mapBadge(
    { critical: ['danger', 'status-error'], high: ['warn', 'status-warning'], normal: ['info', 'status-info'], info: ['neutral', 'status-skip'] },
    priority,
    'info',
    (k) => `priority.${k}`,
  );
}

export function isOpticalTarget(target, probe) {
  if (target && target.target_type === 'OpticalDisc') return true;
  const fss = probe && Array.isArray(probe.filesystems) ? probe.filesystems : [];
  return fss.length > 0 && fss.every((f) => f && (f.kind === 'Iso9660' || f.kind === 'Udf'));
}

export function targetIcon(target) {
  if (!target) return 'drive';
  switch (target.target_type) {
    case 'DiskImage':
      return 'disk-image';
    case 'VirtualDisk':
      return String(target.path || '').startsWith('raid://') ? 'layers' : 'disk-image';
    case 'PhysicalDisk':
      return 'physical-disk';
    case 'OpticalDisc':
      return 'optical-disc';
    default: {
      const flags = target.risk_flags || [];
      if (flags.includes('removable_media')) return 'usb';
      if (flags.includes('solid_state_trim_likely')) return 'drive-ssd';
      return 'drive';
    }
  }
}

export function humanizeKey(key) {
  const segs = String(key === null || key === undefined ? '' : key).split('.');
  const s = segs[segs.length - 1].replace(/[_-]+/g, ' ').trim();
  if (!s) return '—';
  return s[0].toUpperCase() + s.slice(1);
}

export function keyText(raw, namespace = '') {
  const s = String(raw === null || raw === undefined ? '' : raw);
  const idx = s.indexOf(':');
  const key = idx >= 0 ? s.slice(0, idx) : s;
  const value = idx >= 0 ? s.slice(idx + 1) : '';
  const lookupKey = namespace ? `${namespace}.${key}` : key;
  const vars = { value };
  const cmp = /^(\d+)\s*[<>]\s*(\d+)$/.exec(value);
  if (cmp) {
    vars.a = fmtBytes(Number(cmp[1]));
    vars.b = fmtBytes(Number(cmp[2]));
  } else if (BYTE_VALUED_KEYS.has(key) && /^\d+$/.test(value)) {
    vars.value = fmtBytes(Number(value));
  } else if (key === 'capacity.verdict') {
    const v = VERDICT_ALIASES[value.toLowerCase()] || value;
    vars.value = t(`capacityCheck.verdict.${v}.title`, undefined, { fallback: value });
  } else if (/^\d+$/.test(value)) {
    vars.value = fmtNumber(Number(value));
  }
  if (has(lookupKey)) return t(lookupKey, vars);
  const human = humanizeKey(key);
  return value !== '' ? `${human}: ${vars.value}` : human;
}

export function adviceList(advice, { label } = {}) {
  if (!advice || advice.length === 0) return null;
  return h(
    'ul.advice-list',
    { 'aria-label': label || t('advice.listLabel') },
    advice.map((a) =>
      h(
        'li.advice-item',
        { class: a.priority ? `advice-${a.priority}` : null },
        priorityBadge(a.priority),
        h(
          'div.advice-text',
          null,
          h('span', { text: keyText(a.key) }),
          a.reasons && a.reasons.length
            ? h('p.advice-why', { text: t('advice.because', { reasons: a.reasons.map((r) => keyText(r, 'why')).join(' · ') }) })
            : null,
        ),
      ),
    ),
  );
}

/**
 * A source's name in the page's language. The core names a whole disk "<model> — Disk <device>"
 * (the model is "Disk" when the disk reports none) and an optical drive "CD/DVD drive <n>".
 */
/** How a file was checked, from the validator's name; null when none ran. */
export function validatorText(validator) {
  const v = String(validator || '');
  if (v === '' || v === 'none') return null;
  if (v.endsWith('-signature')) return t('validation.by.signature');
  if (v.includes('reference')) return t('validation.by.reference');
  if (/decode/.test(v)) return t('validation.by.decode');
  return t('validation.by.structure');
}

/** An engine's name in the page's language; its id where the page has no name for it. */
export function engineName(id) {
  const key = `home.engines.name.${String(id).replace('.', '_')}`;
  return has(key) ? t(key) : String(id === null || id === undefined ? '—' : id);
}

// The core names a RAID set without a label of its own "RAID 5 · 3 disks".
const RAID_NAME = /^(RAID \d+|JBOD) \u00B7 (\d+) disks$/;

export function targetName(target) {
  if (!target) return '';
  const name = target.display_name || target.path || '';
  const raid = target.target_type === 'VirtualDisk' ? RAID_NAME.exec(name) : null;
  if (raid) return t('raid.setName', { level: raid[1], count: fmtNumber(Number(raid[2])) });
  const id = target.physical_disk_id;
  if (target.target_type === 'PhysicalDisk' && id && name.endsWith(` — Disk ${id}`)) {
    const model = name.slice(0, -` — Disk ${id}`.length);
    const disk = t('target.diskName', { name: id });
    return model === 'Disk' ? disk : `${model} — ${disk}`;
  }
  const optical = target.target_type === 'OpticalDisc' ? /^CD\/DVD drive (\d+)$/.exec(name) : null;
  return optical ? t('target.opticalName', { n: optical[1] }) : name;
}
