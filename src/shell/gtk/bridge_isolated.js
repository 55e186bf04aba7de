// The bridge's private world (top frame only). Only this world can reach the native handler.
// It accepts calls only from the top window itself, never from a frame, and hands native
// deliveries back to the page's world in the order they arrive.
(() => {
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  window.addEventListener('message', (e) => {
    if (e.source !== window || typeof e.data !== 'string' || !native) return;
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (!msg || msg.corvane !== 'call') return;
    native.postMessage(e.data);
  });
  window.__corvaneDeliver = (msg) => {
    msg.corvane = 'deliver';
    window.postMessage(JSON.stringify(msg), '*');
  };
})();
