# shellcheck shell=bash
# The supervised accounts' setup, shared by lumarkin-supervise (the
# package's, from the installed files) and scripts/supervise.sh (from a
# source tree: it builds first and installs the built programs, units and
# configured scripts). Sourced, after the one that sources it has set:
#   tree             the source tree, or empty for the installed files
#   self             the command's name, for the messages
#   firefox_policies the merger of Firefox's policies (firefox_policies.py)
#   user_namespaces  scripts/user-namespaces.sh or its installed copy
#   usage            a function printing the usage
# and then runs main "$@".

say() { printf 'supervise: %s\n' "$*"; }
# What is left as it is because an account controls it (a link it swapped
# in, its folder on the way): named, and the step goes on.
warn() { printf 'supervise: warning: %s\n' "$*" >&2; }
die() {
  printf 'supervise: %s\n' "$*" >&2
  exit 1
}

service_user=lumarkin
programs_dir=/usr/lib/lumarkin
etc_dir=/etc/lumarkin
list_file=$etc_dir/supervised.conf
state_dir=/var/lib/lumarkin
windir=$state_dir/windows
# The drop-ins written at run time (a profile's resolver port) are the
# machine's configuration, in /etc; the units themselves are there only when
# installed from a source tree (the package has them in /usr/lib).
units_dir=/etc/systemd/system
preload_file=/etc/ld.so.preload
preload_line='/usr/$LIB/lumarkin/winsock.dll'
desktop_entry=/usr/share/applications/lumarkin-supervisor.desktop
profiles_dir=$state_dir/profiles
profile_ports_dir=$etc_dir/profiles
# The profiles' resolver and gateway ports, in pairs from here (the shared
# profile's are set in the top CMakeLists.txt).
first_profile_port=53540
# Firefox's policy files are the machine's: the three policies are merged into
# what is there, and the file is put back as it was at the uninstall
# (policies_before keeps it); Chromium's and Chrome's are files of our own.
firefox_policy_files=(/etc/firefox/policies/policies.json /etc/firefox-esr/policies/policies.json)
chrome_policy_files=(/etc/chromium/policies/managed/lumarkin.json
                     /etc/opt/chrome/policies/managed/lumarkin.json)
policies_before=$etc_dir/policies-before
authority_copy=/usr/local/share/ca-certificates/lumarkin-filter-ca.crt
programs=(timbrelo.exe zanderyl.dll varnosk.dll queldar.exe winhold lumarkin-supervised lumarkin-settings
          lumarkin-policy lumarkin-failmail
          gateway.exe)
units=(lumarkin.service lumarkin-resolver.socket lumarkin@.service lumarkin-resolver@.socket
       lumarkin-rules.service lumarkin-rules-check.service lumarkin-rules.timer lumarkin-failed@.service)
refused_groups=(sudo adm "$service_user")
polkit_rule=/etc/polkit-1/rules.d/50-lumarkin.rules

# The multiarch folder of this machine's C library ("x86_64-linux-gnu"): the
# loader's $LIB is lib/<it>.
multiarch() {
  local libc
  libc=$(grep -m1 -o '/[^ ]*/libc\.so\.6' /proc/self/maps)
  basename "$(dirname "$libc")"
}
module_dir() { printf '/usr/lib/%s/lumarkin' "$(multiarch)"; }

systemd_running() { [[ -d /run/systemd/system ]]; }

require_root() { [[ $(id -u) -eq 0 ]] || die "run this as root (sudo $self $*)"; }

# Folders the install made, so that the uninstall removes those and no
# other (an empty /etc/opt is the system's own).
created_list=$etc_dir/created-folders

