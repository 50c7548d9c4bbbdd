// Reports, history, support bundle and rescue folder against the real core: `vellarn --serve`
// from the build tree recovers the deleted files of the FAT32 image made by
// tests/fixtures/make_wizard_images.sh; the page then exports the evidence report (checked with
// sha256sum -c), the job history (merged with a job the page remembers from an earlier run), a
// support bundle (checked with unzip -t and searched for the machine's paths and names) and a
// rescue folder into a temporary folder, in English and in Korean. The browser shell asks for
// paths with the page's prompt, which the test answers.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openPage, booted, layoutProblems, OUTPUT_DIR, VELLARN, realCoreSkip, startCore } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, '../..');
const IMAGES = process.env.VL_E2E_IMAGES || path.join(path.dirname(VELLARN), '..', 'e2e-wizard-images');
const EARLIER = { id: 'earlier-run-scan-7', kind: 'scan', state: 'done', label: 'old stick', targetPath: '/dev/sdq1', startedAt: 1600000000000, finishedAt: 1600000060000, found: 3, logs: [], stale: true };

const skip = realCoreSkip();
let run = {};
let work = '';
let recovered = {};
fs.mkdirSync(OUTPUT_DIR, { recursive: true });

async function waitJob(id) {
  for (;;) {
    const r = await run.invoke('job_status', { req: { jobId: id } });
    assert.ok(r.ok, JSON.stringify(r.err));
    if (r.ok.state !== 'running') return r.ok;
    await new Promise((res) => setTimeout(res, 200));
  }
}

/** Scan of fat.img and recovery of everything it found into `dest`, through the core's commands. */
async function recoverFat(dest) {
  const scan = await run.invoke('start_scan', { req: { path: path.join(work, 'fat.img') } });
  assert.ok(scan.ok, JSON.stringify(scan.err));
  await waitJob(scan.ok);
  const rec = await run.invoke('start_recover', { req: { jobId: scan.ok, candidateIds: [], destDir: dest, allMatching: true } });
  assert.ok(rec.ok, JSON.stringify(rec.err));
  const status = await waitJob(rec.ok);
  // The status counts the results; they are read through job_results.
  const page = await run.invoke('job_results', { req: { jobId: rec.ok } });
  assert.ok(page.ok, JSON.stringify(page.err));
  assert.equal(page.ok.total, status.result_counts.total);
  return { scanId: scan.ok, recoverId: rec.ok, status, results: page.ok.items };
}

before(async () => {
  if (skip) return;
  execFileSync(path.join(REPO, 'tests/fixtures/make_wizard_images.sh'), [IMAGES], { stdio: 'inherit' });
  run = await startCore();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-reports-e2e-'));
  fs.copyFileSync(path.join(IMAGES, 'fat.img'), path.join(work, 'fat.img'));
  fs.mkdirSync(path.join(work, 'out'));
  recovered = await recoverFat(path.join(work, 'out'));
});

