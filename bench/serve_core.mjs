// Starts `vellarn --serve` for a benchmark, with its home, data and settings inside the
// benchmark's own folder, and waits for the line it prints when it is ready ({url, token}).
// Returns { core, ready, origin }; the caller ends the process.
import { spawn } from 'node:child_process';
import path from 'node:path';

export async function startServe(vellarn, work) {
  const core = spawn(vellarn, ['--serve'], {
    env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, 'data'), XDG_CONFIG_HOME: path.join(work, 'config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ready = await new Promise((resolve, reject) => {
    let buf = '';
    core.stdout.on('data', (d) => {
      buf += d;
      const line = buf.split('\n').find((l) => l.startsWith('{'));
      if (line) resolve(JSON.parse(line));
    });
    core.once('exit', () => reject(new Error('vellarn ended before it was ready')));
  });
  return { core, ready, origin: new URL(ready.url).origin };
}
