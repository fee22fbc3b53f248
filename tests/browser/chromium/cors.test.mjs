// Cross-origin requests to the agent as a page in Chromium sees them: the answer is readable from
// another origin and from an opaque ("null") origin; a request that needs a preflight fails at the
// preflight, because the agent's preflight answer allows no request headers; and a page cannot
// send credentials along.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Agent, launchChromium, newMarker, pageFetch, requirePrerequisites, startPageServer, trustedHome } from './harness.mjs';

await requirePrerequisites();

const BLANK = '<!doctype html><meta charset=utf-8><title>page</title>';

let agent;
let pages;
let browser;
let page;        // on http://127.0.0.1:PORT, another origin than https://localhost:AGENT
let nullPage;    // the same server's page in a sandbox without allow-same-origin: origin "null"

before(async () => {
  // The installation approves the page server's origin (the harness's default); an opaque
  // origin ("null") can be approved only by a user, whom this agent, without a desktop, cannot ask.
  agent = await new Agent().start();
  pages = await startPageServer({
    routes: {
      '/blank': { body: BLANK },
      '/sandboxed': { body: BLANK, headers: { 'Content-Security-Policy': 'sandbox allow-scripts' } },
    },
  });
  browser = await launchChromium({ home: trustedHome(agent) });
  page = await browser.newPage();
  await page.goto(pages.origin + '/blank');
  nullPage = await browser.newPage();
  await nullPage.goto(pages.origin + '/sandboxed');
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await agent?.stop();
});

const url = (query) => agent.origin + '/VESK?' + query;
const TOKEN_ANSWER = /^\|\|0\|\|[0-9]+\|\|$/;

// The simple requests a page may send; each must be read by the page and reach the agent once,
// without a preflight.
const SIMPLE_REQUESTS = [
  { name: 'GET with a query', init: () => ({}), query: (m) => 'InitDLL=TPM&marker=' + m },
  { name: 'POST of a text/plain body', init: (m) => ({ method: 'POST', body: 'InitDLL=TPM&marker=' + m }), query: () => '' },
  { name: 'POST of a form', init: (m) => ({ method: 'POST', formBody: 'InitDLL=TPM&marker=' + m }), query: () => '' },
];

for (const { name, init, query } of SIMPLE_REQUESTS) {
  test(`${name} from another origin: the page reads the answer, no preflight`, async () => {
    const marker = newMarker('simple');
    const seen = await pageFetch(page, query(marker) ? url(query(marker)) : agent.origin + '/VESK', init(marker));
    assert.equal(seen.error, undefined);
    assert.equal(seen.type, 'cors');
    assert.match(seen.text, TOKEN_ANSWER);
    const received = agent.requestsWith('marker', marker);
    assert.deepEqual(received.map((r) => r.method), [init(marker).method || 'GET']);
    assert.equal(received[0].headers.origin, pages.origin);
  });
}

test('a page with an opaque origin sends "Origin: null" and reads the answer', async () => {
  assert.equal(await nullPage.evaluate(() => self.origin), 'null');
  const marker = newMarker('null');
  const seen = await pageFetch(nullPage, url('InitDLL=TPM&marker=' + marker));
  assert.equal(seen.error, undefined);
  // Readable, and the agent's answer: no desktop to ask whether the opaque origin may open a session.
  assert.equal(seen.text, '||-1||沒有桌面可詢問使用者, 此網站未經允許||');
  const received = agent.requestsWith('marker', marker);
  assert.equal(received.length, 1);
  assert.equal(received[0].headers.origin, 'null');
});

// Requests that need a preflight: the agent answers the preflight (204, the origin, the method),
// but without Access-Control-Allow-Headers, so the browser never sends the request itself.
const PREFLIGHTED = [
  { name: 'a custom request header', init: { headers: { 'X-Lumivane-Test': '1' } }, asks: 'x-lumivane-test' },
  { name: 'a JSON content type', init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }, asks: 'content-type' },
];

for (const { name, init, asks } of PREFLIGHTED) {
  test(`${name} fails at the preflight and never reaches the agent as a command`, async () => {
    for (const target of [page, nullPage]) {
      const marker = newMarker('preflight');
      const seen = await pageFetch(target, url('InitDLL=TPM&marker=' + marker), init);
      assert.match(seen.error || '', /TypeError: Failed to fetch/);
      const received = agent.requestsWith('marker', marker);
      assert.deepEqual(received.map((r) => r.method), ['OPTIONS']);
      assert.equal(received[0].headers['access-control-request-headers'], asks);
    }
  });
}

test('a request with credentials is refused to the page: the agent allows none', async () => {
  const marker = newMarker('credentials');
  const seen = await pageFetch(page, url('InitDLL=TPM&marker=' + marker), { credentials: 'include' });
  assert.match(seen.error || '', /TypeError: Failed to fetch/);
  // It is a simple request: the agent ran it, only the page may not read the answer.
  assert.deepEqual(agent.requestsWith('marker', marker).map((r) => r.method), ['GET']);
});