# Makes `path` and every missing folder above it (mode 0755), noting those
# it made.
make_folder() {
  local path=$1 missing=()
  while [[ ! -d $path ]]; do
    missing=("$path" "${missing[@]}")
    path=$(dirname "$path")
  done
  ((${#missing[@]})) || return 0
  mkdir -p -m 0755 "$etc_dir"
  for path in "${missing[@]}"; do
    # (/etc/lumarkin itself may be among them, made just above.)
    [[ -d $path ]] || mkdir -m 0755 "$path"
    grep -qxF "$path" "$created_list" 2>/dev/null || printf '%s\n' "$path" >>"$created_list"
  done
}

# Removes the folders the install made, deepest first, where they are empty.
# Each is removed by lumarkin-supervised, which follows no link on the way
# and leaves what is not root's: a folder an earlier version noted under an
# account's folder may be that account's link now. Such a folder is named
# and left, and the uninstall goes on.
remove_created_folders() {
  [[ -f $created_list && ! -L $created_list ]] || return 0
  local path tool why
  tool=$(supervised_command)
  while IFS= read -r path; do
    [[ -n $path ]] || continue
    why=$("$tool" remove-folder "$path" 2>&1) ||
      warn "$path is left as it is: ${why#lumarkin-supervised: }"
  done < <(awk '{ print length, $0 }' "$created_list" | sort -rn | cut -d' ' -f2-)
  return 0
}

# Writes standard input to `path` atomically (a new file beside it, renamed
# over it) with `mode`, owner root; nothing is rewritten when the content is
# the same.
write_file() {
  local path=$1 mode=$2 temporary
  make_folder "$(dirname "$path")"
  temporary=$(mktemp "$path.new-XXXXXX")
  cat >"$temporary"
  chmod "$mode" "$temporary"
  if [[ -f $path ]] && cmp -s "$temporary" "$path" && [[ $(stat -c %a "$path") == "${mode#0}" ]]; then
    rm -f "$temporary"
    return
  fi
  mv -f "$temporary" "$path"
}

# Installs a built file by renaming a copy into place: a running program
# keeps the file it has mapped.
install_binary() {
  local from=$1 to=$2 mode=$3 temporary
  make_folder "$(dirname "$to")"
  if [[ -f $to ]] && cmp -s "$from" "$to"; then
    chmod "$mode" "$to"
    return
  fi
  temporary=$(mktemp "$to.new-XXXXXX")
  cp "$from" "$temporary"
  chmod "$mode" "$temporary"
  mv -f "$temporary" "$to"
}

# From a source tree (tree set): the build folder.
build_dir() {
  local dir=${LUMARKIN_BUILD_DIR:-$tree/build/default}
  [[ $dir == /* ]] || dir=$tree/$dir
  printf '%s' "$dir"
}

# The units and the network rules' script with the service's runtime folder
# and port written in, and the address file beside the script.
configured_dir() { printf '%s/scripts/supervised' "$(build_dir)"; }
configured_files=("${units[@]}" lumarkin-rules.sh doh-addresses.txt lumarkin-trust.sh)

ensure_built() {
  [[ -n $tree ]] || return 0
  local bin configured missing=() name
  bin=$(build_dir)/bin
  configured=$(configured_dir)
  for name in "${programs[@]}" winsock.dll; do
    [[ -f $bin/$name ]] || missing+=("$name")
  done
  for name in "${configured_files[@]}"; do
    [[ -f $configured/$name ]] || missing+=("$name")
  done
  ((${#missing[@]} == 0)) && return
  say "building ${missing[*]}"
  "$tree/scripts/setup.sh"
  (cd "$tree" && cmake --preset default -B "$(build_dir)" >/dev/null)
  cmake --build "$(build_dir)" --target zanderyl varnosk timbrelo queldar winhold lumarkin-supervised \
    lumarkin-settings lumarkin-policy lumarkin-failmail gateway winsock -j"$(nproc)"
}

uid_of() { getent passwd "$1" | cut -d: -f3; }
gid_of() { getent passwd "$1" | cut -d: -f4; }
user_exists() { getent passwd "$1" >/dev/null; }

# lumarkin-supervised, which reads the list as the sockets module and the
# service do: the one installed, else the one built.
supervised_command() {
  if [[ -z $tree || -x $programs_dir/lumarkin-supervised ]]; then
    printf '%s' "$programs_dir/lumarkin-supervised"
  else
    printf '%s' "$(build_dir)/bin/lumarkin-supervised"
  fi
}

# lumarkin-settings, the settings file's own writer: the one installed, else
# the one built.
settings_command() {
  if [[ -z $tree || -x $programs_dir/lumarkin-settings ]]; then
    printf '%s' "$programs_dir/lumarkin-settings"
  else
    printf '%s' "$(build_dir)/bin/lumarkin-settings"
  fi
}

# lumarkin-policy, which reads and writes a policy's files as the service
# reads them: the one installed, else the one built.
policy_command() {
  if [[ -z $tree || -x $programs_dir/lumarkin-policy ]]; then
    printf '%s' "$programs_dir/lumarkin-policy"
  else
    printf '%s' "$(build_dir)/bin/lumarkin-policy"
  fi
}

# The policy folder of the shared profile, or of the profile `name`, which
# the service of that profile reads (policy/policy.h).
policy_dir=$etc_dir/policy
policy_folder() { printf '%s%s' "$policy_dir" "${1:+/profiles/$1}"; }

# The uids listed now, one a line.
listed_uids() {
  [[ -f $list_file ]] || return 0
  "$(supervised_command)" uids "$list_file"
}

# The uids listed now with their profiles, "UID" or "UID NAME" a line.
listed_entries() {
  [[ -f $list_file ]] || return 0
  "$(supervised_command)" profiles "$list_file"
}

# The profiles that have accounts, one a line.
listed_profiles() { listed_entries | awk 'NF > 1 { print $2 }' | sort -u; }

valid_profile() { [[ $1 =~ ^[a-z][a-z0-9_-]{0,31}$ ]]; }

# The entries of standard input ("UID" or "UID NAME"), the last one of each
# uid kept, in ascending order of uid.
merge_entries() {
  awk 'NF { entry[$1] = $0 } END { for (uid in entry) print entry[uid] }' | sort -n
}

# The drop-in that gives lumarkin-resolver@NAME.socket its port.
profile_socket_dropin() { printf '%s/lumarkin-resolver@%s.socket.d/port.conf' "$units_dir" "$1"; }

# The folder, SafeSearch default, ports, resolver's socket unit and menu
# entry of the profile `name`.
make_profile() {
  local name=$1 file=$profile_ports_dir/$1.conf port used
  service_folder "$profiles_dir" 0750
  service_folder "$profiles_dir/$name" 2770
  write_safesearch_defaults "$profiles_dir/$name"
  seed_logging_options "$profiles_dir/$name"
  if [[ ! -f $file ]]; then
    used=$(find "$profile_ports_dir" -maxdepth 1 -name '*.conf' -exec sed -n 's/^LUMARKIN_[A-Z]*_PORT=//p' {} + 2>/dev/null || true)
    port=$first_profile_port
    while grep -qx -e "$port" -e "$((port + 1))" <<<"$used"; do port=$((port + 2)); done
    printf '# The ports of the profile %s (written by supervise.sh).\nLUMARKIN_RESOLVER_PORT=%s\nLUMARKIN_GATEWAY_PORT=%s\n' \
      "$name" "$port" "$((port + 1))" | write_file "$file" 0644
  fi
  # The socket unit's addresses, from the port the profile's service is
  # told (a unit cannot read it from the service's environment file).
  port=$(sed -n 's/^LUMARKIN_RESOLVER_PORT=\([0-9]*\)$/\1/p' "$file" | tail -n 1)
  [[ -n $port ]] || die "no resolver port in $file"
  write_file "$(profile_socket_dropin "$name")" 0644 <<EOF
# The resolver's port of the profile $name (written by supervise.sh).
[Socket]
ListenDatagram=127.0.0.1:$port
ListenStream=127.0.0.1:$port
ListenDatagram=[::1]:$port
ListenStream=[::1]:$port
EOF
  write_desktop_entry "$name"
}

# Stops when `path`, a folder the service's account owns or is to own, is
# something else: a link (which the account may have put there, to a folder
# of root's), a file.
refuse_non_folder() {
  if [[ -L $1 ]] || [[ -e $1 && ! -d $1 ]]; then
    die "$1 is not a folder (a link or another file): nothing was done in it; move it away first"
  fi
}

# Stops, before anything is changed, when a folder of the service's account
# that the install or add would use is not a folder: /var/lib/lumarkin, its
# windows and profiles, the profiles of the list and `extra` (a profile's
# name or nothing).
check_service_folders() {
  local name
  refuse_non_folder "$state_dir"
  refuse_non_folder "$windir"
  refuse_non_folder "$profiles_dir"
  for name in $(listed_profiles) ${1:-}; do refuse_non_folder "$profiles_dir/$name"; done
}

# /var/lib/lumarkin, the service's account's home, made by root in root's
# /var/lib.
make_state_folder() {
  refuse_non_folder "$state_dir"
  mkdir -p "$state_dir"
  chown -h "$service_user:$service_user" "$state_dir"
  chmod 0750 "$state_dir"
}

# A folder of the service's account under /var/lib/lumarkin, made (and its
# mode set) by that account, never by root: what is in the account's folders
# is the account's to change. Refused when something else is in its place.
service_folder() {
  local path=$1 mode=$2
  refuse_non_folder "$path"
  # shellcheck disable=SC2016
  as_service sh -c 'mkdir -p -- "$1" && chmod "$2" -- "$1"' - "$path" "$mode" ||
    die "the service's account could not make $path"
  [[ $(stat -c %U:%G -- "$path") == "$service_user:$service_user" ]] ||
    die "$path is not the service's account's"
}

# Stops when the list in place has a mistake (lumarkin-supervised names each
# with its line), before anything is changed by what it says.
check_list() {
  [[ -f $list_file ]] || return 0
  "$(supervised_command)" check "$list_file" || die "correct $list_file first"
}

# The reason an account may not be supervised, or nothing.
refusal() {
  local user=$1 group uid
  user_exists "$user" || { printf 'no such user: %s' "$user"; return; }
  uid=$(uid_of "$user")
  [[ $uid != 0 ]] || { printf '%s is root' "$user"; return; }
  for group in $(id -nG "$user"); do
    for refused in "${refused_groups[@]}"; do
      if [[ $group == "$refused" ]]; then
        printf '%s is a member of %s' "$user" "$group"
        return
      fi
    done
  done
}

# Writes the list: each argument is "UID" or "UID NAME".
write_list() {
  local service_uid entry
  service_uid=$(uid_of "$service_user")
  {
    printf '# Lumarkin: the supervised accounts (written by supervise.sh).\n'
    printf '# service <uid of the lumarkin service>, uid <supervised uid> [profile]\n'
    printf 'service %s\n' "$service_uid"
    for entry in "$@"; do printf 'uid %s\n' "$entry"; done
  } | write_file "$list_file" 0644
}

# Runs `command...` as the account `uid` with the group `gid` (and its
# other groups when `groups` is "groups", else none), in a session of its
# own without a terminal: standard input /dev/null, output and errors
# through pipes, no other descriptor, a clean environment. What the account
# controls (a debugger it attaches to its own process, a library it has a
# program load) so finds no terminal of root's to push input into and no
# descriptor of root's. The session is made before the account is taken:
# the process that waits (and ends it after five minutes) is root's.
as_account() {
  local uid=$1 gid=$2 groups=--clear-groups
  [[ $3 == groups ]] && groups=--init-groups
  shift 3
  {
    (
      for fd in "/proc/$BASHPID/fd"/*; do
        fd=${fd##*/}
        if ((fd > 2)); then eval "exec $fd>&-"; fi
      done
      exec timeout --kill-after=5 300 setsid --wait setpriv --reuid="$uid" --regid="$gid" "$groups" -- \
        env -i PATH=/usr/bin:/bin "$@"
    ) </dev/null 2>&1 1>&3 3>&- | cat >&2
  } 3>&1 | cat
}

# `command...` as the service's account, as as_account runs it.
as_service() { as_account "$service_user" "$service_user" groups "$@"; }

# Runs `command...` as `uid` (its own group, no others) with the module
# preloaded through the environment when `how` is "environment".
as_uid() {
  local uid=$1 how=$2
  shift 2
  local gid env=(env)
  [[ $how == environment ]] && env+=(LD_PRELOAD="$(module_dir)/winsock.dll")
  if [[ $uid == 0 ]]; then
    env -i PATH=/usr/bin:/bin "${env[@]}" "$@"
  else
    gid=$(getent passwd "$uid" | cut -d: -f4)
    as_account "$uid" "${gid:-$uid}" none "${env[@]}" "$@"
  fi
}

# The preload tried: /bin/true runs quietly as root and as every supervised
# uid, and the module is in each supervised uid's programs.
preload_works() {
  local how=$1 uid out maps
  for uid in 0 $(listed_uids); do
    if ! out=$(as_uid "$uid" "$how" /bin/true 2>&1) || [[ -n $out ]]; then
      say "self-test: /bin/true as uid $uid failed${out:+: $out}"
      return 1
    fi
    [[ $uid == 0 ]] && continue
    # Read whole first: grep -q ending early would break the pipe.
    maps=$(as_uid "$uid" "$how" cat /proc/self/maps 2>/dev/null || true)
    if [[ $maps != */lumarkin/winsock.dll* ]]; then
      say "self-test: the module is not loaded into the programs of uid $uid"
      return 1
    fi
  done
}

install_preload() {
  # The module on its own first: a module that faults is refused before the
  # machine's preload file is touched.
  preload_works environment || die "the sockets module failed its self-test; nothing was changed"
  local old=none temporary mode=644
  if [[ -f $preload_file ]]; then
    old=$(mktemp /etc/.ld.so.preload.old-XXXXXX)
    cp -p "$preload_file" "$old"
    mode=$(stat -c %a "$preload_file")
    if grep -qxF "$preload_line" "$preload_file"; then
      if preload_works preload; then
        rm -f "$old"
        return
      fi
      rm -f "$old"
      die "the preload in place fails its self-test"
    fi
  fi
  temporary=$(mktemp /etc/.ld.so.preload.new-XXXXXX)
  { [[ -f $preload_file ]] && cat "$preload_file"; printf '%s\n' "$preload_line"; } >"$temporary"
  chmod "$mode" "$temporary"
  mv -f "$temporary" "$preload_file"
  if ! preload_works preload; then
    if [[ $old == none ]]; then
      rm -f "$preload_file"
    else
      mv -f "$old" "$preload_file"
    fi
    die "the preload failed its self-test; the old $preload_file is back"
  fi
  [[ $old == none ]] || rm -f "$old"
}

remove_preload() {
  [[ -f $preload_file ]] || return 0
  grep -qxF "$preload_line" "$preload_file" || return 0
  local temporary mode
  mode=$(stat -c %a "$preload_file")
  temporary=$(mktemp /etc/.ld.so.preload.new-XXXXXX)
  grep -vxF "$preload_line" "$preload_file" >"$temporary" || true
  if [[ -s $temporary ]]; then
    chmod "$mode" "$temporary"
    mv -f "$temporary" "$preload_file"
  else
    rm -f "$temporary" "$preload_file"
  fi
}

# The copy of the machine's own Firefox policy file `path` that the
# uninstall puts back ("NAME.none" when there was none).
kept_policy() { printf '%s/%s' "$policies_before" "$(basename "$(dirname "$(dirname "$1")")")"; }

# Stops, before anything is changed, when a Firefox policy file in place
# cannot take the three policies (it is no JSON object of policies).
check_policies() {
  local file
  command -v python3 >/dev/null || die "python3 is needed (apt-get install python3); nothing was changed"
  for file in "${firefox_policy_files[@]}"; do
    python3 "$firefox_policies" check "$file" ||
      die "correct or move $file first: Firefox's policies are merged into it; nothing was changed"
  done
}

write_policies() {
  local file kept merged mode owner
  for file in "${firefox_policy_files[@]}"; do
    kept=$(kept_policy "$file")
    if [[ ! -e $kept && ! -L $kept && ! -e $kept.none ]]; then
      [[ -d $policies_before ]] || mkdir -m 0700 "$policies_before"
      if [[ -e $file || -L $file ]]; then cp -a -- "$file" "$kept"; else : >"$kept.none"; fi
    fi
    merged=$(python3 "$firefox_policies" merge "$file" "$authority_copy") ||
      die "Firefox's policies could not be merged into $file"
    mode=0644 owner=0:0
    if [[ -f $file ]]; then
      mode=$(stat -L -c %a "$file")
      owner=$(stat -L -c %u:%g "$file")
    fi
    write_file "$file" "$mode" <<<"$merged"
    chown "$owner" "$file"
  done
  # SafeSearch in the browsers themselves as well (Firefox has no such
  # policy; its look-ups go through the service's resolver, which answers
  # the search services with their SafeSearch hosts).
  # And no proxy: a proxy on a port the rules leave open (a mail port, one
  # line: --proxy-server=https://HOST:465) would carry the browser past the
  # gateway, and a managed policy outranks the command line and the
  # settings. A machine whose own managed policy in the same folder already
  # sets a proxy keeps it (two files setting one policy is a conflict
  # Chromium settles on its own): its 80 and 443 still go to the gateway.
  local chrome_common='  "DnsOverHttpsMode": "off",
  "EncryptedClientHelloEnabled": false,
  "BuiltInDnsClientEnabled": false,
  "ForceGoogleSafeSearch": true,
  "ForceYouTubeRestrict": 1' file
  for file in "${chrome_policy_files[@]}"; do
    if chrome_proxy_set_elsewhere "$(dirname "$file")"; then
      write_file "$file" 0644 <<<"{
$chrome_common
}"
    else
      write_file "$file" 0644 <<<"{
$chrome_common,
  \"ProxyMode\": \"direct\"
}"
    fi
  done
}

