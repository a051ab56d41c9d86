#!/usr/bin/env bash
# Replays every target's corpus through the coverage build and reports which
# source lines the targets reach, file by file (llvm-cov of clang-16).
#
#   cmake --preset fuzz-coverage && cmake --build --preset fuzz-coverage
#   fuzz/replay_coverage.sh [corpus root] [report folder]
#
# The corpus root holds one folder per target (default build-fuzz/fuzz-corpus,
# what `make fuzz` grows); the checked-in seeds are replayed with it. The
# report folder gets summary.txt (per file) and html/.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$src/build-fuzz-coverage/fuzz
corpus_root=$(cd "${1:-$src/build-fuzz/fuzz-corpus}" 2>/dev/null && pwd || echo "")
out=${2:-$src/build-fuzz-coverage/report}
mkdir -p "$out/profiles"
rm -f "$out"/profiles/*.profraw
objects=()
for exe in "$bin"/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#fuzz_}
  inputs=()
  [ -n "$corpus_root" ] && [ -d "$corpus_root/$name" ] && inputs+=("$corpus_root/$name")
  [ -d "$src/fuzz/corpus/$name" ] && inputs+=("$src/fuzz/corpus/$name")
  [ ${#inputs[@]} -gt 0 ] || { echo "== $name: nothing to replay"; continue; }
  LLVM_PROFILE_FILE="$out/profiles/$name.profraw" "$exe" -runs=0 "${inputs[@]}" >/dev/null 2>&1 ||
    echo "== $name: replay failed"
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$exe"); else objects+=(-object "$exe"); fi
done
llvm-profdata-16 merge -sparse "$out"/profiles/*.profraw -o "$out/merged.profdata"
ignore='(/usr/|/fuzz/|/tests/|build-fuzz-coverage/)'
llvm-cov-16 report -instr-profile="$out/merged.profdata" "${objects[@]}" -ignore-filename-regex="$ignore" \
  >"$out/summary.txt"
llvm-cov-16 show -format=html -output-dir="$out/html" -instr-profile="$out/merged.profdata" "${objects[@]}" \
  -ignore-filename-regex="$ignore" >/dev/null
echo "coverage of the corpora: $out/summary.txt, $out/html/index.html"
