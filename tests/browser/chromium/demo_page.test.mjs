// The demo page of examples/ (built on the lumivane-agent library) in a real Chromium against a
// real agent: the TPM flow in each request form, with the signature checked by the page's WebCrypto
// and again here by Node's crypto, a tampered text rejected, a key chosen again in a new session,
// the page in an opaque origin ("null", which this agent cannot have approved), the DER-to-raw conversion on signatures with short and
// padded numbers, the CAPI methods, the token and CAPI sections naming the test doubles, errors
// shown with their English message and code, the server-authentication walk-through, and the
// screenshots of docs/.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ADMIN, Agent, BUILD_DIR, EXAMPLES_DIR, SOURCE_DIR, freePort, launchChromium, openDemoPage,
  panelSteps, requirePrerequisites, run, startPageServer, text, trustedHome, value } from './harness.mjs';

await requirePrerequisites();

let agent;
let pages;
let browser;

before(async () => {
  agent = await new Agent().start();
  pages = await startPageServer({
    // The page in a sandbox without allow-same-origin: its origin is "null", and its module
    // scripts are fetched in CORS mode.
    routes: { '/sandboxed.html': { body: fs.readFileSync(path.join(EXAMPLES_DIR, 'index.html')),
      headers: { 'Content-Security-Policy': 'sandbox allow-scripts' } } },
    staticHeaders: { 'Access-Control-Allow-Origin': '*' },
  });
  browser = await launchChromium({ home: trustedHome(agent) });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await agent?.stop();
});

const openDemo = (form) => openDemoPage(browser, pages.origin, agent.configuredPort, form);
const { step, expectOk } = panelSteps();

