// What a link of the preview names, asked of the server's own file and listing APIs: 'file',
// 'folder', 'missing' (it can be created) or 'refused'. Both pages.
'use strict';

async function targetKind(path) {
  const file = await fetch('/api/file?path=' + encodeURIComponent(path), { method: 'HEAD' });
  if (file.ok) return 'file';
  if (file.status === 404) return 'missing';
  const folder = await fetch('/api/files?path=' + encodeURIComponent(path), { method: 'HEAD' });
  return folder.ok ? 'folder' : 'refused';
}
