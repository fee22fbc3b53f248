// The committed wrappers (src/methods.js, src/methods.d.ts) are what scripts/generate-methods.mjs
// makes from docs/methods.json today: run `npm run generate` in clients/js after a change.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { METHODS_JSON, outputs } from '../scripts/generate-methods.mjs';

test('the generated wrappers are current with docs/methods.json', () => {
  for (const [file, text] of Object.entries(outputs())) {
    assert.ok(fs.readFileSync(file, 'utf8') === text,
      path.basename(file) + ' differs from a fresh generation: run `npm run generate` in clients/js and commit it');
  }
});

test('every method of the reference has a wrapper on its kind\'s session class', async () => {
  const { ROWS, SESSION_CLASSES } = await import('../src/methods.js');
  const reference = JSON.parse(fs.readFileSync(METHODS_JSON, 'utf8'));
  for (const row of reference.methods) {
    for (const kind of row.kinds) {
      assert.equal(typeof SESSION_CLASSES[kind].prototype[row.name], 'function', kind + '.' + row.name);
      assert.equal(ROWS[kind][row.name][0], row.result, kind + '.' + row.name);
    }
  }
});
