// Deleted-file recovery wizard: the frame with its stepper, and the source,
// safety check, scan type and scan steps. The results step and the saving
// steps live in their own modules.

import { h, append, icon, button, clear, toast, announce, rovingFocus, openDialog, ellipsis, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, fmtPercent } from '../i18n.js';
import { api } from '../api.js';
import { state, newWizard, registerJob, getJob, allJobs, mergeEngineJobs, onJobs, jobFailure } from '../state.js';
import {
  card, cardHeader, alertBox, emptyState, spinner, kv, errorPanel, errorTitle, illustration,
  fsLabel, targetIcon, IMAGE_EXTENSIONS, CATEGORIES,
  targetName, engineName,
} from '../components/ui.js';
import { progressView } from '../components/progress.js';
import { relaunchButton } from '../admin.js';
import { recycleCta } from '../components/home-links.js';
import { EXTERNAL_TRACK } from '../tables.js';
import { stepper, stepHeader, reopenStep, wizardFooter, backButton, imagingLink, nextStepButton, runAutoRecover } from '../components/wizard-frame.js';
import {
  MODES, MODE_ICONS, ENGINE_CHOICES, ENGINE_ICONS, PHASES_BY_MODE,
  orderFlags, flagTone, fileSystemFound, sameTarget, kindsOfCategories, categoriesOfKinds, driveLetter, baseName, probeNote, prefillTarget, destinationCheck,
} from '../wizard.js';

const AUTO_ADVANCE_SCAN_MS = 900;
const TONE_ICON = { ok: 'status-ok', warn: 'status-warning', danger: 'status-error', info: 'status-info' };

/**
 * After a reload the page has a fresh wizard: the running (else the newest)
 * job of the core becomes the wizard's job again, so the step can go on.
 */
async function adoptJob(kind) {
  const w = state.wizard;
  const have = kind === 'scan' ? w.scanJobId : w.recoverJobId;
  if (have && getJob(have) && !getJob(have).stale) return;
  try {
    mergeEngineJobs(await api.listJobs());
  } catch {
    return;
  }
  if (have && getJob(have) && !getJob(have).stale) return;
  const candidates = allJobs().filter((j) => j.kind === kind && !j.stale);
  const pick = candidates.find((j) => j.state === 'running') || candidates[0] || null;
  if (!pick) return;
  if (kind === 'scan') {
    if (w.scanJobId !== pick.id) w.selection = new Map();
    w.scanJobId = pick.id;
    if (!w.target) w.target = { path: pick.targetPath, display_name: pick.label || pick.targetPath, risk_flags: [] };
  } else {
    w.recoverJobId = pick.id;
    if (!w.destDir) w.destDir = pick.destDir || pick.targetPath || pick.label;
    if (!w.scanJobId && pick.scanJobId) w.scanJobId = pick.scanJobId;
  }
}

export async function render(root, [step], { navigate }) {
  const main = root;
  const body = h('div.wizard-body');
  const screen = h('div.screen.wizard', { dataset: { screen: 'recover', step } }, stepper(step), body);
  root.appendChild(screen);
  if (step === 'results') main.classList.add('main-fill');
  if (['scan', 'results'].includes(step)) await adoptJob('scan');
  if (['recovering', 'done'].includes(step)) await adoptJob('recover');
  let cleanup = null;
  const ctx = { navigate, body, root: screen };
  switch (step) {
    case 'target':
      cleanup = renderTarget(ctx);
      break;
    case 'precheck':
      cleanup = renderPrecheck(ctx);
      break;
    case 'mode':
      cleanup = renderMode(ctx);
      break;
    case 'scan':
      cleanup = renderScan(ctx);
      break;
    case 'results':
      cleanup = (await import('../panels/recover-results.js')).renderResults(ctx);
      break;
    default:
      cleanup = (await import('../panels/recover-save.js')).renderSaveStep(step, ctx);
  }
  return () => {
    main.classList.remove('main-fill');
    if (typeof cleanup === 'function') cleanup();
  };
}

// ----------------------------------------------------------- source step

function targetTile(target, checked, onPick) {
  const flags = target.risk_flags || [];
  const tags = [];
  if (target.is_system_volume) tags.push(h('span.tag', null, icon('monitor', 14), t('target.tag.system')));
  if (target.is_encrypted) tags.push(h('span.tag', null, icon('lock', 14), t('target.tag.encrypted')));
  if (flags.includes('removable_media')) tags.push(h('span.tag', null, icon('usb', 14), t('target.tag.removable')));
  if (flags.some((f) => flagTone(f) === 'danger')) tags.push(h('span.tag.tag-danger', null, icon('status-warning', 14), t('target.tag.attention')));
  const meta = [t(`target.type.${target.target_type}`, undefined, { fallback: target.target_type }), fsLabel(target.file_system)];
  if (target.capacity_bytes) meta.push(fmtBytes(target.capacity_bytes));
  const tile = h(
    'div.target',
    { role: 'radio', 'aria-checked': String(checked), tabindex: '-1', title: target.path, dataset: { path: target.path } },
    h('div.target-icon.module-icon', null, icon(targetIcon(target), 24)),
    h(
      'div.target-text',
      null,
      h('div.target-name', null, ellipsis(targetName(target))),
      h('div.target-meta', { text: meta.join(' · ') }),
      tags.length ? h('div.target-tags', null, tags) : null,
    ),
  );
  tile.addEventListener('click', () => onPick(tile));
  tile.addEventListener('keydown', (e) => {
    if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      onPick(tile);
    }
  });
  return tile;
}

