// The destination pieces every screen that writes files shares: the folder card (a typed path
// with Browse, and the check's status under it) and the dialog that asks before writing onto
// the disk the files come from.

import { h, icon, button, openDialog } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { card, cardHeader } from './ui.js';

/**
 * The folder card: `input` is the screen's path field (its id labels it), `status` the element
 * the screen fills with the check's result, `extra` what stands between them; `onPicked(dir)`
 * runs after Browse set the field.
 */
export function destinationCard({ headerId, sub, input, status, onPicked, extra = null }) {
  return card(headerId ? { 'aria-labelledby': headerId } : null, [
    cardHeader(t('dest.pickTitle'), { id: headerId, iconName: 'folder', sub }),
    h('label.field-label', { for: input.id, text: t('dest.inputLabel') }),
    h(
      'div.dest-row',
      null,
      input,
      button(t('common.browse'), {
        variant: 'secondary',
        iconName: 'folder-open',
        onClick: async () => {
          const dir = await api.pickDirectory(t('dest.pickTitle'));
          if (!dir) return;
          input.value = dir;
          onPicked(dir);
        },
      }),
    ),
    extra,
    h('div.mt', null, status),
  ]);
}

/**
 * Asks before files are written onto the source's own disk: the risks, a box to tick, and
 * "continue" or "choose another folder". `onDone(accepted)` runs when the dialog closes.
 */
export function sameDiskDialog(ackId, onDone) {
  const ack = h('input', { type: 'checkbox', id: ackId });
  let accepted = false;
  const d = openDialog({
    title: t('dest.sameDisk.title'),
    tone: 'danger',
    size: 'md',
    body: h(
      'div.stack',
      null,
      h('p', { text: t('dest.sameDisk.body') }),
      h('ul.risk-list', null, ['r1', 'r2', 'r3'].map((r) => h('li.check-row.tone-warn', null, h('span.ck-icon', null, icon('status-warning', 18)), h('span', { text: t(`dest.sameDisk.${r}`) })))),
      h('label.ack', { for: ackId }, ack, h('span', { text: t('dest.sameDisk.ack') })),
    ),
    actions: (close) => {
      const go = button(t('dest.sameDisk.continue'), { variant: 'danger', disabled: true, onClick: () => { accepted = true; close('continue'); } });
      ack.addEventListener('change', () => (go.disabled = !ack.checked));
      return [go, button(t('dest.sameDisk.choose'), { variant: 'primary', iconName: 'folder-open', attrs: { 'data-choose': '' }, onClick: () => close(null) })];
    },
    initialFocus: '[data-choose]',
  });
  d.done.then(() => onDone(accepted));
}
