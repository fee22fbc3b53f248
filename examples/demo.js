// The demo page: each button runs a few calls of the lumivane-agent library and shows what came
// back. Errors are the library's typed errors, shown with their English message and code.
import {
  AgentUnreachable, ComponentFailure, LumivaneError, SessionLost, findAgent, verifyDeviceSignature,
} from './lumivane-agent/index.js';

const $ = (id) => document.getElementById(id);

// Results longer than this are folded, with a button to show them all.
const FOLD_AT = 120;
// SelectCert is tried from index 0 up to this many certificates when the token is listed.
const MAX_TOKEN_CERTIFICATES = 32;
const EXCHANGE_SHOWN = 400;

const state = { agent: null, sessions: {}, version: '', waits: 0 };

// --- Showing things -----------------------------------------------------------------------------

function setStatus(id, text, kind) {
  const element = $(id);
  element.textContent = text;
  element.dataset.state = kind || '';
}

// An error as the page shows it: the English message, the stable code, and what the agent or the
// component said in its own words.
function showError(id, error) {
  const element = $(id);
  element.replaceChildren();
  element.dataset.state = 'error';
  element.append(String(error && error.message ? error.message : error));
  if (error instanceof LumivaneError) {
    const code = document.createElement('span');
    code.className = 'code';
    code.textContent = error.code;
    element.append(code);
    const details = [];
    if (error.agentText) details.push('The agent said: ' + error.agentText);
    if (error instanceof ComponentFailure && error.englishMessage && error.componentMessage) {
      details.push('The component said: ' + error.componentMessage);
    }
    if (error instanceof AgentUnreachable) {
      for (const attempt of error.attempts) details.push('port ' + attempt.port + ': ' + attempt.outcome);
    }
    for (const line of details) {
      const detail = document.createElement('span');
      detail.className = 'detail';
      detail.textContent = line;
      element.append(detail);
    }
  }
}

// A result: the whole value in data-value, shown folded when long, with a copy button.
function showResult(id, value) {
  const element = $(id);
  element.replaceChildren();
  element.dataset.value = value;
  if (value === '') return;
  const text = document.createElement('span');
  text.className = 'text';
  const folded = value.length > FOLD_AT;
  text.textContent = folded ? value.slice(0, FOLD_AT) + '…' : value;
  element.append(text);
  if (folded) {
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.textContent = 'Show all (' + value.length + ' characters)';
    toggle.addEventListener('click', () => {
      const open = toggle.dataset.open !== '1';
      toggle.dataset.open = open ? '1' : '';
      text.textContent = open ? value : value.slice(0, FOLD_AT) + '…';
      toggle.textContent = open ? 'Show less' : 'Show all (' + value.length + ' characters)';
    });
    element.append(toggle);
  }
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.textContent = 'Copy';
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(value);
      copy.textContent = 'Copied';
    } catch {
      copy.textContent = 'Copy failed';
    }
    setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
  });
  element.append(copy);
}

const shorten = (text) => (text.length > EXCHANGE_SHOWN ? text.slice(0, EXCHANGE_SHOWN) + '… (' + text.length + ' characters)' : text);

function showExchange(exchange) {
  const item = document.createElement('li');
  const request = document.createElement('div');
  request.textContent = '\u2192 ' + exchange.httpMethod + ' ' + exchange.url.split('?')[0] + '   ' + shorten(exchange.command);
  const answer = document.createElement('div');
  if (exchange.error) {
    answer.className = 'failed';
    answer.textContent = '\u2717 ' + exchange.error + ' [' + exchange.errorCode + ']';
  } else {
    answer.className = 'answer';
    answer.textContent = '\u2190 ' + (exchange.answer === '' ? '(empty answer)' : shorten(exchange.answer));
  }
  item.append(request, answer);
  $('exchanges').append(item);
}

