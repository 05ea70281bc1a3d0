// Installs the application's message channels in a new document, before any page script runs.
// Called by the extension with the channel names and two native functions bound to this
// document's frame: post(name, value) sends a message, markDomainSet() records that the
// document relaxed document.domain (its messages are refused from then on).
(function (names, post, markDomainSet) {
  'use strict';
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;

  // A frame's first document (about:blank) may hand its window object on to the document that
  // replaces it; the channels installed then are still in place and cannot be redefined.
  if (Object.getOwnPropertyDescriptor(window, 'webkit')) {
    return;
  }

  const handlers = Object.create(null);
  for (let i = 0; i < names.length; i++) {
    const name = names[i];
    const channel = Object.create(null);
    defineProperty(channel, 'postMessage', {
      value: function postMessage(value) {
        post(name, value);
      },
    });
    defineProperty(handlers, name, { value: freeze(channel), enumerable: true });
  }
  const webkit = Object.create(null);
  defineProperty(webkit, 'messageHandlers', { value: freeze(handlers), enumerable: true });
  defineProperty(window, 'webkit', {
    value: freeze(webkit), enumerable: false, configurable: false, writable: false,
  });

  // Setting document.domain lets same-site frames reach each other's channels.
  const domain = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (domain && domain.set && domain.configurable) {
    const setDomain = domain.set;
    defineProperty(Document.prototype, 'domain', {
      get: domain.get,
      set: function (value) {
        markDomainSet();
        return setDomain.call(this, value);
      },
      enumerable: domain.enumerable,
      configurable: false,
    });
  }
});
