// Echo load over many connections at once, for the relay benchmark (bench/relay_bench.py):
// shared by the scale page and the document windows it opens.
window.vantelScale = (function () {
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

  return { openAll: openAll, pump: pump, closeAll: closeAll };
})();
