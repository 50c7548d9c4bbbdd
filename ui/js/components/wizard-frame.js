// The frame every step of the recovery wizard shares: the stepper and header,
// the footer with its back and next buttons, the link to imaging, and the
// automatic save of a finished scan. The steps import it; it imports no screen.

import { h, icon, button, toast } from '../dom.js';
import { t, fmtNumber } from '../i18n.js';
import { api } from '../api.js';
import { state, registerJob, getJob, onJobs, contentCheckLeft } from '../state.js';
import { pageHeader, errorTitle } from './ui.js';
import { STEPS, STEP_POSITION, AUTO_FILTER } from '../wizard.js';

export function stepper(step) {
  const pos = STEP_POSITION[step];
  const ol = h('ol.stepper', { 'aria-label': t('wizard.progressLabel') });
  STEPS.forEach((s, i) => {
    if (i > 0) ol.appendChild(h('li.step-line', { class: i <= pos ? 'is-done' : null, 'aria-hidden': 'true' }));
    const done = i < pos;
    const current = i === pos;
    ol.appendChild(
      h(
        'li.step',
        { class: done ? 'is-done' : current ? 'is-current' : null, 'aria-current': current ? 'step' : null },
        h('span.step-dot', { 'aria-hidden': 'true' }, done ? icon('check', 14) : h('span.step-num', { text: fmtNumber(i + 1) })),
        h('span.step-label', { text: t(`wizard.steps.${s}`) }),
        done ? h('span.sr-only', { text: ` ${t('wizard.stepDone')}` }) : null,
      ),
    );
  });
  // All labels while they fit on one line; else only the current step's shows (the others
  // are still read out).
  if (typeof ResizeObserver !== 'undefined') {
    let width = -1;
    new ResizeObserver(() => {
      if (ol.clientWidth === width) return;
      width = ol.clientWidth;
      ol.classList.remove('is-compact');
      if (ol.scrollWidth > ol.clientWidth + 1) ol.classList.add('is-compact');
    }).observe(ol);
  }
  return ol;
}

/**
 * Shows step `i` (from 0) of the stepper on the page as not done: a source that could not be
 * opened leaves its choice unfinished, whatever the step's position says.
 */
export function reopenStep(i) {
  const step = document.querySelectorAll('ol.stepper li.step')[i];
  if (!step || !step.classList.contains('is-done')) return;
  step.classList.remove('is-done');
  const dot = step.querySelector('.step-dot');
  if (dot) dot.replaceChildren(h('span.step-num', { text: fmtNumber(i + 1) }));
  const said = step.querySelector('.sr-only');
  if (said) said.remove();
}

export function stepHeader(n, title, subtitle, extra) {
  const header = pageHeader({ eyebrow: t('wizard.stepOf', { n: fmtNumber(n), total: fmtNumber(7) }), title, subtitle });
  return extra ? h('div.header-with-illus', null, h('div', { style: { flex: '1' } }, header), extra) : header;
}

export function wizardFooter(back, main) {
  return h('div.wizard-footer', null, back || h('span'), main || h('span'));
}

export function backButton(navigate, route) {
  return button(t('common.back'), { variant: 'secondary', iconName: 'arrow-left', onClick: () => navigate(route) });
}

export function imagingLink(path, navigate) {
  return h(
    'a.btn.btn-primary.imaging-cta',
    {
      href: '#/health/image',
      on: {
        click: (e) => {
          e.preventDefault();
          state.imagingPreset = path || null;
          state.imagingJobId = null;
          navigate('/health/image');
        },
      },
    },
    icon('disk-image', 18),
    h('span.btn-label', { text: t('imaging.imageFirstCta') }),
  );
}

/**
 * The end of a followed job: a primary button to the next step, focused, and
 * for a job that ended done a move there by itself after `delay` ms if the
 * user is still on `from`. Returns the timer for the step's cleanup.
 */
export function nextStepButton(job, actions, { label, id, from, to, delay, navigate }) {
  const go = button(label, { variant: 'primary', iconName: 'arrow-right', iconAfter: true, attrs: { id }, onClick: () => navigate(to) });
  actions.appendChild(go);
  requestAnimationFrame(() => go.focus());
  if (job.state !== 'done') return 0;
  return setTimeout(() => {
    if (location.hash === `#${from}`) navigate(to);
  }, delay);
}

/** Starts the automatic save of a finished scan; true when saving started. */
// The content check goes on after a scan's end and can lower a file's confidence below what
// the automatic save takes: the save waits until the check is through.
function contentCheckThrough(jobId) {
  if (!contentCheckLeft(getJob(jobId))) return Promise.resolve();
  return new Promise((resolve) => {
    const unsub = onJobs(() => {
      if (contentCheckLeft(getJob(jobId))) return;
      unsub();
      resolve();
    });
  });
}

export async function runAutoRecover(navigate) {
  const w = state.wizard;
  const req = w.autoRecover;
  w.autoRecover = null;
  if (!req || !getJob(w.scanJobId)) return false;
  await contentCheckThrough(w.scanJobId);
  const job = getJob(w.scanJobId);
  // A new recovery begun meanwhile has a wizard of its own.
  if (state.wizard !== w || !job || job.state !== 'done') return false;
  try {
    const probe = job.found ? await api.listCandidates({ jobId: job.id, offset: 0, limit: 1, filter: { ...AUTO_FILTER }, sort: 'confidence' }) : { total: 0 };
    if (!probe || !probe.total) {
      toast(t('scan.auto.none'), 'info');
      return false;
    }
    const id = await api.startRecover({ jobId: job.id, candidateIds: [], destDir: req.destDir, allowSameDisk: false, allMatching: true, filter: { ...AUTO_FILTER }, layout: 'original' });
    w.destDir = req.destDir;
    w.allowSameDisk = false;
    w.recoverJobId = id;
    registerJob({ id, kind: 'recover', label: req.destDir, targetPath: w.target ? w.target.path : '', scanJobId: job.id, destDir: req.destDir });
    toast(t('scan.auto.starting'), 'info');
    navigate('/recover/recovering');
    return true;
  } catch (e) {
    toast(errorTitle(e), 'danger');
    return false;
  }
}
