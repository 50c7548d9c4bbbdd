#!/usr/bin/env node
// The App's memory per candidate and its phase times over HTTP, end to end: an ext4 volume of
// FILES small files (made through a loop mount, or as a folder copied in by mke2fs -d), scanned
// by `vellarn --serve` as the page scans it (start_scan, job_status polls, the event stream),
// then, once the done event came, the first listing page, the summary and the top folder
// level, which build the query index.
//
//   node bench/store_memory.mjs [VELLARN] [FILES] [IMAGE]   (defaults: build/bin/vellarn, 200000)
//
// With IMAGE, the volume is made there and kept, or used as it is when it exists already.
//
// Prints one JSON line with the core's resident memory when idle and its peak over the scan
// and the queries (VmHWM), the peak of its anonymous memory (sampled every 10 ms: the source
// image may be mapped, and its file pages are page cache, not the store), both per
// candidate, and each engine's own time beside the time the page saw it run (from its first
// progress event until the page hears of the next phase or of the job's end), then the whole
// scan seen over HTTP against the engines' sum.
// Ends with a line holding "seconds" (the scan over HTTP). Making a volume takes about 30 s
// for 200,000 files and under two minutes for 1,000,000 through the loop mount; memory per
// candidate does not depend on the count beyond the fixed part.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServe } from './serve_core.mjs';

const vellarn = process.argv[2] || 'build/bin/vellarn';
const files = Number(process.argv[3] || 200000);
const perFolder = 1000;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-store-bench-'));
const image = process.argv[4] ? path.resolve(process.argv[4]) : path.join(work, 'ext.img');
const sh = (cmd, args) => execFileSync(cmd, args, { cwd: work, stdio: ['ignore', 'ignore', 'inherit'] });

const statusKb = (pid, field) => {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
};

// The volume: FILES files of a few bytes, perFolder to a folder, names as people give them,
// 1 KiB blocks so that each file takes one block of data. Where loop mounts are allowed
// (root), the file system is made empty, mounted and filled through the kernel: under two
// minutes for a million files. Elsewhere the tree is made in a folder and copied in by
// mke2fs -d, which looks every name up in its folder before adding it, reading the folder's
// blocks again each time: about five minutes for a million files.
function makeVolume() {
  // Each file takes a block and a 256-byte inode, and its folder entry: 1.5 KiB a file and
  // the journal. mke2fs rounds the inode count down to whole groups: some to spare.
  const mib = Math.ceil((files * 1.5 * 1024) / (1 << 20)) + 64;
  const mkfs = ['-q', '-F', '-t', 'ext4', '-b', '1024', '-N', String(files + Math.ceil(files / perFolder) + 4096),
    '-E', 'lazy_itable_init=0,lazy_journal_init=0'];
  const fill = (top) => {
    for (let i = 0; i < files; i++) {
      const folder = path.join(top, `Projects ${String(Math.floor(i / perFolder)).padStart(4, '0')}`);
      if (i % perFolder === 0) fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, `report_${String(i).padStart(7, '0')}.txt`), `note ${i}\n`);
    }
  };
  const mnt = path.join(work, 'mnt');
  fs.mkdirSync(mnt);
  sh('mke2fs', [...mkfs, image, `${mib}M`]);
  let mounted = false;
  try {
    execFileSync('mount', ['-o', 'loop,noatime', image, mnt], { stdio: 'ignore' });
    mounted = true;
  } catch {
    fs.rmSync(image, { force: true });
  }
  if (mounted) {
    try {
      fill(mnt);
    } finally {
      sh('umount', [mnt]);
    }
    return;
  }
  const tree = path.join(work, 'tree');
  fs.mkdirSync(tree);
  fill(tree);
  sh('mke2fs', [...mkfs, '-d', tree, image, `${mib}M`]);
  fs.rmSync(tree, { recursive: true, force: true });
}