function renderTarget({ navigate, body }) {
  const w = state.wizard;
  const next = button(t('common.next'), { variant: 'primary', iconName: 'arrow-right', iconAfter: true, disabled: !w.target, onClick: () => navigate('/recover/precheck') });
  const cancel = button(t('common.cancel'), {
    variant: 'ghost',
    onClick: () => {
      state.wizard = newWizard();
      navigate('/home');
    },
  });
  const drivesHost = h('div', null, spinner(t('target.loading')));
  const drivesTitleId = 'target-drives-h';
  const imageRow = h('div.image-pick');
  const prefillHost = h('div#target-prefill');
  let tiles = [];
  let listed = [];

  const isImage = () => w.target && (w.target.target_type === 'DiskImage' || w.target.target_type === 'VirtualDisk');

  function chooseTarget(target) {
    // The deep scan that a source without a file system left behind was no choice of the user's.
    if (w.probe && !fileSystemFound(w.probe)) w.mode = 'Recommended';
    w.target = target;
    w.probe = null;
    next.disabled = false;
    tiles.forEach((tl, i) => tl.setAttribute('aria-checked', String(!isImage() && sameTarget(listed[i], target))));
    drawImageRow();
  }

  function chooseImage(path) {
    const p = String(path || '').trim();
    if (!p) return;
    chooseTarget({ target_type: 'DiskImage', path: p, display_name: baseName(p), risk_flags: [] });
  }

  function drawImageRow() {
    clear(imageRow);
    const typed = h('input.input.input-path', {
      id: 'image-path',
      type: 'text',
      spellcheck: 'false',
      autocomplete: 'off',
      placeholder: '/home/user/disk.img',
      value: isImage() ? w.target.path : '',
    });
    typed.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        chooseImage(typed.value);
      }
    });
    imageRow.append(
      h(
        'div.row-between',
        null,
        h(
          'div.image-text',
          { style: { minWidth: '0', flex: '1' } },
          isImage()
            ? [h('strong', { text: t('target.imageSelected') }), h('div.mono', null, ellipsis(w.target.path))]
            : [h('strong', { text: t('target.imageTitle') }), h('p.field-hint', { text: t('target.imageHint') })],
        ),
        button(t('target.imageButton'), {
          variant: 'secondary',
          iconName: 'folder-open',
          onClick: async () => {
            const p = await api.pickFile({ title: t('target.imageButton'), filters: [{ name: t('target.imageFilter'), extensions: IMAGE_EXTENSIONS }] });
            if (p) chooseImage(p);
          },
        }),
      ),
      // Linux: an image path can also be typed, for shells without a file dialog.
      h(
        'div.field.mt',
        null,
        h('label.field-label', { for: 'image-path', text: t('target.imagePathLabel') }),
        h('div.dest-row', null, typed, button(t('target.imagePathUse'), { variant: 'secondary', attrs: { id: 'image-path-use' }, onClick: () => chooseImage(typed.value) })),
      ),
    );
  }
  drawImageRow();

  append(body, 
    stepHeader(1, t('target.title'), t('target.subtitle'), illustration('empty-scan', 'illus-header')),
    prefillHost,
    h('div.mb', null, recycleCta()),
    card({ 'aria-labelledby': drivesTitleId }, [cardHeader(t('target.drives'), { iconName: 'drive', sub: t('target.drivesSub'), id: drivesTitleId }), drivesHost]),
    card(null, [cardHeader(t('target.images'), { iconName: 'disk-image' }), imageRow]),
    wizardFooter(cancel, next),
  );

  // A search handed over from unsaved files: the drive is found by what it is, never assumed, and
  // the note says which one was chosen or that the user has to choose.
  const prefillNote = (list) => {
    if (!w.prefill) return;
    const chosen = w.target && list.find((tg) => tg.path === w.target.path);
    const name = w.prefill.query || '';
    clear(prefillHost).appendChild(
      alertBox(
        'info',
        t('unsaved.prefill.title'),
        chosen ? t('unsaved.prefill.body', { volume: targetName(chosen), name }) : t('unsaved.prefill.none', { volume: w.prefill.volume || '', name }),
      ),
    );
  };
  let alive = true;
  api.listTargets().then(
    (list) => {
      if (!alive) return;
      clear(drivesHost);
      if (!list || list.length === 0) {
        drivesHost.appendChild(emptyState('drive', t('target.empty'), t('target.emptyBody'), null, 'empty-scan'));
        prefillNote([]);
        return;
      }
      const group = h('div.target-list', { role: 'radiogroup', 'aria-labelledby': drivesTitleId });
      listed = list;
      // The first listed entry that is the wizard's target: a kept target without an id (from
      // before a reload) matches by path, and one device listed twice is still one tile.
      const current = w.target && !isImage() ? list.find((tg) => sameTarget(tg, w.target)) : null;
      tiles = list.map((tg) => targetTile(tg, tg === current, (tile) => {
        chooseTarget(tg);
        tiles.forEach((x) => (x.tabIndex = x === tile ? 0 : -1));
      }));
      group.append(...tiles);
      const focusable = tiles.find((x) => x.getAttribute('aria-checked') === 'true') || tiles[0];
      focusable.tabIndex = 0;
      rovingFocus(group, '.target', { onActivate: (el) => el.click() });
      drivesHost.appendChild(group);
      if (w.prefill) {
        const hit = prefillTarget(list, w.prefill);
        if (hit && !w.target) tiles[list.indexOf(hit)].click();
      }
      prefillNote(list);
    },
    (e) => {
      if (!alive) return;
      clear(drivesHost).appendChild(errorPanel(e, { compact: true, onRetry: () => navigate('/recover/target') }));
      prefillNote([]);
    },
  );
  return () => {
    alive = false;
  };
}

