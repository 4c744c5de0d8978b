// The file API over HTTP: one GET to load a file's text, one POST to save it.

function fileUrl(apiUrl, path) {
  return `${apiUrl}?path=${encodeURIComponent(path)}`;
}

// The text, or null for a file that does not exist yet (404).
export async function fetchFileText(apiUrl, path) {
  const res = await fetch(fileUrl(apiUrl, path), { headers: { Accept: 'text/plain' } });
  if (res.status === 404) return null;
  if (!res.ok) throw new Error(`HTTP ${res.status}: ${res.statusText}`);
  return res.text();
}

// A refusal's body, when there is one, is the reason shown to the user.
export async function storeFileText(apiUrl, path, text) {
  const res = await fetch(fileUrl(apiUrl, path), {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: text,
  });
  if (res.ok) return;
  const body = await res.text().catch(() => '');
  throw new Error(body || `HTTP ${res.status}`);
}