# Succeeds when a managed policy file of the machine's own in `folder`
# (any *.json but ours) sets a proxy policy. A file that is no JSON sets
# nothing: Chromium ignores it as well.
chrome_proxy_set_elsewhere() {
  [[ -d $1 ]] || return 1
  python3 - "$1" <<'PYTHON'
import json, os, sys
folder = sys.argv[1]
proxy_policies = {"ProxyMode", "ProxySettings", "ProxyServer", "ProxyServerMode", "ProxyPacUrl"}
for name in sorted(os.listdir(folder)):
    if not name.endswith(".json") or name == "lumarkin.json":
        continue
    try:
        with open(os.path.join(folder, name), "rb") as source:
            policies = json.loads(source.read().decode("utf-8-sig"))
    except (OSError, UnicodeDecodeError, ValueError):
        continue
    if isinstance(policies, dict) and proxy_policies & policies.keys():
        sys.exit(0)
sys.exit(1)
PYTHON
}

# The machine's own Firefox policy files back as they were before the
# install (bytes, mode, owner), or none where there was none. Without a
# kept copy (uninstalled already, or an install that kept none) a file is
# removed only when it holds our three policies and nothing else.
restore_policies() {
  local file kept
  for file in "${firefox_policy_files[@]}"; do
    kept=$(kept_policy "$file")
    if [[ -e $kept || -L $kept ]]; then
      mv -f -- "$kept" "$file"
    elif [[ -e $kept.none ]] ||
      python3 "$firefox_policies" ours "$file" "$authority_copy" 2>/dev/null; then
      rm -f -- "$file"
    fi
  done
}

