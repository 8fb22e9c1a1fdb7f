// Varno İmza client: calls the signing agent on the card holder's computer from a web page.
// One ES module without dependencies; copy it or import it:
//
//   import { listCertificates, signDocument } from './varno-imza.js';
//   const [certificate] = await listCertificates();
//   const signed = await signDocument({ certificate, document: xmlText });
//
// `pin` is optional in the three signing calls. Without it (the safe way) the page never sees the
// PIN: the agent asks the card holder in a window of its own, which names this page's origin, the
// signer and what is signed (its size and the first 8 bytes of its SHA-256: see fingerprint()), and
// the call waits for the holder, up to a minute. The holder giving up throws PIN_ENTRY_CANCELLED,
// no answer PIN_ENTRY_TIMED_OUT, and a second call while the window is open PIN_ENTRY_BUSY. A page
// that passes `pin` (typed into the page) is served as before.
//
// The card holder allows each site. The first call of a site that reaches the card or the desktop
// (listing, signing, showing a certificate; validation is free) opens the agent's window "Varno İmza -
// Site izni", and the call waits for the holder's answer, up to a minute: be ready for that wait on
// the first call, for example with a line such as "Varno İmza penceresinden bu siteye izin verin".
// Administrators may allow intranet sites machine-wide; then no window comes. The answers, as
// `VarnoImzaError` (see its flags below):
//   ORIGIN_NOT_ALLOWED (isOriginRefused)  the holder refused this site; every later call is refused at
//                                         once, with no window, until the holder takes the decision
//                                         back in the agent's "Siteler" view (or the agent restarts).
//                                         `message` tells the user how, in Turkish: show it.
//   CONSENT_BUSY, PROMPT_COOLDOWN         (isRetryable, as PIN_ENTRY_BUSY and SMART_CARD_BUSY) the holder
//                                         is being asked about another site, or has just closed this
//                                         site's window: offer to try again in a few seconds; do not
//                                         retry in a loop.
//   CONSENT_TIMED_OUT (isTimedOut, as PIN_ENTRY_TIMED_OUT)  the holder did not answer within a minute.
//
// Before the first call, agentStatus() tells whether the agent can be reached and, if not, why, with a
// Turkish text for the page to show; startAgent() opens the varno-imza: link that starts an installed
// agent (see "Reaching the agent" below).
//
// Every function takes an options object; `baseUrl` (default http://127.0.0.1:14100), `hsmtype`
// (the card type, default the agent's default card) and `signal` (an AbortSignal) are accepted by
// all of them. Failures are thrown: `VarnoImzaError` when the agent answered with an error,
// `AgentUnavailableError` when the agent could not be reached at all.

export const DEFAULT_BASE_URL = 'http://127.0.0.1:14100';

// The codes that mean "the same call may work a few seconds later, unchanged": another window or
// request holds the card holder or the card, or the holder has just closed this site's window.
const RETRYABLE_CODES = new Set(['CONSENT_BUSY', 'PROMPT_COOLDOWN', 'PIN_ENTRY_BUSY', 'SMART_CARD_BUSY']);
const TIMED_OUT_CODES = new Set(['CONSENT_TIMED_OUT', 'PIN_ENTRY_TIMED_OUT']);
// The agent's own text says only that the site was refused; the user also needs the way back, and the
// page cannot undo the refusal itself.
const ORIGIN_REFUSED_TEXT = 'Kart sahibi bu sitenin akıllı kartı kullanmasına izin vermedi. İzin vermek için Varno '
  + 'İmza penceresindeki "Siteler" düğmesine basın, listede bu siteyi seçip "Kararı kaldır" düğmesine basın ve işlemi '
  + 'yeniden başlatın; Varno İmza izni yeniden soracaktır.';

// The agent answered with an error. `code` is the agent's error code (compare it, not the text),
// `status` the HTTP status, `text` the agent's Turkish text for the user (may be empty). `message`
// is that text, except for a refused site, where it says what the user can do (ORIGIN_REFUSED_TEXT).
// isOriginRefused: ORIGIN_NOT_ALLOWED; isRetryable: worth the same call again a few seconds later;
// isTimedOut: the card holder did not answer the agent's window in time.
export class VarnoImzaError extends Error {
  constructor(code, status, text) {
    super(code === 'ORIGIN_NOT_ALLOWED' ? ORIGIN_REFUSED_TEXT : text || code || `HTTP ${status}`);
    this.name = 'VarnoImzaError';
    this.code = code;
    this.status = status;
    this.text = text;
  }

