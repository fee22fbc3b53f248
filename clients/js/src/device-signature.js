// Checking a device key's signature (a TPM session's getPubKey and getSignature) with WebCrypto.
//
// The agent gives the public key as Base64 of a DER SubjectPublicKeyInfo (ECDSA P-256) and the
// signature as Base64 of a DER ECDSA-Sig-Value, SEQUENCE { INTEGER r, INTEGER s }, over the
// SHA-256 of the UTF-8 bytes of the text. WebCrypto imports the key as "spki" but wants the
// signature raw: r and s, 32 big-endian bytes each.

const P256_BYTES = 32;
const ECDSA_P256 = { name: 'ECDSA', namedCurve: 'P-256' };

export function base64ToBytes(text) {
  const binary = atob(text);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// A DER reader for the two levels this needs: tag, length (short or long form), content.
function readElement(bytes, offset, expectedTag) {
  if (offset + 2 > bytes.length || bytes[offset] !== expectedTag) throw new Error('malformed DER signature');
  let length = bytes[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count < 1 || count > 2 || start + count > bytes.length) throw new Error('malformed DER signature');
    length = 0;
    for (let i = 0; i < count; ++i) length = (length << 8) | bytes[start + i];
    start += count;
  }
  if (start + length > bytes.length) throw new Error('malformed DER signature');
  return { content: bytes.subarray(start, start + length), end: start + length };
}

// A DER INTEGER's content (big-endian, a 0x00 in front when the top bit is set) as `size` bytes.
function toFixedSize(integer, size) {
  let digits = integer;
  while (digits.length > 0 && digits[0] === 0) digits = digits.subarray(1);
  if (digits.length > size) throw new Error('signature number too large');
  const out = new Uint8Array(size);
  out.set(digits, size - digits.length);
  return out;
}

// DER ECDSA-Sig-Value -> raw r || s (64 bytes for P-256).
export function derSignatureToRaw(der, size = P256_BYTES) {
  const sequence = readElement(der, 0, 0x30);
  if (sequence.end !== der.length) throw new Error('malformed DER signature');
  const r = readElement(sequence.content, 0, 0x02);
  const s = readElement(sequence.content, r.end, 0x02);
  if (s.end !== sequence.content.length) throw new Error('malformed DER signature');
  const raw = new Uint8Array(2 * size);
  raw.set(toFixedSize(r.content, size), 0);
  raw.set(toFixedSize(s.content, size), size);
  return raw;
}

export function importDevicePublicKey(publicKeyBase64) {
  return crypto.subtle.importKey('spki', base64ToBytes(publicKeyBase64), ECDSA_P256, false, ['verify']);
}

// The bytes the agent signs for a text: its UTF-8 form, up to a first NUL character.
export function signedBytes(text) {
  const bytes = new TextEncoder().encode(text);
  const nul = bytes.indexOf(0);
  return nul < 0 ? bytes : bytes.subarray(0, nul);
}

// true when signatureBase64 is the device key's signature of `text`.
export async function verifyDeviceSignature(publicKeyBase64, signatureBase64, text) {
  if (!globalThis.crypto || !globalThis.crypto.subtle) {
    throw new Error('WebCrypto is only available to pages in a secure context (https, localhost or a file)');
  }
  const key = await importDevicePublicKey(publicKeyBase64);
  const raw = derSignatureToRaw(base64ToBytes(signatureBase64));
  return crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, raw, signedBytes(text));
}
