// Home: what the application does, the main tools and shortcuts, recent
// tasks, the engines of this machine and the administrator-rights notice.

import { h, icon, badge, button, clear, ellipsis } from '../dom.js';
import { t, has, fmtNumber, fmtRelative } from '../i18n.js';
import { api, IS_DEMO } from '../api.js';
import { openOutside } from '../components/opener.js';
import { state, allJobs, onJobs, mergeEngineJobs, shownState } from '../state.js';
import { card, cardHeader, alertBox, emptyState, jobStateBadge } from '../components/ui.js';
import { relaunchButton, sessionButton } from '../admin.js';
import { recycleCta, brsgBand, homepageLink } from '../components/home-links.js';

// Host names shown as text; the shell opens the addresses itself (open_link).
const OPTIONAL = { 'adapter.photorec': 'photorec', 'adapter.winfr': 'winfr' };
// Optional tools that exist for Windows alone: elsewhere there is nothing to install.
const WINDOWS_ONLY = new Set(['winfr']);
const runsHere = (opt) => !WINDOWS_ONLY.has(opt) || String((state.info && state.info.platform) || '').startsWith('windows');
const RECENT_MAX = 5;

const openLink = (target) => openOutside(target);

function shortcut({ id, route, iconName, accent, key, prominent }) {
  return h(
    'a.recycle-cta',
    { id, href: `#${route}`, class: prominent ? 'cta-prominent' : null },
    h('div.module-icon', { class: accent }, icon(iconName, 22)),
    h('div.cta-text', null, h('strong', { text: t(`home.${key}.title`) }), h('p', { text: t(`home.${key}.desc`) })),
    h('span.module-cta', null, t(`home.${key}.cta`), icon('arrow-right', 16)),
  );
}

const KIND_ICON = { recover: 'download', surface: 'heatmap', image: 'disk-image', decrypt: 'lock' };

function recentList(host) {
  clear(host);
  const entries = allJobs().slice(0, RECENT_MAX);
  if (!entries.length) {
    host.appendChild(emptyState('clock', t('home.recent.empty'), t('home.recent.emptyBody')));
    return;
  }
  host.appendChild(
    h(
      'ul.list',
      null,
      entries.map((j) => {
        const meta = [fmtRelative(j.startedAt ? j.startedAt / 1000 : null)];
        if (j.kind !== 'surface' && j.kind !== 'image') meta.push(t('tasks.foundN', { count: fmtNumber(j.found || 0) }));
        return h(
          'li.list-item',
          null,
          icon(KIND_ICON[j.kind] || 'scan', 18),
          h(
            'div',
            { style: { flex: '1', minWidth: '0' } },
            h('div', null, ellipsis(`${t(`tasks.kind.${j.kind}`, undefined, { fallback: j.kind })} · ${j.label}`)),
            h('div.field-hint', { text: meta.join(' · ') }),
          ),
          jobStateBadge(shownState(j)),
        );
      }),
    ),
  );
}

function engineCard() {
  const engines = (state.info && state.info.engines) || [];
  const rows = [];
  let missingOptional = false;
  for (const e of engines) {
    const opt = OPTIONAL[e.engine_id];
    const nameKey = `home.engines.name.${String(e.engine_id).replace('.', '_')}`;
    const version = e.version && e.version !== 'not-installed' ? `v${e.version}` : t('home.engines.notInstalled');
    let licence;
    if (String(e.engine_id).startsWith('adapter.')) licence = opt ? t(`home.engines.license.${opt}`) : has('home.engines.license.external') ? t('home.engines.license.external') : e.license;
    else licence = t('home.engines.license.project');
    const installable = Boolean(opt) && runsHere(opt);
    if (installable && !e.available) missingOptional = true;
    rows.push(
      h(
        'div.engine-row',
        null,
        h(
          'div',
          { style: { flex: '1', minWidth: '0' } },
          h('strong', { title: e.engine_id, text: has(nameKey) ? t(nameKey) : e.engine_id }),
          h('div.field-hint', { text: [t('home.engines.track', { track: e.track }), version, licence].join(' · ') }),
          opt && !e.available
            ? [
                h('div.field-hint', { text: t(`home.engines.hint.${opt}`) }),
                installable
                  ? button(t('home.engines.install'), { variant: 'ghost', iconName: 'external', attrs: { class: 'btn btn-ghost btn-sm', 'data-link': opt }, onClick: () => openLink(opt) })
                  : null,
              ]
            : null,
        ),
        e.available
          ? badge('ok', t('home.engines.available'))
          : installable
            ? badge('neutral', t('home.engines.optional'), 'info')
            : badge('unknown', t('home.engines.unavailable'), 'status-skip'),
      ),
    );
  }
  return card(null, [
    cardHeader(t('home.engines.title'), { iconName: 'engine', sub: t('home.engines.sub') }),
    engines.length ? rows : emptyState('engine', t('home.engines.none')),
    missingOptional ? h('p.field-hint.mt', { text: t('home.engines.optionalNote') }) : null,
  ]);
}

