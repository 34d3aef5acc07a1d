#!/usr/bin/env bash
# The onnx C++ library (IR, schemas, model import/export) and the onnx
# optimizer's C++ pass framework, both built from the onnxoptimizer source
# distribution (which carries the matching onnx sources in third_party/onnx).
#
# The ONNX messages are generated with Debian's protoc and the libraries are
# linked against Debian's shared libprotobuf, so the generated onnx.pb code and
# the protobuf runtime that the compiler links are one and the same release.
#
# The patches of scripts/deps/patches/onnx-*.patch are applied to the onnx
# sources before the build (onnx-ir-unique-names.patch: the IR gives new
# values their generated names without searching the whole graph, which made
# importing a model quadratic in its node count; onnx-ir-values-erased.patch:
# eraseInitializerAndInput reads the value it erases before it frees it, where
# it read it after; onnx-library-sources.patch:
# ONNX_LIBRARY_SOURCES names the sources the onnx library is built from).
# Patched builds go to a cache directory of their own, named after
# PATCH_LEVEL: bump it whenever a patch or ONNX_LIBRARY_SOURCES changes, so
# that trees still on an older level keep their build.
#
# Everything is fetched and built below $QELV_CACHE, never in the work tree.
# Only the CMake cache arguments for the compiler build go to standard output
# (last lines, "-D..."); every other line goes to standard error or the log.
# setup.sh runs it; QELV_CACHE and QELV_JOBS as there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../args.sh"
no_arguments "[deps/onnx]" scripts/deps/onnx.sh "$@"

QELV_CACHE=${QELV_CACHE:-$HOME/.cache/qelv}
JOBS=${QELV_JOBS:-2}

VERSION=0.4.2
SDIST=onnxoptimizer-$VERSION.tar.gz
URL=https://files.pythonhosted.org/packages/5b/a7/e4f0e67a7e077d7cc65b968febfc53f8f52d3a22257624aa7977f14fff8c/$SDIST
SHA256=dac4a972b5dc80a870b930e85e4b043d090d4546d7878106ef8448e07f94622e

PATCH_LEVEL=p3
PATCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/patches" && pwd)
PATCHES=("$PATCH_DIR"/onnx-*.patch)
TAG=$VERSION-$PATCH_LEVEL

SRC_ROOT=$QELV_CACHE/src
SRC=$SRC_ROOT/onnxoptimizer-$TAG
BUILD=$QELV_CACHE/build/onnxopt-$TAG
PREFIX=$QELV_CACHE/deps/onnxopt-$TAG
LOG=$QELV_CACHE/onnxopt-$TAG.log

say() { printf '[deps/onnx] %s\n' "$*" >&2; }
die() { printf '[deps/onnx] error: %s\n' "$*" >&2; exit 1; }
# The script's own files are written through scripts/files.py (see there),
# its lock opened by scripts/locks.sh's open_lock.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LOCKS_SAY="[deps/onnx]"
source "$ROOT/scripts/locks.sh"

# Build settings; a change of any of them rebuilds.
CMAKE_ARGS=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$PREFIX"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DONNX_OPT_USE_SYSTEM_PROTOBUF=ON
  -DONNX_USE_PROTOBUF_SHARED_LIBS=ON
  -DONNX_BUILD_CUSTOM_PROTOBUF=OFF
  -DONNX_ML=ON
  -DONNX_NAMESPACE=onnx
  -DONNX_BUILD_PYTHON=OFF
  -DONNX_BUILD_TESTS=OFF
  -DONNX_GEN_PB_TYPE_STUBS=OFF
  -DONNX_WERROR=OFF
  -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc
)
# The compiler and its tests use the onnx library's IR, its import from and
# export to the protobuf messages, and the interned attribute names; nothing
# else of it (the schemas, checker, shape inference, version converter, parser
# and inliner, nine tenths of its build, are never linked). The library is
# built from these sources alone. A new use of another part of onnx fails the
# link with an undefined onnx symbol: add its source here (and bump
# PATCH_LEVEL). The onnx_proto messages and the optimizer are built whole.
ONNX_LIBRARY_SOURCES=(
  common/assertions.cc
  common/interned_strings.cc
  common/ir_pb_converter.cc
)
ONNX_ONLY_ARGS=("-DONNX_LIBRARY_SOURCES=$(IFS=';'; echo "${ONNX_LIBRARY_SOURCES[*]}")")
if command -v ccache >/dev/null 2>&1; then
  CMAKE_ARGS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
PATCH_SUM=$(cat "${PATCHES[@]}" | sha256sum | cut -c1-16)
STAMP_WANT=$( (printf '%s\n' "$VERSION" "$SHA256" "$PATCH_SUM" "${CMAKE_ARGS[@]}" "${ONNX_ONLY_ARGS[@]}"; protoc --version 2>/dev/null || true) | sha256sum | cut -c1-16)

emit_args() {
  echo "-DQELV_ONNX_PREFIX=$PREFIX"
}

