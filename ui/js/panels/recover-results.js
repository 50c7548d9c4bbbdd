// Results step of the recovery wizard: the found files in the virtual grid,
// filters, folder tree, preview pane with the byte view, tidy-up tools and the
// selection that the next step saves.

import { h, append, icon, button, clear, toast, announce, openDialog, confirmDialog, ellipsis } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, fmtPercent, fmtDate } from '../i18n.js';
import { api } from '../api.js';
import { state, getJob, onJobs, contentCheckLeft, refreshJob } from '../state.js';
import {
  alertBox, emptyState, errorTitle, displayName, typeLabel, typeIcon, candidateConfidenceBadge, integrityBadge, isOpticalTarget,
  CATEGORIES, CATEGORY, targetName,
} from '../components/ui.js';
import { createVTable } from '../components/vtable.js';
import { createFolderTree } from '../components/foldertree.js';
import { runAutoRecover } from '../components/wizard-frame.js';
import { createPreview } from './result-preview.js';
import {
  FILE_TYPES, SORT_KEYS, filterForRequest, pathPrefixOf, timelineRows, barPercent, keepVisible,
} from '../wizard.js';

const SEARCH_DEBOUNCE_MS = 250;
const SELECT_ALL_PAGE = 1000;
const OVERLAY_QUERY = '(max-width: 1180px)';

function storedOpen(key) {
  try {
    return localStorage.getItem(key) === 'open';
  } catch {
    return false;
  }
}
function storeOpen(key, open) {
  try {
    localStorage.setItem(key, open ? 'open' : 'closed');
  } catch {
    // the pane state then lasts for this visit only
  }
}

const toolFailed = (e) => toast(errorTitle(e) || (e && e.detail) || t('results.tools.failed'), 'danger');

/**
 * Sizes a drop-down to the text of its chosen option (the open list still shows every option
 * whole): a copy holding only that option is measured beside it. Left as it is while the
 * drop-down is not laid out.
 */
