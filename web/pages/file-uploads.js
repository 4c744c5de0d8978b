// Uploads into the content directory: chosen files or a folder, files and folders dropped onto the list,
// and images pasted or dropped into the editor (stored in an "attachments" folder beside the note and
// linked with a relative Markdown image). Each file is one streamed WebDAV PUT that the browser reads from
// disk as it sends, so neither the tab nor the server holds it; the server writes it beside the target and
// puts it in place only when whole, so a cancelled or failed upload leaves no partial file behind.
'use strict';

const percentOf = (part, whole) => (whole > 0 ? Math.floor((part / whole) * 100) : 100);

// One PUT with progress; resolves to the status, 0 for a network failure, -1 when cancelled.
function putFile(job, path, headers) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    job.xhr = xhr;
    xhr.open('PUT', davUrl(path));
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    xhr.upload.addEventListener('progress', (event) => job.progress(event.loaded));
    xhr.addEventListener('load', () => resolve(xhr.status));
    xhr.addEventListener('error', () => resolve(0));
    xhr.addEventListener('abort', () => resolve(-1));
    xhr.send(job.file);
  });
}

// The panel below the list: a row per file (name, bar, bytes and percent, Cancel) and the total; sizes
// written as the list writes them (the page's formatSize).
class UploadPanel {
  constructor(anchor, jobs) {
    this.jobs = jobs;
    this.element = document.createElement('div');
    this.element.className = 'upload-panel';
    this.element.setAttribute('aria-label', 'Uploads');
    this.element.setAttribute('role', 'region');
    this.total = this._row('Total', () => jobs.forEach((job) => job.cancel()), 'Cancel all');
    this.total.element.classList.add('upload-total');
    for (const job of jobs) {
      const row = this._row(job.path, () => job.cancel(), 'Cancel');
      job.row = row;
      job.progress = (loaded) => {
        job.loaded = loaded;
        this.show(job, 'uploading');
      };
    }
    anchor.after(this.element);
    for (const job of jobs) this.show(job, 'waiting');
  }

  _row(label, cancel, cancelLabel) {
    const element = document.createElement('div');
    element.className = 'upload-row';
    const name = document.createElement('div');
    name.className = 'upload-name';
    name.textContent = label;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-label', label);
    const text = document.createElement('span');
    text.className = 'upload-text';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-link btn-sm p-0 upload-cancel';
    button.textContent = cancelLabel;
    button.setAttribute('aria-label', `${cancelLabel} ${label}`);
    button.addEventListener('click', cancel);
    element.append(name, bar, text, button);
    this.element.append(element);
    return { element, bar, text, button };
  }

  // `state`: waiting, uploading, done, cancelled or the failure's words.
  show(job, state) {
    const { bar, text, button, element } = job.row;
    const size = job.file.size;
    job.state = state;
    bar.value = percentOf(job.loaded, size);
    element.dataset.state = ['waiting', 'uploading', 'done', 'cancelled'].includes(state) ? state : 'failed';
    if (state === 'done') text.textContent = `${formatSize(size)} — done`;
    else if (state === 'cancelled') text.textContent = 'cancelled';
    else if (state === 'uploading' || state === 'waiting')
      text.textContent = `${formatSize(job.loaded)} of ${formatSize(size)} (${percentOf(job.loaded, size)}%)`;
    else text.textContent = state;
    button.hidden = state !== 'waiting' && state !== 'uploading';
    const total = this.jobs.reduce((sum, j) => sum + j.file.size, 0);
    const loaded = this.jobs.reduce((sum, j) => sum + (j.state === 'done' ? j.file.size : j.loaded), 0);
    this.total.bar.value = percentOf(loaded, total);
    this.total.text.textContent = `${formatSize(loaded)} of ${formatSize(total)} (${percentOf(loaded, total)}%)`;
    this.total.button.hidden = !this.jobs.some((j) => j.state === 'waiting' || j.state === 'uploading');
  }

  finish() {
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn btn-link btn-sm p-0';
    close.textContent = 'Close';
    close.addEventListener('click', () => this.element.remove());
    this.total.element.append(close);
  }
}

