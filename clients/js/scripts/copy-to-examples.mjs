#!/usr/bin/env node
// Copies the package's modules into examples/lumivane-agent/, where the demo page imports them
// from: `python3 -m http.server --directory examples` then serves the page and the library from one
// folder. test/generated.test.mjs fails when the copy differs from src/.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = path.resolve(here, '../src');
export const COPY = path.resolve(here, '../../../examples/lumivane-agent');

// The files the page needs: every module of the package (not the type declarations).
export function modules() {
  return fs.readdirSync(SOURCE).filter((name) => name.endsWith('.js')).sort();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  fs.rmSync(COPY, { recursive: true, force: true });
  fs.mkdirSync(COPY, { recursive: true });
  for (const name of modules()) fs.copyFileSync(path.join(SOURCE, name), path.join(COPY, name));
  console.log('copied ' + modules().join(', ') + ' to ' + path.relative(process.cwd(), COPY));
}
