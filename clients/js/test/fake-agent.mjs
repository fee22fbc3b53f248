// A stand-in for the agent over plain HTTP on 127.0.0.1: it opens sessions, answers each method
// from a script, records every request, and can be restarted (its sessions are then gone).
import http from 'node:http';

export const TOKEN_NOT_FOUND = '沒有找到指定的 DllToken, 無法執行';

export class FakeAgent {
  // script: { [method]: answer text | (params, session) => answer text | { status, body, delayMs } }
  constructor(script = {}) {
    this.script = script;
    this.requests = [];
    this.sessions = new Map();
    this.nextToken = 1000;
    this.initDll = () => null;  // may return an answer in place of a new session
    this.server = http.createServer((request, response) => this.answer(request, response));
  }

  async start(port = 0) {
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // The agent ended: every session it had is gone.
  restart() {
    this.sessions.clear();
  }

  async answer(request, response) {
    let body = '';
    for await (const chunk of request) body += chunk;
    const url = new URL(request.url, 'http://127.0.0.1');
    const params = Object.fromEntries(url.search ? url.searchParams : new URLSearchParams(body));
    this.requests.push({ method: request.method, contentType: request.headers['content-type'], query: url.search, body, params });
    let outcome = this.outcome(params);
    if (typeof outcome === 'string') outcome = { body: outcome };
    if (outcome.delayMs) await new Promise((resolve) => setTimeout(resolve, outcome.delayMs));
    if (response.destroyed) return;
    response.writeHead(outcome.status || 200, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end(outcome.body);
  }

  outcome(params) {
    if (params.InitDLL) {
      const instead = this.initDll(params.InitDLL);
      if (instead) return instead;
      const token = String(this.nextToken++);
      this.sessions.set(token, { kind: params.InitDLL });
      return '||0||' + token + '||';
    }
    if (!params.DLLToken && !params.ExecMethod) return '';
    const session = this.sessions.get(params.DLLToken);
    if (!session) return '||-1||' + TOKEN_NOT_FOUND + '||';
    const step = this.script[params.ExecMethod];
    if (step === undefined) return '||-1||無效的 Function 名稱||';
    return typeof step === 'function' ? step(params, session) : step;
  }

  // The requests that ran `method`.
  calls(method) {
    return this.requests.filter((request) => request.params.ExecMethod === method);
  }
}