function fitSelect(el) {
  const parent = el.parentNode;
  const opt = el.options[el.selectedIndex];
  if (!parent || !opt || !el.isConnected) return;
  const probe = el.cloneNode(false);
  probe.removeAttribute('id');
  probe.style.cssText = 'position:absolute;visibility:hidden;width:auto;';
  probe.setAttribute('aria-hidden', 'true');
  probe.appendChild(new Option(opt.text));
  parent.appendChild(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  if (width > 0) el.style.width = `${Math.ceil(width)}px`;
}

function selectionBytes(sel) {
  let n = 0;
  for (const v of sel.values()) n += v || 0;
  return n;
}

/**
 * The results grid's columns, in order; the narrow grid gives up those classed col-* in turn
 * (see the grid component). selectAllBox heads the selection column.
 */
export function resultColumns(selectAllBox) {
  return [
    {
      id: 'select', width: '36px', cls: 'vt-check', srLabel: t('results.col.select'), headerNode: selectAllBox,
      render: (c, { selected }) => h('input', { type: 'checkbox', checked: selected, tabindex: '-1', 'aria-label': t('results.selectRow', { name: displayName(c) }) }),
    },
    {
      id: 'name', width: 'minmax(160px, 1fr)', label: t('results.col.name'), sortKey: 'name', sortDir: 'ascending',
      render: (c) =>
        h(
          'div.vt-name',
          null,
          h('div.vt-name-icon', null, icon(typeIcon(c.detected_type), 18)),
          h('div.vt-name-text', null, ellipsis(displayName(c)), h('div.field-hint', null, ellipsis(c.original_path || t('results.noOriginalPath')))),
        ),
    },
    { id: 'type', width: '64px', cls: 'col-type', label: t('results.col.type'), sortKey: 'type', sortDir: 'ascending', render: (c) => h('span.tag', { text: typeLabel(c.detected_type) }) },
    { id: 'size', width: '84px', cls: 'vt-cell-num col-size', label: t('results.col.size'), sortKey: 'size', render: (c) => (c.size_estimate ? fmtBytes(c.size_estimate) : '—') },
    {
      id: 'modified', width: '112px', cls: 'col-modified', label: t('results.col.modified'), sortKey: 'modified',
      render: (c) => (c.modified ? h('span', { title: fmtDate(c.modified), text: fmtDate(c.modified, 'date') }) : '—'),
    },
    { id: 'method', width: '118px', cls: 'col-method', label: t('results.col.method'), render: (c) => h('span', { title: t(`method.${c.discovery_method}`, undefined, { fallback: c.discovery_method }), text: t(`methodShort.${c.discovery_method}`, undefined, { fallback: c.discovery_method }) }) },
    { id: 'confidence', width: '120px', cls: 'col-confidence', label: t('results.col.confidence'), sortKey: 'confidence', render: (c) => candidateConfidenceBadge(c) },
    { id: 'status', width: '136px', label: t('results.col.status'), render: (c) => integrityBadge(c.integrity_status) },
  ];
}

/**
 * Reads a listing page by page until it ends: at `total` items when that is known, else when a
 * reply's own total is reached; an empty page ends it either way. `onPage(items)` takes each
 * page, `before(offset)` runs ahead of each request. Answers the number of items read.
 */
export async function readAllPages(fetchPage, { limit, total = null, onPage, before = () => {} }) {
  let offset = 0;
  for (;;) {
    if (total !== null && offset >= total) break;
    before(offset);
    const r = await fetchPage(offset, limit);
    const items = (r && r.items) || [];
    if (!items.length) break;
    onPage(items);
    offset += items.length;
    if (total === null && offset >= ((r && r.total) || 0)) break;
  }
  return offset;
}

/** The file types the type drop-down offers for a category ('' for all of them). */
export function typeChoices(category) {
  return FILE_TYPES.filter((k) => !category || (CATEGORY[k] || 'other') === category);
}

/** The line over the grid: what the filter shows of what the scan found (nothing before the first page). */
export function summaryLine(shown, found) {
  if (shown === null) return '';
  return t('results.summary', { shown: fmtNumber(shown), total: fmtNumber((found || shown) || 0) });
}

/** The state of the select-all box for `size` selected of `total` listed. */
export function selectAllState(size, total) {
  return { checked: total > 0 && size >= total, indeterminate: size > 0 && size < total };
}

/** The notice of a scan still running: paused, else how far it has read (… without a size). */
export function liveText(job) {
  const p = job.progress;
  if (job.paused) return t('results.livePaused', { count: job.found || 0 });
  const percent = p && p.bytes_total > 0 ? fmtPercent(Math.min(1, p.bytes_done / p.bytes_total)) : '…';
  return t('results.liveScan', { percent, count: job.found || 0 });
}

function resultsHeader(w, job) {
  return h(
    'header.results-header',
    null,
    h(
      'div.results-heading',
      null,
      h('h1.page-title', { tabindex: '-1', 'data-page-title': '', text: t('results.title') }),
      h('p.page-subtitle', { text: [(w.target && targetName(w.target)) || job.label, t(`mode.${job.mode || w.mode}.title`, undefined, { fallback: '' })].filter(Boolean).join(' · ') }),
    ),
  );
}

/**
 * The search field and the drop-downs of category, type, confidence and sort. Each change
 * goes into `filter` (or the sort) and asks for the list again through `view.resetGrid()`.
 */
function resultsToolbar(view) {
  const { filter } = view;
  const fitted = [];
  const search = h('input.input', { type: 'search', placeholder: t('results.searchPlaceholder'), 'aria-label': t('results.search'), value: filter.query });
  const select = (label, options, value) => {
    const id = `rs-${Math.random().toString(36).slice(2, 8)}`;
    const el = h('select.select', { id }, options.map(([v, text]) => h('option', { value: v, text, selected: v === value })));
    el.addEventListener('change', () => fitSelect(el));
    fitted.push(el);
    return { el, wrap: h('span', null, h('label.sr-only', { for: id, text: label }), el) };
  };
  const catSel = select(t('results.category'), [['', t('results.allCategories')], ...CATEGORIES.map((c) => [c, t(`category.${c}`)])], '');
  const typeSel = select(t('results.type'), [], '');
  const fillTypes = () => {
    clear(typeSel.el);
    typeSel.el.appendChild(h('option', { value: '', text: t('results.allTypes') }));
    for (const k of typeChoices(filter.category)) typeSel.el.appendChild(h('option', { value: k, text: typeLabel(k) }));
  };
  fillTypes();
  const confSel = select(t('results.minConfidence'), [['', t('results.anyConfidence')], ...['Low', 'Medium', 'High'].map((l) => [l, t('results.atLeast', { level: t(`confidence.${l}`) })])], '');
  const sortSel = select(t('results.sort'), SORT_KEYS.map((k) => [k, t('results.sortPrefix', { key: t(`results.sortBy.${k}`) })]), view.sort);
  const el = h(
    'div.toolbar',
    { role: 'search' },
    h('span.input-icon.results-search', null, h('span.vl-icon-wrap', { 'aria-hidden': 'true' }, icon('search', 18)), search),
    catSel.wrap,
    typeSel.wrap,
    confSel.wrap,
    sortSel.wrap,
  );

  let searchTimer = 0;
  view.cleanups.push(() => clearTimeout(searchTimer));
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      filter.query = search.value.trim();
      view.resetGrid();
    }, SEARCH_DEBOUNCE_MS);
  });
  catSel.el.addEventListener('change', () => {
    filter.category = catSel.el.value;
    filter.types = [];
    fillTypes();
    fitSelect(typeSel.el);
    view.resetGrid();
  });
  typeSel.el.addEventListener('change', () => {
    filter.types = typeSel.el.value ? [typeSel.el.value] : [];
    view.resetGrid();
  });
  confSel.el.addEventListener('change', () => {
    filter.minConfidence = confSel.el.value;
    view.resetGrid();
  });
  sortSel.el.addEventListener('change', () => {
    view.sort = sortSel.el.value;
    view.resetGrid();
  });

  // Each drop-down is as wide as its chosen option, not its longest one, so the filter row
  // stays on one line; sized again once the page's fonts are in.
  const fitAll = () => {
    for (const s of fitted) fitSelect(s);
  };
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => fitAll());
  /** The grid's header sorted: the drop-down follows. */
  const showSort = (key) => {
    sortSel.el.value = key;
    fitSelect(sortSel.el);
  };
  return { el, fitAll, showSort };
}

