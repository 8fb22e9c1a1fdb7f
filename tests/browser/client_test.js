// The JavaScript client (clients/js/varno-imza.js) and the demo page (clients/js/demo.html) in
// Debian's Chromium against the real agent and the SoftHSM token:
//   - every call of the client from a page on 127.0.0.2, its results checked by independent
//     verifiers (Node's crypto, xmlsec1, pdfsig) and its errors by their code, status and text;
//   - the demo page on 127.0.0.2: list, PIN, sign, download, validate; the download passes xmlsec1;
//   - the demo page on an origin that the browser takes for a public one (an address-space
//     override), with the local-network-access permission granted, and without it; and a public
//     page over plain HTTP, which is no secure context and gets no permission at all;
//   - agentStatus(): ready with the agent's version, too-old below a version the page names, nothing
//     listening, a public page the browser refuses, a public page over plain HTTP; the demo page's
//     status line, and no call fired from a public page before a user gesture while the browser would
//     ask;
//   - the card holder's consent per site: the origins above are allowed in the agent's settings file
//     beforehand; two more origins meet the agent's window "Varno İmza - Site izni", pressed with
//     xdotool: one is refused (the demo page and the client say how to allow it again), the other
//     allowed for good, after which it lists and signs.
//
// Usage: node client_test.js --agent PATH --token FOLDER --version VERSION   (under xvfb-run, see run.sh;
// LD_LIBRARY_PATH and SOFTHSM2_CONF point at the SoftHSM fixture; VERSION is the project's)

'use strict';

const { chromium } = require('playwright-core');
const { spawnSync } = require('child_process');
const { recordingDesktop } = require('./recording_desktop.js');
const {
  AGENT_URL, allowOrigins, argument, chromiumPath, listen, pressKeys, report, runWithAgent, waitFor, windowTitled,
} = require('./harness.js');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const CLIENT_FOLDER = path.join(__dirname, '..', '..', 'clients', 'js');
const LOOPBACK_HOST = '127.0.0.2';
const PUBLIC_HOST = '127.0.0.3'; // declared public to the browser below
const PUBLIC_NAME = 'imza-demo.example'; // resolved to PUBLIC_HOST by the browser below
// Also PUBLIC_HOST, and a secure context by the browser's flag: a public site by its name, as a real one
// (the client takes pages on 127.0.0.0/8 for the loopback ones they are outside tests).
const SECURE_PUBLIC_NAME = 'imza.example';
// Sites the card holder is asked about: not in the settings file.
const REFUSED_HOST = '127.0.0.4';
const ASKING_HOST = '127.0.0.5';
const CONSENT_TITLE = 'Varno İmza - Site izni';
const USAGE = 'node client_test.js --agent PATH --token FOLDER --version VERSION';
const PERMISSION_DENIED_TEXT = 'Tarayıcı bu sayfanın Varno İmza\'ya erişmesine izin vermedi. Adres çubuğunun solundaki '
  + 'simgeden site ayarlarını açın, yerel ağ erişimine (bu cihazdaki uygulamalara erişim) izin verin ve sayfayı yenileyin.';

// Serves the client folder as it is, the way a web developer would copy it onto a site.
function staticServer(host) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, 'http://x').pathname);
    const file = path.join(CLIENT_FOLDER, name);
    if (!types[path.extname(name)] || !fs.existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(name)] });
    response.end(fs.readFileSync(file));
  });
  return listen(server, host).then(() => server);
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  return { ok: result.status === 0, output: `${result.stdout}${result.stderr}` };
}

function xmlsecVerifies(file, ca) {
  return run('xmlsec1', ['--verify', '--id-attr:Id', 'SignedProperties', '--trusted-pem', ca, file]);
}

function tinyPdf() {
  const result = spawnSync('python3', ['-c',
    'import sys; sys.path.insert(0, sys.argv[1]); from sample_documents import tiny_pdf; sys.stdout.buffer.write(tiny_pdf())',
    path.join(__dirname, '..', '..', 'helper')]);
  return result.stdout;
}

