// A minimal console document for the relay tests: the global object as window, a location
// whose origin the test sets, the "vantelHelper" channel (its postMessage is native and
// records what is posted), session storage, and a page WebSocket that records its calls.
var window = this;
var location = { origin: '' };
var webkit = { messageHandlers: { vantelHelper: {} } };

var sessionStorage = {
  items: {},
  setItem: function (key, value) {
    this.items[key] = String(value);
  },
};

function PageWebSocket(url, protocols) {
  this.url = url;
  this.protocols = protocols;
  PageWebSocket.calls.push({ url: url, protocols: protocols });
}
PageWebSocket.calls = [];
var WebSocket = PageWebSocket;

// What a page's handlers saw, in order.
var seen = [];
function record(name) {
  return function (event) {
    seen.push({ handler: name, event: event });
  };
}
