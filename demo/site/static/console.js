// The console start page: identification, links, and the areas the application feeds
// (helper status, repositories, updates).
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);

  $('user-agent').textContent = navigator.userAgent;
  const mark = navigator.userAgent.match(/HXVantelApp\/\S+ \([a-z]+\)( HXVantelBuild\/[0-9a-f]+)?$/);
  $('app-mark').textContent = mark ? mark[0] : 'not running in the application';
  $('app-mark').dataset.state = mark ? 'ok' : '';

  // The view named by the path below /app, so console links land somewhere visible.
  const view = location.pathname.replace(/^\/app\/?/, '');
  $('view').textContent = view ? '/' + view : 'start';
  for (const link of document.querySelectorAll('header nav a')) {
    if (link.getAttribute('href') === location.pathname) link.setAttribute('aria-current', 'page');
  }

  const channel = (name) =>
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
  const post = (message) => { const c = channel('vantelApp'); if (c) c.postMessage(message); };

  // Helper status: the application writes port and token into session storage and reloads.
  let helper = null;
  try { helper = JSON.parse(sessionStorage.getItem('vantel.helper') || 'null'); } catch (e) { helper = null; }
  // Only the port is shown: the token is a secret between the page and the helper.
  const ready = helper && typeof helper.port === 'string';
  $('helper-status').textContent = ready ? 'helper on port ' + helper.port : 'no helper handed over yet';
  $('helper-status').dataset.state = ready ? 'ok' : '';
  if (ready) talkToHelper(helper.port);

  // The helper over a loopback WebSocket (carried by the application): its hello, one echo,
  // and its repositories on request.
  function talkToHelper(port) {
    const socket = new WebSocket('ws://127.0.0.1:' + port + '/');
    const echo = JSON.stringify({ t: 'echo', text: 'hello from the console' });
    let greeted = false;
    socket.onmessage = (event) => {
      let message = null;
      try { message = JSON.parse(event.data); } catch (e) { message = null; }
      if (!greeted) {
        greeted = true;
        $('helper-hello').textContent = event.data;
        $('helper-list').disabled = false;
        socket.send(echo);
      } else if (message && message.t === 'echo') {
        $('helper-echo').textContent = event.data === echo ? event.data : 'changed: ' + event.data;
      } else if (message && message.t === 'repositories') {
        const list = $('helper-repositories');
        list.textContent = '';
        for (const entry of message.repositories) {
          const item = document.createElement('li');
          item.textContent = entry.name + ': ' + entry.path + (entry.exists ? '' : ' (missing)');
          list.appendChild(item);
        }
        if (!message.repositories.length) list.textContent = 'none recorded';
      }
    };
    socket.onclose = () => {
      $('helper-status').textContent = 'helper connection closed';
      $('helper-status').dataset.state = 'failed';
      $('helper-list').disabled = true;
    };
    $('helper-list').addEventListener('click', () => socket.send(JSON.stringify({ t: 'repositories' })));
  }

  // Repositories: the console tells the application which ones it needs.
  $('repositories-ask').addEventListener('click', () => {
    const names = $('repositories-names').value.split(/[\s,]+/).filter(Boolean);
    post({ op: 'repositories', names: names });
  });

  // Updates: the application answers through window.__vantelUpdate.
  window.__vantelUpdate = function (reply) {
    $('update-status').textContent = reply && reply.message ? reply.message : '';
    $('update-status').dataset.state = reply ? reply.state : '';
    $('update').disabled = !!reply && (reply.state === 'downloading' || reply.state === 'installing');
  };
  $('update').addEventListener('click', () => {
    $('update-status').textContent = 'checking…';
    post({ op: 'update' });
  });
  // Documents open in windows of their own, from a script as from a link.
  $('document-window').addEventListener('click', () => window.open('/api/documents/2'));
  $('get-the-app').addEventListener('click', (event) => {
    if (channel('vantelApp')) { event.preventDefault(); post({ op: 'get-the-app' }); }
  });
})();
