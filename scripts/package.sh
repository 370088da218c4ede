#!/usr/bin/env bash
# Builds the Debian package lumarkin_<version>_amd64.deb from a copy of this
# tree (the files git knows of, as they are now, and new ones it does not
# ignore), in a folder of its own: developers' build folders are not
# touched. Installs what the build needs (debhelper and the build
# dependencies of debian/control) with apt-get when missing.
#
#   scripts/package.sh [--out DIR] [--prebuilt BUILD_DIR]
#
#   --out DIR              where the .deb lands (default build/package)
#   --prebuilt BUILD_DIR   pack the programs of a build made already (a
#                          preset's, e.g. build/ci) instead of compiling the
#                          tree once more; the package's test does so
#
# Then: sudo apt install ./build/package/lumarkin_<version>_amd64.deb
set -euo pipefail

say() { printf 'package.sh: %s\n' "$*"; }
die() {
  printf 'package.sh: %s\n' "$*" >&2
  exit 1
}

repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/package
prebuilt=
while (($#)); do
  case $1 in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --prebuilt) prebuilt=${2:?--prebuilt needs a build folder}; shift 2 ;;
    *) die "usage: $0 [--out DIR] [--prebuilt BUILD_DIR]" ;;
  esac
done
[[ $out == /* ]] || out=$PWD/$out
if [[ -n $prebuilt ]]; then
  [[ $prebuilt == /* ]] || prebuilt=$PWD/$prebuilt
  [[ -f $prebuilt/CMakeCache.txt ]] || die "$prebuilt is no build folder"
fi

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

mkdir -p "$out"
work=$(mktemp -d "$out/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/lumarkin
mkdir "$src"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [[ -e $file || -L $file ]] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -C "$src" -xf -

if ! command -v dpkg-buildpackage >/dev/null || ! command -v dh >/dev/null; then
  say "installing dpkg-dev and debhelper"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq dpkg-dev debhelper
fi
if [[ -z $prebuilt ]] && ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  say "installing the build dependencies"
  DEBIAN_FRONTEND=noninteractive as_root apt-get build-dep -y -qq "$src"
fi

say "building in $src"
(
  cd "$src"
  if [[ -n $prebuilt ]]; then
    export LUMARKIN_PREBUILT=$prebuilt
    # The prebuilt folder's build dependencies are there already.
    dpkg-buildpackage -b -uc -us -d
  else
    dpkg-buildpackage -b -uc -us
  fi
) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  die "the package did not build"
}
for file in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
  [[ -e $file ]] && mv -f "$file" "$out/"
done
say "built: $(cd "$out" && ls -1 lumarkin_*.deb | paste -sd' ')"
