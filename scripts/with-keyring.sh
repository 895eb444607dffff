#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service) on a throwaway HOME, so keyring tests never touch the
# user's own keyring. Usage: scripts/with-keyring.sh COMMAND [ARG...]
set -euo pipefail

if [[ "${CORVALE_IN_KEYRING_SESSION:-}" != 1 ]]; then
  export CORVALE_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export HOME="$keyring_home"
export XDG_DATA_HOME="$keyring_home/.local/share"
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

set -a
eval "$(echo -n pw | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
set +a

ready=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if echo -n probe | secret-tool store --label=probe service corvale-probe account probe 2>/dev/null; then
    secret-tool clear service corvale-probe account probe 2>/dev/null || true
    ready=1
    break
  fi
  sleep 0.5
done
if [[ $ready -ne 1 ]]; then
  echo "with-keyring: the Secret Service did not come up" >&2
  exit 1
fi

"$@"
