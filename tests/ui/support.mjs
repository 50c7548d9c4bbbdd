// Node stand-ins for the browser services the page modules use.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

/** fetch() over file: URLs, so that i18n.js can load the real locale files. */
export function installFileFetch() {
  globalThis.fetch = async (url) => {
    const file = fileURLToPath(url);
    if (!fs.existsSync(file)) return { ok: false, status: 404, json: async () => null };
    return { ok: true, status: 200, json: async () => JSON.parse(fs.readFileSync(file, 'utf8')) };
  };
}

/** A minimal localStorage; `failing` makes every write throw as a full store does. */
export function installStorage({ failing = false } = {}) {
  const map = new Map();
  globalThis.localStorage = {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => {
      if (failing) throw new Error('QuotaExceededError');
      map.set(k, String(v));
    },
    removeItem: (k) => map.delete(k),
  };
  return map;
}

export const LOCALE_DIR = new URL('../../ui/locales/', import.meta.url);
