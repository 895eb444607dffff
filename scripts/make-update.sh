#!/usr/bin/env bash
# Makes a desktop update from a build: installs it into a staging folder, packs the application
# folder, signs the package with a minisign secret key and writes the manifest `latest.json`.
#
# Usage: scripts/make-update.sh --build BUILD_DIR --key SECRET_KEY --base-url URL --out OUT_DIR
#                               [--platform PLATFORM]
#
#   --build     a configured and built tree (cmake --install is run on it)
#   --key       the minisign secret key; minisign asks for its password when it has one
#   --base-url  the address the package will be published under, e.g. https://host/releases
#   --out       where the package, its .minisig and latest.json are written
#   --platform  the manifest's platform key (default: this machine's, e.g. linux-x86_64)
#
# The version is the one the packed command-line program reports, set when the build was
# configured (-DCORVALE_VERSION=0.0.2; "0.0.1" when not set); the script prints it first. The
# signature's trusted comment names that version and the platform, which the updater checks
# before it installs.
# Publish the package first and latest.json last, so no manifest ever points at a missing file.
set -euo pipefail

usage() {
  sed -n '4,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

build="" key="" base_url="" out="" platform=""
while (($#)); do
  case "$1" in
    --build) build=${2:-}; shift 2 || usage ;;
    --key) key=${2:-}; shift 2 || usage ;;
    --base-url) base_url=${2:-}; shift 2 || usage ;;
    --out) out=${2:-}; shift 2 || usage ;;
    --platform) platform=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[[ -n "$build" && -n "$key" && -n "$base_url" && -n "$out" ]] || usage

fail() {
  echo "make-update: $*" >&2
  exit 1
}

if [[ -z "$platform" ]]; then
  case "$(uname -m)" in
    x86_64) platform=linux-x86_64 ;;
    aarch64) platform=linux-aarch64 ;;
    *) fail "no platform name for $(uname -m); pass --platform" ;;
  esac
fi
# Both go into JSON and a URL as they are.
[[ "$base_url" =~ ^https?://[^[:space:]\"\\]+$ ]] || fail "--base-url is not an http(s) address: $base_url"
[[ "$platform" =~ ^[a-z0-9_-]+$ ]] || fail "--platform is not a platform name: $platform"
[[ -f "$key" ]] || fail "no secret key at $key"
command -v minisign >/dev/null || fail "minisign is not installed"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
app="$stage/lib/corvale"
for file in corvale-desktop corvale corvale-app-folder; do
  [[ -f "$app/$file" ]] || fail "the install has no lib/corvale/$file"
done

version=$("$app/corvale" --version | sed -n '1s/^corvale //p')
[[ "$version" =~ ^v?[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] ||
  fail "the packed corvale reports no version: '$version'"

mkdir -p "$out"
name="corvale-$version-$platform.tar.gz"
package="$out/$name"
# Owners and dates of the build machine are nobody's business; the updater ignores them anyway.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$app" -czf "$package" .

minisign -S -s "$key" -m "$package" -x "$package.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s\tplatform:%s' "$(date +%s)" "$name" "$version" "$platform")" \
  >/dev/null

size=$(stat -c %s "$package")
signature=$(base64 -w0 "$package.minisig")
cat >"$out/latest.json" <<EOF
{
  "version": "$version",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$platform": {
      "url": "${base_url%/}/$name",
      "signature": "$signature",
      "size": $size
    }
  }
}
EOF
echo "Packed version $version for $platform:"
echo "$package"
echo "$package.minisig"
echo "$out/latest.json"
