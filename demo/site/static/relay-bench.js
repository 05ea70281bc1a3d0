// What the relay benchmark's pages share (bench/relay_bench.py): the reference half's round
// trip through the plain-HTTP copy of a page, the relay's address, and echo load over many
// connections at once (the scale page and the document windows it opens).
window.vantelBench = (function () {
  'use strict';
  const TEXT = '{"t":"echo","d":"xxxxxxxxxxxxxxx"}';  // 32 bytes
  const now = () => performance.timeOrigin + performance.now();

  // Resolves with the socket once its hello is in; socket.answered() hears later answers.
  function open(url, index) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      let hello = false;
      socket.onmessage = () => {
        if (!hello) { hello = true; resolve(socket); return; }
        socket.answered();
      };
      socket.onerror = () => reject(new Error('connection ' + index + ' failed'));
      socket.onclose = (event) => reject(new Error('connection ' + index + ' closed (' + event.code + ')'));
    });
  }

  // The engine's own WebSockets stop opening at some number per page: what did open is used,
  // and the caller sees how many.
  async function openAll(url, asked) {
    const sockets = [];
    let refused = null;
    for (let i = 0; i < asked && refused === null; i += 50) {
      const batch = [];
      for (let j = i; j < Math.min(asked, i + 50); j++) batch.push(open(url, j));
      for (const result of await Promise.allSettled(batch)) {
        if (result.status === 'fulfilled') sockets.push(result.value);
        else refused = refused || result.reason;
      }
    }
    if (sockets.length === 0) throw refused;
    return sockets;
  }

  // Echoes about messages small messages spread over the sockets, each keeping its share of
  // inFlight on its way; gives the wall-clock bounds and the number echoed.
  async function pump(sockets, messages, inFlight) {
    const share = Math.ceil(messages / sockets.length);
    const depth = Math.max(1, Math.floor(inFlight / sockets.length));
    const start = now();
    await Promise.all(sockets.map((socket) => new Promise((resolve) => {
      let sent = 0, answered = 0;
      socket.answered = () => {
        if (++answered === share) { resolve(); return; }
        if (sent < share) { sent++; socket.send(TEXT); }
      };
      for (; sent < Math.min(depth, share); sent++) socket.send(TEXT);
    })));
    return { start: start, end: now(), messages: share * sockets.length };
  }

  async function closeAll(sockets) {
    for (const socket of sockets) { socket.onclose = null; socket.close(); }
    await new Promise((resolve) => setTimeout(resolve, 500));  // the closes settle first
  }

  // On the plain-HTTP copy of a page: work(address) runs on the engine's own WebSocket, and its
  // result, or its failure, goes back to the console page in the fragment.
  function reference(work) {
    const job = JSON.parse(decodeURIComponent(location.hash.slice(1)));
    work('ws://127.0.0.1:' + job.port + '/?token=' + encodeURIComponent(job.token)).then((result) => {
      location.href = job.back + '#reference=' + encodeURIComponent(JSON.stringify(result));
    }, (error) => { location.href = job.back + '#failed=' + encodeURIComponent(String(error)); });
  }

  // The relay's address and the helper, or null before the hand-over (which reloads the page).
  function relay() {
    const raw = sessionStorage.getItem('vantel.helper');
    if (!raw || !window.__vantelRelay) return null;
    const helper = JSON.parse(raw);
    return { url: 'ws://127.0.0.1:' + helper.port + '/', helper: helper };
  }

  return { openAll: openAll, pump: pump, closeAll: closeAll, reference: reference, relay: relay };
})();
