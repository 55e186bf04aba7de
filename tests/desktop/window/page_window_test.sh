#!/usr/bin/env bash
# The real window with the real page under a virtual display: the About dialog opens through the
# header bar's menu (real clicks), and the page runs under its Content-Security-Policy without a
# single violation. Leaves a screenshot.
#
#   page_window_test.sh <corvane-window-page-test> <work folder>
set -euo pipefail
exe="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config"
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# WebKit's sandbox cannot start as root (CI runs as root); nothing here loads outside content.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

CORVANE_TEST_SCREENSHOT="$work/about.png" xvfb-run -a -s "-screen 0 1280x900x24" "$exe" >"$work/out.txt" 2>"$work/err.txt" || {
  echo "page window test program failed:"; cat "$work/out.txt" "$work/err.txt"; exit 1; }
report="$(grep '^PAGE-WINDOW-TEST-REPORT ' "$work/out.txt" | sed 's/^PAGE-WINDOW-TEST-REPORT //')"
echo "report: $report"
echo "screenshot: $work/about.png"

fail=0
expect() { # <fixed text that must appear>
  if ! grep -qF -- "$1" <<<"$report"; then echo "MISSING: $1"; fail=1; fi
}
expect '"booted":true'
expect '"about":"'
expect 'Corvane'
expect '"violations":[]'
[ -s "$work/about.png" ] || { echo "MISSING: screenshot"; fail=1; }
exit $fail
