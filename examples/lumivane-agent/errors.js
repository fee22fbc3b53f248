// The errors the library throws. Every one is a LumivaneError with a stable `code` (the same for
// every version of this package) and an English `message`; errors about the agent's own answers
// keep its text in `agentText`.

export class LumivaneError extends Error {
  constructor(code, message, details = {}) {
    super(message);
    this.name = new.target.name;
    this.code = code;
    Object.assign(this, details);
  }
}

// The agent's own refusals (code -1 with a text of its own), by their exact text: the reason a
// program tests, and an English message.
export const AGENT_TEXTS = Object.freeze({
  '沒有找到指定的 DllToken, 無法執行': ['TOKEN_NOT_FOUND',
    'The agent has no such session for this page: it ended, or the agent was restarted.'],
  '沒有指定 DllToken, 無法執行': ['NO_TOKEN', 'The request named no session (DLLToken is missing).'],
  '無效的 DLL 檔名': ['UNKNOWN_KIND', 'The agent has no component of that kind.'],
  '無效的 Function 名稱': ['UNKNOWN_METHOD', "This session's component has no method of that name."],
  '開啟的服務子程序已達上限, 無法建立': ['TOO_MANY_SESSIONS',
    'The agent has as many sessions open as it allows; close some and try again.'],
  '服務子程序執行中, 等候執行的指令已達上限': ['SESSION_BUSY',
    'Too many commands are already waiting for this session; try again once they are done.'],
  'CGI內容錯誤': ['BAD_REQUEST', 'The request named neither InitDLL nor DLLToken.'],
  '驗證 DLL 檔失敗(1)': ['COMPONENT_LIST_INVALID',
    "The agent could not read the signed list of its component files, so it loads no component."],
  '驗證 DLL 檔失敗(2)': ['COMPONENT_FILE_MISSING',
    "The component's library file was not found where the signed list says."],
  '驗證 DLL 檔失敗(3)': ['COMPONENT_FILE_TAMPERED',
    "A component file failed its signature check, so the agent does not load it."],
  '中介程式 CAPI DLL 載入失敗': ['COMPONENT_LOAD_FAILED', 'The certificate store component (CAPI) could not be loaded.'],
  '中介程式 PKCS11 DLL 載入失敗': ['COMPONENT_LOAD_FAILED', 'The token component (PKCS11) could not be loaded.'],
  '中介程式 CARD DLL 載入失敗': ['COMPONENT_LOAD_FAILED', 'The IC card component (CARD) could not be loaded.'],
  '中介程式 ATM OCX 載入失敗': ['COMPONENT_LOAD_FAILED', 'The ATM card component could not be loaded.'],
  '瀏覽器送出的指令沒有 Origin, 不予執行': ['NO_ORIGIN',
    'The browser sent the command without an Origin header, so the agent does not carry it out.'],
  // Site approval: these come as SiteNotApproved.
  '使用者不允許此網站使用本機的安控元件': ['SITE_DENIED', 'The user has not allowed this site to use the Lumivane agent.'],
  '等候使用者允許此網站已逾時': ['APPROVAL_TIMED_OUT',
    'Nobody answered the Lumivane dialog that asks whether this site may use the agent, in time.'],
  '沒有桌面可詢問使用者, 此網站未經允許': ['NO_DESKTOP_TO_ASK',
    'The agent runs without a desktop to ask the user, and this site is not approved in its installation.'],
  '等候使用者回覆的網站已達上限': ['TOO_MANY_SITES_WAITING',
    'Too many sites are already waiting for the user to approve them; try again later.'],
});

const SITE_REASONS = new Set(['SITE_DENIED', 'APPROVAL_TIMED_OUT', 'NO_DESKTOP_TO_ASK', 'TOO_MANY_SITES_WAITING']);

// Texts that components give through GetErrorMsg for the agent's server authentication.
export const COMPONENT_TEXTS = Object.freeze({
  '成功(0)': 'Success.',
  '認證失敗': "The server's answer to the challenge was not accepted.",
  '下單主機不受信任, 認證失敗': 'The server is not trusted: authentication failed.',
});

// The agent refused the request with a text of its own (kept in `agentText`).
export class AgentRefused extends LumivaneError {
  constructor(agentText, { method, kind, reason, message, code = 'AGENT_REFUSED' } = {}) {
    const known = AGENT_TEXTS[agentText];
    super(code, message || (known ? known[1] : 'The agent refused the request: ' + agentText),
      { agentText, reason: reason || (known ? known[0] : 'UNKNOWN'), method, kind });
  }
}

