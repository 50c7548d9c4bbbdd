// Documents a program left behind when it crashed or closed without saving: the finder's
// listing grouped by program, filters, previews, a checked destination and the copy. The
// originals are only read; a recent shortcut whose file is gone leads to a deleted-file scan.

import { h, append, icon, button, clear, announce, openDialog, ellipsis, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, fmtDate, fmtRelative } from '../i18n.js';
import { api } from '../api.js';
import { copyDestinationController } from '../components/destination.js';
import { restoreFlow, restoreResultCard as resultCard, itemErrorText, restoreTotals as copyTotals, failedBadge, nameAndDetail } from '../components/restore.js';
import { state, newWizard } from '../state.js';
import {
  pageHeader, card, cardHeader, alertBox, spinner, errorPanel, emptyState, keyText, typeIcon, typeLabel,
  confidenceBadge, integrityBadge, outcomeBadge,
} from '../components/ui.js';

export const KINDS = ['unsaved', 'autosave', 'backup', 'temp', 'partial_download', 'recent_missing', 'previous_windows'];
export const KIND_TONE = { unsaved: 'ok', autosave: 'ok', backup: 'info', temp: 'neutral', partial_download: 'warn', recent_missing: 'warn', previous_windows: 'info' };
export const APP_ORDER = ['word', 'excel', 'powerpoint', 'office', 'hancom', 'notepad', 'notepad_plus_plus', 'vscode', 'photoshop', 'illustrator', 'adobe', 'autocad', 'browser', 'temp', 'recent', 'windows_old'];
const PAGE = 200;
const FILTER_DEBOUNCE_MS = 200;
const PREVIEW_CHARS = 20000;
const SKIPPED_SHOWN = 100;

const restorable = (item) => item.kind !== 'recent_missing';
const appRank = (key) => APP_ORDER.indexOf(key); // -1 sorts before every listed key
export const appLabel = (key) => (has(`unsaved.app.${key}`) ? t(`unsaved.app.${key}`) : key);

/** Program keys in group order: keys outside the known list first, in listing order. */
export function orderApps(keys) {
  const seen = [...new Set(keys)];
  return seen.map((k, i) => [k, i]).sort(([a, i], [b, j]) => appRank(a) - appRank(b) || i - j).map(([k]) => k);
}

/** The items a filter shows: kind, program and a search over name, path and target path. */
export function filterItems(items, { kind = '', app = '', q = '' } = {}) {
  const needle = q.trim().toLowerCase();
  return items.filter((i) => {
    if (kind && i.kind !== kind) return false;
    if (app && i.source_app !== app) return false;
    if (!needle) return true;
    return [i.suggested_name, i.path, i.target_path || ''].join(' ').toLowerCase().includes(needle);
  });
}

/** Everything before the last separator; the whole path when there is none or it leads. */
export function folderOf(path) {
  const s = String(path || '');
  const cut = Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/'));
  return cut <= 0 ? s : s.slice(0, cut);
}

/** The text of a note "key" or "key:value". */
export function noteText(note) {
  const s = String(note);
  const idx = s.indexOf(':');
  const key = idx >= 0 ? s.slice(0, idx) : s;
  const value = idx >= 0 ? s.slice(idx + 1) : '';
  return has(`unsaved.note.${key}`) ? t(`unsaved.note.${key}`, { value }) : keyText(s);
}

/** Base64 bytes as text: invalid UTF-8 replaced, a leading byte-order mark dropped. */
export function decodeText(base64) {
  try {
    const bin = atob(base64 || '');
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: false, ignoreBOM: false }).decode(bytes).slice(0, PREVIEW_CHARS);
  } catch {
    return '';
  }
}

/** A restore item's error text: a snake_case detail's own text, else the code's title. */
export const errorText = (err) => itemErrorText(err, 'unsaved.err');

function stem(name) {
  const s = String(name || '');
  const dot = s.lastIndexOf('.');
  return dot > 0 ? s.slice(0, dot) : s;
}

