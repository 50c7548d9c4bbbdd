// Shared set-up of the browser tests: a loopback static server over ui/ and
// the test pages, and Debian's chromium driven by playwright-core with a
// fresh profile per browser.

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(here, '../../ui');
// playwright-core is installed with the page's own package.json in ui/.
const { chromium } = createRequire(path.join(UI_ROOT, 'package.json'))('playwright-core');
export const OUTPUT_DIR = path.join(UI_ROOT, 'test-output');
const PAGES_ROOT = path.join(here, 'pages');
const CHROMIUM = process.env.VL_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
};

function resolveFile(urlPath) {
  const clean = decodeURIComponent(urlPath.split('?')[0]);
  const [root, rel] = clean.startsWith('/__pages/') ? [PAGES_ROOT, clean.slice('/__pages/'.length)] : [UI_ROOT, clean.slice(1) || 'index.html'];
  const full = path.resolve(root, rel);
  // Never serve anything outside the two roots.
  if (full !== root && !full.startsWith(root + path.sep)) return null;
  return full;
}

/** Starts a static server on 127.0.0.1 with a random port. */
export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const file = resolveFile(req.url);
    if (!file || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

export function chromiumAvailable() {
  return fs.existsSync(CHROMIUM);
}

/** Launches headless chromium with a new profile directory. */
export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the server and the browser before the file's tests and stops them
 * after; the returned object holds both once they run.
 */
export function browserSuite(hooks) {
  const suite = { server: null, browser: null, skip: chromiumAvailable() ? false : 'chromium is not installed (/usr/bin/chromium)' };
  hooks.before(async () => {
    if (suite.skip) return;
    suite.server = await startServer();
    suite.browser = await launch();
  });
  hooks.after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.server) await suite.server.close();
  });
  return suite;
}

/**
 * Installs the demo backend (pages/demo.js) as the page's shell, before the
 * page's own scripts run; a test's own init may replace it.
 */
function demoShell() {
  if (window.__VL_SHELL__) return;
  let backend = null;
  const get = async () => {
    if (!backend) {
      const [{ createDemoBackend }, { CATEGORY }] = await Promise.all([import('/__pages/demo.js'), import('/js/components/ui.js')]);
      backend = createDemoBackend({ category: CATEGORY });
    }
    return backend;
  };
  window.__VL_SHELL__ = {
    demo: true,
    core: { invoke: async (cmd, args) => (await get()).invoke(cmd, args) },
    event: { listen: async (name, fn) => (await get()).listen(name, fn) },
  };
}

/**
 * Opens a page that records script errors and outside requests (which are
 * refused). `init` runs before the page's own scripts on every load, with `initArg`.
 * Pages of the static server get the demo backend as their shell unless `demo` is false;
 * the real shell (`vellarn --serve`) injects its own.
 */
export async function openPage(context, url, { locale, init, initArg, viewport, demo } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (demo ?? !/[?&]token=/.test(url)) await page.addInitScript(demoShell);
  if (init) await page.addInitScript(init, initArg);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const origin = new URL(url).origin;
  const outside = [];
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(origin) || u.startsWith('data:') || u.startsWith('blob:')) return route.continue();
    outside.push(u);
    return route.abort();
  });
  if (locale) await page.addInitScript((l) => Object.defineProperty(navigator, 'languages', { get: () => [l] }), locale);
  await page.goto(url);
  return { page, errors, outside };
}

export async function booted(page) {
  await page.waitForFunction(() => !document.getElementById('app').hasAttribute('data-booting') && document.querySelector('#main [data-page-title]'));
}

export const waitHash = (page, hash, timeout = 60000) => page.waitForFunction((h) => location.hash === h, hash, { timeout });

/** The wizard from its first step to the scan type: the image typed as a path, its safety check passed. */
export async function toScanMode(page, image) {
  await page.fill('#image-path', image);
  await page.click('#image-path-use');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/precheck');
  // The address changes before the checks' screen replaces the target step, whose Next is
  // enabled: the checks have answered once their list is shown.
  await page.waitForSelector('.risk-list', { timeout: 60000 });
  await page.waitForSelector('.wizard-footer .btn-primary:not([disabled])');
  await page.click('.wizard-footer .btn-primary');
  await waitHash(page, '#/recover/mode');
}

const GROUPS = Object.keys(JSON.parse(fs.readFileSync(path.join(UI_ROOT, 'locales/en.json'), 'utf8')));

/**
 * What a user would see as broken on the page: a text shown as its dotted key
 * (which starts with a group of the locale tree), with `rawCodes` also a
 * code of the core shown as it came (snake_case, maybe with values after a
 * colon), a button whose label overflows or that lies off screen, a page
 * that scrolls sideways.
 */