/**
 * The tidy-up tools (summary, duplicates, damaged files, saving and loading a selection) and
 * the filter boxes that only some of them reveal.
 */
function resultsTools(view) {
  const { filter, sel, jobId } = view;
  const toggle = (key, labelKey, hint, hidden) => {
    const box = h('input', { type: 'checkbox', checked: filter[key] });
    const label = h('label.check', { title: hint || null, hidden }, box, h('span', { text: t(labelKey) }));
    box.addEventListener('change', () => {
      filter[key] = box.checked;
      view.resetGrid();
    });
    return { box, label };
  };
  const tLow = toggle('hideLowValue', 'results.tools.hideLowValue', t('results.tools.hideLowValueHint'), false);
  const tDup = toggle('hideDuplicates', 'results.tools.hideDuplicates', null, true);
  // Hidden copies leave the selection too: what is saved is what the list shows.
  tDup.box.addEventListener('change', () => {
    if (tDup.box.checked) dropHiddenDuplicates().then(() => view.redraw());
  });
  async function dropHiddenDuplicates() {
    if (!sel.size) return;
    const visible = new Set();
    await readAllPages((offset, limit) => api.listCandidates({ jobId, offset, limit, filter: { hideDuplicates: true } }), {
      limit: SELECT_ALL_PAGE,
      onPage: (items) => {
        for (const c of items) visible.add(c.candidate_id);
      },
    });
    const removed = keepVisible(sel, visible);
    if (removed) toast(t('results.tools.duplicatesUnselected', { count: removed }), 'info');
    view.drawCount();
  }
  const tDmg = toggle('damagedOnly', 'results.tools.damagedOnly', null, true);
  const tool = (key, iconName, fn) => {
    const b = button(t(`results.tools.${key}`), { variant: 'ghost', iconName, attrs: { class: 'btn btn-ghost btn-sm btn-fold', title: t(`results.tools.${key}`) } });
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        await fn();
      } catch (e) {
        toolFailed(e);
      }
      b.disabled = false;
    });
    return b;
  };
  const el = h(
    'div.toolbar.results-tools',
    { role: 'group', 'aria-label': t('results.tools.label') },
    h('span.field-hint', { text: t('results.tools.label') }),
    tool('summary', 'gauge', async () => showSummary(await api.resultSummary(jobId, filterForRequest(filter)))),
    tool('findDuplicates', 'copy', async () => {
      const r = await api.findDuplicates(jobId);
      const found = r && r.extraCount > 0;
      tDup.label.hidden = false;
      tDup.box.checked = found;
      filter.hideDuplicates = found;
      const msg = found ? t('results.tools.duplicatesFound', { count: r.extraCount, groups: fmtNumber(r.groups), size: fmtBytes(r.extraBytes) }) : t('results.tools.noDuplicates');
      toast(msg, found ? 'info' : 'ok');
      announce(msg);
      if (found) await dropHiddenDuplicates();
      view.resetGrid();
    }),
    tool('checkDamage', 'status-warning', async () => {
      // What the map is comes first: the picker alone would ask for a file nobody named.
      const go = await confirmDialog({ title: t('results.tools.checkDamage'), body: t('results.tools.checkDamageBody'), confirmLabel: t('results.tools.checkDamageChoose'), tone: 'info' });
      if (!go) return;
      const path = await api.pickFile({ title: t('results.tools.checkDamageTitle'), filters: [{ name: t('results.tools.mapFilter'), extensions: ['map'] }] });
      if (!path) return;
      const r = await api.damagedFiles(jobId, path);
      const hit = r && r.affectedCount > 0;
      tDmg.label.hidden = false;
      tDmg.box.checked = hit;
      filter.damagedOnly = hit;
      const msg = hit ? t('results.tools.damageFound', { count: r.affectedCount, size: fmtBytes(r.affectedBytes) }) : t('results.tools.noDamage', { size: fmtBytes(r ? r.unreadableBytes : 0) });
      toast(msg, hit ? 'warn' : 'ok');
      announce(msg);
      view.resetGrid();
    }),
    tool('saveList', 'download', async () => {
      if (!sel.size) {
        toast(t('results.tools.saveListEmpty'), 'warn');
        return;
      }
      const dest = await api.pickSavePath({ title: t('results.tools.saveList'), defaultPath: 'vellarn-recovery-list.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!dest) return;
      const written = await api.saveSelection(jobId, [...sel.keys()], dest);
      toast(t('results.tools.listSaved', { count: sel.size, path: written }), 'ok');
    }),
    tool('loadList', 'folder-open', async () => {
      const path = await api.pickFile({ title: t('results.tools.loadList'), filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      const r = await api.loadSelection(jobId, path);
      const ids = (r && r.ids) || [];
      ids.forEach((id, i) => sel.set(id, (r.sizes && r.sizes[i]) || 0));
      view.drawCount();
      view.redraw();
      const msg = r.missing > 0 ? t('results.tools.listLoadedMissing', { count: ids.length, missing: fmtNumber(r.missing) }) : t('results.tools.listLoaded', { count: ids.length });
      toast(msg, r.missing > 0 ? 'warn' : 'ok');
      announce(msg);
    }),
  );
  return { el, boxes: [tLow.label, tDup.label, tDmg.label] };
}

/**
 * The selection bar: the count, select all matching (page by page), clear, and the step on;
 * `selectAllBox` is the grid's header box that mirrors it.
 */
function selectionBar(view, selectAllBox) {
  const { sel, jobId, filter } = view;
  const countEl = h('span.sel-count', { 'aria-live': 'polite' });
  const selectAllBtn = button(t('results.selectAllMatching'), { variant: 'ghost', iconName: 'check', attrs: { id: 'select-all' } });
  const clearBtn = button(t('results.clearSelection'), { variant: 'ghost', iconName: 'x', onClick: () => clearSelection() });
  const nextBtn = button(t('results.recoverSelected'), { variant: 'primary', iconName: 'arrow-right', iconAfter: true, attrs: { id: 'to-destination' }, onClick: () => view.navigate('/recover/destination') });
  const countText = () => t('results.selectedCount', { count: sel.size, size: fmtBytes(selectionBytes(sel)) });
  function draw() {
    countEl.textContent = sel.size ? countText() : t('results.noneSelected');
    clearBtn.hidden = sel.size === 0;
    nextBtn.disabled = sel.size === 0;
    Object.assign(selectAllBox, selectAllState(sel.size, view.total()));
  }
  function clearSelection() {
    sel.clear();
    draw();
    view.redraw();
  }
  async function selectAll() {
    const total = view.total();
    if (!total) return;
    selectAllBtn.disabled = true;
    selectAllBox.disabled = true;
    const label = selectAllBtn.querySelector('.btn-label');
    try {
      await readAllPages((offset, limit) => api.listCandidates({ jobId, offset, limit, filter: filterForRequest(filter), sort: view.sort }), {
        limit: SELECT_ALL_PAGE,
        total,
        before: (offset) => (label.textContent = t('results.selectingAll', { done: fmtNumber(offset), total: fmtNumber(total) })),
        onPage: (items) => {
          for (const c of items) sel.set(c.candidate_id, c.size_estimate || 0);
        },
      });
    } catch (e) {
      toast(errorTitle(e), 'danger');
    }
    announce(countText());
    label.textContent = t('results.selectAllMatching');
    selectAllBtn.disabled = false;
    selectAllBox.disabled = false;
    draw();
    view.redraw();
  }
  selectAllBtn.addEventListener('click', selectAll);
  selectAllBox.addEventListener('change', () => {
    if (selectAllBox.checked) selectAll();
    else clearSelection();
  });
  const el = h(
    'section.selection-bar',
    { 'aria-label': t('results.selectionRegion') },
    icon('check', 18),
    countEl,
    selectAllBtn,
    clearBtn,
    h('span.spacer'),
    h('span.field-hint.hint-wide', { text: t('results.readOnlyNote') }),
    nextBtn,
  );
  return { el, draw };
}

/**
 * The folder pane and the preview pane beside the grid card, each with its button, its class
 * on the split and its stored state; where they would overlay the list only one is open.
 */
function resultPanes(view, tableCard) {
  const { filter, jobId } = view;
  const mqOverlay = matchMedia(OVERLAY_QUERY);
  let previewOpen = false;
  let foldersOpen = false;
  const split = h('div.results-split');
  const folderPane = h('section.folder-pane', { 'aria-labelledby': 'folders-h', hidden: true });
  const previewPane = h('section.preview-pane', { 'aria-label': t('results.preview.title'), hidden: true });
  split.append(folderPane, tableCard, previewPane);
  let tree = null;

  function switchPane(pane, btn, cls, key, [showKey, hideKey], open) {
    pane.hidden = !open;
    split.classList.toggle(cls, open);
    btn.querySelector('.btn-label').textContent = t(open ? hideKey : showKey);
    btn.title = t(open ? hideKey : showKey);
    btn.setAttribute('aria-expanded', String(open));
    storeOpen(key, open);
  }

  function setFolders(open) {
    if (open && mqOverlay.matches && previewOpen) setPreview(false);
    foldersOpen = open;
    switchPane(folderPane, view.folderBtn, 'folders-open', 'vl.folderPane', ['results.folders.show', 'results.folders.hide'], open);
    if (open && !tree) {
      tree = createFolderTree({
        jobId,
        label: t('results.folders.title'),
        onSelect: (path) => {
          filter.pathPrefix = pathPrefixOf(path);
          view.resetGrid();
        },
      });
      folderPane.append(
        h(
          'div.row-between',
          null,
          h('h2.folder-title', { id: 'folders-h', text: t('results.folders.title') }),
          h('button.icon-btn', { type: 'button', 'aria-label': t('results.folders.hide'), on: { click: () => { setFolders(false); view.folderBtn.focus(); } } }, icon('x', 18)),
        ),
        tree.el,
      );
      tree.load();
    }
  }
  folderPane.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      setFolders(false);
      view.folderBtn.focus();
    }
  });
  view.folderBtn.addEventListener('click', () => setFolders(!foldersOpen));

  const preview = createPreview({
    pane: previewPane,
    jobId,
    onHide: () => {
      setPreview(false);
      view.focusGrid();
    },
  });
  view.cleanups.push(() => preview.stop());

  function setPreview(open) {
    if (open && mqOverlay.matches && foldersOpen) setFolders(false);
    previewOpen = open;
    switchPane(previewPane, view.previewBtn, 'pane-open', 'vl.previewPane', ['results.showPreview', 'results.hidePreview'], open);
    if (open) {
      const active = view.active();
      if (active && preview.shownId !== active.candidate_id) preview.show(active);
      else if (!active) preview.show(null);
    }
  }
  previewPane.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      setPreview(false);
      view.focusGrid();
    }
  });
  view.previewBtn.addEventListener('click', () => setPreview(!previewOpen));

  return {
    el: split,
    setFolders,
    setPreview,
    /** The grid's active row moved: an open preview follows it. */
    follow: (c) => {
      if (previewOpen) preview.show(c);
    },
  };
}

