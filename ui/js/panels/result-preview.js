// The preview pane of the results step: the found file's picture or text as the core draws it,
// its first bytes in hexadecimal, its details, the reasons for its confidence and its warnings.

import { h, append, icon, button, clear, badge } from '../dom.js';
import { t, has, fmtBytes, fmtNumber, fmtDate } from '../i18n.js';
import { api } from '../api.js';
import {
  alertBox, emptyState, spinner, errorTitle, displayName, engineName, typeLabel, typeIcon, candidateConfidenceBadge, integrityBadge,
  reasonLabel, warningLabel, codeLookup,
} from '../components/ui.js';
import { HEX_BLOCK, HEX_LIMIT } from '../wizard.js';

const PREVIEW_DEBOUNCE_MS = 250;

/** What the page makes of a preview reply: an image, a text, or nothing it can show. */
export function previewKind(reply) {
  const mime = String((reply && reply.mime) || '');
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('text/')) return 'text';
  return 'none';
}

/** The details rows of a found file, each [label, text]. */
export function candidateDetails(c) {
  return [
    [t('results.col.type'), typeLabel(c.detected_type)],
    [t('results.col.size'), c.size_estimate ? fmtBytes(c.size_estimate) : t('common.unknown')],
    [t('results.col.modified'), c.modified ? fmtDate(c.modified) : t('common.unknown')],
    [t('results.created'), c.created ? fmtDate(c.created) : t('common.unknown')],
    [t('results.col.method'), t(`method.${c.discovery_method}`, undefined, { fallback: String(c.discovery_method) })],
    [t('results.engine'), engineName(c.engine_id)],
  ];
}

/**
 * The pane's content for one job. show(c) draws a found file (null: the empty pane); a newer call
 * makes the answers of an older one fall away. onHide is the pane's close button.
 */