export function layoutProblems(page, { rawCodes = false } = {}) {
  return page.evaluate(
    ({ groups, rawCodes: raw }) => {
      const out = [];
      const keyLike = new RegExp(`^(${groups.join('|')})(\\.[A-Za-z0-9_]+)+$`);
      const codeLike = /^[a-z][a-z0-9]*(_[a-z0-9]+)+(:\S*)?$/;
      const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const s = n.textContent.trim();
        if (keyLike.test(s)) out.push(`missing text ${s}`);
        if (raw && codeLike.test(s)) out.push(`raw code ${s}`);
      }
      for (const el of document.querySelectorAll('#app [aria-label], #app [title]')) {
        for (const a of ['aria-label', 'title']) if (keyLike.test(el.getAttribute(a) || '')) out.push(`missing ${a} ${el.getAttribute(a)}`);
      }
      for (const b of document.querySelectorAll('#app .btn, .dialog .btn')) {
        if (!b.getClientRects().length) continue;
        if (b.scrollWidth > b.clientWidth + 1) out.push(`button overflows: ${b.textContent.trim()}`);
        if (b.getBoundingClientRect().right > window.innerWidth + 1) out.push(`button off screen: ${b.textContent.trim()}`);
      }
      if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('page scrolls sideways');
      return out;
    },
    { groups: GROUPS, rawCodes },
  );
}

// ---- The real core ---------------------------------------------------------------------------

const REPO_ROOT = path.resolve(here, '../..');
/** The `vellarn` binary the real-core tests start (VL_VELLARN names another one). */
export const VELLARN = process.env.VL_VELLARN || path.join(REPO_ROOT, 'build/bin/vellarn');

/** Why the real-core tests cannot run here, or false when they can. */
export function realCoreSkip() {
  if (!chromiumAvailable()) return 'chromium is not installed (/usr/bin/chromium)';
  return fs.existsSync(VELLARN) ? false : `${VELLARN} is not built`;
}

function readyLine(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => reject(new Error(`vellarn --serve did not start: exit ${code}\n${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
  });
}

/**
 * A folder standing for the machine's devices (VELLARN_SYSTEM_VIEW): sys/class/block with one
 * entry per disk, dev/ with a node for each (a plain file) and an empty mountinfo, so nothing is
 * mounted and there is no device-mapper. A disk is { name, sectors, model?, backing? } (backing:
 * a loop device's file).
 */
export function makeSystemView(root, disks = []) {
  fs.mkdirSync(path.join(root, 'sys/class/block'), { recursive: true });
  fs.mkdirSync(path.join(root, 'dev'), { recursive: true });
  fs.writeFileSync(path.join(root, 'mountinfo'), '');
  disks.forEach((d, i) => {
    const dir = path.join(root, 'sys/devices/virtual/block', d.name);
    fs.mkdirSync(path.join(dir, 'queue'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'dev'), `${d.name.startsWith('loop') ? 7 : 8}:${i * 16}\n`);
    fs.writeFileSync(path.join(dir, 'size'), `${d.sectors}\n`);
    fs.writeFileSync(path.join(dir, 'queue/rotational'), '1\n');
    if (d.model) {
      fs.mkdirSync(path.join(dir, 'device'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'device/model'), `${d.model}\n`);
    }
    if (d.backing) {
      fs.mkdirSync(path.join(dir, 'loop'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'loop/backing_file'), `${d.backing}\n`);
    }
    fs.symlinkSync(dir, path.join(root, 'sys/class/block', d.name));
    fs.writeFileSync(path.join(root, 'dev', d.name), '');
  });
  return root;
}

/**
 * Starts `vellarn --serve` with a home, data and config folder of its own (the instance lock,
 * settings and history stay in the test) and a browser. Returns { url, token, origin, work,
 * browser, invoke(name, body), stop() }; `env` adds variables to the core's environment. The
 * core sees the devices of makeSystemView(`disks`), never this machine's: what happens to be
 * mounted or attached here does not reach the page.
 */
export async function startCore({ env = {}, args = [], disks = [] } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-realcore-'));
  const view = makeSystemView(path.join(work, 'system'), disks);
  const fullEnv = {
    ...process.env,
    HOME: work,
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_CONFIG_HOME: path.join(work, 'config'),
    VELLARN_SYSTEM_VIEW: view,
    ...env,
  };
  const { spawn } = await import('node:child_process');
  const shell = spawn(VELLARN, ['--serve', ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const ready = await readyLine(shell);
  const origin = new URL(ready.url).origin;
  const browser = await launch();
  return {
    url: ready.url,
    token: ready.token,
    origin,
    work,
    browser,
    shell,
    /** Calls a command the way the page does and answers the reply's JSON ({ok} or {err}). */
    async invoke(name, body = {}) {
      const r = await fetch(`${origin}/invoke/${name}`, { method: 'POST', headers: { 'X-Vellarn-Token': ready.token }, body: JSON.stringify(body) });
      return r.json();
    },
    async stop() {
      await browser.close();
      if (shell.exitCode === null) {
        const gone = new Promise((r) => shell.once('exit', r));
        shell.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}
