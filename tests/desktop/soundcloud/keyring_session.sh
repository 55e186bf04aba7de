#!/bin/sh
# Runs the given command with a private, unlocked Secret Service keyring. Call it inside a
# private D-Bus session:  dbus-run-session -- sh keyring_session.sh COMMAND...
# The keyring lives in a fresh folder that is removed afterwards; nothing of the user's own
# keyring is touched.
set -eu
root=$(mktemp -d)
mkdir -p "$root/home" "$root/data" "$root/config" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run"
# The daemon creates and unlocks the default keyring with this password, read from stdin.
eval "$(printf 'corvane-test-keyring' | gnome-keyring-daemon --unlock --components=secrets)"
# The daemon claims the Secret Service name a moment after it returns; a client that comes
# before would have the bus start a second daemon, which has no unlocked keyring and fails.
tries=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || { echo "keyring daemon did not start" >&2; exit 1; }
    sleep 0.05
done
status=0
"$@" || status=$?
[ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
rm -rf "$root"
exit "$status"
