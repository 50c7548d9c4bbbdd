// Disk area. The drive image and virtual RAID tabs are built; the other tabs still show the
// area's title so that the navigation can be used and tested.

import { h } from '../dom.js';
import { t } from '../i18n.js';
import { pageHeader } from '../components/ui.js';

export async function render(root, [tab], ctx) {
  const screen = h('div.screen', { dataset: { screen: 'health', tab: tab || '' } });
  root.appendChild(screen);
  if (tab === 'image') {
    screen.appendChild(pageHeader({ title: t('home.imaging.title'), subtitle: t('home.imaging.desc') }));
    const host = h('div.stack');
    screen.appendChild(host);
    return (await import('./virtualtools.js')).renderImaging(host, ctx);
  }
  if (tab === 'raid') {
    screen.appendChild(pageHeader({ title: t('home.raid.title'), subtitle: t('home.raid.desc') }));
    const host = h('div.stack');
    screen.appendChild(host);
    (await import('./virtualtools.js')).renderRaid(host, ctx);
    return;
  }
  screen.appendChild(pageHeader({ title: t('nav.health') }));
}