after(async () => {
  if (run.stop) await run.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

/** Opens a route of the real page; `answers` is the queue of paths its prompts get. */
async function open(hash, locale, answers) {
  const r = await openPage(run.browser.context, `${run.url}#${hash}`, {
    locale,
    init: (earlier) => {
      if (!localStorage.getItem('vl.jobs.v1')) localStorage.setItem('vl.jobs.v1', JSON.stringify([earlier]));
    },
    initArg: EARLIER,
  });
  r.page.on('dialog', (d) => d.accept(answers.shift() || ''));
  await booted(r.page);
  return r;
}

const text = (page, key, vars) => page.evaluate(([k, v]) => import('/js/i18n.js').then((m) => m.t(k, v)), [key, vars]);
const toastWith = (page, tone, part) =>
  page.waitForFunction(([tn, p]) => [...document.querySelectorAll(`.toast-${tn} .toast-text`)].some((e) => e.textContent.includes(p)), [tone, part], { timeout: 60000 });
/** The hash list (SHA256SUMS, or a numbered one when that name was taken) that lists `report`. */
const manifestOf = (dir, report) =>
  fs.readdirSync(dir).filter((n) => n.startsWith('SHA256SUMS')).find((n) => fs.readFileSync(path.join(dir, n), 'utf8').includes(`  ${report}\n`));
const sh = (cmd, cwd) => spawnSync('sh', ['-c', cmd], { cwd, encoding: 'utf8' });

for (const locale of ['en', 'ko']) {
  test(`real core (${locale}): evidence report, history, support bundle and rescue folder after a recovery of fat.img`, { skip, timeout: 600000 }, async () => {
    const out = path.join(work, 'out');
    const saved = recovered.results.filter((r) => r.extraction_ok && r.output_path);
    assert.ok(saved.length >= 2, 'the recovery saved the deleted files');
    const files = path.join(work, `files-${locale}`);
    fs.mkdirSync(files);
    const answers = [];
    const { page, errors, outside } = await open('/tasks', locale, answers);

    // History: this run's jobs and the earlier one the page remembers, in one JSON file.
    await page.waitForSelector(`[data-job="${recovered.recoverId}"]`);
    answers.push(path.join(files, 'history.json'));
    await page.click('#history-export');
    await toastWith(page, 'ok', path.join(files, 'history.json'));
    const history = fs.readFileSync(path.join(files, 'history.json'), 'utf8');
    for (const id of [recovered.scanId, recovered.recoverId, EARLIER.id]) assert.ok(history.includes(`"${id}"`), `${id} is in the history`);
    assert.match(history, /previous_session/);

    // The recover job opens on its results; the evidence report goes into the recovery folder.
    await page.click(`[data-job="${recovered.recoverId}"] .btn-secondary`);
    await page.waitForSelector('.outcome-tile');
    // English leaves the paths shown, Korean masks them: the hash list still checks every saved
    // file by its path relative to the report, but the report names no full path.
    const masked = locale !== 'en';
    if (!masked) await page.uncheck('#mask-paths');
    const report = path.join(out, `evidence-${locale}.html`);
    answers.push(report);
    await page.click(`button:has-text("${await text(page, 'settings.evidence.button')}")`);
    await toastWith(page, 'ok', report);
    const html = fs.readFileSync(report, 'utf8');
    assert.match(html, /<html/i);
    assert.match(html, /Content-Security-Policy/i);
    const manifest = manifestOf(out, path.basename(report));
    assert.ok(manifest, 'a hash list names the report');
    const check = sh(`sha256sum -c --quiet '${manifest}'`, out);
    assert.equal(check.status, 0, check.stdout + check.stderr);
    const lines = fs.readFileSync(path.join(out, manifest), 'utf8').trim().split('\n');
    assert.equal(lines.length, saved.length + 1, lines.join('\n'));
    for (const r of saved) assert.equal(html.includes(r.output_path), !masked, r.output_path);
    // The ordinary report beside it, as JSON.
    await page.click('[role="radio"]:has-text("JSON")');
    answers.push(path.join(files, 'report.json'));
    await page.click(`button:has-text("${await text(page, 'done.export.button')}")`);
    await toastWith(page, 'ok', path.join(files, 'report.json'));
    assert.equal(JSON.parse(fs.readFileSync(path.join(files, 'report.json'), 'utf8')).job_id ?? recovered.recoverId, recovered.recoverId);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-reports-done-${locale}.png`) });

    // Support bundle from the settings: a ZIP unzip accepts, without the machine's paths.
    await page.goto(`${run.url}#/settings`);
    await booted(page);
    await page.click('#set-support');
    answers.push(path.join(files, 'help.zip'));
    await page.click('.dialog .btn-primary');
    await page.waitForSelector('#support-result .alert-ok', { timeout: 60000 });
    assert.equal(sh(`unzip -tq ${JSON.stringify(path.join(files, 'help.zip'))}`).status, 0);
    const content = sh(`unzip -p ${JSON.stringify(path.join(files, 'help.zip'))}`).stdout;
    for (const secret of [work, path.basename(work), IMAGES, 'fat.img', os.hostname()]) {
      if (secret.length >= 4) assert.ok(!content.includes(secret), `the bundle holds ${secret}`);
    }

    // Rescue folder into a temporary folder: every file listed, twice without overwriting.
    await page.goto(`${run.url}#/rescue`);
    await booted(page);
    await page.waitForSelector('#rs-drive:not([disabled])');
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-rescue-start-${locale}.png`) });
    assert.equal(await page.isDisabled('#rs-make'), (await page.inputValue('#rs-drive')) === '');
    await page.fill('#rs-dest', path.join(files, 'missing'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('.rs-result .alert-danger, .rs-result .error-panel, .rs-result [role="alert"]');
    await page.fill('#rs-dest', files);
    assert.equal(await page.inputValue('#rs-drive'), '', 'typing a folder clears the drive choice');
    await page.click('#rs-make');
    await page.waitForSelector('#rs-files');
    const listed = await page.$$eval('#rs-files code', (els) => els.map((e) => e.textContent));
    for (const name of ['vellarn-cli', 'Vellarn-Rescue.sh', 'README-Rescue.txt']) assert.ok(listed.includes(name), `${name} is listed (${listed})`);
    for (const name of listed) assert.ok(fs.existsSync(path.join(files, 'Vellarn', name)), `${name} was written`);
    assert.equal(await page.textContent('.rs-done .card-title'), await text(page, 'rescue.result.title'));
    assert.deepEqual(await layoutProblems(page, { rawCodes: true }), []);
    await page.screenshot({ path: path.join(OUTPUT_DIR, `real-rescue-${locale}.png`), fullPage: true });
    await page.click('#rs-make');
    await page.waitForSelector('[data-warning="rescue_folder_renamed"]');
    assert.ok((await page.textContent('[data-warning="rescue_folder_renamed"]')).includes(await text(page, 'rescue.warn.rescue_folder_renamed')));
    assert.ok(fs.existsSync(path.join(files, 'Vellarn', 'vellarn-cli')), 'the first folder stays');

    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('real core: the evidence report tells a changed recovered file from an intact one', { skip, timeout: 300000 }, async () => {
  const out = path.join(work, 'out');
  const v2 = (name) => run.invoke('export_report_v2', { req: { jobId: recovered.recoverId, format: 'json', destPath: path.join(out, name), maskPaths: false } });
  const first = await v2('before.json');
  assert.ok(first.ok, JSON.stringify(first.err));
  const checkList = (reply) => sh(`sha256sum -c --quiet '${path.basename(reply.ok.manifestPath)}'`, out).status;
  assert.equal(checkList(first), 0);
  const victim = recovered.results.find((r) => r.extraction_ok && r.output_path).output_path;
  fs.appendFileSync(victim, 'changed after recovery');
  assert.notEqual(checkList(first), 0);
  // A new report lists the file as changed, and its hash list does not vouch for it.
  const again = await v2('after.json');
  assert.ok(again.ok, JSON.stringify(again.err));
  const doc = JSON.parse(fs.readFileSync(path.join(out, 'after.json'), 'utf8'));
  const row = doc.results.find((r) => r.output_path === victim);
  assert.equal(row && row.hash_status, 'changed_since_recovery');
  assert.notEqual(checkList(again), 0);
});

test('real core: the rescue screen in all 12 languages at 1280x800 and 800x600 without missing texts or overflowing buttons', { skip, timeout: 300000 }, async () => {
  const problems = [];
  for (const locale of ['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'pt-BR', 'ru', 'vi', 'id']) {
    const { page, errors } = await open('/rescue', locale, []);
    await page.waitForSelector('#rs-drive:not([disabled])');
    for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(viewport);
      await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
      for (const p of await layoutProblems(page, { rawCodes: true })) problems.push(`${locale} ${viewport.width}: ${p}`);
    }
    assert.equal(await page.locator('#rs-steps li').count(), 5);
    problems.push(...errors.map((e) => `${locale}: ${e}`));
    await page.close();
  }
  assert.deepEqual(problems, []);
});
