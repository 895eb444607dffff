#!/usr/bin/env bash
# Installs the Debian packages Corvale builds, tests and runs with, when any is
# missing, and any packages named as arguments (scripts/fuzz.sh names its
# compiler). Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssl-dev ca-certificates libarchive-dev
  nlohmann-json3-dev libcli11-dev libtomlplusplus-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  gnome-keyring libsecret-tools dbus dbus-x11 curl
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  xvfb xauth xdotool x11-utils webkit2gtk-driver chromium desktop-file-utils imagemagick
  nodejs sqlite3
  minisign
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# Debian's nodejs comes without npm (a package of its own); other builds of nodejs carry it.
command -v npm >/dev/null 2>&1 || missing+=(npm)

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
