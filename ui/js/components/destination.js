// The destination pieces every screen that writes files shares: the folder card (a typed path
// with Browse, and the check's status under it) and the dialog that asks before writing onto
// the disk the files come from.

import { h, icon, button, openDialog } from '../dom.js';
import { api } from '../api.js';
import { t, has, fmtBytes } from '../i18n.js';
import { card, cardHeader, alertBox, spinner, errorPanel, keyText } from './ui.js';
import { destinationCheck } from '../wizard.js';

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

const CHECK_DEBOUNCE_MS = 450;

/**
 * Checks the folder typed into `input`: a moment after typing (`onType()` runs at each key),
 * at once on Enter. `cancel()` drops a check still waiting.
 */
function watchFolder(input, run, onType = () => {}) {
  let timer = 0;
  input.addEventListener('input', () => {
    onType();
    clearTimeout(timer);
    timer = setTimeout(run, CHECK_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      run();
    }
  });
  return { cancel: () => clearTimeout(timer) };
}

/** The title and body keys of a verdict's main alert, with its tone. */
export function verdictAlert(verdict, { sameVolumeBody = 'dest.sameVolume.body' } = {}) {
  switch (verdict) {
    case 'ok': return { tone: 'ok', title: 'dest.ok.title', body: 'dest.ok.body' };
    case 'okImage': return { tone: 'ok', title: 'dest.ok.title', body: 'dest.okImage' };
    case 'okChecked': return { tone: 'ok', title: 'dest.ok.title', body: 'dest.okChecked' };
    case 'sameVolume': return { tone: 'danger', title: 'dest.sameVolume.title', body: sameVolumeBody };
    case 'sameDisk': return { tone: 'danger', title: 'dest.sameDisk.title', body: 'dest.sameDisk.short' };
    case 'sameDiskAccepted': return { tone: 'warn', title: 'dest.sameDisk.acceptedTitle', body: 'dest.sameDisk.acceptedBody' };
    default: return { tone: 'danger', title: 'errors.DESTINATION_INVALID.title', body: 'errors.DESTINATION_INVALID.body' };
  }
}

/**
 * The check of a destination folder as every writing screen runs it: typing waits a moment,
 * Enter and Browse check at once, an older answer never replaces a newer one, and a folder on
 * another partition of the source's disk needs the user's acceptance (the dialog opens on a
 * fresh answer). `source()` names the source, `check(source, dir)` asks the core, `need()` the
 * bytes to be written (free space is judged against it when it is a number), `onChange()` runs
 * whenever what may be started changes, `onAccept()` after the user accepted the same disk.
 * `initial` holds an answer kept from an earlier visit, which `resume()` shows again.
 */
export function destinationController({
  input, status, source, check = (s, d) => api.checkDestination(s, d), ackId, sameVolumeBody, need = () => 0, freeText = null,
  onChange = () => {}, onAccept = () => {}, refuseWithoutSource = false, initial = null,
}) {
  const answers = destinationCheck({ ask: check, need, refuseWithoutSource, initial });

  function show(fresh) {
    status.replaceChildren();
    const v = answers.verdict();
    const a = verdictAlert(v.verdict, { sameVolumeBody });
    let actions = null;
    if (v.verdict === 'sameDiskAccepted') actions = button(t('dest.sameDisk.undo'), { variant: 'secondary', onClick: () => { answers.accepted = false; show(false); } });
    if (v.verdict === 'sameDisk') actions = button(t('dest.sameDisk.review'), { variant: 'secondary', iconName: 'status-warning', onClick: () => ask() });
    // A folder without room for the files is no safe destination, whatever else it passed: the
    // lack of space is then the verdict.
    if (!(v.insufficient && a.tone === 'ok')) status.appendChild(alertBox(a.tone, t(a.title), t(a.body), actions ? { actions } : undefined));
    if (v.insufficient) status.appendChild(alertBox('danger', t('dest.insufficient.title'), t('dest.insufficient.body')));
    for (const code of v.warnings) status.appendChild(alertBox('warn', null, t(`destWarn.${code}`, undefined, { fallback: t('destWarn.unknown') })));
    if (v.free !== null) status.appendChild(h('p.field-hint', { text: freeText ? freeText(v.free) : t('recycle.free', { free: fmtBytes(v.free) }) }));
    onChange();
    if (fresh && v.verdict === 'sameDisk') ask();
  }

  function ask() {
    sameDiskDialog(ackId, (yes) => {
      answers.accepted = yes;
      show(false);
      if (yes) onAccept();
      else {
        input.focus();
        input.select();
      }
    });
  }

  async function run() {
    watch.cancel();
    const dir = input.value.trim();
    const src = source();
    const asked = answers.run(src, dir);
    onChange();
    if (!dir || !src) {
      // Settled at once: nothing to ask, or a refusal to show.
      if (answers.check) show(false);
      else status.replaceChildren();
      return;
    }
    status.replaceChildren(spinner(t('dest.checking')));
    try {
      if (!(await asked).stale) show(true);
    } catch (e) {
      status.replaceChildren(errorPanel(e, { compact: true, onRetry: run }));
    }
  }

  const watch = watchFolder(input, run, () => {
    answers.accepted = false;
  });

  return {
    run,
    /** A new folder or source: the acceptance is withdrawn and the folder checked again. */
    recheck() {
      answers.accepted = false;
      return run();
    },
    /** Back on the screen: the kept answer is shown again (not fresh, so no dialog), else the folder is checked. */
    resume() {
      if (answers.check) show(false);
      else return run();
      return undefined;
    },
    get check() { return answers.check; },
    get allowSameDisk() { return answers.accepted; },
    /** Whether writing may start now. */
    allowed: () => answers.allowed(),
    dispose: () => watch.cancel(),
  };
}

/**
 * The check of a folder that receives copies of files still in place, where the files' own
 * drive is allowed with a note (nothing deleted is read back from it): typing waits a moment,
 * Enter and Browse check at once, and an older answer never replaces a newer one. `check(dir)`
 * asks the core, `okBody` is the text under a good answer, `onChange()` runs whenever what may
 * be started changes.
 */
export function copyDestinationController({ input, status, check, okBody, onChange = () => {} }) {
  let result = null;
  let seq = 0;

  async function run() {
    watch.cancel();
    const dir = input.value.trim();
    const my = ++seq;
    result = null;
    onChange();
    if (!dir) {
      status.replaceChildren();
      return;
    }
    status.replaceChildren(spinner(t('dest.checking')));
    let r;
    try {
      r = await check(dir);
    } catch (e) {
      if (my !== seq) return;
      status.replaceChildren(errorPanel(e, { compact: true, onRetry: run }));
      return;
    }
    if (my !== seq) return;
    result = r;
    status.replaceChildren();
    if (r.ok) status.appendChild(alertBox('ok', t('dest.ok.title'), okBody));
    else status.appendChild(alertBox('danger', t('errors.DESTINATION_INVALID.title'), t('errors.DESTINATION_INVALID.body')));
    for (const w of r.warnings || []) {
      status.appendChild(alertBox(w === 'live_copy_same_volume' ? 'warn' : 'danger', null, has(`destWarn.${w}`) ? t(`destWarn.${w}`) : keyText(w)));
    }
    if (r.free_bytes !== null && r.free_bytes !== undefined) status.appendChild(h('p.field-hint', { text: t('recycle.free', { free: fmtBytes(r.free_bytes) }) }));
    onChange();
  }

  const watch = watchFolder(input, run);
  return {
    run,
    /** Whether copying may start now. */
    allowed: () => Boolean(result && result.ok === true),
    dispose: () => watch.cancel(),
  };
}
