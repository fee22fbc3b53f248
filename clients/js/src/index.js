// lumivane-agent: a web page's client of the Lumivane agent.
export { parseAnswer } from './answer.js';
export { Agent, DEFAULT_PORTS, DEFAULT_TIMEOUTS, TRANSPORTS, VERSION, diagnose, findAgent } from './agent.js';
export {
  AGENT_TEXTS, AgentRefused, AgentUnreachable, BadAnswer, COMPONENT_TEXTS, CallTimedOut, ComponentFailure,
  LumivaneError, OperationRefused, RequestTooLarge, SessionLost, SiteNotApproved,
} from './errors.js';
export { RESULT_TEXTS, Session } from './session.js';
export * from './methods.js';
export { base64ToBytes, derSignatureToRaw, importDevicePublicKey, signedBytes, verifyDeviceSignature } from './device-signature.js';