// While the agent waits for the user: the site's approval at InitDLL, or the confirmation of an
// operation on keys or files.
function showUserWait(event) {
  state.waits += event.waiting ? 1 : -1;
  const banner = $('approval');
  if (state.waits <= 0) {
    state.waits = 0;
    banner.hidden = true;
    banner.dataset.state = '';
    return;
  }
  if (!event.waiting) return;
  banner.hidden = false;
  banner.dataset.state = event.reason;
  banner.textContent = event.reason === 'site-approval'
    ? 'Waiting for your approval in the Lumivane dialog: allow ' + location.origin + ' to use the agent on this computer.'
    : 'Waiting for you to confirm ' + event.method + ' in the Lumivane dialog.';
}

// --- The agent and its sessions -------------------------------------------------------------------

function forgetAgent() {
  state.agent = null;
  state.sessions = {};
  state.version = '';
}

async function connect() {
  const first = Number($('first-port').value) || 46100;
  setStatus('agent-status', 'Looking for the agent on ports ' + first + '-' + (first + 2) + '\u2026', 'busy');
  try {
    state.agent = await findAgent({ ports: [first, first + 1, first + 2], transport: $('request-form').value,
      onExchange: showExchange, onUserWait: showUserWait });
  } catch (error) {
    forgetAgent();
    showError('agent-status', error);
    throw error;
  }
  showAgent();
  return state.agent;
}

function showAgent() {
  setStatus('agent-status', 'Agent found at ' + state.agent.base + (state.version ? ', version ' + state.version : ''), 'ok');
}

async function agent() {
  return state.agent || connect();
}

// The page's session of `kind`, opened at its first use; `setUp` runs on every new one.
async function session(kind, setUp) {
  if (!state.sessions[kind]) {
    const opened = await (await agent()).openSession(kind);
    if (!state.version) {
      state.version = await opened.GetAgentVersion().catch(() => '');
      showAgent();
    }
    if (setUp) await setUp(opened);
    state.sessions[kind] = opened;
  }
  return state.sessions[kind];
}

// The project's test doubles answer every text with their own call (GetErrorMsg answers
// "GetErrorMsg()"), which a real component library never does.
async function servedByTestDouble(opened) {
  const answer = await opened.call('GetErrorMsg');
  return Boolean(answer) && answer.code === 0 && answer.value === 'GetErrorMsg()';
}

function showTestDouble(id, kind, testDouble) {
  setStatus(id, testDouble
    ? 'This agent serves ' + kind + ' sessions with the test double that only echoes its calls, not with a real ' +
      'component library. Stage the agent with scripts/stage.sh --components (scripts/run.sh does).'
    : '', testDouble ? 'error' : '');
}

// --- Device key (TPM) -------------------------------------------------------------------------------

const setUpTpm = async (tpm) => { await tpm.setProvider(Number($('provider').value)); };

async function openTpm() {
  delete state.sessions.TPM;
  const tpm = await session('TPM', setUpTpm);
  showResult('public-key', '');
  showResult('signature', '');
  setStatus('verify-result', '', '');
  setStatus('tpm-status', 'TPM session ' + tpm.token + ' open, provider ' + $('provider').value, 'ok');
}

async function useKey(make) {
  const tpm = await session('TPM', setUpTpm);
  const name = $('key-name').value;
  if (make) await tpm.genECCKey(name);
  await tpm.selectSigner(name);
  showResult('public-key', await tpm.getPubKey());
  showResult('signature', '');
  setStatus('verify-result', '', '');
  setStatus('tpm-status', (make ? 'Made and chose the key "' : 'Chose the key "') + name + '"', 'ok');
}

async function tpmSign() {
  const tpm = await session('TPM', setUpTpm);
  showResult('signature', '');
  await tpm.sign($('sign-text').value);
  showResult('signature', await tpm.getSignature());
  setStatus('tpm-status', 'Signed with "' + $('key-name').value + '"', 'ok');
  await verify();
}

