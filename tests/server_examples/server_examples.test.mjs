// The server examples of examples/server/ against signatures a real staged agent made, asked for
// through the lumivane-agent library (clients/js) from Node: a CMS signature of the certificate
// store (the project's CAPI component over an NSS database, a PFX made here imported into it),
// attached and detached; a device-key signature; and the answer to a server-authentication
// challenge, which the agent then accepts. Each example must also refuse what it should.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ADMIN, Agent, BUILD_DIR, CERTUTIL, SOURCE_DIR, requirePrerequisites, run, skip, tempFolder } from '../browser/chromium/harness.mjs';
import { Agent as Client, ComponentFailure } from '../../clients/js/src/index.js';

await requirePrerequisites({ chromium: false });
if (run('python3', ['--version']).status !== 0) skip('python3 is not installed');

const EXAMPLES = path.join(SOURCE_DIR, 'examples/server');
const CAPI_COMPONENT = path.join(BUILD_DIR, 'components', 'VESKCapiATL.dll');
const capiBuilt = fs.existsSync(CAPI_COMPONENT);
const PASSWORD = 'server pass 3';
const SUBJECT = 'Lumivane Server Example Signer';
const TEXT = 'I agree to pay 100 € to 陳小明 & co.\nReference: 42 || 43';

let root;
let agent;
let client;

const file = (name) => path.join(root, name);
const example = (name, args) => run('python3', [path.join(EXAMPLES, name), ...args]);

function must(program, args) {
  const result = run(program, args);
  if (result.status !== 0) throw new Error(program + ' ' + args.join(' ') + ' failed: ' + result.output);
}

// fetch over node:https trusting the agent's CA. A program's requests carry no Origin and no
// Sec-Fetch-* headers, which Node's own fetch would add.
function fetchTrusting(ca) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const headers = {};
    if (init.body !== undefined && init.body !== null) {
      headers['Content-Type'] = init.body instanceof URLSearchParams ? 'application/x-www-form-urlencoded;charset=UTF-8'
        : 'text/plain;charset=UTF-8';
    }
    const request = https.request(url, { method: init.method || 'GET', ca, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        resolve({ status: response.statusCode, text: async () => body });
      });
    });
    request.on('error', reject);
    if (init.signal) init.signal.addEventListener('abort', () => request.destroy(new Error('aborted')));
    request.end(init.body === undefined || init.body === null ? undefined : String(init.body));
  });
}

before(async () => {
  root = tempFolder('server-examples');
  const store = 'sql:' + file('nssdb');
  fs.mkdirSync(file('nssdb'), { mode: 0o700 });
  must(CERTUTIL, ['-N', '--empty-password', '-d', store]);
  agent = await new Agent({ stageOptions: capiBuilt ? ['--components', '--fixtures', '--capi-store', store] : ['--fixtures'] }).start();
  client = new Client(agent.origin, { fetch: fetchTrusting(fs.readFileSync(agent.caFile)) });
});

