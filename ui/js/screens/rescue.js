// Rescue USB: explains how to get files off a machine that no longer starts, and copies the
// command-line helper with its start script and instructions into a new "Vellarn" folder on
// a stick or folder the user picks. The core never overwrites: it numbers a new folder.

import { h, button, clear, toast, announce, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, getLocale } from '../i18n.js';
import { api } from '../api.js';
import { showFolder, openOutside } from '../components/opener.js';
import { pageHeader, card, cardHeader, alertBox, errorPanel, spinner, keyText } from '../components/ui.js';

// The lines typed in the live system's terminal; the stick's mount point differs per machine.
const COMMANDS = ['lsblk -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINTS', 'cd /media/$USER/STICK/Vellarn', 'sudo sh Vellarn-Rescue.sh /dev/sdX2 /media/$USER/OTHER/recovered'];

/** Drive letter of a path (after an optional \\.\ or \\?\ prefix), upper case; null otherwise. */
export function rescueDriveLetter(path) {
  const m = /^(?:\\\\[.?]\\)?([A-Za-z]):/.exec(String(path || ''));
  return m ? m[1].toUpperCase() : null;
}

/** The folder a volume is written through: its letter's root, else its mount point; null when it has neither. */
export function volumeFolder(target) {
  const letter = rescueDriveLetter(target.path);
  if (letter) return `${letter}:\\`;
  // A mounted volume's id names its mount point; an unmounted one's names its device.
  const id = String(target.target_id || '');
  const folder = id.startsWith('vol:/') ? id.slice(4) : null;
  return folder && folder !== target.path && !folder.startsWith('/dev/') ? folder : null;
}

const isRemovable = (target) => (target.risk_flags || []).includes('removable_media');
const rank = (target) => (target.is_system_volume ? 2 : isRemovable(target) ? 0 : 1);

/** The volumes a rescue folder can go to: removable first, the system volume last, then by path. */
export function rescueVolumes(targets, locale = getLocale()) {
  const collator = new Intl.Collator(locale);
  return (targets || [])
    .filter((tg) => tg.target_type === 'Volume' && volumeFolder(tg))
    .sort((a, b) => rank(a) - rank(b) || collator.compare(String(a.path), String(b.path)));
}

/** The listed volume a destination lies on: same letter, else the longest mount point holding it. */
export function volumeOfDestination(volumes, dest) {
  const letter = rescueDriveLetter(dest);
  if (letter) return volumes.find((v) => rescueDriveLetter(v.path) === letter || rescueDriveLetter(volumeFolder(v)) === letter) || null;
  let best = null;
  for (const v of volumes) {
    const folder = volumeFolder(v);
    if (!folder || !folder.startsWith('/')) continue;
    const inside = folder === '/' || dest === folder || dest.startsWith(folder.endsWith('/') ? folder : `${folder}/`);
    if (inside && (!best || folder.length > volumeFolder(best).length)) best = v;
  }
  return best;
}

/** The text of a warning of the reply: its own text with the value after the colon as name, else the key fallback. */
export function rescueWarningText(warning) {
  const parts = String(warning).split(':');
  const key = `rescue.warn.${parts[0]}`;
  if (has(key)) return t(key, { name: parts[1] || '' });
  return keyText(warning);
}

function errorText(e) {
  const detail = String((e && e.detail) || '');
  if (detail.startsWith('rescue_cli_not_bundled')) return t('rescue.err.notBundled');
  if (detail.startsWith('rescue_insufficient_space')) return t('rescue.err.space');
  return null;
}

