// The demo page's store panel in a real Chromium against a staged agent with the project's CAPI
// component, whose store is the browser's own NSS database (its HOME's ~/.pki/nssdb, which also
// trusts the agent's CA): a PFX made here with OpenSSL imported by path and password, the store
// listed, the signer chosen, a text signed as PKCS#7 and the signature shown, checked here with
// openssl cms -verify against the test CA; certutil then lists the certificate with its key in the
// browser's database. A wrong password and a missing file are told on the page, and an agent whose
// CAPI library is the test double is refused by the panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ADMIN, Agent, BUILD_DIR, CERTUTIL, launchChromium, openDemoPage, opensslVerifies, panelSteps,
  requirePrerequisites, run, skip, startPageServer, tempFolder, text, value } from './harness.mjs';

await requirePrerequisites();

const COMPONENT = path.join(BUILD_DIR, 'components', 'VESKCapiATL.dll');
const PASSWORD = 'pfx pass 7';
const NICKNAME = 'Lumivane Panel Signer';
const SUBJECT = 'Lumivane Panel Signer Chromium';

if (!fs.existsSync(COMPONENT)) skip('the CAPI component library is not built (' + COMPONENT + ')');

let root;
let browserHome;
let agent;
let doubled;  // an agent with the test double as its CAPI library
let pages;
let browser;

const file = (name) => path.join(root, name);
const store = () => 'sql:' + path.join(browserHome, '.pki', 'nssdb');

function must(program, args, options) {
  const result = run(program, args, options);
  if (result.status !== 0) throw new Error(program + ' ' + args.join(' ') + ' failed: ' + result.output);
  return result.output;
}

