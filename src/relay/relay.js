(function () {
  if (location.origin !== '@VANTEL_BARE_ORIGIN@' || window.__vantelRelay) return;

  // Connections to the helper on the loopback address are carried by the application:
  // requests go out through the "vantelHelper" channel, answers come back through
  // window.__vantelRelay. Every other address keeps the page's own WebSocket.
  var Real = window.WebSocket;
  var open = Object.create(null);
  var next = 1;
  // Keeps the ids of different frames apart; lower-case letters and digits only.
  var who = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);

  // The requests of one script task go out as one post, in order. A large text goes alone,
  // right after what was queued before it, so it is never held in a batch; a long burst goes
  // in posts of a few dozen, so the first of it is on its way while the rest is still sent.
  var later = window.queueMicrotask
    ? window.queueMicrotask.bind(window)
    : function (f) { Promise.resolve().then(f); };
  var queued = [];
  var alone = 65536;
  var most = 64;

  function flush() {
    var batch = queued;
    queued = [];
    if (batch.length === 1) webkit.messageHandlers.vantelHelper.postMessage(batch[0]);
    else if (batch.length > 1) webkit.messageHandlers.vantelHelper.postMessage(batch);
  }

  function post(request) {
    if (request.data !== undefined && request.data.length >= alone) {
      flush();
      webkit.messageHandlers.vantelHelper.postMessage(request);
      return;
    }
    queued.push(request);
    if (queued.length === 1) later(flush);
    else if (queued.length >= most) flush();
  }

  window.__vantelRelay = function (id, kind, data) {
    var socket = open[id];
    if (!socket) return;
    if (kind === 'open') {
      socket.readyState = 1;
      if (socket.onopen) socket.onopen({});
    } else if (kind === 'message') {
      if (socket.onmessage) socket.onmessage({ data: data });
    } else {
      socket.readyState = 3;
      delete open[id];
      if (socket.onclose) socket.onclose({ code: 1000 });
    }
  };

  function Relay(url) {
    this.id = who + '-' + next;
    next += 1;
    this.url = url;
    this.readyState = 0;
    open[this.id] = this;
    post({ op: 'open', id: this.id });
  }

  Relay.prototype.send = function (d) {
    post({ op: 'send', id: this.id, data: String(d) });
  };

  Relay.prototype.close = function () {
    post({ op: 'close', id: this.id });
    window.__vantelRelay(this.id, 'close');
  };

  Relay.prototype.addEventListener = function (k, f) {
    this['on' + k] = f;
  };

  window.WebSocket = function (url, p) {
    if (/^ws:\/\/127\.0\.0\.1:/.test(url)) return new Relay(url);
    return new Real(url, p);
  };
  window.WebSocket.OPEN = 1;
  window.WebSocket.CLOSED = 3;
  window.WebSocket.CONNECTING = 0;
})();
