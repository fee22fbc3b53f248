// The demo page's token panel in a real Chromium against a staged agent with the project's PKCS11
// component over a SoftHSM2 token made for this run by scripts/software-token.sh: the PIN typed,
// the certificate listed and chosen, a text signed as PKCS#7 and shown "valid", the signature
// checked again here with openssl cms -verify against the token's test CA; the log-in through the
// component's PIN dialog (a scripted pinentry that answers as Debian's does), and a cancelled
// dialog and a wrong PIN told on the page. (demo_page.test.mjs shows the panel naming the test
// double.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Agent, BUILD_DIR, SOURCE_DIR, launchChromium, openDemoPage, opensslVerifies, panelSteps, requirePrerequisites,
  run, skip, startPageServer, tempFolder, text, trustedHome, value } from './harness.mjs';

await requirePrerequisites();

const COMPONENT = path.join(BUILD_DIR, 'components', 'VESKPkcs11ATL.dll');
const SOFTWARE_TOKEN = path.join(SOURCE_DIR, 'scripts', 'software-token.sh');
const PIN = '975312';
const SIGNER = 'Lumivane Test Signer';

if (!fs.existsSync(COMPONENT)) skip('the PKCS11 component library is not built (' + COMPONENT + ')');
const found = run(SOFTWARE_TOKEN, ['--module']);
if (found.status !== 0) skip('SoftHSM2 is not installed (Debian package softhsm2)');
if (run('sh', ['-c', 'command -v pkcs11-tool']).status !== 0) skip('pkcs11-tool is not installed (Debian package opensc)');
const MODULE = found.output.trim();

let tokenRoot;
let pinentryAnswer;  // the file whose text the scripted pinentry answers GETPIN with
let tokenFolder;
let agent;
let pages;
let browser;

before(async () => {
  tokenRoot = tempFolder('token');
  tokenFolder = path.join(tokenRoot, 'softhsm');
  const made = run(SOFTWARE_TOKEN, ['--dir', tokenFolder, '--pin', PIN]);
  if (made.status !== 0) throw new Error('software-token.sh failed: ' + made.output);
  agent = await new Agent({
    stageOptions: ['--components', '--fixtures', '--pkcs11-module', MODULE, '--pkcs11-pinentry', fakePinentry(tokenRoot)],
    environment: { SOFTHSM2_CONF: path.join(tokenFolder, 'softhsm2.conf') },
  }).start();
  pages = await startPageServer();
  browser = await launchChromium({ home: trustedHome(agent) });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await agent?.stop();
  if (tokenRoot) fs.rmSync(tokenRoot, { recursive: true, force: true });
});

// A pinentry that speaks the Assuan protocol as Debian's does: greeting, OK to every setting,
// GETPIN answered with the text of `pinentryAnswer` (empty: the user cancelled).
function fakePinentry(root) {
  pinentryAnswer = path.join(root, 'pinentry-answer');
  const program = path.join(root, 'pinentry');
  fs.writeFileSync(program, `#!/bin/sh
echo "OK Pleased to meet you"
while read -r line; do
  case "$line" in
    GETPIN*)
      answer=$(cat '${pinentryAnswer}')
      if [ -n "$answer" ]; then echo "D $answer"; echo OK; else echo "ERR 83886179 Operation cancelled <Pinentry>"; fi ;;
    BYE*) echo "OK closing connection"; exit 0 ;;
    *) echo OK ;;
  esac
done
`, { mode: 0o700 });
  return program;
}

const openDemo = (port, form) => openDemoPage(browser, pages.origin, port, form);
const { step, expectOk } = panelSteps('token-status');

const MESSAGE = 'Pay 100 € to 陳小明 & co.\n1+1=2, 50% done';

for (const form of ['text', 'get']) {
  test(`the token panel signs with the typed PIN and shows "valid" (requests as ${form})`, async () => {
    const page = await openDemo(agent.configuredPort, form);
    assert.match(await expectOk(page, 'token-open'), /PKCS11 session [0-9]+ open/);
    assert.equal(await text(page, 'token-double'), '', 'the real component was taken for the test double');
    assert.match(await value(page, 'token-info'), /^a token is present, serial number [0-9a-f]+$/);
    await page.fill('#token-pin', PIN);
    await expectOk(page, 'token-login');
    assert.equal(await page.inputValue('#token-pin'), '', 'the PIN stays in the page after the log-in');
    await expectOk(page, 'token-certs');
    const certificates = await page.locator('#token-cert option').allTextContents();
    assert.equal(certificates.length, 1, certificates.join(' / '));
    assert.ok(certificates[0].includes(SIGNER), certificates[0]);

    // The PIN went in a POST body whatever the request form, and the page lists it as •••.
    const logins = agent.requestsWith('ExecMethod', 'Login');
    assert.ok(logins.length > 0 && logins.every((r) => r.method === 'POST'), JSON.stringify(logins.map((r) => r.method)));
    assert.ok(!(await text(page, 'exchanges')).includes(PIN));
    assert.ok((await text(page, 'exchanges')).includes('ExecMethod=Login&Param1=•••'));

    const message = MESSAGE + ' (' + form + ')';
    await page.fill('#token-text', message);
    const verified = await step(page, 'token-sign', 'token-verify');
    assert.equal(verified.state, 'valid', verified.text + ' / ' + await text(page, 'token-status'));
    assert.match(verified.text, /^valid/);
    assert.ok((await value(page, 'token-signer')).includes(SIGNER));

    // The signature the page shows is a CMS SignedData of the text as typed, by the token's signer.
    const signature = await value(page, 'token-signature');
    const checked = opensslVerifies(signature, path.join(tokenFolder, 'test-ca.crt.pem'));
    assert.ok(checked.ok, checked.output);
    assert.equal(checked.content, message);
    assert.ok(!opensslVerifies(signature, agent.caFile).ok, 'verified against a CA that did not issue the signer');
    await page.close();
  });
}

test('a wrong PIN is told on the page, and the right one then signs', async () => {
  const page = await openDemo(agent.configuredPort);
  await expectOk(page, 'token-open');
  await page.fill('#token-pin', '000000');
  const refused = await step(page, 'token-login', 'token-status');
  assert.equal(refused.state, 'error');
  assert.match(refused.text, /^Login failed with code [1-9][0-9]*: \S/);
  assert.equal(await page.locator('#token-status .code').textContent(), 'COMPONENT_FAILURE');
  await page.fill('#token-pin', PIN);
  await expectOk(page, 'token-login');
  await page.fill('#token-text', 'after a wrong PIN');
  assert.equal((await step(page, 'token-sign', 'token-verify')).state, 'valid');
  await page.close();
});

test("the token's PIN dialog logs in without the page seeing the PIN; a cancelled dialog is told", async () => {
  const page = await openDemo(agent.configuredPort, 'form');
  await expectOk(page, 'token-open');
  fs.writeFileSync(pinentryAnswer, '');
  const cancelled = await step(page, 'token-login-ui', 'token-status');
  assert.equal(cancelled.state, 'error');
  assert.match(cancelled.text, /^LoginUI failed with code [0-9]+: .*cancel/);

  fs.writeFileSync(pinentryAnswer, PIN);
  await expectOk(page, 'token-login-ui');
  await page.fill('#token-text', 'signed after the PIN dialog');
  assert.equal((await step(page, 'token-sign', 'token-verify')).state, 'valid');
  assert.ok(!(await text(page, 'exchanges')).includes(PIN), 'the PIN went through the page');
  await page.close();
});
