// Virtual grid: renders only the rows in view into a pool of reused row
// elements, fetches rows in pages on demand and keeps only the pages near the
// view, keeps selection outside itself, and scales the scroll position so that
// row counts taller than any element can scroll still reach every row. Wheel
// and keyboard steps are taken in real rows, not in scaled pixels.

import { h, clear, icon } from '../dom.js';

export const MAX_SCROLL_PX = 8_000_000;
// Pages kept in memory: the ones in view and their neighbours; farther ones are dropped.
export const MAX_CACHED_PAGES = 12;
const LINE_PX = 40;
const OVERSCAN_ROWS = 2;
const FALLBACK_VIEW_PX = 400;
const ACTIVE_RETRY_MS = 60;

// Column sets the style sheet switches between as the grid narrows.
// Columns given up, in turn, as the grid narrows (see the container queries of app.css): what
// goes last is shown again by the preview pane that takes the room.
export const DROP_SETS = [
  [],
  ['col-method'],
  ['col-method', 'col-modified'],
  ['col-method', 'col-modified', 'col-type'],
  ['col-method', 'col-modified', 'col-type', 'col-confidence'],
  ['col-method', 'col-modified', 'col-type', 'col-confidence', 'col-size'],
];

let gridCounter = 0;

/**
 * Pages to drop so that at most `max` stay: the pages farthest from the view
 * first; pages in `keep` are never dropped. Pure, exported for tests.
 */
export function pagesToEvict(cached, keep, centre, max = MAX_CACHED_PAGES) {
  const extra = cached.length - max;
  if (extra <= 0) return [];
  return cached
    .filter((p) => !keep.has(p))
    .sort((a, b) => Math.abs(b - centre) - Math.abs(a - centre))
    .slice(0, extra);
}

/** Real pixels of one wheel event: lines and pages in rows, pixels as they are. */
export function wheelDelta(e, rowHeight, view) {
  if (e.deltaMode === 1) return e.deltaY * rowHeight;
  if (e.deltaMode === 2) return e.deltaY * Math.max(rowHeight, view - rowHeight);
  return e.deltaY;
}

/** Pure scroll mapping, exported for tests. */
export function scrollMapping(total, rowHeight, view) {
  const real = total * rowHeight;
  const virtual = Math.min(real, MAX_SCROLL_PX);
  const scaled = real > MAX_SCROLL_PX && virtual > view;
  return {
    real,
    virtual,
    toReal: (p) => (scaled ? (p / (virtual - view)) * (real - view) : p),
    toScroll: (r) => (scaled ? (r / (real - view)) * (virtual - view) : r),
  };
}

/**
 * The track widths of the grid's columns for each drop set. Columns of a fixed width grow to
 * what their header and drawn cells need (labels in another language, dates, badges), never
 * shrink: rows stay aligned and nothing is cut.
 */
function columnWidths(columns) {
  const widths = columns.map((c) => c.width);
  const fixedPx = columns.map((c) => (/^\d+px$/.test(c.width || '') ? parseInt(c.width, 10) : 0));
  const tracks = (drop) =>
    columns
      .map((c, k) => [c, widths[k]])
      .filter(([c]) => !drop.some((d) => (c.cls || '').split(/\s+/).includes(d)))
      .map(([, w]) => w)
      .join(' ');
  return {
    /** Sets the track list of every drop set on the grid element. */
    apply: (el) => DROP_SETS.forEach((drop, i) => el.style.setProperty(`--vt-cols-${i}`, tracks(drop))),
    /** Widens the fixed columns the cells of `lines` need; true when one grew. */
    fit(lines) {
      let grown = false;
      columns.forEach((c, k) => {
        if (!fixedPx[k]) return;
        let need = parseInt(widths[k], 10);
        for (const line of lines) {
          const cell = line.children[k];
          if (cell && cell.getClientRects().length) need = Math.max(need, Math.ceil(cell.scrollWidth));
        }
        if (need > parseInt(widths[k], 10)) {
          widths[k] = `${need}px`;
          grown = true;
        }
      });
      return grown;
    },
  };
}

/** The header row: a sort button for a sortable column (its direction marked), else the label. */
function drawHeaderRow(headerRow, columns, sort, onSort) {
  clear(headerRow);
  for (const c of columns) {
    const cell = h('div.vt-cell', { role: 'columnheader', class: c.cls });
    if (c.sortKey) {
      const sorted = sort === c.sortKey;
      const dir = c.sortDir || 'descending';
      cell.setAttribute('aria-sort', sorted ? dir : 'none');
      cell.appendChild(
        h(
          'button.vt-sort',
          { type: 'button', class: sorted ? 'is-sorted' : null, on: { click: () => onSort && onSort(c.sortKey) } },
          h('span', null, c.headerNode || c.label || ''),
          sorted ? h('span.vt-sort-dir', { class: dir === 'ascending' ? 'is-asc' : null, 'aria-hidden': 'true' }, icon('chevron-down', 14)) : null,
        ),
      );
    } else if (c.headerNode) {
      cell.appendChild(c.headerNode);
    } else {
      cell.appendChild(h('span', { text: c.label || '' }));
    }
    if (c.srLabel) cell.appendChild(h('span.sr-only', { text: c.srLabel }));
    headerRow.appendChild(cell);
  }
}

