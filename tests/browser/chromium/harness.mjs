// Shared ground of the Chromium tests: their prerequisites (a missing one ends the test file with
// exit status 77, which CTest reports as skipped), a real agent staged by scripts/stage.sh and
// started the way tests/support/agent_process.cpp starts it, a throw-away HOME whose NSS database
// trusts the agent's CA through lumivane-admin trust-chromium, Debian's chromium through
// playwright-core, and local page servers.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SKIP_STATUS = 77;
export const CHROMIUM = '/usr/bin/chromium';
export const CERTUTIL = '/usr/bin/certutil';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.LUMIVANE_SOURCE_DIR || path.resolve(here, '../../..');
export const BUILD_DIR = process.env.LUMIVANE_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const AGENT = process.env.LUMIVANE_AGENT || path.join(BUILD_DIR, 'lumivane45');
export const ADMIN = process.env.LUMIVANE_ADMIN || path.join(BUILD_DIR, 'lumivane-admin');
export const EXAMPLES_DIR = path.join(SOURCE_DIR, 'examples');

// The flags every test Chromium starts with: no sandbox (the tests may run as root), and none of
// Chromium's own traffic to the outside.
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function skip(reason) {
  console.log('SKIP: ' + reason);
  process.exit(SKIP_STATUS);
}

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Ends the test file as skipped, with its reason, when something it needs cannot be had here.
// A missing agent or lumivane-admin is a failed build, not a reason to skip.
export async function requirePrerequisites({ chromium = true } = {}) {
  if (Number(process.versions.node.split('.')[0]) < 20) skip('Node.js 20 or newer is needed, this is ' + process.version);
  if (!executable(CERTUTIL)) skip(CERTUTIL + ' is missing: install libnss3-tools');
  for (const program of [AGENT, ADMIN]) {
    if (!executable(program)) throw new Error(program + ' is missing: build the project first');
  }
  if (!chromium) return;
  if (!executable(CHROMIUM)) skip('Debian\'s chromium is not installed (scripts/deps-optional.sh installs it where it can)');
  try {
    await import('playwright-core');
  } catch {
    skip('playwright-core is not installed: run "npm ci" in tests/browser (scripts/deps-optional.sh does)');
  }
}

export function chromiumAvailable() {
  return executable(CHROMIUM);
}

export function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: 'utf8', timeout: 120000, ...options });
  return { status: result.status, output: (result.stdout || '') + (result.stderr || '') };
}

export function tempFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-' + prefix + '-'));
}

function canListenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// The first of three consecutive loopback ports nothing listens on (an agent serves on the first
// free one of its port and the next two). They come from 10000-19999, below the kernel's
// ephemeral range, where another test's outgoing connection could take a port before the server
// binds it; the C++ tests choose from 20000 upwards.
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 10000 + Math.floor(Math.random() * 9997);
    if (await canListenOn(port) && await canListenOn(port + 1) && await canListenOn(port + 2)) return port;
  }
  throw new Error('no free loopback ports for a test server');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stages a program folder (with the fixture component libraries) into `root`/program.
export function stageProgramFolder(root, options = ['--fixtures']) {
  const folder = path.join(root, 'program');
  const staged = run(path.join(SOURCE_DIR, 'scripts/stage.sh'),
    ['--binary', AGENT, '--build-dir', BUILD_DIR, ...options, folder]);
  if (staged.status !== 0) throw new Error('stage.sh failed: ' + staged.output);
  return folder;
}

// The port of the tests' page server, chosen before any agent is staged, so that the agent's
// installation approves the page's origin (install.ini [Sites] allowed=) and the user is never
// asked. startPageServer listens there unless told another port.
export const PAGE_PORT = await freePort();
export const PAGE_ORIGIN = 'http://127.0.0.1:' + PAGE_PORT;

// A real agent in a staged folder of its own, with its own HOME, TMPDIR (holding the log
// folder, so that every request is logged) and runtime folder, on a free first port. Options:
// the stage.sh options (default: the fixture libraries), the origins its installation approves
// (default: the page server's) and extra environment of the agent. Having no desktop, it carries
// out operations that would ask the user for a confirmation (stage.sh --unattended) unless
// `unattended` is false; it then refuses them.
export class Agent {
  constructor({ stageOptions = ['--fixtures'], allowSites = [PAGE_ORIGIN], unattended = true, environment = {} } = {}) {
    this.root = tempFolder('chromium');
    this.stageOptions = [...stageOptions, ...allowSites.flatMap((site) => ['--allow-site', site]),
      ...(unattended ? ['--unattended'] : [])];
    this.folder = stageProgramFolder(this.root, this.stageOptions);
    this.environment = environment;
    for (const name of ['home', 'tmp', 'run', 'tmp/vesk_Lumivane']) fs.mkdirSync(path.join(this.root, name), { mode: 0o700 });
    this.outputFile = path.join(this.root, 'agent.out');
    this.child = null;
    this.port = 0;
  }