async function verify() {
  const publicKey = $('public-key').dataset.value;
  const signature = $('signature').dataset.value;
  if (!publicKey || !signature) throw new Error('Sign a text first.');
  const valid = await verifyDeviceSignature(publicKey, signature, $('sign-text').value);
  setStatus('verify-result', valid
    ? 'The signature is valid for this text (checked here with WebCrypto).'
    : 'The signature does NOT match this text.', valid ? 'valid' : 'invalid');
}

// --- Certificate store (CAPI) -----------------------------------------------------------------------

async function capiSession() {
  return session('CAPI', async (capi) => showTestDouble('capi-double', 'CAPI', await servedByTestDouble(capi)));
}

// The store's steps need a real component: a test double has no store.
async function storeSession() {
  const capi = await capiSession();
  if ($('capi-double').dataset.state === 'error') {
    throw new Error('This agent serves CAPI sessions with the test double, which has no store. ' +
      'Stage the agent with scripts/stage.sh --components (scripts/run.sh does).');
  }
  return capi;
}

async function openCapi() {
  delete state.sessions.CAPI;
  const capi = await capiSession();
  setStatus('capi-status', 'CAPI session ' + capi.token + ' open', 'ok');
}

// Any method by name: the raw answer is shown.
async function runCapi() {
  const capi = await capiSession();
  const params = ['capi-param1', 'capi-param2', 'capi-param3'].map((id) => $(id).value);
  while (params.length && params[params.length - 1] === '') params.pop();
  const method = $('capi-method').value;
  const answer = await capi.call(method, ...params);
  showResult('capi-result', answer ? 'code ' + answer.code + ', value ' + answer.value : '(empty answer)');
  setStatus('capi-status', method + ' answered', answer && answer.code === 0 ? 'ok' : 'error');
}

function fillCapiParams() {
  const option = $('capi-method').selectedOptions[0];
  const values = (option.dataset.params || '').split('|');
  ['capi-param1', 'capi-param2', 'capi-param3'].forEach((id, i) => { $(id).value = values[i] || ''; });
}

async function listStore(chosenSubject) {
  const capi = await storeSession();
  const select = $('store-cert');
  select.replaceChildren();
  const count = await capi.GetIECertCount();
  for (let index = 0; index < count; ++index) {
    const subject = await capi.GetIECertSubject(index);
    const option = document.createElement('option');
    option.value = subject;
    option.textContent = subject + ' (until ' + (await capi.GetIECertNotAfter(index)) + ')';
    option.selected = subject === chosenSubject;
    select.append(option);
  }
  setStatus('store-status', count + ' certificate(s) with a private key in the store', 'ok');
}

async function importPfx() {
  const capi = await storeSession();
  const file = $('store-pfx').value.trim();
  const password = $('store-password').value;
  $('store-password').value = '';
  if (!file) throw new Error('Type the path of the PFX file first.');
  await capi.ImportPfxToIE(file, password, '', 0);
  const subject = await capi.GetCertSubject();
  await listStore(subject);
  setStatus('store-status', 'Imported ' + subject + '; ' + $('store-cert').options.length +
    ' certificate(s) with a private key in the store', 'ok');
}

async function storeSign() {
  const capi = await storeSession();
  showResult('store-signature', '');
  showResult('store-signer', '');
  setStatus('store-verify', '', '');
  if ($('store-cert').options.length === 0) await listStore('');
  if ($('store-cert').options.length === 0) throw new Error('The store has no certificate with a private key.');
  await capi.SelectSigner($('store-cert').value);
  const signer = await capi.GetCertSubject();
  showResult('store-signer', signer);
  showResult('store-signature', await capi.SignPkcs7($('store-text').value, 0));
  setStatus('store-status', 'Signed with ' + signer, 'ok');
  // The component makes signatures; the page's server checks them (examples/server/verify_cms.py).
  setStatus('store-verify', 'Signed: the Base64 above is the CMS SignedData of the text, for the server to check ' +
    '(examples/server/verify_cms.py).', 'ok');
}

