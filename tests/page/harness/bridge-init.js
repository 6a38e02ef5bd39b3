// Runs before any page script, as the window's bridge does: defines window.__MERIDALE__ and
// carries every invocation to the test bridge that served the page (POST /invoke), which hands
// it to the real command table. invoke() resolves with the command's answer or rejects with its
// error text, a plain string. `site` carries the values the window hands over with its bridge.
// A function expression: browser.mjs calls it with the test bridge's site values.
((site) => {
  const listeners = new Map();
  const bridge = {
    invoke(cmd, args) {
      return fetch("/invoke", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ cmd, args: args ?? {} }),
      })
        .then((reply) => reply.json())
        .then(
          (answer) => (answer.ok ? answer.value : Promise.reject(String(answer.error))),
          (error) => Promise.reject(String(error)),
        );
    },
    listen(event, handler) {
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return () => {
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
    site: Object.freeze({ origin: String(site.origin), name: String(site.name) }),
  };
  // The test's stand-in for the shell sending an event to the window.
  Object.defineProperty(window, "__MERIDALE_EMIT__", {
    value: (event, payload) => (listeners.get(event) ?? []).slice().forEach((h) => h(payload)),
  });
  Object.defineProperty(window, "__MERIDALE__", { value: bridge });
})
