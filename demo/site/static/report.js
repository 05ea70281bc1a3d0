// Pages tell the demo server what they saw; tests read it from the server's record.
window.vantelReport = function (report) {
  return fetch('/__report', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(report),
    keepalive: true,
  }).catch(() => {});
};

// What every test page reports about itself on load.
window.vantelSeen = function (page, extra) {
  return Object.assign({
    page: page,
    userAgent: navigator.userAgent,
    origin: location.origin,
    href: location.href,
    topFrame: window === window.top,
  }, extra || {});
};

// The helper's port from the hand-over, or null before it: the hand-over then reloads the page.
window.vantelHelperPort = function () {
  const raw = sessionStorage.getItem('vantel.helper');
  return raw && window.__vantelRelay ? JSON.parse(raw).port : null;
};

// Records every answer the application delivers into this document's relay, then passes it on.
window.vantelRecordRelayCalls = function () {
  const calls = [];
  const relay = window.__vantelRelay;
  window.__vantelRelay = function (id, kind, data) {
    calls.push({ id: id, kind: kind, data: data === undefined ? null : data });
    return relay.apply(this, arguments);
  };
  return calls;
};