let core = null;
try {
  if (!fs.existsSync(image)) {
    try {
      makeVolume();
    } catch (e) {
      fs.rmSync(image, { force: true });
      throw e;
    }
  }
  execFileSync('cat', [image], { stdio: ['ignore', 'ignore', 'inherit'] });

  let ready, origin;
  ({ core, ready, origin } = await startServe(vellarn, work));
  const headers = { 'X-Vellarn-Token': ready.token };
  const ok = async (name, body) => {
    const r = await fetch(`${origin}/invoke/${name}`, { method: 'POST', headers, body: JSON.stringify({ req: body }) });
    const reply = JSON.parse(await r.text());
    if (!('ok' in reply)) throw new Error(`${name}: ${JSON.stringify(reply.err)}`);
    return reply.ok;
  };

  // Progress events as the page receives them: first and last time per engine (the done
  // event counts for the engine of the last progress it carries), the progress events in
  // their order, and when the done event came.
  const seen = new Map();
  const timeline = [];
  let doneAt = null;
  const events = new AbortController();
  const stream = fetch(`${origin}/events`, { headers, signal: events.signal }).then(async (r) => {
    const decoder = new TextDecoder();
    let buf = '';
    for await (const chunk of r.body) {
      buf += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const lines = block.split('\n');
        const data = lines.find((l) => l.startsWith('data:'));
        if (!data) continue;
        let payload;
        try { payload = JSON.parse(data.slice(5)); } catch { continue; }
        const now = performance.now();
        const name = (lines.find((l) => l.startsWith('event:')) || '').slice(6).trim();
        if (name === 'job://done' && doneAt === null) doneAt = now;
        const progress = payload.progress || payload;
        const engine = progress && (progress.engine_id || progress.engineId);
        if (!engine) continue;
        if (name === 'job://progress') timeline.push({ at: now, key: `${progress.phase}:${engine}` });
        for (const key of [engine, `${progress.phase}:${engine}`]) {
          const entry = seen.get(key) || { first: now, last: now };
          entry.last = now;
          seen.set(key, entry);
        }
      }
    }
  }).catch(() => {});

  const pid = core.pid;
  const idleRss = statusKb(pid, 'VmRSS');
  const idleAnon = statusKb(pid, 'RssAnon');
  let peakAnon = idleAnon;
  let t0 = 0;
  const sampler = setInterval(() => { peakAnon = Math.max(peakAnon, statusKb(pid, 'RssAnon')); }, 10);

  t0 = performance.now();
  const jobId = await ok('start_scan', { path: image, mode: 'Recommended', includeLive: true, fileTypes: [], engines: 'Auto' });
  let status;
  for (;;) {
    status = await ok('job_status', { jobId });
    if (status.state !== 'running') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  // The page leaves the scan for its results when it hears the done event, which follows the
  // session autosave; the status says done as soon as the engines and the check have ended.
  for (let i = 0; doneAt === null && i < 1200; i++) await new Promise((r) => setTimeout(r, 10));
  const scanSeconds = ((doneAt ?? performance.now()) - t0) / 1000;
  // What the results screen asks for first: these build the query index.
  await ok('list_candidates', { jobId, offset: 0, limit: 100, filter: {}, sort: 'name' });
  await ok('result_summary', { jobId, filter: {} });
  await ok('folder_children', { jobId, prefix: '' });
  await ok('list_candidates', { jobId, offset: 0, limit: 100, filter: { query: 'report_00' }, sort: 'size' });
  await new Promise((r) => setTimeout(r, 50));
  clearInterval(sampler);
  peakAnon = Math.max(peakAnon, statusKb(pid, 'RssAnon'));
  const peakRss = statusKb(pid, 'VmHWM');
  events.abort();
  await stream;

  const count = status.candidates_found;
  const per = (kb) => Math.round(((kb * 1024) / Math.max(1, count)) * 10) / 10;
  // The page shows a phase from its first progress event until it hears of the next phase
  // (the first event of another engine after this one's last) or of the job's end. Progress
  // goes out at most every 100 ms, so the last event of a phase may be up to that much before
  // it ends; its next phase's first event is not. The metadata engine reports under each
  // file system's own id (native.ext, native.ntfs, ...): its phase spans all of those.
  const ofEngine = (id) => (key) => (id === 'native.meta' ? key.startsWith('metadata:') : key.endsWith(`:${id}`));
  const httpSpan = (id) => {
    const mine = ofEngine(id);
    const own = timeline.filter((e) => mine(e.key));
    if (own.length === 0) return null;
    const last = own[own.length - 1].at;
    const next = timeline.find((e) => e.at >= last && !mine(e.key));
    const end = next ? next.at : doneAt;
    return end === null ? null : Math.round(end - own[0].at);
  };
  const phases = status.summaries.map((s) => ({ engine_id: s.engine_id, engine_ms: s.elapsed_ms, http_ms: httpSpan(s.engine_id) }));
  const enginesMs = status.summaries.reduce((a, s) => a + s.elapsed_ms, 0);
  console.log(JSON.stringify({
    files, candidates: count, state: status.state,
    idle_rss_kb: idleRss, peak_rss_kb: peakRss, rss_bytes_per_candidate: per(peakRss - idleRss),
    idle_anon_kb: idleAnon, peak_anon_kb: peakAnon, anon_bytes_per_candidate: per(peakAnon - idleAnon),
    phases, events: Object.fromEntries([...seen].map(([k, e]) => [k, [Math.round(e.first - t0), Math.round(e.last - t0)]])),
    engines_ms: enginesMs, http_scan_ms: Math.round(scanSeconds * 1000),
  }));
  console.log(JSON.stringify({ seconds: scanSeconds, load: fs.readFileSync('/proc/loadavg', 'utf8').trim() }));
} finally {
  if (core) core.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
