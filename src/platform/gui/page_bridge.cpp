/*
 * Builds the scripts and JSON texts that connect a page with the native side. In the page,
 * invoke() files its promise callbacks under a fresh id and dispatches an event; the relay passes
 * the command to the message handler and puts the same id on the reply. Answers are matched by
 * that id, so they may arrive in any order, and an unknown id is ignored. Native events take a
 * shorter path, straight to the page's listeners, and one that nobody listens for yet is dropped
 * and not kept for later.
 */
#include "platform/gui/page_bridge.h"

#include "base/json_write.h"

namespace gui::bridge {

namespace {

// Runs in the page's world at document start. The page trusts itself, so nothing here hides
// from the page's own scripts; it only has to exist before they run. A function expression:
// page_script() calls it with the site's values.
constexpr char kPageScript[] = R"JS(((site) => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__MERIDALE__')) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const parse = (event) => {
    if (typeof event.detail !== 'string') return null;
    try { return JSON.parse(event.detail); } catch (_) { return null; }
  };
  window.addEventListener('meridale:answer', (event) => {
    const answer = parse(event);
    if (!answer || !pending.has(answer.id)) return;
    const call = pending.get(answer.id);
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(String(answer.error));
  });
  window.addEventListener('meridale:event', (event) => {
    const message = parse(event);
    if (!message || !listeners.has(message.event)) return;
    for (const handler of Array.from(listeners.get(message.event))) {
      try { handler(message.payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  });
  const bridge = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        let text;
        try {
          text = JSON.stringify(args === undefined || args === null ? {} : args);
        } catch (error) {
          reject(String((error && error.message) || error));
          return;
        }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        window.dispatchEvent(new CustomEvent('meridale:invoke', {
          detail: JSON.stringify({ id, command: String(command), args: text }),
        }));
      });
    },
    listen(event, handler) {
      const name = String(event);
      const entry = (payload) => handler(payload);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return () => { listeners.get(name).delete(entry); };
    },
    site: Object.freeze({ origin: String(site.origin), name: String(site.name) }),
  });
  Object.defineProperty(window, '__MERIDALE__', {
    value: bridge, enumerable: false, configurable: false, writable: false,
  });
}))JS";

// Runs in the isolated world at document start; the handler exists only in this world.
constexpr char kRelayScript[] = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.meridale;
  window.addEventListener('meridale:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call.command !== 'string' || typeof call.args !== 'string') return;
    const answer = (reply) => window.dispatchEvent(new CustomEvent('meridale:answer', {
      detail: JSON.stringify(Object.assign({}, reply, { id: call.id })),
    }));
    handler.postMessage({ command: call.command, args: call.args, origin: String(self.origin) })
      .then((text) => answer(JSON.parse(text)))
      .catch((error) => answer({ ok: false, error: String((error && error.message) || error) }));
  });
})();)JS";

}  // namespace

// kPageScript ends as an uncalled function expression, so the text appended here is its argument
// list and the call itself. For a site named "Demo" the script ends with an object holding the
// origin and "name":"Demo", followed by the closing parenthesis and semicolon.
std::string page_script(const PageSite& site) {
  std::string script = kPageScript;
  script += "({";
  json::write_key(script, "origin");
  json::write_string(script, site.origin);
  script += ',';
  json::write_key(script, "name");
  // Written as a JSON string, so a quote or backslash in the name stays inside the literal and
  // cannot break the script.
  json::write_string(script, site.name);
  script += "});";
  return script;
}

const std::string& relay_script() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers.
  static const std::string script = kRelayScript;
  return script;
}

// The message is encoded twice, because the page's listener ignores a detail that is not a string
// and parses the one it gets. Event "tick" with payload {"n":1} first becomes
// {"event":"tick","payload":{"n":1}}, and that whole text is then written as a string literal in
// the script.
std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string detail = "{";
  json::write_key(detail, "event");
  json::write_string(detail, event);
  detail += ',';
  json::write_key(detail, "payload");
  // Inserted as it is, so it must be one complete JSON value. An empty payload would leave nothing
  // after the colon; the page's parse would fail and the event would vanish without an error.
  detail += payload_json;
  detail += '}';
  std::string script = "window.dispatchEvent(new CustomEvent('meridale:event', { detail: ";
  json::write_string(script, detail);
  script += " }));";
  return script;
}

// The text carries no id: the relay parses it and adds the id of the call it belongs to.
std::string reply_text(const Result<std::string>& answer) {
  std::string text = "{";
  json::write_key(text, "ok");
  json::write_bool(text, answer.has_value());
  text += ',';
  if (answer) {
    json::write_key(text, "value");
    // A command with nothing to say may return an empty string. Without the "null" the text would
    // not parse in the relay, and a successful call would be rejected; with it, invoke() resolves
    // with null.
    text += answer->empty() ? "null" : *answer;
  } else {
    json::write_key(text, "error");
    // Unlike the value, the error is plain text and not JSON, so it has to be encoded here.
    json::write_string(text, answer.error());
  }
  text += '}';
  return text;
}

}  // namespace gui::bridge
