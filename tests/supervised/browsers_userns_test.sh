#!/usr/bin/env bash
# The browsers with unprivileged user namespaces turned off, as
# `supervise.sh user-namespaces off` turns them off: Firefox ESR and
# Chromium, run as an unprivileged account against a page on a loopback of
# the test's own, with their sandboxes as they come. Firefox ESR starts and
# loads the page; Chromium does when Debian's set-user-ID sandbox helper
# (package chromium-sandbox) is installed, and otherwise refuses to start
# with "No usable sandbox!". The README says so; this test holds it to it.
#
# In private mount, network and process namespaces, and a user namespace in
# which every uid is itself and none may make another
# (user.max_user_namespaces = 0 there, which holds for everything below
# it): the machine's own setting is not touched.
#
#   browsers_userns_test.sh
# Exit 0 when every check held, 77 when it cannot run here (not root, no
# namespaces, no browser), 1 otherwise.
set -euo pipefail

if [[ ${LUMARKIN_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root (namespaces, another uid)"
    exit 77
  fi
  if [[ ! -x /usr/bin/firefox-esr && ! -x /usr/bin/chromium ]]; then
    echo "SKIP: neither firefox-esr nor chromium is installed"
    exit 77
  fi
  if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network and process namespaces here"
    exit 77
  fi
  exec env LUMARKIN_IN_NAMESPACE=1 unshare --mount --net --pid --fork --mount-proc \
    --propagation private "$0" "$@"
fi

scratch=$(mktemp -d /tmp/lumarkin-browsers-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
wait_for() {
  local tries=$1
  shift
  while ((tries-- > 0)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

ip link set lo up
chmod 0755 "$scratch"
mkdir -p "$scratch/site" "$scratch/home/firefox"
printf '<html><body><p>a page from the loopback</p></body></html>\n' >"$scratch/site/page.html"
chown -R 65534:65534 "$scratch/home"
(cd "$scratch/site" && exec python3 -m http.server 8080 --bind 127.0.0.1) >/dev/null 2>&1 &
url=http://127.0.0.1:8080/page.html
wait_for 200 curl -s -o /dev/null "$url"

unshare --user -- sleep infinity &
holder=$!
own_namespace=$(readlink "/proc/$$/ns/user")
apart() {
  local theirs
  theirs=$(readlink "/proc/$1/ns/user") && [[ -n $theirs && $theirs != "$own_namespace" ]]
}
wait_for 200 apart "$holder"
echo "0 0 4294967295" >/proc/$holder/uid_map
echo "0 0 4294967295" >/proc/$holder/gid_map
nsenter --user --target "$holder" -- sh -c 'echo 0 >/proc/sys/user/max_user_namespaces'
as_nobody() {
  nsenter --user --target "$holder" -- setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$scratch/home" DBUS_SESSION_BUS_ADDRESS=disabled: \
    MOZ_CRASHREPORTER_DISABLE=1 "$@"
}
refuted() { ! "$@" 2>/dev/null; }
check "an unprivileged account makes no user namespace" refuted as_nobody unshare -U true

if [[ -x /usr/bin/firefox-esr ]]; then
  check "Firefox ESR starts and loads the page" \
    as_nobody timeout 120 firefox-esr --headless --no-remote --profile "$scratch/home/firefox" \
    --window-size 800,600 --screenshot "$scratch/home/firefox.png" "$url"
  check "... and draws it" test -s "$scratch/home/firefox.png"
fi

if [[ -x /usr/bin/chromium ]]; then
  dom=$(as_nobody timeout 120 chromium --headless --disable-gpu --no-first-run \
    --user-data-dir="$scratch/home/chromium" --dump-dom "$url" 2>"$scratch/chromium.err" || true)
  if [[ -u /usr/lib/chromium/chrome-sandbox ]]; then
    check "Chromium starts under its set-user-ID sandbox and loads the page" \
      test "${dom/a page from the loopback/}" != "$dom"
  else
    check "Chromium refuses to start without its set-user-ID sandbox" \
      grep -q "No usable sandbox" "$scratch/chromium.err"
    check "... and loads nothing" test -z "$dom"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks held"
