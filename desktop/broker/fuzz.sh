#!/bin/sh
# Fuzzes the broker's request handling (decoder, pre-flight, view actions) for
# a bounded time: sh desktop/broker/fuzz.sh [SECONDS] (default 300). Not run by
# CI; CI replays fuzz_corpus/ in the unit tests instead.
#
# With a clang whose libFuzzer can build C++23 (FUZZ_ENGINE=libfuzzer) the
# target runs under libFuzzer; otherwise GCC builds it with the address and
# undefined-behaviour sanitizers and a small mutation driver. Add inputs that
# found a fault to fuzz_corpus/ once fixed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
seconds=${1:-300}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sources="$here/request_fuzz.cpp $here/codec.cpp $here/scope.cpp $here/scope_linux.cpp
  $here/grants.cpp $here/file_actions.cpp $here/elevated.cpp $here/server.cpp
  $top/common/error.cpp $top/common/json.cpp $top/common/text.cpp"
libs="$(pkg-config --libs libcrypto uuid libutf8proc) -lpthread"
if [ "${FUZZ_ENGINE:-driver}" = libfuzzer ]; then
  clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$top" $sources $libs \
    -o "$out/request_fuzz"
  mkdir -p "$out/new"
  "$out/request_fuzz" -max_total_time="$seconds" -max_len=70000 "$out/new" "$here/fuzz_corpus"
else
  g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -I"$top" \
    $sources "$here/request_fuzz_main.cpp" $libs -o "$out/request_fuzz"
  cd "$out" && ./request_fuzz "$seconds" "$here/fuzz_corpus"
fi