// Node's own check of the agent's formats: SPKI DER public key, DER ECDSA signature, SHA-256.
function nodeVerifies(publicKey, signature, message) {
  const key = crypto.createPublicKey({ key: Buffer.from(publicKey, 'base64'), format: 'der', type: 'spki' });
  return crypto.verify('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'der' }, Buffer.from(signature, 'base64'));
}

// Spaces, "+", "&", "=", "%", a line break, Chinese and an emoji: each must reach the agent as typed.
const MESSAGE = 'Pay 100 € to 陳小明 & co.\n1+1=2, 50% done 😀';

const FORMS = [
  { form: 'text', method: 'POST', contentType: 'text/plain;charset=UTF-8' },
  { form: 'form', method: 'POST', contentType: 'application/x-www-form-urlencoded;charset=UTF-8' },
  { form: 'get', method: 'GET', contentType: undefined },
];

for (const { form, method, contentType } of FORMS) {
  test(`TPM flow with requests as ${form}: sign, verify in the page, reject a tampered text`, async () => {
    const page = await openDemo(form);
    assert.match(await expectOk(page, 'find-agent', 'agent-status'), new RegExp('https://localhost:' + agent.port));
    assert.match(await expectOk(page, 'tpm-open', 'tpm-status'), /TPM session [0-9]+ open, provider 1/);
    // The first session tells the agent's version.
    assert.match(await text(page, 'agent-status'), /, version [0-9]+(\.[0-9]+)+$/);
    await page.fill('#key-name', 'demo-' + form);
    await expectOk(page, 'tpm-genkey', 'tpm-status');
    const madeKey = await value(page, 'public-key');
    await expectOk(page, 'tpm-select', 'tpm-status');
    assert.equal(await value(page, 'public-key'), madeKey, 'selectSigner exports the key genECCKey made');

    const message = MESSAGE + ' (' + form + ')';
    await page.fill('#sign-text', message);
    await step(page, 'tpm-sign', 'verify-result');
    assert.equal(await page.locator('#verify-result').getAttribute('data-state'), 'valid', await text(page, 'verify-result'));
    const signature = await value(page, 'signature');
    assert.ok(nodeVerifies(madeKey, signature, message), 'Node does not accept what the page accepted');

    await page.fill('#sign-text', message + ' ');
    assert.equal((await step(page, 'verify', 'verify-result')).state, 'invalid');
    assert.ok(!nodeVerifies(madeKey, signature, message + ' '));

    // The page lists every command with its answer.
    const shown = await text(page, 'exchanges');
    for (const command of ['InitDLL=TPM', 'ExecMethod=setProvider', 'ExecMethod=genECCKey', 'ExecMethod=selectSigner',
      'ExecMethod=sign', 'ExecMethod=getSignature', '||0||0||', signature]) {
      assert.ok(shown.includes(command), 'the page does not show ' + command);
    }

    // What the agent received: this form, no preflight, and the text as typed.
    const signs = agent.requestsWith('Param1', message).filter((r) => r.params.ExecMethod === 'sign');
    assert.equal(signs.length, 1, 'the agent did not receive the text as typed');
    assert.equal(signs[0].method, method);
    assert.equal(signs[0].headers['content-type'], contentType);
    assert.equal(agent.requests().filter((r) => r.method === 'OPTIONS').length, 0, 'a preflight was sent');
    await page.close();
  });
}

test('a key made earlier is chosen again in a new session; without a key the page says why', async () => {
  const first = await openDemo('text');
  await first.fill('#key-name', 'kept-key');
  await expectOk(first, 'tpm-genkey', 'tpm-status');
  const madeKey = await value(first, 'public-key');
  await first.close();

  const page = await openDemo('form');
  await page.fill('#key-name', 'kept-key');
  await expectOk(page, 'tpm-select', 'tpm-status');
  assert.equal(await value(page, 'public-key'), madeKey);
  await page.fill('#sign-text', 'signed in a second session');
  assert.equal((await step(page, 'tpm-sign', 'verify-result')).state, 'valid');

  // Without a chosen key the agent refuses to sign: the English message and the error's code.
  await expectOk(page, 'tpm-open', 'tpm-status');
  const refused = await step(page, 'tpm-sign', 'tpm-status');
  assert.equal(refused.state, 'error');
  assert.match(refused.text, /^sign failed with code 2005: No key chosen: make a key or choose one first\./);
  assert.equal(await page.locator('#tpm-status .code').textContent(), 'COMPONENT_FAILURE');
  await page.close();
});

test('the demo page in an opaque origin ("null") loads the library, finds the agent, and is not approved', async () => {
  const page = await browser.newPage();
  await page.goto(pages.origin + '/sandboxed.html?port=' + agent.configuredPort);
  assert.equal(await page.evaluate(() => self.origin), 'null');
  await expectOk(page, 'find-agent', 'agent-status');
  // Only a user can approve an opaque origin, and this agent has no desktop to ask on.
  const refused = await step(page, 'tpm-open', 'tpm-status');
  assert.equal(refused.state, 'error');
  assert.ok(refused.text.startsWith('The agent runs without a desktop to ask the user, and this site is not approved ' +
    'in its installation.'), refused.text);
  assert.equal(await page.locator('#tpm-status .code').textContent(), 'SITE_NOT_APPROVED');
  assert.ok(refused.text.includes('The agent said: 沒有桌面可詢問使用者, 此網站未經允許'), refused.text);
  const opened = agent.requestsWith('InitDLL', 'TPM').filter((r) => r.headers.origin === 'null');
  assert.equal(opened.length, 1);
  await page.close();
});

// Signatures whose r or s is shorter than 32 bytes, or needs a 0x00 in front, are the ones a
// careless conversion gets wrong. Node makes them; Node also checks the raw form the page makes.
function signatureCases() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const cases = {};
  for (let i = 0; i < 20000 && !(cases.padded && cases.short); ++i) {
    const data = Buffer.from('case ' + i);
    const der = crypto.sign('sha256', data, { key: privateKey, dsaEncoding: 'der' });
    // SEQUENCE { INTEGER r, INTEGER s }, all lengths in short form.
    const rLength = der[3];
    const sLength = der[5 + rLength];
    const entry = { der: der.toString('base64'), data };
    if (rLength === 33 || sLength === 33) cases.padded ??= entry;
    if (rLength < 32 || sLength < 32) cases.short ??= entry;
  }
  const rawVerifies = (entry, rawHex) => crypto.verify('sha256', entry.data,
    { key: publicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(rawHex, 'hex'));
  return { ...cases, rawVerifies };
}

test('the library turns DER signatures into raw r||s and refuses malformed ones', async () => {
  const cases = signatureCases();
  assert.ok(cases.padded && cases.short, 'no signature with a padded and a short number was found');
  const short = Buffer.from(cases.short.der, 'base64');
  const page = await openDemo('text');
  const results = await page.evaluate(async (list) => {
    const { base64ToBytes, derSignatureToRaw } = await import('/lumivane-agent/index.js');
    return list.map((der) => {
      try {
        return Array.from(derSignatureToRaw(base64ToBytes(der)), (b) => b.toString(16).padStart(2, '0')).join('');
      } catch (error) {
        return 'error: ' + error.message;
      }
    });
  }, [cases.padded.der, cases.short.der,
    short.subarray(0, 20).toString('base64'),                                  // cut short
    Buffer.concat([short, Buffer.from([0])]).toString('base64'),              // a byte after the end
    Buffer.from([0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01]).toString('base64'), // not a SEQUENCE
    Buffer.from([0x30, 0x26, 0x02, 0x21, 0x01, ...Buffer.alloc(32, 0xff), 0x02, 0x01, 0x01]).toString('base64'), // r too large
  ]);
  assert.ok(cases.rawVerifies(cases.padded, results[0]), 'padded: ' + results[0]);
  assert.ok(cases.rawVerifies(cases.short, results[1]), 'short: ' + results[1]);
  for (const result of results.slice(2)) assert.match(result, /^error: /);
  await page.close();
});

// The certificate store's other methods are folded away under the store's steps.
const openCapiMethods = (page) => page.locator('#capi details').evaluate((details) => { details.open = true; });

test('the CAPI methods open a session and their calls reach the component library; long results fold', async () => {
  const page = await openDemo('text');
  await openCapiMethods(page);
  assert.match(await expectOk(page, 'capi-open', 'capi-status'), /CAPI session [0-9]+ open/);
  await page.selectOption('#capi-method', 'GetVersion');
  await expectOk(page, 'capi-run', 'capi-status');
  assert.match(await value(page, 'capi-result'), /^code 0, value [0-9]+(\.[0-9]+)+$/);
  // The fixture library answers a text export with its own call, arguments included.
  await page.selectOption('#capi-method', 'CreatePKCS10');
  const subject = 'CN=' + 'Lumivane demo with a long subject '.repeat(4).trim();
  await page.fill('#capi-param1', subject);
  await expectOk(page, 'capi-run', 'capi-status');
  const whole = 'code 0, value CreatePKCS10("' + subject + '", 2048, 1)';
  assert.equal(await value(page, 'capi-result'), whole);
  // Shown folded, whole on demand.
  assert.ok(!(await text(page, 'capi-result')).includes(whole));
  await page.click('#capi-result button:has-text("Show all")');
  assert.ok((await text(page, 'capi-result')).includes(whole));
  const shown = await text(page, 'exchanges');
  assert.ok(shown.includes('InitDLL=CAPI') && shown.includes('ExecMethod=CreatePKCS10'));
  await page.close();
});

test('the token and CAPI sections say when their sessions are served by the test doubles', async () => {
  const page = await openDemo('get');
  await openCapiMethods(page);
  for (const [kind, button, status, note] of [['PKCS11', 'token-open', 'token-status', 'token-double'],
    ['CAPI', 'capi-open', 'capi-status', 'capi-double']]) {
    assert.match(await expectOk(page, button, status), new RegExp(kind + ' session [0-9]+ open'));
    assert.equal(await page.locator('#' + note).getAttribute('data-state'), 'error');
    assert.match(await text(page, note), new RegExp('serves ' + kind + ' sessions with the test double that only echoes its calls'));
  }
  await page.close();
});

test('no agent on the ports: the page shows the diagnosis and the error\'s code', async () => {
  const page = await openDemoPage(browser, pages.origin, await freePort(), 'text');
  const outcome = await step(page, 'find-agent', 'agent-status');
  assert.equal(outcome.state, 'error');
  assert.match(outcome.text, /^The Lumivane agent does not answer on ports [0-9]+-[0-9]+: it is not running, or this browser does not trust its certificate\./);
  assert.equal(await page.locator('#agent-status .code').textContent(), 'AGENT_UNREACHABLE');
  assert.match(outcome.text, /port [0-9]+: no-answer/);
  await page.close();
});

test('server authentication: a challenge, the server\'s answer from lumivane-admin, accepted once', async () => {
  const page = await openDemo('text');
  await expectOk(page, 'auth-challenge', 'auth-status');
  const challenge = await value(page, 'auth-challenge-text');
  assert.match(challenge, /^[0-9A-F]{64}-[0-9]+$/);
  const answered = run(ADMIN, ['answer-challenge', '--folder', agent.folder, challenge]);
  assert.equal(answered.status, 0, answered.output);
  const response = answered.output.trim();
  await page.fill('#auth-response', response);
  assert.match(await expectOk(page, 'auth-verify', 'auth-status'), /^Accepted/);
  assert.equal(await page.inputValue('#auth-response'), '');
  // The same answer again: the challenge is used up.
  await page.fill('#auth-response', response);
  const again = await step(page, 'auth-verify', 'auth-status');
  assert.equal(again.state, 'error');
  assert.match(again.text, /^VerifyServerResponse failed with code 3004: The server's answer to the challenge was not accepted\./);
  // The answer is a secret parameter: it went in a body, and the page lists it as •••.
  assert.ok(!(await text(page, 'exchanges')).includes(response));
  assert.ok(agent.requestsWith('ExecMethod', 'VerifyServerResponse').every((r) => r.method === 'POST'));
  await page.close();
});

test('the agent restarts under the page: the section says so, opens a new session, and signs again', async () => {
  const page = await openDemo('text');
  await page.fill('#key-name', 'restart-demo');
  await expectOk(page, 'tpm-genkey', 'tpm-status');
  const madeKey = await value(page, 'public-key');
  await agent.restart();
  const lost = await step(page, 'tpm-sign', 'tpm-status');
  assert.equal(lost.state, 'error');
  assert.match(lost.text, /^The TPM session has ended \(the agent was restarted or closed it\)\. A new session is open: run the step again \(choose the key again\)\./);
  assert.equal(await page.locator('#tpm-status .code').textContent(), 'SESSION_LOST');
  await expectOk(page, 'tpm-select', 'tpm-status');
  assert.equal(await value(page, 'public-key'), madeKey, 'the key did not survive the restart');
  await page.fill('#sign-text', 'after the restart');
  assert.equal((await step(page, 'tpm-sign', 'verify-result')).state, 'valid');
  await page.close();
});

// Where the screenshots go: the build folder on every run, and docs/ with
// LUMIVANE_UPDATE_SCREENSHOTS=1.
function screenshotFolders() {
  const folders = [path.join(BUILD_DIR, 'screenshots')];
  if (process.env.LUMIVANE_UPDATE_SCREENSHOTS === '1') folders.push(path.join(SOURCE_DIR, 'docs'));
  for (const folder of folders) fs.mkdirSync(folder, { recursive: true });
  return folders;
}

// The agent's side is played by the test here: InitDLL is held as the agent holds it while its
// dialog asks the user to approve the site, then answered as when the user refuses.
test('while the user is asked to approve the site the page says so; the refusal shows its code and the agent\'s words', async () => {
  const page = await openDemo('text');
  await page.setViewportSize({ width: 1100, height: 700 });
  let answer;
  const answered = new Promise((resolve) => { answer = resolve; });
  let held = 0;
  await page.route((url) => url.port === String(agent.port) && url.pathname === '/VESK', async (route) => {
    if (!(route.request().postData() || '').startsWith('InitDLL=')) return route.continue();
    held += 1;
    await answered;
    return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', headers: {
      'Access-Control-Allow-Origin': pages.origin }, body: '||-1||使用者不允許此網站使用本機的安控元件||' });
  });
  await page.click('#tpm-open');
  await page.waitForFunction(() => !document.getElementById('approval').hidden);
  assert.match(await text(page, 'approval'),
    new RegExp('^Waiting for your approval in the Lumivane dialog: allow ' + pages.origin + ' to use the agent'));
  assert.equal(held, 1);
  for (const folder of screenshotFolders()) await page.locator('#connection').screenshot({ path: path.join(folder, 'demo-approval.png') });
  answer();
  await page.waitForFunction(() => !document.getElementById('tpm-open').disabled);
  assert.equal(await page.locator('#approval').isHidden(), true);
  const status = await page.locator('#tpm-status').textContent();
  assert.equal(await page.locator('#tpm-status').getAttribute('data-state'), 'error');
  assert.ok(status.startsWith('The user has not allowed this site to use the Lumivane agent.'), status);
  assert.equal(await page.locator('#tpm-status .code').textContent(), 'SITE_NOT_APPROVED');
  assert.ok(status.includes('The agent said: 使用者不允許此網站使用本機的安控元件'), status);
  await page.close();
});

// The screenshots in docs/ come from here: the page after a device signature, and an error shown.
// They are written to the build folder on every run, and to docs/ with LUMIVANE_UPDATE_SCREENSHOTS=1.
test('screenshots of the demo page', async () => {
  const page = await openDemo('text');
  await page.setViewportSize({ width: 1100, height: 900 });
  await page.fill('#key-name', 'screenshot-key');
  for (const button of ['find-agent', 'tpm-genkey']) await expectOk(page, button, button === 'find-agent' ? 'agent-status' : 'tpm-status');
  assert.equal((await step(page, 'tpm-sign', 'verify-result')).state, 'valid');
  // An error as the page shows it: a wrong answer to a server-authentication challenge.
  await expectOk(page, 'auth-challenge', 'auth-status');
  await page.fill('#auth-response', '0'.repeat(64));
  assert.equal((await step(page, 'auth-verify', 'auth-status')).state, 'error');
  for (const folder of screenshotFolders()) {
    await page.locator('#tpm').screenshot({ path: path.join(folder, 'demo-device-key.png') });
    await page.screenshot({ path: path.join(folder, 'demo-page.png'), fullPage: true });
    const png = fs.readFileSync(path.join(folder, 'demo-page.png'));
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
  }
  await page.close();
});