// --- Token (PKCS11) ---------------------------------------------------------------------------------

async function tokenSession() {
  return session('PKCS11', async (pkcs11) => {
    $('token-cert').replaceChildren();
    showTestDouble('token-double', 'PKCS11', await servedByTestDouble(pkcs11));
  });
}

async function openToken() {
  delete state.sessions.PKCS11;
  const pkcs11 = await tokenSession();
  for (const id of ['token-signature', 'token-signer']) showResult(id, '');
  setStatus('token-verify', '', '');
  // SlotDetect answers 0 when the component's slot holds a token.
  try {
    await pkcs11.SlotDetect();
    const serial = await pkcs11.GetCardSerial().catch(() => '');
    showResult('token-info', 'a token is present' + (serial ? ', serial number ' + serial : ''));
  } catch (error) {
    if (!(error instanceof ComponentFailure)) throw error;
    showResult('token-info', 'no token: ' + error.message);
  }
  setStatus('token-status', 'PKCS11 session ' + pkcs11.token + ' open', 'ok');
}

async function tokenLogin(withDialog) {
  const pkcs11 = await tokenSession();
  if (withDialog) {
    await pkcs11.LoginUI();
  } else {
    const pin = $('token-pin').value;
    if (!pin) throw new Error('Type the PIN first.');
    $('token-pin').value = '';
    await pkcs11.Login(pin);
  }
  setStatus('token-status', 'Logged in', 'ok');
}

// SelectCert(0), SelectCert(1), ... until the component refuses an index.
async function listTokenCertificates() {
  const pkcs11 = await tokenSession();
  const select = $('token-cert');
  select.replaceChildren();
  let refusal = null;
  for (let index = 0; index < MAX_TOKEN_CERTIFICATES; ++index) {
    try {
      await pkcs11.SelectCert(index);
    } catch (error) {
      if (!(error instanceof ComponentFailure)) throw error;
      refusal = error;
      break;
    }
    const option = document.createElement('option');
    option.value = String(index);
    option.textContent = index + ': ' + (await pkcs11.GetSelectedCertSubject());
    select.append(option);
  }
  if (select.options.length === 0) {
    throw new Error('No certificate with a private key (log in first?)' + (refusal ? ': ' + refusal.message : ''));
  }
  setStatus('token-status', select.options.length + ' certificate(s) with a private key', 'ok');
}

async function tokenSign() {
  const pkcs11 = await tokenSession();
  for (const id of ['token-signature', 'token-signer']) showResult(id, '');
  setStatus('token-verify', '', '');
  if ($('token-cert').options.length === 0) await listTokenCertificates();
  const text = $('token-text').value;
  await pkcs11.SelectCert(Number($('token-cert').value));
  await pkcs11.SignPKCS7(text);
  const signature = await pkcs11.GetPKCS7Data();
  showResult('token-signature', signature);
  setStatus('token-status', 'Signed with ' + (await pkcs11.GetSelectedCertSubject()), 'ok');
  try {
    await pkcs11.VerifyPKCS7(signature);
  } catch (error) {
    if (!(error instanceof ComponentFailure)) throw error;
    setStatus('token-verify', 'NOT valid: ' + error.message, 'invalid');
    return;
  }
  showResult('token-signer', await pkcs11.GetVerifiedCertSubject());
  const content = await pkcs11.GetVerifiedContent().catch(() => '');
  // VerifyPKCS7 checks the signature and the content's digest with the certificate inside the
  // signature; whether that signer is trusted is for the page's server to decide.
  setStatus('token-verify', 'valid: VerifyPKCS7 accepts the signature' +
    (content === text ? ', and the signed content is the text above' : '') +
    ' (the signer shown is not checked against a trusted CA here)', 'valid');
}

// --- Server authentication --------------------------------------------------------------------------

