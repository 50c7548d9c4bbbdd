#!/usr/bin/env node
// A large reply of the browser shell, end to end: the preview of a 3 MB JPEG on a FAT32 image
// (made with ImageMagick, mkfs.fat and mtools), fetched from `vellarn --serve` as the page
// fetches it. The reply goes out uncompressed; beside it the same reply bytes compressed and
// decompressed with Brotli at a fast and at the strongest setting (what compressing the
// reply would add to each fetch on this machine, loopback transfer being almost free).
//
//   node bench/invoke_reply.mjs [VELLARN] [ROUNDS]     (defaults: build/bin/vellarn, 10)
//
// Prints one JSON line per variant and a closing line with "seconds" (the uncompressed mean).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServe } from './serve_core.mjs';

const vellarn = process.argv[2] || 'build/bin/vellarn';
const rounds = Number(process.argv[3] || 10);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-reply-bench-'));
const sh = (cmd, args, env = {}) => execFileSync(cmd, args, { cwd: work, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, ...env } });

let core = null;
try {
  // A photo of about 3 MB: plasma noise at high quality.
  sh('convert', ['-size', '2400x1800', '-seed', '3', 'plasma:red-blue', '-quality', '97', 'photo.jpg']);
  sh('mkfs.fat', ['-F', '32', '-n', 'BENCH', '-C', 'fat.img', String(64 * 1024)]);
  sh('mcopy', ['-i', 'fat.img', 'photo.jpg', '::/photo.jpg'], { MTOOLS_SKIP_CHECK: '1' });
  sh('mdel', ['-i', 'fat.img', '::/photo.jpg'], { MTOOLS_SKIP_CHECK: '1' });

  let ready, origin;
  ({ core, ready, origin } = await startServe(vellarn, work));
  const invoke = async (name, body, headers = {}) => {
    const r = await fetch(`${origin}/invoke/${name}`, { method: 'POST', headers: { 'X-Vellarn-Token': ready.token, ...headers }, body: JSON.stringify({ req: body }) });
    return { text: await r.text(), encoding: r.headers.get('content-encoding') };
  };
  const ok = async (name, body) => {
    const reply = JSON.parse((await invoke(name, body)).text);
    if (!('ok' in reply)) throw new Error(`${name}: ${JSON.stringify(reply.err)}`);
    return reply.ok;
  };

  const jobId = await ok('start_scan', { path: path.join(work, 'fat.img'), mode: 'Recommended', includeLive: false, fileTypes: [], engines: 'Auto' });
  for (;;) {
    const s = await ok('job_status', { jobId });
    if (s.state !== 'running') break;
    await new Promise((r) => setTimeout(r, 200));
  }
  const list = await ok('list_candidates', { jobId, offset: 0, limit: 50, filter: {}, sort: 'size' });
  const candidate = list.items.filter((c) => c.detected_type === 'jpeg').sort((a, b) => (b.size_estimate || 0) - (a.size_estimate || 0))[0];
  if (!candidate) throw new Error('the deleted photo was not found');

  const times = [];
  let reply = null;
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    reply = await invoke('preview_candidate', { jobId, candidateId: candidate.candidate_id }, { 'Accept-Encoding': 'br, gzip' });
    JSON.parse(reply.text);
    times.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const bytes = Buffer.byteLength(reply.text);
  const plain = mean(times);
  console.log(JSON.stringify({ variant: 'uncompressed', content_encoding: reply.encoding, reply_bytes: bytes, seconds: plain }));

  const raw = Buffer.from(reply.text);
  for (const quality of [1, 11]) {
    const costs = [];
    let size = 0;
    for (let i = 0; i < Math.min(rounds, 3); i++) {
      const t0 = process.hrtime.bigint();
      const packed = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: quality, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: raw.length } });
      zlib.brotliDecompressSync(packed);
      costs.push(Number(process.hrtime.bigint() - t0) / 1e9);
      size = packed.length;
    }
    console.log(JSON.stringify({ variant: `brotli_q${quality}`, reply_bytes: size, seconds: plain + mean(costs) }));
  }
  console.log(JSON.stringify({ rounds, seconds: plain }));
} finally {
  if (core && core.exitCode === null) core.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
