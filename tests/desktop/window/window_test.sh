#!/usr/bin/env bash
# The real window under a virtual display: the page is served from the embedded table, invokes
# commands, receives an event and channel messages in order, keeps local storage across a
# restart, outside links go to the system browser, dropped files arrive with native paths, and a
# frame of another origin cannot reach the bridge. Leaves a screenshot.
#
#   window_test.sh <corvane-window-test> <work folder>
set -euo pipefail
exe="$1"
work="$2"
. "$(dirname "$0")/window_env.sh"

run() { # <stamp> <screenshot> -> report line on stdout
  CORVANE_TEST_STAMP="$1" CORVANE_TEST_SCREENSHOT="$2" \
    xvfb-run -a -s "-screen 0 1280x900x24" "$exe" >"$work/out-$1.txt" 2>"$work/err-$1.txt" || {
      echo "window test program failed (stamp $1):"; cat "$work/out-$1.txt" "$work/err-$1.txt"; exit 1; }
  grep '^WINDOW-TEST-REPORT ' "$work/out-$1.txt" | sed 's/^WINDOW-TEST-REPORT //'
}

first="$(run first "$work/first.png")"
second="$(run second "$work/window.png")"
echo "first run:  $first"
echo "second run: $second"
echo "screenshot: $work/window.png"

fail=0
expect() { # <report> <fixed text that must appear>
  if ! grep -qF -- "$2" <<<"$1"; then echo "MISSING: $2"; fail=1; fi
}
for r in "$first" "$second"; do
  expect "$r" '"title":"Corvane"'
  expect "$r" '"view_size":[900,720]'
  expect "$r" '"resizable":false'
  # Dark from the first frame: the view's own background is the page's, GTK's pop-ups are dark.
  expect "$r" '"prefer_dark":true'
  expect "$r" '"view_background":"rgb(13,13,15)"'
  expect "$r" '"uri":"corvane://localhost/"'
  expect "$r" '"secureContext":true'
  expect "$r" '"version":"1.3.10"'
  expect "$r" '"lane":"bad lane: A"'
  expect "$r" '"unknown":"Command no_such_command not found"'
  expect "$r" '"hostname":"os.hostname not allowed by the permission grant"'
  expect "$r" '"asyncDecoding":"invalid args `path` for command `path_exists`: command path_exists missing required key path"'
  expect "$r" '"event":{"n":7}'
  # The player reports after each command and every 250 ms while idle: with nothing loaded the
  # first report is the stopped transport, later ones show the play command.
  expect "$r" '"statuses":[{"position_secs":0,"playing":false,"lane":"b","device_id":null},'
  expect "$r" '{"position_secs":0,"playing":true,"lane":"b","device_id":null}'
  expect "$r" '"burstInOrder":true'
  expect "$r" '"breaches":0'
  # The page waited for each decision; the system browser got only the two outside links.
  opened="$(grep -o '"opened_urls":\[[^]]*\]' <<<"$r")"
  expect "$opened" 'https://example.invalid/new-window'
  expect "$opened" 'https://example.invalid/with-ctrl'
  if grep -qE 'away|plain|file:' <<<"$opened"; then echo "OPENED TOO MUCH: $opened"; fail=1; fi
  expect "$r" '"newWindowLink":"opened","ctrlLink":"opened","plainLink":"refused"'
  expect "$r" '"dropped":["/tmp/some track.wav","/müsic/b.flac"]'
  expect "$r" '"fallback":true'
  expect "$r" '"nested":true'
  expect "$r" '"css":"text/css"'
  expect "$r" '"policy":true'
  expect "$r" '"playerFrame":"admitted"'
  expect "$r" '"inlineScript":"blocked"'
  expect "$r" '"violations":["frame-src","script-src-elem"]'
  expect "$r" '"menu":["menu://about","menu://audio-settings"]'
  expect "$r" '"managed_states":["corvane_lib::sidecar::SidecarState","corvane_lib::audio_state::AudioBufferState","corvane_lib::audio_state::AudioState","corvane_lib::player::PlayerState","corvane_lib::soundcloud::SoundcloudAuthState"]'
done
expect "$first" '"stored":null'
expect "$second" '"stored":"first"'
expect "$(cat "$work/err-second.txt")" 'Asset `no/such/file.js` not found; fallback to index.html'
head -1 "$work/home/.local/share/com.corvane.studio/logs/corvane.log" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[shell\] app start v1\.3\.10$' \
  || { echo "MISSING: start line in the log"; fail=1; }
[ -s "$work/window.png" ] || { echo "MISSING: screenshot"; fail=1; }
exit $fail
