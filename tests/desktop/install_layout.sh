#!/usr/bin/env bash
# Installs the build into a throwaway prefix and checks the application folder and the desktop
# entry. Usage: tests/desktop/install_layout.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
# The entry is configured for the build's own prefix; point it at this one.
entry="$prefix/share/applications/corvale.desktop"
configured=$(sed -n 's/^Exec=\(.*\)\/corvale-desktop$/\1/p' "$entry")
for f in lib/corvale/corvale-desktop lib/corvale/corvale; do
  [[ -x "$prefix/$f" ]] || { echo "missing program $f"; exit 1; }
done
# The updater replaces only a folder that carries its marker.
[[ -f "$prefix/lib/corvale/corvale-app-folder" && ! -x "$prefix/lib/corvale/corvale-app-folder" ]] ||
  { echo "missing the application folder's marker"; exit 1; }
# It records the version and exactly what the install put into the folder, after its text and an
# empty line: an update refuses a folder holding anything else.
app="$prefix/lib/corvale"
record=$(sed '1,/^$/d' "$app/corvale-app-folder")
installed=$(cd "$app" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
version=$("$app/corvale" --version | sed -n '1s/^corvale //p')
[[ "$record" == "version: $version"$'\n'"$installed" ]] ||
  { printf 'the marker records\n%s\nbut the install made version %s with\n%s\n' "$record" "$version" "$installed"; exit 1; }
# ...and nothing but the install makes one: a keyed corvale-desktop run from the build tree would
# otherwise replace the whole build tree with an update.
marked=$(find "$1" -name corvale-app-folder -print -quit)
[[ -z "$marked" ]] || { echo "the build tree holds the application folder's marker: $marked"; exit 1; }
for size in 32x32 128x128; do
  file "$prefix/lib/corvale/icons/$size.png" | grep -q "PNG image data, ${size/x/ x }, 8-bit/color RGBA" ||
    { echo "bad icon $size"; exit 1; }
done
# The example the missing-settings error names.
[[ -f "$prefix/share/doc/corvale/config.example.toml" ]] || { echo "missing config.example.toml"; exit 1; }
[[ "$configured" == */lib/corvale ]] || { echo "Exec does not start the application folder's program"; exit 1; }
desktop-file-validate "$entry"
echo "install layout ok"
