// The demo page: buttons to agent commands, answers to what the page shows.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  // The value that setProvider, genECCKey, selectSigner and sign answer (their code is always 0).
  const KEY_RESULTS = {
    0: 'done',
    1001: 'the platform TPM provider is not enabled in this installation',
    1002: 'unknown provider choice',
    1003: 'out of memory',
    2001: 'the signature could not be encoded',
    2003: 'the key provider is not available',
    2004: 'the key could not be made (or an old key of that name could not be removed)',
    2005: 'no key: make a key or choose one first',
    2006: 'the text could not be digested',
    4001: 'the public key could not be encoded',
  };

  const state = {
    agent: null, tpmToken: null, capiToken: null, pkcs11Token: null, storeToken: null, publicKey: '', signature: '',
  };

  // SelectCert is tried from index 0 up to this many certificates when the token is listed.
  const MAX_TOKEN_CERTIFICATES = 32;

  function setStatus(id, text, kind) {
    const element = $(id);
    element.textContent = text;
    element.dataset.state = kind;
  }

  function showExchange(exchange) {
    const item = document.createElement('li');
    const request = document.createElement('div');
    request.textContent = '\u2192 ' + exchange.method + ' ' + exchange.url +
      (exchange.body === null ? '' : '   body: ' + exchange.body);
    const answer = document.createElement('div');
    if (exchange.error) {
      answer.className = 'failed';
      answer.textContent = '\u2717 ' + exchange.error;
    } else {
      answer.className = 'answer';
      answer.textContent = '\u2190 ' + (exchange.text === '' ? '(empty answer)' : exchange.text);
    }
    item.append(request, answer);
    $('exchanges').append(item);
    item.scrollIntoView({ block: 'nearest' });
  }

  // What a page can tell about a failed search. The browser does not say why a fetch failed;
  // the usual reasons are listed, with the Local Network Access permission where the browser
  // knows it.
  async function notFoundText(error) {
    const lines = [error.message + '.'];
    for (const attempt of error.attempts || []) lines.push('port ' + attempt.port + ': ' + attempt.reason);
    lines.push('Is the agent running? Does this browser trust its certificate?');
    try {
      const permission = await navigator.permissions.query({ name: 'loopback-network' });
      if (permission.state !== 'granted') {
        lines.push('This site may not reach programs on this computer yet (Local Network Access: ' +
          permission.state + '): allow it in the site settings.');
      }
    } catch (ignored) {
      // A browser without that permission.
    }
    return lines.join('\n');
  }

  async function findAgent() {
    const firstPort = Number($('first-port').value) || LumivaneAgent.FIRST_PORT;
    setStatus('agent-status', 'looking for the agent on ports ' + firstPort + '-' + (firstPort + 2) + '\u2026', 'busy');
    try {
      state.agent = await LumivaneAgent.find({ firstPort, form: $('request-form').value, onExchange: showExchange });
    } catch (error) {
      setStatus('agent-status', await notFoundText(error), 'error');
      throw error;
    }
    setStatus('agent-status', 'agent found at ' + state.agent.base, 'ok');
    return state.agent;
  }

  async function agent() {
    return state.agent || findAgent();
  }

  // A number answer of the key store: the code must be 0, the value is the store's result.
  function keyResult(method, answer) {
    if (!answer || answer.code !== 0) throw new Error(method + ' failed: ' + JSON.stringify(answer));
    const value = Number(answer.value);
    if (value !== 0) throw new Error(method + ' answered ' + value + ': ' + (KEY_RESULTS[value] || 'unknown result'));
    return value;
  }

  async function openTpm() {
    const a = await agent();
    state.tpmToken = await a.openSession('TPM');
    state.publicKey = state.signature = '';
    const provider = $('provider').value;
    keyResult('setProvider', await a.exec(state.tpmToken, 'setProvider', provider));
    setStatus('tpm-status', 'TPM session ' + state.tpmToken + ' open, provider ' + provider, 'ok');
  }

  async function tpmSession() {
    if (state.tpmToken === null) await openTpm();
    return state.tpmToken;
  }

  async function loadPublicKey() {
    const answer = await state.agent.exec(state.tpmToken, 'getPubKey');
    state.publicKey = answer && answer.code === 0 ? answer.value : '';
    $('public-key').textContent = state.publicKey;
    if (!state.publicKey) throw new Error('getPubKey answered no key');
  }

  // genECCKey makes a key (replacing one of the same name); selectSigner chooses the key that
  // sign uses. Both export the key's public part for getPubKey.
  async function useKey(methods, done) {
    const token = await tpmSession();
    const name = $('key-name').value;
    for (const method of methods) keyResult(method, await state.agent.exec(token, method, name));
    await loadPublicKey();
    state.signature = '';
    $('signature').textContent = '';
    setStatus('verify-result', '', '');
    setStatus('tpm-status', done + ' "' + name + '"', 'ok');
  }

  async function sign() {
    const token = await tpmSession();
    keyResult('sign', await state.agent.exec(token, 'sign', $('sign-text').value));
    const answer = await state.agent.exec(token, 'getSignature');
    state.signature = answer && answer.code === 0 ? answer.value : '';
    $('signature').textContent = state.signature;
    if (!state.signature) throw new Error('getSignature answered no signature');
    setStatus('tpm-status', 'signed with "' + $('key-name').value + '"', 'ok');
    await verify();
  }

  async function verify() {
    if (!state.publicKey || !state.signature) throw new Error('sign a text first');
    const valid = await DeviceSignature.verifyDeviceSignature(state.publicKey, state.signature, $('sign-text').value);
    setStatus('verify-result', valid
      ? 'The signature is valid for this text (checked here with WebCrypto).'
      : 'The signature does NOT match this text.', valid ? 'valid' : 'invalid');
  }

  // The project's test doubles answer every text export with their own call (GetErrorMsg answers
  // "GetErrorMsg()"), which a real component library never does.
  async function servedByTestDouble(token) {
    const answer = await state.agent.exec(token, 'GetErrorMsg');
    return Boolean(answer) && answer.code === 0 && answer.value === 'GetErrorMsg()';
  }

  function showTestDouble(id, kind, testDouble) {
    setStatus(id, testDouble
      ? 'This agent serves ' + kind + ' sessions with the test double that only echoes its calls, not with a real ' +
        'component library. Stage the agent with scripts/stage.sh --components (scripts/run.sh does).'
      : '', testDouble ? 'error' : '');
  }

  async function openCapi() {
    state.capiToken = await (await agent()).openSession('CAPI');
    showTestDouble('capi-double', 'CAPI', await servedByTestDouble(state.capiToken));
    setStatus('capi-status', 'CAPI session ' + state.capiToken + ' open', 'ok');
  }

  async function runCapi() {
    if (state.capiToken === null) await openCapi();
    const params = ['capi-param1', 'capi-param2', 'capi-param3'].map((id) => $(id).value);
    while (params.length && params[params.length - 1] === '') params.pop();
    const method = $('capi-method').value;
    const answer = await state.agent.exec(state.capiToken, method, ...params);
    $('capi-result').textContent = answer ? 'code ' + answer.code + ', value ' + answer.value : '(empty answer)';
    setStatus('capi-status', method + ' answered', answer && answer.code === 0 ? 'ok' : 'error');
  }

  function fillCapiParams() {
    const option = $('capi-method').selectedOptions[0];
    const values = (option.dataset.params || '').split('|');
    ['capi-param1', 'capi-param2', 'capi-param3'].forEach((id, i) => { $(id).value = values[i] || ''; });
  }

  // --- Token panel (PKCS11 session) --------------------------------------------------------------

  // A text answer of the token component ('' when there is none).
  async function tokenText(method) {
    const answer = await state.agent.exec(state.pkcs11Token, method);
    return answer && answer.code === 0 ? answer.value : '';
  }

  // A number answer of the token component: 0 is success, anything else its error code, which
  // the component explains through GetErrorMsg of the same session (-1: no such export).
  async function tokenCall(method, ...params) {
    const answer = await state.agent.exec(state.pkcs11Token, method, ...params);
    if (!answer || answer.code !== 0) throw new Error(method + ' was refused: ' + JSON.stringify(answer));
    const value = Number(answer.value);
    if (value === 0) return;
    const message = value === -1 ? 'the component library has no such export' : await tokenText('GetErrorMsg');
    throw new Error(method + ' answered ' + value + (message ? ': ' + message : ''));
  }

  function clearTokenSignature() {
    $('token-signature').textContent = '';
    $('token-signer').textContent = '';
    setStatus('token-verify', '', '');
  }

  async function openToken() {
    state.pkcs11Token = await (await agent()).openSession('PKCS11');
    $('token-cert').replaceChildren();
    clearTokenSignature();
    showTestDouble('token-double', 'PKCS11', await servedByTestDouble(state.pkcs11Token));
    // SlotDetect answers 0 when the component's slot holds a token.
    const detected = await state.agent.exec(state.pkcs11Token, 'SlotDetect');
    if (detected && detected.code === 0 && Number(detected.value) === 0) {
      const serial = await tokenText('GetCardSerial');
      $('token-info').textContent = 'a token is present' + (serial ? ', serial number ' + serial : '');
    } else {
      const reason = await tokenText('GetErrorMsg');
      $('token-info').textContent = 'no token: SlotDetect answered ' + (detected ? detected.value : '(no answer)') +
        (reason ? ': ' + reason : '');
    }
    setStatus('token-status', 'PKCS11 session ' + state.pkcs11Token + ' open', 'ok');
  }

  async function tokenSession() {
    if (state.pkcs11Token === null) await openToken();
    return state.pkcs11Token;
  }

  async function tokenLogin(withDialog) {
    await tokenSession();
    if (withDialog) {
      await tokenCall('LoginUI');
    } else {
      const pin = $('token-pin').value;
      if (!pin) throw new Error('type the PIN first');
      await tokenCall('Login', pin, '');
      $('token-pin').value = '';
    }
    setStatus('token-status', 'logged in', 'ok');
  }

  // Lists the certificates that have a private key: SelectCert(0), SelectCert(1), ... until the
  // component refuses an index, reading each one's subject.
  async function listTokenCertificates() {
    await tokenSession();
    const select = $('token-cert');
    select.replaceChildren();
    for (let index = 0; index < MAX_TOKEN_CERTIFICATES; ++index) {
      const answer = await state.agent.exec(state.pkcs11Token, 'SelectCert', index);
      if (!answer || answer.code !== 0 || Number(answer.value) !== 0) break;
      const option = document.createElement('option');
      option.value = String(index);
      option.textContent = index + ': ' + (await tokenText('GetSelectedCertSubject'));
      select.append(option);
    }
    if (select.options.length === 0) {
      const reason = await tokenText('GetErrorMsg');
      throw new Error('no certificate with a private key' + (reason ? ': ' + reason : '') + ' (log in first?)');
    }
    setStatus('token-status', select.options.length + ' certificate(s) with a private key', 'ok');
  }

  // SelectCert, SignPKCS7 and GetPKCS7Data make the signature; VerifyPKCS7 checks it in the
  // component, and the GetVerified... texts say who signed what.
  async function tokenSign() {
    await tokenSession();
    clearTokenSignature();
    if ($('token-cert').options.length === 0) await listTokenCertificates();
    const text = $('token-text').value;
    await tokenCall('SelectCert', Number($('token-cert').value));
    await tokenCall('SignPKCS7', text);
    const signature = await tokenText('GetPKCS7Data');
    $('token-signature').textContent = signature;
    if (!signature) throw new Error('GetPKCS7Data answered no signature');
    setStatus('token-status', 'signed with ' + (await tokenText('GetSelectedCertSubject')), 'ok');

    const answer = await state.agent.exec(state.pkcs11Token, 'VerifyPKCS7', signature);
    const result = answer && answer.code === 0 ? Number(answer.value) : NaN;
    if (result !== 0) {
      const reason = await tokenText('GetErrorMsg');
      setStatus('token-verify', 'NOT valid: VerifyPKCS7 answered ' + (answer ? answer.value : '(no answer)') +
        (reason ? ': ' + reason : ''), 'invalid');
      return;
    }
    $('token-signer').textContent = await tokenText('GetVerifiedCertSubject');
    const content = await tokenText('GetVerifiedContent');
    // VerifyPKCS7 checks the signature and the content's digest with the certificate inside the
    // signature; whether that signer is trusted is for the page's server to decide.
    setStatus('token-verify', 'valid: VerifyPKCS7 accepts the signature' +
      (content === text ? ', and the signed content is the text above' : '') +
      ' (the signer shown below is not checked against a trusted CA)', 'valid');
  }

  // --- Store panel (CAPI session over the user's NSS database) --------------------------------------

  // A text answer of the store component ('' when there is none).
  async function storeText(method, ...params) {
    const answer = await state.agent.exec(state.storeToken, method, ...params);
    return answer && answer.code === 0 ? answer.value : '';
  }

  // A number answer of the store component: 0 is success, anything else its error code, which
  // GetErrorMsg of the same session explains (-1: no such export).
  async function storeCall(method, ...params) {
    const answer = await state.agent.exec(state.storeToken, method, ...params);
    if (!answer || answer.code !== 0) throw new Error(method + ' was refused: ' + JSON.stringify(answer));
    const value = Number(answer.value);
    if (value === 0) return;
    const message = value === -1 ? 'the component library has no such export' : await storeText('GetErrorMsg');
    throw new Error(method + ' answered ' + value + (message ? ': ' + message : ''));
  }

  function clearStoreSignature() {
    $('store-signature').textContent = '';
    $('store-signer').textContent = '';
    setStatus('store-verify', '', '');
  }

  // The panel has a CAPI session of its own; a test double cannot hold a store.
  async function storeSession() {
    if (state.storeToken !== null) return state.storeToken;
    const token = await (await agent()).openSession('CAPI');
    if (await servedByTestDouble(token)) {
      throw new Error('This agent serves CAPI sessions with the test double, which has no store. ' +
        'Stage the agent with scripts/stage.sh --components (scripts/run.sh does).');
    }
    state.storeToken = token;
    return token;
  }

  // GetIECertCount, then each certificate's subject by index; an option's value is the subject
  // text that SelectSigner looks for.
  async function listStore(chosenSubject) {
    await storeSession();
    const select = $('store-cert');
    select.replaceChildren();
    const answer = await state.agent.exec(state.storeToken, 'GetIECertCount');
    const count = answer && answer.code === 0 ? Number(answer.value) : -1;
    if (!(count >= 0)) {
      const reason = await storeText('GetErrorMsg');
      throw new Error('GetIECertCount answered ' + (answer ? answer.value : '(no answer)') + (reason ? ': ' + reason : ''));
    }
    for (let index = 0; index < count; ++index) {
      const subject = await storeText('GetIECertSubject', index);
      const option = document.createElement('option');
      option.value = subject;
      option.textContent = index + ': ' + subject + ' (until ' + (await storeText('GetIECertNotAfter', index)) + ')';
      option.selected = subject === chosenSubject;
      select.append(option);
    }
    setStatus('store-status', count + ' certificate(s) with a private key in the store', 'ok');
  }

  // ImportPfxToIE stores the key and the certificates; the imported one is then chosen in the list.
  async function importPfx() {
    await storeSession();
    const file = $('store-pfx').value.trim();
    if (!file) throw new Error('type the PFX file\'s path first');
    await storeCall('ImportPfxToIE', file, $('store-password').value, '', 0, 0);
    $('store-password').value = '';
    const subject = await storeText('GetCertSubject');
    await listStore(subject);
    setStatus('store-status', 'imported ' + subject + '; ' + $('store-cert').options.length +
      ' certificate(s) with a private key in the store', 'ok');
  }

  // SelectSigner chooses by the subject text, SignPkcs7 signs the text with the text attached.
  async function storeSign() {
    await storeSession();
    clearStoreSignature();
    if ($('store-cert').options.length === 0) await listStore('');
    if ($('store-cert').options.length === 0) throw new Error('the store has no certificate with a private key');
    const text = $('store-text').value;
    await storeCall('SelectSigner', $('store-cert').value, 0, 0);
    const signer = await storeText('GetCertSubject');
    $('store-signer').textContent = signer;
    const signature = await storeText('SignPkcs7', text, 0);
    if (!signature) {
      const reason = await storeText('GetErrorMsg');
      throw new Error('SignPkcs7 answered no signature' + (reason ? ': ' + reason : ''));
    }
    $('store-signature').textContent = signature;
    setStatus('store-status', 'signed with ' + signer, 'ok');
    // The component makes signatures and does not check them: that is for the page's server.
    setStatus('store-verify', 'signed: the Base64 above is the CMS SignedData of the text; ' +
      'check it with openssl cms -verify as shown below', 'ok');
  }

  // Runs a button's work; a failure shows in that panel's status line.
  function onClick(id, statusId, work) {
    $(id).addEventListener('click', async () => {
      const button = $(id);
      button.disabled = true;
      try {
        await work();
      } catch (error) {
        // findAgent has already said why it failed.
        if (id !== 'find-agent') setStatus(statusId, String(error.message || error), 'error');
      } finally {
        button.disabled = false;
      }
    });
  }

  function readPageOptions() {
    const options = new URLSearchParams(location.search);
    if (options.has('port')) $('first-port').value = options.get('port');
    if (LumivaneAgent.FORMS.includes(options.get('form'))) $('request-form').value = options.get('form');
  }

  readPageOptions();
  fillCapiParams();
  // Another port means another agent; another request form only changes how commands travel.
  $('first-port').addEventListener('change', () => {
    state.agent = null;
    state.tpmToken = state.capiToken = state.pkcs11Token = state.storeToken = null;
  });
  $('request-form').addEventListener('change', () => { if (state.agent) state.agent.form = $('request-form').value; });
  $('capi-method').addEventListener('change', fillCapiParams);
  onClick('find-agent', 'agent-status', findAgent);
  onClick('tpm-open', 'tpm-status', openTpm);
  onClick('tpm-genkey', 'tpm-status', () => useKey(['genECCKey', 'selectSigner'], 'made and chose the key'));
  onClick('tpm-select', 'tpm-status', () => useKey(['selectSigner'], 'chose the key'));
  onClick('tpm-sign', 'tpm-status', sign);
  onClick('verify', 'verify-result', verify);
  onClick('capi-open', 'capi-status', openCapi);
  onClick('capi-run', 'capi-status', runCapi);
  onClick('token-open', 'token-status', openToken);
  onClick('token-login', 'token-status', () => tokenLogin(false));
  onClick('token-login-ui', 'token-status', () => tokenLogin(true));
  onClick('token-certs', 'token-status', listTokenCertificates);
  onClick('token-sign', 'token-status', tokenSign);
  onClick('store-import', 'store-status', importPfx);
  onClick('store-list', 'store-status', () => listStore($('store-cert').value));
  onClick('store-sign', 'store-status', storeSign);
})();