/** The items by the program they belong to, the programs in the screen's order. */
export function groupByApp(items) {
  const groups = new Map();
  for (const i of items || []) {
    if (!groups.has(i.source_app)) groups.set(i.source_app, []);
    groups.get(i.source_app).push(i);
  }
  return orderApps([...groups.keys()]).map((key) => [key, groups.get(key)]);
}

/** The preview dialog of one found item. */
function preview(i) {
  const body = h('div', null, spinner());
  openDialog({
    title: t('unsaved.previewTitle', { name: i.suggested_name }),
    size: 'md',
    body,
    actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })],
  });
  api.previewUnsaved(i.id).then(
    (p) => {
      clear(body);
      const mime = String(p.mime || '');
      if (mime.startsWith('image/')) body.appendChild(h('div.preview-media', null, h('img', { src: `data:${mime};base64,${p.base64}`, alt: i.suggested_name })));
      else if (mime === 'text/plain') body.appendChild(h('pre.preview-text', { text: decodeText(p.base64) }));
      else body.appendChild(alertBox('info', null, t('unsaved.previewUnavailable')));
      if (p.note === 'preview_pdf_first_page') body.appendChild(h('p.field-hint', { text: t('previewNote.preview_pdf_first_page') }));
      if (p.truncated) body.appendChild(h('p.field-hint', { text: t('previewNote.preview_truncated') }));
    },
    (e) => {
      const pdf = e && e.detail === 'preview_pdf_not_rendered';
      clear(body).appendChild(alertBox('info', null, t(pdf ? 'previewNote.preview_pdf_not_rendered' : 'unsaved.previewUnavailable')));
    },
  );
}

/** How many copies were written, and their bytes. */
export function restoreTotals(items) {
  const { good, total, bytes } = copyTotals(items);
  return { good, total, bytes };
}

/** The text of a warning of the copy: the screen's own, a destination's, else the code's. */
export function restoreWarningText(w) {
  const text = String(w);
  const head = text.split(':')[0];
  // "key:name" names the item the warning is about.
  const name = text.includes(':') ? text.slice(head.length + 1) : '';
  if (has(`unsaved.warn.${head}`)) return t(`unsaved.warn.${head}`, { name });
  if (has(`destWarn.${w}`)) return t(`destWarn.${w}`);
  return keyText(w);
}

/** The card that reports a copy: one line per item, written or failed, and the folder. */
function restoreResultCard(r, destDir) {
  const items = r.items || [];
  const totals = restoreTotals(items);
  return resultCard({
    headerId: 'usr-h',
    listId: 'us-items',
    title: t('unsaved.result.title'),
    sub: t('unsaved.result.sub', { count: fmtNumber(totals.good), total: fmtNumber(totals.total), size: fmtBytes(totals.bytes) }),
    good: totals.good,
    kept: { tone: totals.good === totals.total ? 'ok' : 'warn', title: t('unsaved.result.kept'), body: t('unsaved.result.keptBody') },
    warnings: r.warnings,
    warningText: restoreWarningText,
    items,
    line: (i) => ({
      mark: i.error ? failedBadge() : i.validation ? integrityBadge(i.validation) : badge('ok', t('unsaved.result.restored'), 'status-ok'),
      body: [
        ...nameAndDetail(i.name, i.error ? errorText(i.error) : i.output_path),
        i.repair ? h('div.row', { style: { gap: '6px' } }, outcomeBadge(i.repair.outcome), h('span.field-hint', { text: t('unsaved.result.repaired', { count: fmtNumber((i.repair.outputs || []).length) }) })) : null,
      ],
      size: i.error ? null : (i.files || 0) > 1 ? t('recycle.result.files', { count: fmtNumber(i.files), size: fmtBytes(i.bytes || 0) }) : fmtBytes(i.bytes || 0),
    }),
    destDir,
  });
}