/**
 * The content check goes on after the scan's end: until it is through, the notice says how far
 * it has come (the files it has not judged yet say so in the list), and the list is read again
 * once it is.
 */
function watchContentCheck(view, host) {
  const { jobId } = view;
  if (!contentCheckLeft(getJob(jobId))) return;
  const text = h('p');
  const drawCheck = () => {
    const left = contentCheckLeft(getJob(jobId));
    if (left) text.textContent = `${fmtNumber(left.checked)} ${t('scan.ofTotal', { total: fmtNumber(left.selected) })}`;
  };
  host.appendChild(
    alertBox('info', t('phase.aiCheck'), text, {
      actions: [button(t('results.liveRefresh'), { variant: 'secondary', iconName: 'refresh', onClick: () => { refreshJob(jobId); view.resetGrid(); } })],
    }),
  );
  drawCheck();
  const unsub = onJobs((entry) => {
    if (entry && entry.id !== jobId) return;
    if (contentCheckLeft(getJob(jobId))) {
      drawCheck();
      return;
    }
    unsub();
    clear(host);
    view.resetGrid();
  });
  view.cleanups.push(unsub);
}

/** The notice over the list while the scan still runs; when it ends the list is read again. */
function liveNotice(view, w) {
  const { jobId } = view;
  const host = h('div.results-live');
  const text = h('p');
  const draw = () => {
    text.textContent = liveText(getJob(jobId));
    view.drawSummary();
  };
  host.appendChild(
    alertBox('info', t('results.liveTitle'), text, {
      actions: [
        button(t('results.liveRefresh'), { variant: 'secondary', iconName: 'refresh', onClick: () => view.resetGrid() }),
        button(t('results.liveBack'), { variant: 'ghost', iconName: 'arrow-left', onClick: () => view.navigate('/recover/scan') }),
      ],
    }),
  );
  draw();
  const unsub = onJobs((entry) => {
    if (entry && entry.id !== jobId) return;
    const j = getJob(jobId);
    if (!j) return;
    if (j.state === 'running') {
      draw();
      return;
    }
    unsub();
    clear(host);
    view.resetGrid();
    announce(t('results.liveDone'));
    watchContentCheck(view, host);
    if (w.autoRecover) runAutoRecover(view.navigate);
  });
  view.cleanups.push(unsub);
  return host;
}