export function render(root, params, { navigate }) {
  let volumes = [];
  let making = false;

  const select = h('select.select', { id: 'rs-drive', disabled: true }, h('option', { value: '', text: t('rescue.pickDrive') }));
  const folderInput = h('input.input.input-path', {
    id: 'rs-dest',
    type: 'text',
    spellcheck: 'false',
    autocomplete: 'off',
    placeholder: t('rescue.folderPlaceholder'),
    'aria-describedby': 'rs-dest-note',
  });
  const note = h('div.rs-dest-note', { id: 'rs-dest-note', 'aria-live': 'polite' });
  const makeBtn = button(t('rescue.make'), { variant: 'primary', iconName: 'usb', attrs: { id: 'rs-make' }, disabled: true, onClick: () => make() });
  const result = h('div.rs-result');

  const destination = () => folderInput.value.trim() || select.value;

  function check() {
    const dest = destination();
    makeBtn.disabled = making || !dest;
    clear(note);
    if (!dest) return;
    const v = volumeOfDestination(volumes, dest);
    if (v && v.is_system_volume) note.appendChild(alertBox('warn', null, t('rescue.warnSystem')));
    else if (v && !isRemovable(v)) note.appendChild(alertBox('info', null, t('rescue.warnNotRemovable')));
  }

  async function listDrives() {
    select.disabled = true;
    let targets = [];
    try {
      targets = await api.listTargets();
    } catch (e) {
      toast(t(`errors.${e.code}.title`, undefined, { fallback: e.code }), 'danger');
    }
    if (!select.isConnected && !root.isConnected) return;
    volumes = rescueVolumes(targets);
    clear(select).appendChild(h('option', { value: '', text: t('rescue.pickDrive') }));
    for (const v of volumes) {
      const tag = isRemovable(v) ? ` — ${t('rescue.tagRemovable')}` : v.is_system_volume ? ` — ${t('rescue.tagSystem')}` : '';
      select.appendChild(h('option', { value: volumeFolder(v), text: `${v.display_name}${tag}` }));
    }
    select.disabled = false;
    const removable = volumes.find(isRemovable);
    if (removable && !folderInput.value.trim()) select.value = volumeFolder(removable);
    check();
    if (!removable) note.appendChild(alertBox('info', null, t('rescue.noRemovable')));
  }

  select.addEventListener('change', () => {
    folderInput.value = '';
    check();
  });
  folderInput.addEventListener('input', () => {
    if (folderInput.value.trim()) select.value = '';
    check();
  });
  folderInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !makeBtn.disabled) {
      e.preventDefault();
      make();
    }
  });
  const browse = button(t('common.browse'), {
    variant: 'secondary',
    iconName: 'folder-open',
    onClick: async () => {
      const dir = await api.pickDirectory(t('rescue.copyTitle'));
      if (!dir) return;
      folderInput.value = dir;
      select.value = '';
      check();
    },
  });

  async function make() {
    const dest = destination();
    if (!dest || making) return;
    making = true;
    makeBtn.disabled = true;
    clear(result).appendChild(card(null, [spinner(t('rescue.making'))]));
    let reply;
    try {
      reply = await api.makeRescueUsb(dest);
    } catch (e) {
      making = false;
      const text = errorText(e);
      clear(result).appendChild(
        text ? card(null, [alertBox('danger', t('rescue.err.title'), text)]) : card(null, [errorPanel(e, { compact: true, onRetry: make })]),
      );
      check();
      return;
    }
    making = false;
    check();
    const files = reply.files || [];
    const folder = reply.folder || '';
    const body = card({ class: 'rs-done' }, [
      cardHeader(t('rescue.result.title'), {
        iconName: 'status-ok',
        sub: t('rescue.result.sub', { count: fmtNumber(files.length), size: fmtBytes(reply.total_bytes || 0), folder }),
      }),
      ...(reply.warnings || []).map((w) => h('div.rs-warning', { dataset: { warning: String(w).split(':')[0] } }, alertBox('warn', null, rescueWarningText(w)))),
      h(
        'ul.list.rs-files',
        { id: 'rs-files' },
        files.map((f) => h('li.rs-file', null, badge('ok', t('rescue.result.copied'), 'status-ok'), ' ', h('code', { text: f.name }), ' ', h('span.field-hint', { text: fmtBytes(f.bytes || 0) }))),
      ),
      alertBox('info', t('rescue.result.nextTitle'), t('rescue.result.next', { folder })),
      h(
        'div.tool-actions',
        null,
        button(t('common.openFolder'), {
          variant: 'secondary',
          iconName: 'folder-open',
          onClick: () => showFolder(folder),
        }),
        button(t('rescue.result.another'), {
          variant: 'secondary',
          iconName: 'refresh',
          onClick: () => {
            clear(result);
            navigate('/rescue');
          },
        }),
      ),
    ]);
    clear(result).appendChild(body);
    announce(t('rescue.result.title'));
    if (body.scrollIntoView) body.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }

  const steps = ['s1', 's2', 's3', 's4', 's5'];
  root.appendChild(
    h(
      'div.screen',
      { dataset: { screen: 'rescue' } },
      pageHeader({ title: t('rescue.title'), subtitle: t('rescue.subtitle') }),
      card(null, [
        cardHeader(t('rescue.howTitle'), { iconName: 'book', sub: t('rescue.howSub') }),
        h(
          'ol.rs-steps',
          // The numbers are written in the locale's digits instead of the list's own markers.
          { id: 'rs-steps', style: { listStyle: 'none', paddingLeft: '0' } },
          steps.map((s, i) => h('li', null, h('span.rs-step-no', { 'aria-hidden': 'true', text: `${fmtNumber(i + 1)}. ` }), h('span', { text: t(`rescue.steps.${s}`) }))),
        ),
        h('p', { text: t('rescue.cmdHint') }),
        h('pre.rs-cmds', { id: 'rs-cmds', text: COMMANDS.join('\n') }),
        h(
          'div.row',
          null,
          button(t('rescue.mediaLink'), {
            variant: 'secondary',
            iconName: 'external',
            attrs: { id: 'rescue-media-link' },
            onClick: () => openOutside('windows-media'),
          }),
          h('span.field-hint', { text: t('rescue.mediaNote') }),
        ),
        alertBox('warn', null, h('p', { id: 'rs-limits', text: t('rescue.limits') }), { iconName: 'status-warning' }),
      ]),
      card(null, [
        cardHeader(t('rescue.copyTitle'), {
          iconName: 'usb',
          sub: t('rescue.copySub'),
          actions: button(t('rescue.refresh'), { variant: 'ghost', iconName: 'refresh', attrs: { id: 'rs-refresh' }, onClick: () => listDrives() }),
        }),
        h(
          'div.tool-form',
          null,
          h('div.field', null, h('label.field-label', { for: 'rs-drive', text: t('rescue.drive') }), select),
          h('div.field.field-wide', null, h('label.field-label', { for: 'rs-dest', text: t('rescue.orFolder') }), h('div.dest-row', null, folderInput, browse)),
        ),
        note,
        h('div.tool-actions', null, makeBtn),
      ]),
      result,
    ),
  );
  return listDrives();
}
