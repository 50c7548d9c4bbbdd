// The thumbnails Windows Explorer keeps in its cache files: a grid of them, an enlarged view,
// a destination checked against the cache files' drive and the export of the selected ones as
// new low-resolution files. The cache files are only read.

import { h, append, icon, button, clear, announce, openDialog, ellipsis } from '../dom.js';
import { t, fmtBytes, fmtNumber } from '../i18n.js';
import { api } from '../api.js';
import { destinationController } from '../components/destination.js';
import { restoreFlow, restoreResultCard as resultCard, warningText, failedBadge } from '../components/restore.js';
import { pageHeader, card, cardHeader, alertBox, spinner, errorPanel, emptyState, typeLabel, integrityBadge } from '../components/ui.js';

const PAGE = 60;
const RESULT_ROWS = 500;

/** The source of the destination check: "E:\" for a cache file on a lettered drive, else its path. */
export function sourceOf(dbPath) {
  if (!dbPath) return null;
  const m = /^(?:\\\\[.?]\\)?([A-Za-z]):/.exec(dbPath);
  return m ? `${m[1].toUpperCase()}:\\` : dbPath;
}

/** The dimensions text of a thumbnail, or its type label when they are unknown. */
export function dimsText(th) {
  if (th.width && th.height) return t('thumbs.dims', { w: fmtNumber(th.width), h: fmtNumber(th.height) });
  return typeLabel(th.file_type);
}

/** The text of a warning of the export: the screen's own, a destination's, else the code's. */
export function exportWarningText(w) {
  return warningText(w, `thumbs.warn.${w}`);
}

/** The card that reports an export: the first rows, saved or failed, and the folder. */
function exportResultCard(r, destDir) {
  const items = r.items || [];
  const good = items.filter((i) => !i.error).length;
  return resultCard({
    headerId: 'thr-h',
    listId: 'th-items',
    title: t('thumbs.result.title'),
    sub: t('thumbs.result.sub', { count: fmtNumber(good), total: fmtNumber(items.length) }),
    good,
    warnings: r.warnings,
    warningText: exportWarningText,
    items: items.slice(0, RESULT_ROWS),
    line: (i) => ({
      mark: i.error ? failedBadge() : integrityBadge(i.validation || 'Unknown'),
      body: ellipsis(i.error ? t(`errors.${i.error.code}.title`, undefined, { fallback: i.error.code }) : i.output_path),
      size: fmtBytes(i.bytes || 0),
    }),
    destDir,
  });
}

