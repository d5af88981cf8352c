#!/bin/bash -eu
# Builds every fuzz target with the engine's compilers and flags ($CC, $CXX,
# $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE, $SANITIZER) and writes each to
# $OUT with <target>_seed_corpus.zip, <target>.options and its dictionary if
# it has one. Runs from $SRC/zuld or from the tree it lies in.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ -f "$root/CMakeLists.txt" ] || root=$SRC/zuld
build=${WORK:-$(mktemp -d)}/zuld-build

# Coverage instrumentation goes to the firmware alone, so that the signal is
# the module's; the sanitizers go everywhere.
coverage=()
host=()
for flag in $CXXFLAGS; do
  case "$flag" in
    -fsanitize=fuzzer-no-link|-fprofile-instr-generate|-fcoverage-mapping) coverage+=("$flag") ;;
    *) host+=("$flag") ;;
  esac
done
# Unsigned wrap-around is defined, and the buffer checks rely on it.
case "$SANITIZER" in undefined) host+=(-fno-sanitize=unsigned-integer-overflow) ;; esac
# In a coverage build the module's counters are the sanitizer-coverage ones
# libFuzzer reads: it links no C runtime, so no profile runtime can write
# them out.

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${host[*]}" -DCMAKE_CXX_FLAGS="${host[*]}" \
  -DZULD_FUZZ=ON -DZULD_BENCH=OFF -DZULD_IMAGE=OFF \
  -DZULD_FUZZ_COVERAGE_FLAGS="${coverage[*]}" \
  -DZULD_FUZZ_HOST_FLAGS="" \
  -DZULD_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" >/dev/null
cmake --build "$build" -j "$(nproc)" --target FuzzSwSmi FuzzPlatformTables FuzzBufferCheck

for target in FuzzSwSmi FuzzPlatformTables FuzzBufferCheck; do
  cp "$build/Fuzz/$target" "$OUT/"
  cp "$root/Fuzz/$target.options" "$OUT/"
  [ -f "$root/Fuzz/$target.dict" ] && cp "$root/Fuzz/$target.dict" "$OUT/"
  rm -f "$OUT/${target}_seed_corpus.zip"
  (cd "$root/Fuzz/Corpus/$target" && cmake -E tar cf "$OUT/${target}_seed_corpus.zip" --format=zip -- *)
done
# The targets load the module at run time, from beside themselves.
cp "$build/Feature/ZuldMovraSmm/ZuldMovraSmm.so" "$OUT/"
