// Boots the page and runs the hash router that loads one screen at a time.

import { api, IS_DEMO } from './api.js';
import { LOCALES, matchLocale, setLocale, applyI18n, onLocaleChange, t, has, fmtNumber } from './i18n.js';
import { iconSvg } from './icons.js';
import { clear, h } from './dom.js';
import { errorPanel } from './components/ui.js';
import { state, restoreJobs, wireJobEvents, onJobs, allJobs, saveWizard, restoreWizard } from './state.js';
import { canGoBack, goBack, goForward, notePosition } from './history.js';
import { applyTheme } from './theme.js';

const PRODUCT = 'Vellarn Tarnwick';
// Where the boot failure message sends people; a setting of the build.
const SUPPORT_ADDRESS = 'support@vellarn.example';
const NARROW_QUERY = '(max-width: 1100px)';

const RECOVER_STEPS = 'target|precheck|mode|scan|results|destination|recovering|done';
const HEALTH_TABS = 'surface|capacity|firmware|image|raid';

export const ROUTES = [
  { re: /^\/home$/, nav: 'home', module: 'home' },
  { re: new RegExp(`^/recover/(${RECOVER_STEPS})$`), nav: 'recover', module: 'recover' },
  { re: /^\/repair$/, nav: 'repair', module: 'repair' },
  { re: new RegExp(`^/health(?:/(${HEALTH_TABS}))?$`), nav: 'health', module: 'health' },
  { re: /^\/recycle$/, nav: 'recover', module: 'recycle' },
  { re: /^\/unsaved$/, nav: 'recover', module: 'unsaved' },
  { re: /^\/thumbs$/, nav: 'recover', module: 'thumbs' },
  { re: /^\/rescue$/, nav: 'recover', module: 'rescue' },
  { re: /^\/tasks$/, nav: 'tasks', module: 'tasks' },
  { re: /^\/settings$/, nav: 'settings', module: 'settings' },
  { re: /^\/error\/([A-Z_]+)$/, nav: null, module: 'error' },
];

/** The first route matching a path, with its parameter list; null when none. */
export function matchRoute(path) {
  for (const r of ROUTES) {
    const m = r.re.exec(path);
    if (m) return { route: r, params: m[1] !== undefined ? [m[1]] : [] };
  }
  return null;
}

const $ = (id) => document.getElementById(id);

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function storageSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // the choice then lasts for this session only
  }
}

// ---------------------------------------------------------------- navigation

let renderToken = 0;
let cleanup = null;
let focusFlag = false;

export function navigate(path) {
  if (location.hash === `#${path}`) runRouter();
  else location.hash = path;
}

export { canGoBack, goBack, goForward, applyTheme };

function updateHistoryPosition() {
  const { atStart, atEnd } = notePosition();
  $('nav-back').disabled = atStart;
  $('nav-forward').disabled = atEnd;
}

