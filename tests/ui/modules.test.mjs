// The page's module structure: no import cycles (loaded modules included), no screen importing
// or loading another screen, and the wizard's logic (wizard.js) free of modules that touch the DOM.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const JS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui/js');

// A loaded module counts as imported: import('./x.js') names one file, and a template such as
// import(`./screens/${name}.js`) stands for every file of that folder that fits it.
function dynamicImports(source, dir) {
  const out = [];
  for (const m of source.matchAll(/\bimport\(\s*(['"`])(\.[^'"`]*)\1\s*\)/g)) {
    const named = m[2];
    if (!named.includes('${')) {
      out.push(path.resolve(dir, named));
      continue;
    }
    const folder = path.resolve(dir, path.dirname(named));
    const pattern = new RegExp(`^${path.basename(named).split(/\$\{[^}]*\}/).map((x) => x.replace(/[.*+?^()|[\]\\]/g, '\\$&')).join('.+')}$`);
    for (const f of fs.readdirSync(folder)) if (pattern.test(f)) out.push(path.join(folder, f));
  }
  return out;
}

function modules() {
  const out = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.name.endsWith('.js')) {
        const source = fs.readFileSync(full, 'utf8');
        const deps = [
          ...[...source.matchAll(/^(?:import|export)\s[^;]*?from\s+'(\.[^']+)'/gms)].map((m) => path.resolve(path.dirname(full), m[1])),
          ...dynamicImports(source, path.dirname(full)),
        ];
        out.set(full, deps);
      }
    }
  };
  walk(JS);
  return out;
}

const rel = (p) => path.relative(JS, p);

test('the page modules import each other without a cycle', () => {
  const graph = modules();
  const cycles = [];
  const state = new Map();
  const visit = (node, trail) => {
    if (state.get(node) === 'done') return;
    if (state.get(node) === 'open') {
      cycles.push([...trail.slice(trail.indexOf(node)), node].map(rel).join(' -> '));
      return;
    }
    state.set(node, 'open');
    for (const dep of graph.get(node) || []) visit(dep, [...trail, node]);
    state.set(node, 'done');
  };
  for (const node of graph.keys()) visit(node, []);
  assert.deepEqual(cycles, []);
});

test('screens import no screen, and the wizard logic imports nothing that touches the DOM', () => {
  const graph = modules();
  const problems = [];
  for (const [file, deps] of graph) {
    if (rel(file).startsWith('screens/'))
      for (const dep of deps) if (rel(dep).startsWith('screens/')) problems.push(`${rel(file)} imports ${rel(dep)}`);
  }
  // A part that a screen loads lives under panels/: every module under screens/ is one the router opens.
  const routed = new Set([...fs.readFileSync(path.join(JS, 'main.js'), 'utf8').matchAll(/module: '([a-z-]+)'/g)].map((m) => `screens/${m[1]}.js`));
  for (const file of graph.keys()) if (rel(file).startsWith('screens/') && !routed.has(rel(file))) problems.push(`${rel(file)} is no routed screen`);
  const reach = (start, seen = new Set()) => {
    for (const dep of graph.get(start) || []) if (!seen.has(dep)) reach(dep, seen.add(dep));
    return seen;
  };
  for (const dep of reach(path.join(JS, 'wizard.js'))) if (/dom\.js$|components\//.test(rel(dep))) problems.push(`wizard.js reaches ${rel(dep)}`);
  assert.deepEqual(problems, []);
});