export function createPreview({ pane: previewPane, jobId, onHide }) {
  let token = 0;
  let previewTimer = 0;
  let shown = null;

  function show(c) {
    const my = ++token;
    clearTimeout(previewTimer);
    clear(previewPane);
    shown = c ? c.candidate_id : null;
    if (!c) {
      previewPane.append(h('h2.sr-only', { text: t('results.preview.title') }), emptyState('preview', t('results.preview.empty'), t('results.preview.emptyBody')));
      return;
    }
    const name = displayName(c);
    const media = h('div.preview-media');
    const note = h('div.stack');
    if (c.preview_available) media.appendChild(spinner(t('results.preview.loading')));
    else media.append(icon(typeIcon(c.detected_type), 28), h('p.field-hint', { text: t('results.preview.unavailable') }));
    const hexBlock = h('pre.hex-view', { tabindex: '0', 'aria-label': t('results.hex.label') });
    const hexFoot = h('div.hex-foot');
    const tabPreview = h('button.tab', { type: 'button', role: 'tab', 'aria-selected': 'true', id: `tp-${my}` }, icon('preview', 16), t('results.tabs.preview'));
    const tabHex = h('button.tab', { type: 'button', role: 'tab', 'aria-selected': 'false', tabindex: '-1', id: `th-${my}` }, icon('layers', 16), t('results.tabs.hex'));
    const panelPreview = h('div', { role: 'tabpanel', 'aria-labelledby': `tp-${my}` }, media, note);
    const panelHex = h('div', { role: 'tabpanel', 'aria-labelledby': `th-${my}`, hidden: true }, hexBlock, hexFoot);
    let hexNext = 0;
    let hexStarted = false;
    const loadHex = async () => {
      clear(hexFoot).appendChild(spinner());
      try {
        const r = await api.hexCandidate(jobId, c.candidate_id, hexNext, HEX_BLOCK);
        if (my !== token) return;
        if (r.lines && r.lines.length) hexBlock.textContent += (hexBlock.textContent ? '\n' : '') + r.lines.join('\n');
        hexNext = r.offset + r.length;
        const total = c.size_estimate || r.total;
        clear(hexFoot).append(h('span', { text: t('results.hex.range', { from: fmtNumber(0), to: fmtNumber(hexNext), total: fmtBytes(total) }) }));
        if (r.length > 0 && hexNext < r.total && hexNext < HEX_LIMIT) hexFoot.append(' ', button(t('results.hex.more'), { variant: 'ghost', iconName: 'chevron-down', attrs: { class: 'btn btn-ghost btn-sm' }, onClick: loadHex }));
      } catch (e) {
        if (my !== token) return;
        clear(hexFoot).appendChild(h('span', { text: e && e.code ? errorTitle(e) : t('results.hex.failed') }));
      }
    };
    const pick = (hex) => {
      tabPreview.setAttribute('aria-selected', String(!hex));
      tabHex.setAttribute('aria-selected', String(hex));
      tabPreview.tabIndex = hex ? -1 : 0;
      tabHex.tabIndex = hex ? 0 : -1;
      panelPreview.hidden = hex;
      panelHex.hidden = !hex;
      if (hex && !hexStarted) {
        hexStarted = true;
        loadHex();
      }
    };
    tabPreview.addEventListener('click', () => pick(false));
    tabHex.addEventListener('click', () => pick(true));
    const tabs = h('div.tabs', { role: 'tablist', 'aria-label': t('results.preview.title') }, tabPreview, tabHex);
    tabs.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      e.preventDefault();
      const hex = tabPreview.getAttribute('aria-selected') === 'true';
      pick(hex);
      (hex ? tabHex : tabPreview).focus();
    });
    const details = candidateDetails(c);
    append(previewPane, 
      h(
        'div.row-between',
        null,
        h('h2.preview-title', { tabindex: '-1', text: name }),
        h('button.icon-btn', { type: 'button', 'aria-label': t('results.hidePreview'), on: { click: onHide } }, icon('x', 18)),
      ),
      h('p.field-hint.wrap', { text: c.original_path || t('results.noOriginalPath') }),
      tabs,
      panelPreview,
      panelHex,
      h('div.row.pane-section', null, candidateConfidenceBadge(c), integrityBadge(c.integrity_status), c.is_deleted ? badge('neutral', t('results.deleted'), 'status-skip') : badge('info', t('results.live'), 'file')),
      h('div.pane-section', null, h('h3.sum-title', { text: t('results.details') }), h('dl.kv', null, details.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]))),
      h(
        'div.pane-section',
        null,
        h('h3.sum-title', { text: t('confidence.reasonsTitle') }),
        (c.confidence_reasons || []).length
          ? h('ul.reasons', null, c.confidence_reasons.map((r) => h('li', null, reasonLabel(r))))
          : h('p.field-hint', { text: t('results.noReasons') }),
      ),
      (c.warnings || []).length
        ? h('div.pane-section', null, h('h3.sum-title', { text: t('results.warnings') }), h('ul.reasons', null, c.warnings.map((x) => h('li', null, warningLabel(x)))))
        : null,
    );
    if (!c.preview_available) return;
    previewTimer = setTimeout(async () => {
      try {
        const r = await api.previewCandidate(jobId, c.candidate_id);
        if (my !== token) return;
        clear(media);
        const mime = String(r.mime || '');
        const kind = previewKind(r);
        if (kind === 'image') {
          media.appendChild(h('img', { src: `data:${mime};base64,${r.base64}`, alt: t('results.preview.alt', { name }) }));
        } else if (kind === 'text') {
          const bytes = Uint8Array.from(atob(r.base64), (ch) => ch.charCodeAt(0));
          media.appendChild(h('pre.preview-text', { tabindex: '0', 'aria-label': t('results.preview.textLabel'), text: new TextDecoder('utf-8').decode(bytes) }));
        } else {
          // Only what the page can show counts as a preview: anything else is no success.
          media.appendChild(h('p.field-hint', { text: t('results.preview.unavailable') }));
          return;
        }
        note.appendChild(alertBox('info', null, t('results.preview.succeeded')));
        if (r.truncated) note.appendChild(alertBox('warn', null, t('results.preview.truncated')));
        if (r.note === 'preview_partial_gray_fill') note.appendChild(alertBox('warn', null, t('previewNote.preview_partial_gray_fill')));
        else if (r.note) note.appendChild(h('p.field-hint', { text: codeLookup('previewNote', r.note) }));
      } catch (e) {
        if (my !== token) return;
        const own = e && typeof e.detail === 'string' && /^preview_[a-z_]+$/.test(e.detail) && has(`previewNote.${e.detail}`);
        clear(media).appendChild(h('p.field-hint', { text: own ? t(`previewNote.${e.detail}`) : e && e.code ? errorTitle(e) : t('results.preview.failed') }));
      }
    }, PREVIEW_DEBOUNCE_MS);
  }

  return {
    show,
    get shownId() {
      return shown;
    },
    stop: () => clearTimeout(previewTimer),
  };
}
