// Drive image and virtual RAID tabs of the disk area. Imaging copies a
// failing drive into an image file on another disk (unreadable areas zero
// filled, a map beside it for resuming); RAID combines member disks or images
// into a read-only virtual drive. Both hand their result to the recovery wizard.

import { h, icon, button, clear, toast, announce, badge, ellipsis } from '../dom.js';
import { t, fmtBytes, fmtNumber } from '../i18n.js';
import { api } from '../api.js';
import { state, newWizard, registerJob, getJob, jobFailure } from '../state.js';
import { card, cardHeader, alertBox, spinner, errorPanel, errorTitle, emptyState, kv, keyText, fsLabel, jobStateBadge, IMAGE_EXTENSIONS, targetName } from '../components/ui.js';
import { relaunchButton } from '../admin.js';
import { baseName } from '../wizard.js';
import { targetPicker } from '../components/drive-picker.js';
import { byteProgressCard } from '../components/byte-progress.js';

export const LEVELS = ['raid0', 'raid1', 'raid5', 'raid6', 'raid10', 'jbod'];
export const STRIPED = new Set(['raid0', 'raid5', 'raid6', 'raid10']);
export const PARITY = new Set(['raid5', 'raid6']);
export const LAYOUTS = ['left-symmetric', 'left-asymmetric', 'right-symmetric', 'right-asymmetric'];
export const STRIPES = [4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096].map((k) => k * 1024);
const FS_NAME = { ntfs: 'NTFS', ext: 'ext2/3/4', fat: 'FAT', exfat: 'exFAT' };
const EVIDENCE_SHOWN = 6;

export function raidState() {
  if (!state.raid) state.raid = { members: [], level: 'raid5', stripeSize: 65536, layout: 'left-symmetric', detect: null, def: null };
  return state.raid;
}

export function geometryText(config) {
  const parts = [t(`raid.level.${config.level}`, undefined, { fallback: String(config.level) })];
  if (STRIPED.has(config.level)) parts.push(t('raid.stripeShort', { size: fmtBytes(config.stripeSize || 65536) }));
  if (PARITY.has(config.level)) parts.push(t(`raid.layout.${LAYOUTS.includes(config.layout) ? config.layout : 'left-symmetric'}`));
  return parts.join(' · ');
}

export function scanInWizard(target, navigate) {
  const w = newWizard();
  w.target = { risk_flags: [], ...target };
  state.wizard = w;
  if (navigate) navigate('/recover/precheck');
  else location.hash = '#/recover/precheck';
}

const elevationExtra = (e) => (e && e.code === 'TARGET_ACCESS_DENIED' && !(state.info && state.info.is_elevated) ? relaunchButton({ variant: 'primary' }) : null);
const honest = (iconName, text) => h('p.honest-note.row', null, icon(iconName, 16), h('span', { text }));