// Every call of the client, run inside a page on the loopback origin.
async function clientCalls(page, token, work) {
  const pin = fs.readFileSync(path.join(token, 'pin'), 'utf8').trim();
  const rsa = fs.readFileSync(path.join(token, 'rsa-cert.der')).toString('base64');
  const ec = fs.readFileSync(path.join(token, 'ec-cert.der')).toString('base64');
  const ca = path.join(token, 'ca.pem');
  const xml = '<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>';

  const sentBodies = [];
  page.on('request', (request) => {
    // A body sent as a Blob is not reported (null).
    const body = request.postData();
    if (request.url().startsWith(AGENT_URL) && request.method() === 'POST' && body !== null) sentBodies.push(body);
  });

  const results = await page.evaluate(async ({ pin, xml, pdf }) => {
    const client = await import('./varno-imza.js');
    const out = {};
    const attempt = async (name, work) => {
      try {
        out[name] = { value: await work() };
      } catch (e) {
        out[name] = {
          thrown: {
            name: e.name, message: e.message, code: e.code, status: e.status, text: e.text, reason: e.reason,
            isError: e instanceof Error, isApiError: e instanceof client.VarnoImzaError,
            isUnavailable: e instanceof client.AgentUnavailableError,
          },
        };
      }
    };
    const bytesOut = (bytes) => (bytes instanceof Uint8Array ? client.bytesToBase64(bytes) : `not bytes: ${typeof bytes}`);
    await attempt('list', () => client.listCertificates());
    const certificates = out.list.value || [];
    const rsa = certificates.find((c) => c.keyId === 'AQ==');
    await attempt('signedInfoText', () => client.signSignedInfo({ certificate: rsa, signedInfo: '<ds:SignedInfo>imza</ds:SignedInfo>', pin }));
    await attempt('signedInfoBytes', () => client.signSignedInfo({
      certificate: rsa, signedInfo: new TextEncoder().encode('<ds:SignedInfo>bayt</ds:SignedInfo>'), pin }));
    await attempt('xml', () => client.signDocument({ certificate: rsa, document: xml, pin }));
    await attempt('xmlZip', () => client.signDocument({ certificate: rsa, document: xml, pin, zip: true, fileName: 'belgeler/fatura.xml' }));
    await attempt('xmlBytesZip', async () => bytesOut(await client.signDocument({
      certificate: rsa, document: new Blob([xml]), pin, zip: true })));
    await attempt('xmlBase64', () => client.signDocument({ certificate: rsa, document: btoa(unescape(encodeURIComponent(xml))), base64: true, pin }));
    await attempt('pdf', async () => bytesOut(await client.signDocument({
      certificate: rsa, document: client.base64ToBytes(pdf), pin, type: 'pdf' })));
    await attempt('pdfAsText', () => client.signDocument({ certificate: rsa, document: 'plain', pin, type: 'pdf' }));
    const signed = out.xml.value || '';
    await attempt('validate', () => client.validate({ document: signed }));
    await attempt('validateZip', () => client.validate({ document: signed, zip: true }));
    await attempt('validateUnsigned', () => client.validate({ document: xml }));
    await attempt('counterSign', () => client.counterSign({ certificate: certificates.find((c) => c.keyId === 'Ag=='), document: signed, pin }));
    await attempt('validateCountered', () => client.validate({ document: out.counterSign.value || '' }));
    // The statuses ride on the list; taken out here, as only plain arrays cross back from the page.
    await attempt('statusesCountered', async () => (await client.validate({ document: out.counterSign.value || '' })).signatures);
    await attempt('statusesUnsigned', async () => (await client.validate({ document: xml })).signatures);
    await attempt('show', () => client.showCertificate(rsa));
    await attempt('wrongPin', () => client.signDocument({ certificate: rsa, document: xml, pin: '0000' }));
    await attempt('unknownCard', () => client.listCertificates({ hsmtype: 'nosuchcard' }));
    await attempt('notZip', () => client.validate({ document: new Uint8Array([1, 2, 3]), archive: true }));
    await attempt('notRunning', () => client.listCertificates({ baseUrl: 'http://127.0.0.1:9' }));
    // A PDF inside an archive given as Base64 text: the text is the archive, no TypeError.
    await attempt('pdfArchiveBase64', async () => {
      const archive = client.bytesToBase64(await client.zipEntry('sozlesme.pdf', client.base64ToBytes(pdf)));
      const signedArchive = await client.signDocument({ certificate: rsa, document: archive, pin, type: 'pdf', archive: true });
      const { name, content } = await client.unzipFirstEntry(client.base64ToBytes(signedArchive));
      return { name, content: client.bytesToBase64(content) };
    });
    // "Çay" in ISO-8859-9: not UTF-8, so it cannot travel as the JSON text of a counter-signature.
    await attempt('counterSignNotUtf8', () => client.counterSign({
      certificate: rsa, pin,
      document: new Uint8Array([...new TextEncoder().encode('<?xml version="1.0" encoding="ISO-8859-9"?><a>'), 0xc7, 0x61, 0x79,
        ...new TextEncoder().encode('</a>')]) }));
    // Archives whose stated offsets and sizes point outside them, or whose data does not inflate.
    const good = await client.zipEntry('a.txt', new TextEncoder().encode('içerik içerik içerik'));
    const endAt = good.length - 22;
    const centralAt = new DataView(good.buffer).getUint32(endAt + 16, true);
    const patched = (at, value, width = 4) => {
      const copy = good.slice();
      const view = new DataView(copy.buffer);
      if (width === 4) view.setUint32(at, value, true); else view.setUint16(at, value, true);
      return copy;
    };
    const malformed = {
      centralDirectoryBeyondTheEnd: patched(endAt + 16, 0xfffffff0),
      centralDirectoryCutShort: patched(endAt + 16, endAt - 10),
      localHeaderBeyondTheEnd: patched(centralAt + 42, good.length + 100),
      nameLongerThanTheArchive: patched(centralAt + 28, 0xffff, 2),
      dataLongerThanTheArchive: patched(centralAt + 20, 0x7fffffff),
      unknownMethod: patched(centralAt + 10, 99, 2),
      dataThatDoesNotInflate: (() => { const copy = good.slice(); copy.fill(0xff, 30 + 5, 30 + 5 + 4); return copy; })(),
      truncated: good.slice(0, 20),
    };
    out.malformedZip = {};
    for (const [name, archive] of Object.entries(malformed)) {
      try {
        await client.unzipFirstEntry(archive);
        out.malformedZip[name] = 'read without error';
      } catch (e) {
        out.malformedZip[name] = e instanceof client.VarnoImzaError ? e.code : `${e.name}: ${e.message}`;
      }
    }
    out.goodZip = new TextDecoder().decode((await client.unzipFirstEntry(good)).content);
    // Over the agent's 256 MiB limit: the browser reads the 413 whatever it had sent by then. The
    // browser's debugging protocol would copy a body held as bytes into one message, which the driver
    // cannot take past 512 MiB; the same bytes sent as a Blob stay out of that message.
    const plainFetch = globalThis.fetch;
    globalThis.fetch = (url, init) => plainFetch(url, typeof init.body === 'string' ? { ...init, body: new Blob([init.body]) } : init);
    try {
      await attempt('tooLarge', () => client.validate({ document: 'a'.repeat(257 * 1024 * 1024) }));
    } finally {
      globalThis.fetch = plainFetch;
    }
    return out;
  }, { pin, xml, pdf: tinyPdf().toString('base64') });

  const value = (name) => (results[name] || {}).value;
  const listed = value('list') || [];
  report(listed.some((c) => c.keyId === 'AQ==' && c.value === rsa) && listed.some((c) => c.keyId === 'Ag==' && c.value === ec),
    'listCertificates returns the token\'s certificates with keyId and value', results.list);
  const rsaCertificate = listed.find((c) => c.keyId === 'AQ==') || {};
  report(rsaCertificate.commonName === 'Çağla Gümüşsu Işıkoğlu' && rsaCertificate.expiresOn === '2050-12-31T23:59:59Z',
    'listCertificates gives the described fields', rsaCertificate);

  const publicKey = crypto.createPublicKey(fs.readFileSync(path.join(token, 'rsa-cert.pem')));
  for (const [name, data] of [['signedInfoText', '<ds:SignedInfo>imza</ds:SignedInfo>'], ['signedInfoBytes', '<ds:SignedInfo>bayt</ds:SignedInfo>']]) {
    const signature = value(name);
    report(typeof signature === 'string' &&
      crypto.verify('sha256', Buffer.from(data), publicKey, Buffer.from(signature, 'base64')),
    `signSignedInfo (${name === 'signedInfoText' ? 'text' : 'bytes'}) gives a signature that verifies`, results[name]);
  }

  const write = (name, content) => {
    const file = path.join(work, name);
    fs.writeFileSync(file, content);
    return file;
  };
  for (const [name, what, bytes] of [
    ['xml', 'signDocument, XML text', (v) => Buffer.from(v, 'utf8')],
    ['xmlZip', 'signDocument, XML text sent zipped through CompressionStream', (v) => Buffer.from(v, 'utf8')],
    ['xmlBytesZip', 'signDocument, XML bytes (Blob) sent zipped', (v) => Buffer.from(v, 'base64')],
    ['xmlBase64', 'signDocument, XML as Base64 text', (v) => Buffer.from(v, 'base64')],
  ]) {
    const result = value(name);
    const verified = typeof result === 'string' ? xmlsecVerifies(write(`${name}.xml`, bytes(result)), ca) : { ok: false };
    report(verified.ok, `${what}: the signed document passes xmlsec1`, results[name].thrown || verified.output);
  }
  const zipped = sentBodies.map((b) => JSON.parse(b)).filter((b) => b.zip === true && b.signatureType === 'xml');
  report(zipped.length === 2 && zipped.every((b) => b.base64 === true && Buffer.from(b.document, 'base64').readUInt32LE(0) === 0x04034b50),
    'zip: true sends a zip archive with the base64 and zip flags', zipped.map((b) => b.document.slice(0, 16)));
  const zipTest = zipped.length ? run('unzip', ['-t', write('sent.zip', Buffer.from(zipped[0].document, 'base64'))]) : { ok: false };
  report(zipTest.ok && /belgeler\/fatura\.xml/.test(zipTest.output), 'the archive the client builds passes unzip -t, entry name kept',
    zipTest.output);

  const pdf = value('pdf');
  const pdfsig = typeof pdf === 'string' && !pdf.startsWith('not bytes') ? run('pdfsig', [write('signed.pdf', Buffer.from(pdf, 'base64'))]) : { output: '' };
  report(/Signature is Valid\./.test(pdfsig.output), 'signDocument, PDF bytes: comes back as bytes and passes pdfsig',
    results.pdf.thrown || pdf || pdfsig.output);
  report(results.pdfAsText.thrown && results.pdfAsText.thrown.name === 'TypeError',
    'signDocument refuses a PDF given as plain text', results.pdfAsText);

  const signers = (name) => (value(name) || []).map((c) => c.value);
  report(JSON.stringify(signers('validate')) === JSON.stringify([rsa]), 'validate names the signer', results.validate);
  report(JSON.stringify(signers('validateZip')) === JSON.stringify([rsa]), 'validate with zip: true names the signer',
    results.validateZip);
  report(Array.isArray(value('validateUnsigned')) && value('validateUnsigned').length === 0,
    'validate of an unsigned document gives an empty list', results.validateUnsigned);
  report(JSON.stringify(signers('validateCountered')) === JSON.stringify([rsa, ec]),
    'counterSign adds a counter-signature that validates after the first', results.validateCountered);
  const statuses = (value('statusesCountered') || []).map((s) => [s.status, s.reason, s.counterSignatureOf, s.certificate && s.certificate.value]);
  report(JSON.stringify(statuses) === JSON.stringify([['valid', '', undefined, rsa], ['valid', '', 0, ec]]),
    'validate gives every signature\'s status, the counter-signature naming its parent', results.statusesCountered);
  report(Array.isArray(value('statusesUnsigned')) && value('statusesUnsigned').length === 0,
    'validate of an unsigned document gives no signatures', results.statusesUnsigned);
  const shown = path.join(work, 'shown');
  // The viewer starts detached from the agent: give it a moment to write its copy.
  await waitFor(async () => fs.existsSync(shown), 10000);
  report(results.show.value === undefined && !results.show.thrown && fs.existsSync(shown) &&
    fs.readFileSync(shown, 'utf8') === rsa, 'showCertificate hands the certificate to the viewer', results.show);

  const pdfInArchive = value('pdfArchiveBase64') || {};
  const archivedPdfsig = pdfInArchive.content ? run('pdfsig', [write('archived.pdf', Buffer.from(pdfInArchive.content, 'base64'))]) : { output: '' };
  report(pdfInArchive.name === 'sozlesme.pdf' && /Signature is Valid\./.test(archivedPdfsig.output),
    'signDocument, PDF archive as Base64 text with archive: true: the signed archive\'s PDF passes pdfsig',
    results.pdfArchiveBase64.thrown || archivedPdfsig.output);
  const notUtf8 = results.counterSignNotUtf8.thrown || {};
  report(notUtf8.name === 'TypeError' && /UTF-8/.test(notUtf8.message || ''),
    'counterSign says a non-UTF-8 XML must be converted first', results.counterSignNotUtf8);
  report(Object.values(results.malformedZip).every((code) => code === 'ZIP_ERROR') && results.goodZip === 'içerik içerik içerik',
    'unzipFirstEntry: every malformed archive is a ZIP_ERROR, the intact one reads', results.malformedZip);

  const errorCases = [
    ['wrongPin', { name: 'VarnoImzaError', code: 'CKR_PIN_INCORRECT', status: 500, text: 'Hatalı PIN kodu', message: 'Hatalı PIN kodu', isError: true, isApiError: true, isUnavailable: false }],
    ['unknownCard', { name: 'VarnoImzaError', code: 'UNKNOWN_HSM_TYPE', status: 500, text: 'Bilinmeyen akıllı kart markası', isApiError: true }],
    ['notZip', { name: 'VarnoImzaError', code: 'ZIP_ERROR', status: 500, text: 'Zip dosyası açılamadı', isApiError: true }],
    ['notRunning', { name: 'AgentUnavailableError', reason: 'unreachable', isError: true, isApiError: false, isUnavailable: true }],
    ['tooLarge', { name: 'VarnoImzaError', code: 'REQUEST_TOO_LARGE', status: 413, isApiError: true }],
  ];
  for (const [name, expected] of errorCases) {
    const thrown = results[name].thrown || {};
    report(Object.entries(expected).every(([k, v]) => thrown[k] === v),
      `${name}: thrown as ${expected.name}${expected.code ? ' ' + expected.code : ''}`, results[name]);
  }
}

