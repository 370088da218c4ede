#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the programs need,
# when any of them is missing. Needs root (or sudo).
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
          qt6-base-dev qt6-base-dev-tools libgl-dev libsodium-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          fonts-liberation fonts-dejavu-core xvfb xauth desktop-file-utils
          # the engine: libcurl for mail and the subscribed lists' downloads,
          # libidn2 for their international names; its tests and benchmarks:
          # an SMTP sink, Hyperscan and the Python documentation as a text
          # corpus, real clients and servers
          libcurl4-openssl-dev libidn2-dev libssl-dev python3-aiosmtpd libhyperscan-dev python3-doc
          wget
          # violations in the systemd journal and the room's report: libsystemd;
          # their tests write journal files from the export format, run a
          # journald of their own and upload between namespaces
          libsystemd-dev systemd-journal-remote
          # the session's tests: systemd's environment generator, everyday
          # programs, a GTK dialog, the local web server and the browsers
          systemd x11-utils zenity git openssh-client python3 curl openssl
          nginx firefox-esr chromium libnss3-tools
          # the network rules for supervised accounts and their tests:
          # nftables, ip, setpriv and unshare, and systemd-analyze for the units
          nftables iproute2 util-linux
          # the TLS gateway: OpenSSL, and the content codings it decodes
          # (zlib, Brotli, zstd; the encoders too, for its tests); zlib also
          # unpacks the subscribed lists' category archives
          zlib1g-dev libbrotli-dev libzstd-dev
          # schedules' tests: the zone files they read the filter's hours by
          tzdata
          # the module's tests: pip fetching from a local index, Qt's network
          # classes and a QtWebEngine browser, CPython's own descriptor tests
          python3-pip python3-pyqt5 python3-pyqt6 python3-pyqt5.qtwebengine
          libpython3.11-testsuite
          # ... and everyday programs against servers the tests start: a
          # database, a remote shell and its copies, a key-value store, wget2,
          # a WebSocket client
          postgresql openssh-server rsync redis-server redis-tools wget2
          python3-websockets
          # the Debian package (scripts/package.sh) and its test
          dpkg-dev debhelper lintian
          # the module's benchmark of real programs (bench/winsock/programs_bench.py):
          # a private PostgreSQL cluster and pgbench, an sshd of its own, rsync,
          # a WebSocket server and client
          postgresql openssh-server rsync python3-websockets)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
