// Localisation: locale files, language choice, lookup with English fallback,
// translation of the fixed frame, and locale-aware formatting.

export const LOCALES = ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id'];

export const NATIVE_NAMES = {
  ko: '한국어',
  en: 'English',
  ja: '日本語',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  es: 'Español',
  fr: 'Français',
  de: 'Deutsch',
  'pt-BR': 'Português (Brasil)',
  ru: 'Русский',
  vi: 'Tiếng Việt',
  id: 'Bahasa Indonesia',
};

const DASH = '—';

let current = 'en';
let english = null; // the fallback tree, loaded once per session
let texts = null; // the current tree
const listeners = new Set();
const formatters = new Map();

/** Picks a supported code for a list of language tags, most preferred first. */
export function matchLocale(tags) {
  for (const raw of tags || []) {
    if (typeof raw !== 'string' || raw === '') continue;
    const tag = raw.replace('_', '-');
    const lower = tag.toLowerCase();
    const exact = LOCALES.find((c) => c.toLowerCase() === lower);
    if (exact) return exact;
    if (lower.startsWith('zh')) {
      return /-tw|-hk|-mo|hant/.test(lower) ? 'zh-TW' : 'zh-CN';
    }
    if (lower.startsWith('pt')) return 'pt-BR';
    const base = lower.split('-')[0];
    if (base === 'in') return 'id';
    const byBase = LOCALES.find((c) => c.toLowerCase().split('-')[0] === base);
    if (byBase) return byBase;
  }
  return 'en';
}

function localeUrl(code) {
  return new URL(`../locales/${code}.json`, import.meta.url);
}

async function fetchLocale(code) {
  const res = await fetch(localeUrl(code));
  if (!res.ok) throw new Error(`locale ${code}: ${res.status}`);
  return res.json();
}

/** Loads and activates a locale; an unsupported code becomes English. */
export async function setLocale(code) {
  if (!LOCALES.includes(code)) code = 'en';
  if (!english) english = await fetchLocale('en');
  const next = code === 'en' ? english : await fetchLocale(code);
  texts = next;
  current = code;
  if (typeof document !== 'undefined' && document.documentElement) {
    document.documentElement.lang = code;
  }
  formatters.clear();
  for (const fn of [...listeners]) fn(code);
  return code;
}

export function getLocale() {
  return current;
}

export function onLocaleChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function lookup(tree, key) {
  if (!tree || typeof key !== 'string') return undefined;
  let node = tree;
  for (const seg of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, seg)) {
      return undefined;
    }
    node = node[seg];
  }
  // A key that names a group of texts counts as missing.
  return typeof node === 'string' ? node : undefined;
}

/** True when the key leads to a text in the current locale or in English. */
export function has(key) {
  return lookup(texts, key) !== undefined || lookup(english, key) !== undefined;
}

const PLURAL_HEAD = /\{([A-Za-z0-9_]+),\s*plural,/g;

/** The number a placeholder value stands for: numbers as they are, formatted texts read back. */
function countOf(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'bigint') return Number(value);
  // Counts are whole numbers: every separator of a formatted count is dropped.
  const text = String(value).trim();
  const digits = text.replace(/[^0-9]/g, '');
  const n = digits === '' ? NaN : Number(digits) * (text.startsWith('-') ? -1 : 1);
  return Number.isFinite(n) ? n : NaN;
}

/** Reads the branches "selector {text} ..." of a plural block; null when malformed. */
function pluralBranches(body) {
  const branches = new Map();
  let i = 0;
  while (i < body.length) {
    while (i < body.length && /\s/.test(body[i])) i += 1;
    if (i >= body.length) break;
    const selStart = i;
    while (i < body.length && body[i] !== '{' && !/\s/.test(body[i])) i += 1;
    const selector = body.slice(selStart, i);
    while (i < body.length && /\s/.test(body[i])) i += 1;
    if (body[i] !== '{' || selector === '') return null;
    let depth = 0;
    const start = i + 1;
    for (; i < body.length; i++) {
      if (body[i] === '{') depth += 1;
      else if (body[i] === '}' && --depth === 0) break;
    }
    if (depth !== 0) return null;
    branches.set(selector, body.slice(start, i));
    i += 1;
  }
  return branches.has('other') ? branches : null;
}

/**
 * Expands "{name, plural, one {…} other {…}}" blocks (exact "=N" selectors
 * first, then the locale's plural category); "#" in a branch is the number.
 */