/** Over the list of a finished scan: the content check's notice while it goes on. */
function checkNotice(view) {
  const host = h('div.results-live');
  watchContentCheck(view, host);
  return host;
}

export function renderResults({ navigate, body }) {
  const w = state.wizard;
  const job = w.scanJobId ? getJob(w.scanJobId) : null;
  if (!job) {
    navigate('/recover/target');
    return null;
  }
  const jobId = job.id;
  const filter = {
    query: (w.prefill && w.prefill.query) || '',
    category: '',
    types: [],
    deletedOnly: !isOpticalTarget(w.target, w.probe),
    minConfidence: '',
    pathPrefix: '',
    hideLowValue: false,
    hideDuplicates: false,
    damagedOnly: false,
  };
  let grid = null;
  let lastActive = null;
  let shownTotal = null;
  let fetchNo = 0;
  // What the parts share: the filter and selection, and the grid's actions once it exists.
  const view = {
    navigate,
    jobId,
    filter,
    sel: w.selection,
    sort: 'confidence',
    cleanups: [],
    resetGrid: () => grid.reset({ sortKey: view.sort }),
    redraw: () => grid && grid.redraw(),
    total: () => grid.total,
    focusGrid: () => grid.el.focus(),
    active: () => lastActive,
    drawCount: () => bar.draw(),
    drawSummary: () => {
      const entry = getJob(jobId);
      summaryText.textContent = summaryLine(shownTotal, entry && entry.found);
    },
    folderBtn: button(t('results.folders.show'), { variant: 'ghost', iconName: 'folder', attrs: { class: 'btn btn-ghost btn-sm btn-fold', title: t('results.folders.show'), 'aria-expanded': 'false' } }),
    previewBtn: button(t('results.showPreview'), { variant: 'ghost', iconName: 'preview', attrs: { class: 'btn btn-ghost btn-sm btn-fold', title: t('results.showPreview'), 'aria-expanded': 'false' } }),
  };

  const header = resultsHeader(w, job);
  const toolbar = resultsToolbar(view);
  const tools = resultsTools(view);
  header.append(h('div.results-actions', null, tools.el, button(t('results.newScan'), { variant: 'secondary', iconName: 'refresh', onClick: () => navigate('/recover/mode') })));

  const summaryText = h('span.results-count', { role: 'status' });
  const selectAllBox = h('input', { type: 'checkbox', 'aria-label': t('results.selectAllMatching'), title: t('results.selectAllMatching') });
  const bar = selectionBar(view, selectAllBox);
  grid = createVTable({
    columns: resultColumns(selectAllBox),
    rowHeight: 52,
    pageSize: 200,
    label: t('results.gridLabel'),
    sort: view.sort,
    getId: (c) => c.candidate_id,
    isSelected: (id) => view.sel.has(id),
    fetchPage: async (offset, limit) => {
      // Replies may come back out of order (a sort, then a search): only the newest request
      // tells the count.
      const my = ++fetchNo;
      const r = await api.listCandidates({ jobId, offset, limit, filter: filterForRequest(filter), sort: view.sort });
      if (my === fetchNo) {
        shownTotal = r.total;
        view.drawSummary();
        view.drawCount();
      }
      return r;
    },
    onToggle: (c, on) => {
      if (on) view.sel.set(c.candidate_id, c.size_estimate || 0);
      else view.sel.delete(c.candidate_id);
      view.drawCount();
    },
    onActiveChange: (c) => {
      lastActive = c;
      panes.follow(c);
    },
    onActivate: (c) => {
      lastActive = c;
      panes.setPreview(true);
    },
    onSort: (key) => {
      view.sort = key;
      toolbar.showSort(key);
      view.resetGrid();
    },
    emptyNode: () => emptyState('search', t('results.noResults'), t('results.noResultsBody'), null, 'empty-scan'),
  });
  view.cleanups.push(() => grid.destroy());

  const deletedBox = h('input', { type: 'checkbox', checked: filter.deletedOnly });
  deletedBox.addEventListener('change', () => {
    filter.deletedOnly = deletedBox.checked;
    view.resetGrid();
  });
  const tableCard = h(
    'section.card.results-table-card',
    { 'aria-label': t('results.title') },
    h(
      'div.results-summary.card-pad',
      null,
      view.folderBtn,
      h('label.check', null, deletedBox, h('span', { text: t('results.deletedOnly') })),
      ...tools.boxes,
      h('span.summary-sep', { 'aria-hidden': 'true' }),
      summaryText,
      h('span.spacer'),
      h('span.field-hint.hint-wide', { text: t('results.keyboardHint') }),
      view.previewBtn,
    ),
    grid.el,
  );
  const panes = resultPanes(view, tableCard);

  append(body,
    header,
    job.state === 'cancelled' ? alertBox('info', null, t('results.cancelledNotice')) : null,
    job.state === 'running' ? liveNotice(view, w) : checkNotice(view),
    toolbar.el,
    panes.el,
    bar.el,
  );
  toolbar.fitAll();
  if (storedOpen('vl.folderPane')) panes.setFolders(true);
  if (storedOpen('vl.previewPane') && !matchMedia('(max-width: 900px)').matches) panes.setPreview(true);
  view.drawCount();
  view.resetGrid();
  return () => {
    for (const fn of view.cleanups) fn();
  };
}

