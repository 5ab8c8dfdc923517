#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time.
# Exits non-zero when a target fails to build or finds a crash.
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_BUILD_DIR where binaries, corpora and crash files go (default build/fuzz)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
cxx="${FUZZ_CXX:-$(command -v clang++-16 || echo clang++)}"
mkdir -p "$out"

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" -include "$root/tests/fuzz/clang_compat.hpp")

builds=()
build() {  # name sources... (in the background; awaited below)
  local name="$1"
  shift
  echo "building $name"
  "$cxx" "${flags[@]}" "$@" -lfmt -o "$out/$name" &
  builds+=($!)
}

build json_fuzz "$root/tests/fuzz/json_fuzz.cpp" "$root/src/platform/json/reader.cpp" "$root/src/platform/json/value.cpp" \
  "$root/src/platform/core/utf8.cpp"
build form_fuzz "$root/tests/fuzz/form_fuzz.cpp" "$root/src/platform/form/form.cpp"
# The HTTP/1.1 codec with Asio and Beast header-only (the main build compiles them separately).
# Both codecs also take the wipe helper, the log line of an answer that cannot be encoded, and the
# readers of the socket and of the TLS stream.
codec_support=("$root/src/platform/http/unencodable.cpp" "$root/src/platform/core/log.cpp"
               "$root/src/platform/core/utc_time.cpp" "$root/src/platform/core/utf8.cpp"
               "$root/src/platform/core/secure.cpp" "$root/src/platform/core/wipe.cpp"
               "$root/src/platform/http/read_buffer.cpp"
               "$root/src/platform/http/tls_stream.cpp")
build h1_fuzz "$root/tests/fuzz/h1_fuzz.cpp" "$root/src/platform/http/h1.cpp" "${codec_support[@]}" -lssl -lcrypto
build h2_fuzz "$root/tests/fuzz/h2_fuzz.cpp" "$root/src/platform/http/h2.cpp" "$root/src/platform/http/blocks.cpp" \
  "${codec_support[@]}" -lnghttp2 -lssl -lcrypto
for pid in "${builds[@]}"; do wait "$pid"; done  # a failed build ends the script (set -e)

seed() {  # [--escapes] dir texts...   (--escapes: the texts hold printf escapes such as \x00)
  local format='%s'
  if [ "$1" = --escapes ]; then
    format='%b'
    shift
  fi
  local dir="$1"
  shift
  mkdir -p "$dir"
  local i=0
  for text in "$@"; do
    printf "$format" "$text" >"$dir/seed$i"
    i=$((i + 1))
  done
}

seed "$out/corpus_json" '{"data":{"a":[1,-2.5e3,"x\"\u00e9\ud83d\ude00",true,false,null]},"options":{"max_reads":3}}' \
  '[5,3]' '{"shares":255,"key":"k","reset":true}' '18446744073709551616' '[[[[]]]]' '1e400'
seed "$out/corpus_form" 'name=a+b%21&description=&list=true' 'a%FF%C3%28=%E2%82&&x' 'name=1&name=2'
seed "$out/corpus_h1" $'GET /a?b HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.0\r\n\r\n' \
  $'POST /ab HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabcGET / HTTP/1.1\r\n\r\n' \
  $'POST /ab HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nt: v\r\n\r\n' \
  $'POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n' \
  $'PUT /ab HTTP/1.1\r\nContent-Length: 9999\r\n\r\nxy'

# HTTP/2 frames after the client preface: SETTINGS and GET / ending the stream; a POST to /body with
# its DATA; a request reset at once; INITIAL_WINDOW_SIZE 0 with /big; a dynamic-table entry
# referenced again and again.
h2_get='\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x0e\x01\x05\x00\x00\x00\x01\x82\x86\x84\x41\x09127.0.0.1'
seed --escapes "$out/corpus_h2" "$h2_get" \
  '\x00\x00\x0c\x01\x04\x00\x00\x00\x01\x83\x86\x04\x05/body\x41\x01h\x00\x00\x05\x00\x01\x00\x00\x00\x01hello' \
  "$h2_get"'\x00\x00\x04\x03\x00\x00\x00\x00\x01\x00\x00\x00\x08' \
  '\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x0b\x01\x05\x00\x00\x00\x01\x82\x86\x04\x04/big\x41\x01h' \
  '\x00\x00\x1b\x01\x05\x00\x00\x00\x01\x82\x86\x84\x40\x03x-a\x0aaaaaaaaaaa\xbe\xbe\xbe\xbe\xbe\xbe\xbe\xbe'

status=0
for target in json_fuzz form_fuzz h1_fuzz h2_fuzz; do
  echo "running $target for ${seconds}s"
  mkdir -p "$out/crashes_$target"
  max_len=4096
  [[ $target == h1_fuzz ]] && max_len=16384  # room for large heads and trailers
  if ! (cd "$out/crashes_$target" && "$out/$target" -max_total_time="$seconds" -max_len=$max_len -timeout=10 \
        -print_final_stats=1 "$out/corpus_${target%_fuzz}"); then
    echo "$target: crash found (see $out/crashes_$target)" >&2
    status=1
  fi
done
exit $status
