// A page on another origin calls the real agent from a real browser: a JSON POST with fetch, which
// the browser may only send after a CORS preflight, and whose error answer the page may only read
// when the agent's CORS headers allow it.
//
// Usage: node browser_test.js --agent PATH   (run under xvfb-run, see run.sh)

'use strict';

const { chromium } = require('playwright-core');
const http = require('http');
const path = require('path');
const { AGENT_URL, argument, chromiumPath, listen, report, runWithAgent } = require('./harness.js');

const PAGE_HOST = '127.0.0.2';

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

async function scenario({ work, atEnd }) {
  // The page's own origin, and a control server that has no CORS headers: the browser must refuse
  // to let the page read that one, which shows that the agent's answer is readable only thanks
  // to its headers.
  const pageServer = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(PAGE);
  });
  atEnd(() => pageServer.close());
  const pagePort = await listen(pageServer, PAGE_HOST);
  let controlRequests = 0;
  const controlServer = http.createServer((request, response) => {
    controlRequests++;
    response.writeHead(request.method === 'OPTIONS' ? 200 : 404, { 'Content-Type': 'application/json' });
    response.end(request.method === 'OPTIONS' ? '' : '{}');
  });
  atEnd(() => controlServer.close());
  const controlPort = await listen(controlServer, '127.0.0.1');

  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  atEnd(() => context.close());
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
}

runWithAgent(argument('--agent', 'node browser_test.js --agent PATH'), () => ({}), scenario);
