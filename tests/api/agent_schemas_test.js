// The real agent's answers, a success and an error of every endpoint, checked against the schemas
// of docs/api/openapi.yaml with ajv: the status must be one the document lists for the operation,
// and the body must match that status's schema.
//
// Usage: node agent_schemas_test.js AGENT TOKEN_FOLDER   (under xvfb-run, with LD_LIBRARY_PATH and
// SOFTHSM2_CONF pointing at the SoftHSM fixture; see CMakeLists.txt)

'use strict';

const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');
const yaml = require('js-yaml');
const { spawn } = require('child_process');
const { recordingDesktop } = require('../browser/recording_desktop.js');
const fs = require('fs');
const os = require('os');
const path = require('path');

const BASE = 'http://127.0.0.1:14100';
const DOCUMENT = path.join(__dirname, '..', '..', 'docs', 'api', 'openapi.yaml');

let failures = 0;
function report(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${!ok && detail !== undefined ? ': ' + JSON.stringify(detail).slice(0, 800) : ''}`);
  if (!ok) failures++;
  return ok;
}

function loadSchemas() {
  const document = yaml.load(fs.readFileSync(DOCUMENT, 'utf8'));
  // The document itself is registered, so that every response schema is compiled with its $refs
  // resolved against the document's components.
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(document, 'openapi.json');
  const pointer = (...parts) => parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
  return {
    document,
    // The compiled schema of an operation's answer with this status, or null when the document
    // does not list the status (or gives it no JSON body).
    validator(method, route, status) {
      let response = document.paths[route][method].responses[String(status)];
      let where = ['paths', route, method, 'responses', String(status)];
      if (response === undefined) return null;
      if (response.$ref) {
        const name = response.$ref.split('/').pop();
        response = document.components.responses[name];
        where = ['components', 'responses', name];
      }
      if (!response.content || !response.content['application/json']) return null;
      return ajv.getSchema(`openapi.json#/${pointer(...where, 'content', 'application/json', 'schema')}`);
    },
  };
}

