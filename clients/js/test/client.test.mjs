// The library against a fake agent (test/fake-agent.mjs): answers parsed with "||" inside values,
// the port search and its diagnosis, the three transports and secrets kept out of URLs and out of
// what a page is shown, every error class, a lost session and its reopening, and time-outs.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import {
  AGENT_TEXTS, Agent, AgentRefused, AgentUnreachable, BadAnswer, CallTimedOut, ComponentFailure, KINDS, LumivaneError,
  OperationRefused, ROWS, RequestTooLarge, SESSION_CLASSES, SessionLost, SiteNotApproved, diagnose, findAgent,
  parseAnswer,
} from '../src/index.js';
import { FakeAgent, TOKEN_NOT_FOUND } from './fake-agent.mjs';

const agentAt = (fake, options = {}) => new Agent('http://127.0.0.1:' + fake.port, options);

async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('answers: the code is up to the second "||", the value everything up to the final "||"', () => {
  const cases = [
    ['||0||4660||', { code: 0, value: '4660' }],
    ['||0||||', { code: 0, value: '' }],
    ['||0||a||b||', { code: 0, value: 'a||b' }],
    ['||0||||x||', { code: 0, value: '||x' }],
    ['||0||x||||', { code: 0, value: 'x||' }],
    ['||0||||||', { code: 0, value: '||' }],
    ['||-1||-1||', { code: -1, value: '-1' }],
    ['||-1||沒有找到指定的 DllToken, 無法執行||', { code: -1, value: TOKEN_NOT_FOUND }],
    ['||0||line\nbreak||', { code: 0, value: 'line\nbreak' }],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseAnswer(text), expected, text);
  for (const text of ['||0||', '|0||x||', '||0||x|', '||x||y||', '||0|x||', 'hello', '||||x||', '|| 0||x||']) {
    assert.equal(parseAnswer(text), undefined, text);
  }
});