/**
 * Rebuilds a pooled row element for row `i`: its cells from the item, or placeholders while
 * the item's page is on its way (`item` undefined). The row remembers what it shows, so that
 * an unchanged slot is not rebuilt.
 */
function fillRowCells(row, id, i, item, { columns, loadingRow, selected }) {
  row.id = id;
  row.setAttribute('aria-rowindex', String(i + 2));
  row.dataset.index = String(i);
  clear(row);
  if (item !== undefined) {
    row.setAttribute('aria-selected', String(selected));
    row.classList.toggle('is-selected', selected);
    row._vlSel = selected;
    for (const c of columns) row.appendChild(h('div.vt-cell', { role: 'gridcell', class: c.cls }, c.render(item, { selected, index: i })));
  } else {
    row.removeAttribute('aria-selected');
    row.classList.remove('is-selected');
    row._vlSel = undefined;
    for (const c of columns) row.appendChild(h('div.vt-cell', { role: 'gridcell', class: c.cls }, loadingRow(c)));
  }
  row._vlIndex = i;
  row._vlItem = item;
}

/** The row a moving key goes to from `active` (none yet: -1), or null for any other key. */
function keyStep(key, active, total, perPage) {
  switch (key) {
    case 'ArrowDown': return active < 0 ? 0 : active + 1;
    case 'ArrowUp': return active < 0 ? 0 : active - 1;
    case 'PageDown': return Math.max(0, active) + perPage;
    case 'PageUp': return Math.max(0, active) - perPage;
    case 'Home': return 0;
    case 'End': return total - 1;
    default: return null;
  }
}

/**
 * The real scroll position of a grid. It is kept here, not read back from scrollTop, because a
 * scaled scrollTop cannot hold every real position (one scroll pixel is several real pixels).
 * Scrolls that the grid did not cause (the scroll bar, the browser) are taken over from
 * scrollTop. `onMove()` runs after the grid moved the view itself.
 */
function scrollPosition(scrollEl, { mapping, viewHeight, rowHeight, onMove }) {
  let realPos = 0;
  let ownScrollTop = -1;
  function current() {
    if (scrollEl.scrollTop !== ownScrollTop) {
      realPos = mapping().toReal(scrollEl.scrollTop);
      ownScrollTop = scrollEl.scrollTop;
    }
    return realPos;
  }
  function set(pos) {
    const m = mapping();
    const max = Math.max(0, m.real - viewHeight());
    realPos = Math.min(Math.max(0, pos), max);
    scrollEl.scrollTop = m.toScroll(realPos);
    ownScrollTop = scrollEl.scrollTop;
    onMove();
  }
  /** Scrolls the least that shows row `i` whole. */
  function reveal(i) {
    const view = viewHeight();
    const pos = current();
    const top = i * rowHeight;
    let target = null;
    if (top < pos) target = top;
    else if (top + rowHeight > pos + view) target = top + rowHeight - view;
    if (target !== null) set(target);
  }
  return { current, set, reveal };
}

