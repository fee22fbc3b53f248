// tsc --noEmit over the package's declarations and examples/typed-example.ts (tsconfig.json).
// TypeScript is a development dependency: `npm ci` in clients/js (scripts/deps-optional.sh does).
// Without it this ends with 77, which CTest reports as skipped.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const tsc = path.join(PACKAGE_DIR, 'node_modules/typescript/bin/tsc');
if (!fs.existsSync(tsc)) {
  console.log('SKIP: TypeScript is not installed: run "npm ci" in clients/js (scripts/deps-optional.sh does)');
  process.exit(77);
}
const result = spawnSync(process.execPath, [tsc, '-p', path.join(PACKAGE_DIR, 'tsconfig.json')], { stdio: 'inherit' });
process.exit(result.status === 0 ? 0 : 1);