describe('finding the agent', () => {
  let fake;
  let other;
  let silent;
  const silentSockets = [];
  before(async () => {
    fake = await new FakeAgent().start();
    other = http.createServer((request, response) => response.end('<html>another program</html>'));
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    // Accepts connections and never answers.
    silent = net.createServer((socket) => silentSockets.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    // The first fetch of a Node process loads its HTTP client, slower than a probe's time-out.
    await fetch('http://127.0.0.1:' + fake.port + '/VESK');
  });
  after(async () => {
    await fake.close();
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
    for (const socket of silentSockets) socket.destroy();
    await new Promise((resolve) => silent.close(resolve));
  });

  test('tries the ports in order and takes the first that answers as the agent does', async () => {
    const ports = [await closedPort(), other.address().port, silent.address().port, fake.port];
    const agent = await findAgent({ ports, host: '127.0.0.1', scheme: 'http', timeouts: { probeMs: 300 } });
    assert.equal(agent.port, fake.port);
    assert.deepEqual(agent.attempts.map((a) => [a.port, a.outcome]), [[ports[0], 'no-answer'], [ports[1], 'other-program'],
      [ports[2], 'timed-out'], [ports[3], 'agent']]);
    // The probe is an empty command.
    assert.deepEqual(fake.requests.at(-1).params, {});
  });

  test('the first port wins when the agent is on it', async () => {
    const agent = await findAgent({ ports: [fake.port, other.address().port], host: '127.0.0.1', scheme: 'http' });
    assert.deepEqual(agent.attempts.map((a) => a.outcome), ['agent']);
  });

  test('no agent: AgentUnreachable with each port and a diagnosis', async () => {
    const ports = [await closedPort(), other.address().port];
    const error = await findAgent({ ports, host: '127.0.0.1', scheme: 'http' }).then(() => null, (e) => e);
    assert.ok(error instanceof AgentUnreachable && error instanceof LumivaneError);
    assert.equal(error.code, 'AGENT_UNREACHABLE');
    assert.deepEqual(error.attempts.map((a) => a.outcome), ['no-answer', 'other-program']);
    assert.equal(error.diagnosis.cause, 'NOT_RUNNING_OR_NOT_TRUSTED');
    assert.match(error.message, /not running, or this browser does not trust/);
    assert.match(error.message, new RegExp('Another program answers on port ' + ports[1]));
  });
});

describe('the diagnosis in a browser', () => {
  const saved = {};
  const page = (href, state) => {
    Object.defineProperty(globalThis, 'location', { value: new URL(href), configurable: true });
    Object.defineProperty(globalThis, 'navigator', {
      configurable: true,
      value: { permissions: { query: async ({ name }) => {
        if (name !== 'loopback-network' || state === undefined) throw new TypeError('unknown permission ' + name);
        return { state };
      } } },
    });
  };
  before(() => {
    for (const name of ['location', 'navigator']) saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
  });
  after(() => {
    for (const [name, descriptor] of Object.entries(saved)) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  });

  const CASES = [
    ['https://bank.example', 'denied', 'LOCAL_NETWORK_ACCESS_DENIED', /blocked/],
    ['https://bank.example', 'prompt', 'LOCAL_NETWORK_ACCESS_PROMPT', /allow it when asked/],
    ['https://bank.example', 'granted', 'NOT_RUNNING_OR_NOT_TRUSTED', /not running/],
    ['https://bank.example', undefined, 'NOT_RUNNING_OR_NOT_TRUSTED', /trust-chromium/],
    // Local Network Access does not apply to pages of this computer, whatever the permission says.
    ['http://127.0.0.1:8000/', 'prompt', 'NOT_RUNNING_OR_NOT_TRUSTED', /https:\/\/localhost:46100\//],
    ['http://localhost:8000/', 'denied', 'NOT_RUNNING_OR_NOT_TRUSTED', /not running/],
  ];
  for (const [href, state, cause, message] of CASES) {
    test(`${href} with loopback-network ${state}: ${cause}`, async () => {
      page(href, state);
      const diagnosis = await diagnose([{ port: 46100, outcome: 'no-answer' }]);
      assert.equal(diagnosis.cause, cause);
      assert.match(diagnosis.message, message);
    });
  }
});

describe('commands', () => {
  let fake;
  before(async () => {
    fake = await new FakeAgent({
      setProvider: '||0||0||',
      genECCKey: '||0||0||',
      selectSigner: (params) => (params.Param1 === 'missing' ? '||0||2005||' : '||0||0||'),
      sign: '||0||0||',
      getSignature: '||0||MEUC||IQ==||',      // a value holding "||"
      getPubKey: '||0||||',
      finalizeAgent: '||-1||-1||',
      Login: (params) => (params.Param1 === '975312' ? '||0||0||' : '||0||160||'),
      GetErrorCode: '||0||160||',
      GetErrorMsg: '||0||CKR_PIN_INCORRECT||',
      SignPkcs7: '||0||||',
      GetIECertCount: '||0||-1||',
      ImportPfxToIE: '||-1||-1||',
      GetCertSubject: '||-1||||',
      VerifyServerResponse: '||0||3004||',
      GetPKCS7Data: '||0||MIIB||',
      GetServerAuth: '||0||ABCD-12||',
    }).start();
  });
  after(() => fake.close());

  test('each transport sends the command as the agent reads it, secrets only in POST bodies', async () => {
    const CASES = [
      ['text', 'POST', 'text/plain;charset=UTF-8'],
      ['form', 'POST', 'application/x-www-form-urlencoded;charset=UTF-8'],
      ['get', 'GET', undefined],
    ];
    const text = 'Pay 100 € & co.\n1+1=2, 50% 😀';
    for (const [transport, httpMethod, contentType] of CASES) {
      const shown = [];
      const agent = agentAt(fake, { transport, onExchange: (exchange) => shown.push({ ...exchange }) });
      const tpm = await agent.openSession('TPM');
      assert.equal(await tpm.sign(text), 0);
      const sent = fake.calls('sign').at(-1);
      assert.equal(sent.method, httpMethod);
      assert.equal(sent.contentType, contentType);
      assert.deepEqual(sent.params, { DLLToken: tpm.token, ExecMethod: 'sign', Param1: text });

      // A PIN travels in a body even when the page asked for GET, and is never shown.
      const pkcs11 = await agent.openSession('PKCS11');
      assert.equal(await pkcs11.Login('975312'), 0);
      const login = fake.calls('Login').at(-1);
      assert.equal(login.method, 'POST');
      assert.equal(login.query, '');
      assert.equal(login.params.Param1, '975312');
      assert.ok(!JSON.stringify(shown).includes('975312'), JSON.stringify(shown));
      assert.ok(shown.some((exchange) => exchange.command.includes('ExecMethod=Login&Param1=•••')));
      assert.ok(shown.some((exchange) => exchange.answer === '||0||MEUC||IQ==||' || exchange.command.includes('ExecMethod=sign')));
    }
  });

  test('wrappers give the value on success and "||" inside a value is kept', async () => {
    const tpm = await agentAt(fake).openSession('TPM');
    assert.equal(await tpm.setProvider(1), 0);
    assert.equal(await tpm.getSignature(), 'MEUC||IQ==');
    assert.equal(await tpm.finalizeAgent(), -1, 'a row whose code is always -1 is not a failure');
    const answer = await tpm.call('getSignature');
    assert.deepEqual(answer, { code: 0, value: 'MEUC||IQ==' });
  });

  test('component failures carry the component\'s code and message', async () => {
    const agent = agentAt(fake);
    const tpm = await agent.openSession('TPM');
    const CASES = [
      // The device-key store's results, explained by the library.
      [() => tpm.selectSigner('missing'), { method: 'selectSigner', componentCode: 2005, componentMessage: /No key chosen/ }],
      [() => tpm.getPubKey(), { method: 'getPubKey', componentCode: undefined, componentMessage: undefined }],
      [() => tpm.VerifyServerResponse('00'), { method: 'VerifyServerResponse', componentCode: 3004, componentMessage: /not accepted/ }],
    ];
    const pkcs11 = await agent.openSession('PKCS11');
    const capi = await agent.openSession('CAPI');
    CASES.push(
      // A number answer: the value is the code, GetErrorMsg the message.
      [() => pkcs11.Login('000000'), { method: 'Login', componentCode: 160, componentMessage: /CKR_PIN_INCORRECT/ }],
      // An empty text: GetErrorCode and GetErrorMsg asked.
      [() => capi.SignPkcs7('text', 0), { method: 'SignPkcs7', componentCode: 160, componentMessage: /CKR_PIN_INCORRECT/ }],
      [() => capi.GetIECertCount(), { method: 'GetIECertCount', componentCode: -1, componentMessage: /CKR_PIN_INCORRECT/ }],
    );
    for (const [call, expected] of CASES) {
      const error = await call().then(() => null, (e) => e);
      assert.ok(error instanceof ComponentFailure, expected.method + ': ' + error);
      assert.equal(error.code, 'COMPONENT_FAILURE');
      assert.equal(error.method, expected.method);
      assert.equal(error.componentCode, expected.componentCode, expected.method);
      if (expected.componentMessage) assert.match(error.componentMessage, expected.componentMessage);
      else assert.equal(error.componentMessage, undefined);
      assert.match(error.message, new RegExp('^' + expected.method + ' failed'));
    }
  });

  test('a row\'s failed form (-1, or -1 with an empty text) is OperationRefused', async () => {
    const capi = await agentAt(fake).openSession('CAPI');
    for (const [call, method, value] of [[() => capi.ImportPfxToIE('/x.pfx', 'secret', '', 0), 'ImportPfxToIE', '-1'],
      [() => capi.GetCertSubject(), 'GetCertSubject', '']]) {
      const error = await call().then(() => null, (e) => e);
      assert.ok(error instanceof OperationRefused, String(error));
      assert.deepEqual([error.code, error.method, error.kind, error.value], ['OPERATION_REFUSED', method, 'CAPI', value]);
      assert.match(error.message, /declined/);
    }
  });

  test('every text of the agent\'s own is a typed refusal with its text kept and an English message', async () => {
    const agent = agentAt(fake);
    const tpm = await agent.openSession('TPM');
    for (const [agentText, [reason, english]] of Object.entries(AGENT_TEXTS)) {
      fake.script.getDeviceType = '||-1||' + agentText + '||';
      const error = await tpm.getDeviceType().then(() => null, (e) => e);
      const expected = reason === 'TOKEN_NOT_FOUND' ? SessionLost
        : ['SITE_DENIED', 'APPROVAL_TIMED_OUT', 'NO_DESKTOP_TO_ASK', 'TOO_MANY_SITES_WAITING'].includes(reason) ? SiteNotApproved
          : AgentRefused;
      assert.equal(error.constructor, expected, agentText);
      assert.ok(error instanceof AgentRefused);
      assert.equal(error.agentText, agentText);
      assert.equal(error.reason, reason);
      assert.match(english, /^[\x20-\x7e]+$/, 'not plain English: ' + english);
      if (expected !== SessionLost) assert.equal(error.message, english);
      tpm.lost = false;
    }
    // The same texts answered to InitDLL: no session of this page is named, so "not found" is
    // a plain refusal, and a site not approved is SiteNotApproved.
    for (const [agentText, expected, code] of [[TOKEN_NOT_FOUND, AgentRefused, 'AGENT_REFUSED'],
      ['使用者不允許此網站使用本機的安控元件', SiteNotApproved, 'SITE_NOT_APPROVED'],
      ['開啟的服務子程序已達上限, 無法建立', AgentRefused, 'AGENT_REFUSED'],
      ['some text the library does not know', AgentRefused, 'AGENT_REFUSED']]) {
      fake.initDll = () => '||-1||' + agentText + '||';
      const error = await agent.openSession('CAPI').then(() => null, (e) => e);
      assert.equal(error.constructor, expected, agentText);
      assert.equal(error.code, code);
      assert.equal(error.agentText, agentText);
    }
    const unknown = await agent.openSession('CAPI').then(() => null, (e) => e);
    assert.equal(unknown.reason, 'UNKNOWN');
    assert.match(unknown.message, /some text the library does not know/);
    fake.initDll = () => null;
  });

  test('413 and 414 are RequestTooLarge, another status or text BadAnswer', async () => {
    const tpm = await agentAt(fake).openSession('TPM');
    for (const [outcome, expected, code] of [[{ status: 413, body: '' }, RequestTooLarge, 'REQUEST_TOO_LARGE'],
      [{ status: 414, body: '' }, RequestTooLarge, 'REQUEST_TOO_LARGE'],
      [{ status: 500, body: '' }, BadAnswer, 'BAD_ANSWER'],
      [{ body: 'not an answer' }, BadAnswer, 'BAD_ANSWER']]) {
      fake.script.getMacAddress = outcome;
      const error = await tpm.getMacAddress().then(() => null, (e) => e);
      assert.ok(error instanceof expected, String(error));
      assert.equal(error.code, code);
      if (expected === RequestTooLarge) {
        assert.equal(error.status, outcome.status);
        assert.match(error.message, outcome.status === 414 ? /POST text body/ : /form body holds at most 8 KiB/);
      }
    }
  });
});

describe('sessions that end', () => {
  let fake;
  before(async () => {
    fake = await new FakeAgent({ setProvider: '||0||0||', getDeviceType: '||0||9||' }).start();
  });
  after(() => fake.close());

  test('a restarted agent: SessionLost, no more requests on the lost token, reopen() opens a new one', async () => {
    const agent = agentAt(fake);
    const tpm = await agent.openSession('TPM');
    const other = await agent.openSession('CAPI');
    assert.equal(await tpm.setProvider(1), 0);
    const before = tpm.token;
    fake.restart();

    const lost = await tpm.setProvider(1).then(() => null, (e) => e);
    assert.ok(lost instanceof SessionLost);
    assert.equal(lost.code, 'SESSION_LOST');
    assert.equal(lost.session, tpm);
    assert.equal(lost.agentText, TOKEN_NOT_FOUND);
    assert.match(lost.message, /session\.reopen\(\)/);
    assert.equal(tpm.lost, true);
    const sent = fake.requests.length;
    assert.ok((await tpm.getDeviceType().then(() => null, (e) => e)) instanceof SessionLost);
    assert.equal(fake.requests.length, sent, 'a lost session still sends');

    assert.equal(await tpm.reopen(), tpm);
    assert.notEqual(tpm.token, before);
    assert.equal(tpm.lost, false);
    assert.equal(await tpm.setProvider(1), 0);
    assert.deepEqual(fake.requests.at(-2).params, { InitDLL: 'TPM' });
    // Another session of the page learns it on its own next call.
    assert.ok((await other.call('GetVersion').then(() => null, (e) => e)) instanceof SessionLost);
  });

  test('an agent that stopped answering: AgentUnreachable', async () => {
    const gone = await new FakeAgent({ getDeviceType: '||0||9||' }).start();
    const tpm = await agentAt(gone).openSession('TPM');
    await gone.close();
    const error = await tpm.getDeviceType().then(() => null, (e) => e);
    assert.ok(error instanceof AgentUnreachable, String(error));
    assert.match(error.message, /did not answer/);
  });
});

describe('time-outs', () => {
  let fake;
  const SLOW = 400;
  before(async () => {
    fake = await new FakeAgent({
      getDeviceType: { body: '||0||9||', delayMs: SLOW },
      sign: { body: '||0||0||', delayMs: SLOW },
    }).start();
  });
  after(() => fake.close());

  test('an ordinary call has the short time-out, one that may wait for the user the long one', async () => {
    const waits = [];
    const agent = agentAt(fake, { timeouts: { callMs: 100, userMs: 5000, userWaitHintMs: 50 },
      onUserWait: (event) => waits.push(event) });
    const tpm = await agent.openSession('TPM');
    const error = await tpm.getDeviceType().then(() => null, (e) => e);
    assert.ok(error instanceof CallTimedOut, String(error));
    assert.deepEqual([error.code, error.method, error.timeoutMs], ['TIMED_OUT', 'getDeviceType', 100]);
    // sign may wait for the user's confirmation: it gets the long time-out, and the page is told.
    assert.equal(await tpm.sign('text'), 0);
    assert.deepEqual(waits.filter((event) => event.method !== 'InitDLL'), [
      { reason: 'confirmation', kind: 'TPM', method: 'sign', waiting: true },
      { reason: 'confirmation', kind: 'TPM', method: 'sign', waiting: false }]);
    // callWith sets one call's time-out.
    assert.deepEqual(await tpm.callWith({ timeoutMs: 5000 }, 'getDeviceType'), { code: 0, value: '9' });
  });

  test('InitDLL waiting for the site\'s approval is told as such', async () => {
    fake.initDll = () => ({ body: '||0||77||', delayMs: SLOW });
    const waits = [];
    const agent = agentAt(fake, { timeouts: { callMs: 100, userWaitHintMs: 50 }, onUserWait: (event) => waits.push(event) });
    const tpm = await agent.openSession('TPM');
    assert.equal(tpm.token, '77');
    assert.deepEqual(waits.map((event) => [event.reason, event.method, event.waiting]),
      [['site-approval', 'InitDLL', true], ['site-approval', 'InitDLL', false]]);
    fake.initDll = () => null;
  });
});

test('every method of every kind has a wrapper that sends its name and parameters in order', async () => {
  const fake = await new FakeAgent().start();
  try {
    const agent = agentAt(fake);
    for (const kind of KINDS) {
      const session = await agent.openSession(kind);
      assert.ok(session instanceof SESSION_CLASSES[kind]);
      for (const [method, [result]] of Object.entries(ROWS[kind])) {
        const wrapper = session[method];
        assert.equal(typeof wrapper, 'function', kind + '.' + method);
        const params = Array.from({ length: wrapper.length }, (_, i) => 'p' + (i + 1));
        fake.script[method] = result === 'number' ? '||0||0||' : '||0||v||';
        await wrapper.apply(session, params).catch(() => {});
        const sent = fake.calls(method).at(-1);
        const expected = { DLLToken: session.token, ExecMethod: method };
        params.forEach((value, i) => { expected['Param' + (i + 1)] = value; });
        assert.deepEqual(sent.params, expected, kind + '.' + method);
      }
    }
    await assert.rejects(agent.openSession('NOPE'), TypeError);
  } finally {
    await fake.close();
  }
});