// ----------------------------------------------------------- check step

function bitlockerErrorText(e) {
  const m = /^bitlocker\.([a-z_]+)/.exec(String((e && e.detail) || ''));
  if (m && has(`bitlocker.err.${m[1]}`)) return t(`bitlocker.err.${m[1]}`);
  const code = e && e.code;
  return code && has(`errors.${code}.title`) ? t(`errors.${code}.title`) : String((e && e.detail) || '');
}

const KEY_PLACEHOLDER = Array(8).fill('000000').join('-');

/**
 * What the BitLocker calls name the locked volume by: a Windows volume by its
 * drive letter ("E:"), elsewhere a device, partition or image file by its path.
 * `shown` is what the texts put where a drive letter goes. Null for targets
 * that cannot be unlocked this way (a virtual disk, a folder, a relative path).
 */
function bitlockerDrive(target) {
  const letter = driveLetter(target.path);
  if (letter) return target.target_type === 'Volume' ? { drive: `${letter}:`, shown: letter, lettered: true } : null;
  const path = String(target.path || '');
  if (!['Volume', 'PhysicalDisk', 'DiskImage'].includes(target.target_type) || !path.startsWith('/')) return null;
  return { drive: path, shown: target.display_name || baseName(path), lettered: false };
}

/**
 * The texts that name the drive: those written for a drive letter put a colon after it ("E:"),
 * which a device or image named by its name does not take.
 */
function bitlockerTexts(named) {
  const { shown, lettered } = named;
  return lettered
    ? { unlockTitle: t('bitlocker.unlock.title', { drive: shown }), unlockDone: t('bitlocker.unlock.done', { drive: shown }), decryptTitle: t('bitlocker.decrypt.title', { drive: shown }) }
    : { unlockTitle: t('bitlockerNamed.unlockTitle', { name: shown }), unlockDone: t('bitlockerNamed.unlockDone', { name: shown }), decryptTitle: t('bitlockerNamed.decryptTitle', { name: shown }) };
}

// A recovery key is 48 digits in 8 groups joined by hyphens (55 characters): the field is set in
// the fixed-width face and wide enough to show it whole.
function keyInput(id) {
  return h('input.input.input-key', { id, type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: KEY_PLACEHOLDER });
}

/**
 * The locked-drive card of the check step: unlock in place, or decrypt a
 * damaged volume into an image file and follow that job. Returns the element
 * and a stop function that ends the job subscription.
 */