// Files (with their paths below `dir`, folders as needed) uploaded one after the other.
async function uploadFiles(host, items, dir) {
  if (!items.length) return;
  const jobs = items.map(({ file, path }) => ({
    file, path, loaded: 0, xhr: null, cancelled: false, state: 'waiting',
    cancel() {
      this.cancelled = true;
      this.xhr?.abort();
    },
  }));
  const panel = new UploadPanel(host.statusLine(), jobs);
  let done = 0;
  for (const job of jobs) {
    if (job.cancelled) {
      panel.show(job, 'cancelled');
      continue;
    }
    try {
      let target = joinPath(dir, job.path);
      await makeFolders(parentOf(target));
      let status = await putFile(job, target, { 'If-None-Match': '*' });
      if (status === 412) {
        const choice = await askClash(target);
        if (choice === null) status = -1;
        else if (choice === 'replace') status = await putFile(job, target, {});
        else {
          target = joinPath(parentOf(target), await freeName(parentOf(target), baseName(target)));
          status = await putFile(job, target, { 'If-None-Match': '*' });
        }
      }
      if (status === -1 || job.cancelled) panel.show(job, 'cancelled');
      else if (status >= 200 && status < 300) {
        done++;
        panel.show(job, 'done');
      } else panel.show(job, verbFailure('upload', target, status).message);
    } catch (error) {
      panel.show(job, error.message);
    }
  }
  panel.finish();
  sayVerb(`Uploaded ${done} of ${jobs.length} file${jobs.length === 1 ? '' : 's'}`);
  host.relist();
}

// Every file of a dropped folder, with its path below the drop.
async function entryFiles(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ file, path: prefix + entry.name });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (!batch.length) break;
      for (const child of batch) await entryFiles(child, prefix + entry.name + '/', out);
    }
  }
}

async function droppedFiles(dataTransfer) {
  const entries = [...dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (!entries.length) return [...dataTransfer.files].map((file) => ({ file, path: file.name }));
  const out = [];
  for (const entry of entries) await entryFiles(entry, '', out);
  return out;
}

// A name for a pasted image: the time it was pasted, with the type's extension.
function pastedName(file) {
  if (file.name && file.name !== 'image.png' && !nameProblem(file.name)) return file.name;
  const extension = (file.type.split('/')[1] || 'png').replace('jpeg', 'jpg').replace(/[^a-z0-9]/g, '');
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  return `pasted-${stamp}.${extension}`;
}

// Images pasted or dropped into the editor of a note: stored, then linked where the cursor is.
function wireImagePaste(host) {
  const { editor } = host;
  async function attach(files) {
    const note = host.currentFile();
    if (!note) {
      sayVerb('Open or create a note before adding an image', { error: true });
      return;
    }
    const folder = joinPath(parentOf(note), 'attachments');
    try {
      await makeFolders(folder);
      for (const file of files) {
        let name = pastedName(file);
        let response = await fetch(davUrl(joinPath(folder, name)), { method: 'PUT', headers: { 'If-None-Match': '*' }, body: file });
        if (response.status === 412) {
          name = await freeName(folder, name);
          response = await fetch(davUrl(joinPath(folder, name)), { method: 'PUT', headers: { 'If-None-Match': '*' }, body: file });
        }
        if (!response.ok) throw verbFailure('store', joinPath(folder, name), response.status);
        const alt = name.replace(/\.[^.]*$/, '').replace(/[[\]]/g, '');
        editor.editor.replaceSelection(`![${alt}](attachments/${encodeURIComponent(name)})`);
        sayVerb(`Stored ${joinPath(folder, name)}`);
      }
    } catch (error) {
      sayFailure(error);
    }
    host.relist();
  }
  const images = (transfer) => [...(transfer?.files ?? [])].filter((file) => file.type.startsWith('image/'));
  editor.addEventListener('paste', (event) => {
    const files = images(event.clipboardData);
    if (!files.length) return;
    event.preventDefault();
    event.stopPropagation();
    attach(files);
  }, true);
  editor.addEventListener('drop', (event) => {
    const files = images(event.dataTransfer);
    if (!files.length) return;
    event.preventDefault();
    event.stopPropagation();
    attach(files);
  }, true);
}

// The upload inputs (files, a whole folder), the panel's place, and the paste into the editor.
function wireUploads(host) {
  const pick = (directory) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.hidden = true;
    input.id = directory ? 'upload-folder-input' : 'upload-input';
    if (directory) input.webkitdirectory = true;
    input.setAttribute('aria-label', directory ? 'Upload a folder' : 'Upload files');
    input.addEventListener('change', () => {
      const items = [...input.files].map((file) => ({ file, path: file.webkitRelativePath || file.name }));
      input.value = '';
      uploadFiles(host, items, host.currentDir());
    });
    document.body.append(input);
    return input;
  };
  const files = pick(false);
  const folder = pick(true);
  host.chooseUploads = () => files.click();
  host.chooseFolderUpload = () => folder.click();
  host.uploadDropped = async (dataTransfer, dir) => {
    const items = await droppedFiles(dataTransfer);
    uploadFiles(host, items, dir);
  };
  wireImagePaste(host);
}