  get isOriginRefused() {
    return this.code === 'ORIGIN_NOT_ALLOWED';
  }

  get isRetryable() {
    return RETRYABLE_CODES.has(this.code);
  }

  get isTimedOut() {
    return TIMED_OUT_CODES.has(this.code);
  }
}

// --- Reaching the agent ----------------------------------------------------------------------------
// Before its first real call a page asks agentStatus() and shows `text` when `state` is not 'ready':
//   ready                         the agent answers; `version` and `api` say which one
//   not-running-or-not-installed  nothing answers: offer startAgent() ("Varno İmza'yı başlat") and the
//                                 installer's address (options.installUrl)
//   permission-prompt             the browser will ask the user before the page may reach the agent;
//                                 call again from a click (a user gesture), and the browser asks then
//   permission-denied             the browser refuses: the user allows it in the site settings
//   insecure-context              a public page over plain http: only an https page may reach the agent
//   too-old                       the agent is older than options.minimumVersion (or has no /version)
// Chrome 142+ and Edge 143+ ask before a public page may call 127.0.0.1 (the permission is named
// `loopback-network` since Chrome 145, `local-network-access` before); a page in a cross-origin iframe
// also needs allow="loopback-network" on the iframe.

export const AGENT_STATES = Object.freeze([
  'ready', 'not-running-or-not-installed', 'permission-prompt', 'permission-denied', 'insecure-context', 'too-old',
]);
// The link the installers register: it starts the agent, and carries nothing the agent reads.
export const START_URL = 'varno-imza:start';
const START_WAIT_MS = 15000;
const STATUS_TIMEOUT_MS = 5000;

// What the holder reads for each state, with what to do. `installUrl` is the page's installer
// address, when it gave one.
function stateText(state, { version, minimumVersion, installUrl } = {}) {
  const install = installUrl ? `${installUrl} adresinden` : 'kurumunuzun verdiği adresten';
  switch (state) {
    case 'ready':
      return version ? `Varno İmza ${version} çalışıyor.` : 'Varno İmza çalışıyor.';
    case 'not-running-or-not-installed':
      return 'Varno İmza\'ya ulaşılamadı: bu bilgisayarda çalışmıyor ya da kurulu değil. Kuruluysa "Varno İmza\'yı '
        + `başlat" düğmesine basın ya da Varno İmza'yı başlat menüsünden açın; kurulu değilse ${install} indirip kurun.`;
    case 'permission-prompt':
      return 'Tarayıcınız, bu sitenin bilgisayarınızdaki Varno İmza\'ya erişmesi için izninizi soracak. Devam etmek '
        + 'için düğmeye bastığınızda çıkan soruda izin verin.';
    case 'permission-denied':
      return 'Tarayıcı bu sayfanın Varno İmza\'ya erişmesine izin vermedi. Adres çubuğunun solundaki simgeden site '
        + 'ayarlarını açın, yerel ağ erişimine (bu cihazdaki uygulamalara erişim) izin verin ve sayfayı yenileyin.';
    case 'insecure-context':
      return 'Bu sayfa güvenli (HTTPS) bağlantıyla açılmadığı için tarayıcı Varno İmza\'ya erişmesine izin vermiyor. '
        + 'Sayfayı https:// ile başlayan adresinden açın.';
    case 'too-old':
      return `Bu bilgisayardaki Varno İmza${version ? ` (${version})` : ''} bu sayfa için eski; en az `
        + `${minimumVersion || 'daha yeni bir'} sürüm gerekiyor. Yeni sürümü ${install} indirip kurun.`;
    default:
      return '';
  }
}

// No answer from the agent: it is not running, or the browser did not let the page reach it. `reason`
// is 'permission-denied' when the browser reports its local-network permission as denied,
// 'insecure-context' when it is denied because the page is not served over HTTPS, else 'unreachable'.
export class AgentUnavailableError extends Error {
  constructor(reason, cause) {
    super(stateText(reason === 'unreachable' ? 'not-running-or-not-installed' : reason), { cause });
    this.name = 'AgentUnavailableError';
    this.reason = reason;
  }
}