export function renderRaid(host, { navigate }) {
  const rs = raidState();
  const list = h('div.raid-members', { id: 'raid-members' });
  const detectHost = h('div');
  const defHost = h('div');
  const errHost = h('div');
  const detectBtn = button(t('raid.detect'), { variant: 'secondary', iconName: 'sparkle', attrs: { id: 'raid-detect' } });
  const buildBtn = button(t('raid.build'), { variant: 'primary', iconName: 'layers', attrs: { id: 'raid-build' } });
  const diskSel = h('select.select', { id: 'raid-disk', 'aria-label': t('raid.diskLabel') });
  let disks = [];

  const changed = ({ keepDetect = true } = {}) => {
    rs.def = null;
    clear(defHost);
    if (!keepDetect) {
      rs.detect = null;
      clear(detectHost);
    }
    drawMembers();
  };

  function addMember(m) {
    if (m.path && rs.members.some((x) => x.path && x.path.toLowerCase() === m.path.toLowerCase())) {
      toast(t('raid.duplicate'), 'warn');
      return;
    }
    rs.members.push({ offset: 0, ...m });
    changed();
  }

  function drawMembers() {
    clear(list);
    if (!rs.members.length) list.appendChild(emptyState('layers', t('raid.noMembers'), t('raid.noMembersBody')));
    rs.members.forEach((m, i) => {
      const missing = m.path === null;
      const off = h('input.input.raid-offset-field', { type: 'number', min: '0', step: '512', id: `raid-off-${i}`, value: String(m.offset || 0), 'aria-label': t('raid.offsetFor', { n: fmtNumber(i + 1) }) });
      off.addEventListener('change', () => {
        m.offset = Math.max(0, Math.floor(Number(off.value) || 0));
        off.value = String(m.offset);
        changed();
      });
      const move = (d) => {
        const [x] = rs.members.splice(i, 1);
        rs.members.splice(i + d, 0, x);
        changed();
      };
      const iconBtn = (name, label, fn, disabled) => h('button.icon-btn', { type: 'button', 'aria-label': label, title: label, disabled: Boolean(disabled), on: { click: fn } }, icon(name, 18));
      list.appendChild(
        h(
          'div.raid-member',
          { class: missing ? 'is-missing' : null },
          h('span.raid-slot', { text: fmtNumber(i + 1) }),
          icon(missing ? 'status-warning' : m.kind === 'disk' ? 'physical-disk' : 'disk-image', 20),
          h(
            'div',
            { style: { minWidth: '0' } },
            h('strong', null, ellipsis(missing ? t('raid.missingMember') : m.label || baseName(m.path))),
            h('div.field-hint', null, ellipsis(missing ? t('raid.missingMemberHint') : [m.path, m.size ? fmtBytes(m.size) : null].filter(Boolean).join(' · '))),
          ),
          off,
          h(
            'div.raid-member-actions',
            null,
            iconBtn('chevron-left', t('raid.moveUp'), () => move(-1), i === 0),
            iconBtn('chevron-right', t('raid.moveDown'), () => move(1), i === rs.members.length - 1),
            iconBtn('x', t('raid.remove'), () => {
              rs.members.splice(i, 1);
              changed({ keepDetect: false });
            }),
          ),
        ),
      );
    });
    const present = rs.members.filter((m) => m.path !== null);
    detectBtn.disabled = present.length < 2 || present.length !== rs.members.length;
    buildBtn.disabled = !rs.members.length || !present.length;
  }

  function drawSuggestions(r) {
    clear(detectHost);
    const md = (r.members || []).filter((m) => m.mdadm);
    if (md.length) detectHost.appendChild(alertBox('info', t('raid.mdadmFound.title'), t('raid.mdadmFound.body', { count: md.length, version: md[0].mdadm.version })));
    const sugg = r.suggestions || [];
    if (!sugg.length) {
      detectHost.appendChild(alertBox('warn', t('raid.noSuggestion.title'), t('raid.noSuggestion.body')));
      return;
    }
    if (r.truncated) detectHost.appendChild(h('p.field-hint', { text: t('raid.truncated') }));
    detectHost.appendChild(
      h(
        'div.stack.raid-suggestions',
        null,
        sugg.map((s, i) => {
          const order = (s.config.members || []).map((p, k) => `${fmtNumber(k + 1)}: ${p === null ? t('raid.missingMember') : baseName(p)}`).join(' · ');
          return h(
            'div.raid-suggestion',
            null,
            h(
              'div.row',
              null,
              h('strong', { text: geometryText(s.config) }),
              i === 0 ? badge('ok', t('raid.best'), 'status-verified') : null,
              s.method === 'mdadm' ? badge('info', t('raid.fromMdadm')) : null,
              s.filesystem ? h('span.tag', { text: FS_NAME[s.filesystem] || s.filesystem }) : null,
            ),
            h('p.field-hint', { text: t('raid.orderText', { order }) }),
            h('p.field-hint', { text: t('raid.score', { score: fmtNumber(s.score) }) }),
            h('ul.reasons', null, (s.evidence || []).slice(0, EVIDENCE_SHOWN).map((e) => h('li', { text: keyText(e, 'raidEvidence') }))),
            button(t(i === 0 ? 'raid.useBest' : 'raid.use'), { variant: i === 0 ? 'primary' : 'secondary', attrs: { class: `btn btn-${i === 0 ? 'primary' : 'secondary'} btn-sm` }, onClick: () => apply(s.config) }),
          );
        }),
      ),
    );
  }

  function apply(config) {
    const offsets = config.offsets || [];
    rs.members = (config.members || []).map((p, k) => {
      const offset = offsets[k] || 0;
      if (p === null) return { path: null, offset };
      const known = rs.members.find((m) => m.path === p);
      return known ? { ...known, offset } : { path: p, kind: 'image', label: baseName(p), offset };
    });
    rs.level = config.level;
    rs.stripeSize = config.stripeSize || 65536;
    rs.layout = config.layout || 'left-symmetric';
    drawParams();
    changed();
    toast(t('raid.applied'), 'ok');
  }

  function drawDefinition(d) {
    clear(defHost);
    const fss = d.filesystems || [];
    const fsText = fss.map((f) => (f.volume_label ? `${fsLabel(f.kind)} “${f.volume_label}”` : fsLabel(f.kind))).join(', ');
    defHost.appendChild(
      card(null, [
        cardHeader(t('raid.resultTitle'), { iconName: 'layers', sub: targetName({ target_type: 'VirtualDisk', display_name: d.displayName }) }),
        fss.length ? alertBox('ok', t('raid.fsFound.title', { fs: fsText }), t('raid.fsFound.body')) : alertBox('warn', t('raid.fsMissing.title'), t('raid.fsMissing.body')),
        kv([
          [t('raid.levelLabel'), geometryText(d.config)],
          [t('target.field.capacity'), fmtBytes(d.size)],
          [t('raid.memberCount'), fmtNumber((d.config.members || []).length)],
          (d.partitions || []).length ? [t('target.field.partitions'), fmtNumber(d.partitions.length)] : null,
        ]),
        honest('shield', t('raid.destNote')),
        h('div.tool-actions', null, button(t('raid.scanThis'), { variant: 'primary', iconName: 'scan', attrs: { id: 'raid-scan' }, onClick: () => scanInWizard({ target_type: 'VirtualDisk', path: d.path, display_name: d.displayName, capacity_bytes: d.size }, navigate) })),
      ]),
    );
    announce(t('raid.resultTitle'));
  }

  const levelSel = h('select.select', { id: 'raid-level' }, LEVELS.map((l) => h('option', { value: l, text: t(`raid.level.${l}`) })));
  const stripeSel = h('select.select', { id: 'raid-stripe' }, STRIPES.map((b) => h('option', { value: String(b), text: fmtBytes(b) })));
  const layoutSel = h('select.select', { id: 'raid-layout' }, LAYOUTS.map((l) => h('option', { value: l, text: t(`raid.layout.${l}`) })));
  const stripeField = h('div.field', null, h('label.field-label', { for: 'raid-stripe', text: t('raid.stripe') }), stripeSel);
  const layoutField = h('div.field', null, h('label.field-label', { for: 'raid-layout', text: t('raid.layoutLabel') }), layoutSel);
  function drawParams() {
    levelSel.value = rs.level;
    stripeSel.value = String(rs.stripeSize);
    layoutSel.value = rs.layout;
    stripeField.hidden = !STRIPED.has(rs.level);
    layoutField.hidden = !PARITY.has(rs.level);
  }
  levelSel.addEventListener('change', () => {
    rs.level = levelSel.value;
    drawParams();
    changed();
  });
  stripeSel.addEventListener('change', () => {
    rs.stripeSize = Number(stripeSel.value);
    changed();
  });
  layoutSel.addEventListener('change', () => {
    rs.layout = layoutSel.value;
    changed();
  });

  detectBtn.addEventListener('click', async function detect() {
    clear(detectHost).appendChild(spinner(t('raid.detecting')));
    try {
      rs.detect = await api.raidDetect(rs.members.filter((m) => m.path !== null).map((m) => m.path));
      drawSuggestions(rs.detect);
    } catch (e) {
      clear(detectHost).appendChild(errorPanel(e, { compact: true, onRetry: detect, extra: elevationExtra(e) }));
    }
  });
  buildBtn.addEventListener('click', async function build() {
    clear(errHost);
    clear(defHost).appendChild(card(null, [spinner(t('raid.building'))]));
    try {
      rs.def = await api.raidDefine({
        members: rs.members.map((m) => m.path),
        level: rs.level,
        stripeSize: rs.stripeSize,
        layout: rs.layout,
        offsets: rs.members.map((m) => m.offset || 0),
      });
      drawDefinition(rs.def);
    } catch (e) {
      clear(defHost);
      errHost.appendChild(errorPanel(e, { compact: true, onRetry: build, extra: elevationExtra(e) }));
    }
  });

  const addDiskBtn = button(t('raid.addDisk'), {
    variant: 'secondary',
    iconName: 'physical-disk',
    onClick: () => {
      const d = disks[diskSel.selectedIndex];
      if (d) addMember({ path: d.path, kind: 'disk', label: targetName(d), size: d.capacity_bytes });
    },
  });
  const typed = h('input.input.input-path', { id: 'raid-image-path', type: 'text', spellcheck: 'false', autocomplete: 'off', 'aria-label': t('target.imagePathLabel'), placeholder: '/home/user/member1.img' });
  const addTyped = () => {
    const p = typed.value.trim();
    if (!p) return;
    addMember({ path: p, kind: 'image', label: baseName(p) });
    typed.value = '';
  };
  typed.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addTyped();
    }
  });
  const fillDisks = (list2) => {
    disks = (list2 || []).filter((x) => x.target_type === 'PhysicalDisk');
    clear(diskSel);
    if (!disks.length) diskSel.appendChild(h('option', { text: t('raid.noDisks') }));
    for (const d of disks) diskSel.appendChild(h('option', { value: d.path, text: [targetName(d), d.capacity_bytes ? fmtBytes(d.capacity_bytes) : null].filter(Boolean).join(' · ') }));
    diskSel.disabled = !disks.length;
    addDiskBtn.disabled = !disks.length;
  };
  fillDisks([]);
  api.listTargets().then(fillDisks, () => fillDisks([]));

  host.append(
    honest('shield', t('raid.readOnlyNote')),
    honest('status-info', t('raid.orderNote')),
    honest('status-warning', t('raid.limitsNote')),
    card(null, [
      cardHeader(t('raid.membersTitle'), { iconName: 'layers', sub: t('raid.membersSub') }),
      list,
      h(
        'div.raid-add.mt',
        null,
        button(t('raid.addImage'), {
          variant: 'secondary',
          iconName: 'disk-image',
          onClick: async () => {
            const p = await api.pickFile({ title: t('raid.addImage'), filters: [{ name: t('target.imageFilter'), extensions: IMAGE_EXTENSIONS }] });
            if (p) addMember({ path: p, kind: 'image', label: baseName(p) });
          },
        }),
        h('div.raid-disk-row', null, diskSel, addDiskBtn),
        // Linux: an image path can also be typed, for shells without a file dialog.
        h('div.raid-disk-row', null, typed, button(t('target.imagePathUse'), { variant: 'secondary', attrs: { id: 'raid-image-use' }, onClick: addTyped })),
        button(t('raid.addMissing'), { variant: 'ghost', iconName: 'status-warning', onClick: () => addMember({ path: null }) }),
      ),
    ]),
    card(null, [cardHeader(t('raid.detectTitle'), { iconName: 'sparkle', sub: t('raid.detectSub') }), h('div.tool-actions', null, detectBtn), detectHost]),
    card(null, [
      cardHeader(t('raid.paramsTitle'), { iconName: 'settings', sub: t('raid.paramsSub') }),
      h('div.tool-form', null, h('div.field', null, h('label.field-label', { for: 'raid-level', text: t('raid.levelLabel') }), levelSel), stripeField, layoutField),
      h('div.tool-actions', null, buildBtn),
    ]),
    errHost,
    defHost,
  );
  drawParams();
  drawMembers();
  if (rs.detect) drawSuggestions(rs.detect);
  if (rs.def) drawDefinition(rs.def);
}

