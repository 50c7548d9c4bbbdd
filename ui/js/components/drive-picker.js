// The drive picker the disk tools share: the drives the core lists, a disk image chosen with
// the file dialog ("Disk image…") or a typed image or device path, and a preselected path.

import { h, button, clear } from '../dom.js';
import { t, fmtBytes } from '../i18n.js';
import { api } from '../api.js';
import { errorPanel, IMAGE_EXTENSIONS, targetName } from './ui.js';
import { baseName } from '../wizard.js';

/** The target the picker makes of a disk-image path. */
export function imageTarget(path) {
  return { target_id: `img:${path}`, target_type: 'DiskImage', path, display_name: baseName(path), risk_flags: [] };
}

/** The picker's initial choice: the preset path, else the first non-system volume, else the first. */
export function initialTarget(targets, preset) {
  const list = targets || [];
  return (
    (preset && list.find((x) => x.path === preset)) ||
    list.find((x) => x.target_type === 'Volume' && !x.is_system_volume) ||
    list[0] ||
    null
  );
}


export function targetPicker({ id, onChange, preset } = {}) {
  let targets = [];
  const sel = h('select.select', { id, disabled: true }, h('option', { value: '', text: t('common.loading') }));
  const errHost = h('div');
  const optionText = (x) => [targetName(x), x.capacity_bytes ? fmtBytes(x.capacity_bytes) : null].filter(Boolean).join(' · ');
  const current = () => targets.find((x) => x.target_id === sel.value) || null;
  const addImage = (path) => {
    const tg = imageTarget(path);
    targets = targets.filter((x) => x.target_id !== tg.target_id).concat([tg]);
    if (!targets.some((x) => x !== tg)) clear(sel);
    for (const o of [...sel.options]) if (o.value === '' || o.value === tg.target_id) o.remove();
    sel.appendChild(h('option', { value: tg.target_id, text: `${tg.display_name} · ${t('target.type.DiskImage')}` }));
    sel.value = tg.target_id;
    sel.disabled = false;
    if (onChange) onChange(tg);
  };
  const imageBtn = button(t('drive.imageButton'), {
    variant: 'secondary',
    iconName: 'disk-image',
    attrs: { class: 'btn btn-secondary btn-sm' },
    onClick: async () => {
      const p = await api.pickFile({ title: t('drive.imageButton'), filters: [{ name: t('target.imageFilter'), extensions: IMAGE_EXTENSIONS }] });
      if (p) addImage(p);
    },
  });
  // Linux: an image or device path can also be typed, for shells without a file dialog.
  const typed = h('input.input.input-path', { id: `${id}-path`, type: 'text', spellcheck: 'false', autocomplete: 'off', 'aria-label': t('target.imagePathLabel'), placeholder: '/home/user/disk.img' });
  const useTyped = () => {
    const p = typed.value.trim();
    if (!p) return;
    addImage(p);
    typed.value = '';
  };
  typed.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      useTyped();
    }
  });
  sel.addEventListener('change', () => onChange && onChange(current()));
  const ready = api.listTargets().then(
    (list) => {
      const added = targets;
      targets = (list || []).concat(added);
      if (!targets.length) {
        clear(sel).appendChild(h('option', { value: '', text: t('drive.noTargets') }));
        return;
      }
      clear(sel).append(...targets.map((x) => h('option', { value: x.target_id, text: added.includes(x) ? `${x.display_name} · ${t('target.type.DiskImage')}` : optionText(x) })));
      sel.disabled = false;
      // A preset the core does not list (an image file, a device path) is offered as typed.
      if (!added.length && preset && !targets.some((x) => x.path === preset)) {
        addImage(preset);
        return;
      }
      const first = added.length ? added[added.length - 1] : initialTarget(targets, preset);
      if (first) {
        sel.value = first.target_id;
        if (onChange) onChange(first);
      }
    },
    (e) => {
      errHost.appendChild(errorPanel(e, { compact: true }));
    },
  );
  const el = h(
    'div.field.field-wide',
    null,
    h('label.field-label', { for: id, text: t('drive.targetLabel') }),
    h('div.raid-disk-row', null, sel, imageBtn),
    h('div.raid-disk-row', null, typed, button(t('target.imagePathUse'), { variant: 'secondary', attrs: { id: `${id}-path-use`, class: 'btn btn-secondary btn-sm' }, onClick: useTyped })),
    errHost,
  );
  return { ready, el, current };
}