  get logFolder() { return path.join(this.root, 'tmp/vesk_Lumivane'); }
  get origin() { return 'https://localhost:' + this.port; }
  get caFile() { return path.join(this.folder, 'VESK.crt'); }

  output() {
    return fs.existsSync(this.outputFile) ? fs.readFileSync(this.outputFile, 'utf8') : '';
  }

  // Starts the agent and resolves once it says where it serves.
  async start({ port, after = 0 } = {}) {
    this.configuredPort = port || await freePort();
    fs.writeFileSync(path.join(this.folder, 'setting.ini'), '[Agent]\nport=' + this.configuredPort + '\n');
    const env = { ...process.env, HOME: path.join(this.root, 'home'), TMPDIR: path.join(this.root, 'tmp') + '/',
      XDG_RUNTIME_DIR: path.join(this.root, 'run'),
      // Nothing is in flight when a test stops its agent: no grace before the sessions end.
      LUMIVANE_SHUTDOWN_GRACE_MS: process.env.LUMIVANE_SHUTDOWN_GRACE_MS || '0', ...this.environment };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const out = fs.openSync(this.outputFile, 'a');
    this.child = spawn(path.join(this.folder, 'lumivane45'), ['NOTRAY'], { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      const serving = /serving https:\/\/localhost:([0-9]+)\//.exec(this.output().slice(after));
      if (serving) {
        this.port = Number(serving[1]);
        return this;
      }
      const status = await Promise.race([exited, sleep(20).then(() => undefined)]);
      if (status !== undefined) throw new Error('the agent ended (' + status + '): ' + this.output());
    }
    throw new Error('the agent did not start: ' + this.output());
  }

  // Stops the agent (SIGTERM) and starts it again in the same folder on the same first port: its
  // sessions are gone, its keys and settings stay.
  async restart() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    fs.appendFileSync(this.outputFile, '--- restarted by the test ---\n');
    const before = this.output().length;
    await this.start({ port: this.configuredPort, after: before });
    return this;
  }

  // SIGTERM to the agent we started, wait for it, and remove its folders.
  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    // The stage's maker folder (program-maker) is inside it too.
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  logText() {
    return fs.readdirSync(this.logFolder).sort()
      .map((name) => fs.readFileSync(path.join(this.logFolder, name), 'utf8')).join('');
  }

  // Every request of the traffic log, in order, as { method, headers, params }: header names in
  // lower case; params from the query or form (the log's PARAM lines) or from a text body. The log
  // writes control bytes of outside values as \xHH; they are read back as the bytes they stand for.
  requests() {
    return this.logText().split('https Request begin').slice(1).map((block) => {
      const request = block.split('Request end')[0];
      const headers = {};
      for (const [, name, value] of request.matchAll(/^-- ([^:\n]+?) : (.*)$/gm)) headers[name.toLowerCase()] = unescapeLogged(value);
      const params = {};
      for (const [, name, value] of request.matchAll(/^-- PARAM (.+?) = ([^]*?) (?:,|\.\.\.) length = \d+ bytes$/gm)) params[name] = unescapeLogged(value);
      const body = /^- Body : (.+)$/m.exec(request);
      if (body) for (const [name, value] of new URLSearchParams(unescapeLogged(body[1]))) params[name] = value;
      return { method: (/^- Method : (\S+)/m.exec(request) || [])[1], headers, params };
    });
  }

  // The logged requests whose parameter `name` has `value`.
  requestsWith(name, value) {
    return this.requests().filter((request) => request.params[name] === value);
  }
}

// A logged value with its \xHH escapes turned back into the bytes they stand for (a run of them
// may be the bytes of one UTF-8 character).
function unescapeLogged(value) {
  return value.replace(/(?:\\x[0-9A-F]{2})+/g, (run) =>
    Buffer.from(run.split('\\x').slice(1).map((hex) => parseInt(hex, 16))).toString('utf8'));
}

// A HOME for Chromium whose NSS database (~/.pki/nssdb) trusts the agent's CA, made by the
// agent's own set-up command. Nothing else in it.
export function trustedHome(agent, root = agent.root) {
  const home = fs.mkdtempSync(path.join(root, 'browser-home-'));
  const trusted = run(ADMIN, ['trust-chromium', '--folder', agent.folder], { env: { ...process.env, HOME: home } });
  if (trusted.status !== 0) throw new Error('trust-chromium failed: ' + trusted.output);
  return home;
}

