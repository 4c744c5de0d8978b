// Mermaid diagrams of the Markdown preview, shared by both builds: drawn one at a time in document
// order, a failing one showing its error in place while the rest go on. The CDN build has Mermaid
// as a page global from the start; the bundle build fetches it from the server's /vendor/ only when
// a preview first holds a diagram, as it is larger than the whole bundle.

export const MERMAID_FILE = 'mermaid/10.9.0/mermaid.min.js';

export function initMermaid(mermaid, look) {
  mermaid.initialize({ startOnLoad: false, theme: look === 'dark' ? 'dark' : 'default' });
}

let loading = null;

// The page's Mermaid, loading it once; a failed load is forgotten, so a later render tries again.
export function loadMermaid() {
  if (window.mermaid) return Promise.resolve(window.mermaid);
  loading ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = `/vendor/${MERMAID_FILE}`;
    script.onload = () => resolve(window.mermaid);
    script.onerror = () => {
      loading = null;
      script.remove();
      reject(new Error(`Could not load ${script.src}`));
    };
    document.head.append(script);
  });
  return loading;
}

function showError(block, message) {
  const error = document.createElement('pre');
  error.className = 'mermaid-error';
  error.textContent = `Mermaid error: ${message}`;
  block.replaceChildren(error);
}

// `roots` are the nodes a render filled anew: diagrams elsewhere are drawn already. `getMermaid`
// gives the library (or a promise of it), asked only when there is a diagram.
export async function drawDiagrams(roots, look, getMermaid) {
  const blocks = roots.flatMap((root) => [...root.querySelectorAll('.mermaid')]);
  if (blocks.length === 0) return;
  let mermaid;
  try {
    mermaid = await getMermaid();
  } catch (err) {
    for (const block of blocks) showError(block, err.message);
    return;
  }
  if (!mermaid) return;
  initMermaid(mermaid, look);
  for (const [i, block] of blocks.entries()) {
    try {
      const { svg } = await mermaid.render(`mermaid-${Date.now()}-${i}`, block.textContent);
      block.innerHTML = svg;
    } catch (err) {
      showError(block, err?.message ?? String(err));
    }
  }
}
