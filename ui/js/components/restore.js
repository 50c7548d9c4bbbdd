// The restore flow every screen that copies found items out shares: the destination card, the
// selection bar with its start button, the copy itself (a busy card, an error with retry) and
// the card that reports what was written. The screen keeps its listing, its destination check
// and the texts of its own items.

import { h, icon, button, clear, announce, ellipsis, badge } from '../dom.js';
import { t, has } from '../i18n.js';
import { showFolder } from './opener.js';
import { destinationCard } from './destination.js';
import { card, cardHeader, alertBox, spinner, errorPanel, keyText } from './ui.js';

/** The text of an item's error: a snake_case detail's own text under `namespace`, else the code's title. */
export function itemErrorText(err, namespace) {
  const code = (err && err.code) || 'INTERNAL';
  const detail = err && typeof err.detail === 'string' ? err.detail : '';
  const title = t(`errors.${code}.title`, undefined, { fallback: code });
  if (/^[a-z_]+$/.test(detail)) return t(`${namespace}.${detail}`, undefined, { fallback: title });
  return title;
}

/** What a copy wrote: items written of all, and the files and bytes of those written. */
export function restoreTotals(items) {
  const good = (items || []).filter((i) => !i.error);
  let files = 0;
  let bytes = 0;
  for (const i of good) {
    files += i.files || 0;
    bytes += i.bytes || 0;
  }
  return { good: good.length, total: (items || []).length, files, bytes };
}

/** A warning's text: the screen's own key when it has one, a destination's, else the code's. */
export function warningText(w, ownKey) {
  if (has(ownKey)) return t(ownKey);
  if (has(`destWarn.${w}`)) return t(`destWarn.${w}`);
  return keyText(w);
}

/**
 * The card that reports a copy: its header (`title`, `sub`, the icon telling whether anything
 * was written), the note that the originals were kept (`kept`: {title, body}, or none), the
 * warnings, one line per item and the button that opens the folder. `line(item)` gives an
 * item's `mark`, the `body` of its text column and its `size` text (or null).
 */
export function restoreResultCard({ headerId, listId, title, sub, good, kept = null, warnings = [], warningText: text, items, line, destDir }) {
  return card({ 'aria-labelledby': headerId }, [
    cardHeader(title, { id: headerId, iconName: good ? 'status-ok' : 'status-warning', sub }),
    kept ? alertBox(kept.tone, kept.title, kept.body) : null,
    ...(warnings || []).map((w) => alertBox('warn', null, text(w))),
    h(
      'ul.result-list',
      { id: listId },
      items.map((i) => {
        const { mark, body, size } = line(i);
        return h(
          'li',
          { class: i.error ? 'is-failed' : 'is-restored' },
          mark,
          h('div', { style: { minWidth: '0', flex: '1' } }, body),
          size === null || size === undefined ? null : h('span.field-hint', { text: size }),
        );
      }),
    ),
    h('div.row.mt', null, button(t('common.openFolder'), { variant: 'secondary', iconName: 'folder-open', onClick: () => showFolder(destDir) })),
  ]);
}

/** The mark of an item that failed. */
export const failedBadge = () => badge('danger', t('extraction.failed'), 'status-error');

/** A line's body of two rows: the name, and under it the written path or the failure. */
export const nameAndDetail = (name, detail) => [h('div', null, ellipsis(name)), h('div.field-hint', null, ellipsis(detail))];

/**
 * The destination card, the selection bar and the result area of a screen, and the copy they
 * start. `ids` names the elements ({input, status, header, button, result}); `label(count)` is
 * the start button's text, `selection()` the bar's, `count()` the items chosen, `allowed()`
 * whether the destination lets the copy start; `start(destDir)` asks the core to copy, and
 * `resultCard(reply, destDir)` reports it. `onPicked` runs after Browse filled the folder.
 */
export function restoreFlow({
  ids, destSub, destExtra = null, label, selection, count, allowed, busyText, start, resultCard, resultTitle,
  scroll = true, onPicked,
}) {
  const input = h('input.input.input-path', {
    id: ids.input, type: 'text', placeholder: t('dest.placeholder'), spellcheck: 'false', autocomplete: 'off', 'aria-describedby': ids.status,
  });
  const status = h('div.stack', { id: ids.status, 'aria-live': 'polite' });
  const selText = h('span', { role: 'status' });
  const startBtn = button(label(0), { variant: 'primary', iconName: 'download', disabled: true, attrs: { id: ids.button } });
  const resultArea = h('div', { id: ids.result });

  function sync() {
    const n = count();
    selText.textContent = selection();
    startBtn.querySelector('.btn-label').textContent = label(n);
    startBtn.disabled = !(n > 0 && allowed());
  }

  async function run() {
    startBtn.disabled = true;
    const destDir = input.value.trim();
    clear(resultArea).appendChild(card(null, [spinner(busyText)]));
    let r;
    try {
      r = await start(destDir);
    } catch (e) {
      clear(resultArea).appendChild(errorPanel(e, { compact: true, onRetry: run }));
      sync();
      return;
    }
    sync();
    const shown = resultCard(r, destDir);
    clear(resultArea).appendChild(shown);
    announce(resultTitle);
    if (scroll && shown.scrollIntoView) shown.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }
  startBtn.addEventListener('click', run);

  const sections = [
    destinationCard({ headerId: ids.header, sub: destSub, input, status, onPicked, extra: destExtra }),
    h('section.selection-bar', { 'aria-label': t('results.selectionRegion') }, icon('check', 18), selText, h('span.spacer'), startBtn),
    resultArea,
  ];
  return { input, status, button: startBtn, resultArea, sections, sync, clearResult: () => clear(resultArea) };
}
