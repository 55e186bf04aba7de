// Loaded by the window test into a sandboxed frame of another origin: every way it tries to
// reach the bridge must fail.
const call = JSON.stringify({ corvane: 'call', id: 999999, cmd: 'plugin:test|breach', args: {} });
try { parent.postMessage(call, '*'); } catch (e) {}
try { window.webkit.messageHandlers.corvane.postMessage(call); } catch (e) {}
try { parent.__CORVANE__.invoke('plugin:test|breach'); } catch (e) {}
parent.postMessage('frame-done', '*');
