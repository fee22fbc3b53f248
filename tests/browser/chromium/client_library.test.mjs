// The lumivane-agent package (clients/js) as a page loads it: an ES module served by a page of
// another origin than the agent's, in a real Chromium, against a real staged agent. The device-key
// flow checked in the page and again here, a 1 MB text signed through a POST text body (a form body
// and a URL that large are RequestTooLarge), the certificate store's wrappers, the agent's own
// refusals as typed errors with its text, and a restart of the agent in the middle of a flow:
// SessionLost, then reopen() and the same key signs again; a site not approved and an operation
// nobody can confirm.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ADMIN, Agent, SOURCE_DIR, launchChromium, requirePrerequisites, run, startPageServer, trustedHome } from './harness.mjs';

await requirePrerequisites();

const PAGE = '<!doctype html><meta charset=utf-8><title>library</title>' +
  '<script type="module">import * as lumivane from "/src/index.js"; window.lumivane = lumivane; window.ready = true;</script>';

let agent;
let strict;     // an agent that, having no desktop, refuses every operation that needs a confirmation
let pages;
let browser;
let page;

const LIBRARY = { staticRoot: path.join(SOURCE_DIR, 'clients/js'), routes: { '/page.html': { body: PAGE } } };

async function libraryPage(origin) {
  const opened = await browser.newPage();
  await opened.goto(origin + '/page.html');
  await opened.waitForFunction(() => window.ready === true);
  return opened;
}

before(async () => {
  agent = await new Agent().start();
  strict = await new Agent({ unattended: false }).start();
  pages = await startPageServer(LIBRARY);
  const home = trustedHome(agent);
  const trusted = run(ADMIN, ['trust-chromium', '--folder', strict.folder], { env: { ...process.env, HOME: home } });
  if (trusted.status !== 0) throw new Error('trust-chromium failed: ' + trusted.output);
  browser = await launchChromium({ home });
  page = await libraryPage(pages.origin);
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await agent?.stop();
  await strict?.stop();
});

// Runs `body` (a function's source, given the library, the agent's first port and `arg`) in the
// page; resolves with what it returns, or with { error: { name, code, ... } } for what it throws.
function inPage(body, arg, { on = page, port = agent.configuredPort } = {}) {
  return on.evaluate(async ([source, port, value]) => {
    const run = new Function('lumivane', 'port', 'arg', 'return (async () => {' + source + '})()');
    try {
      return await run(window.lumivane, port, value);
    } catch (error) {
      return { error: { name: error.name, code: error.code, reason: error.reason, message: error.message,
        agentText: error.agentText, status: error.status, componentCode: error.componentCode } };
    }
  }, [body, port, arg]);
}

const FIND = 'window.agent = window.agent || await lumivane.findAgent({ ports: [port, port + 1, port + 2] });';