if [ "$(files stamp "$PREFIX/.qelv-built")" = "$STAMP_WANT" ]; then
  emit_args
  exit 0
fi

# Several work trees may share the cache: one build at a time (the lock in
# the set-up's lock folder of the cache).
mkdir -p "$QELV_CACHE"
open_lock "$QELV_CACHE/locks" "onnxopt-$TAG.lock" "use a cache of your own: QELV_CACHE=<a folder of yours> ./setup.sh"
if ! flock -n "$LOCK_FD"; then
  say "waiting: another set-up is building onnxoptimizer $TAG in $QELV_CACHE"
  flock "$LOCK_FD"
fi
if [ "$(files stamp "$PREFIX/.qelv-built")" = "$STAMP_WANT" ]; then
  emit_args
  exit 0
fi

command -v protoc >/dev/null 2>&1 || die "protoc not found (Debian package protobuf-compiler)"
command -v ninja >/dev/null 2>&1 || die "ninja not found (Debian package ninja-build)"

# ---- fetch (checksum-verified), unpack and patch
mkdir -p "$SRC_ROOT"
if [ "$(files stamp "$SRC/.qelv-unpacked")" != "$PATCH_SUM" ]; then
  if [ ! -f "$SRC_ROOT/$SDIST" ] || ! echo "$SHA256  $SRC_ROOT/$SDIST" | sha256sum -c --status; then
    say "fetching $SDIST"
    rm -f "$SRC_ROOT/$SDIST.part"
    curl -sSfL --retry 3 -o "$SRC_ROOT/$SDIST.part" "$URL" || die "download of $SDIST failed"
    echo "$SHA256  $SRC_ROOT/$SDIST.part" | sha256sum -c --status \
      || { rm -f "$SRC_ROOT/$SDIST.part"; die "checksum mismatch for $SDIST"; }
    mv "$SRC_ROOT/$SDIST.part" "$SRC_ROOT/$SDIST"
  fi
  say "unpacking $SDIST"
  rm -rf "$SRC"
  unpack=$(mktemp -d "$SRC_ROOT/unpack.XXXXXX")
  tar -xzf "$SRC_ROOT/$SDIST" -C "$unpack"
  [ -f "$unpack/onnxoptimizer-$VERSION/third_party/onnx/CMakeLists.txt" ] \
    || { rm -rf "$unpack"; die "$SDIST does not carry the onnx sources"; }
  for p in "${PATCHES[@]}"; do
    say "applying $(basename "$p")"
    patch -s -p1 -d "$unpack/onnxoptimizer-$VERSION/third_party/onnx" <"$p" \
      || { rm -rf "$unpack"; die "patch $(basename "$p") does not apply"; }
  done
  mv "$unpack/onnxoptimizer-$VERSION" "$SRC"
  rmdir "$unpack"
  echo "$PATCH_SUM" | files put "$SRC/.qelv-unpacked"
fi

# ---- build and install: onnx first, then the optimizer against the installed onnx
ONNX_VERSION=$(cat "$SRC/third_party/onnx/VERSION_NUMBER")
say "building onnx $ONNX_VERSION and onnx optimizer $VERSION ($JOBS jobs, log: $LOG)"
rm -rf "$BUILD" "$PREFIX"
mkdir -p "$BUILD"
# The optimizer's own CMake adds the onnx sources as a sub-project; find the
# installed onnx instead so that both install into one prefix.
files put "$BUILD/find-onnx.cmake" <<CMAKE
find_package(Protobuf REQUIRED)
find_package(ONNX CONFIG REQUIRED PATHS "$PREFIX/lib/cmake/ONNX" NO_DEFAULT_PATH)
set_property(TARGET ONNX::onnx ONNX::onnx_proto APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "$PREFIX/include")
CMAKE
{
  cmake -S "$SRC/third_party/onnx" -B "$BUILD/onnx" "${CMAKE_ARGS[@]}" "${ONNX_ONLY_ARGS[@]}" &&
  cmake --build "$BUILD/onnx" -j "$JOBS" &&
  cmake --install "$BUILD/onnx" &&
  cmake -S "$SRC" -B "$BUILD/opt" "${CMAKE_ARGS[@]}" -DONNX_TARGET_NAME=ONNX::onnx \
        -DCMAKE_PROJECT_onnx_optimizer_INCLUDE="$BUILD/find-onnx.cmake" &&
  cmake --build "$BUILD/opt" -j "$JOBS" --target onnx_optimizer onnx_optimizer_c_api &&
  cmake --install "$BUILD/opt"
} 2>&1 | files put "$LOG" || { tail -40 "$LOG" >&2; die "build failed (log: $LOG)"; }

for f in lib/libonnx.a lib/libonnx_proto.a lib/libonnx_optimizer.a include/onnx/common/ir.h \
         include/onnxoptimizer/optimize.h; do
  [ -e "$PREFIX/$f" ] || die "install is missing $f (log: $LOG)"
done
echo "$STAMP_WANT" | files put "$PREFIX/.qelv-built"
rm -rf "$BUILD"
say "installed into $PREFIX"
emit_args
