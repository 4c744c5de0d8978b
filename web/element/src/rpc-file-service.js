// The file service over JSON-RPC, and the text encodings its calls use (the file API is file-api.js).

const encoder = new TextEncoder();

export function utf8Length(text) {
  return encoder.encode(text).length;
}

export function encodeBase64(text) {
  const bytes = encoder.encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Malformed UTF-8 becomes replacement characters and a leading byte-order mark is dropped.
export function decodeBase64(content) {
  const binary = atob(content);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8').decode(bytes);
}

// One JSON-RPC 2.0 call; the answer is read as JSON whatever its HTTP status.
export async function rpcRequest(url, id, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id, method, params }),
  });
  const answer = await res.json();
  if (answer?.error != null) throw new Error(answer.error.message || 'RPC error');
  return answer?.result;
}
