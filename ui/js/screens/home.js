// Placeholder until this screen is built: shows its title so that the
// navigation and the frame can be used and tested.

import { h } from '../dom.js';
import { t } from '../i18n.js';
import { pageHeader } from '../components/ui.js';

export function render(root) {
  root.appendChild(h('div.screen', { dataset: { screen: 'home' } }, pageHeader({ title: t('nav.home') })));
}
