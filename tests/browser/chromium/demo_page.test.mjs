// The demo page of examples/ in a real Chromium against a real agent: the TPM flow in each request
// form, with the signature checked by the page's WebCrypto and again here by Node's crypto, a
// tampered text rejected, a key chosen again in a new session, the page opened as a file, the
// DER-to-raw conversion on signatures with short and padded numbers, the CAPI panel, and the
// token and CAPI panels naming the test doubles.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { Agent, EXAMPLES_DIR, launchChromium, openDemoPage, panelSteps, requirePrerequisites, startPageServer, text,
  trustedHome } from './harness.mjs';

await requirePrerequisites();

let agent;
let pages;
let browser;

before(async () => {
  agent = await new Agent().start();
  pages = await startPageServer();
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
  { form: 'get', method: 'GET', contentType: undefined },
  { form: 'text', method: 'POST', contentType: 'text/plain;charset=UTF-8' },
  { form: 'form', method: 'POST', contentType: 'application/x-www-form-urlencoded;charset=UTF-8' },
];

for (const { form, method, contentType } of FORMS) {
  test(`TPM flow with requests as ${form}: sign, verify in the page, reject a tampered text`, async () => {
    const page = await openDemo(form);
    assert.match(await expectOk(page, 'find-agent', 'agent-status'), new RegExp('https://localhost:' + agent.port));
    await expectOk(page, 'tpm-open', 'tpm-status');
    await page.fill('#key-name', 'demo-' + form);
    await expectOk(page, 'tpm-genkey', 'tpm-status');
    const madeKey = await text(page, 'public-key');
    await expectOk(page, 'tpm-select', 'tpm-status');
    assert.equal(await text(page, 'public-key'), madeKey, 'selectSigner exports the key genECCKey made');

    const message = MESSAGE + ' (' + form + ')';
    await page.fill('#sign-text', message);
    await step(page, 'tpm-sign', 'verify-result');
    assert.equal(await page.locator('#verify-result').getAttribute('data-state'), 'valid', await text(page, 'verify-result'));
    const signature = await text(page, 'signature');
    assert.ok(nodeVerifies(madeKey, signature, message), 'Node does not accept what the page accepted');

    await page.fill('#sign-text', message + ' ');
    assert.equal((await step(page, 'verify', 'verify-result')).state, 'invalid');
    assert.ok(!nodeVerifies(madeKey, signature, message + ' '));

    // The page shows every command with its answer.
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

test('a key made earlier is chosen again in a new session and signs for the same public key', async () => {
  const first = await openDemo('get');
  await first.fill('#key-name', 'kept-key');
  await expectOk(first, 'tpm-genkey', 'tpm-status');
  const madeKey = await text(first, 'public-key');
  await first.close();

  const page = await openDemo('form');
  await page.fill('#key-name', 'kept-key');
  await expectOk(page, 'tpm-select', 'tpm-status');
  assert.equal(await text(page, 'public-key'), madeKey);
  await page.fill('#sign-text', 'signed in a second session');
  assert.equal((await step(page, 'tpm-sign', 'verify-result')).state, 'valid');

  // Without a chosen key the agent refuses to sign, and the page says why.
  await expectOk(page, 'tpm-open', 'tpm-status');
  const refused = await step(page, 'tpm-sign', 'tpm-status');
  assert.equal(refused.state, 'error');
  assert.match(refused.text, /sign answered 2005/);
  await page.close();
});

test('the demo page opened as a file (origin "null") signs and verifies too', async () => {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(EXAMPLES_DIR + '/index.html').href + '?port=' + agent.configuredPort);
  await page.fill('#key-name', 'file-page');
  for (const button of ['find-agent', 'tpm-genkey']) await expectOk(page, button, button === 'find-agent' ? 'agent-status' : 'tpm-status');
  await page.fill('#sign-text', 'from a file');
  assert.equal((await step(page, 'tpm-sign', 'verify-result')).state, 'valid');
  const signs = agent.requestsWith('Param1', 'from a file');
  assert.equal(signs.length, 1);
  assert.equal(signs[0].headers.origin, 'null');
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

test('the page turns DER signatures into raw r||s and refuses malformed ones', async () => {
  const cases = signatureCases();
  assert.ok(cases.padded && cases.short, 'no signature with a padded and a short number was found');
  const short = Buffer.from(cases.short.der, 'base64');
  const page = await openDemo('get');
  const results = await page.evaluate((list) => list.map((der) => {
    try {
      const raw = DeviceSignature.derSignatureToRaw(DeviceSignature.base64ToBytes(der));
      return Array.from(raw, (b) => b.toString(16).padStart(2, '0')).join('');
    } catch (error) {
      return 'error: ' + error.message;
    }
  }), [cases.padded.der, cases.short.der,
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

test('the CAPI panel opens a session and its calls reach the component library', async () => {
  const page = await openDemo('text');
  assert.match(await expectOk(page, 'capi-open', 'capi-status'), /CAPI session [0-9]+ open/);
  await page.selectOption('#capi-method', 'GetVersion');
  await expectOk(page, 'capi-run', 'capi-status');
  assert.match(await text(page, 'capi-result'), /^code 0, value [0-9]+(\.[0-9]+)+$/);
  // The fixture library answers a text export with its own call, arguments included.
  await page.selectOption('#capi-method', 'CreatePKCS10');
  await expectOk(page, 'capi-run', 'capi-status');
  assert.equal(await text(page, 'capi-result'), 'code 0, value CreatePKCS10("CN=Lumivane demo", 2048, 1)');
  const shown = await text(page, 'exchanges');
  assert.ok(shown.includes('InitDLL=CAPI') && shown.includes('ExecMethod=CreatePKCS10'));
  await page.close();
});

test('the token and CAPI panels say when their sessions are served by the test doubles', async () => {
  const page = await openDemo('get');
  for (const [kind, button, status, note] of [['PKCS11', 'token-open', 'token-status', 'token-double'],
    ['CAPI', 'capi-open', 'capi-status', 'capi-double']]) {
    assert.match(await expectOk(page, button, status), new RegExp(kind + ' session [0-9]+ open'));
    assert.equal(await page.locator('#' + note).getAttribute('data-state'), 'error');
    assert.match(await text(page, note), new RegExp('serves ' + kind + ' sessions with the test double that only echoes its calls'));
  }
  await page.close();
});
