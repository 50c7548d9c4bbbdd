// Restoring items from a volume's Recycle Bin: the volume's listing, ticking the items that
// still have their data, a checked destination (with the same-disk dialog) and the copy. The
// Recycle Bin itself is only read. A volume is a lettered volume of the target list, a mounted
// Windows volume (its mount point) or a folder the user names that stands for one.

import { h, append, icon, button, clear, announce, ellipsis, badge } from '../dom.js';
import { t, fmtBytes, fmtNumber, fmtDate, fmtRelative } from '../i18n.js';
import { api } from '../api.js';
import { destinationController } from '../components/destination.js';
import { restoreFlow, restoreResultCard as resultCard, itemErrorText, restoreTotals, warningText, failedBadge, nameAndDetail } from '../components/restore.js';
import { pageHeader, card, cardHeader, spinner, errorPanel, emptyState } from '../components/ui.js';

const FOLDER_CHOICE = '\u0000folder';
const WINDOWS_FS = new Set(['ntfs', 'fat12', 'fat16', 'fat32', 'exfat']);

/** The drive letter of a target path ("E:", "\\.\e:"), upper-cased, or null. */
export function driveLetterOf(path) {
  const m = /^(?:\\\\\.\\)?([A-Za-z]):/.exec(String(path || ''));
  return m ? m[1].toUpperCase() : null;
}

/** The volume root of a target: "E:\" for a lettered volume, the mount point of a mounted
 *  Windows volume, or null for a target that is not a volume one can list. */
export function volumeRootOf(target) {
  if (!target || target.target_type !== 'Volume') return null;
  const letter = driveLetterOf(target.path);
  if (letter) return `${letter}:\\`;
  const id = String(target.target_id || '');
  const fsId = typeof target.file_system === 'string' ? target.file_system.toLowerCase() : '';
  if (id.startsWith('vol:/') && id.slice(4) !== target.path && WINDOWS_FS.has(fsId)) return id.slice(4);
  return null;
}

/** Entries newest first; entries without a time last, in listing order. */
export function sortEntries(entries) {
  return entries
    .map((e, i) => [e, i])
    .sort(([a, i], [b, j]) => {
      const x = a.deleted_at === null || a.deleted_at === undefined ? null : a.deleted_at;
      const y = b.deleted_at === null || b.deleted_at === undefined ? null : b.deleted_at;
      if (x === null && y === null) return i - j;
      if (x === null) return 1;
      if (y === null) return -1;
      return y - x || i - j;
    })
    .map(([e]) => e);
}

function splitPath(p) {
  const s = String(p || '');
  const cut = Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/'));
  if (cut < 0) return { name: s, folder: '' };
  return { name: s.slice(cut + 1) || s, folder: s.slice(0, cut) };
}

export { itemErrorText, restoreTotals };

/** The text of a warning of the restore: the screen's own, a destination's, else the code's. */
export function restoreWarningText(w) {
  return warningText(w, `recycleWarn.${w}`);
}

/** The card that reports a restore: one line per item, restored or failed, and the folder. */
function restoreResultCard(r, destDir) {
  const items = r.items || [];
  const totals = restoreTotals(items);
  return resultCard({
    headerId: 'rbr-h',
    listId: 'rb-items',
    title: t('recycle.result.title'),
    sub: t('recycle.result.sub', { count: fmtNumber(totals.good), total: fmtNumber(totals.total), files: fmtNumber(totals.files), size: fmtBytes(totals.bytes) }),
    good: totals.good,
    kept: { tone: totals.good === totals.total ? 'ok' : 'warn', title: t('recycle.result.kept'), body: t('recycle.result.keptBody') },
    warnings: r.warnings,
    warningText: restoreWarningText,
    items,
    line: (i) => ({
      mark: i.error ? failedBadge() : badge('ok', t('recycle.result.restored'), 'status-ok'),
      body: nameAndDetail(splitPath(i.original_path).name, i.error ? itemErrorText(i.error, 'recycleWarn') : i.output_path),
      size: i.error ? null : (i.files || 0) > 1 ? t('recycle.result.files', { count: fmtNumber(i.files), size: fmtBytes(i.bytes || 0) }) : fmtBytes(i.bytes || 0),
    }),
    destDir,
  });
}

