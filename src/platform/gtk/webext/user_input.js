// Runs in the extension's own script world of every document. Reports the user's own clicks on
// links, and keys that activate them, with the link's address: trusted events only, which page
// scripts can neither make nor stop (this world's listeners come first).
(function (report) {
  'use strict';
  const linkOf = (event) => {
    for (const node of event.composedPath()) {
      const link = node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement;
      if (link && node.hasAttribute('href')) return node;
    }
    return null;
  };
  for (const type of ['click', 'auxclick']) {
    window.addEventListener(type, (event) => {
      if (!event.isTrusted) return;
      const link = linkOf(event);
      if (link !== null) report(link.href);
    }, true);
  }
});