export function render(root, params, { navigate }) {
  const recentHost = h('div');
  const tips = h(
    'ol.tips',
    null,
    ['t1', 't2', 't3', 't4'].map((k, i) => h('li', null, h('span.tip-num', { text: fmtNumber(i + 1), 'aria-hidden': 'true' }), h('span', { text: t(`home.tips.${k}`) }))),
  );
  const info = state.info;
  const screen = h(
    'div.screen',
    { dataset: { screen: 'home' } },
    h(
      'section.hero',
      { 'aria-labelledby': 'home-title' },
      h('h1.page-title', { id: 'home-title', tabindex: '-1', 'data-page-title': '', text: t('home.title') }),
      h('p.page-subtitle', { text: t('home.subtitle') }),
      h('div.row.mt', null, badge('ok', t('home.pill.readOnly'), 'shield'), badge('info', t('home.pill.noTelemetry'), 'privacy')),
    ),
    info && info.is_elevated === false ? h('div.mt', null, alertBox('info', t('home.elevation.title'), t('home.elevation.body'), { actions: relaunchButton() })) : null,
    h(
      'div.grid.grid-3.mt',
      null,
      [
        ['recover', '/recover/target', 'recovery-deleted', 'm-recover'],
        ['repair', '/repair', 'repair-file', 'm-repair'],
        ['health', '/health', 'disk-health', 'm-health'],
      ].map(([k, route, ic, accent]) =>
        h(
          'a.card.module-card',
          { href: `#${route}` },
          h('div.module-icon', { class: accent }, icon(ic, 24)),
          h('h2.card-title', { text: t(`home.cards.${k}.title`) }),
          h('p.card-sub', { text: t(`home.cards.${k}.desc`) }),
          h('span.module-cta', null, t(`home.cards.${k}.cta`), icon('arrow-right', 16)),
        ),
      ),
    ),
    h(
      'div.stack.mt',
      null,
      shortcut({ id: 'home-unsaved', route: '/unsaved', iconName: 'clock', accent: 'm-unsaved', key: 'unsaved', prominent: true }),
      recycleCta(),
      shortcut({ id: 'home-thumbs', route: '/thumbs', iconName: 'image', accent: 'm-thumbs', key: 'thumbs' }),
      shortcut({ id: 'home-rescue', route: '/rescue', iconName: 'usb', accent: 'm-health', key: 'rescue' }),
      shortcut({ route: '/health/surface', iconName: 'heatmap', accent: 'm-health', key: 'tools' }),
      shortcut({ id: 'home-imaging', route: '/health/image', iconName: 'disk-image', accent: 'm-health', key: 'imaging' }),
      shortcut({ id: 'home-raid', route: '/health/raid', iconName: 'layers', accent: 'm-recover', key: 'raid' }),
    ),
    h(
      'div.grid.grid-main-side.mt',
      null,
      h(
        'div.stack',
        null,
        card(null, [
          cardHeader(t('home.recent.title'), {
            iconName: 'clock',
            actions: [
              sessionButton(navigate, 'ghost'),
              h('a.btn.btn-ghost.btn-sm', { href: '#/tasks' }, h('span.btn-label', { text: t('home.recent.viewAll') }), icon('chevron-right', 16)),
            ],
          }),
          recentHost,
        ]),
        card(null, [cardHeader(t('home.tips.title'), { iconName: 'shield' }), tips]),
      ),
      h(
        'div.stack',
        null,
        engineCard(),
        IS_DEMO ? card(null, [cardHeader(t('demo.cardTitle'), { iconName: 'info' }), h('p', { text: t('demo.cardBody') })]) : null,
      ),
    ),
    brsgBand('home-brsg'),
    h(
      'footer.home-footer',
      { id: 'home-footer' },
      `${t('settings.company.homepage')}: `,
      homepageLink('home-homepage'),
    ),
  );
  root.appendChild(screen);
  recentList(recentHost);
  const unsub = onJobs(() => recentList(recentHost));
  api.listJobs().then(mergeEngineJobs, () => {});
  return () => unsub();
}