// ------------------------------------------------------------ drive image

const IMAGING_TICK_MS = 1000;
const HIDDEN_WARNINGS = new Set(['imaging_cancelled_resume_possible', 'imaging_unreadable_areas_zero_filled']);

/** Default image name: the last part of the name, runs of other characters as one underscore. */
export function imageStem(target) {
  const raw = target ? baseName(target.display_name || target.path || '') : '';
  const stem = raw.replace(/[^A-Za-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '');
  return stem || 'drive';
}

export function renderImaging(host, ctx) {
  const job = state.imagingJobId ? getJob(state.imagingJobId) : null;
  if (job) return imagingJobView(host, ctx, job);
  imagingForm(host, ctx, null);
  return () => {};
}

function imagingForm(host, ctx, resume) {
  clear(host);
  const preset = state.imagingPreset;
  state.imagingPreset = null;
  const picker = targetPicker({ id: 'im-target', preset: (resume && resume.path) || preset, onChange: () => refresh() });
  const dest = h('input.input.input-path', { id: 'im-dest', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: t('imaging.destPlaceholder'), value: resume ? resume.destPath : '' });
  const resumeBox = h('input', { type: 'checkbox', id: 'im-resume', checked: Boolean(resume) });
  const spaceHost = h('div');
  const errHost = h('div');
  const start = button(t('imaging.start'), { variant: 'primary', iconName: 'play', attrs: { id: 'im-start' } });
  const chosen = () => picker.current();
  const refresh = () => {
    const tg = chosen();
    start.disabled = !tg || !dest.value.trim();
    clear(spaceHost);
    if (tg && tg.capacity_bytes) spaceHost.appendChild(honest('status-warning', t('imaging.spaceNote', { size: fmtBytes(tg.capacity_bytes) })));
  };
  dest.addEventListener('input', refresh);
  const browse = button(t('common.browse'), {
    variant: 'secondary',
    iconName: 'folder-open',
    onClick: async () => {
      const p = await api.pickSavePath({ title: t('imaging.destTitle'), defaultPath: `${imageStem(chosen())}.img`, filters: [{ name: t('imaging.imageFile'), extensions: ['img'] }] });
      if (p) {
        dest.value = p;
        refresh();
      }
    },
  });
  start.addEventListener('click', async function go() {
    const tg = chosen();
    if (!tg) return;
    start.disabled = true;
    clear(errHost);
    try {
      const id = await api.startImaging({ path: tg.path, destPath: dest.value.trim(), resume: resumeBox.checked });
      registerJob({ id, kind: 'image', label: targetName(tg) || baseName(tg.path), targetPath: tg.path });
      state.imagingJobId = id;
      imagingJobView(host, ctx, getJob(id));
    } catch (e) {
      start.disabled = false;
      errHost.appendChild(errorPanel(e, { compact: true, onRetry: go, extra: elevationExtra(e) }));
    }
  });
  host.append(
    card(null, [
      cardHeader(t('imaging.title'), { iconName: 'disk-image', sub: t('imaging.sub') }),
      h(
        'div.tool-form',
        null,
        picker.el,
        h('div.field.field-wide', null, h('label.field-label', { for: 'im-dest', text: t('imaging.destLabel') }), h('div.dest-row', null, dest, browse)),
        h('label.check.field-wide', { for: 'im-resume' }, resumeBox, h('span', null, h('strong', { text: t('imaging.resume') }), ` — ${t('imaging.resumeHint')}`)),
      ),
      honest('shield', t('imaging.readOnlyNote')),
      honest('status-info', t('imaging.badSectorNote')),
      honest('status-warning', t('imaging.otherDiskNote')),
      spaceHost,
      h('div.tool-actions', null, start),
    ]),
    errHost,
  );
  refresh();
}

function imagingJobView(host, ctx, job) {
  clear(host);
  const resultHost = h('div.stack');
  const progress = byteProgressCard({
    job,
    title: t('imaging.running'),
    iconName: 'disk-image',
    sub: job.label,
    phase: { starting: t('scan.starting'), running: t('imaging.phase') },
    stats: [
      { label: t('imaging.copied'), paint: (p) => ({ value: p ? fmtBytes(p.bytes_done) : '—', sub: p && p.bytes_total ? t('scan.ofTotal', { total: fmtBytes(p.bytes_total) }) : '' }) },
      { label: t('imaging.unreadableSectors'), paint: (p) => ({ value: fmtNumber(p ? p.read_errors : 0) }) },
    ],
    note: honest('status-info', t('imaging.progressNote')),
    cancel: { title: t('imaging.cancelTitle'), body: t('imaging.cancelBody'), confirmLabel: t('imaging.cancelYes') },
    tickMs: IMAGING_TICK_MS,
    ended: (j) => imagingResult(resultHost, ctx, j),
  });
  host.append(progress.el, resultHost);
  return progress.stop;
}

function imagingResult(host, ctx, job) {
  const snap = job.snapshot || {};
  const im = snap.imaging;
  const newImage = button(t('imaging.newImage'), {
    variant: 'secondary',
    iconName: 'refresh',
    onClick: () => {
      state.imagingJobId = null;
      imagingForm(host.parentElement, ctx, null);
    },
  });
  if (job.state === 'failed' || !im) {
    host.append(errorPanel(jobFailure(job), { compact: true }), h('div.tool-actions', null, newImage));
    return;
  }
  const verdict =
    job.state === 'cancelled'
      ? alertBox('info', t('imaging.verdict.cancelled.title'), t('imaging.verdict.cancelled.body'))
      : im.bytesUnreadable > 0
        ? alertBox('warn', t('imaging.verdict.partial.title', { size: fmtBytes(im.bytesUnreadable) }), t('imaging.verdict.partial.body'))
        : alertBox('ok', t('imaging.verdict.clean.title'), t('imaging.verdict.clean.body'));
  const warnings = (snap.warnings || []).filter((w) => w.startsWith('imaging_') && !HIDDEN_WARNINGS.has(w)).map((w) => alertBox('warn', keyText(w, 'jobWarn')));
  const exportBtn = button(t('surfaceScan.exportJson'), {
    variant: 'ghost',
    iconName: 'export',
    onClick: async () => {
      const p = await api.pickSavePath({ title: t('done.export.title'), defaultPath: 'vellarn-imaging-report.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!p) return;
      try {
        toast(t('done.export.saved', { path: await api.exportReport({ jobId: job.id, format: 'json', destPath: p, maskPaths: true }) }), 'ok');
      } catch (e) {
        toast(errorTitle(e) || e.detail, 'danger');
      }
    },
  });
  const resumeErr = h('div');
  const resumeBtn =
    job.state === 'cancelled'
      ? button(t('imaging.resumeNow'), {
          variant: 'secondary',
          iconName: 'play',
          attrs: { id: 'im-resume-now' },
          onClick: async function resumeNow() {
            resumeBtn.disabled = true;
            clear(resumeErr);
            try {
              const id = await api.startImaging({ path: job.targetPath, destPath: im.imagePath, resume: true });
              registerJob({ id, kind: 'image', label: job.label, targetPath: job.targetPath });
              state.imagingJobId = id;
              imagingJobView(host.parentElement, ctx, getJob(id));
            } catch (e) {
              resumeBtn.disabled = false;
              resumeErr.appendChild(errorPanel(e, { compact: true, onRetry: resumeNow, extra: elevationExtra(e) }));
            }
          },
        })
      : null;
  // A stopped image is incomplete: the next step is to continue it, not to recover from it.
  const complete = job.state !== 'cancelled';
  const scanBtn = complete && button(t('imaging.scanImage'), {
    variant: 'primary',
    iconName: 'scan',
    attrs: { id: 'im-scan' },
    onClick: () => scanInWizard({ target_type: 'DiskImage', path: im.imagePath, display_name: baseName(im.imagePath), capacity_bytes: im.bytesTotal }, ctx.navigate),
  });
  host.append(
    card(null, [
      cardHeader(t('imaging.resultTitle'), { iconName: 'disk-image', actions: jobStateBadge(job.state) }),
      verdict,
      ...warnings,
      kv([
        [t('imaging.copied'), `${fmtBytes(im.bytesCopied)} · ${t('scan.ofTotal', { total: fmtBytes(im.bytesTotal) })}`],
        [t('imaging.unreadable'), `${fmtBytes(im.bytesUnreadable)} · ${t('imaging.zeroFilled')}`],
        [t('imaging.reverse'), `${fmtBytes(im.bytesReverse || 0)} · ${t(im.resumed ? 'imaging.resumedRun' : 'imaging.newRun')}`],
        [t('imaging.imagePath'), h('span.mono', null, ellipsis(im.imagePath))],
        [t('imaging.mapPath'), h('span.mono', null, ellipsis(im.mapPath))],
        [t('imaging.sha256'), im.sha256 ? h('code.wrap', { text: im.sha256 }) : t('imaging.sha256None')],
      ]),
      complete ? honest('shield', t('imaging.nextStepNote')) : null,
      h('div.tool-actions', null, newImage, exportBtn, resumeBtn, scanBtn || null),
      resumeErr,
    ]),
  );
  announce(t('imaging.resultTitle'));
}
