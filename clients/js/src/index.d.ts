// Types of lumivane-agent (hand-written; the session classes and their methods are in the
// generated methods.d.ts).
import type { Kind, MethodRow, SessionsByKind } from './methods.js';

export * from './methods.js';

/** One parsed answer "||code||value||". */
export interface Answer {
  code: number;
  value: string;
}

/** { code, value }; null for the empty answer (a request without a command); undefined when the text is not an answer. */
export declare function parseAnswer(text: string): Answer | null | undefined;

export type Transport = 'text' | 'form' | 'get';

export interface Timeouts {
  /** Each port while searching (2000). */
  probeMs: number;
  /** An ordinary command (30000). */
  callMs: number;
  /** InitDLL, LoginUI and operations the user may have to confirm (90000). */
  userMs: number;
  /** After this long a request that may wait for the user is told to onUserWait (1000). */
  userWaitHintMs: number;
}

/** A request and what became of it, for display: secret parameters and answers are left out. */
export interface Exchange {
  httpMethod: 'GET' | 'POST';
  url: string;
  /** The command as name=value pairs, secrets replaced by •••. */
  command: string;
  method?: string;
  kind?: string;
  transport: Transport;
  status?: number;
  /** The answer's text (a secret answer as ||0||•••||). */
  answer?: string;
  error?: string;
  errorCode?: ErrorCode;
}

export interface UserWaitEvent {
  /** site-approval: InitDLL waits for the user to allow this site; confirmation: an operation waits to be confirmed. */
  reason: 'site-approval' | 'confirmation';
  kind?: string;
  method?: string;
  /** true when the wait began (after userWaitHintMs), false when it ended. */
  waiting: boolean;
}

export interface AgentOptions {
  transport?: Transport;
  timeouts?: Partial<Timeouts>;
  onExchange?: (exchange: Exchange) => void;
  onUserWait?: (event: UserWaitEvent) => void;
  /** The fetch to use (default: globalThis.fetch). */
  fetch?: typeof fetch;
}

export interface FindOptions extends AgentOptions {
  /** The ports to try, in order (46100, 46101, 46102). */
  ports?: readonly number[];
  host?: string;
  scheme?: 'https' | 'http';
}

export interface PortAttempt {
  port: number;
  outcome: 'agent' | 'other-program' | 'timed-out' | 'no-answer';
  detail?: string;
}

export interface Diagnosis {
  cause: 'LOCAL_NETWORK_ACCESS_DENIED' | 'LOCAL_NETWORK_ACCESS_PROMPT' | 'NOT_RUNNING_OR_NOT_TRUSTED';
  /** The browser's Local Network Access permission state, where it has one. */
  localNetworkAccess?: PermissionState;
  /** What is likely wrong and what to do, in English. */
  message: string;
}

export interface SendOptions {
  method?: string;
  session?: Session;
  kind?: string;
  timeoutMs?: number;
  secretParams?: boolean;
  secretAnswer?: boolean;
  waitsForUser?: boolean;
  userReason?: UserWaitEvent['reason'];
}

export declare const VERSION: string;
export declare const DEFAULT_PORTS: readonly number[];
export declare const DEFAULT_TIMEOUTS: Readonly<Timeouts>;
export declare const TRANSPORTS: readonly Transport[];

export declare class Agent {
  constructor(base: string, options?: AgentOptions);
  readonly base: string;
  readonly port: number;
  transport: Transport;
  timeouts: Timeouts;
  onExchange?: (exchange: Exchange) => void;
  onUserWait?: (event: UserWaitEvent) => void;
  /** Set by findAgent: what each port tried did. */
  attempts?: PortAttempt[];
  send(pairs: [string, string][], options?: SendOptions): Promise<Answer | null>;
  initDll(kind: Kind): Promise<string>;
  openSession<K extends Kind>(kind: K): Promise<SessionsByKind[K]>;
  version(session?: Session): Promise<{ version: string; library: string; compatible: boolean }>;
}

export declare function findAgent(options?: FindOptions): Promise<Agent>;
export declare function diagnose(attempts: PortAttempt[], ports?: readonly number[]): Promise<Diagnosis>;