// The demo page: list, choose the certificate, PIN, file, sign, download, validation shown.
async function demoSigns(page, pageUrl, token, work, label, withPdf = false) {
  const pin = fs.readFileSync(path.join(token, 'pin'), 'utf8').trim();
  await page.goto(pageUrl);
  await page.click('#list');
  await page.waitForFunction(() => /sertifika bulundu|Tarayıcı|ulaşılamadı|\(/.test(document.querySelector('#status').textContent));
  if (!report(/3 sertifika bulundu\./.test(await page.textContent('#status')), `${label}: the demo page lists the card's certificates`,
    await page.textContent('#status'))) return;
  const index = await page.$$eval('#certificate option', (options) => options.findIndex((o) => o.textContent.includes('Çağla')));
  await page.selectOption('#certificate', String(index));

  // The agent's own PIN window is the default; typing the PIN in the page is the option used here.
  report(await page.isHidden('#pin'), `${label}: the PIN field is hidden until the user chooses to type the PIN in the page`);
  await page.check('#pinInPage');
  // A wrong PIN first: the user sees the Turkish text and the code.
  await page.setInputFiles('#file', { name: 'fatura.xml', mimeType: 'application/xml',
    buffer: Buffer.from('<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>') });
  await page.fill('#pin', '0000');
  await page.click('#sign');
  await page.waitForSelector('#status.error');
  report(await page.textContent('#status') === 'Hatalı PIN kodu (CKR_PIN_INCORRECT)', `${label}: a wrong PIN shows the Turkish text and the code`,
    await page.textContent('#status'));

  await page.fill('#pin', pin);
  await page.click('#sign');
  await page.waitForFunction(() => /geçerli imza|bulunamadı|\(/.test(document.querySelector('#status').textContent) &&
    !/doğrulanıyor/.test(document.querySelector('#status').textContent), null, { timeout: 120000 });
  report(await page.textContent('#status') === 'Belgede 1 geçerli imza var.', `${label}: the demo page signs and validates`,
    await page.textContent('#status'));
  const listed = await page.$$eval('#signers li', (items) => items.map((i) => [i.className, i.textContent]));
  report(listed.length === 1 && listed[0][0] === 'valid' && listed[0][1].startsWith('1. imza: Geçerli – Çağla'),
    `${label}: the demo page shows the signature's status in Turkish`, listed);
  report(await page.inputValue('#pin') === '', `${label}: the PIN field is emptied after signing`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const file = path.join(work, `${label}-download.xml`);
  await download.saveAs(file);
  report(download.suggestedFilename() === 'fatura-imzali.xml', `${label}: the download is named fatura-imzali.xml`,
    download.suggestedFilename());
  const verified = xmlsecVerifies(file, path.join(token, 'ca.pem'));
  report(verified.ok, `${label}: the signed XML downloaded from the demo page passes xmlsec1`, verified.output);
  if (!withPdf) return;

  await page.setInputFiles('#file', { name: 'sozlesme.pdf', mimeType: 'application/pdf', buffer: tinyPdf() });
  await page.fill('#pin', pin);
  await page.click('#sign');
  await page.waitForFunction(() => /sozlesme-imzali\.pdf/.test(document.querySelector('#download').textContent) &&
    /geçerli imza|bulunamadı|\(/.test(document.querySelector('#status').textContent), null, { timeout: 120000 });
  report(await page.textContent('#status') === 'Belgede 1 geçerli imza var.', `${label}: the demo page signs and validates a PDF`,
    await page.textContent('#status'));
  const [pdfDownload] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const pdfFile = path.join(work, `${label}-download.pdf`);
  await pdfDownload.saveAs(pdfFile);
  const pdfsig = run('pdfsig', [pdfFile]);
  report(/Signature is Valid\./.test(pdfsig.output), `${label}: the signed PDF downloaded from the demo page passes pdfsig`,
    pdfsig.output);
}

// What agentStatus() answers on a page at `url` (inside `context`), with `options`. page.evaluate runs as
// from a user gesture, so the call may make the browser ask.
async function statusOn(context, url, options = {}) {
  const page = await context.newPage();
  await page.goto(url);
  const found = await page.evaluate(async (options) => (await import('./varno-imza.js')).agentStatus(options), options);
  await page.close();
  return found;
}

// agentStatus() in every state a test can bring about, and the demo page's line about the agent.
async function agentStates(browser, { loopbackUrl, namedOrigin, insecureOrigin, version, atEnd }) {
  const loopback = await browser.newContext();
  const cases = [
    ['the agent runs', {}, { state: 'ready', version, api: 1, text: `Varno İmza ${version} çalışıyor.` }],
    ['the page needs a newer agent', { minimumVersion: '99.0', installUrl: 'https://imza.ornek.gov.tr/kur' }, {
      state: 'too-old', version,
      text: `Bu bilgisayardaki Varno İmza (${version}) bu sayfa için eski; en az 99.0 sürüm gerekiyor. Yeni sürümü `
        + 'https://imza.ornek.gov.tr/kur adresinden indirip kurun.' }],
    // Nothing listens on port 9: as for an agent that is stopped or not installed.
    ['nothing listens', { baseUrl: 'http://127.0.0.1:9' }, {
      state: 'not-running-or-not-installed',
      text: 'Varno İmza\'ya ulaşılamadı: bu bilgisayarda çalışmıyor ya da kurulu değil. Kuruluysa "Varno İmza\'yı '
        + 'başlat" düğmesine basın ya da Varno İmza\'yı başlat menüsünden açın; kurulu değilse kurumunuzun verdiği '
        + 'adresten indirip kurun.' }],
  ];
  for (const [what, options, expected] of cases) {
    const found = await statusOn(loopback, `${loopbackUrl}/demo.html`, options);
    report(Object.entries(expected).every(([k, v]) => found[k] === v), `agentStatus, ${what}: ${expected.state}`, found);
  }
  const demo = await loopback.newPage();
  await demo.goto(`${loopbackUrl}/demo.html`);
  await demo.waitForFunction(() => document.querySelector('#agent').dataset.state !== undefined);
  report(await demo.getAttribute('#agent', 'data-state') === 'ready' &&
    await demo.textContent('#agent') === `Varno İmza ${version} çalışıyor.` && await demo.isHidden('#startAgent'),
  'the demo page says the agent runs, and offers no start button', await demo.textContent('#agent'));

  // startAgent() opens the link in a hidden frame (headless Chromium starts nothing for it) and waits
  // for /version: here from a stand-in that begins to answer on a free port once the call is under way.
  const free = http.createServer();
  const port = await listen(free, '127.0.0.1');
  await new Promise((resolve) => free.close(resolve));
  const standIn = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    response.end(JSON.stringify({ name: 'Varno İmza', version: '7.0', api: 3 }));
  });
  atEnd(() => standIn.close());
  const starting = demo.evaluate(async (baseUrl) => {
    const frames = [];
    new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
      if (n.tagName === 'IFRAME') frames.push({ src: n.getAttribute('src'), hidden: n.hidden });
    }))).observe(document.body, { childList: true });
    const found = await (await import('./varno-imza.js')).startAgent({ baseUrl, timeoutMs: 15000 });
    return { ...found, frames, framesLeft: document.querySelectorAll('iframe').length };
  }, `http://127.0.0.1:${port}`);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await new Promise((resolve, reject) => {
    standIn.once('error', reject);
    standIn.listen(port, '127.0.0.1', resolve);
  });
  const started = await starting;
  report(started.state === 'ready' && started.version === '7.0' &&
    JSON.stringify(started.frames) === JSON.stringify([{ src: 'varno-imza:start', hidden: true }]) && started.framesLeft === 0,
  'startAgent opens varno-imza:start in a hidden frame and answers ready once /version answers', started);
  const gaveUp = await demo.evaluate(async () => (await import('./varno-imza.js')).startAgent({ baseUrl: 'http://127.0.0.1:9', timeoutMs: 1000 }));
  report(gaveUp.state === 'not-running-or-not-installed', 'startAgent with nothing answering in time: not-running-or-not-installed', gaveUp);
  await loopback.close();

  // A public page the browser has not been allowed: on load (no gesture) the demo page asks the client,
  // which answers that the browser will ask and fires nothing; from a gesture the call goes, and the
  // headless browser refuses it.
  const refused = await browser.newContext();
  const page = await refused.newPage();
  const toAgent = [];
  page.on('request', (request) => { if (request.url().startsWith(AGENT_URL)) toAgent.push(request.url()); });
  await page.goto(`${namedOrigin}/demo.html`);
  await page.waitForFunction(() => document.querySelector('#agent').dataset.state !== undefined);
  report(await page.getAttribute('#agent', 'data-state') === 'permission-prompt' && toAgent.length === 0 &&
    await page.isVisible('#checkAgent'),
  'public origin, no gesture yet: permission-prompt, no call fired, a button to go on', { state: await page.textContent('#agent'), toAgent });
  const found = await page.evaluate(async () => (await import('./varno-imza.js')).agentStatus());
  report(found.state === 'permission-denied' && found.text === PERMISSION_DENIED_TEXT,
    'public origin, the browser refuses: permission-denied, with the way to allow it', found);
  await refused.close();

  const granted = await browser.newContext();
  await granted.grantPermissions(['local-network-access'], { origin: namedOrigin });
  const allowed = await statusOn(granted, `${namedOrigin}/demo.html`);
  report(allowed.state === 'ready' && allowed.version === version, 'public origin, permission granted: ready', allowed);
  await granted.close();

  const insecure = await browser.newContext();
  const plain = await statusOn(insecure, `${insecureOrigin}/demo.html`);
  report(plain.state === 'insecure-context' && /HTTPS/.test(plain.text), 'public origin over plain HTTP: insecure-context', plain);
  await insecure.close();
}

