#!/usr/bin/env bash
# Empties the HTTP caches of Firefox (and Firefox ESR), Chromium and Google
# Chrome in one account's home, run as that account. A browser shows a
# cached page without asking the network, so a page cached before the filter
# was in force would be shown unfiltered afterwards; the per-user install
# (install.sh) and the supervised accounts' install and add
# (supervise-common.sh) run this once the filter is in place.
#
#   empty-browser-caches.sh [HOME]
#
# HOME defaults to $HOME; it must be absolute. The folders emptied, in every
# profile:
#   Firefox   <base>/<profile>/cache2, where <base> is
#             ${XDG_CACHE_HOME:-~/.cache}/mozilla/firefox (where Firefox puts
#             the disk cache of a profile under ~/.mozilla), ~/.mozilla/firefox
#             and ${XDG_CONFIG_HOME:-~/.config}/mozilla/firefox (the profile
#             folders themselves)
#   Chromium, Chrome
#             <base>/<profile>/Cache and <base>/<profile>/Code Cache, where
#             <base> is chromium or google-chrome under the cache folder and
#             under the configuration folder
# What is in them goes; the folders stay. Nothing else of a profile (cookies,
# history, bookmarks, passwords, Firefox's startupCache) is touched.
#
# No link below a browser's folder is followed: a profile folder or a cache
# folder that is a symbolic link is left alone, and find deletes a link
# inside a cache as the link itself. The browser's folder itself may be a
# link (a cache moved to another disk is the account's own choice). Root
# never runs this on an account's home: it runs as the account, so even a
# link it did not see cannot make it remove what the account could not.
#
# A browser running meanwhile has its cache files deleted underneath it;
# Firefox and Chromium take a missing or half-gone entry as not cached and
# fetch it again (a file a browser still holds open stays until it closes
# it, and is not found by a later look-up).
#
# Exit status: 0 when every cache found was emptied, 1 when something in one
# could not be removed (named on standard error), 2 on a wrong call.
set -euo pipefail

home=${1:-${HOME:-}}
if [[ $# -gt 1 || $home != /* ]]; then
  printf 'usage: %s [HOME]   (an absolute path; default: the home of this run)\n' "$0" >&2
  exit 2
fi
[[ -d $home ]] || exit 0

# The cache and configuration folders: the XDG ones when they are set for
# this run, and the defaults as well (root runs this without the account's
# session environment, and a session may set them differently).
cache_folders=("$home/.cache")
config_folders=("$home/.config")
[[ ${XDG_CACHE_HOME:-} != /* || $XDG_CACHE_HOME == "$home/.cache" ]] ||
  cache_folders+=("$XDG_CACHE_HOME")
[[ ${XDG_CONFIG_HOME:-} != /* || $XDG_CONFIG_HOME == "$home/.config" ]] ||
  config_folders+=("$XDG_CONFIG_HOME")

firefox_bases=("$home/.mozilla/firefox")
chrome_bases=()
for folder in "${cache_folders[@]}" "${config_folders[@]}"; do
  firefox_bases+=("$folder/mozilla/firefox")
  chrome_bases+=("$folder/chromium" "$folder/google-chrome")
done

status=0
# Empties the cache folders named `name...` one level below each profile
# folder of `base`. find -H follows `base` itself when it is a link and no
# link below it: a profile folder that is a link is not entered, and a cache
# folder that is a link is no folder (-type d).
empty_caches() {
  local base=$1 folder
  shift
  local names=()
  for folder in "$@"; do names+=(-o -name "$folder"); done
  [[ -d $base ]] || return 0
  while IFS= read -r -d '' folder; do
    # -P: should the folder have been replaced by a link since, it is not
    # followed.
    if ! find -P "$folder" -mindepth 1 -delete; then
      printf 'empty-browser-caches: %s was not emptied whole\n' "$folder" >&2
      status=1
    fi
  done < <(find -H "$base" -mindepth 2 -maxdepth 2 -type d \( -false "${names[@]}" \) -print0)
}

for base in "${firefox_bases[@]}"; do empty_caches "$base" cache2; done
for base in "${chrome_bases[@]}"; do empty_caches "$base" Cache 'Code Cache'; done
exit "$status"
