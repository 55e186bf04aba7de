// The page's side of the bridge, in the page's own script world (top frame only).
// The page calls window.__CORVANE__.invoke(cmd, args); messages go to the bridge's private
// world as JSON texts posted to this same window, and come back the same way.
(() => {
  if (window.__CORVANE__) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;

  window.addEventListener('message', (e) => {
    if (e.source !== window || typeof e.data !== 'string') return;
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (!msg || msg.corvane !== 'deliver') return;
    if (msg.kind === 'answer') {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.value); else p.reject(msg.value);
    } else if (msg.kind === 'event') {
      for (const fn of [...(listeners.get(msg.name) || [])]) {
        try { fn({ event: msg.name, payload: msg.payload }); } catch (err) { console.error(err); }
      }
    } else if (msg.kind === 'channel') {
      const fn = channels.get(msg.id);
      if (fn) fn(msg.message);
    }
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const call = { corvane: 'call', id, cmd };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        call.raw = Array.from(new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer));
      } else {
        call.args = JSON.parse(JSON.stringify(args ?? {}));
      }
      window.postMessage(JSON.stringify(call), '*');
    });
  }

  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name)?.delete(handler));
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      channels.set(this.id, (m) => { if (this.onmessage) this.onmessage(m); });
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({ invoke, listen, Channel, os: __CORVANE_OS__ }),
    writable: false, configurable: false,
  });
})();
