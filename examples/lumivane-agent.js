// A page's side of the Lumivane agent: find it on its three ports, send commands, read answers.
// Copy this file as it is; it needs no library.
//
// Every request is one a browser sends without a CORS preflight (the agent's preflight answer
// allows no request headers): a GET with the command in the query string, or a POST whose body
// is the same query string sent as text/plain or as a form. Never add headers of your own.
(function (global) {
  'use strict';

  const FIRST_PORT = 46100;
  const PORT_COUNT = 3;           // the agent takes the first free one of port, port + 1, port + 2
  const PROBE_TIMEOUT_MS = 5000;  // a port held by something else must not stall the search
  const FORMS = ['get', 'text', 'form'];

  // "||code||value||" -> { code, value }; the value may itself hold "||". The empty answer (a
  // request without a command) gives null.
  function parseAnswer(text) {
    if (text === '') return null;
    if (!text.startsWith('||') || !text.endsWith('||') || text.length < 6) {
      throw new Error('not an agent answer: ' + text);
    }
    const inner = text.slice(2, -2);
    const split = inner.indexOf('||');
    if (split < 0) throw new Error('not an agent answer: ' + text);
    const code = Number.parseInt(inner.slice(0, split), 10);
    if (Number.isNaN(code)) throw new Error('not an agent answer: ' + text);
    return { code, value: inner.slice(split + 2) };
  }

  // The request for `params` ([name, value] pairs, in order) in one of the three forms.
  function buildRequest(base, params, form) {
    const query = new URLSearchParams(params).toString();
    const url = base + '/VESK';
    switch (form) {
      case 'get':
        return { method: 'GET', url: query ? url + '?' + query : url, body: null, init: { method: 'GET' } };
      case 'text':
        // A string body goes out as "text/plain;charset=UTF-8": no preflight.
        return { method: 'POST', url, body: query, init: { method: 'POST', body: query } };
      case 'form':
        // URLSearchParams goes out as "application/x-www-form-urlencoded;charset=UTF-8".
        return { method: 'POST', url, body: query, init: { method: 'POST', body: new URLSearchParams(params) } };
      default:
        throw new Error('unknown request form ' + form + ' (use one of ' + FORMS.join(', ') + ')');
    }
  }

  class LumivaneAgent {
    // base: "https://localhost:PORT"; form: "get", "text" or "form"; onExchange(exchange) is
    // told of every request and its answer (or failure), for display.
    constructor(base, { form = 'get', onExchange = () => {} } = {}) {
      if (!FORMS.includes(form)) throw new Error('unknown request form ' + form);
      this.base = base;
      this.form = form;
      this.onExchange = onExchange;
    }

    // Tries firstPort, firstPort + 1 and firstPort + 2 with an empty command, which the agent
    // answers with an empty text/plain body. Resolves with the agent, or rejects with an error
    // whose `attempts` say what each port did.
    static async find({ firstPort = FIRST_PORT, form = 'get', onExchange } = {}) {
      const attempts = [];
      for (let port = firstPort; port < firstPort + PORT_COUNT; ++port) {
        const agent = new LumivaneAgent('https://localhost:' + port, { form, onExchange });
        try {
          const answer = await agent.send([], { timeoutMs: PROBE_TIMEOUT_MS });
          if (answer.text === '' && answer.contentType.startsWith('text/plain')) return agent;
          attempts.push({ port, reason: 'something else answers there' });
        } catch (error) {
          attempts.push({ port, reason: String(error.message || error) });
        }
      }
      const error = new Error('no Lumivane agent on ports ' + firstPort + '-' + (firstPort + PORT_COUNT - 1));
      error.attempts = attempts;
      throw error;
    }

    // Sends one command; resolves with { text, answer, contentType } where answer is
    // parseAnswer(text). A network failure (agent not running, certificate not trusted, request
    // blocked by the browser) rejects with the browser's TypeError.
    async send(params, { timeoutMs } = {}) {
      const request = buildRequest(this.base, params, this.form);
      const init = { ...request.init, cache: 'no-store' };
      if (timeoutMs) init.signal = AbortSignal.timeout(timeoutMs);
      const exchange = { method: request.method, url: request.url, body: request.body };
      try {
        const response = await fetch(request.url, init);
        const text = await response.text();
        if (!response.ok) throw new Error('HTTP status ' + response.status);
        Object.assign(exchange, { status: response.status, text });
        this.onExchange(exchange);
        return { text, answer: parseAnswer(text), contentType: response.headers.get('Content-Type') || '' };
      } catch (error) {
        exchange.error = String(error.message || error);
        this.onExchange(exchange);
        throw error;
      }
    }

    // InitDLL=kind; resolves with the session token.
    async openSession(kind) {
      const { text, answer } = await this.send([['InitDLL', kind]]);
      if (!answer || answer.code !== 0) throw new Error('InitDLL=' + kind + ' was refused: ' + text);
      return answer.value;
    }

    // Runs a method on a session; resolves with { code, value } (null for the empty answer).
    async exec(token, method, ...params) {
      const pairs = [['DLLToken', String(token)], ['ExecMethod', method]];
      params.forEach((value, i) => pairs.push(['Param' + (i + 1), String(value)]));
      return (await this.send(pairs)).answer;
    }
  }

  LumivaneAgent.FIRST_PORT = FIRST_PORT;
  LumivaneAgent.FORMS = FORMS;
  LumivaneAgent.parseAnswer = parseAnswer;
  global.LumivaneAgent = LumivaneAgent;
})(globalThis);