export async function render(root, _params, { navigate } = {}) {
  let listing = null;
  let shown = PAGE;
  const selected = new Set();
  let dest = null;
  let seqN = 0;
  let loadSeq = 0;

  const summary = h('p.field-hint', { id: 'th-summary', role: 'status' });
  const gridArea = h('div', { id: 'th-grid' });
  const tileBoxes = [];

  const source = () => (listing && listing.thumbnails && listing.thumbnails.length ? sourceOf(listing.thumbnails[0].db_path) : null);

  const flow = restoreFlow({
    ids: { input: 'th-dest', status: 'th-dest-status', header: 'thd-h', button: 'th-export', result: 'th-result' },
    destSub: t('thumbs.destSub'),
    label: (n) => (n ? t('thumbs.exportN', { count: n }) : t('thumbs.export')),
    selection: () => (selected.size ? t('thumbs.selected', { count: fmtNumber(selected.size) }) : t('results.noneSelected')),
    count: () => selected.size,
    allowed: () => Boolean(dest && dest.allowed()),
    busyText: t('thumbs.exporting'),
    start: (destDir) => api.thumbcacheExport({ ids: [...selected], destDir, allowSameDisk: dest.allowSameDisk }),
    resultCard: exportResultCard,
    resultTitle: t('thumbs.result.title'),
    scroll: false,
    onPicked: () => dest.recheck(),
  });
  const { input: destInput, status } = flow;
  const sync = () => flow.sync();

  // ------------------------------------------------------------ reading

  async function load() {
    listing = null;
    selected.clear();
    shown = PAGE;
    flow.clearResult();
    sync();
    const my = ++loadSeq;
    clear(gridArea).appendChild(spinner(t('thumbs.loading')));
    summary.textContent = '';
    let r;
    try {
      r = await api.thumbcacheList();
    } catch (e) {
      if (my !== loadSeq) return;
      clear(gridArea).appendChild(errorPanel(e, { compact: true, onRetry: () => load() }));
      return;
    }
    if (my !== loadSeq) return;
    listing = r;
    const text = t('thumbs.summary', { count: fmtNumber((r.thumbnails || []).length), dbs: fmtNumber((r.databases || []).length) });
    summary.textContent = text;
    draw();
    announce(text);
    if (destInput.value.trim()) runCheck();
  }

  function draw() {
    clear(gridArea);
    tileBoxes.length = 0;
    const all = listing.thumbnails || [];
    if (!all.length) {
      gridArea.appendChild(emptyState('image', t('thumbs.empty'), t('thumbs.emptyBody')));
      return;
    }
    if (listing.truncated) gridArea.appendChild(alertBox('warn', null, t('thumbs.truncated')));
    const allBox = h('input', { type: 'checkbox', id: 'th-all' });
    allBox.addEventListener('change', () => {
      for (const th of all) {
        if (allBox.checked) selected.add(th.id);
        else selected.delete(th.id);
      }
      for (const b of tileBoxes) b.checked = allBox.checked;
      sync();
    });
    gridArea.appendChild(h('label.check', { for: 'th-all' }, allBox, h('span', { text: t('thumbs.selectAll', { count: fmtNumber(all.length) }) })));
    gridArea.appendChild(h('ul.thumb-grid', { role: 'list', style: { listStyle: 'none', padding: '0', margin: '12px 0 0' } }, all.slice(0, shown).map(tile)));
    if (all.length > shown) {
      gridArea.appendChild(
        h('div.mt', null, button(t('thumbs.more', { count: fmtNumber(all.length - shown) }), { variant: 'secondary', attrs: { id: 'th-more' }, onClick: () => { shown += PAGE; draw(); } })),
      );
    }
    loadPreviews();
  }

  function tile(th) {
    const dims = dimsText(th);
    const pic = h('div.thumb-img', { dataset: { id: th.id }, role: 'button', tabindex: '0', 'aria-label': dims }, icon('image', 28));
    pic.addEventListener('click', () => zoom(th));
    pic.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        zoom(th);
      }
    });
    const box = h('input', { type: 'checkbox', 'aria-label': t('thumbs.selectOne', { dims }), dataset: { id: th.id } });
    box.checked = selected.has(th.id);
    box.addEventListener('change', () => {
      if (box.checked) selected.add(th.id);
      else selected.delete(th.id);
      sync();
    });
    tileBoxes.push(box);
    return h(
      'li.thumb-tile',
      { role: 'listitem' },
      pic,
      h(
        'label.thumb-meta',
        { style: { display: 'block' } },
        box,
        ' ',
        h('strong', { text: dims }),
        h('span.field-hint', { text: ` · ${typeLabel(th.file_type)} · ${fmtBytes(th.data_len || 0)}` }),
      ),
      h('div.thumb-meta.field-hint', null, ellipsis(th.db_name)),
    );
  }

  async function loadPreviews() {
    const my = ++seqN;
    const boxes = [...gridArea.querySelectorAll('.thumb-img:not(.is-loaded)')];
    for (const box of boxes) {
      if (my !== seqN || !box.isConnected) return;
      try {
        const p = await api.thumbcachePreview(box.dataset.id);
        if (my !== seqN || !box.isConnected) return;
        clear(box).appendChild(h('img', { src: `data:${p.mime};base64,${p.base64}`, alt: '' }));
        box.classList.add('is-loaded');
      } catch {
        if (!box.isConnected) return;
        box.classList.add('is-loaded', 'is-broken');
        clear(box).appendChild(icon('status-warning', 22));
      }
    }
  }

  function zoom(th) {
    const dims = dimsText(th);
    const body = h('div', null, spinner());
    openDialog({ title: dims, size: 'md', body, actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })] });
    api.thumbcachePreview(th.id).then(
      (p) => {
        clear(body).append(
          h('div.preview-media', null, h('img', { src: `data:${p.mime};base64,${p.base64}`, alt: dims })),
          h('p.field-hint', { text: t('thumbs.lowRes') }),
        );
      },
      (e) => clear(body).appendChild(errorPanel(e, { compact: true })),
    );
  }

  // ------------------------------------------------------------ destination

  dest = destinationController({ input: destInput, status, source, ackId: 'th-ack', sameVolumeBody: 'thumbs.sameVolumeBody', need: () => null, onChange: () => sync() });
  const runCheck = () => dest.run();

  // ------------------------------------------------------------ layout

  append(
    root,
    h(
      'div.screen',
      { dataset: { screen: 'thumbs' } },
      pageHeader({
        title: t('thumbs.title'),
        subtitle: t('thumbs.subtitle'),
        actions: [
          button(t('thumbs.reload'), { variant: 'secondary', iconName: 'refresh', attrs: { id: 'th-reload' }, onClick: () => load() }),
          button(t('recycle.deepScan'), { variant: 'secondary', iconName: 'scan', onClick: () => navigate && navigate('/recover/target') }),
        ],
      }),
      h('div.honest-note.row', { style: { gap: '8px', alignItems: 'flex-start' } }, icon('info', 16), h('span', { text: t('thumbs.howNote') })),
      card({ 'aria-labelledby': 'th-h' }, [cardHeader(t('thumbs.listTitle'), { id: 'th-h', iconName: 'image', sub: t('thumbs.listSub') }), summary, gridArea]),
      ...flow.sections,
    ),
  );
  sync();
  await load();
  return () => dest.dispose();
}
