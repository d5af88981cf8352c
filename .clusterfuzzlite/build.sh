#!/bin/bash -eu
# Builds every fuzz target with the engine's compilers and flags ($CC, $CXX,
# $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE, $SANITIZER) and writes each to
# $OUT with <target>_seed_corpus.zip, <target>.options and its dictionary if
# it has one, and the module beside them. Runs from $SRC/zuld or from the
# tree it lies in.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ -f "$root/CMakeLists.txt" ] || root=$SRC/zuld
build=${WORK:-$(mktemp -d)}/zuld-build

# Coverage instrumentation goes to the firmware alone, so that the signal is
# the module's; every other flag (the sanitizers, the C++ library) goes
# everywhere. The firmware is C++, so its coverage flags come from
# $CXXFLAGS.
split() { # flags -> coverage[] host[]
  coverage=(); host=()
  for flag in $1; do
    case "$flag" in
      -fsanitize=fuzzer-no-link|-fprofile-instr-generate|-fcoverage-mapping) coverage+=("$flag") ;;
      *) host+=("$flag") ;;
    esac
  done
}
split "$CFLAGS"; c_host=("${host[@]}")
split "$CXXFLAGS"; cxx_host=("${host[@]}")
# Unsigned wrap-around is defined, and the buffer checks rely on it.
if [ "$SANITIZER" = undefined ]; then
  c_host+=(-fno-sanitize=unsigned-integer-overflow); cxx_host+=(-fno-sanitize=unsigned-integer-overflow)
fi

# Only $OUT reaches the machine that runs the targets, whose C++ runtime may
# be older than the builder's: the targets carry their own.
# The targets run the host build of the module alone, so the build needs no
# x86 decoder, which the base's own Ubuntu does not package.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${c_host[*]}" -DCMAKE_CXX_FLAGS="${cxx_host[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="-static-libstdc++ -static-libgcc" \
  -DZULD_FUZZ=ON -DZULD_BENCH=OFF -DZULD_IMAGE=OFF -DZULD_DECODER=OFF \
  -DZULD_FUZZ_COVERAGE_FLAGS="${coverage[*]}" \
  -DZULD_FUZZ_HOST_FLAGS="" \
  -DZULD_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" >/dev/null
targets="FuzzSwSmi FuzzPlatformTables FuzzBufferCheck FuzzScenario"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target $targets FuzzScenarioCorpus

for target in $targets; do
  cp "$build/Fuzz/$target" "$OUT/"
  cp "$root/Fuzz/$target.options" "$OUT/"
  if [ -f "$root/Fuzz/$target.dict" ]; then cp "$root/Fuzz/$target.dict" "$OUT/"; fi
  rm -f "$OUT/${target}_seed_corpus.zip"
  # The committed corpus, and for FuzzScenario the one its build made from
  # the example scenarios.
  seeds=$(mktemp -d)
  for dir in "$root/Fuzz/Corpus/$target" "$build/Fuzz/Corpus/$target"; do
    if [ -d "$dir" ]; then cp -r "$dir/." "$seeds/"; fi
  done
  (cd "$seeds" && cmake -E tar cf "$OUT/${target}_seed_corpus.zip" --format=zip -- *)
  rm -rf "$seeds"
done
# The targets load the module at run time, from beside themselves. In a
# coverage build it carries the profile runtime and writes its counts to
# LLVM_PROFILE_FILE at exit; its coverage mapping is in it.
cp "$build/Feature/ZuldMovraSmm/ZuldMovraSmm.so" "$OUT/"
# Every target builds and runs under both: FuzzSwSmi, FuzzPlatformTables,
# FuzzBufferCheck and FuzzScenario. Under AddressSanitizer the addresses from 0x7FFF7000 up
# are the sanitizer's own, so the emulator cannot back them; FuzzSwSmi
# counts the inputs whose block would reach them and prints that count in its
# final stats rather than dropping them unseen.
