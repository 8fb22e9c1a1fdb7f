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
// Every function takes an options object; `baseUrl` (default http://127.0.0.1:14100), `hsmtype`
// (the card type, default the agent's default card) and `signal` (an AbortSignal) are accepted by
// all of them. Failures are thrown: `VarnoImzaError` when the agent answered with an error,
// `AgentUnavailableError` when the agent could not be reached at all.

export const DEFAULT_BASE_URL = 'http://127.0.0.1:14100';

// The agent answered with an error. `code` is the agent's error code (compare it, not the text),
// `status` the HTTP status, `text` the Turkish text for the user (may be empty).
export class VarnoImzaError extends Error {
  constructor(code, status, text) {
    super(text || code || `HTTP ${status}`);
    this.name = 'VarnoImzaError';
    this.code = code;
    this.status = status;
    this.text = text;
  }
}

// No answer from the agent: it is not running, or the browser did not let the page reach it (a
// page on a public origin needs the user's local-network-access permission, which Chromium offers
// to secure (HTTPS) pages only). `reason` is 'permission-denied' when the browser reports that
// permission as denied, 'insecure-context' when it is denied because the page is not served over
// HTTPS, else 'unreachable'.
const UNAVAILABLE_TEXTS = {
  'permission-denied': 'Tarayıcı bu sayfanın Varno İmza\'ya erişmesine izin vermedi. Tarayıcının yerel ağ erişimi iznini verin.',
  'insecure-context': 'Bu sayfa güvenli (HTTPS) bağlantıyla açılmadığı için tarayıcı Varno İmza\'ya erişmesine izin vermiyor.',
  unreachable: 'Varno İmza\'ya ulaşılamadı. Uygulamanın çalıştığından emin olun.',
};

export class AgentUnavailableError extends Error {
  constructor(reason, cause) {
    super(UNAVAILABLE_TEXTS[reason] || UNAVAILABLE_TEXTS.unreachable, { cause });
    this.name = 'AgentUnavailableError';
    this.reason = reason;
  }
}

// --- Transport -------------------------------------------------------------------------------

async function localNetworkPermission() {
  try {
    const status = await navigator.permissions.query({ name: 'local-network-access' });
    return status.state;
  } catch {
    return undefined; // a browser that does not know the permission
  }
}

async function request(method, path, body, options = {}) {
  const base = (options.baseUrl || DEFAULT_BASE_URL).replace(/\/+$/, '');
  const query = options.hsmtype !== undefined ? `?hsmtype=${encodeURIComponent(options.hsmtype)}` : '';
  let response;
  try {
    response = await fetch(base + path + query, {
      method,
      // text/plain keeps the call a "simple" one; the agent reads the body as JSON whatever its type.
      headers: body === undefined ? undefined : { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: options.signal,
      cache: 'no-store',
    });
  } catch (error) {
    if (error && (error.name === 'AbortError' || error.name === 'TimeoutError')) throw error; // the caller's own signal
    // Only a browser that knows the permission blocks pages this way; elsewhere the agent is simply
    // not answering.
    const permission = await localNetworkPermission();
    let reason = 'unreachable';
    if (permission === 'denied') reason = globalThis.isSecureContext === false ? 'insecure-context' : 'permission-denied';
    throw new AgentUnavailableError(reason, error);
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
