// Two actions shared by several screens: restarting with administrator
// rights and opening a saved scan session.

import { api } from './api.js';
import { button, openDialog, toast } from './dom.js';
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

export function relaunchButton({ variant = 'secondary' } = {}) {
  const btn = button(t('admin.relaunch'), {
    variant,
    iconName: 'shield',
    attrs: { title: t('admin.relaunchHint') },
    onClick: async () => {
      try {
        await api.relaunchAsAdmin();
      } catch (e) {
        showErrorDialog(e);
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

