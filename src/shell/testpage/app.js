// The built-in page: shown when the web UI has not been built, and used by the window test.
// With the test plugin present it runs the shell's checks and reports them.
const bridge = window.__CORVANE__;
const status = document.getElementById('status');
const list = document.getElementById('checks');

function note(text, ok = true) {
  const li = document.createElement('li');
  li.textContent = text;
  li.className = ok ? 'ok' : 'fail';
  list.appendChild(li);
}

// Asks the shell until its navigation decisions satisfy `done` (each ask is one round trip).
async function untilDecisions(done) {
  for (;;) {
    const d = await bridge.invoke('plugin:test|decisions');
    if (done(d)) return d;
  }
}

// Clicks a link for real and reports where it went: "opened", "refused".
async function clickLink(href, target, ctrl) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = 'link';
  if (target) a.target = target;
  a.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:40px;display:block;background:#234;z-index:9';
  document.body.appendChild(a);
  const clicked = new Promise((resolve) => a.addEventListener('click', resolve, { once: true }));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await bridge.invoke('plugin:test|click', { x: 20, y: 20, ctrl });
  await clicked;
  const d = await untilDecisions((x) => x.opened.includes(href) || x.refused.includes(href));
  a.remove();
  return d.opened.includes(href) ? 'opened' : 'refused';
}

async function selfTest(stamp) {
  const report = { stamp, checks: {} };
  const c = report.checks;

  // Navigation away from the app origin is refused (the page stays).
  window.location.assign('https://example.invalid/away');
  await untilDecisions((d) => d.refused.includes('https://example.invalid/away'));

  c.secureContext = window.isSecureContext && !!(crypto && crypto.subtle);
  c.version = await bridge.invoke('plugin:app|version');
  c.clientId = await bridge.invoke('soundcloud_get_client_id');
  c.lane = await bridge.invoke('player_set_lane', { lane: 'A' }).then(() => 'resolved', (e) => e);
  c.unknown = await bridge.invoke('no_such_command').then(() => 'resolved', (e) => e);
  c.hostname = await bridge.invoke('plugin:os|hostname').then(() => 'resolved', (e) => e);
  c.asyncDecoding = await bridge.invoke('path_exists', {}).then(() => 'resolved', (e) => e);

  // An event from the backend.
  const got = new Promise((resolve) => bridge.listen('test://ping', (e) => resolve(e.payload)));
  await bridge.invoke('plugin:test|emit', { event: 'test://ping', payload: { n: 7 } });
  c.event = await got;

  // Channel messages in order: the player's status after each command, then a burst from a worker.
  const statuses = [];
  const watch = new bridge.Channel((m) => statuses.push(m));
  await bridge.invoke('player_watch_position', { channel: watch });
  await bridge.invoke('player_play');
  await bridge.invoke('player_set_lane', { lane: 'b' });
  await bridge.invoke('player_seek', { secs: 3 });
  const burst = [];
  const burstDone = new Promise((resolve) => {
    const ch = new bridge.Channel((m) => { burst.push(m); if (burst.length === 200) resolve(); });
    bridge.invoke('plugin:test|burst', { channel: ch, count: 200 });
  });
  await burstDone;
  await bridge.invoke('player_get_position');
  c.statuses = statuses;
  c.burstInOrder = burst.every((m, i) => m === i);

  // Local storage across runs.
  c.stored = localStorage.getItem('corvane-test-stamp');
  localStorage.setItem('corvane-test-stamp', stamp);

  // A frame of another origin tries to use the bridge; it must not get through.
  const frameDone = new Promise((resolve) => {
    window.addEventListener('message', (e) => { if (e.data === 'frame-done') resolve(); });
  });
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  // Its script comes from the app's origin: the page's policy refuses inline scripts.
  frame.srcdoc = '<script src="/frame.js"><\/script>';
  document.body.appendChild(frame);
  await frameDone;
  // Anything the frame got through was queued before this call.
  await bridge.invoke('player_get_position');

  // The page's policy: on every response, and an inline script does not run.
  const policy = (await fetch('/')).headers.get('content-security-policy') || '';
  c.policy = policy.includes("script-src 'self'") && policy.includes('frame-src https://w.soundcloud.com');
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__inlineRan = false;
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.body.appendChild(inline);
  // The share view's player frame is let in; a frame from elsewhere is refused.
  const player = 'https://w.soundcloud.com/player/?url=' + encodeURIComponent('https://soundcloud.com/someone/mix') + '&auto_play=false';
  const playerFrame = document.createElement('iframe');
  playerFrame.src = player;
  document.body.appendChild(playerFrame);
  const d = await untilDecisions((x) => x.framed.includes(player) || x.refused.includes(player));
  c.playerFrame = d.framed.includes(player) ? 'admitted' : 'refused';
  playerFrame.remove();
  const other = document.createElement('iframe');
  other.src = 'https://example.invalid/frame';
  document.body.appendChild(other);
  while (!violations.some((v) => v.startsWith('frame-src'))) await new Promise((r) => setTimeout(r, 20));
  other.remove();
  c.inlineScript = window.__inlineRan ? 'ran' : 'blocked';
  c.violations = violations.map((v) => v.split(' ')[0]).sort();

  // Outside links clicked into a new window or with Ctrl go to the system browser; a plain
  // click on one stays refused, and so does a link outside the opener's URL rules.
  c.newWindowLink = await clickLink('https://example.invalid/new-window', '_blank', false);
  c.ctrlLink = await clickLink('https://example.invalid/with-ctrl', null, true);
  c.plainLink = await clickLink('https://example.invalid/plain', null, false);

  // The header bar's menu, clicked for real, sends the page its two events.
  for (const [item, event] of [['About Corvane', 'menu://about'], ['Audio Settings\u2026', 'menu://audio-settings']]) {
    const shown = new Promise((resolve) => bridge.listen(event, () => resolve(event)));
    await bridge.invoke('plugin:test|menu', { item });
    (c.menu ??= []).push(await shown);
  }

  // Files dropped on the window reach the page with their native paths.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  const dropped = new Promise((resolve) => bridge.listen('shell://drag-drop', (e) => resolve(e.payload.paths)));
  await bridge.invoke('plugin:test|drag', { x: 450, y: 360, uris: ['file:///tmp/some%20track.wav', 'file:///m%C3%BCsic/b.flac'] });
  c.dropped = await dropped;

  // Assets.
  c.fallback = (await (await fetch('/no/such/file.js')).text()).includes('<title>Corvane</title>');
  c.nested = (await (await fetch('/sub')).text()).includes('nested index');
  c.css = (await fetch('/style.css')).headers.get('content-type');

  return report;
}

async function boot() {
  const stamp = await bridge.invoke('plugin:test|stamp').catch(() => null);
  if (stamp === null) {
    status.textContent = `Version ${await bridge.invoke('plugin:app|version')}. The web interface is not built.`;
    return;
  }
  status.textContent = 'Running shell checks…';
  try {
    const report = await selfTest(stamp);
    for (const [k, v] of Object.entries(report.checks)) note(`${k}: ${JSON.stringify(v)}`);
    status.textContent = 'Shell checks done.';
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await bridge.invoke('plugin:test|finish', { report });
  } catch (e) {
    note(String(e), false);
    await bridge.invoke('plugin:test|finish', { report: { error: String(e) } });
  }
}

boot();