async function scenario({ work, configHome, atEnd }) {
  const token = argument('--token', USAGE);
  const loopback = await staticServer(LOOPBACK_HOST);
  const publicSite = await staticServer(PUBLIC_HOST);
  atEnd(() => loopback.close());
  atEnd(() => publicSite.close());
  const loopbackUrl = `http://${LOOPBACK_HOST}:${loopback.address().port}`;
  const publicOrigin = `http://${PUBLIC_HOST}:${publicSite.address().port}`;
  const insecureOrigin = `http://${PUBLIC_NAME}:${publicSite.address().port}`;
  const namedOrigin = `http://${SECURE_PUBLIC_NAME}:${publicSite.address().port}`;
  // As the card holder's "Her zaman izin ver" leaves them; a member of another version rides along.
  allowOrigins(configHome, [loopbackUrl, publicOrigin], { fromAnotherVersion: { kept: true } });

  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
      // The page's origin counts as a public web site: the browser then applies local-network access.
      `--ip-address-space-overrides=${PUBLIC_HOST}:${publicSite.address().port}=public`,
      // A public name for the same site: a page that is not a secure context.
      `--host-resolver-rules=MAP ${PUBLIC_NAME} ${PUBLIC_HOST}, MAP ${SECURE_PUBLIC_NAME} ${PUBLIC_HOST}`,
      `--unsafely-treat-insecure-origin-as-secure=${namedOrigin}`],
  });
  atEnd(() => browser.close());

  await agentStates(browser, { loopbackUrl, namedOrigin, insecureOrigin, version: argument('--version', USAGE), atEnd });

  const loopbackContext = await browser.newContext({ acceptDownloads: true });
  const clientPage = await loopbackContext.newPage();
  await clientPage.goto(`${loopbackUrl}/demo.html`);
  await clientCalls(clientPage, token, work);
  await demoSigns(await loopbackContext.newPage(), `${loopbackUrl}/demo.html`, token, work, 'page on 127.0.0.2', true);

  const granted = await browser.newContext({ acceptDownloads: true });
  await granted.grantPermissions(['local-network-access'], { origin: publicOrigin });
  await demoSigns(await granted.newPage(), `${publicOrigin}/demo.html`, token, work, 'public origin, permission granted');

  // Without the permission (headless Chromium answers the prompt with "block"): the browser
  // refuses the call, the client reports it as such, and the demo page tells the user.
  const refused = await browser.newContext();
  const page = await refused.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(`${publicOrigin}/demo.html`);
  const thrown = await page.evaluate(async () => {
    const client = await import('./varno-imza.js');
    try {
      await client.listCertificates();
      return { none: true };
    } catch (e) {
      return { name: e.name, reason: e.reason, message: e.message, cause: String(e.cause), isUnavailable: e instanceof client.AgentUnavailableError };
    }
  });
  report(thrown.isUnavailable && thrown.reason === 'permission-denied' && /Failed to fetch/.test(thrown.cause),
    'public origin, permission not granted: the client throws AgentUnavailableError (permission-denied)', thrown);
  report(consoleLines.some((l) => /Permission was denied for this request to access the `loopback` address space/.test(l)),
    'public origin, permission not granted: the browser names the refused permission in the console', consoleLines);
  await page.click('#list');
  await page.waitForSelector('#status.error');
  report(await page.textContent('#status') === PERMISSION_DENIED_TEXT,
    'public origin, permission not granted: the demo page tells the user to allow local network access in the site settings',
    await page.textContent('#status'));

  // A public page over plain HTTP is no secure context: Chromium blocks it and offers no permission.
  const insecure = await browser.newContext();
  const insecurePage = await insecure.newPage();
  await insecurePage.goto(`${insecureOrigin}/demo.html`);
  const insecureThrown = await insecurePage.evaluate(async () => {
    const client = await import('./varno-imza.js');
    try {
      await client.listCertificates();
      return { none: true, secure: isSecureContext };
    } catch (e) {
      return { name: e.name, reason: e.reason, secure: isSecureContext };
    }
  });
  report(insecureThrown.secure === false && insecureThrown.name === 'AgentUnavailableError' &&
    insecureThrown.reason === 'insecure-context',
  'public origin over plain HTTP: the client throws AgentUnavailableError (insecure-context)', insecureThrown);
  const permissionRefused = await insecure.grantPermissions(['local-network-access'], { origin: insecureOrigin })
    .then(() => false, () => true);
  report(permissionRefused, 'public origin over plain HTTP: the browser cannot even grant the permission');

  await consent(browser, token, configHome, atEnd);
}

