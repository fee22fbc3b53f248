// `npm pack` makes exactly the package's files, with no dependencies and the agent's version; the
// tarball installs into an empty project and its module imports there.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const PACKAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const REPO = path.resolve(PACKAGE_DIR, '../..');
const manifest = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));

if (spawnSync('npm', ['--version']).status !== 0) {
  console.log('SKIP: npm is not installed');
  process.exit(77);
}

let work;
before(() => { work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-pack-')); });
after(() => fs.rmSync(work, { recursive: true, force: true }));

const npm = (args, cwd) => {
  const result = spawnSync('npm', [...args, '--no-audit', '--no-fund', '--cache', path.join(work, 'cache')],
    { cwd, encoding: 'utf8', timeout: 120000 });
  assert.equal(result.status, 0, 'npm ' + args.join(' ') + ': ' + result.stdout + result.stderr);
  return result.stdout;
};

test('the version is the agent\'s (its first three numbers) and the library says the same', async () => {
  const project = /project\(lumivane [^)]*VERSION ([0-9.]+)\)/.exec(fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8'));
  assert.ok(project, 'no project version in CMakeLists.txt');
  assert.equal(manifest.version, project[1].split('.').slice(0, 3).join('.'));
  const { VERSION } = await import('../src/index.js');
  assert.equal(VERSION, manifest.version);
  assert.equal(manifest.dependencies, undefined, 'the package has run-time dependencies');
});

test('npm pack gives exactly the modules, their declarations, README, CHANGELOG and package.json', () => {
  const [packed] = JSON.parse(npm(['pack', '--dry-run', '--json'], PACKAGE_DIR));
  const files = packed.files.map((file) => file.path).sort();
  const built = fs.readdirSync(path.join(PACKAGE_DIR, 'src')).filter((name) => /\.(js|d\.ts)$/.test(name)).map((name) => 'src/' + name);
  assert.deepEqual(files, ['CHANGELOG.md', 'README.md', 'package.json', ...built].sort());
});

test('the tarball installs into an empty project and its module imports by the package name', async () => {
  const tarball = npm(['pack', '--pack-destination', work], PACKAGE_DIR).trim().split('\n').at(-1);
  const project = path.join(work, 'site');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'site', private: true, type: 'module' }));
  npm(['install', '--offline', path.join(work, tarball)], project);
  fs.writeFileSync(path.join(project, 'check.mjs'),
    "import { findAgent, TpmSession, SessionLost } from 'lumivane-agent';\n" +
    "console.log(typeof findAgent, typeof TpmSession.prototype.getSignature, new SessionLost('x').code);\n");
  const run = spawnSync(process.execPath, [path.join(project, 'check.mjs')], { cwd: project, encoding: 'utf8' });
  assert.equal(run.stdout.trim(), 'function function SESSION_LOST', run.stderr);
  assert.ok(fs.existsSync(path.join(project, 'node_modules/lumivane-agent/src/index.d.ts')));
  assert.ok(pathToFileURL(project));
});
