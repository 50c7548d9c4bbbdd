// Folder tree of a scan's results, one level per folder_children request.

import { h, icon, clear } from '../dom.js';
import { t, fmtNumber, fmtBytes } from '../i18n.js';
import { api } from '../api.js';

const INDENT_BASE_PX = 8;
const INDENT_STEP_PX = 14;

// Paths starting with "<" name the core's group of files found by content.
// The core answers tree paths with a leading slash ("/<carved>").
const isContentGroup = (path) => typeof path === 'string' && /^\/*</.test(path);

function nameOf(path) {
  const segs = String(path).split('/').filter((s) => s !== '');
  return segs.length ? segs[segs.length - 1] : String(path);
}

export function createFolderTree({ jobId, onSelect, label }) {
  const el = h('div.ftree', { role: 'tree', 'aria-label': label });
  let selected = null;

  const visibleItems = () =>
    [...el.querySelectorAll('[role="treeitem"]')].filter((it) => !it.closest('[hidden]'));

  function focusItem(item) {
    for (const it of el.querySelectorAll('[role="treeitem"]')) it.tabIndex = -1;
    item.tabIndex = 0;
    item.focus();
  }

  function choose(item) {
    if (item.getAttribute('aria-disabled') === 'true') return;
    if (selected) selected.setAttribute('aria-selected', 'false');
    selected = item;
    item.setAttribute('aria-selected', 'true');
    if (onSelect) onSelect(item._vlPath === undefined ? null : item._vlPath);
  }

  function loadingRow(level) {
    return h('div.ftree-loading', { role: 'none', style: { paddingLeft: indent(level) } }, h('span.spinner', { 'aria-hidden': 'true' }), t('common.loading'));
  }

  function indent(level) {
    return `${INDENT_BASE_PX + INDENT_STEP_PX * (level - 1)}px`;
  }

  function makeItem({ path, count, bytes, level, all = false }) {
    const content = !all && isContentGroup(path);
    const expandable = !all && !content;
    const name = all ? t('results.folders.all') : content ? t('results.folders.carved') : nameOf(path);
    const row = h(
      'div.ftree-row',
      { style: { paddingLeft: indent(level) } },
      expandable ? h('span.ftree-twisty', null, icon('chevron-right', 14)) : h('span.ftree-twisty.is-empty'),
      icon(all ? 'layers' : content ? 'scan' : 'folder', 16),
      h('span.ftree-name', { text: name }),
      count !== undefined && count !== null
        ? h('span.ftree-count', { text: fmtNumber(count), title: t('results.folders.count', { count: fmtNumber(count), size: fmtBytes(bytes) }) })
        : null,
    );
    const item = h('div', {
      role: 'treeitem',
      'aria-level': String(level),
      'aria-selected': 'false',
      tabindex: '-1',
      title: all ? null : content ? t('results.folders.carvedHint') : path,
      class: content ? 'is-disabled' : null,
    }, row);
    if (!all) item._vlPath = path;
    if (content) item.setAttribute('aria-disabled', 'true');
    if (expandable) {
      item.setAttribute('aria-expanded', 'false');
      item._vlLevel = level;
    }
    return item;
  }

  function groupOf(item) {
    return item.querySelector(':scope > [role="group"]');
  }

  async function expand(item) {
    if (!item.hasAttribute('aria-expanded')) return;
    item.setAttribute('aria-expanded', 'true');
    let group = groupOf(item);
    if (group) {
      group.hidden = false;
      return;
    }
    group = h('div', { role: 'group' }, loadingRow(item._vlLevel + 1));
    item.appendChild(group);
    let nodes;
    try {
      nodes = await api.folderChildren(jobId, item._vlPath);
    } catch (e) {
      clear(group);
      return;
    }
    clear(group);
    if (!nodes || nodes.length === 0) {
      item.removeAttribute('aria-expanded');
      const tw = item.querySelector('.ftree-twisty');
      if (tw) {
        clear(tw);
        tw.classList.add('is-empty');
      }
      group.remove();
      return;
    }
    for (const n of nodes) group.appendChild(makeItem({ ...n, level: item._vlLevel + 1 }));
  }

  function collapse(item) {
    if (item.getAttribute('aria-expanded') !== 'true') return;
    item.setAttribute('aria-expanded', 'false');
    const group = groupOf(item);
    if (group) group.hidden = true;
  }

  const toggle = (item) => (item.getAttribute('aria-expanded') === 'true' ? collapse(item) : expand(item));

  el.addEventListener('click', (e) => {
    const item = e.target.closest('[role="treeitem"]');
    if (!item || !el.contains(item)) return;
    e.stopPropagation();
    if (e.target.closest('.ftree-twisty') && item.hasAttribute('aria-expanded')) toggle(item);
    else choose(item);
    focusItem(item);
  });

  el.addEventListener('keydown', (e) => {
    const item = e.target.closest('[role="treeitem"]');
    if (!item) return;
    const items = visibleItems();
    const i = items.indexOf(item);
    let handled = true;
    switch (e.key) {
      case 'ArrowDown':
        if (i < items.length - 1) focusItem(items[i + 1]);
        break;
      case 'ArrowUp':
        if (i > 0) focusItem(items[i - 1]);
        break;
      case 'ArrowRight':
        if (item.getAttribute('aria-expanded') === 'false') expand(item);
        else if (item.getAttribute('aria-expanded') === 'true') {
          const child = groupOf(item) && groupOf(item).querySelector('[role="treeitem"]');
          if (child) focusItem(child);
        }
        break;
      case 'ArrowLeft':
        if (item.getAttribute('aria-expanded') === 'true') collapse(item);
        else {
          const parent = item.parentElement && item.parentElement.closest('[role="treeitem"]');
          if (parent) focusItem(parent);
        }
        break;
      case 'Home':
        if (items.length) focusItem(items[0]);
        break;
      case 'End':
        if (items.length) focusItem(items[items.length - 1]);
        break;
      case 'Enter':
      case ' ':
        choose(item);
        break;
      default:
        handled = false;
    }
    if (handled) e.preventDefault();
  });

  async function load() {
    clear(el);
    const all = makeItem({ level: 1, all: true });
    all.tabIndex = 0;
    all.setAttribute('aria-selected', 'true');
    selected = all;
    el.appendChild(all);
    const loading = loadingRow(1);
    el.appendChild(loading);
    let nodes = null;
    try {
      nodes = await api.folderChildren(jobId, '');
    } catch (e) {
      nodes = null;
    }
    loading.remove();
    if (!nodes || nodes.length === 0) {
      el.appendChild(h('div.ftree-empty', { role: 'none', text: t('results.folders.empty') }));
      return;
    }
    for (const n of nodes) el.appendChild(makeItem({ ...n, level: 1 }));
  }

  return { el, load };
}