// --- Transport -------------------------------------------------------------------------------

// The browser's local-network permission for this page: 'granted', 'prompt', 'denied', or undefined
// where the browser knows none (then nothing of the kind blocks the page).
async function localNetworkPermission() {
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not this browser's name for it
    }
  }
  return undefined;
}

// A page served from this computer reaches the agent without the browser's permission, whatever the
// permission query answers.
function pageOnLoopback() {
  const host = globalThis.location ? globalThis.location.hostname : '';
  return host === 'localhost' || host.endsWith('.localhost') || /^127(\.\d{1,3}){3}$/.test(host) || host === '[::1]';
}

async function unavailableReason() {
  // Only a browser that knows the permission blocks pages this way; elsewhere the agent is simply
  // not answering.
  if (await localNetworkPermission() !== 'denied') return 'unreachable';
  return globalThis.isSecureContext === false ? 'insecure-context' : 'permission-denied';
}

// Declares the target as the loopback, which browsers with local network access expect; others ignore
// the member.
function agentFetch(url, init) {
  return fetch(url, { ...init, targetAddressSpace: 'loopback' });
}

async function request(method, path, body, options = {}) {
  const base = (options.baseUrl || DEFAULT_BASE_URL).replace(/\/+$/, '');
  const query = options.hsmtype !== undefined ? `?hsmtype=${encodeURIComponent(options.hsmtype)}` : '';
  let response;
  try {
    response = await agentFetch(base + path + query, {
      method,
      // text/plain keeps the call a "simple" one; the agent reads the body as JSON whatever its type.
      headers: body === undefined ? undefined : { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: options.signal,
      cache: 'no-store',
    });
  } catch (error) {
    if (error && (error.name === 'AbortError' || error.name === 'TimeoutError')) throw error; // the caller's own signal
    throw new AgentUnavailableError(await unavailableReason(), error);
  }
  const text = await response.text();
  let answer;
  try {
    answer = text ? JSON.parse(text) : {};
  } catch {
    answer = undefined;
  }
  if (!response.ok) {
    const error = answer && answer.error;
    throw new VarnoImzaError(error ? String(error.errorCode) : '', response.status, error ? String(error.errorMessage) : '');
  }
  if (answer === undefined) throw new VarnoImzaError('', response.status, '');
  return answer;
}

// -1, 0 or 1 as version `a` is below, equal to or above `b` ("1.10" > "1.9"; missing parts count 0).
export function compareVersions(a, b) {
  const parts = (v) => String(v).split('.').map((p) => parseInt(p, 10) || 0);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) < (y[i] || 0) ? -1 : 1;
  }
  return 0;
}

function status(state, details = {}) {
  return { state, ...details, text: stateText(state, details) };
}

// Whether the agent can be reached, and if not, why: { state, text, version, api } (see the top of
// this part). options: minimumVersion (the lowest agent version the page works with), installUrl
// (shown in the texts), baseUrl, signal. Never fires a call that would make the browser ask before a
// user gesture: in that case the answer is 'permission-prompt', and the same call from a click asks.
export async function agentStatus(options = {}) {
  const { minimumVersion, installUrl } = options;
  const permission = await localNetworkPermission();
  const gesture = Boolean(globalThis.navigator && navigator.userActivation && navigator.userActivation.isActive);
  if (permission === 'prompt' && globalThis.isSecureContext !== false && !pageOnLoopback() && !gesture) {
    return status('permission-prompt', { installUrl });
  }
  const base = (options.baseUrl || DEFAULT_BASE_URL).replace(/\/+$/, '');
  const signals = [AbortSignal.timeout(STATUS_TIMEOUT_MS), options.signal].filter(Boolean);
  let response;
  try {
    response = await agentFetch(`${base}/version`, {
      cache: 'no-store', signal: signals.length > 1 && AbortSignal.any ? AbortSignal.any(signals) : signals[0],
    });
  } catch (error) {
    if (options.signal && options.signal.aborted) throw error;
    const reason = await unavailableReason();
    return status(reason === 'unreachable' ? 'not-running-or-not-installed' : reason, { installUrl });
  }
  let answer = {};
  try {
    answer = await response.json();
  } catch {
    // an agent from before /version answers its own error body, or something else answers
  }
  // Agents from before /version answer it with 404.
  if (!response.ok || typeof answer.version !== 'string') return status('too-old', { minimumVersion, installUrl });
  const details = { version: answer.version, api: answer.api, minimumVersion, installUrl };
  if (minimumVersion !== undefined && compareVersions(answer.version, minimumVersion) < 0) return status('too-old', details);
  return status('ready', details);
}

