// The thumbnails Windows Explorer keeps in its cache files: a grid of them, an enlarged view,
// a destination checked against the cache files' drive and the export of the selected ones as
// new low-resolution files. The cache files are only read.

import { h, append, icon, button, clear, toast, announce, openDialog, ellipsis, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber } from '../i18n.js';
import { api } from '../api.js';
import { showFolder } from '../components/opener.js';
import { destinationCard, destinationController } from '../components/destination.js';
import { pageHeader, card, cardHeader, alertBox, spinner, errorPanel, errorTitle, emptyState, keyText, typeLabel, integrityBadge } from '../components/ui.js';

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
  if (has(`thumbs.warn.${w}`)) return t(`thumbs.warn.${w}`);
  if (has(`destWarn.${w}`)) return t(`destWarn.${w}`);
  return keyText(w);
}

/** The card that reports an export: the first rows, saved or failed, and the folder. */
function exportResultCard(r, destDir) {
  const items = r.items || [];
  const good = items.filter((i) => !i.error).length;
  return card({ 'aria-labelledby': 'thr-h' }, [
    cardHeader(t('thumbs.result.title'), { id: 'thr-h', iconName: good ? 'status-ok' : 'status-warning', sub: t('thumbs.result.sub', { count: fmtNumber(good), total: fmtNumber(items.length) }) }),
    ...(r.warnings || []).map((w) => alertBox('warn', null, exportWarningText(w))),
    h(
      'ul.result-list',
      { id: 'th-items' },
      items.slice(0, RESULT_ROWS).map((i) =>
        h(
          'li',
          { class: i.error ? 'is-failed' : 'is-restored' },
          i.error ? badge('danger', t('extraction.failed'), 'status-error') : integrityBadge(i.validation || 'Unknown'),
          h('div', { style: { minWidth: '0', flex: '1' } }, ellipsis(i.error ? t(`errors.${i.error.code}.title`, undefined, { fallback: i.error.code }) : i.output_path)),
          h('span.field-hint', { text: fmtBytes(i.bytes || 0) }),
        ),
      ),
    ),
    h('div.row.mt', null, button(t('common.openFolder'), { variant: 'secondary', iconName: 'folder-open', onClick: () => showFolder(destDir) })),
  ]);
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
  const statusId = 'th-dest-status';
  const destInput = h('input.input.input-path', {
    id: 'th-dest', type: 'text', placeholder: t('dest.placeholder'), spellcheck: 'false', autocomplete: 'off', 'aria-describedby': statusId,
  });
  const status = h('div.stack', { id: statusId, 'aria-live': 'polite' });
  const selText = h('span', { role: 'status' });
  const exportBtn = button(t('thumbs.export'), { variant: 'primary', iconName: 'download', disabled: true, attrs: { id: 'th-export' } });
  const resultArea = h('div', { id: 'th-result' });
  const tileBoxes = [];

  const source = () => (listing && listing.thumbnails && listing.thumbnails.length ? sourceOf(listing.thumbnails[0].db_path) : null);

  function sync() {
    selText.textContent = selected.size ? t('thumbs.selected', { count: fmtNumber(selected.size) }) : t('results.noneSelected');
    exportBtn.querySelector('.btn-label').textContent = selected.size ? t('thumbs.exportN', { count: selected.size }) : t('thumbs.export');
    const usable = Boolean(dest && dest.allowed());
    exportBtn.disabled = !(selected.size > 0 && usable);
  }

  // ------------------------------------------------------------ reading

  async function load() {
    listing = null;
    selected.clear();
    shown = PAGE;
    clear(resultArea);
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

  // ------------------------------------------------------------ export

  async function doExport() {
    exportBtn.disabled = true;
    const destDir = destInput.value.trim();
    clear(resultArea).appendChild(card(null, [spinner(t('thumbs.exporting'))]));
    let r;
    try {
      r = await api.thumbcacheExport({ ids: [...selected], destDir, allowSameDisk: dest.allowSameDisk });
    } catch (e) {
      clear(resultArea).appendChild(errorPanel(e, { compact: true, onRetry: doExport }));
      sync();
      return;
    }
    sync();
    const title = t('thumbs.result.title');
    clear(resultArea).appendChild(exportResultCard(r, destDir));
    announce(title);
  }
  exportBtn.addEventListener('click', doExport);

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
      destinationCard({ headerId: 'thd-h', sub: t('thumbs.destSub'), input: destInput, status, onPicked: () => dest.recheck() }),
      h('section.selection-bar', { 'aria-label': t('results.selectionRegion') }, icon('check', 18), selText, h('span.spacer'), exportBtn),
      resultArea,
    ),
  );
  sync();
  await load();
  return () => dest.dispose();
}
