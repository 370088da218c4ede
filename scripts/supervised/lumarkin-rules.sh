#!/usr/bin/env bash
# The network rules for supervised accounts: one nftables table, inet
# lumarkin, in which every rule starts with a match on the supervised uids,
# so that no other account's traffic is touched. For those uids it
#  - sends every DNS packet (UDP and TCP port 53, IPv4 and IPv6, to any
#    address, loopback included) to the filter's own resolver on loopback
#    (engine/dns/resolver.h), whatever program sent it;
#  - refuses at once, with a TCP reset or an ICMP port-unreachable, DNS over
#    TLS and over QUIC (tcp/853, udp/853), QUIC itself (udp/443) and TCP 443
#    to the public DNS-over-HTTPS services' addresses.
# The table is replaced in one transaction (created, deleted and made
# anew), so there is no moment without it once it is in place.
#
# Usage: lumarkin-rules.sh COMMAND [OPTIONS]
#   print    writes the rule set, as `nft -f` reads it, to standard output
#   load     replaces the table with the rule set
#   ensure   loads the rule set when the table is missing (what the timer
#            runs: Debian's nftables.service flushes every table when it
#            starts, reloads or stops)
#   unload   deletes the table
# Options:
#   --config FILE     the supervised accounts (default
#                     /etc/lumarkin/supervised.conf): lines "uid N" for
#                     each supervised account and "service N" for the
#                     account the filter's service runs as; "#" starts a
#                     comment. lumarkin-supervised reads it, as the sockets
#                     module and the service do, and refuses a list with a
#                     mistake, naming its line
#   --uids N[,N...]   these uids instead of the configuration's
#   --addresses FILE  the DNS-over-HTTPS addresses (default: doh-addresses.txt
#                     beside this script as installed, else
#                     engine/dns/data/doh-addresses.txt of the source tree)
#   --port N          the resolver's port (default 53530)
# Installed as /usr/lib/lumarkin/lumarkin-rules.sh, with
# doh-addresses.txt and lumarkin-supervised beside it; lumarkin-rules.service
# and lumarkin-rules.timer run it.
set -euo pipefail
# A failure inside $(...) ends the script too.
shopt -s inherit_errexit

readonly table_family=inet
readonly table_name=lumarkin
nft=${NFT:-nft}

fail() {
  echo "lumarkin-rules: $*" >&2
  exit 1
}

usage() {
  sed -n '/^# Usage:/,/^# Installed/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
config=/etc/lumarkin/supervised.conf
uid_list=
uids_given=0
addresses=
port=53530

command=${1:-}
[[ -n $command ]] || usage
shift
while (($#)); do
  case $1 in
    --config) config=${2:?--config needs a file}; shift 2 ;;
    --uids) uid_list=${2?--uids needs a list}; uids_given=1; shift 2 ;;
    --addresses) addresses=${2:?--addresses needs a file}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    *) usage ;;
  esac
done

# The reader of the supervised accounts' list: beside this script as
# installed, else the one built in the source tree.
supervised_command=$script_dir/lumarkin-supervised
[[ -x $supervised_command ]] ||
  supervised_command=$script_dir/../../build/default/bin/lumarkin-supervised

if [[ -z $addresses ]]; then
  if [[ -f $script_dir/doh-addresses.txt ]]; then
    addresses=$script_dir/doh-addresses.txt
  else
    addresses=$script_dir/../../engine/dns/data/doh-addresses.txt
  fi
fi

# The supervised uids, one a line, in ascending order, checked by
# lumarkin-supervised: numbers, not root, not the service's own account
# (its resolver would then send its own queries back to itself).
supervised_uids() {
  if ((uids_given)); then
    local -a uids=()
    IFS=', ' read -r -a uids <<<"$uid_list"
    "$supervised_command" given "${uids[@]}"
  else
    "$supervised_command" uids "$config"
  fi
}

# The addresses of one family (4 or 6) from the address file, one a line.
doh_addresses() {
  local family=$1 line number=0
  [[ -r $addresses ]] || fail "cannot read $addresses"
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [[ -z $line ]] && continue
    if [[ $line =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}(/[0-9]{1,2})?$ ]]; then
      [[ $family == 4 ]] && echo "$line"
    elif [[ $line =~ ^[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*(/[0-9]{1,3})?$ ]]; then
      [[ $family == 6 ]] && echo "$line"
    else
      fail "$addresses:$number: \"$line\" is not an address"
    fi
  done <"$addresses"
  return 0
}

# The "elements = { ... }" of a set's members (one a line on standard
# input), four to a line; nothing for none.
elements() {
  awk 'NF { members[count++] = $1 }
       END {
         if (count == 0) exit
         printf "\t\telements = {"
         for (i = 0; i < count; i++) {
           printf "%s%s", (i % 4 == 0 ? "\n\t\t\t" : " "), members[i]
           if (i < count - 1) printf ","
         }
         printf "\n\t\t}\n"
       }'
}

print_rules() {
  if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
    fail "\"$port\" is not a port"
  fi
  local uids v4 v6
  uids=$(supervised_uids)
  v4=$(doh_addresses 4)
  v6=$(doh_addresses 6)
  [[ -n $uids ]] || echo "lumarkin-rules: no supervised account: the rules match nobody" >&2
  local match='meta skuid @supervised_uids'
  cat <<RULES
# Network rules for supervised accounts (lumarkin-rules.sh): every rule
# starts with a match on their uids; other accounts are not touched.
table $table_family $table_name
delete table $table_family $table_name
table $table_family $table_name {
	set supervised_uids {
		type uid
$(elements <<<"$uids")
	}

	set doh_ipv4 {
		type ipv4_addr
		flags interval
$(elements <<<"$v4")
	}

	set doh_ipv6 {
		type ipv6_addr
		flags interval
$(elements <<<"$v6")
	}

	# DNS to any address goes to the filter's resolver on loopback.
	chain dns_to_resolver {
		type nat hook output priority -100; policy accept;
		$match udp dport 53 redirect to :$((10#$port))
		$match tcp dport 53 redirect to :$((10#$port))
	}

	# DNS over TLS and QUIC, QUIC, and HTTPS to DNS-over-HTTPS services:
	# refused at once, so that programs fall back without waiting.
	chain refuse_private_dns {
		type filter hook output priority 0; policy accept;
		$match tcp dport 853 reject with tcp reset
		$match udp dport { 443, 853 } reject with icmpx port-unreachable
		$match ip daddr @doh_ipv4 tcp dport 443 reject with tcp reset
		$match ip6 daddr @doh_ipv6 tcp dport 443 reject with tcp reset
	}
}
RULES
}

case $command in
  print) print_rules ;;
  load)
    rules=$(print_rules)
    "$nft" -f - <<<"$rules"
    ;;
  ensure)
    if ! "$nft" list table "$table_family" "$table_name" >/dev/null 2>&1; then
      rules=$(print_rules)
      "$nft" -f - <<<"$rules"
      echo "lumarkin-rules: the table $table_family $table_name was missing: restored"
    fi
    ;;
  unload)
    if "$nft" list table "$table_family" "$table_name" >/dev/null 2>&1; then
      "$nft" delete table "$table_family" "$table_name"
    fi
    ;;
  *) usage ;;
esac
