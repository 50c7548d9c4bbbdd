/*
 * Builds the two scripts that give the page one shell API over different transports. Each function
 * returns an opening half, which starts a function expression and defines the transport, and
 * appends kApiObject, which publishes the API and closes that expression; neither half is valid
 * script alone. Because kApiObject replaces window.confirm with a function that returns a promise,
 * page code has to await the answer.
 */
#include "shell/page_api.h"

#include <nlohmann/json.hpp>

namespace vl::shell {

namespace {

// The part both shells share: the frozen API object over the transport above it, which defines
// invoke, listen, askOpen, askSave, showAlert, askConfirm and setTitle.
constexpr const char* kApiObject = R"JS(
  window.alert = (text) => { showAlert(String(text)); };
  window.confirm = (text) => askConfirm(String(text));
  globalThis.__VL_SHELL__ = Object.freeze({
    core: { invoke },
    event: { listen },
    dialog: { open: askOpen, save: askSave },
    webview: { getCurrentWebview: () => ({ onDragDropEvent: () => Promise.resolve(() => {}) }) },
    window: { getCurrentWindow: () => ({ setTitle }) },
  });
})();
)JS";

}  // namespace

// save_folder is spliced in as a JSON string, which quotes and escapes it; invalid UTF-8 is
// replaced, since a strict dump would throw. The native dialogs are captured before kApiObject
// overrides alert and confirm, or showAlert and askConfirm would call themselves. All listeners
// share one EventSource, opened by the first listen. With the folder "/home/u/", a typed "a.img"
// becomes "/home/u/a.img" and "/mnt/a.img" stays as typed; a cancelled or empty prompt gives null.
std::string browser_page_api_script(const std::string& save_folder) {
  // The token travels in the HttpOnly cookie the page's first request set; the script never sees it.
  return std::string(R"JS((() => {
  'use strict';
  const saveFolder = )JS") + nlohmann::json(save_folder).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + R"JS(;
  const nativeAlert = window.alert.bind(window);
  const nativeConfirm = window.confirm.bind(window);
  const nativePrompt = window.prompt.bind(window);
  let source = null;
  const stream = () => (source ||= new EventSource('/events'));
  const invoke = async (cmd, args) => {
    const res = await fetch('/invoke/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: args === undefined ? '' : JSON.stringify(args),
      credentials: 'same-origin',
    });
    if (!res.ok) throw { code: 'INTERNAL', detail: 'HTTP ' + res.status };
    const answer = await res.json();
    if ('ok' in answer) return answer.ok;
    throw answer.err;
  };
  const listen = (name, handler) => {
    const fn = (e) => {
      let payload = null;
      try { payload = JSON.parse(e.data); } catch { payload = e.data; }
      handler({ event: name, payload });
    };
    stream().addEventListener(name, fn);
    return Promise.resolve(() => stream().removeEventListener(name, fn));
  };
  // A browser cannot show the machine's own file dialogs: the path is typed in.
  const askPath = (opts) => {
    const title = (opts && opts.title) || (opts && opts.directory ? 'Folder path' : 'File path');
    const value = nativePrompt(title, (opts && opts.defaultPath) || '');
    return Promise.resolve(value ? value : null);
  };
  const askOpen = askPath;
  // A bare file name would name a file in the server's working folder, which the safety
  // check refuses: a name without a folder is proposed, and taken, in the user's own folder.
  const inFolder = (p) => (p && saveFolder && !p.includes('/') ? saveFolder.replace(/\/+$/, '') + '/' + p : p);
  const askSave = async (opts) => {
    const o = { ...(opts || {}) };
    o.defaultPath = inFolder(o.defaultPath || '');
    return inFolder(await askPath(o));
  };
  const showAlert = (text) => { setTimeout(() => nativeAlert(text), 0); };
  const askConfirm = (text) => Promise.resolve(nativeConfirm(text));
  const setTitle = (t) => { document.title = String(t); return Promise.resolve(); };
)JS" + kApiObject;
}

// The two handler names are spliced in as property names, so they must be valid script
// identifiers. Missing args are sent as null because JSON.stringify would drop an undefined field.
// Listeners sit in a Set per event name: the same function registered twice runs once per event,
// and one removal ends it. A listener that throws is logged and the rest still run, and event text
// that is not JSON is handed over as plain text.
std::string desktop_page_api_script() {
  return std::string(R"JS((() => {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  const commands = handlers.)JS") + kCommandHandler + R"JS(;
  const shell = handlers.)JS" + kShellHandler + R"JS(;
  // Every answer is the JSON text {"ok": value} or {"err": rejection}.
  const send = async (channel, message) => {
    const answer = JSON.parse(await channel.postMessage(JSON.stringify(message)));
    if ('ok' in answer) return answer.ok;
    throw answer.err;
  };
  const invoke = (cmd, args) => send(commands, { cmd, args: args === undefined ? null : args });
  const listeners = new Map();
  Object.defineProperty(globalThis, '__VL_SHELL_EVENT__', {
    value: (name, text) => {
      let payload = null;
      try { payload = JSON.parse(text); } catch { payload = text; }
      for (const fn of listeners.get(name) || []) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name).delete(handler));
  };
  const askOpen = (opts) => send(shell, { op: 'open', opts: opts || {} });
  const askSave = (opts) => send(shell, { op: 'save', opts: opts || {} });
  const showAlert = (text) => { send(shell, { op: 'alert', text }).catch(() => {}); };
  const askConfirm = (text) => send(shell, { op: 'confirm', text });
  const setTitle = (title) => send(shell, { op: 'title', text: String(title) }).then(() => undefined);
)JS" + kApiObject;
}

}  // namespace vl::shell
