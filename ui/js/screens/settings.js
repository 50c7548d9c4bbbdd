// Settings: language, appearance, logging, the SMART table, privacy, the
// support file and what the program is. Every change is stored at once.

import { h, icon, button, clear, toast, announce, openDialog, rovingFocus, badge } from '../dom.js';
import { t, fmtBytes, getLocale, setLocale, LOCALES, NATIVE_NAMES } from '../i18n.js';
import { api } from '../api.js';
import { openOutside } from '../components/opener.js';
import { state } from '../state.js';
import { pageHeader, card, cardHeader, kv, alertBox, errorPanel, errorTitle, engineName } from '../components/ui.js';
import { EXTERNAL_TRACK } from '../tables.js';
import { applyTheme } from '../theme.js';
import { brsgBand, homepageLink, PRODUCT_SITE } from '../components/home-links.js';

// The core names its own licence "project license" and adds how an outside tool is shipped, in
// English, after the licence's identifier: the page shows the identifier and says the rest itself.
function licenseCode(license) {
  if (license === 'project license') return h('span.small', { text: t('settings.licenses.project') });
  return h('code.small', { text: String(license || '').split(' (')[0] });
}

const PRODUCT = 'Vellarn Tarnwick';
const THEMES = [
  ['system', 'monitor'],
  ['light', 'sun'],
  ['dark', 'moon'],
];

/** Stores a change: telemetry is always sent off; the page's settings change only on success. */
export async function saveSettings(patch) {
  const current = state.settings || { language: getLocale(), theme: 'system', verboseLogs: false };
  const next = { ...current, ...patch, telemetry: false };
  try {
    const reply = await api.setSettings(next);
    state.settings = { ...next, ...(reply && typeof reply === 'object' ? reply : {}) };
    return true;
  } catch (e) {
    // The core names a settings file it cannot write as an unusable folder; what failed is the saving.
    const detail = e && e.detail ? String(e.detail) : errorTitle(e);
    toast(t('settingsSave.failed', { detail }), 'danger');
    return false;
  }
}

function settingRow(title, desc, control, extra) {
  return h('div.setting', null, h('div.setting-text', null, title, desc, extra || null), control);
}

function switchInput(id, checked, describedBy) {
  return h('input.switch', { type: 'checkbox', id, role: 'switch', checked, 'aria-describedby': describedBy });
}

