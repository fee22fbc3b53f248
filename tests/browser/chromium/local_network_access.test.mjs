// Local Network Access: Chromium lets a page of a public site reach the agent on loopback only
// once the user (or the administrator's policy) has given that site the "loopback-network"
// permission. The page server is on 127.0.0.1, and Chromium is told to treat its address as
// public (--ip-address-space-overrides), which is what a real public site's address is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  Agent, launchChromium, newMarker, pageFetch, requirePrerequisites, setPermission, startPageServer, trustedHome,
} from './harness.mjs';

await requirePrerequisites();

let agent;
let home;

before(async () => {
  agent = await new Agent().start();
  home = trustedHome(agent);
});

after(async () => {
  await agent?.stop();
});

const permissionState = (page) => page.evaluate(async () => (await navigator.permissions.query({ name: 'loopback-network' })).state);

// A public site of its own for each test, in a Chromium of its own: a site whose requests were
// refused a few times is put under an embargo that no permission reset lifts.
// With `host`, the page is opened by that name, which Chromium resolves to the page server (a
// page that a library sees on 127.0.0.1 is this computer's own, where Local Network Access never
// applies).
async function publicSite(t, { host } = {}) {
  const pages = await startPageServer();
  const args = ['--ip-address-space-overrides=127.0.0.1:' + pages.port + '=public'];
  if (host) args.push('--host-resolver-rules=MAP ' + host + ' 127.0.0.1');
  const browser = await launchChromium({ home, args });
  t.after(async () => {
    await browser.close();
    await pages.close();
  });
  const page = await browser.newPage();
  await page.goto((host ? 'http://' + host + ':' + pages.port : pages.origin) + '/index.html?port=' + agent.configuredPort);
  return { pages, browser, page };
}

test('a public page cannot reach the agent before it has the loopback-network permission', async (t) => {
  const { pages, page } = await publicSite(t, { host: 'bank.example' });
  assert.notEqual(await permissionState(page), 'granted');
  const marker = newMarker('public');
  const seen = await pageFetch(page, agent.origin + '/VESK?InitDLL=TPM&marker=' + marker);
  assert.match(seen.error || '', /TypeError: Failed to fetch/);

  // The demo page finds no agent and points at the permission, with the library's diagnosis.
  await page.click('#find-agent');
  await page.waitForFunction(() => document.getElementById('agent-status').dataset.state === 'error');
  assert.match(await page.locator('#agent-status').textContent(), /\(Local Network Access/);
  assert.equal(await page.locator('#agent-status .code').textContent(), 'AGENT_UNREACHABLE');

  // Chromium stopped the requests before they were sent: the agent saw none of them, while a
  // request from outside the browser made after them is logged.
  assert.equal(agent.requestsWith('marker', marker).length, 0);
  const probe = await fetchFromNode('InitDLL=TPM&marker=' + marker + '-node');
  assert.match(probe, /^\|\|0\|\|/);
  assert.equal(agent.requestsWith('marker', marker + '-node').length, 1);
  assert.equal(agent.requests().filter((r) => r.headers.origin && r.headers.origin.endsWith(':' + pages.port)).length, 0);
});

test('with the loopback-network permission the public page runs the whole device signature flow', async (t) => {
  const { pages, browser, page } = await publicSite(t);
  await setPermission(browser, page, pages.origin, 'loopback-network', 'granted');
  assert.equal(await permissionState(page), 'granted');

  const marker = newMarker('granted');
  const seen = await pageFetch(page, agent.origin + '/VESK?InitDLL=TPM&marker=' + marker);
  assert.match(seen.text || seen.error, /^\|\|0\|\|[0-9]+\|\|$/);
  const received = agent.requestsWith('marker', marker);
  assert.deepEqual(received.map((r) => [r.method, r.headers.origin]), [['GET', pages.origin]]);
  // The permission adds no preflight of its own.
  assert.equal(agent.requests().filter((r) => r.method === 'OPTIONS').length, 0);

  for (const button of ['find-agent', 'tpm-open', 'tpm-genkey', 'tpm-sign']) {
    await page.click('#' + button);
    await page.waitForFunction((id) => !document.getElementById(id).disabled, button);
  }
  const statuses = await page.evaluate(() => ['agent-status', 'tpm-status', 'verify-result']
    .map((id) => id + ': ' + document.getElementById(id).textContent).join('\n'));
  assert.equal(await page.locator('#verify-result').getAttribute('data-state'), 'valid', statuses);
});

// Neither the permission of another site nor the "local-network" permission (the other devices
// of the user's network) opens the way to this computer's loopback.
const OTHER_PERMISSIONS = [
  { name: 'loopback-network for another site', permission: 'loopback-network', origin: () => 'http://127.0.0.1:1' },
  { name: 'local-network for this site', permission: 'local-network', origin: (pages) => pages.origin },
];

for (const { name, permission, origin } of OTHER_PERMISSIONS) {
  test(`${name} does not let the public page reach the agent`, async (t) => {
    const { pages, browser, page } = await publicSite(t);
    await setPermission(browser, page, origin(pages), permission, 'granted');
    assert.notEqual(await permissionState(page), 'granted');
    const marker = newMarker('other');
    const seen = await pageFetch(page, agent.origin + '/VESK?InitDLL=TPM&marker=' + marker);
    assert.match(seen.error || '', /TypeError: Failed to fetch/);
    assert.equal(agent.requestsWith('marker', marker).length, 0);
  });
}

// The agent's CA is trusted by Node for this one request.
async function fetchFromNode(query) {
  const https = await import('node:https');
  const fs = await import('node:fs');
  return new Promise((resolve, reject) => {
    https.get(agent.origin + '/VESK?' + query, { ca: fs.readFileSync(agent.caFile) }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body));
    }).on('error', reject);
  });
}