# SafeSearch on for every service, as the supervised accounts' default, in
# the settings file of the Windows directory `folder` (the shared profile's
# or a profile's), unless it already says something of it (a supervisor's
# choice stays). Written by the settings' own command, as the service's
# account, whose folder it is: a link it put there, to a file of root's, is
# refused.
write_safesearch_defaults() {
  as_service timeout 30 "$(settings_command)" "$1" set-default SafeSearch \
    Google=1 YouTube=1 Bing=1 DuckDuckGo=1 Brave=1 ||
    say "SafeSearch is not set in $1/LUMARKIN.INI"
}

# The first options of the Windows directory `folder`, when it has none
# stored yet: the defaults with logging on and every level logging, so that
# a fresh profile's Access Log records what its accounts met (the per-user
# defaults log nothing). Stored options, a supervisor's, stay. Written by
# the options library (lumarkin-policy seed-options) as the service's
# account, whose folder it is. The command runs only when nothing is there
# under the options' name (root only looks, following no link): loading
# the library notes the process in the account's module list, and a second
# install is to change no file.
seed_logging_options() {
  [[ -e $1/VARNOSK.DAT || -L $1/VARNOSK.DAT ]] && return 0
  as_service timeout 30 env WINDIR="$1" "$(policy_command)" seed-options ||
    say "the first options of $1 are not stored: nothing is logged until a supervisor turns logging on"
}