export async function render(root, _params, { navigate } = {}) {
  const deepScan = (variant) =>
    button(t('recycle.deepScan'), { variant, iconName: 'scan', attrs: { 'data-deep-scan': '' }, onClick: () => navigate && navigate('/recover/target') });

  let volumeRoot = '';
  let listing = null;
  const selected = new Map(); // info_path -> size, in ticking order
  let loadSeq = 0;

  const volSelect = h('select.select', { id: 'rb-vol', disabled: true, style: { maxWidth: '420px' } });
  const folderInput = h('input.input.input-path', { id: 'rb-vol-folder', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: t('dest.placeholder') });
  const folderRow = h(
    'div.stack',
    { hidden: true },
    h('label.field-label', { for: 'rb-vol-folder', text: t('recycle.folderLabel') }),
    h(
      'div.dest-row',
      null,
      folderInput,
      button(t('common.browse'), {
        variant: 'secondary',
        iconName: 'folder-open',
        onClick: async () => {
          const dir = await api.pickDirectory(t('recycle.folderLabel'));
          if (!dir) return;
          folderInput.value = dir;
          chooseFolder();
        },
      }),
      button(t('recycle.readFolder'), { variant: 'secondary', iconName: 'refresh', attrs: { id: 'rb-vol-read' }, onClick: () => chooseFolder() }),
    ),
  );
  const listArea = h('div', { id: 'rb-list' });

  let headerBox = null;
  const rowBoxes = [];

  // The controller is made below, once the check's elements exist.
  let dest = null;
  const usable = () => Boolean(dest && dest.allowed());

  const flow = restoreFlow({
    ids: { input: 'rb-dest', status: 'rb-dest-status', header: 'rbd-h', button: 'rb-restore', result: 'rb-result' },
    destSub: t('recycle.destSub'),
    label: (n) => (n ? t('recycle.restoreN', { count: n }) : t('recycle.restore')),
    selection: () => {
      let size = 0;
      for (const v of selected.values()) size += v || 0;
      return selected.size ? t('results.selectedCount', { count: selected.size, size: fmtBytes(size) }) : t('results.noneSelected');
    },
    count: () => selected.size,
    allowed: usable,
    busyText: t('recycle.restoring'),
    start: (destDir) => api.restoreRecycleItems({ volumeRoot, infoPaths: [...selected.keys()], destDir, allowSameDisk: dest.allowSameDisk }),
    resultCard: restoreResultCard,
    resultTitle: t('recycle.result.title'),
    onPicked: () => dest.recheck(),
  });
  const { input: destInput, status, button: restoreBtn } = flow;

  function sync() {
    flow.sync();
    if (headerBox) {
      const available = rowBoxes.filter((b) => !b.disabled);
      headerBox.checked = available.length > 0 && available.every((b) => b.checked);
    }
  }

  // ------------------------------------------------------------ listing

  async function load(root) {
    volumeRoot = root;
    listing = null;
    selected.clear();
    rowBoxes.length = 0;
    headerBox = null;
    flow.clearResult();
    sync();
    const my = ++loadSeq;
    clear(listArea).appendChild(spinner(t('recycle.loading')));
    try {
      const r = await api.recycleBin(root);
      if (my !== loadSeq) return;
      listing = r;
      drawList();
    } catch (e) {
      if (my !== loadSeq) return;
      clear(listArea).appendChild(errorPanel(e, { compact: true, onRetry: () => load(root) }));
    }
  }

  function drawList() {
    clear(listArea);
    rowBoxes.length = 0;
    headerBox = null;
    const entries = sortEntries(listing.entries || []);
    if (!entries.length) {
      listArea.appendChild(emptyState('trash', t('recycle.empty'), t('recycle.emptyBody'), deepScan('primary')));
    } else {
      headerBox = h('input', { type: 'checkbox', 'aria-label': t('recycle.selectAll') });
      headerBox.addEventListener('change', () => {
        for (const b of rowBoxes) {
          if (b.disabled) continue;
          b.checked = headerBox.checked;
          if (b.checked) selected.set(b.dataset.info, Number(b.dataset.size) || 0);
          else selected.delete(b.dataset.info);
        }
        sync();
      });
      const tbody = h('tbody');
      for (const e of entries) tbody.appendChild(row(e));
      listArea.appendChild(
        h(
          'table.result-table.recycle-table',
          null,
          h('caption.sr-only', { text: t('recycle.listTitle') }),
          h('colgroup', null, h('col.col-check'), h('col.col-name'), h('col.col-date'), h('col.col-size')),
          h(
            'thead',
            null,
            h('tr', null, h('th', { scope: 'col' }, headerBox), h('th', { scope: 'col', text: t('recycle.col.name') }), h('th', { scope: 'col', text: t('recycle.col.deleted') }), h('th.num', { scope: 'col', style: { textAlign: 'right' }, text: t('recycle.col.size') })),
          ),
          tbody,
        ),
      );
      headerBox.disabled = !rowBoxes.some((b) => !b.disabled);
    }
    const available = entries.filter((e) => e.data_path !== null && e.data_path !== undefined).length;
    const summary = t('recycle.summary', { count: fmtNumber(entries.length), available: fmtNumber(available) });
    listArea.appendChild(h('p.field-hint.mt', { id: 'rb-summary', text: summary }));
    announce(summary);
    const skipped = listing.skipped || [];
    if (skipped.length) {
      listArea.appendChild(
        h(
          'details.error-details',
          null,
          h('summary', { text: t('recycle.skipped', { count: fmtNumber(skipped.length) }) }),
          h('ul.sig-list', null, skipped.map(([p, reason]) => h('li', { style: { fontFamily: 'var(--vl-mono)' }, text: `${p} — ${reason}` }))),
        ),
      );
    }
    sync();
  }

  function row(e) {
    const { name, folder } = splitPath(e.original_path);
    const hasData = e.data_path !== null && e.data_path !== undefined;
    const box = h('input', { type: 'checkbox', disabled: !hasData, 'aria-label': t('results.selectRow', { name }), dataset: { info: e.info_path, size: String(e.size || 0) } });
    box.checked = selected.has(e.info_path);
    box.addEventListener('change', () => {
      if (box.checked) selected.set(e.info_path, e.size || 0);
      else selected.delete(e.info_path);
      sync();
    });
    rowBoxes.push(box);
    const marks = [];
    if (!hasData) marks.push(badge('warn', t('recycle.dataMissing'), 'status-warning', { title: t('recycleWarn.recycle_data_missing') }));
    if (e.is_directory) marks.push(badge('info', t('recycle.folder'), 'folder'));
    const known = e.deleted_at !== null && e.deleted_at !== undefined;
    return h(
      'tr',
      { class: hasData ? '' : 'is-missing', dataset: { info: e.info_path } },
      h('td', null, box),
      h(
        'td',
        null,
        h(
          'div.row',
          { style: { gap: '8px', alignItems: 'center', flexWrap: 'nowrap' } },
          icon(e.is_directory ? 'folder' : 'file', 18),
          h('div', { style: { minWidth: '0', flex: '1' } }, h('div', null, ellipsis(name)), h('div.field-hint', null, ellipsis(folder))),
          marks,
        ),
      ),
      h('td', known ? { title: fmtDate(e.deleted_at) } : null, known ? fmtRelative(e.deleted_at) : t('common.unknown')),
      h('td', { style: { textAlign: 'right' } }, fmtBytes(e.size || 0)),
    );
  }

  // ------------------------------------------------------------ volume choice

  function chooseFolder() {
    const dir = folderInput.value.trim();
    if (!dir) return;
    load(dir);
    if (destInput.value.trim()) runCheck();
  }

  volSelect.addEventListener('change', () => {
    const folder = volSelect.value === FOLDER_CHOICE;
    folderRow.hidden = !folder;
    if (folder) {
      volumeRoot = '';
      listing = null;
      selected.clear();
      clear(listArea);
      flow.clearResult();
      sync();
      folderInput.focus();
      return;
    }
    if (!volSelect.value) return;
    load(volSelect.value);
    if (destInput.value.trim()) runCheck();
  });
  folderInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      chooseFolder();
    }
  });

  async function loadVolumes() {
    clear(volSelect);
    let targets;
    try {
      targets = await api.listTargets();
    } catch (e) {
      clear(listArea).appendChild(errorPanel(e, { compact: true, onRetry: () => (navigate ? navigate('/recycle') : loadVolumes()) }));
      return;
    }
    const volumes = [];
    const seen = new Set();
    for (const target of targets || []) {
      const vr = volumeRootOf(target);
      if (!vr || seen.has(vr)) continue;
      seen.add(vr);
      volumes.push({ root: vr, target });
    }
    if (!volumes.length) volSelect.appendChild(h('option', { value: '', text: t('drive.noTargets') }));
    for (const v of volumes) volSelect.appendChild(h('option', { value: v.root, text: v.target.display_name || v.root }));
    volSelect.appendChild(h('option', { value: FOLDER_CHOICE, text: t('recycle.otherFolder') }));
    volSelect.disabled = false;
    if (!volumes.length) {
      clear(listArea).appendChild(emptyState('trash', t('recycle.noVolumes')));
      return;
    }
    const first = volumes.find((v) => v.target.is_system_volume) || volumes[0];
    volSelect.value = first.root;
    await load(first.root);
  }

  // ------------------------------------------------------------ destination

  dest = destinationController({
    input: destInput,
    status,
    source: () => volumeRoot,
    ackId: 'rb-ack-same',
    sameVolumeBody: 'recycle.sameVolumeBody',
    need: () => [...selected.values()].reduce((a, b) => a + (b || 0), 0),
    onChange: () => sync(),
    onAccept: () => restoreBtn.focus(),
  });
  const runCheck = () => dest.run();

  // ------------------------------------------------------------ layout

  append(
    root,
    h(
      'div.screen',
      { dataset: { screen: 'recycle' } },
      pageHeader({ title: t('recycle.title'), subtitle: t('recycle.subtitle'), actions: deepScan('secondary') }),
      h('div.honest-note.row', { style: { gap: '8px', alignItems: 'flex-start' } }, icon('status-info', 16), h('span', { text: t('recycle.howNote') })),
      card({ 'aria-labelledby': 'rb-h' }, [
        cardHeader(t('recycle.listTitle'), { id: 'rb-h', iconName: 'trash', sub: t('recycle.listSub') }),
        h('label.field-label', { for: 'rb-vol', text: t('recycle.volume') }),
        volSelect,
        folderRow,
        h('div.mt', null, listArea),
      ]),
      ...flow.sections,
    ),
  );
  sync();
  await loadVolumes();
  return () => dest.dispose();
}
