#include "shell/page_api.h"

namespace vl::shell {

std::string browser_page_api_script() {
  // The token travels in the HttpOnly cookie the page's first request set; the script never sees it.
  return R"JS((() => {
  'use strict';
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
  window.alert = (text) => { setTimeout(() => nativeAlert(String(text)), 0); };
  window.confirm = (text) => Promise.resolve(nativeConfirm(String(text)));
  globalThis.__VL_SHELL__ = Object.freeze({
    core: { invoke },
    event: { listen },
    dialog: { open: askPath, save: askPath },
    webview: { getCurrentWebview: () => ({ onDragDropEvent: () => Promise.resolve(() => {}) }) },
    window: { getCurrentWindow: () => ({ setTitle: (t) => { document.title = String(t); return Promise.resolve(); } }) },
  });
})();
)JS";
}

}  // namespace vl::shell