// Any open session will do; a TPM session needs no component library.
async function anySession() {
  return state.sessions.PKCS11 || state.sessions.CAPI || session('TPM', setUpTpm);
}

async function authChallenge() {
  const opened = await anySession();
  const challenge = await opened.GetServerAuth();
  showResult('auth-challenge-text', challenge);
  $('auth-command').textContent = 'Your server answers it, for example: python3 examples/server/server_auth.py ' +
    '--code SERVER_AUTH_CODE ' + challenge + '   (or, on this computer: lumivane-admin answer-challenge ' +
    '--folder PROGRAM_FOLDER ' + challenge + ')';
  setStatus('auth-status', 'Challenge issued by the ' + opened.kind + ' session ' + opened.token, 'ok');
}

async function authVerify() {
  const opened = await anySession();
  const response = $('auth-response').value.trim();
  $('auth-response').value = '';
  if (!response) throw new Error('Paste the server\'s answer first.');
  await opened.VerifyServerResponse(response);
  setStatus('auth-status', 'Accepted: the server holds this installation\'s server-authentication code.', 'ok');
}

// --- Buttons ------------------------------------------------------------------------------------------

// The sections' steps after a lost session: a new one is opened at once and set up as the section
// sets up new sessions, and the page says so; the user runs the step again.
async function recover(error) {
  const kind = error.session && error.session.kind;
  if (!kind) return;
  delete state.sessions[kind];
  const setUp = { TPM: setUpTpm }[kind];
  await session(kind, setUp);
}

function onClick(id, statusId, work) {
  $(id).addEventListener('click', async () => {
    const button = $(id);
    button.disabled = true;
    try {
      await work();
    } catch (error) {
      if (id === 'find-agent') return;  // connect() has shown it
      if (error instanceof SessionLost) {
        try {
          await recover(error);
          showError(statusId, Object.assign(error, { message: error.message.replace(/; reopen it.*$/,
            '. A new session is open: run the step again' + (error.session.kind === 'TPM' ? ' (choose the key again).' : '.')) }));
        } catch (again) {
          showError(statusId, again);
        }
        return;
      }
      if (error instanceof AgentUnreachable) forgetAgent();
      showError(statusId, error);
    } finally {
      button.disabled = false;
    }
  });
}

function readPageOptions() {
  const options = new URLSearchParams(location.search);
  if (options.has('port')) $('first-port').value = options.get('port');
  const transport = options.get('transport') || options.get('form');
  if (['text', 'form', 'get'].includes(transport)) $('request-form').value = transport;
}

readPageOptions();
fillCapiParams();
$('first-port').addEventListener('change', forgetAgent);
$('request-form').addEventListener('change', () => { if (state.agent) state.agent.transport = $('request-form').value; });
$('capi-method').addEventListener('change', fillCapiParams);
onClick('find-agent', 'agent-status', connect);
onClick('tpm-open', 'tpm-status', openTpm);
onClick('tpm-genkey', 'tpm-status', () => useKey(true));
onClick('tpm-select', 'tpm-status', () => useKey(false));
onClick('tpm-sign', 'tpm-status', tpmSign);
onClick('verify', 'verify-result', verify);
onClick('capi-open', 'capi-status', openCapi);
onClick('capi-run', 'capi-status', runCapi);
onClick('store-import', 'store-status', importPfx);
onClick('store-list', 'store-status', () => listStore($('store-cert').value));
onClick('store-sign', 'store-status', storeSign);
onClick('token-open', 'token-status', openToken);
onClick('token-login', 'token-status', () => tokenLogin(false));
onClick('token-login-ui', 'token-status', () => tokenLogin(true));
onClick('token-certs', 'token-status', listTokenCertificates);
onClick('token-sign', 'token-status', tokenSign);
onClick('auth-challenge', 'auth-status', authChallenge);
onClick('auth-verify', 'auth-status', authVerify);
