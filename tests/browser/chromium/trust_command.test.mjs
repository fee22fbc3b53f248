// lumivane-admin trust-chromium: the installation's CA in the user's NSS database, as certutil
// and Chromium see it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  ADMIN, Agent, CERTUTIL, chromiumAvailable, launchChromium, requirePrerequisites, run, stageProgramFolder, tempFolder,
} from './harness.mjs';

await requirePrerequisites({ chromium: false });

let root;
let folder;

before(() => {
  root = tempFolder('trust');
  folder = stageProgramFolder(root);
});

after(() => {
  fs.rmSync(root, { recursive: true, force: true });
});

const newHome = () => fs.mkdtempSync(path.join(root, 'home-'));
const trust = (home, args = ['--folder', folder]) =>
  run(ADMIN, ['trust-chromium', ...args], { env: { ...process.env, HOME: home }, timeout: 60000 });
const database = (home) => path.join(home, '.pki/nssdb');
const listing = (db) => run(CERTUTIL, ['-L', '-d', 'sql:' + db]).output;
const pemBody = (text) => text.replace(/-----[A-Z ]+-----/g, '').replace(/\s+/g, '');
const exported = (db) => pemBody(run(CERTUTIL, ['-L', '-d', 'sql:' + db, '-n', 'VESK_SSLCA', '-a']).output);
const caOf = (programFolder) => pemBody(fs.readFileSync(path.join(programFolder, 'VESK.crt'), 'utf8'));

test('makes a private database when there is none and trusts the CA for TLS servers, once', () => {
  const home = newHome();
  for (let i = 0; i < 2; ++i) {
    const result = trust(home);
    assert.equal(result.status, 0, result.output);
  }
  for (const dir of [path.join(home, '.pki'), database(home)]) assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
  const lines = listing(database(home)).split('\n').filter((line) => line.startsWith('VESK_SSLCA'));
  assert.equal(lines.length, 1, listing(database(home)));
  assert.match(lines[0], /^VESK_SSLCA\s+C,,\s*$/);
  assert.equal(exported(database(home)), caOf(folder));
});

test('keeps what the database already holds, and takes a new installation\'s CA too', () => {
  const home = newHome();
  fs.mkdirSync(database(home), { recursive: true });
  assert.equal(run(CERTUTIL, ['-N', '-d', 'sql:' + database(home), '--empty-password']).status, 0);
  const other = path.join(root, 'other.pem');
  const made = run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(root, 'other.key'), '-out', other, '-subj', '/CN=Some other CA', '-days', '2']);
  assert.equal(made.status, 0, made.output);
  assert.equal(run(CERTUTIL, ['-A', '-d', 'sql:' + database(home), '-n', 'other', '-t', 'C,,', '-i', other]).status, 0);

  assert.equal(trust(home).status, 0);
  const secondRoot = tempFolder('trust-second');
  try {
    const second = stageProgramFolder(secondRoot);
    const result = trust(home, ['--folder', second]);
    assert.equal(result.status, 0, result.output);
    assert.match(listing(database(home)), /^other\s+C,,/m);
    const trusted = exported(database(home));
    assert.ok(trusted.includes(caOf(folder)) && trusted.includes(caOf(second)), 'both CAs are kept under the nickname');
  } finally {
    fs.rmSync(secondRoot, { recursive: true, force: true });
  }
});

test('says why it cannot import, and never waits for a password prompt', () => {
  const noFolder = trust(newHome(), []);
  assert.notEqual(noFolder.status, 0);
  assert.match(noFolder.output, /--folder/);

  const broken = path.join(root, 'broken');
  fs.cpSync(folder, broken, { recursive: true });
  const ini = path.join(broken, 'install.ini');
  fs.writeFileSync(ini, fs.readFileSync(ini, 'utf8').replace(/certutilPath=.*/, 'certutilPath=' + path.join(broken, 'none')));
  const noCertutil = trust(newHome(), ['--folder', broken]);
  assert.equal(noCertutil.status, 1);
  assert.match(noCertutil.output, /libnss3-tools/);

  // A database protected by a password: certutil would ask for it; it gets no terminal.
  const home = newHome();
  const password = path.join(root, 'password.txt');
  fs.writeFileSync(password, 'secret-password\n');
  fs.mkdirSync(database(home), { recursive: true });
  assert.equal(run(CERTUTIL, ['-N', '-d', 'sql:' + database(home), '-f', password]).status, 0);
  const locked = trust(home);
  assert.equal(locked.status, 1, locked.output);
  assert.match(locked.output, /importing .*VESK\.crt failed/);
});

test('Chromium refuses the agent before the import and accepts it after', { skip: !chromiumAvailable() && 'chromium is not installed' }, async (t) => {
  try {
    await import('playwright-core');
  } catch {
    t.skip('playwright-core is not installed');
    return;
  }
  const agent = await new Agent().start();
  t.after(() => agent.stop());
  const home = newHome();
  const visit = async () => {
    const browser = await launchChromium({ home });
    try {
      const response = await (await browser.newPage()).goto(agent.origin + '/VESK');
      return 'status ' + response.status();
    } catch (error) {
      return String(error.message);
    } finally {
      await browser.close();
    }
  };
  assert.match(await visit(), /net::ERR_CERT_AUTHORITY_INVALID/);
  assert.equal(trust(home, ['--folder', agent.folder]).status, 0);
  assert.equal(await visit(), 'status 200');
});