async function call(method, route, query, body) {
  const response = await fetch(`${BASE}${route}${query}`, {
    method: method.toUpperCase(),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    json = { unparsable: text };
  }
  return { status: response.status, body: json };
}

async function waitForAgent(agent) {
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      await fetch(`${BASE}/`, { method: 'OPTIONS' });
      return true;
    } catch (e) {
      if (Date.now() > deadline || agent.exitCode !== null) return false;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

async function main() {
  const [agentPath, token] = process.argv.slice(2);
  if (!agentPath || !token) throw new Error('usage: node agent_schemas_test.js AGENT TOKEN_FOLDER');
  const schemas = loadSchemas();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varno-api-'));
  // The agent opens a shown certificate with the desktop's program for the certificate type: a
  // recording one.
  const desktop = recordingDesktop(path.join(work, 'desktop'), path.join(work, 'shown'));

  const log = fs.openSync(path.join(work, 'agent.log'), 'w');
  const agent = spawn(agentPath, [], {
    stdio: ['ignore', log, log],
    env: { ...process.env, NO_AT_BRIDGE: '1', ...desktop },
  });
  try {
    if (!report(await waitForAgent(agent), 'the agent listens on 127.0.0.1:14100')) return;

    const pin = fs.readFileSync(path.join(token, 'pin'), 'utf8').trim();
    const rsa = fs.readFileSync(path.join(token, 'rsa-cert.der')).toString('base64');
    const signer = { keyId: 'AQ==', value: rsa };
    const xml = '<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>';

    // The signed document of the third case is the input of the validation and counter-signing cases.
    let signed = '';
    const cases = [
      ['get', '/version', '', undefined, 200, undefined,
        (body) => report(body.name === 'Varno İmza' && body.api === 1, 'GET /version names the agent and api 1', body)],
      ['get', '/certificate', '?hsmtype=akis', undefined, 200],
      ['get', '/certificate', '?hsmtype=nosuchcard', undefined, 500, 'UNKNOWN_HSM_TYPE'],
      ['post', '/signature/signedinfo', '', () => ({ certificate: { keyId: 'AQ==' },
        signedInfo: Buffer.from('<ds:SignedInfo/>').toString('base64'), pin, base64: true }), 200],
      ['post', '/signature/signedinfo', '', () => ({ certificate: { keyId: 'AQ==' }, signedInfo: 'x', pin: '0000' }),
        500, 'CKR_PIN_INCORRECT'],
      ['post', '/signature', '', () => ({ certificate: signer, document: xml, pin }), 200,
        undefined, (body) => { signed = body.signedDocument; }],
      ['post', '/signature', '', () => ({ certificate: signer, pin }), 400],
      ['post', '/signature/validate', '', () => ({ document: signed }), 200, undefined,
        (body) => report(body.certificate.length === 1 && body.certificate[0].value === rsa,
          'the validation names the signer', body)],
      ['post', '/signature/validate', '', () => ({ document: signed.replace('Çay', 'Kahve') }), 200, undefined,
        (body) => report(body.certificate.length === 0 && body.signatures.length === 1 &&
          body.signatures[0].status === 'invalid' && body.signatures[0].reason === 'DOCUMENT_CHANGED' &&
          body.signatures[0].certificate.value === rsa, 'a changed document reads as an invalid signature', body)],
      ['post', '/signature/validate', '', () => ({ document: Buffer.from('not a zip archive').toString('base64'), base64: true, zip: true }),
        500, 'ZIP_ERROR'],
      ['post', '/signaturecounter', '', () => ({ service: '', certificate: signer, document: signed, pin }), 200],
      ['post', '/signaturecounter', '', () => ({ certificate: signer, document: signed, pin }), 400,
        'Can not convert empty value.'],
      ['post', '/certificate/show', '', () => ({ certificate: rsa }), 200],
      ['post', '/certificate/show', '', () => 'not json', 400],
    ];
    for (const [method, route, query, body, status, code, after] of cases) {
      const what = `${method.toUpperCase()} ${route}${query} answering ${status}${code ? ' ' + code : ''}`;
      const payload = typeof body === 'function' ? body() : body;
      const answer = await call(method, route, query, typeof payload === 'string' ? undefined : payload)
        .catch((e) => ({ status: 0, body: String(e) }));
      if (typeof payload === 'string') {
        // A body that is not JSON at all.
        const response = await fetch(`${BASE}${route}${query}`, { method: 'POST', body: payload });
        answer.status = response.status;
        answer.body = await response.json().catch(() => null);
      }
      if (!report(answer.status === status, `${what}: status`, answer)) continue;
      const validate = schemas.validator(method, route, status);
      if (!report(validate !== null, `${what}: the document lists this status with a JSON schema`)) continue;
      report(validate(answer.body), `${what}: the body matches the document's schema`,
        { errors: validate.errors, body: answer.body });
      if (code !== undefined) report(answer.body.error.errorCode === code, `${what}: errorCode`, answer.body);
      if (after) after(answer.body);
    }

    // The schemas are not vacuous: wrong shapes are refused.
    const listing = schemas.validator('get', '/certificate', 200);
    const error = schemas.validator('post', '/signature', 500);
    report(!listing({ certificate: [] }) && !listing({ error: { errorCode: '', errorMessage: '' } }),
      'the listing schema refuses an empty list and an error body');
    const version = schemas.validator('get', '/version', 200);
    report(!version({ name: 'Varno İmza', version: '1.0' }) && !version({ name: 'other', version: '1.0', api: 1 }),
      'the version schema refuses an answer without api and another program\'s name');
    report(!error({ error: { errorCode: 'X' } }) && !error({ signedDocument: '' }),
      'the error schema refuses a body without errorMessage and a success body');
  } finally {
    agent.kill('SIGTERM');
    await new Promise((r) => (agent.exitCode !== null ? r() : agent.once('exit', r)));
    if (failures > 0) console.log('--- agent.log\n' + fs.readFileSync(path.join(work, 'agent.log'), 'utf8').slice(-3000));
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main()
  .catch((e) => report(false, 'the scenario ran to its end', String((e && e.stack) || e)))
  .finally(() => {
    console.log(`${failures === 0 ? 'all passed' : failures + ' failed'}`);
    process.exit(failures > 0 ? 1 : 0);
  });