export function selectPlurals(text, vars, locale = current) {
  if (!text.includes(', plural,') && !/,\s*plural,/.test(text)) return text;
  let out = '';
  let last = 0;
  PLURAL_HEAD.lastIndex = 0;
  let m;
  while ((m = PLURAL_HEAD.exec(text)) !== null) {
    let depth = 1;
    let j = m.index + m[0].length;
    for (; j < text.length && depth > 0; j++) {
      if (text[j] === '{') depth += 1;
      else if (text[j] === '}') depth -= 1;
    }
    if (depth !== 0) break;
    const branches = pluralBranches(text.slice(m.index + m[0].length, j - 1));
    if (!branches) continue;
    const raw = vars && Object.prototype.hasOwnProperty.call(vars, m[1]) ? vars[m[1]] : undefined;
    const n = raw === undefined ? NaN : countOf(raw);
    let chosen = branches.get('other');
    if (Number.isFinite(n)) {
      const exact = branches.get(`=${n}`);
      const cat = new Intl.PluralRules(locale).select(n);
      chosen = exact !== undefined ? exact : branches.has(cat) ? branches.get(cat) : chosen;
    }
    const shown = raw === undefined ? '#' : typeof raw === 'number' ? new Intl.NumberFormat(locale).format(raw) : String(raw);
    out += text.slice(last, m.index) + chosen.replace(/#/g, shown);
    last = j;
    PLURAL_HEAD.lastIndex = j;
  }
  return out + text.slice(last);
}

function fill(text, vars) {
  const expanded = selectPlurals(text, vars);
  if (!vars) return expanded;
  return expanded.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) && vars[name] !== undefined ? String(vars[name]) : m,
  );
}

/** The text of a key: current locale, else English, else the fallback, else the key. */
export function t(key, vars, options) {
  let text = lookup(texts, key);
  if (text === undefined) text = lookup(english, key);
  if (text === undefined) {
    if (options && options.fallback !== undefined) return options.fallback;
    return key;
  }
  return fill(text, vars);
}

/** Translates data-i18n and data-i18n-attr elements below root. */
export function applyI18n(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.getAttribute('data-i18n'));
  }
  for (const el of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of el.getAttribute('data-i18n-attr').split(';')) {
      const idx = pair.indexOf(':');
      if (idx < 0) continue;
      const attr = pair.slice(0, idx).trim();
      const key = pair.slice(idx + 1).trim();
      if (!attr || !key) continue;
      el.setAttribute(attr, t(key));
    }
  }
}

function cached(kind, options, make) {
  const id = `${kind}|${JSON.stringify(options || {})}`;
  let f = formatters.get(id);
  if (!f) {
    f = make();
    formatters.set(id, f);
  }
  return f;
}

function numberFormat(options) {
  return cached('number', options, () => new Intl.NumberFormat(current, options));
}

export function fmtNumber(n, options) {
  if (n === null || n === undefined || Number.isNaN(n)) return DASH;
  return numberFormat(options).format(n);
}

export function fmtPercent(fraction) {
  if (fraction === null || fraction === undefined || Number.isNaN(fraction)) return DASH;
  return numberFormat({ style: 'percent', maximumFractionDigits: 0 }).format(fraction);
}

const BYTE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte', 'petabyte'];

export function fmtBytes(bytes) {
  if (bytes === null || bytes === undefined || Number.isNaN(bytes)) return DASH;
  let v = Number(bytes);
  let u = 0;
  while (Math.abs(v) >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  // Plain bytes read as words of the language (the short unit is "byte" in many of them).
  if (u === 0) return t('common.bytes', { n: Math.round(v) });
  const digits = Math.abs(v) < 10 ? 1 : 0;
  return numberFormat({
    style: 'unit',
    unit: BYTE_UNITS[u],
    unitDisplay: 'short',
    maximumFractionDigits: digits,
  }).format(v);
}

export function fmtDate(unixSeconds, style = 'medium') {
  if (unixSeconds === null || unixSeconds === undefined) return DASH;
  const opts = style === 'date' ? { dateStyle: 'medium' } : { dateStyle: 'medium', timeStyle: 'short' };
  return cached('date', opts, () => new Intl.DateTimeFormat(current, opts)).format(new Date(unixSeconds * 1000));
}

export function fmtRelative(unixSeconds) {
  if (unixSeconds === null || unixSeconds === undefined) return DASH;
  const diff = Math.round(unixSeconds - Date.now() / 1000);
  const abs = Math.abs(diff);
  const rtf = cached('relative', { numeric: 'auto' }, () => new Intl.RelativeTimeFormat(current, { numeric: 'auto' }));
  // Round the size, not the signed value, so 90 s ago and in 90 s both read as 2 minutes.
  const n = (unit) => Math.sign(diff) * Math.round(abs / unit);
  if (abs < 60) return rtf.format(diff, 'second');
  if (abs < 3600) return rtf.format(n(60), 'minute');
  if (abs < 86400) return rtf.format(n(3600), 'hour');
  return rtf.format(n(86400), 'day');
}

export function fmtDuration(ms) {
  if (ms === null || ms === undefined || Number.isNaN(ms) || ms < 0) return DASH;
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = numberFormat({ minimumIntegerDigits: 2, useGrouping: false });
  const one = numberFormat({ useGrouping: false });
  return h > 0 ? `${one.format(h)}:${two.format(m)}:${two.format(s)}` : `${two.format(m)}:${two.format(s)}`;
}

export function fmtList(items) {
  const lf = cached('list', { type: 'conjunction' }, () => new Intl.ListFormat(current, { type: 'conjunction' }));
  return lf.format((items || []).map(String));
}