function bitlockerCard(target, navigate) {
  const named = bitlockerDrive(target);
  if (!named) return null;
  const { drive, shown } = named;
  const texts = bitlockerTexts(named);
  const status = h('div.mt', { 'aria-live': 'polite', dataset: { role: 'bitlocker-status' } });
  let unsubscribe = null;
  const stop = () => {
    if (unsubscribe) unsubscribe();
    unsubscribe = null;
  };

  const unlock = () => {
    let kind = 'recoveryKey';
    const input = keyInput('bl-secret');
    const label = h('label.field-label', { for: 'bl-secret', text: t('bitlocker.unlock.keyLabel') });
    const msg = h('div');
    const chips = ['recoveryKey', 'password'].map((k) =>
      h('button.chip', { type: 'button', role: 'radio', 'aria-checked': String(k === kind), tabindex: k === kind ? '0' : '-1', text: t(`bitlocker.unlock.${k}`) }),
    );
    const pick = (k) => {
      kind = k;
      chips.forEach((c, i) => c.setAttribute('aria-checked', String(['recoveryKey', 'password'][i] === k)));
      input.type = k === 'password' ? 'password' : 'text';
      input.placeholder = k === 'password' ? '' : KEY_PLACEHOLDER;
      label.textContent = t(k === 'password' ? 'bitlocker.unlock.passwordLabel' : 'bitlocker.unlock.keyLabel');
    };
    chips.forEach((c, i) => c.addEventListener('click', () => pick(['recoveryKey', 'password'][i])));
    const group = h('div.segmented', { role: 'radiogroup', 'aria-label': t('bitlocker.unlock.method') }, chips);
    rovingFocus(group, '.chip', { orientation: 'horizontal', onActivate: (el) => el.click() });
    const d = openDialog({
      title: texts.unlockTitle,
      size: 'lg',
      body: h('div.stack', null, h('p', { text: t('bitlocker.unlock.body') }), group, h('div.field', null, label, input), h('p.field-hint', { text: t('bitlocker.unlock.where') }), msg),
      initialFocus: input,
      actions: (close) => {
        const go = button(t('bitlocker.unlock.go'), {
          variant: 'primary',
          iconName: 'lock',
          attrs: { id: 'bl-unlock-go' },
          onClick: async () => {
            go.disabled = true;
            try {
              const mapped = await api.bitlockerUnlock(drive, kind, input.value);
              input.value = '';
              close(typeof mapped === 'string' && mapped ? { mapped } : null);
            } catch (e) {
              clear(msg).appendChild(alertBox('danger', bitlockerErrorText(e)));
              go.disabled = false;
            }
          },
        });
        return [button(t('common.cancel'), { variant: 'ghost', onClick: () => close(null) }), go];
      },
    });
    d.done.then((r) => {
      input.value = '';
      if (r && r.mapped) {
        // The wizard goes on with the unlocked volume, which reads as an ordinary volume.
        toast(texts.unlockDone, 'ok');
        const fresh = newWizard();
        fresh.target = { target_type: 'Volume', path: r.mapped, display_name: shown, risk_flags: [] };
        state.wizard = fresh;
        navigate('/recover/precheck');
      }
    });
  };

  // The decryption's state in the status area, until the job ends.
  const follow = (jobId) => {
    stop();
    const draw = (entry) => {
      if (!entry) return;
      if (entry.state === 'running') {
        const p = entry.progress || {};
        const fraction = p.bytes_total ? Math.min(1, (p.bytes_done || 0) / p.bytes_total) : 0;
        clear(status).appendChild(alertBox('info', t('bitlocker.decrypt.running'), t('bitlocker.decrypt.progress', { percent: fmtPercent(fraction) })));
        return;
      }
      stop();
      const out = entry.snapshot && entry.snapshot.output_path;
      if (entry.state === 'done' && out) {
        const scan = button(t('bitlocker.decrypt.scan'), {
          variant: 'primary',
          iconName: 'scan',
          attrs: { id: 'bl-scan-image' },
          onClick: () => {
            const fresh = newWizard();
            fresh.target = { target_type: 'DiskImage', path: out, display_name: baseName(out), risk_flags: [] };
            state.wizard = fresh;
            navigate('/recover/precheck');
          },
        });
        clear(status).appendChild(alertBox('ok', t('bitlocker.decrypt.doneTitle'), t('bitlocker.decrypt.doneBody', { path: out }), { actions: [scan] }));
        return;
      }
      const why = entry.error ? bitlockerErrorText({ detail: entry.error }) : t(`scan.state.${entry.state}`);
      clear(status).appendChild(alertBox('danger', t('bitlocker.decrypt.failed'), why));
    };
    unsubscribe = onJobs((entry) => {
      if (entry && entry.id === jobId) draw(entry);
    });
    draw(getJob(jobId));
  };

  const decrypt = () => {
    const key = keyInput('bl-dec-key');
    // Typed as well as browsed: a shell without a folder dialog still gets a folder.
    const dest = h('input.input.input-path', { id: 'bl-dec-dest', type: 'text', autocomplete: 'off', spellcheck: 'false' });
    const msg = h('div');
    const browse = button(t('common.browse'), {
      variant: 'secondary',
      iconName: 'folder-open',
      onClick: async () => {
        const p = await api.pickDirectory(t('bitlocker.decrypt.destLabel'));
        if (p) dest.value = p;
      },
    });
    const d = openDialog({
      title: texts.decryptTitle,
      size: 'lg',
      body: h(
        'div.stack',
        null,
        h('p', { text: t('bitlocker.decrypt.body') }),
        h('div.field', null, h('label.field-label', { for: 'bl-dec-key', text: t('bitlocker.unlock.keyLabel') }), key),
        h('div.field', null, h('label.field-label', { for: 'bl-dec-dest', text: t('bitlocker.decrypt.destLabel') }), h('div.dest-row', null, dest, browse)),
        h('p.field-hint', { text: t('bitlocker.decrypt.note') }),
        msg,
      ),
      initialFocus: key,
      actions: (close) => {
        const go = button(t('bitlocker.decrypt.go'), {
          variant: 'primary',
          iconName: 'download',
          attrs: { id: 'bl-dec-go' },
          onClick: async () => {
            const folder = dest.value.trim();
            if (!folder) {
              clear(msg).appendChild(alertBox('warn', t('bitlocker.decrypt.pickDest')));
              return;
            }
            go.disabled = true;
            try {
              const id = await api.startBitlockerDecrypt(drive, key.value, folder);
              key.value = '';
              registerJob({ id, kind: 'decrypt', label: `${named.lettered ? `${shown}:` : shown} → ${folder}`, targetPath: target.path });
              close(id);
            } catch (e) {
              clear(msg).appendChild(alertBox('danger', bitlockerErrorText(e)));
              go.disabled = false;
            }
          },
        });
        return [button(t('common.cancel'), { variant: 'ghost', onClick: () => close(null) }), go];
      },
    });
    d.done.then((id) => {
      key.value = '';
      if (id) follow(id);
    });
  };

  const el = h(
    'div.mt',
    { dataset: { role: 'bitlocker-card' } },
    alertBox('warn', t('bitlocker.card.title'), t('bitlocker.card.body'), {
      iconName: 'lock',
      actions: [
        button(t('bitlocker.card.unlock'), { variant: 'primary', iconName: 'lock', attrs: { id: 'bl-unlock' }, onClick: unlock }),
        button(t('bitlocker.card.decrypt'), { variant: 'ghost', iconName: 'download', attrs: { id: 'bl-decrypt' }, onClick: decrypt }),
      ],
    }),
    status,
  );
  return { el, stop };
}

