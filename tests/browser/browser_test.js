// A page on another origin calls the real agent from a real browser: a JSON POST with fetch, which
// the browser may only send after a CORS preflight, and whose error answer the page may only read
// when the agent's CORS headers allow it.
//
// Usage: node browser_test.js --agent PATH   (run under xvfb-run, see run.sh)

'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const AGENT_PORT = 14100;
const AGENT_URL = `http://127.0.0.1:${AGENT_PORT}`;
const PAGE_HOST = '127.0.0.2';
const CHROMIUM_PATHS = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

let failures = 0;
function report(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${!ok && detail !== undefined ? ': ' + JSON.stringify(detail) : ''}`);
  if (!ok) failures++;
  return ok;
}

function portAccepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitFor(condition, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

// The page that calls the agent. `callAgent` returns what the page could read, or the failure.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Sertifika</title></head><body>
<script>
async function call(url) {
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ certificate: { keyId: 'AQ==' }, not: 'a route' }),
    });
    return {
      status: response.status,
      statusText: response.statusText,
      contentType: response.headers.get('content-type'),
      body: await response.json(),
    };
  } catch (e) {
    return { failed: String(e) };
  }
}
</script></body></html>`;

async function main() {
  const agentIndex = process.argv.indexOf('--agent');
  if (agentIndex < 0) throw new Error('usage: node browser_test.js --agent PATH');
  const agentPath = process.argv[agentIndex + 1];
  const executablePath = CHROMIUM_PATHS.find((p) => fs.existsSync(p));

  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'varno-browser-test-'));
  let agent;
  let browser;
  const servers = [];
  try {
    if (!report(!(await portAccepts(AGENT_PORT)), `port ${AGENT_PORT} is free before the test`)) return;

    const agentLog = fs.openSync(path.join(workdir, 'agent.log'), 'w');
    agent = spawn(agentPath, [], { stdio: ['ignore', agentLog, agentLog], env: { ...process.env, NO_AT_BRIDGE: '1' } });
    let agentExit = null;
    agent.on('exit', (code, signal) => { agentExit = { code, signal }; });
    if (!report(await waitFor(() => portAccepts(AGENT_PORT)), 'the agent listens on 127.0.0.1:14100')) return;

    // The page's own origin, and a control server that has no CORS headers: the browser must refuse
    // to let the page read that one, which shows that the agent's answer is readable only thanks
    // to its headers.
    const pageServer = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(PAGE);
    });
    servers.push(pageServer);
    const pagePort = await listen(pageServer, PAGE_HOST);
    let controlRequests = 0;
    const controlServer = http.createServer((request, response) => {
      controlRequests++;
      response.writeHead(request.method === 'OPTIONS' ? 200 : 404, { 'Content-Type': 'application/json' });
      response.end(request.method === 'OPTIONS' ? '' : '{}');
    });
    servers.push(controlServer);
    const controlPort = await listen(controlServer, '127.0.0.1');

    const context = await chromium.launchPersistentContext(path.join(workdir, 'profile'), {
      executablePath,
      headless: true,
      args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    browser = context;
    // Harmless for a loopback page; needed should the page's origin count as less private.
    await context.grantPermissions(['local-network-access'], { origin: `http://${PAGE_HOST}:${pagePort}` })
      .catch(() => {});
    const page = context.pages()[0] || (await context.newPage());

    // Watch the wire from the browser's side, preflights included.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const sent = new Map();
    const answered = new Map();
    cdp.on('Network.requestWillBeSent', (e) => sent.set(e.requestId, e));
    cdp.on('Network.responseReceived', (e) => answered.set(e.requestId, e));

    await page.goto(`http://${PAGE_HOST}:${pagePort}/`);
    const result = await page.evaluate((url) => call(url), `${AGENT_URL}/certificate`);

    report(result.failed === undefined, 'the browser lets the page read the agent\'s answer', result);
    report(result.status === 404, 'the answer has status 404', result.status);
    report(result.contentType === 'application/json', 'the answer is application/json', result.contentType);
    report(JSON.stringify(result.body) ===
      JSON.stringify({ error: { errorCode: 'RESOURCE_NOT_FOUND', errorMessage: 'Kaynak bulunamadı' } }),
    'the page reads errorCode RESOURCE_NOT_FOUND and errorMessage "Kaynak bulunamadı"', result.body);

    const toAgent = [...sent.values()].filter((e) => e.request.url === `${AGENT_URL}/certificate`);
    const preflight = toAgent.find((e) => e.request.method === 'OPTIONS' || e.type === 'Preflight');
    const post = toAgent.find((e) => e.request.method === 'POST');
    if (preflight !== undefined) {
      const answer = answered.get(preflight.requestId);
      report(answer !== undefined && answer.response.status === 200, 'the preflight was answered with 200',
        answer && answer.response.status);
      const allowed = answer ? Object.entries(answer.response.headers)
        .find(([k]) => k.toLowerCase() === 'access-control-allow-headers') : undefined;
      report(allowed !== undefined && allowed[1].split(',').includes('content-type'),
        'the preflight answer allows the content-type header', answer && answer.response.headers);
    } else {
      // This browser build does not report preflights on the wire; the control call below shows that
      // the preflight happened and was honoured.
      console.log('# preflight not reported by the browser\'s network events');
    }
    report(post !== undefined && post.request.headers['Content-Type'] === 'application/json',
      'the page sent the JSON POST', post && post.request.headers);
    // Not readable by the page itself (not a safelisted header), so seen on the wire.
    const postAnswer = post && answered.get(post.requestId);
    const headers = postAnswer ? postAnswer.response.headers : {};
    const header = (name) => Object.entries(headers).find(([k]) => k.toLowerCase() === name)?.[1];
    report(header('access-control-allow-origin') === '*', 'the answer allows every origin', headers);
    report(header('access-control-allow-methods') === 'GET,POST,OPTIONS', 'the answer names the allowed methods',
      headers);

    const control = await page.evaluate((url) => call(url), `http://127.0.0.1:${controlPort}/certificate`);
    report(control.failed !== undefined && /Failed to fetch/.test(control.failed),
      'without CORS headers the browser refuses the same call (control)', control);
    report(controlRequests === 1, 'the control server saw only the preflight', controlRequests);

    report(agentExit === null, 'the agent still runs', agentExit);
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const server of servers) server.close();
    if (agent && agent.exitCode === null && agent.signalCode === null) {
      const exited = new Promise((resolve) => agent.once('exit', resolve));
      agent.kill('SIGTERM');
      await exited;
    }
    if (failures > 0) {
      const log = path.join(workdir, 'agent.log');
      if (fs.existsSync(log)) console.log('--- agent.log\n' + fs.readFileSync(log, 'utf8').slice(-3000));
    }
    fs.rmSync(workdir, { recursive: true, force: true });
  }
}

main()
  .catch((e) => report(false, 'the scenario ran to its end', String(e && e.stack || e)))
  .finally(() => process.exit(failures > 0 ? 1 : 0));
