// Finding the Lumivane agent and talking to it from a web page (or from Node.js 20+ for tests).
// Every request is one a browser sends without a CORS preflight: a POST whose body is the command
// written like a query string, as text/plain (the default) or as a form, or a GET with the command
// in the URL. Secrets never go into a URL: a method whose parameters are secret is always sent
// as a POST body.
import { parseAnswer } from './answer.js';
import {
  AgentRefused, AgentUnreachable, BadAnswer, CallTimedOut, LumivaneError, RequestTooLarge, refusalFor,
} from './errors.js';
import { KINDS, SESSION_CLASSES } from './methods.js';

export const VERSION = '1.0.0';
export const DEFAULT_PORTS = Object.freeze([46100, 46101, 46102]);
export const TRANSPORTS = Object.freeze(['text', 'form', 'get']);
export const DEFAULT_TIMEOUTS = Object.freeze({
  probeMs: 2000,          // each port while searching: a port held by another program must not stall
  callMs: 30000,          // an ordinary command
  userMs: 90000,          // InitDLL, LoginUI and operations the user may have to confirm (the agent waits 60 s)
  userWaitHintMs: 1000,   // after this long, onUserWait tells the page that the user is being asked
});

const SITE_APPROVAL = 'site-approval';

function isLoopbackPage() {
  const where = globalThis.location;
  if (!where) return true;  // not a page: nothing stands between it and loopback
  return where.protocol === 'file:' || ['localhost', '127.0.0.1', '[::1]'].includes(where.hostname) ||
    where.hostname.endsWith('.localhost');
}

// Local Network Access as the browser reports it for this page, or null where it does not.
async function localNetworkAccessState() {
  const permissions = globalThis.navigator && globalThis.navigator.permissions;
  if (!permissions || typeof permissions.query !== 'function') return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return { permission: name, state: (await permissions.query({ name })).state };
    } catch {
      // Not a permission this browser knows.
    }
  }
  return null;
}

// Why no port answered, and what to do: { cause, message, localNetworkAccess }.
export async function diagnose(attempts, ports = DEFAULT_PORTS) {
  const range = ports.length > 1 ? 'ports ' + ports[0] + '-' + ports[ports.length - 1] : 'port ' + ports[0];
  const lna = isLoopbackPage() ? null : await localNetworkAccessState();
  if (lna && lna.state === 'denied') {
    return { cause: 'LOCAL_NETWORK_ACCESS_DENIED', localNetworkAccess: lna.state, message:
      'This browser does not let this site reach programs on this computer (Local Network Access is blocked ' +
      'for it). Allow it in the site\'s settings (the icon left of the address) and reload the page; an ' +
      'administrator can allow the site by policy (LocalNetworkAccessAllowedForUrls).' };
  }
  if (lna && lna.state === 'prompt') {
    return { cause: 'LOCAL_NETWORK_ACCESS_PROMPT', localNetworkAccess: lna.state, message:
      'The browser has to ask whether this site may reach programs on this computer (Local Network Access): ' +
      'allow it when asked and try again. If it did not ask, allow it in the site\'s settings (the icon left ' +
      'of the address). Otherwise the Lumivane agent is not running, or this browser does not trust it.' };
  }
  const other = attempts.filter((attempt) => attempt.outcome === 'other-program').map((attempt) => attempt.port);
  return { cause: 'NOT_RUNNING_OR_NOT_TRUSTED', localNetworkAccess: lna ? lna.state : undefined, message:
    'The Lumivane agent does not answer on ' + range + ': it is not running, or this browser does not trust ' +
    'its certificate. Start the Lumivane agent, then open https://localhost:' + ports[0] + '/ in a new tab: a ' +
    'certificate warning there means the browser does not trust the agent yet (run the agent\'s set-up ' +
    'again, or on Linux for Chromium: lumivane-admin trust-chromium, then restart the browser).' +
    (other.length ? ' Another program answers on port ' + other.join(', ') + '.' : '') };
}

// The request for `pairs` in transport `transport`: { url, init, shown }.
function buildRequest(base, pairs, transport) {
  const body = new URLSearchParams(pairs).toString();
  const url = base + '/VESK';
  if (transport === 'get') return { url: body ? url + '?' + body : url, init: { method: 'GET' }, bytes: 0 };
  // A string body goes out as "text/plain;charset=UTF-8", URLSearchParams as a form: no preflight.
  return {
    url, bytes: body.length,
    init: { method: 'POST', body: transport === 'form' ? new URLSearchParams(pairs) : body },
  };
}

// The command as a page may show it: secret values replaced.
function shownCommand(pairs, secretParams) {
  return pairs.map(([name, value]) => name + '=' + (secretParams && /^Param[0-9]$/.test(name) ? '•••' : value)).join('&');
}

export class Agent {
  // base: "https://localhost:PORT". Options: transport ("text", "form" or "get"), timeouts
  // (see DEFAULT_TIMEOUTS), onExchange(exchange) told of every request and its outcome (secrets
  // left out), onUserWait(event) told when a request waits for the user ({ reason:
  // "site-approval" | "confirmation", kind, method, waiting: true }, and once more with waiting:
  // false when it is answered).
  constructor(base, { transport = 'text', timeouts = {}, onExchange, onUserWait, fetch: fetchFunction } = {}) {
    if (!TRANSPORTS.includes(transport)) throw new TypeError('unknown transport ' + transport + ' (use ' + TRANSPORTS.join(', ') + ')');
    this.base = base;
    this.port = Number(new URL(base).port);
    this.transport = transport;
    this.timeouts = { ...DEFAULT_TIMEOUTS, ...timeouts };
    this.onExchange = onExchange;
    this.onUserWait = onUserWait;
    this.fetch = fetchFunction || ((...args) => globalThis.fetch(...args));
  }

