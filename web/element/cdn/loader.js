// Fetches the CDN build's libraries: stylesheets into the element's shadow root, scripts into the
// document (they define page-wide globals), in the order the modes and addons need.
import { VENDOR_BASE, editAddons, libraryScripts, modes, simpleModeAddon, stylesheets } from './libraries.js';
import { initMermaid } from '../src/diagrams.js';
import { configureMarked } from './preview.js';

function warn(text) {
  console.warn(`CodeEditor: ${text}`);
}

// Loads of this page by source address: a second element waits for the first one's load rather
// than finding its script element and taking a library that has not run yet as ready.
const scriptLoads = new Map();

// A script element the page already holds with this exact source counts as loaded. A failed load
// is forgotten and its element removed, so a later connection tries again.
export function loadScript(src) {
  if (scriptLoads.has(src)) return scriptLoads.get(src);
  const present = [...document.querySelectorAll('script[src]')].some((script) => script.getAttribute('src') === src);
  if (present) return Promise.resolve();
  const load = new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => {
      scriptLoads.delete(src);
      script.remove();
      reject(new Error(`Could not load ${src}`));
    };
    document.head.append(script);
  });
  scriptLoads.set(src, load);
  return load;
}

// Both highlight styles are present; only the one of the current look applies (a media query
// that matches nothing turns the other off, also before it has loaded).
export function showHighlightStyle(links, look) {
  for (const link of links) {
    if (link.id === 'hljs-light') link.media = look === 'dark' ? 'not all' : '';
    if (link.id === 'hljs-dark') link.media = look === 'dark' ? '' : 'not all';
  }
}

function appendStylesheets(root, look) {
  const links = stylesheets.map((sheet) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = VENDOR_BASE + sheet.file;
    if (sheet.id) link.id = sheet.id;
    return link;
  });
  root.append(...links);
  showHighlightStyle(links, look);
}

// Resolves true once the editor can be made; false when a library script failed.
export async function loadExternalResources(root, look) {
  appendStylesheets(root, look);
  const missing = libraryScripts.filter((library) => !(library.global in window));
  try {
    await Promise.all(missing.map((library) => loadScript(VENDOR_BASE + library.file)));
  } catch (err) {
    console.error(`CodeEditor: ${err.message}`);
    return false;
  }
  if (window.mermaid) initMermaid(window.mermaid, look);
  if (window.marked && window.hljs) configureMarked();
  try {
    await loadScript(VENDOR_BASE + simpleModeAddon);
  } catch {
    warn('Could not load simple-mode addon');
  }
  const modeLoads = modes.map((mode) => loadScript(VENDOR_BASE + mode.file)
    .catch(() => warn(`Could not load mode: ${mode.name}`)));
  // A missing addon only leaves its feature off.
  const addonLoads = editAddons.map((file) => loadScript(VENDOR_BASE + file).catch(() => {}));
  await Promise.all([...modeLoads, ...addonLoads]);
  return true;
}