// Debian's chromium on a fresh user-data folder, with `home` as its HOME. Resolves with the
// browser context (a persistent one: its pages live in the browser's default context, which the
// DevTools permission commands address).
export async function launchChromium({ home, args = [] }) {
  const { chromium } = await import('playwright-core');
  const userData = fs.mkdtempSync(path.join(home, 'user-data-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') };
  return chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    env,
  });
}

// Sets a permission of `origin` through the DevTools protocol, by its web name (for example
// "loopback-network"). Such a setting lasts as long as the DevTools session that made it, so the
// session stays open with the browser.
export async function setPermission(context, page, origin, name, setting) {
  const session = await context.newCDPSession(page);
  await session.send('Browser.setPermission', { permission: { name }, setting, origin });
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css', '.png': 'image/png' };

// A plain-HTTP page server on 127.0.0.1 (on PAGE_PORT, or `port`): the files of `staticRoot`
// (with `staticHeaders`), and `routes` (path to { type, body, headers }). Resolves with
// { origin, port, close() }.
export async function startPageServer({ staticRoot = EXAMPLES_DIR, routes = {}, staticHeaders = {}, port = PAGE_PORT } = {}) {
  const root = path.resolve(staticRoot);
  const server = http.createServer((request, response) => {
    const pathname = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const route = routes[pathname];
    if (route) {
      response.writeHead(200, { 'Content-Type': route.type || CONTENT_TYPES['.html'], ...route.headers });
      response.end(route.body);
      return;
    }
    const file = path.resolve(root, '.' + (pathname === '/' ? '/index.html' : pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream', ...staticHeaders });
    response.end(fs.readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const listening = server.address().port;
  return {
    port: listening,
    origin: 'http://127.0.0.1:' + listening,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A fetch made by the page itself; resolves with what the page could see of it.
export function pageFetch(page, url, init = {}) {
  return page.evaluate(async ([target, options]) => {
    // A form body travels as its pairs: a URLSearchParams object cannot leave the test.
    if (options.formBody) options.body = new URLSearchParams(options.formBody);
    delete options.formBody;
    try {
      const response = await fetch(target, options);
      return { status: response.status, type: response.type, text: await response.text() };
    } catch (error) {
      return { error: String(error) };
    }
  }, [url, init]);
}

// A new tab of `browser` on the demo page served at `origin`, talking to the agent on `port` with
// the request form `form` (the page's transport: text, form or get).
export async function openDemoPage(browser, origin, port, form = 'text') {
  const page = await browser.newPage();
  await page.goto(origin + '/index.html?port=' + port + '&form=' + form);
  return page;
}

// The demo page's steps, reported on the status line `defaultStatus` unless told another.
export function panelSteps(defaultStatus) {
  // Clicks a button, waits until its work is done (the page disables a button while it works) and
  // returns what the status line it reports to says.
  async function step(page, button, status = defaultStatus) {
    await page.click('#' + button);
    await page.waitForFunction((id) => !document.getElementById(id).disabled, button);
    return page.evaluate((id) => {
      const element = document.getElementById(id);
      return { state: element.dataset.state, text: element.textContent };
    }, status);
  }

  async function expectOk(page, button, status = defaultStatus) {
    const outcome = await step(page, button, status);
    assert.equal(outcome.state, 'ok', button + ': ' + outcome.text);
    return outcome.text;
  }

  return { step, expectOk };
}

// The text of the element `id` of the page.
export const text = (page, id) => page.locator('#' + id).textContent();

// The whole value of the demo page's result `id` (shown folded when long, with a copy button).
export const value = (page, id) => page.evaluate((element) => document.getElementById(element).dataset.value ?? '', id);

// openssl cms -verify of a Base64 DER signature against `caFile`, with the signed content.
export function opensslVerifies(signature, caFile) {
  const folder = tempFolder('cms');
  try {
    fs.writeFileSync(path.join(folder, 'signature.der'), Buffer.from(signature, 'base64'));
    const verified = run('openssl', ['cms', '-verify', '-inform', 'DER', '-in', path.join(folder, 'signature.der'),
      '-CAfile', caFile, '-out', path.join(folder, 'content')]);
    const content = verified.status === 0 ? fs.readFileSync(path.join(folder, 'content'), 'utf8') : null;
    return { ok: verified.status === 0, content, output: verified.output };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

let markerCount = 0;
// A parameter value no other request of the run carries.
export function newMarker(label) {
  markerCount += 1;
  return label + '-' + markerCount;
}