# The menu entry of the shared profile, or of the profile `name`.
write_desktop_entry() {
  local name=${1:-}
  if [[ -z $name ]]; then
    write_file "$desktop_entry" 0644 <<EOF
[Desktop Entry]
Type=Application
Name=Lumarkin (supervised accounts)
Comment=Filter settings and violation log of the supervised accounts
Exec=env -u LD_PRELOAD WINDIR=$windir $programs_dir/queldar.exe
Icon=lumarkin-queldar
Terminal=false
Categories=Settings;Security;
EOF
    return
  fi
  write_file "$(profile_desktop_entry "$name")" 0644 <<EOF
[Desktop Entry]
Type=Application
Name=Lumarkin (supervised accounts: $name)
Comment=Filter settings and violation log of the supervised accounts of the profile $name
Exec=env -u LD_PRELOAD WINDIR=$profiles_dir/$name LUMARKIN_PROFILE=$name $programs_dir/queldar.exe
Icon=lumarkin-queldar
Terminal=false
Categories=Settings;Security;
EOF
}

profile_desktop_entry() { printf '/usr/share/applications/lumarkin-supervisor-%s.desktop' "$1"; }

# Each profile with accounts has its folder, ports and menu entry; one
# without has its service stopped and its menu entry removed (its folder
# and ports stay).
sync_profiles() {
  local name file active
  active=$(listed_profiles)
  for name in $active; do make_profile "$name"; done
  for file in "$profile_ports_dir"/*.conf; do
    [[ -f $file ]] || continue
    name=$(basename "$file" .conf)
    grep -qxF "$name" <<<"$active" && continue
    rm -f "$(profile_desktop_entry "$name")"
    if systemd_running; then
      systemctl disable --now "lumarkin@$name.service" "lumarkin-resolver@$name.socket" \
        >/dev/null 2>&1 || true
    fi
  done
  return 0
}

# Starts (or restarts) the service of every profile with accounts, its
# resolver's socket unit first, as start_units does for the shared one.
restart_profiles() {
  systemd_running || return 0
  local name
  systemctl daemon-reload
  for name in $(listed_profiles); do
    systemctl enable "lumarkin-resolver@$name.socket" "lumarkin@$name.service" >/dev/null
    if ! systemctl is-active --quiet "lumarkin-resolver@$name.socket"; then
      systemctl stop "lumarkin@$name.service"
      systemctl start "lumarkin-resolver@$name.socket" ||
        say "the resolver's socket unit of the profile $name did not start: its service binds the port itself"
    fi
    systemctl restart "lumarkin@$name.service"
  done
}

# The units, from a source tree; the package has them in /usr/lib already.
# So has it the polkit rule that lets the supervisors start the services,
# which a tree puts in polkit's own folder when polkit is there.
install_units() {
  [[ -n $tree ]] || return 0
  local unit
  for unit in "${units[@]}"; do
    write_file "$units_dir/$unit" 0644 <"$(configured_dir)/$unit"
  done
  if [[ -d $(dirname "$polkit_rule") ]]; then
    write_file "$polkit_rule" 0644 <"$tree/scripts/supervised/lumarkin.rules"
  fi
}

# The rule set for the listed uids, put in force (lumarkin-rules.timer puts
# it back after a flush), and the gateway's authority trusted for them.
apply_rules() {
  [[ -z $tree ]] || install_configured
  if command -v nft >/dev/null; then
    "$programs_dir/lumarkin-rules.sh" load || die "the network rules could not be loaded"
  else
    say "nft is not installed: the network rules are not in force"
  fi
  trust_authority
}

# From a source tree: the network rules' and the trust's scripts as the
# build configured them, and the one that empties the browsers' caches (the
# package has them in place).
install_configured() {
  install_binary "$(configured_dir)/lumarkin-rules.sh" "$programs_dir/lumarkin-rules.sh" 0755
  install_binary "$(configured_dir)/doh-addresses.txt" "$programs_dir/doh-addresses.txt" 0644
  install_binary "$(configured_dir)/lumarkin-trust.sh" "$programs_dir/lumarkin-trust.sh" 0755
  install_binary "$tree/scripts/empty-browser-caches.sh" "$programs_dir/empty-browser-caches.sh" 0755
}

# The browsers' HTTP caches of the accounts `user...` emptied, so that no
# page they cached before they were supervised (or under another profile)
# is shown from the cache. Run once the filter is in force for them, each
# as the account itself (as_account): their homes are theirs, and the
# script, root's, follows no link in them.
empty_browser_caches() {
  local user home
  for user in "$@"; do
    home=$(getent passwd "$user" | cut -d: -f6)
    [[ $home == /* ]] || continue
    as_account "$(uid_of "$user")" "$(gid_of "$user")" none \
      "$programs_dir/empty-browser-caches.sh" "$home" ||
      say "the browsers' caches of $user were not all emptied: a page cached before may be shown unfiltered"
  done
  return 0
}

# The gateway's authority, made as the service's account (the service would
# make it at its first start; made here, it is trusted before that), its key
# pinned in a record of root's (the timer trusts no certificate of another
# key, whatever the service's folder holds), then trusted where the
# supervised accounts' programs look.
authority_pin=$etc_dir/authority-pin
trust_authority() {
  if ! as_service "$programs_dir/gateway.exe" --make-authority "$windir/gateway" >/dev/null; then
    say "the TLS gateway's authority could not be made: HTTPS is refused for supervised accounts"
    return 0
  fi
  if ! "$(supervised_command)" pin-authority "$list_file" "$windir/gateway/gateway-ca.pem" \
    "$authority_pin"; then
    say "the gateway's key could not be pinned: its authority is not trusted"
    return 0
  fi
  "$programs_dir/lumarkin-trust.sh" add || say "the gateway's authority is not trusted everywhere"
}

start_units() {
  if systemd_running; then
    systemctl daemon-reload
    systemctl enable --now lumarkin-rules.timer >/dev/null
    systemctl enable lumarkin-rules.service lumarkin-resolver.socket lumarkin.service >/dev/null
    # The socket unit must bind the resolver's port before the service
    # does: a service of an earlier install that holds it itself is stopped
    # first. Once the unit holds the port it is never restarted here, which
    # would free the port for a moment.
    if ! systemctl is-active --quiet lumarkin-resolver.socket; then
      systemctl stop lumarkin.service
      systemctl start lumarkin-resolver.socket ||
        say "the resolver's socket unit did not start: the service binds the port itself"
    fi
    systemctl restart lumarkin-rules.service lumarkin.service
  else
    say "systemd is not running here: start the service by hand (see lumarkin.service)"
  fi
}

# The service's account: the package's sysusers.d file makes it; from a
# source tree it is made here.
make_service_account() {
  if [[ -z $tree ]]; then
    user_exists "$service_user" || systemd-sysusers lumarkin.conf ||
      die "the service's account $service_user is missing (systemd-sysusers lumarkin.conf makes it)"
    return
  fi
  getent group "$service_user" >/dev/null || groupadd --system "$service_user"
  user_exists "$service_user" ||
    useradd --system --gid "$service_user" --home-dir "$state_dir" --no-create-home \
      --shell /usr/sbin/nologin --comment "Lumarkin filter service" "$service_user"
}

# From a source tree: the built programs and the sockets module, each
# renamed into place (the package has them in place).
install_programs() {
  [[ -n $tree ]] || return 0
  local bin name
  bin=$(build_dir)/bin
  for name in "${programs[@]}"; do
    install_binary "$bin/$name" "$programs_dir/$name" 0755
  done
  install_binary "$bin/winsock.dll" "$(module_dir)/winsock.dll" 0644
}

command_install() {
  local admins=() children=() uids=() user reason profile=
  while (($#)); do
    case $1 in
      --admin) admins+=("${2:?--admin needs a user}"); shift 2 ;;
      --profile) profile=${2:?--profile needs a name}; shift 2 ;;
      *) children+=("$1"); shift ;;
    esac
  done
  [[ -z $profile ]] || valid_profile "$profile" ||
    die "\"$profile\" is no profile's name (1 to 32 of a-z, 0-9, _ and -, a letter first)"
  ((${#admins[@]})) || die "name at least one supervisor: --admin USER"
  ((${#children[@]})) || die "name at least one account to supervise"
  for user in "${admins[@]}"; do
    user_exists "$user" || die "no such user: $user"
    for child in "${children[@]}"; do
      [[ $user != "$child" ]] || die "$user cannot be both supervisor and supervised"
    done
  done
  for user in "${children[@]}"; do
    reason=$(refusal "$user")
    [[ -z $reason ]] || die "not supervised: $reason"
    uids+=("$(uid_of "$user")${profile:+ $profile}")
  done
  ensure_built
  check_list
  check_service_folders "$profile"
  check_policies
  make_service_account
  for user in "${admins[@]}"; do gpasswd -a "$user" "$service_user" >/dev/null; done
  install_programs
  make_state_folder
  service_folder "$windir" 2770
  make_folder "$etc_dir"
  mapfile -t existing < <(listed_entries)
  mapfile -t entries < <(printf '%s\n' "${existing[@]}" "${uids[@]}" | merge_entries)
  write_list "${entries[@]}"
  write_safesearch_defaults "$windir"
  seed_logging_options "$windir"
  write_policies
  write_desktop_entry
  sync_profiles
  install_units
  apply_rules
  install_preload
  start_units
  restart_profiles
  empty_browser_caches "${children[@]}"
  say "installed; supervised: ${children[*]}${profile:+ (profile $profile)}; supervisors: ${admins[*]}"
  say "the supervisors open \"Lumarkin (supervised accounts)\" (new logins see their group)"
}

command_add() {
  local profile=
  if [[ ${1:-} == --profile ]]; then
    profile=${2:?--profile needs a name}
    shift 2
    valid_profile "$profile" ||
      die "\"$profile\" is no profile's name (1 to 32 of a-z, 0-9, _ and -, a letter first)"
  fi
  (($#)) || die "name the accounts to add"
  [[ -f $list_file ]] || die "not installed: run install first"
  check_list
  local uids=() user reason
  mapfile -t uids < <(listed_entries)
  for user in "$@"; do
    reason=$(refusal "$user")
    [[ -z $reason ]] || die "not supervised: $reason"
    if id -nG "$user" | tr ' ' '\n' | grep -qx "$service_user"; then
      die "$user is a supervisor"
    fi
    uids+=("$(uid_of "$user")${profile:+ $profile}")
  done
  check_service_folders "$profile"
  mapfile -t uids < <(printf '%s\n' "${uids[@]}" | merge_entries)
  write_list "${uids[@]}"
  sync_profiles
  apply_rules
  preload_works preload || say "warning: the preload self-test failed for an added account"
  systemd_running && systemctl restart lumarkin.service
  restart_profiles
  empty_browser_caches "$@"
  say "supervised now: $(listed_entries | paste -sd, - | sed 's/,/, /g')"
}

command_remove() {
  (($#)) || die "name the accounts to remove"
  [[ -f $list_file ]] || die "not installed"
  check_list
  local keep=() uid user drop entry
  while read -r entry; do
    uid=${entry%% *}
    drop=0
    for user in "$@"; do
      [[ $(uid_of "$user" 2>/dev/null) == "$uid" || $user == "$uid" ]] && drop=1
    done
    ((drop)) || keep+=("$entry")
  done < <(listed_entries)
  write_list "${keep[@]}"
  sync_profiles
  apply_rules
  systemd_running && systemctl restart lumarkin.service
  restart_profiles
  say "supervised now: $(listed_entries | paste -sd, - | sed 's/,/, /g')"
}

command_status() {
  if [[ ! -f $list_file ]]; then
    say "not installed"
    return 0
  fi
  local uid name
  say "supervised accounts:"
  while read -r uid name; do
    printf '  %s (%s)%s\n' "$(getent passwd "$uid" | cut -d: -f1)" "$uid" \
      "${name:+, profile $name: $profiles_dir/$name}"
  done < <(listed_entries)
  say "supervisors: $(getent group "$service_user" | cut -d: -f4)"
  grep -qxF "$preload_line" "$preload_file" 2>/dev/null &&
    say "preload: in force" || say "preload: MISSING from $preload_file"
  if command -v nft >/dev/null && nft list table inet lumarkin >/dev/null 2>&1; then
    say "network rules: in force"
  else
    say "network rules: MISSING"
  fi
  if systemd_running; then
    say "service: $(systemctl is-active lumarkin.service || true)"
    for name in $(listed_profiles); do
      say "service of the profile $name: $(systemctl is-active "lumarkin@$name.service" || true)"
    done
  fi
  "$user_namespaces" status
  local folder
  for name in '' $(listed_profiles); do
    folder=$(policy_folder "$name")
    [[ -d $folder ]] || continue
    say "policy${name:+ of the profile $name}: $("$(policy_command)" check "$folder" 2>&1 | paste -sd' ' - || true)"
  done
  [[ -r $windir/FILT.LOG ]] && say "violation log: $windir/FILT.LOG"
  return 0
}

command_uninstall() {
  local purge=0
  [[ ${1:-} == --purge ]] && purge=1
  remove_preload
  [[ ! -x $programs_dir/lumarkin-trust.sh ]] || "$programs_dir/lumarkin-trust.sh" remove
  if systemd_running; then
    systemctl disable --now lumarkin-resolver.socket lumarkin.service lumarkin-rules.timer \
      lumarkin-rules.service lumarkin-rules-check.service >/dev/null 2>&1 || true
    local instance
    for instance in "$profile_ports_dir"/*.conf; do
      [[ -f $instance ]] || continue
      instance=$(basename "$instance" .conf)
      systemctl disable --now "lumarkin-resolver@$instance.socket" "lumarkin@$instance.service" \
        >/dev/null 2>&1 || true
    done
  fi
  local unit member
  if [[ -n $tree ]]; then
    for unit in "${units[@]}"; do rm -f "$units_dir/$unit"; done
    rm -f "$polkit_rule"
  fi
  rm -f "$units_dir"/lumarkin-resolver@*.socket.d/port.conf
  rmdir "$units_dir"/lumarkin-resolver@*.socket.d 2>/dev/null || true
  systemd_running && systemctl daemon-reload
  if command -v nft >/dev/null && nft list table inet lumarkin >/dev/null 2>&1; then
    nft delete table inet lumarkin
  fi
  restore_policies
  rm -f "${chrome_policy_files[@]}" "$desktop_entry" /usr/share/applications/lumarkin-supervisor-*.desktop
  "$user_namespaces" on
  # The programs are the package's when it installed them.
  [[ -z $tree ]] || rm -rf "$programs_dir" "$(module_dir)"
  remove_created_folders
  rm -rf "$etc_dir"
  for member in $(getent group "$service_user" | cut -d: -f4 | tr ',' ' '); do
    gpasswd -d "$member" "$service_user" >/dev/null
  done
  if ((purge)); then
    # What is in the service's account's folder is removed as that account;
    # root removes only what is left (files of the supervisors'), with rm,
    # which follows no link.
    if [[ -d $state_dir && ! -L $state_dir ]] && user_exists "$service_user"; then
      as_service find "$state_dir" -mindepth 1 -delete >/dev/null 2>&1 || true
    fi
    rm -rf --one-file-system -- "$state_dir" ||
      warn "$state_dir is not all removed (what is left is the service's account's)"
    # The package's account stays until the package is purged.
    if [[ -n $tree ]]; then
      user_exists "$service_user" && userdel "$service_user"
      getent group "$service_user" >/dev/null && groupdel "$service_user"
    fi
    say "uninstalled; the options and the log are deleted"
  else
    say "uninstalled; the options and the log stay in $state_dir (--purge deletes them)"
  fi
}

# Writes the present settings of the shared profile (or of the profile
# NAME) as a policy into FOLDER: options.ini (0640, group lumarkin: it holds
# the password's verifier), lists.ini, safesearch.ini and schedules.ini,
# each replaced whole. The service's account reads its own Windows
# directory (lumarkin-policy print); root writes each file with
# lumarkin-supervised write-policy, which opens FOLDER from / without
# following a link and only when every folder on the way is root's (the
# folder itself writable by root alone): an account that owns a folder
# above cannot swap in a link to its own. FOLDER is the user's, not the
# install's: the uninstall leaves it. Copied to the policy folder of other
# machines (/etc/lumarkin/policy, or policy/profiles/NAME), it is their
# policy.
command_export_policy() {
  local profile='' folder dir part text
  if [[ ${1:-} == --profile ]]; then
    profile=${2:?--profile needs a name}
    shift 2
    valid_profile "$profile" ||
      die "\"$profile\" is no profile's name (1 to 32 of a-z, 0-9, _ and -, a letter first)"
  fi
  (($# == 1)) || die "name the folder to export to: $self export-policy [--profile NAME] FOLDER"
  folder=$1
  dir=$windir
  [[ -z $profile ]] || dir=$profiles_dir/$profile
  [[ -d $dir && ! -L $dir ]] || die "$dir is not there: nothing to export"
  [[ $folder == /* ]] || folder=$PWD/$folder
  for part in options lists safesearch schedules; do
    text=$(as_service env WINDIR="$dir" "$(policy_command)" print "$part") ||
      die "the $part of $dir could not be read; nothing more was written"
    "$(supervised_command)" write-policy "$folder" "$part" <<<"$text" ||
      die "nothing more was written into $folder (a policy goes only into root's folder, reached through root's folders, no link)"
  done
  "$(policy_command)" check "$folder" >/dev/null || die "the exported policy in $folder does not read back"
  say "exported the settings of $dir to $folder"
  say "placed as $(policy_folder "$profile") on a machine, its service takes them within about 20 seconds (it looks every 10)"
}

main() {
  local command=${1:-}
  shift || true
  case $command in
    install | add | remove | uninstall) require_root "$command"; "command_$command" "$@" ;;
    user-namespaces)
      require_root "$command"
      [[ -f $list_file || ${1:-} != off ]] || die "not installed: run install first"
      "$user_namespaces" "$@"
      ;;
    status) command_status ;;
    export-policy) require_root "$command"; command_export_policy "$@" ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
}
