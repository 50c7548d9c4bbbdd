// Two actions shared by several screens: restarting with administrator
// rights and opening a saved scan session.

import { api } from './api.js';
import { h, button, openDialog, toast } from './dom.js';
import { t, has } from './i18n.js';
import { errorPanel } from './components/ui.js';
import { state, newWizard, registerJob, refreshJob } from './state.js';

export function showErrorDialog(err) {
  const code = err && err.code;
  const titleKey = code && has(`errors.${code}.title`) ? `errors.${code}.title` : 'errors.INTERNAL.title';
  openDialog({
    title: t(titleKey),
    tone: 'danger',
    body: errorPanel(err, { compact: true, bare: true }),
    actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })],
  });
}

/** The command the core names when it cannot raise the rights itself, or null. */
export function rootCommandOf(err) {
  const detail = err && err.code === 'NOT_SUPPORTED' && typeof err.detail === 'string' ? err.detail : '';
  const m = /^run_as_root: (.+)$/.exec(detail);
  return m ? m[1] : null;
}

function showRootDialog(command) {
  openDialog({
    title: t('admin.root.title'),
    tone: 'info',
    body: h('div.stack', { dataset: { rootCommand: '' } }, h('p', { text: t('admin.root.body') }), h('pre.mono', { text: command }), h('p.field-hint', { text: t('admin.root.note') })),
    actions: (close) => [button(t('common.close'), { variant: 'primary', onClick: () => close(null) })],
  });
}

export function relaunchButton({ variant = 'secondary' } = {}) {
  const btn = button(t('admin.relaunch'), {
    variant,
    iconName: 'shield',
    attrs: { title: t('admin.relaunchHint') },
    onClick: async () => {
      try {
        await api.relaunchAsAdmin();
      } catch (e) {
        const command = rootCommandOf(e);
        if (command) showRootDialog(command);
        else showErrorDialog(e);
      }
    },
  });
  return btn;
}

function fileNameOf(path) {
  const segs = String(path).split(/[\\/]/).filter((s) => s !== '');
  return segs.length ? segs[segs.length - 1] : String(path);
}

export async function openSavedSession(navigate) {
  const path = await api.pickFile({ title: t('session.open'), filters: [{ name: t('session.filter'), extensions: ['json'] }] });
  if (!path) return;
  let jobId;
  try {
    jobId = await api.loadSession(path);
  } catch (e) {
    showErrorDialog(e);
    return;
  }
  const name = fileNameOf(path);
  const entry = registerJob({ id: jobId, kind: 'scan', label: name, targetPath: '' });
  await refreshJob(jobId);
  const source = (entry.snapshot && entry.snapshot.source_path) || '';
  entry.targetPath = source;
  const wizard = newWizard();
  wizard.scanJobId = jobId;
  wizard.target = { path: source, display_name: source || name, risk_flags: [] };
  state.wizard = wizard;
  toast(t('session.loaded'), 'ok');
  navigate('/recover/results');
}

export function sessionButton(navigate, variant = 'secondary') {
  return button(t('session.open'), { variant, iconName: 'folder-open', onClick: () => openSavedSession(navigate) });
}

