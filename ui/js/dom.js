// Element builder and the feedback components (badge, toast, announcer,
// dialogs, keyboard roving). Text from the core or the user always goes in as
// text content; `html` is only for the page's own icon markup.

import { iconSvg } from './icons.js';
import { t } from './i18n.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

function parseSelector(sel) {
  const out = { tag: 'div', classes: [], id: null };
  if (!sel) return out;
  const m = sel.match(/^[A-Za-z][A-Za-z0-9-]*/);
  if (m) out.tag = m[0];
  const rest = sel.slice(m ? m[0].length : 0);
  for (const part of rest.match(/[.#][^.#]+/g) || []) {
    if (part[0] === '.') out.classes.push(part.slice(1));
    else out.id = part.slice(1);
  }
  return out;
}

export function append(parent, ...children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    parent.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return parent;
}
export const add = append;

/** h(selector, props, ...children) */
export function h(selector, props, ...children) {
  const { tag, classes, id } = parseSelector(selector);
  const el = tag === 'svg' ? document.createElementNS(SVG_NS, 'svg') : document.createElement(tag);
  if (classes.length) el.classList.add(...classes);
  if (id) el.id = id;
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') {
        const list = (Array.isArray(v) ? v : String(v).split(/\s+/)).filter(Boolean);
        if (list.length) el.classList.add(...list);
      } else if (k === 'text') {
        el.textContent = String(v);
      } else if (k === 'html') {
        el.innerHTML = v;
      } else if (k === 'on') {
        for (const [ev, fn] of Object.entries(v)) if (fn) el.addEventListener(ev, fn);
      } else if (k === 'style') {
        for (const [sk, sv] of Object.entries(v)) {
          if (sv === null || sv === undefined) continue;
          if (sk.startsWith('--')) el.style.setProperty(sk, String(sv));
          else el.style[sk] = sv;
        }
      } else if (k === 'dataset') {
        for (const [dk, dv] of Object.entries(v)) if (dv !== null && dv !== undefined) el.dataset[dk] = String(dv);
      } else if (typeof v !== 'string' && typeof v !== 'number' && v !== true && k in el) {
        el[k] = v;
      } else {
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
  }
  append(el, ...children);
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function icon(name, size = 20, cls) {
  return h('span.vl-icon-wrap', { 'aria-hidden': 'true', html: iconSvg(name, { size, cls }) });
}

export function ellipsis(text, cls) {
  const s = text === null || text === undefined ? '' : String(text);
  return h('span.ellipsis', { class: cls, title: s, text: s });
}

export function button(label, { variant = 'secondary', iconName, onClick, type = 'button', disabled, attrs, iconAfter } = {}) {
  const ic = iconName ? icon(iconName, 18) : null;
  const el = h(
    'button',
    { class: `btn btn-${variant}`, type, disabled: Boolean(disabled), on: onClick ? { click: onClick } : null, ...(attrs || {}) },
    iconAfter ? null : ic,
    h('span.btn-label', { text: label }),
    iconAfter ? ic : null,
  );
  return el;
}

export const TONE_ICONS = {
  ok: 'status-ok',
  warn: 'status-warning',
  danger: 'status-error',
  info: 'status-info',
  unknown: 'status-unknown',
  neutral: 'status-skip',
  verified: 'status-verified',
  partial: 'status-partial',
};

const TONE_CLASS = { verified: 'ok', partial: 'warn' };

export function badge(tone, text, iconName, { title } = {}) {
  const cls = TONE_CLASS[tone] || tone;
  return h(
    'span.badge',
    { class: `badge-${cls}`, title },
    icon(iconName || TONE_ICONS[tone] || TONE_ICONS.info, 16),
    h('span.badge-text', { text }),
  );
}

export const TOAST_MS = 4200;
const TOAST_OUT_MS = 300;

export function toast(message, tone = 'info') {
  const host = document.getElementById('vl-toasts');
  const iconName = { ok: 'status-ok', warn: 'status-warning', danger: 'status-error' }[tone] || 'status-info';
  const el = h(
    'div.toast',
    { class: `toast-${tone}`, role: tone === 'danger' ? 'alert' : 'status' },
    icon(iconName, 18),
    h('span.toast-text', { text: message }),
  );
  if (host) host.appendChild(el);
  setTimeout(() => {
    el.classList.add('toast-out');
    setTimeout(() => el.remove(), TOAST_OUT_MS);
  }, TOAST_MS);
  return el;
}

export function announce(message, politeness = 'polite') {
  const live = document.getElementById('vl-live');
  if (!live) return;
  live.setAttribute('aria-live', politeness);
  live.textContent = '';
  setTimeout(() => {
    live.textContent = message;
  }, 30);
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function visibleFocusables(panel) {
  return [...panel.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function randomId() {
  let s = '';
  for (let i = 0; i < 6; i++) s += Math.floor(Math.random() * 36).toString(36);
  return `dlg-${s}`;
}

const openDialogs = [];

export function openDialog({ title, body, actions, tone = 'neutral', dismissible = true, size = 'md', initialFocus } = {}) {
  const opener = document.activeElement;
  const id = randomId();
  const app = document.getElementById('app');
  const host = document.getElementById('vl-dialogs') || document.body;
  let resolveDone;
  const done = new Promise((r) => {
    resolveDone = r;
  });
  let closed = false;

  const toneIcon = { danger: 'status-error', warn: 'status-warning', info: 'status-info', ok: 'status-ok' }[tone];
  const bodyEl = h('div.dialog-body', { id: `${id}-b` }, body instanceof Node ? body : body ? h('p', { text: body }) : null);
  const panel = h('div.dialog', {
    class: `dialog-${size} dialog-${tone}`,
    role: tone === 'danger' || tone === 'warn' ? 'alertdialog' : 'dialog',
    'aria-modal': 'true',
    'aria-labelledby': `${id}-t`,
    'aria-describedby': `${id}-b`,
    tabindex: '-1',
  });
  const close = (result) => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    document.removeEventListener('keydown', onKey, true);
    const idx = openDialogs.indexOf(entry);
    if (idx >= 0) openDialogs.splice(idx, 1);
    if (app && openDialogs.length === 0) app.removeAttribute('inert');
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    resolveDone(result);
  };
  const header = h(
    'div.dialog-header',
    null,
    toneIcon ? h('div.dialog-tone-icon', null, icon(toneIcon, 24)) : null,
    h('h2.dialog-title', { id: `${id}-t`, text: title || '' }),
    dismissible
      ? h(
          'button.icon-btn.dialog-x',
          { type: 'button', 'aria-label': t('common.close'), title: t('common.close'), on: { click: () => close(null) } },
          icon('x', 20),
        )
      : null,
  );
  const actionsEl = h('div.dialog-actions');
  if (typeof actions === 'function') append(actionsEl, actions(close));
  append(panel, header, bodyEl, actionsEl);
  const backdrop = h('div.dialog-backdrop', null, panel);
  backdrop.addEventListener('mousedown', (e) => {
    if (dismissible && !panel.contains(e.target)) close(null);
  });

  function onKey(e) {
    if (openDialogs[openDialogs.length - 1] !== entry) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (dismissible) close(null);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      e.stopPropagation();
      const items = visibleFocusables(panel);
      if (!items.length) {
        panel.focus();
        return;
      }
      const i = items.indexOf(document.activeElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i < 0 || i === items.length - 1 ? 0 : i + 1;
      items[next].focus();
    }
  }
  const entry = { close };
  openDialogs.push(entry);
  document.addEventListener('keydown', onKey, true);
  host.appendChild(backdrop);
  if (app) app.setAttribute('inert', '');

  requestAnimationFrame(() => {
    if (closed) return;
    let target = null;
    if (initialFocus) target = typeof initialFocus === 'string' ? panel.querySelector(initialFocus) : initialFocus;
    if (!target) target = actionsEl.querySelector('.btn-primary:not([disabled])');
    if (!target) target = visibleFocusables(panel)[0];
    (target || panel).focus();
  });
  return { close, el: panel, done };
}

/** `onOpen` receives the dialog ({ close }) so that its opener can withdraw the question. */
export function confirmDialog({ title, body, confirmLabel, cancelLabel, tone = 'warn', danger = false, onOpen } = {}) {
  const d = openDialog({
    title,
    tone,
    body: body instanceof Node ? body : h('p', { text: body || '' }),
    actions: (close) => [
      button(cancelLabel || t('common.cancel'), { variant: 'secondary', onClick: () => close(false) }),
      button(confirmLabel || t('common.continue'), { variant: danger ? 'danger' : 'primary', onClick: () => close(true) }),
    ],
  });
  if (onOpen) onOpen(d);
  return d.done.then((r) => r === true);
}

export function rovingFocus(container, itemSelector, { orientation = 'vertical', onActivate } = {}) {
  const handler = (e) => {
    const items = [...container.querySelectorAll(itemSelector)].filter(
      (el) => !el.disabled && el.getAttribute('aria-disabled') !== 'true',
    );
    const i = items.indexOf(document.activeElement);
    if (i < 0) return;
    let next = -1;
    const prevKeys = orientation === 'vertical' ? ['ArrowUp', 'ArrowLeft'] : ['ArrowLeft'];
    const nextKeys = orientation === 'vertical' ? ['ArrowDown', 'ArrowRight'] : ['ArrowRight'];
    if (prevKeys.includes(e.key)) next = (i - 1 + items.length) % items.length;
    else if (nextKeys.includes(e.key)) next = (i + 1) % items.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = items.length - 1;
    if (next < 0) return;
    e.preventDefault();
    for (const el of items) el.tabIndex = -1;
    items[next].tabIndex = 0;
    items[next].focus();
    if (onActivate) onActivate(items[next], 'focus');
  };
  container.addEventListener('keydown', handler);
  return () => container.removeEventListener('keydown', handler);
}