export function createVTable(options) {
  const {
    columns,
    rowHeight = 52,
    pageSize = 200,
    fetchPage,
    getId,
    label,
    isSelected = () => false,
    onToggle,
    onActivate,
    onActiveChange,
    onSort,
    emptyNode,
    loadingRow = () => h('span.skeleton'),
    scrollLabel,
  } = options;
  let sort = options.sort;

  const gridId = `vt${++gridCounter}`;
  let total = 0;
  let generation = 0;
  const pages = new Map(); // page index -> items, or 'pending'
  let active = -1;
  let firstPageArrived = false;
  let destroyed = false;
  let frame = 0;
  let activeTimer = 0;

  const widths = columnWidths(columns);

  const headerRow = h('div.vt-head', { role: 'row', 'aria-rowindex': '1' });
  const spacer = h('div.vt-spacer');
  const rowsLayer = h('div.vt-rows');
  // A list of rows without controls is scrolled from the keyboard through the region itself.
  const scrollEl = h('div.vt-scroll', { role: 'rowgroup', tabindex: scrollLabel ? '0' : null, 'aria-label': scrollLabel || null }, spacer, rowsLayer);
  const emptyEl = h('div.vt-empty', { hidden: true });
  const el = h(
    'div.vt',
    {
      id: gridId,
      role: 'grid',
      'aria-label': label,
      tabindex: '0',
      'aria-multiselectable': 'true',
      'aria-colcount': String(columns.length),
      'aria-rowcount': '1',
    },
    headerRow,
    scrollEl,
    emptyEl,
  );
  widths.apply(el);

  /** Widens the fixed columns whose header or drawn cells need more room than they have. */
  function fitColumns() {
    if (destroyed || !el.isConnected) return;
    if (widths.fit([headerRow, ...pool])) widths.apply(el);
  }

  const drawHeader = () => drawHeaderRow(headerRow, columns, sort, onSort);
  drawHeader();

  const viewHeight = () => scrollEl.clientHeight || FALLBACK_VIEW_PX;
  const mapping = () => scrollMapping(total, rowHeight, viewHeight());
  const itemAt = (i) => {
    const p = pages.get(Math.floor(i / pageSize));
    return Array.isArray(p) ? p[i % pageSize] : undefined;
  };

  function schedule() {
    if (destroyed || frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      draw();
    });
  }

  function requestPage(page) {
    if (destroyed || pages.has(page)) return;
    const gen = generation;
    pages.set(page, 'pending');
    Promise.resolve()
      .then(() => fetchPage(page * pageSize, pageSize))
      .then(
        (reply) => {
          if (destroyed) return;
          if (gen !== generation) {
            if (pages.get(page) === 'pending') pages.delete(page);
            return;
          }
          pages.set(page, (reply && reply.items) || []);
          trimPages();
          firstPageArrived = true;
          if (reply && typeof reply.total === 'number' && reply.total !== total) setTotal(reply.total);
          else updateEmpty();
          schedule();
        },
        (err) => {
          if (destroyed) return;
          if (pages.get(page) === 'pending') pages.delete(page);
          if (gen !== generation) return;
          console.error('grid page request failed', err);
        },
      );
  }

  function updateEmpty() {
    const show = firstPageArrived && total === 0;
    emptyEl.hidden = !show;
    if (show && !emptyEl.firstChild && emptyNode) emptyEl.appendChild(emptyNode());
    if (!show) clear(emptyEl);
  }

  function setTotal(n) {
    total = Math.max(0, n | 0);
    const m = mapping();
    spacer.style.height = `${m.virtual}px`;
    el.setAttribute('aria-rowcount', String(total + 1));
    updateEmpty();
    if (active >= total) active = total - 1;
    schedule();
  }

  // Pages of the last drawn view; only pages outside it are dropped.
  let inView = new Set();
  let viewCentre = 0;
  function trimPages() {
    const settled = [...pages.keys()].filter((p) => pages.get(p) !== 'pending');
    for (const p of pagesToEvict(settled, inView, viewCentre)) pages.delete(p);
  }

  // Row elements are reused: a slot keeps its element and is rebuilt only
  // when it shows another row, another item or another selection state.
  const pool = [];

  const fillRow = (row, i, item) => fillRowCells(row, `${gridId}r${i}`, i, item, { columns, loadingRow, selected: item !== undefined ? Boolean(isSelected(getId(item))) : undefined });

  function draw() {
    if (destroyed) return;
    const view = viewHeight();
    const m = mapping();
    const realPos = currentReal();
    const first = Math.max(0, Math.floor(realPos / rowHeight) - OVERSCAN_ROWS);
    const last = Math.min(total - 1, Math.ceil((realPos + view) / rowHeight) + OVERSCAN_ROWS);
    rowsLayer.style.transform = `translateY(${Math.round(m.toScroll(realPos) + first * rowHeight - realPos)}px)`;
    const needed = new Set();
    let activeDrawn = false;
    const count = Math.max(0, last - first + 1);
    while (pool.length < count) {
      const row = h('div.vt-row', { role: 'row' });
      row.style.height = `${rowHeight}px`;
      pool.push(row);
      rowsLayer.appendChild(row);
    }
    while (pool.length > count) pool.pop().remove();
    for (let k = 0; k < count; k++) {
      const i = first + k;
      needed.add(Math.floor(i / pageSize));
      const item = itemAt(i);
      const row = pool[k];
      const selected = item !== undefined ? Boolean(isSelected(getId(item))) : undefined;
      if (row._vlIndex !== i || row._vlItem !== item || row._vlSel !== selected) fillRow(row, i, item);
      row.classList.toggle('is-active', i === active);
      if (i === active) activeDrawn = true;
    }
    if (total > 0) {
      const lastPage = Math.floor((total - 1) / pageSize);
      const after = Math.floor((last + 1) / pageSize);
      if (after <= lastPage) needed.add(after);
    }
    for (const p of needed) requestPage(p);
    inView = needed;
    viewCentre = Math.floor(first / pageSize);
    trimPages();
    if (activeDrawn) el.setAttribute('aria-activedescendant', `${gridId}r${active}`);
    else el.removeAttribute('aria-activedescendant');
    fitColumns();
  }

  const position = scrollPosition(scrollEl, { mapping, viewHeight, rowHeight, onMove: () => schedule() });
  const currentReal = position.current;
  const setReal = position.set;
  const scrollIntoView = position.reveal;

  scrollEl.addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey || e.deltaY === 0) return;
      e.preventDefault();
      setReal(currentReal() + wheelDelta(e, rowHeight, viewHeight()));
    },
    { passive: false },
  );

  function setActive(i, { scroll = true } = {}) {
    clearTimeout(activeTimer);
    if (total === 0) {
      active = -1;
      schedule();
      return;
    }
    active = Math.min(Math.max(0, i), total - 1);
    if (scroll) scrollIntoView(active);
    draw();
    const idx = active;
    const report = () => {
      if (destroyed || active !== idx) return;
      const item = itemAt(idx);
      if (item !== undefined) {
        if (onActiveChange) onActiveChange(item, idx);
      } else {
        requestPage(Math.floor(idx / pageSize));
        activeTimer = setTimeout(report, ACTIVE_RETRY_MS);
      }
    };
    report();
  }

  function rowIndexOf(target) {
    const row = target.closest && target.closest('.vt-row');
    return row ? Number(row.dataset.index) : -1;
  }

  rowsLayer.addEventListener('click', (e) => {
    const i = rowIndexOf(e.target);
    if (i < 0) return;
    const item = itemAt(i);
    if (item === undefined) return;
    const box = e.target.closest('input[type="checkbox"]');
    if (box) {
      if (onToggle) onToggle(item, box.checked, i);
      draw();
      return;
    }
    setActive(i, { scroll: false });
    el.focus({ preventScroll: true });
  });
  rowsLayer.addEventListener('dblclick', (e) => {
    const i = rowIndexOf(e.target);
    const item = i >= 0 ? itemAt(i) : undefined;
    if (item === undefined || e.target.closest('input[type="checkbox"]')) return;
    if (onToggle) onToggle(item, !isSelected(getId(item)), i);
    draw();
  });

  el.addEventListener('keydown', (e) => {
    if (e.target !== el) return;
    const perPage = Math.max(1, Math.floor(viewHeight() / rowHeight) - 1);
    const step = keyStep(e.key, active, total, perPage);
    if (step !== null) setActive(step);
    else if (e.key === ' ') {
      const item = active >= 0 ? itemAt(active) : undefined;
      if (item !== undefined && onToggle) {
        onToggle(item, !isSelected(getId(item)), active);
        draw();
      }
    } else if (e.key === 'Enter') {
      const item = active >= 0 ? itemAt(active) : undefined;
      if (item !== undefined && onActivate) onActivate(item, active);
    } else return;
    e.preventDefault();
  });
  el.addEventListener('focus', () => {
    if (active < 0 && total > 0) setActive(0);
  });

  scrollEl.addEventListener('scroll', schedule, { passive: true });
  const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(() => schedule()) : null;
  if (ro) ro.observe(scrollEl);

  // A new generation makes every reply of an older request stale. The old
  // rows stay on screen until the new first page arrives, so a failed reset
  // or refresh leaves them in place.
  function loadFirst() {
    const gen = ++generation;
    return Promise.resolve()
      .then(() => fetchPage(0, pageSize))
      .then(
        (reply) => {
          if (destroyed || gen !== generation) return;
          pages.clear();
          for (const row of pool) row._vlItem = null;
          pages.set(0, (reply && reply.items) || []);
          firstPageArrived = true;
          setTotal(reply && typeof reply.total === 'number' ? reply.total : total);
          draw();
        },
        (err) => {
          if (destroyed || gen !== generation) return;
          console.error('grid refresh failed', err);
        },
      );
  }

  return {
    el,
    scrollEl,
    get total() {
      return total;
    },
    get cachedPages() {
      return [...pages.keys()].filter((p) => pages.get(p) !== 'pending').length;
    },
    reset({ sortKey, sortDir } = {}) {
      firstPageArrived = false;
      active = -1;
      setReal(0);
      if (sortDir !== undefined) for (const c of columns) if (c.sortKey === sortKey) c.sortDir = sortDir;
      if (sortKey !== undefined) {
        sort = sortKey;
        drawHeader();
      }
      return loadFirst();
    },
    refresh() {
      return loadFirst();
    },
    redraw: () => schedule(),
    scrollToIndex: (i) => setActive(i),
    destroy() {
      destroyed = true;
      cancelAnimationFrame(frame);
      clearTimeout(activeTimer);
      if (ro) ro.disconnect();
    },
  };
}