async function runRouter() {
  updateHistoryPosition();
  saveWizard();
  const raw = location.hash.replace(/^#/, '');
  let path = raw === '' ? '/home' : raw;
  let found = matchRoute(path);
  if (!found) {
    // Replace the unknown address in place: a pushed Home would put the
    // unknown entry behind it, and Back would land on it and bounce forward.
    history.replaceState(history.state, '', '#/home');
    path = '/home';
    found = matchRoute(path);
  }
  const token = ++renderToken;
  if (cleanup) {
    const fn = cleanup;
    cleanup = null;
    try {
      fn();
    } catch (e) {
      console.error('screen cleanup failed', e);
    }
  }
  for (const a of document.querySelectorAll('[data-route]')) {
    if (found.route.nav && a.dataset.route === found.route.nav) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const main = $('main');
  try {
    const mod = await import(`./screens/${found.route.module}.js`);
    if (token !== renderToken) return;
    clear(main);
    main.classList.remove('main-fill');
    main.scrollTop = 0;
    const result = await mod.render(main, found.params, { navigate });
    if (token !== renderToken) {
      if (typeof result === 'function') result();
      return;
    }
    cleanup = typeof result === 'function' ? result : null;
  } catch (e) {
    console.error('screen failed', e);
    if (token !== renderToken) return;
    clear(main);
    const err = e && typeof e.code === 'string' ? e : { code: 'INTERNAL', detail: (e && e.message) || String(e) };
    main.appendChild(
      h('div.screen', null, errorPanel(err, { onBack: () => navigate('/home'), backLabel: t('error.goHome') })),
    );
  }
  const titleEl = main.querySelector('[data-page-title]');
  document.title = titleEl && titleEl.textContent ? `${titleEl.textContent} — ${PRODUCT}` : PRODUCT;
  if (focusFlag && titleEl) titleEl.focus({ preventScroll: true });
  focusFlag = true;
}

// ------------------------------------------------------------------ the frame

function decorateIcons(root = document) {
  for (const el of root.querySelectorAll('[data-icon]')) {
    if ([...el.children].some((c) => c.classList.contains('vl-icon'))) continue;
    el.insertAdjacentHTML('afterbegin', iconSvg(el.dataset.icon, { size: 20 }));
  }
  for (const el of root.querySelectorAll('[data-icon-only]')) {
    el.innerHTML = iconSvg(el.dataset.iconOnly, { size: 20 });
  }
}

function setupSidebar() {
  const app = $('app');
  const btn = $('nav-collapse');
  const mq = matchMedia(NARROW_QUERY);
  const apply = () => {
    const stored = storageGet('vl.sidebar');
    const collapsed = stored === 'collapsed' || stored === 'expanded' ? stored === 'collapsed' : mq.matches;
    app.classList.toggle('sidebar-collapsed', collapsed);
    btn.setAttribute('aria-expanded', String(!collapsed));
    const label = t(collapsed ? 'nav.expand' : 'nav.collapse');
    btn.setAttribute('aria-label', label);
    btn.setAttribute('title', label);
    const labelEl = btn.querySelector('.nav-label');
    if (labelEl) labelEl.textContent = label;
    const old = btn.querySelector('.vl-icon');
    if (old) old.remove();
    btn.insertAdjacentHTML('afterbegin', iconSvg(collapsed ? 'sidebar-expand' : 'sidebar-collapse', { size: 20 }));
    for (const item of document.querySelectorAll('.nav-item[data-route]')) {
      const l = item.querySelector('.nav-label');
      if (collapsed && l) item.setAttribute('title', l.textContent);
      else item.removeAttribute('title');
    }
  };
  btn.addEventListener('click', () => {
    storageSet('vl.sidebar', app.classList.contains('sidebar-collapsed') ? 'expanded' : 'collapsed');
    apply();
  });
  mq.addEventListener('change', apply);
  onLocaleChange(apply);
  apply();
}

function setupHistoryToolbar() {
  const back = $('nav-back');
  const fwd = $('nav-forward');
  back.innerHTML = iconSvg('arrow-left', { size: 18 });
  fwd.innerHTML = iconSvg('arrow-right', { size: 18 });
  back.addEventListener('click', goBack);
  fwd.addEventListener('click', goForward);
  const paint = () => {
    back.title = `${t('nav.back')} (Alt+←)`;
    fwd.title = `${t('nav.forward')} (Alt+→)`;
    back.setAttribute('aria-label', t('nav.back'));
    fwd.setAttribute('aria-label', t('nav.forward'));
    $('nav-toolbar').setAttribute('aria-label', t('nav.history'));
  };
  onLocaleChange(paint);
  paint();
  window.addEventListener('keydown', (e) => {
    if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === 'ArrowLeft') {
      e.preventDefault();
      goBack();
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      goForward();
    }
  });
  window.addEventListener('mouseup', (e) => {
    if (e.button === 3) {
      e.preventDefault();
      goBack();
    } else if (e.button === 4) {
      e.preventDefault();
      goForward();
    }
  });
}

function paintRunningCount() {
  const badge = $('nav-running');
  const n = allJobs().filter((j) => j.state === 'running').length;
  badge.hidden = n === 0;
  badge.textContent = n ? fmtNumber(n) : '';
  badge.setAttribute('aria-label', t('nav.runningCount', { count: n }));
}

// Last resort when not even the English locale file could be read.
const BOOT_FALLBACK = {
  title: 'The app could not start',
  body: 'Please restart the app. If it keeps happening, send the details below to {address}.',
};

async function bootTexts() {
  const text = (key, fallback) => {
    const v = t(key, { address: SUPPORT_ADDRESS }, { fallback: null });
    return v === null ? fallback.replace('{address}', SUPPORT_ADDRESS) : v;
  };
  if (!has('boot.failedTitle')) {
    try {
      const chosen = storageGet('vl.langChosen') === '1' && state.settings ? state.settings.language : null;
      const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
      await setLocale(chosen && LOCALES.includes(chosen) ? chosen : matchLocale(langs));
    } catch {
      // the built-in English text below is shown
    }
  }
  return { title: text('boot.failedTitle', BOOT_FALLBACK.title), body: text('boot.failedBody', BOOT_FALLBACK.body) };
}

async function showBootFailure(e) {
  console.error('boot failed', e);
  const { title, body } = await bootTexts();
  const main = $('main');
  if (main) {
    clear(main);
    main.appendChild(
      h('div.screen.boot-failure', null, h('h1', { text: title }), h('p', { text: body }), h('pre', { text: (e && e.stack) || String(e) })),
    );
  }
  const app = $('app');
  if (app) app.removeAttribute('data-booting');
}

export async function boot() {
  try {
    // 1. settings
    let settings = { language: 'en', theme: 'system', verboseLogs: false, telemetry: false };
    try {
      settings = { ...settings, ...(await api.getSettings()) };
    } catch (e) {
      console.error('get_settings failed', e);
    }
    // 2. language
    const coreLanguage = settings.language;
    let shown = coreLanguage;
    if (storageGet('vl.langChosen') !== '1' || !LOCALES.includes(coreLanguage)) {
      const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
      shown = matchLocale(langs);
    }
    // A language the page has no texts for is shown in the browser's, but the stored value is
    // the user's and stays as it is: every later change sends it back unchanged.
    const known = LOCALES.includes(coreLanguage);
    state.settings = { ...settings, language: known ? shown : coreLanguage };
    // The core writes reports in the stored language: store the one the page shows.
    if (known && shown !== coreLanguage) api.setSettings(state.settings).catch((e) => console.warn('set_settings failed', e));
    // 3. locale, theme, icons, frame texts
    await setLocale(shown);
    applyTheme(settings.theme);
    decorateIcons();
    applyI18n();
    onLocaleChange(() => applyI18n());
    // 4. demo banner
    if (IS_DEMO) {
      $('demo-banner').hidden = false;
      document.documentElement.classList.add('is-demo');
    }
    // 5. sidebar, history toolbar, skip link
    setupSidebar();
    setupHistoryToolbar();
    $('skip-link').addEventListener('click', () => $('main').focus());
    // 6. jobs
    restoreJobs();
    restoreWizard();
    window.addEventListener('pagehide', saveWizard);
    try {
      await wireJobEvents();
    } catch (e) {
      console.error('job events unavailable', e);
    }
    onJobs(paintRunningCount);
    onLocaleChange(paintRunningCount);
    paintRunningCount();
    // 7. app info
    try {
      state.info = await api.appInfo();
    } catch (e) {
      state.info = null;
      console.error('app_info failed', e);
    }
    // 8. router triggers
    window.addEventListener('hashchange', runRouter);
    // Entries with the same address (an unknown one replaced by Home) change
    // no hash: the position and the Back and Forward buttons follow anyway.
    window.addEventListener('popstate', updateHistoryPosition);
    onLocaleChange(() => {
      focusFlag = false;
      runRouter();
    });
    // 9. show the shell and route
    $('app').removeAttribute('data-booting');
    if (!location.hash || location.hash === '#') history.replaceState(history.state, '', '#/home');
    await runRouter();
  } catch (e) {
    await showBootFailure(e);
  }
}

if (typeof document !== 'undefined' && document.getElementById('app')) boot();