after(async () => {
  await agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A test CA, a signer issued by it, and their PFX.
function makePfx() {
  must('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('ca.key'), '-out', file('ca.crt'),
    '-subj', '/CN=Lumivane Server Example CA', '-days', '30', '-addext', 'basicConstraints=critical,CA:true',
    '-addext', 'keyUsage=critical,keyCertSign']);
  must('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file('signer.key'),
    '-out', file('signer.csr'), '-subj', '/O=Lumivane/CN=' + SUBJECT]);
  fs.writeFileSync(file('signer.ext'), 'keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth,emailProtection\n');
  must('openssl', ['x509', '-req', '-in', file('signer.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '30', '-extfile', file('signer.ext'), '-out', file('signer.crt')]);
  must('openssl', ['pkcs12', '-export', '-inkey', file('signer.key'), '-in', file('signer.crt'), '-certfile', file('ca.crt'),
    '-name', 'server example', '-passout', 'pass:' + PASSWORD, '-out', file('signer.pfx')]);
}

test('verify_cms.py: a store signature, attached and detached, against the CA and the expected text', { skip: !capiBuilt && 'the CAPI component library is not built' }, async () => {
  makePfx();
  const capi = await client.openSession('CAPI');
  assert.equal(await capi.ImportPfxToIE(file('signer.pfx'), PASSWORD, '', 0), 0);
  assert.equal(await capi.SelectSigner(SUBJECT), 0);
  fs.writeFileSync(file('attached.b64'), await capi.SignPkcs7(TEXT, 0));
  fs.writeFileSync(file('detached.b64'), await capi.SignPkcs7(TEXT, 1));
  fs.writeFileSync(file('text.txt'), TEXT);

  const CASES = [
    [['--ca', file('ca.crt'), '--text', TEXT, file('attached.b64')], 0, new RegExp('^valid, signed by .*CN=' + SUBJECT)],
    [['--ca', file('ca.crt'), '--text-file', file('text.txt'), file('attached.b64')], 0, /^valid/],
    [['--ca', file('ca.crt'), '--text', TEXT, '--detached', file('detached.b64')], 0, /^valid/],
    [['--ca', file('ca.crt'), '--text', TEXT + ' ', file('attached.b64')], 1, /signs another text/],
    [['--ca', file('ca.crt'), '--text', TEXT + ' ', '--detached', file('detached.b64')], 1, /^NOT valid/],
    // A CA that did not issue the signer.
    [['--ca', agent.caFile, '--text', TEXT, file('attached.b64')], 1, /not a valid signature from your CA/],
  ];
  for (const [args, status, told] of CASES) {
    const checked = example('verify_cms.py', args);
    assert.equal(checked.status, status, args.join(' ') + ': ' + checked.output);
    assert.match(checked.output, told);
  }
});

test('verify_device_signature.py: a device-key signature against the registered public key', async () => {
  const tpm = await client.openSession('TPM');
  await tpm.setProvider(1);
  await tpm.genECCKey('server-example');
  await tpm.selectSigner('server-example');
  const publicKey = await tpm.getPubKey();
  await tpm.sign(TEXT);
  const signature = await tpm.getSignature();
  await tpm.genECCKey('another-key');
  const otherKey = await tpm.getPubKey();
  fs.writeFileSync(file('device-text.txt'), TEXT);
  fs.writeFileSync(file('device-key.b64'), publicKey);

  const CASES = [
    [['--public-key', publicKey, '--signature', signature, '--text', TEXT], 0],
    [['--public-key-file', file('device-key.b64'), '--signature', signature, '--text-file', file('device-text.txt')], 0],
    [['--public-key', publicKey, '--signature', signature, '--text', TEXT.replace('100', '900')], 1],
    [['--public-key', otherKey, '--signature', signature, '--text', TEXT], 1],
    [['--public-key', publicKey, '--signature', 'not base64!', '--text', TEXT], 1],
  ];
  for (const [args, status] of CASES) {
    const checked = example('verify_device_signature.py', args);
    assert.equal(checked.status, status, args.join(' ') + ': ' + checked.output);
    assert.match(checked.output, status === 0 ? /^valid$/m : /^NOT valid/m);
  }
});

test('server_auth.py answers the agent\'s challenge, and the agent accepts it once', async () => {
  const install = fs.readFileSync(path.join(agent.folder, 'install.ini'), 'utf8');
  const code = /^defaultServerAuthCode=(.*)$/m.exec(install)[1].trim();
  assert.ok(code, 'install.ini has no server-authentication code');
  const tpm = await client.openSession('TPM');

  // A challenge not made with the code is refused by --check; the agent refuses a wrong answer.
  const first = await tpm.GetServerAuth();
  const wrong = example('server_auth.py', ['--code', code + 'x', '--check', first]);
  assert.equal(wrong.status, 1, wrong.output);
  const refused = await tpm.VerifyServerResponse(example('server_auth.py', ['--code', code + 'x', first]).output.trim())
    .then(() => null, (error) => error);
  assert.ok(refused instanceof ComponentFailure && refused.componentCode === 3004, String(refused));

  const challenge = await tpm.GetServerAuth();
  const answered = example('server_auth.py', ['--code', code, '--check', challenge]);
  assert.equal(answered.status, 0, answered.output);
  const response = answered.output.trim();
  assert.match(response, /^[0-9A-F]{64}$/);
  // The same answer as the installation's own tool gives.
  assert.equal(run(ADMIN, ['answer-challenge', '--folder', agent.folder, challenge]).output.trim().toUpperCase(), response);
  // From the environment too.
  assert.equal(run('python3', [path.join(EXAMPLES, 'server_auth.py'), challenge],
    { env: { ...process.env, LUMIVANE_SERVER_AUTH_CODE: code } }).output.trim(), response);
  assert.equal(await tpm.VerifyServerResponse(response), 0);
  // Used up.
  assert.ok((await tpm.VerifyServerResponse(response).then(() => null, (e) => e)) instanceof ComponentFailure);
});
