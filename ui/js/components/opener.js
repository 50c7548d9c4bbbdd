// Handing a folder to the file manager and an outside link to the browser or mail program.
// The core answers only once the desktop's opener has taken the item or failed: a failure is
// told as such, with where the files are when a folder could not be shown.

import { toast } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { errorTitle } from './ui.js';

/** The notice for a failed open_path: the opener's failure names the folder, a refusal its reason. */
export function folderFailureText(e, path) {
  return e && e.code === 'INTERNAL' ? t('opener.folderFailed', { path }) : errorTitle(e);
}

/** Shows `path` in the file manager; a failure becomes a danger notice. */
export function showFolder(path) {
  return api.openPath(path).then(
    () => true,
    (e) => {
      toast(folderFailureText(e, path), 'danger');
      return false;
    },
  );
}

/** Opens the outside link of `key` (a key of the core's link table); a failure becomes a danger notice. */
export function openOutside(key) {
  return api.openLink(key).then(
    () => true,
    () => {
      toast(t(key === 'email' ? 'opener.mailFailed' : 'opener.linkFailed'), 'danger');
      return false;
    },
  );
}