// A test CA, a signer issued by it, and their PFX (the CA as its chain).
function makePfx() {
  must('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('ca.key'), '-out', file('ca.crt'),
    '-subj', '/CN=Lumivane Panel Test CA', '-days', '30', '-addext', 'basicConstraints=critical,CA:true',
    '-addext', 'keyUsage=critical,keyCertSign']);
  must('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout',
    file('signer.key'), '-out', file('signer.csr'), '-subj', '/O=Lumivane/CN=' + SUBJECT]);
  fs.writeFileSync(file('signer.ext'), 'keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth,emailProtection\n');
  must('openssl', ['x509', '-req', '-in', file('signer.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '30', '-extfile', file('signer.ext'), '-out', file('signer.crt')]);
  must('openssl', ['pkcs12', '-export', '-inkey', file('signer.key'), '-in', file('signer.crt'), '-certfile',
    file('ca.crt'), '-name', NICKNAME, '-passout', 'pass:' + PASSWORD, '-out', file('signer.pfx')]);
}

before(async () => {
  root = tempFolder('store');
  makePfx();
  // The browser's HOME is known before staging, so that the component's store is its database.
  browserHome = file('browser-home');
  fs.mkdirSync(path.join(browserHome, '.pki', 'nssdb'), { recursive: true, mode: 0o700 });
  must(CERTUTIL, ['-N', '--empty-password', '-d', store()]);
  agent = await new Agent({ stageOptions: ['--components', '--fixtures', '--capi-store', store()] }).start();
  doubled = await new Agent({ stageOptions: ['--fixtures'] }).start();
  for (const trusted of [agent, doubled]) {
    must(ADMIN, ['trust-chromium', '--folder', trusted.folder], { env: { ...process.env, HOME: browserHome } });
  }
  pages = await startPageServer();
  browser = await launchChromium({ home: browserHome });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await agent?.stop();
  await doubled?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const openDemo = (port, form = 'get') => openDemoPage(browser, pages.origin, port, form);
const { step, expectOk } = panelSteps('store-status');

test('a wrong password and a missing file are told on the page, the store stays empty', async () => {
  const page = await openDemo(agent.configuredPort);
  for (const [pfx, password, told] of [
    [file('signer.pfx'), 'not the password', /^ImportPfxToIE failed with code [1-9][0-9]*: \S.*COMPONENT_FAILURE/],
    // The agent refuses a path that names no regular file before the component sees it.
    [file('missing.pfx'), PASSWORD, /^The agent did not carry out ImportPfxToIE: .*OPERATION_REFUSED/],
    ['', PASSWORD, /path/],
  ]) {
    await page.fill('#store-pfx', pfx);
    await page.fill('#store-password', password);
    const refused = await step(page, 'store-import');
    assert.equal(refused.state, 'error', refused.text);
    assert.match(refused.text, told);
    assert.equal(await page.inputValue('#store-password'), '', 'the password stays in the page');
  }
  // The password went in POST bodies only, and the page never lists it.
  assert.ok(agent.requestsWith('ExecMethod', 'ImportPfxToIE').every((r) => r.method === 'POST'));
  assert.ok(!(await text(page, 'exchanges')).includes(PASSWORD));
  assert.match(await expectOk(page, 'store-list'), /^0 certificate\(s\)/);
  await page.close();
});

test('the store panel imports a PFX, lists it, signs with it and shows the signature', async () => {
  const page = await openDemo(agent.configuredPort, 'text');
  await page.fill('#store-pfx', file('signer.pfx'));
  await page.fill('#store-password', PASSWORD);
  const imported = await expectOk(page, 'store-import');
  assert.ok(imported.includes('CN=' + SUBJECT), imported);
  assert.equal(await page.inputValue('#store-password'), '', 'the password stays in the page after the import');
  const listed = await page.locator('#store-cert option').allTextContents();
  assert.equal(listed.length, 1, listed.join(' / '));
  assert.ok(listed[0].includes(SUBJECT), listed[0]);
  assert.ok((await page.inputValue('#store-cert')).includes('CN=' + SUBJECT));

  // A fresh page lists the store again from the component.
  const again = await openDemo(agent.configuredPort);
  assert.match(await expectOk(again, 'store-list'), /^1 certificate\(s\)/);
  await again.close();

  const message = 'Pay 100 € to 陳小明 & co.\n1+1=2, 50% done';
  await page.fill('#store-text', message);
  const shown = await step(page, 'store-sign', 'store-verify');
  assert.equal(shown.state, 'ok', shown.text + ' / ' + await text(page, 'store-status'));
  assert.match(await text(page, 'store-status'), new RegExp('^Signed with .*CN=' + SUBJECT));
  assert.ok((await value(page, 'store-signer')).includes('CN=' + SUBJECT));

  // The signature shown is a CMS SignedData of the text as typed, by the imported signer.
  const signature = await value(page, 'store-signature');
  const checked = opensslVerifies(signature, file('ca.crt'));
  assert.ok(checked.ok, checked.output);
  assert.equal(checked.content, message);
  assert.ok(!opensslVerifies(signature, agent.caFile).ok, 'verified against a CA that did not issue the signer');
  await page.close();

  // The browser's own database now holds the certificate with its key, for client authentication.
  const keys = must(CERTUTIL, ['-K', '-d', store()]);
  assert.ok(keys.includes(NICKNAME), keys);
  const certificate = must(CERTUTIL, ['-L', '-d', store(), '-n', NICKNAME]);
  assert.ok(certificate.includes(SUBJECT), certificate);
});

test('the store panel refuses to work when the CAPI session is served by the test double', async () => {
  const page = await openDemo(doubled.configuredPort);
  await page.fill('#store-pfx', file('signer.pfx'));
  await page.fill('#store-password', PASSWORD);
  for (const button of ['store-import', 'store-list', 'store-sign']) {
    const refused = await step(page, button);
    assert.equal(refused.state, 'error', button + ': ' + refused.text);
    assert.match(refused.text, /test double, which has no store/);
  }
  assert.equal(await value(page, 'store-signature'), '');
  await page.close();
});
