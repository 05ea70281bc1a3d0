// A minimal console document for the relay tests: the global object as window, a location
// whose origin the test sets, the "vantelHelper" channel (its postMessage is native and
// records what is posted), session storage, a page WebSocket that records its calls, and small
// stand-ins for the DOM's events and timers (runTasks() runs the timers due, in order).
// It stands in for the DOM, so it defines what are the DOM's globals elsewhere.
/* eslint-disable no-redeclare */
var window = this;
var location = { origin: '' };
var webkit = { messageHandlers: { vantelHelper: {} } };

var sessionStorage = {
  items: {},
  setItem: function (key, value) {
    this.items[key] = String(value);
  },
};

var pendingTasks = [];
function setTimeout(f) {
  pendingTasks.push(f);
}
function runTasks() {
  while (pendingTasks.length > 0) pendingTasks.shift()();
}

class DOMException extends Error {
  constructor(message, name) {
    super(message);
    this.name = name;
  }
}

class Event {
  constructor(type, init) {
    this.type = type;
    this.target = null;
    Object.assign(this, init || {});
  }
}
class MessageEvent extends Event {}
class CloseEvent extends Event {}

class EventTarget {
  constructor() {
    this.listeners = [];
  }
  addEventListener(type, listener, options) {
    if (this.listeners.some((l) => l.type === type && l.listener === listener)) return;
    this.listeners.push({ type: type, listener: listener, once: !!(options && options.once) });
  }
  removeEventListener(type, listener) {
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.listener === listener));
  }
  dispatchEvent(event) {
    event.target = this;
    for (const l of this.listeners.slice()) {
      if (l.type !== event.type) continue;
      if (l.once) this.removeEventListener(l.type, l.listener);
      l.listener.call(this, event);
    }
    return true;
  }
}

// UTF-8, as the DOM's encoder and decoder give it; where the bytes are no UTF-8, Latin-1 is
// enough for what the tests send as binary. The decoder drops a leading U+FEFF unless told
// to keep it.
function latin1(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 4096) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 4096));
  }
  return text;
}
class TextEncoder {
  encode(text) {
    const bytes = unescape(encodeURIComponent(String(text).toWellFormed()));
    return Uint8Array.from(bytes, (c) => c.charCodeAt(0));
  }
  encodeInto(text, into) {
    const bytes = this.encode(text);
    let read = 0;
    let written = 0;
    for (const c of String(text)) {
      const size = this.encode(c).length;
      if (written + size > into.length) break;
      into.set(bytes.subarray(written, written + size), written);
      written += size;
      read += c.length;
    }
    return { read: read, written: written };
  }
}
class TextDecoder {
  constructor(label, options) {
    this.ignoreBOM = !!(options && options.ignoreBOM);
  }
  decode(buffer) {
    const bytes = ArrayBuffer.isView(buffer)
      ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength)
      : new Uint8Array(buffer);
    let text;
    try {
      text = decodeURIComponent(escape(latin1(bytes)));
    } catch (e) {
      return latin1(bytes);
    }
    return !this.ignoreBOM && text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  }
}

function PageWebSocket(url, protocols) {
  this.url = url;
  this.protocols = protocols;
  PageWebSocket.calls.push({ url: url, protocols: protocols });
}
PageWebSocket.calls = [];
Object.setPrototypeOf(PageWebSocket.prototype, EventTarget.prototype);
var WebSocket = PageWebSocket;

// What a page's handlers saw, in order: the event's type and, when set, its data, code, reason
// and wasClean.
var seen = [];
function record(name) {
  return function (event) {
    const saw = { handler: name, type: event.type };
    for (const key of ['data', 'code', 'reason', 'wasClean']) {
      if (event[key] !== undefined) saw[key] = event[key];
    }
    seen.push(saw);
  };
}

// Classes are no properties of the global object by themselves; the DOM's are.
Object.assign(window, {
  DOMException, Event, MessageEvent, CloseEvent, EventTarget, TextEncoder, TextDecoder,
});
