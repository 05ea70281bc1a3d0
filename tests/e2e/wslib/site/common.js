// What both pages share: the helper's addresses for the relay and for the engine's own
// WebSocket (the control), and running a scenario on each in turn.
(function () {
  'use strict';
  const raw = sessionStorage.getItem('vantel.helper');
  window.wslib = {
    // Null before the hand-over, which then reloads the page.
    helper: raw && window.__vantelRelay ? JSON.parse(raw) : null,
    address(path) {
      const { port, token } = this.helper;
      return {
        relay: 'ws://127.0.0.1:' + port + path + '?token=' + encodeURIComponent(token),
        control: 'wss://console.vantel.test:' + port + path + '?token=' + encodeURIComponent(token),
      };
    },
    // Each scenario on the relay, then on the control; a scenario that throws reports its error.
    async both(scenarios) {
      const results = { relay: {}, control: {} };
      for (const way of ['relay', 'control']) {
        for (const [name, scenario] of Object.entries(scenarios)) {
          try {
            results[way][name] = await Promise.race([
              scenario(this.address('/' + name)[way]),
              new Promise((resolve) => setTimeout(() => resolve('timed out'), 20000)),
            ]);
          } catch (error) {
            results[way][name] = 'threw ' + String(error);
          }
        }
      }
      return results;
    },
  };
})();
