#!/usr/bin/env bash
# The real window with the real page under a virtual display: the About dialog opens through the
# header bar's menu (real clicks), the page runs under its Content-Security-Policy without a
# single violation, and its scroll bars show and take room. Leaves a screenshot.
#
#   page_window_test.sh <corvane-window-page-test> <work folder>
set -euo pipefail
exe="$1"
work="$2"
. "$(dirname "$0")/window_env.sh"
export SDL_AUDIODRIVER=dummy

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
# Scroll bars as the page draws them: shown, and beside the content rather than over it.
expect '"scrollbar":10'
[ -s "$work/about.png" ] || { echo "MISSING: screenshot"; fail=1; }
exit $fail
