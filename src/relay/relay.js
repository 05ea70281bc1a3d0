(function () {
  if (location.origin !== '@VANTEL_BARE_ORIGIN@' || window.__vantelRelay) return;

  // Connections to the helper on the loopback address are carried by the application:
  // requests go out through the "vantelHelper" channel, answers come back through
  // window.__vantelRelay. Every other address keeps the page's own WebSocket. To the page and
  // its libraries a relayed connection is a WebSocket: an EventTarget whose events come as
  // tasks of their own, with the close codes, subprotocol and binary messages of the helper.
  var Real = window.WebSocket;
  var open = Object.create(null);
  var next = 1;
  // Keeps the ids of different frames apart; lower-case letters and digits only.
  var who = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);

  var CONNECTING = 0;
  var OPEN = 1;
  var CLOSING = 2;
  var CLOSED = 3;

  // The requests of one script task go out as one post, in order. A large text goes alone,
  // right after what was queued before it, so it is never held in a batch; a long burst goes
  // in posts of a few dozen, so the first of it is on its way while the rest is still sent.
  var later = window.queueMicrotask
    ? window.queueMicrotask.bind(window)
    : function (f) { Promise.resolve().then(f); };
  var queued = [];
  var alone = 65536;
  var most = 64;

  // The page's texts cross to the application as strings, which it encodes to UTF-8 from their
  // own units, faster than the engine's encoder. The helper's large texts come back as their
  // UTF-8 bytes, read straight into an array, and are decoded here by the engine's decoder,
  // taken before any page script could replace it. It keeps a leading U+FEFF: it is part of
  // the text.
  var decoder = window.TextDecoder ? new window.TextDecoder('utf-8', { ignoreBOM: true }) : null;
  var decode = decoder ? decoder.decode.bind(decoder) : null;

  function flush() {
    var batch = queued;
    queued = [];
    if (batch.length === 1) webkit.messageHandlers.vantelHelper.postMessage(batch[0]);
    else if (batch.length > 1) webkit.messageHandlers.vantelHelper.postMessage(batch);
  }

  function post(request) {
    var data = request.data;
    if (data !== undefined && (data.length >= alone || data.byteLength >= alone)) {
      flush();
      webkit.messageHandlers.vantelHelper.postMessage(request);
      return;
    }
    queued.push(request);
    if (queued.length === 1) later(flush);
    else if (queued.length >= most) flush();
  }

  // The events the page's own calls cause (a close) run as tasks of their own, in order, never
  // inside the call. Answers of the application come in tasks of their own already: their
  // events are dispatched at once, as the engine's own WebSocket dispatches a message.
  var tasks = [];
  function runTask() {
    var task = tasks.shift();
    if (task) task();
  }
  function task(f) {
    tasks.push(f);
    setTimeout(runTask, 0);
  }

  function domError(message, name) {
    if (window.DOMException) return new DOMException(message, name);
    var error = new Error(message);
    error.name = name;
    return error;
  }

  // What the page's own WebSocket sends for a string: well-formed UTF-16, lone surrogates
  // replaced by U+FFFD.
  var lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  function wellFormed(text) {
    if (typeof text.isWellFormed === 'function') {
      return text.isWellFormed() ? text : text.toWellFormed();
    }
    return text.replace(lone, function (match, before) {
      return before === undefined ? '\uFFFD' : before + '\uFFFD';
    });
  }

  function utf8Length(text) {
    var length = 0;
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) length += 1;
      else if (unit < 0x800) length += 2;
      else if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.length) {
        length += 4;
        i += 1;
      } else length += 3;
    }
    return length;
  }

  var tokenPattern = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

  // The subprotocols as the constructor takes them: one text or a list; each a token, none twice.
  function protocolList(protocols) {
    if (protocols === undefined) return [];
    var list = typeof protocols === 'string' ? [protocols] : Array.prototype.slice.call(protocols);
    var seen = Object.create(null);
    for (var i = 0; i < list.length; i++) {
      list[i] = String(list[i]);
      if (!tokenPattern.test(list[i]) || seen[list[i]]) {
        throw domError("The subprotocol '" + list[i] + "' is invalid.", 'SyntaxError');
      }
      seen[list[i]] = true;
    }
    return list;
  }

  function bytesOf(base64) {
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

  function copyOf(data) {
    if (data instanceof ArrayBuffer) return data.slice(0);
    return data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  }

  function event(kind, members) {
    var made;
    if (kind === 'message' && window.MessageEvent) made = new MessageEvent(kind, members);
    else if (kind === 'close' && window.CloseEvent) made = new CloseEvent(kind, members);
    else made = new Event(kind);
    return made;
  }

  var handlerKinds = ['open', 'message', 'error', 'close'];

  // The bytes a send puts on the wire, counted once and only when asked for.
  function sizeOf(item) {
    if (item.size < 0) item.size = utf8Length(item.data);
    return item.size;
  }

  // A real EventTarget whose prototype chain passes through the page's WebSocket.prototype, so
  // that `instanceof WebSocket` holds; every member the page reads is its own.
  class Relay extends EventTarget {
    constructor(url, protocols) {
      super();
      var wanted = protocolList(protocols);
      this.id = who + '-' + next;
      next += 1;
      var address = String(url);
      try {
        address = new URL(address).href;
      } catch (e) {
        // An address the relay matched is carried whatever its spelling.
      }
      this._url = address;
      this._state = CONNECTING;
      this._protocol = '';
      this._binaryType = 'blob';
      // Until the page sets binaryType, binary from the helper arrives as text.
      this._binaryTypeSet = false;
      // Sends not yet posted: those before "open", and those behind a Blob still being read.
      this._outbox = [];
      // Sends posted that the application has not yet handed to the helper's socket.
      this._sent = [];
      // The connection failed or the helper closed it: what is still waiting is dropped.
      this._over = false;
      this._handlers = Object.create(null);
      open[this.id] = this;
      var request = { op: 'open', id: this.id };
      if (wanted.length > 0) request.data = wanted.join(', ');
      post(request);
    }

    get url() { return this._url; }
    get readyState() { return this._state; }
    get protocol() { return this._protocol; }
    get extensions() { return ''; }
    get binaryType() { return this._binaryType; }
    set binaryType(kind) {
      if (kind !== 'blob' && kind !== 'arraybuffer') return;
      this._binaryType = kind;
      this._binaryTypeSet = true;
    }

    // What the page sent that has not left the application yet: the application tells
    // ("sent") as it hands each message to the helper's socket.
    get bufferedAmount() {
      var total = 0;
      for (var i = 0; i < this._outbox.length; i++) total += sizeOf(this._outbox[i]);
      for (var j = 0; j < this._sent.length; j++) total += sizeOf(this._sent[j]);
      return total;
    }

    send(data) {
      if (this._state !== CONNECTING && this._state !== OPEN) return;
      var item;
      if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
        var bytes = copyOf(data);
        item = { op: 'binary', data: bytes, size: bytes.byteLength };
      } else if (window.Blob && data instanceof Blob) {
        item = { op: 'binary', data: null, size: data.size };
        var self = this;
        data.arrayBuffer().then(
          function (buffer) {
            item.data = buffer;
            self._pump();
          },
          function () {
            item.data = new ArrayBuffer(0);
            self._pump();
          },
        );
      } else {
        item = { op: 'send', data: wellFormed(String(data)), size: -1 };
      }
      this._outbox.push(item);
      this._pump();
    }

    close(code, reason) {
      if (code !== undefined) {
        code = Math.min(Math.max(Math.round(Number(code)) || 0, 0), 65535);
        if (code !== 1000 && (code < 3000 || code > 4999)) {
          throw domError('The close code must be 1000 or between 3000 and 4999.', 'InvalidAccessError');
        }
      }
      var why = reason === undefined ? '' : wellFormed(String(reason));
      if (utf8Length(why) > 123) {
        throw domError('The close reason must not be longer than 123 bytes.', 'SyntaxError');
      }
      if (this._state === CLOSING || this._state === CLOSED) return;
      var connecting = this._state === CONNECTING;
      this._state = CLOSING;
      delete open[this.id];
      if (connecting) this._outbox = [];
      // The sends made before it still go, then the close.
      var data = code === undefined ? undefined : why ? code + ' ' + why : String(code);
      this._outbox.push({ op: 'close', data: data, size: 0 });
      this._pump();
      // A connection closed before it opened has failed, as in the browser.
      this._end(connecting ? null : { code: code === undefined ? 1005 : code, reason: why });
    }

    // Posts what may go now: nothing before "open", nothing behind a Blob not yet read.
    _pump() {
      while (this._outbox.length > 0) {
        var item = this._outbox[0];
        if (this._over) {
          this._outbox = [];
          return;
        }
        if (item.data === null || this._state === CONNECTING) return;
        this._outbox.shift();
        var request = { op: item.op, id: this.id };
        if (item.data !== undefined) request.data = item.data;
        if (item.op !== 'close') this._sent.push(item);
        post(request);
      }
    }

    // The connection is over: a clean close with the helper's or the page's code, or (null) a
    // failure, which the page hears as an error, then a close 1006.
    _end(clean) {
      if (this._ending) return;
      this._ending = true;
      var self = this;
      task(function () {
        self._state = CLOSED;
        if (!clean) self.dispatchEvent(event('error'));
        self.dispatchEvent(
          event('close', {
            code: clean ? clean.code : 1006,
            reason: clean ? clean.reason : '',
            wasClean: !!clean,
          }),
        );
      });
    }

    _answer(kind, data) {
      if (kind === 'open') {
        if (this._state !== CONNECTING) return;
        this._state = OPEN;
        this._protocol = data || '';
        this.dispatchEvent(event('open'));
        this._pump();
      } else if (kind === 'sent') {
        // Counted at once, not as an event: so many of the posted sends have left.
        this._sent.splice(0, Number(data) || 0);
      } else if (kind === 'message' || kind === 'binary') {
        if (this._state !== OPEN) return;
        var value = data;
        if (kind === 'message' && typeof data !== 'string') {
          value = decode(data);
        } else if (kind === 'binary') {
          var buffer = typeof data === 'string' ? bytesOf(data) : data;
          if (!this._binaryTypeSet) value = new TextDecoder().decode(buffer);
          else if (this._binaryType === 'blob') value = new Blob([buffer]);
          else value = buffer;
        }
        this.dispatchEvent(event('message', { data: value, origin: originOf(this._url) }));
      } else {
        // "close": with the helper's code and reason ("4321 bye"), or nothing when it failed.
        delete open[this.id];
        this._over = true;
        this._outbox = [];
        var parsed = /^([0-9]{1,4})(?: ([\s\S]*))?$/.exec(data || '');
        this._end(parsed ? { code: Number(parsed[1]), reason: parsed[2] || '' } : null);
      }
    }
  }

  function originOf(url) {
    var match = /^(wss?:\/\/[^/?#]*)/i.exec(url);
    return match ? match[1] : '';
  }

  handlerKinds.forEach(function (kind) {
    Object.defineProperty(Relay.prototype, 'on' + kind, {
      configurable: true,
      enumerable: true,
      get: function () {
        var handler = this._handlers[kind];
        return handler ? handler.value : null;
      },
      set: function (value) {
        var handler = this._handlers[kind];
        if (handler) {
          this.removeEventListener(kind, handler.listener);
          delete this._handlers[kind];
        }
        if (typeof value !== 'function' && (typeof value !== 'object' || value === null)) return;
        var self = this;
        handler = {
          value: value,
          listener: function (e) {
            if (typeof handler.value === 'function') handler.value.call(self, e);
          },
        };
        this._handlers[kind] = handler;
        this.addEventListener(kind, handler.listener);
      },
    });
  });

  window.__vantelRelay = function (id, kind, data) {
    var socket = open[id];
    if (socket) socket._answer(kind, data);
  };

  var Replacement = function WebSocket(url, protocols) {
    if (!new.target) throw new TypeError("Failed to construct 'WebSocket': Please use the 'new' operator.");
    if (/^ws:\/\/127\.0\.0\.1:/.test(url)) return new Relay(url, protocols);
    return protocols === undefined ? new Real(url) : new Real(url, protocols);
  };
  if (Real && Real.prototype && Object.prototype.isPrototypeOf.call(EventTarget.prototype, Real.prototype)) {
    Object.setPrototypeOf(Relay.prototype, Real.prototype);
    Replacement.prototype = Real.prototype;
  }
  [['CONNECTING', CONNECTING], ['OPEN', OPEN], ['CLOSING', CLOSING], ['CLOSED', CLOSED]].forEach(
    function (constant) {
      var property = { value: constant[1], enumerable: true };
      Object.defineProperty(Replacement, constant[0], property);
      Object.defineProperty(Relay.prototype, constant[0], property);
    },
  );
  window.WebSocket = Replacement;
})();
