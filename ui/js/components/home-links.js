// Links that the home screen shows and other screens repeat: the Recycle Bin
// tool and the maker's band.

import { h, icon } from '../dom.js';
import { t } from '../i18n.js';
import { openOutside } from './opener.js';

// Host name shown as text; the shell opens the address itself (open_link).
export const MAKER_HOST = 'brellocksoftgroup.example';
// The product's site as the build sets it by default (VL_PRODUCT_WEBSITE); what a click opens is
// always the core's own address for "website".
export const PRODUCT_SITE = 'https://www.vellarn.example/';
export const PRODUCT_HOST = new URL(PRODUCT_SITE).host;

const openLink = (target) => openOutside(target);

export function recycleCta() {
  return h(
    'a.recycle-cta',
    { href: '#/recycle' },
    h('div.module-icon.m-recycle', null, icon('trash', 22)),
    h('div.cta-text', null, h('strong', { text: t('home.recycle.title') }), h('p', { text: t('home.recycle.desc') })),
    h('span.module-cta', null, t('home.recycle.cta'), icon('arrow-right', 16)),
  );
}

export function brsgBand(id = 'home-brsg') {
  return h(
    'a.brsg-band',
    { id, href: `https://${MAKER_HOST}/`, dataset: { link: 'company' }, on: { click: (e) => { e.preventDefault(); openLink('company'); } } },
    icon('layers', 20),
    h('div', null, h('strong', { text: t('home.brsg.title') }), h('p', { text: t('home.brsg.desc') })),
    h('span.brsg-pill', null, t('home.brsg.cta'), ` ${MAKER_HOST}`, icon('external', 16)),
  );
}

/** The product's site as a link: the shell opens it (open_link "website"), the page never navigates. */
export function homepageLink(id, text = PRODUCT_HOST) {
  return h('a', { id, href: PRODUCT_SITE, dataset: { link: 'website' }, text, on: { click: (e) => { e.preventDefault(); openLink('website'); } } });
}
