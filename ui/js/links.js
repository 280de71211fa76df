// Links never navigate the window: outside links open in the default browser
// through the shell's opener, and elements with data-copy copy their value.
import { normalizeUrl, httpLink } from './utils.js';

export const EXTERNAL_HREF = /^(https?:|mailto:|tel:)/i;
const COPY_LABEL_MS = 1200;

export async function openExternal(url) {
  const isContact = /^(mailto:|tel:)/i.test(String(url ?? ''));
  const target = isContact ? url : httpLink(url);
  if (!target) return;
  try {
    const opener = window.tolvane?.opener;
    if (opener?.openUrl) {
      await opener.openUrl(target);
    } else {
      window.open(target, '_blank', 'noopener');
    }
  } catch (err) {
    console.error('[links] failed to open', target, err);
  }
}

export async function copyToClipboard(text) {
  try {
    const clipboard = window.tolvane?.clipboardManager;
    if (clipboard?.writeText) {
      await clipboard.writeText(text);
    } else {
      await navigator.clipboard.writeText(text);
    }
    return true;
  } catch (err) {
    console.error('[links] clipboard write failed', err);
    return false;
  }
}

export function makeCopyButton(url, label = 'Copy') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'copy-link-btn';
  button.textContent = label;
  button.title = 'Copy link';
  button.dataset.copy = normalizeUrl(url) ?? url ?? '';
  return button;
}

// An element that shows a stored link: a link opening outside when the
// address is http or https, plain text otherwise.
export function createLinkElement(text, url, className) {
  const href = httpLink(url);
  const el = document.createElement(href ? 'a' : 'span');
  if (className) el.className = className;
  el.textContent = text ?? '';
  if (href) {
    el.href = href;
    el.target = '_blank';
    el.rel = 'noopener noreferrer';
  }
  return el;
}

async function handleCopyClick(el) {
  if (el.dataset.label === undefined) el.dataset.label = el.textContent;
  const ok = await copyToClipboard(el.dataset.copy);
  el.textContent = ok ? 'Copied' : 'Failed';
  el.classList.toggle('copied', ok);
  // A new click restarts the wait, so the label comes back after the last.
  clearTimeout(Number(el.dataset.copyTimer));
  el.dataset.copyTimer = String(
    setTimeout(() => {
      el.textContent = el.dataset.label;
      el.classList.remove('copied');
    }, COPY_LABEL_MS),
  );
}

function onDocumentClick(event) {
  const target = event.target instanceof Element ? event.target : event.target?.parentElement;
  if (!target) return;
  const copyEl = target.closest('[data-copy]');
  if (copyEl) {
    event.preventDefault();
    event.stopPropagation();
    handleCopyClick(copyEl);
    return;
  }
  const link = target.closest('a[href]');
  const href = link?.getAttribute('href');
  if (href && EXTERNAL_HREF.test(href)) {
    event.preventDefault();
    event.stopPropagation();
    openExternal(href);
  }
}

// Every card footer with a link gets one Copy button for that link.
export function decorateCardFooters(root) {
  const footers = [...root.querySelectorAll('.card-footer')];
  if (root.matches?.('.card-footer')) footers.unshift(root);
  for (const footer of footers) {
    const link = footer.querySelector('a[href]');
    if (link && !footer.querySelector('.copy-link-btn')) {
      footer.append(makeCopyButton(link.getAttribute('href')));
    }
  }
}

export function installLinkHandlers() {
  document.addEventListener('click', onDocumentClick, true);
  decorateCardFooters(document);
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      for (const node of mutation.addedNodes) {
        if (!(node instanceof Element)) continue;
        decorateCardFooters(node.matches('.card-footer') ? node.parentElement ?? node : node);
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
}