function renderPrecheck({ navigate, body }) {
  const w = state.wizard;
  if (!w.target) {
    navigate('/recover/target');
    return null;
  }
  const next = button(t('common.next'), { variant: 'primary', iconName: 'arrow-right', iconAfter: true, disabled: true, onClick: () => navigate('/recover/mode') });
  // How far the check has read: on a slow medium its search of the source's first part takes a
  // while, and the core tells its progress as it goes.
  const fill = h('div.bar-fill', { style: { width: '0%' } });
  const bar = h('div.bar', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': t('precheck.checking'), hidden: true, dataset: { role: 'check-progress' } }, fill);
  const readText = h('p.muted', { hidden: true });
  const content = h('div', null, spinner(t('precheck.checking')), bar, readText);
  // The subtitle says the source was looked at: it stands only once the probe has answered.
  const header = stepHeader(2, t('precheck.title'), t('precheck.subtitle'));
  const subtitle = header.querySelector('.page-subtitle');
  if (subtitle) subtitle.hidden = true;
  append(body, header, content, wizardFooter(backButton(navigate, '/recover/target'), next));
  let alive = true;
  let bitlocker = null;
  let unlisten = null;
  api
    .listen('probe://progress', (p) => {
      if (!alive || !p || p.path !== w.target.path || !p.bytesTotal) return;
      const pct = Math.min(100, Math.floor((p.bytesDone / p.bytesTotal) * 100));
      bar.hidden = false;
      fill.style.width = `${pct}%`;
      bar.setAttribute('aria-valuenow', String(pct));
      readText.hidden = false;
      readText.textContent = t('precheck.read', { done: fmtBytes(p.bytesDone), total: fmtBytes(p.bytesTotal) });
    })
    .then((off) => {
      if (alive) unlisten = off;
      else if (typeof off === 'function') off();
    });
  api.probeTarget(w.target.path).then(
    (reply) => {
      if (!alive) return;
      // The core names a device listed twice (volume and whole disk) by its first entry: the
      // entry the user chose, from the same listing, stays the one shown.
      const answered = (reply && reply.target) || w.target;
      const chosenEntry = w.target && w.target.target_id && answered.target_id && answered.target_id !== w.target.target_id && answered.path === w.target.path;
      const target = chosenEntry ? w.target : answered;
      const probe = (reply && reply.probe) || { supported: false, filesystems: [], partitions: [], risk_flags: [], notes: [] };
      w.target = target;
      w.probe = probe;
      if (subtitle) subtitle.hidden = false;
      const recognised = fileSystemFound(probe);
      if (!recognised) w.mode = 'DeepSignature';
      const flags = orderFlags(target.risk_flags, probe.risk_flags);
      const rows = [];
      const row = (tone, title, text, extra) =>
        h(
          'li.check-row',
          { class: `tone-${tone}` },
          h('span.ck-icon', null, icon(TONE_ICON[tone], 22)),
          h('div', null, h('strong', { text: title }), text ? h('p', { text }) : null, h('span.sr-only', { text: ` ${t(`precheck.tone.${tone}`)}` }), extra || null),
        );
      rows.push(row('ok', t('precheck.readOnly.title'), t('precheck.readOnly.body')));
      if (!recognised) rows.push(row('warn', t('precheck.unsupported.title'), t('precheck.unsupported.body')));
      for (const f of flags) {
        const extra = f === 'elevation_required' && state.info && state.info.is_elevated === false ? relaunchButton() : null;
        rows.push(row(flagTone(f), has(`risk.${f}.title`) ? t(`risk.${f}.title`) : f, has(`risk.${f}.body`) ? t(`risk.${f}.body`) : '', extra));
      }
      if (flags.length === 0 && recognised) rows.push(row('ok', t('precheck.noRisks.title'), t('precheck.noRisks.body')));
      for (const n of probe.notes || []) {
        const { key, values } = probeNote(n);
        const shown = values ? { ...values, offset: fmtNumber(values.offset) } : undefined;
        rows.push(row('info', has(key) ? t(key, shown) : n));
      }
      const findings = card(null, [
        cardHeader(t('precheck.results'), { iconName: 'shield', sub: flags.length ? t('precheck.risksFound', { count: flags.length }) : null }),
        h('ul.risk-list', null, rows),
      ]);
      const fss = (probe.filesystems || []).map((f) => (f.volume_label ? `${fsLabel(f.kind)} “${f.volume_label}”` : fsLabel(f.kind))).join(', ');
      const details = card(null, [
        cardHeader(targetName(target), { iconName: targetIcon(target) }),
        kv([
          [t('target.field.type'), t(`target.type.${target.target_type}`, undefined, { fallback: String(target.target_type || '') })],
          [t('target.field.path'), h('span.mono', null, ellipsis(target.path))],
          [t('target.field.capacity'), target.capacity_bytes ? fmtBytes(target.capacity_bytes) : t('common.unknown')],
          [t('target.field.fs'), fss || fsLabel(target.file_system)],
          (probe.partitions || []).length ? [t('target.field.partitions'), fmtNumber(probe.partitions.length)] : null,
          [t('target.field.encrypted'), target.is_encrypted === null || target.is_encrypted === undefined ? t('common.unknown') : t(target.is_encrypted ? 'common.yes' : 'common.no')],
        ]),
      ]);
      clear(content).append(h('div.grid.grid-main-side', null, findings, details));
      if (flags.some((f) => flagTone(f) === 'danger')) {
        const action = target.target_type === 'Volume' || target.target_type === 'PhysicalDisk' ? imagingLink(target.path, navigate) : null;
        content.appendChild(h('div.mt', null, alertBox('danger', t('precheck.dangerAdvice.title'), t('precheck.dangerAdvice.body'), { actions: action })));
      }
      if (flags.includes('encrypted') || flags.includes('bit_locker_locked') || target.is_encrypted) {
        bitlocker = bitlockerCard(target, navigate);
        if (bitlocker) content.appendChild(bitlocker.el);
      }
      next.disabled = false;
      announce(flags.length ? t('precheck.risksFound', { count: flags.length }) : t('precheck.noRisks.title'));
    },
    (e) => {
      if (!alive) return;
      reopenStep(0);
      clear(content).appendChild(
        errorPanel(e, { compact: true, onRetry: () => navigate('/recover/precheck'), onBack: () => navigate('/recover/target') }),
      );
    },
  );
  return () => {
    alive = false;
    if (typeof unlisten === 'function') unlisten();
    if (bitlocker) bitlocker.stop();
  };
}

// ------------------------------------------------------- scan type step

function radioTiles({ items, current, label, cls, build, disabled = () => false, onPick }) {
  const group = h('div', { class: cls, role: 'radiogroup', 'aria-label': label });
  const tiles = items.map((it) => {
    const off = disabled(it);
    const tile = h(
      'div',
      { class: cls === 'mode-list' ? 'mode' : 'engine-opt', role: 'radio', 'aria-checked': String(it === current), 'aria-disabled': off ? 'true' : null, tabindex: it === current ? '0' : '-1', dataset: { value: it } },
      build(it),
    );
    const pick = () => {
      if (off) return;
      for (const x of tiles) {
        const on = x === tile;
        x.setAttribute('aria-checked', String(on));
        x.tabIndex = on ? 0 : -1;
      }
      onPick(it);
    };
    tile.addEventListener('click', pick);
    tile.addEventListener('keydown', (e) => {
      if (e.key === ' ' || e.key === 'Enter') {
        e.preventDefault();
        pick();
      }
    });
    return tile;
  });
  if (!tiles.some((x) => x.tabIndex === 0)) (tiles.find((x) => x.getAttribute('aria-disabled') !== 'true') || tiles[0]).tabIndex = 0;
  group.append(...tiles);
  rovingFocus(group, '[role="radio"]', { onActivate: (el) => el.click() });
  return group;
}

function renderMode({ navigate, body }) {
  const w = state.wizard;
  if (!w.target) {
    navigate('/recover/target');
    return null;
  }
  if (!w.probe) {
    navigate('/recover/precheck');
    return null;
  }
  const supported = fileSystemFound(w.probe);
  if (!supported) w.mode = 'DeepSignature';
  const modes = radioTiles({
    items: MODES,
    current: w.mode,
    label: t('mode.title'),
    cls: 'mode-list',
    disabled: (m) => !supported && m !== 'DeepSignature',
    onPick: (m) => (w.mode = m),
    build: (m) => [
      h('div.row', null, icon(MODE_ICONS[m], 20), h('strong', { text: t(`mode.${m}.title`) }), m === 'Recommended' ? badge('info', t('mode.recommendedBadge'), 'sparkle') : null),
      h('p.mode-desc', { text: t(`mode.${m}.desc`) }),
      h('div.row', null, h('span.tag', null, icon('clock', 14), t(`mode.${m}.time`)), h('span.tag', null, icon('target', 14), t(`mode.${m}.finds`))),
    ],
  });
  const engines = radioTiles({
    items: ENGINE_CHOICES,
    current: w.engines || 'Auto',
    label: t('mode.engines.title'),
    cls: 'engine-list',
    onPick: (c) => (w.engines = c),
    build: (c) => [
      h('div.row', null, h('span.radio-mark', { 'aria-hidden': 'true' }), icon(ENGINE_ICONS[c], 16), h('strong', { text: t(`mode.engines.${c}.title`) })),
      h('p.mode-desc', { text: t(`mode.engines.${c}.desc`) }),
    ],
  });
  const external = ((state.info && state.info.engines) || []).filter((e) => e.available && e.track === EXTERNAL_TRACK).map((e) => e.engine_id);
  const picked = new Set(categoriesOfKinds(w.fileTypes));
  const chipsHost = h('div.type-chips');
  const drawChips = () => {
    clear(chipsHost);
    const all = h('button.chip', { type: 'button', 'aria-pressed': String(picked.size === 0) }, icon('layers', 16), t('mode.allTypes'));
    all.addEventListener('click', () => {
      picked.clear();
      w.fileTypes = [];
      drawChips();
    });
    chipsHost.appendChild(all);
    for (const c of CATEGORIES) {
      const chip = h('button.chip', { type: 'button', 'aria-pressed': String(picked.has(c)) }, icon(c, 16), t(`category.${c}`));
      chip.addEventListener('click', () => {
        if (picked.has(c)) picked.delete(c);
        else picked.add(c);
        w.fileTypes = kindsOfCategories([...picked]);
        drawChips();
        chipsHost.querySelectorAll('.chip')[CATEGORIES.indexOf(c) + 1].focus();
      });
      chipsHost.appendChild(chip);
    }
  };
  drawChips();
  const live = h('input', { type: 'checkbox', id: 'include-live', checked: Boolean(w.includeLive) });
  live.addEventListener('change', () => (w.includeLive = live.checked));
  const errorArea = h('div');
  const start = button(t('mode.start'), { variant: 'primary', iconName: 'scan', attrs: { id: 'start-scan' } });
  const run = async () => {
    start.disabled = true;
    clear(errorArea);
    try {
      const id = await api.startScan({ path: w.target.path, mode: w.mode, includeLive: Boolean(w.includeLive), fileTypes: w.fileTypes || [], engines: w.engines || 'Auto' });
      w.scanJobId = id;
      w.selection = new Map();
      w.recoverJobId = null;
      w.destCheck = null;
      w.allowSameDisk = false;
      registerJob({ id, kind: 'scan', label: targetName(w.target), targetPath: w.target.path, mode: w.mode, engines: w.engines || 'Auto' });
      navigate('/recover/scan');
    } catch (e) {
      start.disabled = false;
      const extra = e.code === 'TARGET_ACCESS_DENIED' && state.info && state.info.is_elevated === false ? relaunchButton({ variant: 'primary' }) : null;
      const panel = errorPanel(e, { compact: true, onRetry: run, onBack: () => navigate('/recover/target'), backLabel: t('target.chooseOther'), extra });
      errorArea.appendChild(panel);
      const title = panel.querySelector('.error-title');
      if (title) title.focus();
    }
  };
  start.addEventListener('click', run);
  append(body, 
    stepHeader(3, t('mode.title'), t('mode.subtitle')),
    supported ? null : h('div.mb', null, alertBox('warn', t('precheck.unsupported.title'), t('mode.onlyDeep'))),
    modes,
    card({ class: 'mt' }, [
      cardHeader(t('mode.engines.title'), { iconName: 'engine', sub: t('mode.engines.sub') }),
      engines,
      h('p.row.field-hint.mt', null, icon('info', 16), external.length ? t('mode.engines.externalFound', { names: external.map(engineName).join(', ') }) : t('mode.engines.externalMissing')),
    ]),
    card(null, [
      cardHeader(t('mode.options'), { iconName: 'filter', sub: t('mode.typesHint') }),
      chipsHost,
      h('label.check.mt', { for: 'include-live' }, live, h('span', null, h('strong', { text: t('mode.includeLive') }), ` — ${t('mode.includeLiveHint')}`)),
    ]),
    errorArea,
    wizardFooter(backButton(navigate, '/recover/precheck'), start),
  );
  return null;
}

// ------------------------------------------------------------- scan step

function renderScan({ navigate, body }) {
  const w = state.wizard;
  const job = w.scanJobId ? getJob(w.scanJobId) : null;
  if (!job) {
    navigate('/recover/target');
    return null;
  }
  const mode = job.mode || w.mode;
  // The engines the scan was started with, named when outside tools joined the built-in ones.
  const engines = job.mode ? job.engines : w.engines;
  const modeLine = [t(`mode.${mode}.title`, undefined, { fallback: mode })];
  if (engines && engines !== 'Auto') modeLine.push(t(`mode.engines.${engines}.title`, undefined, { fallback: engines }));
  const phases = PHASES_BY_MODE[mode] || PHASES_BY_MODE.Recommended;
  const viewSoFar = button(t('scan.viewSoFar', { count: fmtNumber(job.found || 0) }), {
    variant: 'ghost',
    iconName: 'preview',
    disabled: !job.found,
    onClick: () => navigate('/recover/results'),
  });
  const autoBox = h('div.auto-box');
  const autoDest = destinationCheck({ ask: (source, dir) => api.checkDestination(source, dir) });
  const drawAuto = () => {
    clear(autoBox);
    if (!w.autoRecover) {
      autoBox.appendChild(
        h(
          'div.row',
          null,
          button(t('scan.auto.enable'), {
            variant: 'ghost',
            iconName: 'folder-open',
            onClick: async () => {
              const dir = await api.pickDirectory(t('scan.auto.pick'));
              if (!dir) return;
              try {
                // The automatic save cannot ask about the same disk: only a folder the check
                // calls safe is taken.
                const { stale } = await autoDest.run(w.target ? w.target.path : job.targetPath, dir);
                if (stale) return;
                if (!autoDest.allowed()) {
                  toast(t('scan.auto.rejected'), 'danger');
                  return;
                }
                w.autoRecover = { destDir: dir };
                drawAuto();
              } catch (e) {
                toast(errorTitle(e), 'danger');
              }
            },
          }),
          h('span.field-hint', { text: t('scan.auto.hint') }),
        ),
      );
    } else {
      autoBox.appendChild(
        alertBox('info', t('scan.auto.onTitle'), t('scan.auto.onBody', { path: w.autoRecover.destDir }), {
          actions: button(t('scan.auto.off'), {
            variant: 'ghost',
            iconName: 'x',
            onClick: () => {
              w.autoRecover = null;
              drawAuto();
            },
          }),
        }),
      );
    }
  };
  let timer = 0;
  const view = progressView({
    jobId: job.id,
    kind: 'scan',
    phases,
    title: t('scan.title'),
    targetName: [(w.target && targetName(w.target)) || job.label, ...modeLine].join(' · '),
    extraActions: [viewSoFar],
    onTick: (j) => {
      viewSoFar.querySelector('.btn-label').textContent = t('scan.viewSoFar', { count: fmtNumber(j.found || 0) });
      viewSoFar.disabled = !j.found;
    },
    onDone: async (j, { actions, extra }) => {
      autoBox.remove();
      if (w.autoRecover && (await runAutoRecover(navigate))) return;
      if (j.state === 'failed') {
        extra.appendChild(errorPanel(jobFailure(j), { compact: true, onBack: () => navigate('/recover/target') }));
        return;
      }
      if (j.state === 'cancelled') extra.appendChild(alertBox('info', t('scan.cancelledTitle'), t('scan.cancelledBody')));
      const warnings = (j.snapshot && j.snapshot.warnings) || [];
      if (warnings.includes('device_unstable_stop_recommended')) {
        extra.appendChild(alertBox('danger', t('imaging.unstableTitle'), t('jobWarn.device_unstable_stop_recommended'), { actions: imagingLink(w.target && w.target.path, navigate) }));
      }
      timer = nextStepButton(j, actions, { label: t('scan.viewResults', { count: j.found || 0 }), id: 'view-results', from: '/recover/scan', to: '/recover/results', delay: AUTO_ADVANCE_SCAN_MS, navigate });
    },
  });
  append(body, h('h1.sr-only', { tabindex: '-1', 'data-page-title': '', text: t('scan.title') }), h('div.progress-wrap', null, view.el));
  if (job.state === 'running') {
    drawAuto();
    view.el.insertBefore(autoBox, view.el.querySelector('.progress-actions'));
  }
  return () => {
    clearTimeout(timer);
    view.cleanup();
  };
}
