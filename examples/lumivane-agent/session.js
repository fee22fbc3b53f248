// A component session: the token InitDLL gave, the agent that gave it, and the commands on it.
import { BadAnswer, ComponentFailure, OperationRefused, SessionLost } from './errors.js';

// The device-key store's results (TPM sessions answer them as the value of setProvider,
// genECCKey, selectSigner and sign), and the agent's server-authentication numbers.
export const RESULT_TEXTS = Object.freeze({
  TPM: Object.freeze({
    1001: 'The platform TPM provider is not enabled in this installation.',
    1002: 'Unknown key provider.',
    1003: 'Out of memory.',
    2001: 'The signature could not be encoded.',
    2003: 'The key provider is not available.',
    2004: 'The key could not be made (or an old key of that name could not be removed).',
    2005: 'No key chosen: make a key or choose one first.',
    2006: 'The text could not be digested.',
    4001: 'The public key could not be encoded.',
  }),
  any: Object.freeze({
    3003: 'No authentication code was issued, so the response cannot be trusted.',
    3004: "The server's answer to the challenge was not accepted.",
    3006: 'The agent makes no authentication code.',
  }),
});

export class Session {
  // Made by Agent.openSession; `rows` (the generated table of this kind's methods) come from the
  // subclass.
  constructor(agent, kind, token) {
    this.agent = agent;
    this.kind = kind;
    this.token = token;
    this.lost = false;
  }

  get rows() {
    return this.constructor.rows || {};
  }

  // Runs `method` with `params` and resolves with the parsed answer { code, value }, whatever the
  // code: only the agent's own refusals, a lost session and transport failures throw.
  call(method, ...params) {
    return this.callWith({}, method, ...params);
  }

  // call() with options: { timeoutMs }.
  async callWith(options, method, ...params) {
    if (this.lost) throw new SessionLost('沒有找到指定的 DllToken, 無法執行', { session: this, method });
    const row = this.rows[method];
    while (params.length > 0 && params[params.length - 1] === undefined) params.pop();
    const pairs = [['DLLToken', String(this.token)], ['ExecMethod', method]];
    params.forEach((value, i) => pairs.push(['Param' + (i + 1), value === undefined || value === null ? '' : String(value)]));
    try {
      return await this.agent.send(pairs, {
        method, session: this, kind: this.kind, timeoutMs: options.timeoutMs,
        secretParams: row ? row[3].includes('s') : false, secretAnswer: row ? row[3].includes('a') : false,
        waitsForUser: row ? row[3].includes('u') : false,
      });
    } catch (error) {
      if (error instanceof SessionLost) this.lost = true;
      throw error;
    }
  }

  // What a generated wrapper does: call(), then read the answer as the method's row says.
  // Resolves with the value (a number for number rows) when the method succeeded; throws
  // OperationRefused when the agent did not carry it out, ComponentFailure when the component
  // reports a failure (with GetErrorCode/GetErrorMsg where the kind has them).
  async run(method, params) {
    const row = this.rows[method];
    if (!row) throw new TypeError('a ' + this.kind + ' session has no method ' + method);
    const [result, code, success] = row;
    const answer = await this.call(method, ...params);
    if (!answer) throw new BadAnswer({ text: '', method });
    const value = result === 'number' ? Number(answer.value) : answer.value;
    if (code === 'alwaysMinus1') return value;
    if (answer.code !== 0) throw new OperationRefused({ method, kind: this.kind, value: answer.value });
    const failed =
      success === '0' || success.startsWith('0 (') ? value !== 0 :
      success.endsWith('-1 on failure') ? value === -1 :
      success === 'a non-empty text' ? value === '' :
      success.startsWith('the text 0') ? value !== '0' :
      false;
    if (failed) throw await this.failure(method, value);
    return value;
  }

  // The ComponentFailure for a failed `method` whose answer was `value`.
  async failure(method, value) {
    let componentCode = typeof value === 'number' ? value : (value !== '' && /^-?[0-9]+$/.test(value) ? Number(value) : undefined);
    let componentMessage = (RESULT_TEXTS[this.kind] && RESULT_TEXTS[this.kind][componentCode]) || RESULT_TEXTS.any[componentCode];
    if (!componentMessage) {
      const ask = async (name) => {
        if (!this.rows[name]) return undefined;
        try {
          const answer = await this.call(name);
          return answer && answer.code === 0 ? answer.value : undefined;
        } catch {
          return undefined;
        }
      };
      if (componentCode === undefined) {
        const asked = await ask('GetErrorCode');
        if (asked !== undefined && asked !== '') componentCode = Number(asked);
      }
      componentMessage = (await ask('GetErrorMsg')) || undefined;
    }
    return new ComponentFailure({ method, kind: this.kind, value, componentCode, componentMessage });
  }

  // Opens a new session of the same kind in place of a lost one. The new session starts afresh:
  // set it up again (a provider and key, a log-in, a chosen certificate).
  async reopen() {
    this.token = await this.agent.initDll(this.kind);
    this.lost = false;
    return this;
  }
}