// The page's site is not (or no longer) approved by the user or the installation; `reason` says
// which of SITE_DENIED, APPROVAL_TIMED_OUT, NO_DESKTOP_TO_ASK and TOO_MANY_SITES_WAITING.
export class SiteNotApproved extends AgentRefused {
  constructor(agentText, details = {}) {
    super(agentText, { ...details, code: 'SITE_NOT_APPROVED' });
  }
}

// A session this page had is gone: the agent was restarted, or it ended the session (idle, or
// the site's oldest when it opened too many). `session.reopen()` opens a new one of its kind.
export class SessionLost extends AgentRefused {
  constructor(agentText, { session, method } = {}) {
    super(agentText, {
      method, kind: session && session.kind, code: 'SESSION_LOST', reason: 'TOKEN_NOT_FOUND',
      message: 'The ' + (session ? session.kind + ' ' : '') + 'session has ended (the agent was restarted or ' +
        'closed it); reopen it with session.reopen() and set it up again.',
    });
    this.session = session;
  }
}

// The component (or the device-key store) carried out the call and reported a failure:
// `componentCode` is its result or GetErrorCode, `componentMessage` its GetErrorMsg (or the
// library's English text for the device-key store's results).
export class ComponentFailure extends LumivaneError {
  constructor({ method, kind, value, componentCode, componentMessage }) {
    const english = componentMessage && COMPONENT_TEXTS[componentMessage];
    super('COMPONENT_FAILURE', method + ' failed' + (componentCode !== undefined && componentCode !== null
      ? ' with code ' + componentCode : '') + (componentMessage ? ': ' + (english || componentMessage) : ''),
    { method, kind, value, componentCode, componentMessage, englishMessage: english || undefined });
  }
}

// The agent did not carry out the call and said no more than its row's failed answer (-1, or an
// empty text): the session's component library is not loaded or lacks the method, a file the
// call names was refused by the agent's file rules, or the user declined the confirmation.
export class OperationRefused extends LumivaneError {
  constructor({ method, kind, value }) {
    super('OPERATION_REFUSED', 'The agent did not carry out ' + method + ': the user declined it, a file it names ' +
      'is not allowed, or the ' + kind + ' component cannot do it.', { method, kind, value });
  }
}

// The request was too large for the agent: 413 (a form body over 8 KiB, or any body over the
// installation's limit) or 414 (a request line over 8 KiB). A POST text body (the default) is
// held to neither 8 KiB limit.
export class RequestTooLarge extends LumivaneError {
  constructor({ status, method, bytes }) {
    super('REQUEST_TOO_LARGE', (status === 414
      ? 'The request URL is too large for the agent (HTTP 414): send the command as a POST text body.'
      : 'The request body is too large for the agent (HTTP 413): a form body holds at most 8 KiB, a text ' +
        'body as much as the installation allows.'), { status, method, bytes });
  }
}

// No answer from the agent: it is not running, the browser does not trust its certificate, or the
// browser keeps the page from reaching this computer (Local Network Access). `diagnosis` says which
// is likely and what to do.
export class AgentUnreachable extends LumivaneError {
  constructor({ message, attempts = [], diagnosis, method } = {}) {
    super('AGENT_UNREACHABLE', message || (diagnosis ? diagnosis.message : 'The Lumivane agent does not answer.'),
      { attempts, diagnosis, method });
  }
}

// A call got no answer within its time-out (`timeoutMs`).
export class CallTimedOut extends LumivaneError {
  constructor({ method, timeoutMs }) {
    super('TIMED_OUT', (method || 'The request') + ' got no answer within ' + Math.round(timeoutMs / 1000) + ' s.',
      { method, timeoutMs });
  }
}

// What the agent sent is not an answer of its protocol (another program on its port, or a status
// other than 200).
export class BadAnswer extends LumivaneError {
  constructor({ text, status, method }) {
    super('BAD_ANSWER', 'The answer is not one of the agent\'s' + (status && status !== 200 ? ' (HTTP ' + status + ')' : '') +
      ': ' + String(text).slice(0, 80), { text, status, method });
  }
}

// The error for a -1 answer whose value is a text of the agent's own, or null when it is not one.
export function refusalFor(agentText, { session, method, kind, sessionKnown }) {
  const known = AGENT_TEXTS[agentText];
  if (!known) return null;
  if (known[0] === 'TOKEN_NOT_FOUND' && sessionKnown) return new SessionLost(agentText, { session, method });
  if (SITE_REASONS.has(known[0])) return new SiteNotApproved(agentText, { method, kind });
  return new AgentRefused(agentText, { method, kind });
}