  // Sends one command ([name, value] pairs); resolves with the parsed answer (null for the empty
  // one). Throws the agent's refusals as AgentRefused (SiteNotApproved, SessionLost for a session
  // of this page), and AgentUnreachable, CallTimedOut, RequestTooLarge or BadAnswer.
  async send(pairs, { method, session, kind, timeoutMs, secretParams = false, secretAnswer = false, waitsForUser = false,
    userReason = 'confirmation' } = {}) {
    const transport = secretParams && this.transport === 'get' ? 'text' : this.transport;
    const request = buildRequest(this.base, pairs, transport);
    const limit = timeoutMs || (waitsForUser ? this.timeouts.userMs : this.timeouts.callMs);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), limit);
    let hint;
    let hinted = false;
    if (waitsForUser && this.onUserWait) {
      hint = setTimeout(() => {
        hinted = true;
        this.onUserWait({ reason: userReason, kind, method, waiting: true });
      }, this.timeouts.userWaitHintMs);
    }
    const exchange = {
      httpMethod: request.init.method, url: transport === 'get' ? this.base + '/VESK?' + shownCommand(pairs, secretParams) : request.url,
      command: shownCommand(pairs, secretParams), method, kind, transport,
    };
    const tell = (what) => {
      Object.assign(exchange, what);
      if (this.onExchange) {
        try { this.onExchange(exchange); } catch { /* a display's fault is not the call's */ }
      }
    };
    let response;
    let text;
    try {
      response = await this.fetch(request.url, { ...request.init, cache: 'no-store', signal: controller.signal });
      text = await response.text();
    } catch (error) {
      const failure = controller.signal.aborted
        ? new CallTimedOut({ method: method || 'the request', timeoutMs: limit })
        : new AgentUnreachable({ method, message: 'The Lumivane agent at ' + this.base + ' did not answer (' +
            (error && error.message ? error.message : String(error)) + '): it may have stopped.' });
      tell({ error: failure.message, errorCode: failure.code });
      throw failure;
    } finally {
      clearTimeout(timer);
      if (hint) clearTimeout(hint);
      if (hinted) this.onUserWait({ reason: userReason, kind, method, waiting: false });
    }
    if (response.status === 413 || response.status === 414) {
      const failure = new RequestTooLarge({ status: response.status, method, bytes: request.bytes });
      tell({ status: response.status, error: failure.message, errorCode: failure.code });
      throw failure;
    }
    const answer = response.status === 200 ? parseAnswer(text) : undefined;
    if (answer === undefined) {
      const failure = new BadAnswer({ text, status: response.status, method });
      tell({ status: response.status, error: failure.message, errorCode: failure.code });
      throw failure;
    }
    tell({ status: response.status, answer: secretAnswer && answer && answer.code === 0
      ? '||0||•••||' : text });
    if (answer && answer.code === -1) {
      const refused = refusalFor(answer.value, { session, method, kind, sessionKnown: Boolean(session) });
      if (refused) throw refused;
    }
    return answer;
  }

  // InitDLL: resolves with the new session's token. It waits for the user while the site is
  // not yet approved (onUserWait is told: "site-approval").
  async initDll(kind) {
    const answer = await this.send([['InitDLL', kind]], { method: 'InitDLL', kind, waitsForUser: true, userReason: SITE_APPROVAL });
    if (!answer) throw new BadAnswer({ text: '', method: 'InitDLL' });
    if (answer.code !== 0) throw new AgentRefused(answer.value, { method: 'InitDLL', kind });
    return answer.value;
  }

  // Opens a session of `kind` (CAPI, PKCS11, CARD, ATM or TPM): a session object with a wrapper
  // for each of the kind's methods.
  async openSession(kind) {
    if (!KINDS.includes(kind)) throw new TypeError('unknown kind ' + kind + ' (use one of ' + KINDS.join(', ') + ')');
    const token = await this.initDll(kind);
    return new SESSION_CLASSES[kind](this, kind, token);
  }

  // The agent's version (GetAgentVersion) on `session`, or on a TPM session opened for it, and
  // whether this library was made for it (the same major version).
  async version(session) {
    const on = session || await this.openSession('TPM');
    const version = await on.GetAgentVersion();
    return { version, library: VERSION, compatible: version.split('.')[0] === VERSION.split('.')[0] };
  }
}

// Looks for the agent on its ports, in order (the agent serves on the first of them that was
// free), with an empty request, which the agent answers with an empty text/plain body. Resolves
// with an Agent (its `attempts` say what each port tried did); when none answers, throws
// AgentUnreachable whose `diagnosis` says the likely cause and what to do. Options: ports, host
// ("localhost"), scheme ("https"), and the Agent's options.
export async function findAgent({ ports = DEFAULT_PORTS, host = 'localhost', scheme = 'https', ...options } = {}) {
  const attempts = [];
  for (const port of ports) {
    const agent = new Agent(scheme + '://' + host + ':' + port, options);
    try {
      const answer = await agent.send([], { timeoutMs: agent.timeouts.probeMs });
      if (answer === null) {
        attempts.push({ port, outcome: 'agent' });
        agent.attempts = attempts;
        return agent;
      }
      attempts.push({ port, outcome: 'other-program' });
    } catch (error) {
      attempts.push({ port, outcome: error instanceof CallTimedOut ? 'timed-out' :
        error instanceof LumivaneError && error.code === 'BAD_ANSWER' ? 'other-program' : 'no-answer', detail: error.message });
    }
  }
  const diagnosis = await diagnose(attempts, ports);
  throw new AgentUnreachable({ attempts, diagnosis });
}