// Opens the varno-imza: link, which starts the installed agent (the browser may ask first whether to
// open it), and waits up to options.timeoutMs (15 s) for it to answer. Call it from a click. Answers
// as agentStatus does: 'ready' once it answers; 'not-running-or-not-installed' when nothing answered in
// time (not installed, or the user declined to open the link). A hidden frame carries the link, so
// that a browser with no handler for it shows its error there and not in place of the page.
export async function startAgent(options = {}) {
  const { timeoutMs = START_WAIT_MS, ...statusOptions } = options;
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = START_URL;
  document.body.appendChild(frame);
  const deadline = Date.now() + timeoutMs;
  try {
    for (;;) {
      const found = await agentStatus(statusOptions);
      if (found.state !== 'not-running-or-not-installed' || Date.now() >= deadline) return found;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  } finally {
    frame.remove();
  }
}

// --- Bytes, Base64 and zip -----------------------------------------------------------------------

async function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof Blob !== 'undefined' && data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
  throw new TypeError('expected a string, a Uint8Array, an ArrayBuffer or a Blob');
}

function isBinary(data) {
  return typeof data !== 'string';
}

export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

let crcTable;
function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

async function throughStream(bytes, stream) {
  return new Uint8Array(await new Response(new Blob([bytes]).stream().pipeThrough(stream)).arrayBuffer());
}

function requireCompressionStreams() {
  if (typeof CompressionStream === 'undefined' || typeof DecompressionStream === 'undefined') {
    throw new TypeError('zip needs CompressionStream and DecompressionStream (deflate-raw); send the archive yourself with archive: true');
  }
}

// A one-entry zip archive. CompressionStream's "deflate-raw" output is exactly a zip entry's
// deflate data (method 8); the sizes and CRC-32 go in the headers, so no data descriptor is needed.
export async function zipEntry(name, content) {
  requireCompressionStreams();
  const nameBytes = new TextEncoder().encode(name);
  const data = await throughStream(content, new CompressionStream('deflate-raw'));
  const crc = crc32(content);
  const now = new Date();
  const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
  const date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
  const local = new DataView(new ArrayBuffer(30));
  local.setUint32(0, 0x04034b50, true);
  local.setUint16(4, 20, true);
  local.setUint16(6, 0x0800, true); // UTF-8 name
  local.setUint16(8, 8, true);
  local.setUint16(10, time, true);
  local.setUint16(12, date, true);
  local.setUint32(14, crc, true);
  local.setUint32(18, data.length, true);
  local.setUint32(22, content.length, true);
  local.setUint16(26, nameBytes.length, true);
  const central = new DataView(new ArrayBuffer(46));
  central.setUint32(0, 0x02014b50, true);
  central.setUint16(4, 20, true);
  central.setUint16(6, 20, true);
  central.setUint16(8, 0x0800, true);
  central.setUint16(10, 8, true);
  central.setUint16(12, time, true);
  central.setUint16(14, date, true);
  central.setUint32(16, crc, true);
  central.setUint32(20, data.length, true);
  central.setUint32(24, content.length, true);
  central.setUint16(28, nameBytes.length, true);
  const centralOffset = 30 + nameBytes.length + data.length;
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, 1, true);
  end.setUint16(10, 1, true);
  end.setUint32(12, 46 + nameBytes.length, true);
  end.setUint32(16, centralOffset, true);
  return new Uint8Array(await new Blob([local, nameBytes, data, central, nameBytes, end]).arrayBuffer());
}

function zipError(cause) {
  const error = new VarnoImzaError('ZIP_ERROR', 0, 'Zip dosyası açılamadı');
  if (cause !== undefined) error.cause = cause;
  return error;
}