export declare class Session {
  constructor(agent: Agent, kind: Kind, token: string);
  readonly agent: Agent;
  readonly kind: Kind;
  /** The session's token (DLLToken); a new one after reopen(). */
  readonly token: string;
  /** true once the agent has said the session is gone. */
  readonly lost: boolean;
  readonly rows: { readonly [method: string]: MethodRow };
  /** Any method by name; resolves with the answer whatever its code (the agent's refusals throw). */
  call(method: string, ...params: (string | number)[]): Promise<Answer | null>;
  callWith(options: { timeoutMs?: number }, method: string, ...params: (string | number)[]): Promise<Answer | null>;
  /** What the generated wrappers do: the value on success, else OperationRefused or ComponentFailure. */
  run(method: string, params: (string | number | undefined)[]): Promise<string | number>;
  failure(method: string, value: string | number): Promise<ComponentFailure>;
  /** A new session of the same kind in place of a lost one; set it up again afterwards. */
  reopen(): Promise<this>;
}

export declare const RESULT_TEXTS: { readonly [kind: string]: { readonly [code: number]: string } };

export type ErrorCode =
  | 'AGENT_REFUSED' | 'SITE_NOT_APPROVED' | 'SESSION_LOST' | 'COMPONENT_FAILURE' | 'OPERATION_REFUSED'
  | 'REQUEST_TOO_LARGE' | 'AGENT_UNREACHABLE' | 'TIMED_OUT' | 'BAD_ANSWER';

export type RefusalReason =
  | 'TOKEN_NOT_FOUND' | 'NO_TOKEN' | 'UNKNOWN_KIND' | 'UNKNOWN_METHOD' | 'TOO_MANY_SESSIONS' | 'SESSION_BUSY'
  | 'BAD_REQUEST' | 'COMPONENT_LIST_INVALID' | 'COMPONENT_FILE_MISSING' | 'COMPONENT_FILE_TAMPERED'
  | 'COMPONENT_LOAD_FAILED' | 'NO_ORIGIN' | 'SITE_DENIED' | 'APPROVAL_TIMED_OUT' | 'NO_DESKTOP_TO_ASK'
  | 'TOO_MANY_SITES_WAITING' | 'UNKNOWN';

/** The agent's own texts: [reason, English message]. */
export declare const AGENT_TEXTS: { readonly [agentText: string]: readonly [RefusalReason, string] };
/** Components' own server-authentication texts (GetErrorMsg), in English. */
export declare const COMPONENT_TEXTS: { readonly [text: string]: string };

export declare class LumivaneError extends Error {
  readonly code: ErrorCode;
}
export declare class AgentRefused extends LumivaneError {
  /** The agent's own text, as it sent it. */
  readonly agentText: string;
  readonly reason: RefusalReason;
  readonly method?: string;
  readonly kind?: string;
}
export declare class SiteNotApproved extends AgentRefused {
  readonly code: 'SITE_NOT_APPROVED';
  readonly reason: 'SITE_DENIED' | 'APPROVAL_TIMED_OUT' | 'NO_DESKTOP_TO_ASK' | 'TOO_MANY_SITES_WAITING';
}
export declare class SessionLost extends AgentRefused {
  readonly code: 'SESSION_LOST';
  readonly session?: Session;
}
export declare class ComponentFailure extends LumivaneError {
  readonly code: 'COMPONENT_FAILURE';
  readonly method: string;
  readonly kind: string;
  readonly value: string | number;
  /** The component's result or GetErrorCode, where known. */
  readonly componentCode?: number;
  /** The component's GetErrorMsg, or the library's English text for the result. */
  readonly componentMessage?: string;
  readonly englishMessage?: string;
}
export declare class OperationRefused extends LumivaneError {
  readonly code: 'OPERATION_REFUSED';
  readonly method: string;
  readonly kind: string;
  readonly value: string;
}
export declare class RequestTooLarge extends LumivaneError {
  readonly code: 'REQUEST_TOO_LARGE';
  readonly status: 413 | 414;
}
export declare class AgentUnreachable extends LumivaneError {
  readonly code: 'AGENT_UNREACHABLE';
  readonly attempts: PortAttempt[];
  readonly diagnosis?: Diagnosis;
}
export declare class CallTimedOut extends LumivaneError {
  readonly code: 'TIMED_OUT';
  readonly method: string;
  readonly timeoutMs: number;
}
export declare class BadAnswer extends LumivaneError {
  readonly code: 'BAD_ANSWER';
  readonly text: string;
  readonly status?: number;
}

export declare function base64ToBytes(text: string): Uint8Array;
export declare function derSignatureToRaw(der: Uint8Array, size?: number): Uint8Array;
export declare function importDevicePublicKey(publicKeyBase64: string): Promise<CryptoKey>;
export declare function signedBytes(text: string): Uint8Array;
export declare function verifyDeviceSignature(publicKeyBase64: string, signatureBase64: string, text: string): Promise<boolean>;
