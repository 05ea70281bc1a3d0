// Runs in the extension's own script world of every document. Reports the user's own input
// (trusted events only, which page scripts cannot make or stop: this world's listeners come
// first), so the application knows which frame the user's latest gesture went to.
(function (report) {
  'use strict';
  for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart']) {
    window.addEventListener(type, (event) => {
      if (event.isTrusted) report();
    }, true);
  }
});
