// Full-page explanation of one error code taken from the address.

import { h } from '../dom.js';
import { t, has } from '../i18n.js';
import { errorPanel } from '../components/ui.js';

export function render(root, [code], { navigate }) {
  const titleKey = has(`errors.${code}.title`) ? `errors.${code}.title` : 'errors.INTERNAL.title';
  root.appendChild(
    h(
      'div.screen.error-screen',
      null,
      h('h1.sr-only', { tabindex: '-1', 'data-page-title': '', text: t(titleKey) }),
      errorPanel(
        { code, detail: '' },
        {
          onBack: () => navigate('/home'),
          backLabel: t('error.goHome'),
          // The panel offers Retry only for retry-safe codes and explains otherwise.
          onRetry: () => history.back(),
        },
      ),
    ),
  );
}