export async function render(root, _params, { navigate } = {}) {
  let listing = null;
  const selected = new Set();
  let dest = null;
  let loadSeq = 0;
  let filterTimer = 0;
  const filt = { kind: '', app: '', q: '' };

  const rescan = button(t('unsaved.rescan'), { variant: 'secondary', iconName: 'refresh', attrs: { id: 'us-rescan' }, onClick: () => load() });
  const search = h('input.input', { id: 'us-search', type: 'search', placeholder: t('unsaved.filter.search'), 'aria-label': t('unsaved.filter.search') });
  const kindSel = h(
    'select.select',
    { id: 'us-kind', 'aria-label': t('unsaved.filter.kind') },
    h('option', { value: '', text: t('unsaved.filter.allKinds') }),
    KINDS.map((k) => h('option', { value: k, text: t(`unsaved.kind.${k}`) })),
  );
  const appSel = h('select.select', { id: 'us-app', 'aria-label': t('unsaved.filter.app') }, h('option', { value: '', text: t('unsaved.filter.allApps') }));
  const summary = h('p.field-hint', { id: 'us-summary', role: 'status' });
  const listArea = h('div', { id: 'us-list' });

  const repair = h('input', { type: 'checkbox', id: 'us-repair', checked: true });
  const flow = restoreFlow({
    ids: { input: 'us-dest', status: 'us-dest-status', header: 'usd-h', button: 'us-restore', result: 'us-result' },
    destSub: t('unsaved.destSub'),
    destExtra: h('label.check.mt', { for: 'us-repair' }, repair, h('span', { text: t('unsaved.repairOffice') })),
    label: (n) => (n ? t('unsaved.restoreN', { count: n }) : t('unsaved.restore')),
    selection: () => {
      let size = 0;
      const items = (listing && listing.items) || [];
      for (const i of items) if (selected.has(i.id)) size += i.size || 0;
      return selected.size ? t('results.selectedCount', { count: selected.size, size: fmtBytes(size) }) : t('results.noneSelected');
    },
    count: () => selected.size,
    allowed: () => Boolean(dest && dest.allowed()),
    busyText: t('unsaved.restoring'),
    start: (destDir) => api.restoreUnsavedItems({ ids: [...selected], destDir, repairOffice: repair.checked }),
    resultCard: restoreResultCard,
    resultTitle: t('unsaved.result.title'),
    onPicked: () => runCheck(),
  });
  const { input: destInput, status } = flow;
  const sync = () => flow.sync();
  const groupSyncs = [];

  // ------------------------------------------------------------ search

  async function load() {
    rescan.disabled = true;
    listing = null;
    selected.clear();
    flow.clearResult();
    sync();
    const my = ++loadSeq;
    clear(listArea).appendChild(spinner(t('unsaved.scanning')));
    summary.textContent = '';
    let r;
    try {
      r = await api.findUnsavedFiles();
    } catch (e) {
      if (my !== loadSeq) return;
      rescan.disabled = false;
      clear(listArea).appendChild(errorPanel(e, { compact: true, onRetry: () => load() }));
      return;
    }
    if (my !== loadSeq) return;
    rescan.disabled = false;
    listing = r;
    const items = r.items || [];
    clear(appSel).appendChild(h('option', { value: '', text: t('unsaved.filter.allApps') }));
    for (const key of orderApps(items.map((i) => i.source_app))) appSel.appendChild(h('option', { value: key, text: appLabel(key) }));
    appSel.value = '';
    filt.app = '';
    const text = t('unsaved.summary', { count: fmtNumber(items.length), locations: fmtNumber(r.locations_checked || 0) });
    summary.textContent = text;
    draw();
    announce(text);
    if (destInput.value.trim()) runCheck();
  }

  function draw() {
    clear(listArea);
    groupSyncs.length = 0;
    if (!listing) return;
    if (listing.truncated) listArea.appendChild(alertBox('warn', null, t('unsaved.truncated')));
    const items = listing.items || [];
    const shown = filterItems(items, filt);
    if (!items.length) {
      listArea.appendChild(
        emptyState('clock', t('unsaved.empty'), t('unsaved.emptyBody'),
          button(t('recycle.deepScan'), { variant: 'primary', iconName: 'scan', onClick: () => navigate && navigate('/recover/target') })),
      );
    } else if (!shown.length) {
      listArea.appendChild(emptyState('filter', t('unsaved.noMatch')));
    } else {
      for (const [key, list] of groupByApp(shown)) listArea.appendChild(groupCard(key, list));
    }
    const skipped = listing.skipped || [];
    if (skipped.length) {
      listArea.appendChild(
        h(
          'details.error-details',
          null,
          h('summary', { text: t('unsaved.skipped', { count: fmtNumber(skipped.length) }) }),
          h(
            'ul.sig-list',
            null,
            skipped.slice(0, SKIPPED_SHOWN).map(([p, reason]) =>
              h('li', null, icon('status-skip', 14), h('span', { style: { fontFamily: 'var(--vl-mono)' }, text: ` ${p} — ${t(`unsaved.skip.${reason}`, undefined, { fallback: reason })}` })),
            ),
          ),
        ),
      );
    }
    sync();
  }

  function groupCard(key, items) {
    const label = appLabel(key);
    const headId = `us-g-${key}`;
    const groupBox = h('input', { type: 'checkbox', 'aria-label': t('unsaved.selectGroup', { app: label }) });
    const boxes = [];
    const tbody = h('tbody');
    let drawn = 0;
    const more = h('div.mt');
    const syncGroup = () => {
      const able = items.filter(restorable);
      groupBox.disabled = able.length === 0;
      groupBox.checked = able.length > 0 && able.every((i) => selected.has(i.id));
      for (const b of boxes) b.checked = selected.has(b.dataset.id);
    };
    groupSyncs.push(syncGroup);
    groupBox.addEventListener('change', () => {
      for (const i of items.filter(restorable)) {
        if (groupBox.checked) selected.add(i.id);
        else selected.delete(i.id);
      }
      syncGroup();
      sync();
    });
    const drawMore = () => {
      const next = items.slice(drawn, drawn + PAGE);
      for (const i of next) tbody.appendChild(itemRow(i, boxes, syncGroup));
      drawn += next.length;
      clear(more);
      if (drawn < items.length) more.appendChild(button(t('unsaved.showMore', { count: fmtNumber(items.length - drawn) }), { variant: 'secondary', onClick: drawMore }));
    };
    drawMore();
    syncGroup();
    return card({ class: 'unsaved-group', 'aria-labelledby': headId, dataset: { app: key } }, [
      cardHeader(label, { id: headId, level: 'h3', iconName: key === 'recent' ? 'clock' : key === 'windows_old' ? 'folder' : 'document', sub: t('unsaved.groupCount', { count: fmtNumber(items.length) }) }),
      h(
        'table.result-table.recycle-table.unsaved-table',
        null,
        h('caption.sr-only', { text: label }),
        h('colgroup', null, h('col.col-check'), h('col.col-name'), h('col.col-date'), h('col.col-size')),
        h(
          'thead',
          null,
          h('tr', null, h('th', { scope: 'col' }, groupBox), h('th', { scope: 'col', text: t('unsaved.col.name') }), h('th', { scope: 'col', text: t('unsaved.col.modified') }), h('th.num', { scope: 'col', style: { textAlign: 'right' }, text: t('unsaved.col.size') })),
        ),
        tbody,
      ),
      more,
    ]);
  }

  function itemRow(i, boxes, syncGroup) {
    const able = restorable(i);
    const box = h('input', { type: 'checkbox', disabled: !able, 'aria-label': t('results.selectRow', { name: i.suggested_name }), dataset: { id: i.id } });
    box.checked = selected.has(i.id);
    box.addEventListener('change', () => {
      if (box.checked) selected.add(i.id);
      else selected.delete(i.id);
      syncGroup();
      sync();
    });
    boxes.push(box);
    const second = i.kind === 'recent_missing' ? t('unsaved.recentMissing', { path: i.target_path || '' }) : folderOf(i.path);
    const marks = [badge(KIND_TONE[i.kind] || 'neutral', t(`unsaved.kind.${i.kind}`, undefined, { fallback: i.kind }), undefined, { title: t(`unsaved.kindDesc.${i.kind}`, undefined, { fallback: '' }) || undefined })];
    if (i.is_directory) marks.push(h('span.tag', { text: t('unsaved.folderFiles', { count: fmtNumber(i.files || 0) }) }));
    else if (i.detected_type && i.detected_type !== 'unknown') marks.push(h('span.tag', { text: typeLabel(i.detected_type) }));
    if (i.kind !== 'previous_windows') marks.push(confidenceBadge(i.confidence));
    const notes = (i.notes || []).filter((n) => !String(n).startsWith('folder:') && !String(n).startsWith('original_uri:'));
    const actions = [];
    if (i.previewable) actions.push(button(t('unsaved.preview'), { variant: 'ghost btn-sm us-preview', iconName: 'preview', onClick: () => preview(i) }));
    if (i.kind === 'recent_missing' && i.target_volume) {
      actions.push(
        button(t('unsaved.scanDrive', { volume: i.target_volume }), {
          variant: 'secondary btn-sm us-scan',
          iconName: 'scan',
          onClick: () => {
            state.wizard = newWizard();
            state.wizard.prefill = { volume: i.target_volume, near: i.path, query: stem(i.suggested_name) };
            if (navigate) navigate('/recover/target');
          },
        }),
      );
    }
    const known = i.modified !== null && i.modified !== undefined;
    return h(
      'tr',
      { class: able ? '' : 'is-missing', dataset: { id: i.id } },
      h('td', null, box),
      h(
        'td',
        null,
        h(
          'div.row',
          { style: { gap: '8px', alignItems: 'flex-start', flexWrap: 'nowrap' } },
          icon(i.is_directory ? 'folder' : typeIcon(i.detected_type), 18),
          h(
            'div',
            { style: { minWidth: '0', flex: '1', whiteSpace: 'normal' } },
            h('div', null, ellipsis(i.suggested_name)),
            h('div.field-hint', null, ellipsis(second)),
            h('div.us-meta.row', { style: { gap: '6px', flexWrap: 'wrap' } }, marks),
            notes.length
              ? h('ul.sig-list', null, notes.map((n) => h('li', null, icon(String(n).startsWith('original_path') ? 'file' : 'info', 14), h('span', { text: ` ${noteText(n)}` }))))
              : null,
            actions.length ? h('div.row', { style: { gap: '6px' } }, actions) : null,
          ),
        ),
      ),
      h('td', known ? { title: fmtDate(i.modified) } : null, known ? fmtRelative(i.modified) : t('common.unknown')),
      h('td', { style: { textAlign: 'right' } }, fmtBytes(i.size || 0)),
    );
  }

  // ------------------------------------------------------------ destination

  dest = copyDestinationController({
    input: destInput,
    status,
    check: (dir) => api.checkUnsavedDestination([...selected], dir),
    okBody: t('unsaved.destOk'),
    onChange: () => sync(),
  });
  const runCheck = () => dest.run();

  // ------------------------------------------------------------ filters

  search.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      filt.q = search.value.trim();
      if (listing) draw();
    }, FILTER_DEBOUNCE_MS);
  });
  kindSel.addEventListener('change', () => {
    filt.kind = kindSel.value;
    if (listing) draw();
  });
  appSel.addEventListener('change', () => {
    filt.app = appSel.value;
    if (listing) draw();
  });

  // ------------------------------------------------------------ layout

  append(
    root,
    h(
      'div.screen',
      { dataset: { screen: 'unsaved' } },
      pageHeader({ title: t('unsaved.title'), subtitle: t('unsaved.subtitle'), actions: rescan }),
      h('div.honest-note.row', { style: { gap: '8px', alignItems: 'flex-start' } }, icon('info', 16), h('span', { text: t('unsaved.howNote') })),
      card({ 'aria-labelledby': 'us-h' }, [
        cardHeader(t('unsaved.listTitle'), { id: 'us-h', iconName: 'clock', sub: t('unsaved.listSub') }),
        h('div.row', { style: { gap: '8px', flexWrap: 'wrap', alignItems: 'center' } }, h('span.row', { style: { gap: '4px', alignItems: 'center' } }, icon('search', 18), search), kindSel, appSel),
        summary,
        listArea,
      ]),
      ...flow.sections,
    ),
  );
  sync();
  await load();
  return () => {
    dest.dispose();
    clearTimeout(filterTimer);
  };
}