// The first entry of a zip archive, read through its central directory (the agent's archives put
// the sizes after the data), as { name, content }. Every offset and size the archive states is
// checked against its length: a malformed archive is a ZIP_ERROR, never a RangeError.
export async function unzipFirstEntry(archive) {
  requireCompressionStreams();
  const view = new DataView(archive.buffer, archive.byteOffset, archive.byteLength);
  const fits = (start, length) => start >= 0 && length >= 0 && start + length <= archive.length;
  let end = archive.length - 22;
  while (end >= 0 && view.getUint32(end, true) !== 0x06054b50) end--;
  if (end < 0) throw zipError();
  const central = view.getUint32(end + 16, true);
  if (!fits(central, 46) || view.getUint32(central, true) !== 0x02014b50) throw zipError();
  const method = view.getUint16(central + 10, true);
  const crc = view.getUint32(central + 16, true);
  const compressedSize = view.getUint32(central + 20, true);
  const nameLength = view.getUint16(central + 28, true);
  const localOffset = view.getUint32(central + 42, true);
  if (!fits(central + 46, nameLength) || !fits(localOffset, 30) || view.getUint32(localOffset, true) !== 0x04034b50) {
    throw zipError();
  }
  if (method !== 0 && method !== 8) throw zipError();
  const name = new TextDecoder().decode(archive.subarray(central + 46, central + 46 + nameLength));
  const dataStart = localOffset + 30 + view.getUint16(localOffset + 26, true) + view.getUint16(localOffset + 28, true);
  if (!fits(dataStart, compressedSize)) throw zipError();
  const data = archive.subarray(dataStart, dataStart + compressedSize);
  let content;
  try {
    content = method === 0 ? data.slice() : await throughStream(data, new DecompressionStream('deflate-raw'));
  } catch (cause) {
    throw zipError(cause); // deflate data that does not decompress
  }
  if (crc32(content) !== crc) throw zipError();
  return { name, content };
}

// The `document`, `base64` and `zip` members for a document given as text or bytes.
// options.base64: the string is Base64 already; options.zip: pack it into a one-entry archive
// named options.fileName; options.archive: the bytes are a zip archive already.
async function documentMembers(document, options, defaultName) {
  if (options.archive) {
    return { document: isBinary(document) ? bytesToBase64(await toBytes(document)) : document, base64: true, zip: true };
  }
  if (options.zip) {
    const content = isBinary(document) ? await toBytes(document)
      : options.base64 ? base64ToBytes(document) : new TextEncoder().encode(document);
    return { document: bytesToBase64(await zipEntry(options.fileName || defaultName, content)), base64: true, zip: true };
  }
  if (isBinary(document)) return { document: bytesToBase64(await toBytes(document)), base64: true };
  return { document, base64: Boolean(options.base64) };
}

// The signed document in the form it was given: text for text, Base64 text for Base64 text, bytes
// for bytes, and for options.archive the agent's archive as given.
async function signedResult(signed, document, options) {
  if (options.archive) return isBinary(document) ? base64ToBytes(signed) : signed;
  if (options.zip) {
    const { content } = await unzipFirstEntry(base64ToBytes(signed));
    if (isBinary(document)) return content;
    return options.base64 ? bytesToBase64(content) : new TextDecoder().decode(content);
  }
  return isBinary(document) ? base64ToBytes(signed) : signed;
}

function certificateReference(certificate) {
  if (!certificate || typeof certificate.keyId !== 'string') {
    throw new TypeError('certificate must be a certificate object from listCertificates()');
  }
  return { keyId: certificate.keyId, value: certificate.value || '' };
}

// --- The six calls ---------------------------------------------------------------------------------
// In the three signing calls `pin` may be left out: the card holder then types it into the agent's
// own window (see the top of this file).

// The certificates on the card: [{ keyId, value, commonName, serial, validFrom, expiresOn, keyUsage }].
export async function listCertificates(options = {}) {
  return (await request('GET', '/certificate', undefined, options)).certificate;
}

