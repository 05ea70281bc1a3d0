// Pages tell the demo server what they saw; tests read it from the server's record.
window.vantelReport = function (report) {
  return fetch("/__report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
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