function showSummary(r) {
  const row = (label, count, bytes, largest) =>
    h(
      'div.sum-row',
      null,
      h('span', { text: label }),
      h('div.sum-bar', { 'aria-hidden': 'true' }, h('div.sum-fill', { style: { width: `${barPercent(count, largest)}%` } })),
      h('span.sum-num', { text: `${fmtNumber(count)} · ${fmtBytes(bytes)}` }),
    );
  const section = (titleKey, rows) => h('div.sum-section', null, h('h3.sum-title', { text: t(titleKey) }), rows.length ? rows : h('p', { text: '—' }));
  const maxOf = (list) => list.reduce((m, b) => Math.max(m, b.count), 0);
  const cats = r.byCategory || [];
  const confs = r.byConfidence || [];
  const { merged, rows } = timelineRows(r.timeline || []);
  const tMax = Math.max(maxOf(rows), merged ? merged.count : 0);
  const confLabel = (k) => t(`confidence.${{ high: 'High', medium: 'Medium', low: 'Low' }[k] || 'Unknown'}`);
  const facts = [
    [t('results.tools.summaryTotal'), `${fmtNumber(r.total)} · ${fmtBytes(r.bytes)}`],
    [t('results.tools.summaryDeleted'), `${fmtNumber(r.deleted)} / ${fmtNumber(r.existing)}`],
    [t('results.tools.summaryWithPath'), `${fmtNumber(r.withPath)} / ${fmtNumber(r.carved)}`],
    r.duplicateExtra ? [t('results.tools.summaryDuplicates'), `${fmtNumber(r.duplicateExtra.count)} · ${fmtBytes(r.duplicateExtra.bytes)}`] : null,
  ].filter(Boolean);
  openDialog({
    title: t('results.tools.summaryTitle'),
    size: 'lg',
    body: h(
      'div.stack',
      null,
      h('p.field-hint', { text: t('results.tools.summaryScope') }),
      h('dl.kv', null, facts.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })])),
      section('results.tools.summaryByCategory', cats.map((b) => row(t(`category.${b.key}`, undefined, { fallback: b.key }), b.count, b.bytes, maxOf(cats)))),
      section('results.tools.summaryByConfidence', confs.map((b) => row(confLabel(b.key), b.count, b.bytes, maxOf(confs)))),
      section('results.tools.summaryTimeline', [
        merged ? row(t('results.tools.summaryOlder', { month: merged.month }), merged.count, merged.bytes, tMax) : null,
        ...rows.map((b) => row(b.key, b.count, b.bytes, tMax)),
        r.undated > 0 ? h('p.field-hint', { text: t('results.tools.summaryUndated', { count: r.undated }) }) : null,
      ].filter(Boolean)),
    ),
    actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })],
  });
}