// What a page reads of a call of the client, run inside it: the value, or the error's members.
async function clientCall(page, call, argument) {
  return page.evaluate(async ({ call, argument }) => {
    const client = await import('./varno-imza.js');
    try {
      const value = await new Function('client', 'argument', `return (${call})(client, argument);`)(client, argument);
      return { value };
    } catch (e) {
      return {
        thrown: {
          name: e.name, code: e.code, status: e.status, text: e.text, message: e.message,
          isOriginRefused: e.isOriginRefused, isRetryable: e.isRetryable, isTimedOut: e.isTimedOut,
        },
      };
    }
  }, { call: call.toString(), argument });
}

const listing = (client) => client.listCertificates();

// Waits for the consent window and lets `holder` press keys in it; the page's call waits meanwhile.
async function answerConsent(pending, holder) {
  let window;
  const shown = await waitFor(async () => (window = windowTitled(CONSENT_TITLE)) !== undefined, 30000);
  if (shown) await holder(window);
  return { shown, answer: await pending };
}

// Sites not in the settings file: the agent's window asks the card holder (xdotool here).
async function consent(browser, token, configHome, atEnd) {
  const pin = fs.readFileSync(path.join(token, 'pin'), 'utf8').trim();
  const refusedSite = await staticServer(REFUSED_HOST);
  const askingSite = await staticServer(ASKING_HOST);
  atEnd(() => refusedSite.close());
  atEnd(() => askingSite.close());
  const refusedOrigin = `http://${REFUSED_HOST}:${refusedSite.address().port}`;
  const askingOrigin = `http://${ASKING_HOST}:${askingSite.address().port}`;
  const context = await browser.newContext();
  const refusedPage = await context.newPage();
  const askingPage = await context.newPage();
  await refusedPage.goto(`${refusedOrigin}/demo.html`);
  await askingPage.goto(`${askingOrigin}/demo.html`);

  // Refused: the demo page's listing opens the window; meanwhile another site is told to wait; the
  // holder presses Escape.
  await refusedPage.click('#list');
  let busy;
  const refusal = await answerConsent(refusedPage.waitForSelector('#status.error', { timeout: 90000 }), async (window) => {
    busy = await clientCall(askingPage, listing);
    pressKeys(window, 'Escape');
  });
  report(refusal.shown, 'a site not yet allowed: its first listing opens the window "Varno İmza - Site izni"');
  const busyThrown = (busy || {}).thrown || {};
  report(busyThrown.code === 'CONSENT_BUSY' && busyThrown.status === 409 && busyThrown.isRetryable === true &&
    busyThrown.text === 'Kart sahibine başka bir site için izin soruluyor. O soru yanıtlanınca tekrar deneyin.',
  'another site asking meanwhile: CONSENT_BUSY (409) at once, retryable', busy);
  const refusedText = 'Kart sahibi bu sitenin akıllı kartı kullanmasına izin vermedi. İzin vermek için Varno İmza '
    + 'penceresindeki "Siteler" düğmesine basın, listede bu siteyi seçip "Kararı kaldır" düğmesine basın ve işlemi '
    + 'yeniden başlatın; Varno İmza izni yeniden soracaktır.';
  report(await refusedPage.textContent('#status') === `${refusedText} (ORIGIN_NOT_ALLOWED)`,
    'refused with Escape: the demo page tells the user how to allow the site in "Siteler"',
    await refusedPage.textContent('#status'));
  const again = await clientCall(refusedPage, listing);
  report(JSON.stringify(again.thrown) === JSON.stringify({
    name: 'VarnoImzaError', code: 'ORIGIN_NOT_ALLOWED', status: 403,
    text: 'Kart sahibi bu sitenin akıllı kartı kullanmasına izin vermedi. İzin, Varno İmza penceresindeki "Siteler" '
      + 'bölümünden değiştirilebilir.',
    message: refusedText, isOriginRefused: true, isRetryable: false, isTimedOut: false,
  }) && windowTitled(CONSENT_TITLE) === undefined,
  'the refused site calls again: ORIGIN_NOT_ALLOWED (403) at once, no window, isOriginRefused', again);
  const validated = await clientCall(refusedPage, (client) => client.validate({ document: '<a/>' }));
  report(Array.isArray(validated.value) && validated.value.length === 0,
    'the refused site still validates: validation needs no consent', validated);

  // Allowed for good: Tab from "İzin verme" (which has the focus) to "Her zaman izin ver", once the
  // buttons have armed; then the site lists and signs with the PIN it sends, with no further window.
  const allowing = await answerConsent(clientCall(askingPage, listing), async (window) => {
    await new Promise((r) => setTimeout(r, 1500));
    pressKeys(window, 'Tab', 'space');
  });
  report(allowing.shown && (allowing.answer.value || []).some((c) => c.keyId === 'AQ=='),
    'allowed with "Her zaman izin ver": the waiting listing gets the certificates', allowing);
  const signedInfo = '<ds:SignedInfo>izinli site</ds:SignedInfo>';
  const signed = await clientCall(askingPage, async (client, { pin, signedInfo }) => {
    const certificate = (await client.listCertificates()).find((c) => c.keyId === 'AQ==');
    return client.signSignedInfo({ certificate, signedInfo, pin });
  }, { pin, signedInfo });
  const publicKey = crypto.createPublicKey(fs.readFileSync(path.join(token, 'rsa-cert.pem')));
  report(typeof signed.value === 'string' &&
    crypto.verify('sha256', Buffer.from(signedInfo), publicKey, Buffer.from(signed.value, 'base64')),
  'the allowed site signs a SignedInfo (PIN sent by the page), and the signature verifies', signed);
  const settingsFile = path.join(configHome, 'varno-imza', 'settings.json');
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  report(Array.isArray(settings.allowedOrigins) && settings.allowedOrigins.includes(askingOrigin) &&
    !settings.allowedOrigins.includes(refusedOrigin) && settings.allowedOrigins.length === 3 &&
    JSON.stringify(settings.fromAnotherVersion) === JSON.stringify({ kept: true }),
  'the settings file now also allows that site, and keeps what it held', settings);
}

// The agent opens a shown certificate with the desktop's program for the certificate type: a recording one.
runWithAgent(argument('--agent', USAGE),
  (work) => recordingDesktop(path.join(work, 'desktop'), path.join(work, 'shown')), scenario);
