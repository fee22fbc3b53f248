// The README's flows as a TypeScript page would write them; `tsc --noEmit` checks them against the
// package's declarations (npm run typecheck).
import {
  AgentUnreachable, ComponentFailure, LumivaneError, SessionLost, SiteNotApproved, findAgent, verifyDeviceSignature,
  type Agent, type TpmSession,
} from 'lumivane-agent';

export async function signWithDeviceKey(text: string): Promise<boolean> {
  const agent: Agent = await findAgent({ onUserWait: (event) => console.log(event.reason, event.waiting) });
  const tpm: TpmSession = await agent.openSession('TPM');
  const provider: number = await tpm.setProvider(1);
  await tpm.genECCKey('my-key');
  await tpm.selectSigner('my-key');
  const publicKey: string = await tpm.getPubKey();
  await tpm.sign(text);
  const signature: string = await tpm.getSignature();
  return provider === 0 && verifyDeviceSignature(publicKey, signature, text);
}

export async function signWithToken(pin: string, text: string): Promise<string> {
  const agent = await findAgent({ transport: 'form', timeouts: { callMs: 10000 } });
  const token = await agent.openSession('PKCS11');
  await token.Login(pin);
  await token.SelectCert(0);
  await token.SignPKCS7(text);
  return token.GetPKCS7Data();
}

export async function signFromStore(subject: string, text: string): Promise<string> {
  const agent = await findAgent();
  const store = await agent.openSession('CAPI');
  const count: number = await store.GetIECertCount();
  if (count === 0) throw new Error('no certificate');
  await store.SelectSigner(subject);
  return store.SignPkcs7(text, 0);
}

export async function describe(error: unknown, tpm: TpmSession): Promise<string> {
  if (error instanceof SessionLost) {
    await tpm.reopen();
    return 'reopened as ' + tpm.token;
  }
  if (error instanceof SiteNotApproved) return error.reason + ': ' + error.message + ' (' + error.agentText + ')';
  if (error instanceof ComponentFailure) return error.method + ' ' + (error.componentCode ?? '') + ' ' + (error.componentMessage ?? '');
  if (error instanceof AgentUnreachable) return error.diagnosis?.cause + ': ' + error.message;
  if (error instanceof LumivaneError) return error.code + ': ' + error.message;
  return String(error);
}

// A raw call, for a method by name.
export async function raw(tpm: TpmSession): Promise<number | undefined> {
  const answer = await tpm.call('getDeviceType');
  return answer?.code;
}