// The first 8 bytes of the SHA-256 of a document (text as UTF-8, or bytes), in hexadecimal: what the
// agent's PIN window shows for it, so that the page can show it too and the card holder compare.
export async function fingerprint(document) {
  const bytes = isBinary(document) ? await toBytes(document) : new TextEncoder().encode(document);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest.subarray(0, 8), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Signs the canonicalised SignedInfo (text, or its bytes) with the key of `certificate`; returns
// the signature value as Base64 (RSA PKCS#1 v1.5 with SHA-256, or ECDSA with SHA-384 as raw r||s).
export async function signSignedInfo({ certificate, signedInfo, pin, ...options }) {
  const binary = isBinary(signedInfo);
  const body = {
    certificate: certificateReference(certificate),
    signedInfo: binary ? bytesToBase64(await toBytes(signedInfo)) : signedInfo,
    pin,
    base64: binary || Boolean(options.base64),
  };
  return (await request('POST', '/signature/signedinfo', body, options)).signedDocument;
}

// Signs an XML (type 'xml', the default) or PDF (type 'pdf') document. `document` is text (XML),
// Base64 text (with base64: true) or bytes (Uint8Array, ArrayBuffer, Blob; needed for PDF); the
// signed document comes back in the same form. zip: true sends it packed (fileName names the
// entry); archive: true sends bytes that are a zip archive already and returns the agent's archive.
// tag names the XML element that receives the signature.
export async function signDocument({ certificate, document, pin, type = 'xml', tag, ...options }) {
  // With archive: true a string is the Base64 text of the archive, whatever the document inside.
  if (type === 'pdf' && !isBinary(document) && !options.base64 && !options.archive) {
    throw new TypeError('a PDF document must be given as bytes or as Base64 text');
  }
  const body = {
    certificate: certificateReference(certificate),
    ...(await documentMembers(document, options, type === 'pdf' ? 'document.pdf' : 'document.xml')),
    pin,
    signatureType: type,
  };
  if (tag !== undefined) body.tag = tag;
  const { signedDocument } = await request('POST', '/signature', body, options);
  return signedResult(signedDocument, document, options);
}

// The counter-signature call carries the document as JSON text: only UTF-8 bytes can travel that way.
function utf8Document(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (cause) {
    throw new TypeError('counterSign needs the XML document in UTF-8; convert it (and its encoding declaration) to UTF-8 first', { cause });
  }
}

// Adds a counter-signature to a signed XML document (text, or its UTF-8 bytes); returns the
// counter-signed document in the same form.
export async function counterSign({ certificate, document, pin, ...options }) {
  if (!certificate || typeof certificate.value !== 'string' || !certificate.value) {
    throw new TypeError('counterSign needs the certificate object with its value');
  }
  const text = isBinary(document) ? utf8Document(await toBytes(document)) : document;
  const body = { service: '', certificate: certificateReference(certificate), document: text, pin };
  const { signedDocument } = await request('POST', '/signaturecounter', body, options);
  return isBinary(document) ? new TextEncoder().encode(signedDocument) : signedDocument;
}

// The certificates of the document's valid signatures, in document order (an empty list when it
// has none): [{ value, commonName, serial, validFrom, expiresOn, keyUsage }], as pages have always
// read it. The list also carries `signatures`: every signature found, valid or not, in document
// order, [{ status: 'valid' | 'invalid' | 'indeterminate', reason, certificate, signingTime,
// counterSignatureOf, coversWholeDocument, certificateValidAtSigningTime, keyUsageAllowsSigning }]
// (empty for an unsigned document). 'valid' means intact and bound to that certificate, not
// trusted: no certificate chain is checked. `document` as for signDocument (zip, archive and base64
// included).
export async function validate({ document, ...options }) {
  const body = await documentMembers(document, options, 'document');
  const answer = await request('POST', '/signature/validate', body, options);
  const certificates = answer.certificate;
  certificates.signatures = answer.signatures;
  return certificates;
}

// Opens the desktop's certificate viewer for a certificate object (or its `value` text).
export async function showCertificate(certificate, options = {}) {
  const text = typeof certificate === 'string' ? certificate : certificate && certificate.value;
  if (typeof text !== 'string' || !text) throw new TypeError('showCertificate needs a certificate object or its value');
  await request('POST', '/certificate/show', { certificate: text }, options);
}