export function render(root) {
  const s = state.settings || { language: getLocale(), theme: 'system', verboseLogs: false };
  const info = state.info || {};

  // Language
  const lang = h(
    'select.select',
    { id: 'set-lang' },
    LOCALES.map((c) => h('option', { value: c, lang: c, text: NATIVE_NAMES[c], selected: c === getLocale() })),
  );
  lang.addEventListener('change', async () => {
    try {
      localStorage.setItem('vl.langChosen', '1');
    } catch {
      // the choice then counts for this session only
    }
    const code = lang.value;
    await saveSettings({ language: code });
    await setLocale(code);
  });

  // Appearance
  const themeGroup = h('div.segmented', { role: 'radiogroup', 'aria-labelledby': 'theme-l' });
  const themeButtons = THEMES.map(([k, ic]) => {
    const on = (s.theme || 'system') === k;
    const b = h('button', { type: 'button', role: 'radio', 'aria-checked': String(on), tabindex: on ? '0' : '-1', dataset: { theme: k } }, icon(ic, 16), h('span', { text: t(`settings.theme.${k}`) }));
    b.addEventListener('click', () => {
      // The new appearance shows at once and stays even when storing it fails.
      for (const x of themeButtons) {
        x.setAttribute('aria-checked', String(x === b));
        x.tabIndex = x === b ? 0 : -1;
      }
      applyTheme(k);
      return saveSettings({ theme: k });
    });
    return b;
  });
  themeGroup.append(...themeButtons);
  rovingFocus(themeGroup, 'button', { orientation: 'horizontal' });

  // Detailed logs: the switch keeps the user's position even when storing fails.
  const verbose = switchInput('set-verbose', Boolean(s.verboseLogs), 'verbose-d verbose-p');
  verbose.addEventListener('change', async () => {
    const on = verbose.checked;
    if (await saveSettings({ verboseLogs: on })) toast(t(on ? 'settings.logs.on' : 'settings.logs.off'), 'ok');
  });

  // SMART table: turned back when storing fails, as it widens what is opened.
  const smart = switchInput('set-smart', Boolean(s.advancedSmart), 'smart-d smart-p');
  smart.addEventListener('change', async () => {
    const on = smart.checked;
    if (await saveSettings({ advancedSmart: on })) toast(t(on ? 'settings.smart.on' : 'settings.smart.off'), 'ok');
    else smart.checked = !on;
  });

  // Support file
  const result = h('div', { id: 'support-result', 'aria-live': 'polite' });
  const whatList = () =>
    h(
      'ul.risk-list',
      null,
      h('li.check-row.tone-ok', null, h('span.ck-icon', null, icon('status-ok', 18)), h('span', { text: t('settings.support.included') })),
      h('li.check-row.tone-info', null, h('span.ck-icon', null, icon('privacy', 18)), h('span', { text: t('settings.support.excluded') })),
    );
  async function makeSupport() {
    const yes = await openDialog({
      title: t('settings.support.dialogTitle'),
      tone: 'info',
      body: h('div.stack', null, h('p', { text: t('settings.support.dialogBody') }), whatList()),
      actions: (close) => [
        button(t('common.cancel'), { variant: 'secondary', onClick: () => close(false) }),
        button(t('settings.support.confirm'), { variant: 'primary', iconName: 'download', onClick: () => close(true) }),
      ],
    }).done;
    if (yes !== true) return;
    const dest = await api.pickSavePath({ title: t('settings.support.make'), defaultPath: 'Vellarn-support.zip', filters: [{ name: 'ZIP', extensions: ['zip'] }] });
    if (!dest) return;
    try {
      const r = await api.exportSupportBundle(dest);
      clear(result).appendChild(alertBox('ok', t('settings.support.savedTitle'), t('settings.support.saved', { path: r.path, size: fmtBytes(r.bytes) })));
      announce(t('settings.support.savedTitle'));
    } catch (e) {
      clear(result).appendChild(errorPanel(e, { compact: true, onRetry: makeSupport }));
    }
  }

  const signed = info.build && typeof info.build.signed === 'boolean' ? (info.build.signed ? 'settings.about.signedYes' : 'settings.about.signedNo') : 'settings.about.signedUnknown';
  const elevated = typeof info.is_elevated === 'boolean' ? (info.is_elevated ? 'common.yes' : 'common.no') : 'common.unknown';
  const engines = info.engines || [];

  root.appendChild(
    h(
      'div.screen',
      { dataset: { screen: 'settings' } },
      pageHeader({ title: t('settings.title'), subtitle: t('settings.subtitle') }),
      h(
        'div.grid.grid-main-side',
        null,
        h(
          'div.stack',
          null,
          card({ 'aria-labelledby': 'gen-h' }, [
            cardHeader(t('settings.general'), { iconName: 'settings', id: 'gen-h' }),
            settingRow(h('label.field-label', { for: 'set-lang', text: t('settings.language') }), h('p.field-hint', { text: t('settings.languageDesc') }), lang),
            settingRow(h('span.field-label', { id: 'theme-l', text: t('settings.themeLabel') }), h('p.field-hint', { text: t('settings.themeDesc') }), themeGroup),
            settingRow(
              h('label.field-label', { for: 'set-verbose', text: t('settings.logs.title') }),
              h('p.field-hint', { id: 'verbose-d', text: t('settings.logs.desc') }),
              verbose,
              h('p.privacy-note.row', { id: 'verbose-p' }, icon('privacy', 16), h('span', { text: t('settings.logs.privacy') })),
            ),
          ]),
          card({ 'aria-labelledby': 'adv-h' }, [
            cardHeader(t('settings.advanced'), { iconName: 'engine', id: 'adv-h' }),
            settingRow(
              h('label.field-label', { for: 'set-smart', text: t('settings.smart.title') }),
              h('p.field-hint', { id: 'smart-d', text: t('settings.smart.desc') }),
              smart,
              h('p.privacy-note.row', { id: 'smart-p' }, icon('shield', 16), h('span', { text: t('settings.smart.safety') })),
            ),
          ]),
          card({ 'aria-labelledby': 'priv-h' }, [
            cardHeader(t('settings.privacy.title'), { iconName: 'privacy', id: 'priv-h' }),
            h(
              'div.statement.row',
              { style: { alignItems: 'flex-start' } },
              h('div.module-icon.m-repair', null, icon('shield', 22)),
              h('div.stack', { style: { gap: '6px', flex: '1' } }, h('strong', { text: t('settings.telemetry.title') }), h('p', { text: t('settings.telemetry.body') }), h('p', { text: t('settings.privacy.body') }), h('div', null, badge('ok', t('settings.telemetry.badge'), 'privacy'))),
            ),
          ]),
          card({ 'aria-labelledby': 'support-h' }, [
            cardHeader(t('settings.support.title'), { iconName: 'info', id: 'support-h', sub: t('settings.support.sub') }),
            h('strong', { text: t('settings.support.privacyTitle') }),
            whatList(),
            h(
              'div.tool-actions',
              null,
              button(t('settings.support.make'), { variant: 'primary', iconName: 'export', attrs: { id: 'set-support' }, onClick: makeSupport }),
              button(t('settings.support.mail'), { variant: 'secondary', iconName: 'external', attrs: { id: 'set-mail' }, onClick: () => openOutside('email') }),
            ),
            h('p.field-hint.mt', { text: t('settings.support.mailHint') }),
            result,
          ]),
        ),
        h(
          'div.stack',
          null,
          card({ 'aria-labelledby': 'about-h' }, [
            cardHeader(t('settings.about.title'), { iconName: 'info', id: 'about-h' }),
            h('div.row.mb', null, h('img', { src: 'app-icon.svg', width: '48', height: '48', alt: '' }), h('div', null, h('strong', { text: PRODUCT }), h('p.field-hint', { text: t('settings.about.tagline') }))),
            kv([
              [t('settings.about.version'), info.version || '—'],
              [t('settings.company.homepage'), homepageLink('set-homepage', PRODUCT_SITE)],
              [t('settings.about.platform'), info.platform || '—'],
              [t('settings.about.commit'), info.build && info.build.commit ? h('code', { text: info.build.commit }) : '—'],
              [t('settings.about.signed'), t(signed)],
              [t('settings.about.elevated'), t(elevated)],
            ]),
          ]),
          card({ 'aria-labelledby': 'lic-h' }, [
            cardHeader(t('settings.licenses.title'), { iconName: 'book', id: 'lic-h', sub: t('settings.licenses.body') }),
            engines.length
              ? h('ul.list', null, engines.map((e) => h('li.list-item', null, h('div', { style: { flex: '1' } }, h('strong', { title: e.engine_id, text: engineName(e.engine_id) }), h('div.field-hint', { text: e.version && e.version !== 'not-installed' ? `v${e.version}` : t('home.engines.notInstalled') }), e.track === EXTERNAL_TRACK ? h('div.field-hint', { text: t('settings.licenses.external') }) : null), licenseCode(e.license))))
              : h('p', { text: '—' }),
          ]),
        ),
      ),
      brsgBand('settings-brsg'),
    ),
  );
}
