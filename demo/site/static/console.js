// The console start page: identification, links, and the areas the application feeds
// (helper status, repositories, updates).
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);

  $("user-agent").textContent = navigator.userAgent;
  const mark = navigator.userAgent.match(/HXVantelApp\/\S+ \([a-z]+\)( HXVantelBuild\/[0-9a-f]+)?$/);
  $("app-mark").textContent = mark ? mark[0] : "not running in the application";
  $("app-mark").dataset.state = mark ? "ok" : "";

  // The view named by the path below /app, so console links land somewhere visible.
  const view = location.pathname.replace(/^\/app\/?/, "");
  $("view").textContent = view ? "/" + view : "start";
  for (const link of document.querySelectorAll("header nav a")) {
    if (link.getAttribute("href") === location.pathname) link.setAttribute("aria-current", "page");
  }

  const channel = (name) => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
  const post = (message) => { const c = channel("vantelApp"); if (c) c.postMessage(message); };

  // Helper status: the application writes port and token into session storage and reloads.
  let helper = null;
  try { helper = JSON.parse(sessionStorage.getItem("vantel.helper") || "null"); } catch (e) { helper = null; }
  // Only the port is shown: the token is a secret between the page and the helper.
  const ready = helper && typeof helper.port === "string";
  $("helper-status").textContent = ready ? "helper on port " + helper.port : "no helper handed over yet";
  $("helper-status").dataset.state = ready ? "ok" : "";

  // Repositories: the console tells the application which ones it needs.
  $("repositories-ask").addEventListener("click", () => {
    const names = $("repositories-names").value.split(/[\s,]+/).filter(Boolean);
    post({ op: "repositories", names: names });
  });

  // Updates: the application answers through window.__vantelUpdate.
  window.__vantelUpdate = function (reply) {
    $("update-status").textContent = reply && reply.message ? reply.message : "";
    $("update-status").dataset.state = reply ? reply.state : "";
    $("update").disabled = !!reply && (reply.state === "downloading" || reply.state === "installing");
  };
  $("update").addEventListener("click", () => {
    $("update-status").textContent = "checking…";
    post({ op: "update" });
  });
  $("get-the-app").addEventListener("click", (event) => {
    if (channel("vantelApp")) { event.preventDefault(); post({ op: "get-the-app" }); }
  });
})();