function nodeVerifies(publicKey, signature, message) {
  const key = crypto.createPublicKey({ key: Buffer.from(publicKey, 'base64'), format: 'der', type: 'spki' });
  return crypto.verify('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'der' }, Buffer.from(signature, 'base64'));
}

test('the device-key flow with the typed wrappers, checked in the page and here', async () => {
  const message = 'Pay 100 € to 陳小明 & co.\n1+1=2 || 50% 😀';
  const result = await inPage(FIND + `
    const tpm = await window.agent.openSession('TPM');
    window.tpm = tpm;
    const provider = await tpm.setProvider(1);
    await tpm.genECCKey('library-key');
    await tpm.selectSigner('library-key');
    const publicKey = await tpm.getPubKey();
    await tpm.sign(arg);
    const signature = await tpm.getSignature();
    return { port: window.agent.port, attempts: window.agent.attempts, provider, publicKey, signature,
      valid: await lumivane.verifyDeviceSignature(publicKey, signature, arg), version: await window.agent.version(tpm) };`, message);
  assert.equal(result.error, undefined, JSON.stringify(result.error));
  assert.equal(result.port, agent.port);
  assert.equal(result.provider, 0);
  assert.equal(result.valid, true);
  assert.ok(nodeVerifies(result.publicKey, result.signature, message));
  assert.equal(result.version.compatible, true, JSON.stringify(result.version));
  // The page's origin, a POST text body, no preflight.
  const signs = agent.requestsWith('Param1', message);
  assert.deepEqual(signs.map((r) => [r.method, r.headers['content-type'], r.headers.origin]),
    [['POST', 'text/plain;charset=UTF-8', pages.origin]]);
  assert.equal(agent.requests().filter((r) => r.method === 'OPTIONS').length, 0);
});

test('a 1 MB text is signed through a POST text body; as a form or in a URL it is RequestTooLarge', async () => {
  // 1 MiB of UTF-8 with multi-byte characters and the characters a query string treats specially.
  const unit = 'Lumivane & co. = 100% + 陳 😀 ||\n';
  const message = unit.repeat(Math.ceil((1 << 20) / Buffer.byteLength(unit)));
  assert.ok(Buffer.byteLength(message) >= 1 << 20, String(Buffer.byteLength(message)));
  const result = await inPage(FIND + `
    await window.tpm.sign(arg);
    const signature = await window.tpm.getSignature();
    const publicKey = await window.tpm.getPubKey();
    const tooLarge = [];
    for (const transport of ['form', 'get']) {
      const agent = new lumivane.Agent(window.agent.base, { transport });
      const tpm = await agent.openSession('TPM');
      try {
        await tpm.call('getDeviceType', arg.slice(0, 20000));
        tooLarge.push('answered');
      } catch (error) {
        tooLarge.push([error.code, error.status]);
      }
    }
    return { signature, publicKey, tooLarge, valid: await lumivane.verifyDeviceSignature(publicKey, signature, arg) };`, message);
  assert.equal(result.error, undefined, JSON.stringify(result.error));
  assert.equal(result.valid, true);
  assert.ok(nodeVerifies(result.publicKey, result.signature, message));
  assert.deepEqual(result.tooLarge, [['REQUEST_TOO_LARGE', 413], ['REQUEST_TOO_LARGE', 414]]);
});

test('the certificate store\'s wrappers reach the component library, "||" in a value kept', async () => {
  const result = await inPage(FIND + `
    const capi = await window.agent.openSession('CAPI');
    return { kind: capi.kind, request: await capi.CreatePKCS10('CN=Library || test', 2048, 1),
      version: await capi.GetVersion(), isCapi: capi instanceof lumivane.CapiSession };`);
  assert.equal(result.error, undefined, JSON.stringify(result.error));
  // The fixture library answers a text export with its own call: "||" in the value is kept.
  assert.equal(result.request, 'CreatePKCS10("CN=Library || test", 2048, 1)');
  assert.equal(result.isCapi, true);
  assert.match(result.version, /^[0-9]+(\.[0-9]+)+$/);
});

test('the agent\'s own refusals are typed errors with its text kept', async () => {
  const CASES = [
    ['await window.agent.initDll("NOPE");', { name: 'AgentRefused', code: 'AGENT_REFUSED', reason: 'UNKNOWN_KIND', agentText: '無效的 DLL 檔名' }],
    ['await window.tpm.call("NoSuchMethod");', { name: 'AgentRefused', code: 'AGENT_REFUSED', reason: 'UNKNOWN_METHOD', agentText: '無效的 Function 名稱' }],
    ['const tpm = await window.agent.openSession("TPM"); await tpm.sign("no key chosen");',
      { name: 'ComponentFailure', code: 'COMPONENT_FAILURE', componentCode: 2005 }],
  ];
  for (const [body, expected] of CASES) {
    const { error } = await inPage(FIND + body);
    assert.ok(error, body);
    for (const [name, value] of Object.entries(expected)) assert.equal(error[name], value, body + ': ' + name);
    assert.match(error.message, /^[\x20-\x7e]+$/, 'not an English message: ' + error.message);
  }
});

test('the agent restarts in the middle of a flow: SessionLost, then reopen() and the same key signs', async () => {
  const opened = await inPage(FIND + `
    const tpm = await window.agent.openSession('TPM');
    window.flow = tpm;
    await tpm.setProvider(1);
    await tpm.genECCKey('restart-key');
    await tpm.selectSigner('restart-key');
    return { token: tpm.token, publicKey: await tpm.getPubKey() };`);
  assert.equal(opened.error, undefined, JSON.stringify(opened.error));
  await agent.restart();

  const lost = await inPage(`
    try {
      await window.flow.sign('after the restart');
      return { signed: true };
    } catch (error) {
      return { code: error.code, isLost: error instanceof lumivane.SessionLost, same: error.session === window.flow,
        lost: window.flow.lost, message: error.message };
    }`);
  assert.deepEqual([lost.code, lost.isLost, lost.same, lost.lost], ['SESSION_LOST', true, true, true], JSON.stringify(lost));
  assert.match(lost.message, /reopen\(\)/);

  const message = 'signed after the restart';
  const again = await inPage(`
    const tpm = await window.flow.reopen();
    await tpm.setProvider(1);
    await tpm.selectSigner('restart-key');
    await tpm.sign(arg);
    return { token: tpm.token, publicKey: await tpm.getPubKey(), signature: await tpm.getSignature() };`, message);
  assert.equal(again.error, undefined, JSON.stringify(again.error));
  assert.equal(again.publicKey, opened.publicKey, 'the key did not survive the restart');
  assert.ok(nodeVerifies(again.publicKey, again.signature, message));
});

test('a site the installation does not approve gets SiteNotApproved; an operation nobody confirms, OperationRefused', async () => {
  // Another origin than the approved page server's: the agent has no desktop to ask the user on.
  const other = await startPageServer({ ...LIBRARY, port: 0 });
  try {
    const unapproved = await libraryPage(other.origin);
    const { error } = await inPage(FIND + 'await window.agent.openSession("TPM");', undefined, { on: unapproved });
    assert.deepEqual([error.name, error.code, error.reason, error.agentText],
      ['SiteNotApproved', 'SITE_NOT_APPROVED', 'NO_DESKTOP_TO_ASK', '沒有桌面可詢問使用者, 此網站未經允許']);
    assert.equal(error.message, 'The agent runs without a desktop to ask the user, and this site is not approved in its installation.');
    await unapproved.close();
  } finally {
    await other.close();
  }

  // An approved site, on an agent that refuses what it cannot ask the user to confirm: CreatePKCS10
  // makes a key in the store. The row's failed form, with no text of the agent's own.
  const refused = await inPage(`
    const agent = await lumivane.findAgent({ ports: [port] });
    const capi = await agent.openSession('CAPI');
    try {
      await capi.CreatePKCS10('CN=nobody confirms', 2048, 0);
      return { done: true };
    } catch (error) {
      return { name: error.name, code: error.code, method: error.method, value: error.value,
        version: await capi.GetVersion() };
    }`, undefined, { port: strict.configuredPort });
  assert.deepEqual([refused.name, refused.code, refused.method, refused.value],
    ['OperationRefused', 'OPERATION_REFUSED', 'CreatePKCS10', ''], JSON.stringify(refused));
  assert.match(refused.version, /^[0-9]+(\.[0-9]+)+$/, 'the session stays usable');
});
