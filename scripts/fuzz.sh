#!/usr/bin/env bash
# Fuzzes, with libFuzzer under ASan for a bounded time each (seconds, default
# 60), the stored-options loader, the sockets module's readers of a
# connection's first bytes and of the filter image, the resolver's reader of
# DNS queries, the gateway's readers (ClientHello and PROXY header, HTTP/1.1
# streams), the host set's reader, each from its checked-in seed corpus, and
# the phrase matcher's scan in pieces against its walk of one byte at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz
cmake --build --preset fuzz --target options_load_fuzzer winsock_protocols_fuzzer \
  winsock_image_fuzzer engine_dns_query_fuzzer gateway_client_hello_fuzzer gateway_http_fuzzer \
  format_host_set_fuzzer phrase_matcher_fuzzer

corpus=build/fuzz/options-corpus
mkdir -p "$corpus"
build/fuzz/options/fuzz/options_load_fuzzer -max_total_time="$seconds" -max_len=32768 \
  -print_final_stats=1 "$corpus" options/fuzz/corpus

corpus=build/fuzz/winsock-corpus
mkdir -p "$corpus"
build/fuzz/winsock/fuzz/winsock_protocols_fuzzer -max_total_time="$seconds" \
  -max_len=4096 -print_final_stats=1 "$corpus" winsock/fuzz/corpus

corpus=build/fuzz/image-corpus
mkdir -p "$corpus"
build/fuzz/winsock/fuzz/winsock_image_fuzzer -max_total_time="$seconds" -max_len=16384 \
  -print_final_stats=1 "$corpus" winsock/fuzz/corpus-image

corpus=build/fuzz/dns-corpus
mkdir -p "$corpus"
build/fuzz/engine/dns/fuzz/engine_dns_query_fuzzer -max_total_time="$seconds" -max_len=1024 \
  -print_final_stats=1 "$corpus" engine/dns/fuzz/corpus

corpus=build/fuzz/gateway-hello-corpus
mkdir -p "$corpus"
build/fuzz/gateway/fuzz/gateway_client_hello_fuzzer -max_total_time="$seconds" -max_len=20000 \
  -print_final_stats=1 "$corpus" gateway/fuzz/corpus/client_hello

corpus=build/fuzz/gateway-http-corpus
mkdir -p "$corpus"
build/fuzz/gateway/fuzz/gateway_http_fuzzer -max_total_time="$seconds" -max_len=8192 \
  -print_final_stats=1 "$corpus" gateway/fuzz/corpus/http

corpus=build/fuzz/host-set-corpus
mkdir -p "$corpus"
build/fuzz/format/fuzz/format_host_set_fuzzer -max_total_time="$seconds" -max_len=65536 \
  -print_final_stats=1 "$corpus" format/fuzz/corpus

corpus=build/fuzz/phrase-corpus
mkdir -p "$corpus"
build/fuzz/phrase/fuzz/phrase_matcher_fuzzer -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 "$corpus"
