#!/usr/bin/env bash
# Supervised accounts: a filter the supervised users cannot change or escape.
#
#   sudo scripts/supervise.sh install --admin SUPERVISOR [--admin ...] [--profile NAME] CHILD...
#   sudo scripts/supervise.sh add [--profile NAME] CHILD...
#   sudo scripts/supervise.sh remove CHILD...
#   sudo scripts/supervise.sh status
#   sudo scripts/supervise.sh uninstall [--purge]
#   sudo scripts/supervise.sh user-namespaces off|on   (scripts/user-namespaces.sh)
#   sudo scripts/supervise.sh export-policy [--profile NAME] FOLDER
#
# install puts in place, for the whole machine:
#  - the system user and group "lumarkin"; the supervisors join the group;
#  - the programs in /usr/lib/lumarkin, and the sockets module as
#    /usr/lib/<multiarch>/lumarkin/winsock.dll, named in /etc/ld.so.preload
#    as /usr/$LIB/lumarkin/winsock.dll (every program loads it; it works
#    only for the uids in /etc/lumarkin/supervised.conf);
#  - the Windows directory /var/lib/lumarkin/windows (lumarkin:lumarkin,
#    2770): the options and FILT.LOG, which the supervisors' group reads and
#    writes and the supervised accounts cannot reach;
#  - the service lumarkin.service (the launcher and its engine as user
#    lumarkin, filter image and reports in its runtime folder, name resolver
#    on its own port: both set in the top CMakeLists.txt; the port's sockets
#    held from boot by lumarkin-resolver.socket), and the network
#    rules (nftables table "inet lumarkin",
#    restored by lumarkin-rules.timer) that send every DNS packet of a
#    supervised uid to that resolver and refuse its DNS over TLS or HTTPS and
#    QUIC;
#  - the TLS gateway (gateway.exe, which the service runs) for the
#    supervised uids' HTTPS, which the network rules send to it, and its
#    authority trusted in the system's store, Firefox's policy and each
#    supervised account's NSS databases (lumarkin-trust.sh, which the
#    rules' timer runs again so that a renewed authority is trusted too);
#  - SafeSearch on for every search service in the settings file
#    (LUMARKIN.INI), unless a supervisor already chose;
#  - browser policies that keep DNS over HTTPS and Encrypted Client Hello
#    off and SafeSearch on (Chromium and Chrome; Firefox's merged into the
#    machine's own policies.json with python3, which the uninstall puts back
#    as it was), and a desktop entry
#    "Lumarkin (supervised accounts)" that opens the configuration program
#    on this Windows directory;
#  - once the filter is in force, the browsers' HTTP caches of the accounts
#    named emptied, as each account (empty-browser-caches.sh: Firefox's,
#    Chromium's and Chrome's, nothing else of their profiles), so that no
#    page cached before is shown from the cache; add does the same for the
#    accounts it adds.
# Supervisors run the configuration program as always; the service takes up
# a save within a second.
#
# Profiles: --profile NAME (1 to 32 of a-z, 0-9, _ and -, a letter first)
# puts the accounts named after it in the profile NAME instead of the
# shared one: a Windows directory of its own, /var/lib/lumarkin/profiles/NAME
# (options, password, log, schedules), served by a service of its own,
# lumarkin@NAME.service, with its own resolver and gateway ports (noted in
# /etc/lumarkin/profiles/NAME.conf; the resolver's sockets held by
# lumarkin-resolver@NAME.socket, whose port a drop-in names), SafeSearch on
# in its own LUMARKIN.INI as in the shared one's, and a menu entry
# "Lumarkin (supervised accounts: NAME)". The list says so with a third word, "uid N NAME". A
# profile left without accounts has its service stopped and its menu entry
# removed; its folder and ports stay.
#
# A module in /etc/ld.so.preload that fails breaks every program on the
# machine, so the preload line is written to a new file, tried (/bin/true
# with the module, as root and as each supervised uid), renamed into place,
# tried again, and the old file put back on any failure. Uninstall takes the
# preload line out first.
#
# Refused as supervised accounts: root, members of the groups sudo, adm and
# lumarkin; a supervisor who is also supervised.
#
# Root never acts on what another account controls: in a supervised
# account's home (lumarkin-trust.sh) and in the service's folders under
# /var/lib/lumarkin, the steps run as that account (as_account: a session of
# its own, no terminal, no descriptor of root's); a folder there that is a
# link or a file stops the install or add before anything is changed.
#
# This is the source tree's way: it builds what is missing, installs the
# built programs, the units (in /etc/systemd/system) and the configured
# scripts, and makes the service's account. The Debian package's
# lumarkin-supervise does the same from the installed files; both run the
# one implementation, scripts/supervised/supervise-common.sh.
#
# Environment: LUMARKIN_BUILD_DIR (default build/default) holds the built
# programs, and in scripts/supervised/ the units and the network rules'
# script as the build configured them; they are built when missing.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

tree=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC2034  # read by supervised/supervise-common.sh
self=$0
firefox_policies=$tree/scripts/supervised/firefox_policies.py
user_namespaces=$tree/scripts/user-namespaces.sh
usage() { sed -n '2,11p' "$tree/scripts/supervise.sh" | sed 's/^# \{0,1\}//'; }
# shellcheck source=supervised/supervise-common.sh
source "$tree/scripts/supervised/supervise-common.sh"
main "$@"
