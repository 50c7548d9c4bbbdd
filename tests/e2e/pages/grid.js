// Mounts the virtual grid over the demo backend's million candidates and a
// folder tree, and exposes them to the browser test.
import { createVTable } from '/js/components/vtable.js';
import { createFolderTree } from '/js/components/foldertree.js';
import { api } from '/js/api.js';
import { setLocale } from '/js/i18n.js';
import { h } from '/js/dom.js';

await setLocale('en');
const selected = new Set();
const log = { active: [], activated: [], fetches: [] };
let delayFor = null; // offset -> ms, to reorder replies

const grid = createVTable({
  label: 'Found files',
  columns: [
    { id: 'select', width: '28px', cls: 'vt-check', label: '', render: (it, { selected: s }) => h('input', { type: 'checkbox', checked: s, tabindex: '-1' }) },
    { id: 'name', width: 'minmax(160px, 1fr)', label: 'Name', sortKey: 'name', render: (it) => h('span.vt-name-text', { text: it.candidate_id }) },
    { id: 'type', width: '64px', cls: 'col-type', label: 'Type', render: (it) => it.detected_type },
    { id: 'method', width: '118px', cls: 'col-method', label: 'Found by', render: (it) => it.discovery_method },
  ],
  fetchPage: async (offset, limit) => {
    log.fetches.push(offset);
    const r = await api.listCandidates({ jobId: 'demo', offset, limit });
    const total = window.__vlTotal ?? r.total;
    if (delayFor && delayFor[offset]) await new Promise((res) => setTimeout(res, delayFor[offset]));
    return { items: r.items.slice(0, Math.max(0, Math.min(limit, total - offset))), total };
  },
  getId: (it) => it.candidate_id,
  isSelected: (id) => selected.has(id),
  onToggle: (it, on) => (on ? selected.add(it.candidate_id) : selected.delete(it.candidate_id)),
  onActiveChange: (it, i) => log.active.push(i),
  onActivate: (it, i) => log.activated.push(i),
});
document.getElementById('host').appendChild(grid.el);
await grid.reset();

const tree = createFolderTree({ jobId: 'demo', label: 'Folders', onSelect: (p) => (window.__vlChosen = p) });
document.body.appendChild(tree.el);
await tree.load();

window.__vl = { grid, selected, log, setDelay: (d) => (delayFor = d) };
window.__vlReady = true;
