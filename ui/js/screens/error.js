// Full-page explanation of one error code taken from the address.

import { h } from '../dom.js';
import { t, has } from '../i18n.js';
import { errorPanel } from '../components/ui.js';
import { canGoBack, goBack } from '../history.js';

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
          // Retrying means going back to what failed, which only exists when
          // the page itself led here; an address opened directly has nothing
          // to return to inside the page.
          onRetry: canGoBack() ? goBack : null,
        },
      ),
    ),
  );
}
