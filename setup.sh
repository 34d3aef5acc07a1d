#!/usr/bin/env bash
# Brings a machine to the state where the toolkit runs and its tests pass:
#   1. Debian packages (toolchain, CMake, Ninja, ccache and the native libraries),
#   2. a Python 3.11 virtual environment outside the work tree with the pinned
#      packages of requirements.txt and qelv itself in editable mode,
#   3. third-party native sources that Debian does not carry (scripts/deps/*.sh),
#   4. the native build (CMake + Ninja + ccache) into the build directory.
# Every step is skipped when its inputs have not changed, so a second run with
# nothing changed takes seconds. Each step that ran says how long it took.
# The native build needs of the Python environment only the interpreter and
# pybind11's CMake files: pybind11 goes in first, and the other packages, qelv
# itself and the MXNet side environment install while the native code builds.
#
# Settings (environment):
#   QELV_CACHE      cache root                 (default: $HOME/.cache/qelv)
#   QELV_VENV       virtual environment        (default: $QELV_CACHE/venv)
#   QELV_PYTHON     interpreter for the venv   (default: python3.11, else python3)
#   QELV_BUILD_DIR  native build directory     (default: <source root>/build)
#   QELV_BUILD_TYPE Release | Debug | Sanitize (default: Release)
#   QELV_JOBS       parallel build jobs        (default: number of usable cores)
#   QELV_SKIP_APT   set to 1 to skip the Debian step
#   QELV_MXNET_VENV side environment of the MXNet converter
#                                              (default: $QELV_CACHE/venv-mxnet)
#
# Set-ups that run at once (a second one started in the same clone, whatever
# its cache, or in other clones that share the cache) never work on one thing
# together: each holds a lock (flock) on its clone and build directory (files
# in .qelv-locks of each), on its virtual environment and on the MXNet side
# environment (files in $QELV_CACHE/locks) while it works on them; one that
# finds a lock taken says who holds it and where that work's output goes, and
# waits for it. A test run (scripts/test) holds the clone's and the build's
# locks shared: a set-up waits for it, and it for a set-up.
# A set-up stopped by Ctrl-C (or SIGTERM) says so
# and stops what it started; run it again and it goes on where it stopped.

# Started by sh (dash knows no arrays, pipefail or traps of bash): the same
# file again under bash.
if [ -z "${BASH_VERSION:-}" ]; then
  if command -v bash >/dev/null 2>&1; then
    exec bash "$0" "$@"
  fi
  echo "[setup] error: setup.sh is a bash script: run it as ./setup.sh" >&2
  exit 1
fi
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$ROOT/scripts/args.sh"
no_arguments "[setup]" ./setup.sh "$@"
setting_one_of "[setup]" QELV_BUILD_TYPE "Release|Debug|Sanitize"
setting_count "[setup]" QELV_JOBS 1024
QELV_CACHE=${QELV_CACHE:-$HOME/.cache/qelv}
QELV_VENV=${QELV_VENV:-$QELV_CACHE/venv}
QELV_BUILD_DIR=${QELV_BUILD_DIR:-$ROOT/build}
QELV_BUILD_TYPE=${QELV_BUILD_TYPE:-Release}
QELV_JOBS=${QELV_JOBS:-$(python3 -c 'import os; print(max(1, len(os.sched_getaffinity(0))))' 2>/dev/null \
  || nproc 2>/dev/null || echo 2)}
QELV_MXNET_VENV=${QELV_MXNET_VENV:-$QELV_CACHE/venv-mxnet}
export QELV_CACHE QELV_VENV QELV_BUILD_DIR QELV_BUILD_TYPE QELV_JOBS QELV_MXNET_VENV

# Colours only on a terminal.
if [ -t 1 ]; then BOLD=$'\033[1m' PLAIN=$'\033[0m'; else BOLD= PLAIN=; fi
if [ -t 2 ]; then RED=$'\033[31m' PLAIN2=$'\033[0m'; else RED= PLAIN2=; fi
say() { printf '%s[setup]%s %s\n' "$BOLD" "$PLAIN" "$*"; }
# took NAME START: the time since START (a value of $SECONDS) of the step NAME;
# nothing for a step that had nothing to do (under two seconds).
took() { [ $(( SECONDS - $2 )) -lt 2 ] || say "$1 took $(( SECONDS - $2 )) s"; }
die() { printf '%s[setup] error:%s %s\n' "$RED" "$PLAIN2" "$*" >&2; exit 1; }

mkdir -p "$QELV_CACHE"

# ---------------------------------------------------------------- interrupts
# The processes this set-up started, children and theirs, as they are now.
descendants() {
  local p c
  for p in "$@"; do
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      echo "$c"
      descendants "$c"
    done
  done
}
# Ctrl-C or SIGTERM: every process that the set-up started is stopped (a
# background one ignores Ctrl-C), and the set-up says what to do.
interrupted() {
  trap '' INT TERM
  local pids
  pids=$(descendants "$$")
  [ -z "$pids" ] || kill -TERM $pids 2>/dev/null || true
  printf '\n%s[setup] interrupted%s (%s): the set-up stopped; run ./setup.sh again and it goes on where it stopped\n' \
    "$RED" "$PLAIN2" "$([ "$1" = INT ] && echo Ctrl-C || echo "SIG$1")" >&2
  [ "$1" = INT ] && exit 130
  exit 143
}
trap 'interrupted INT' INT
trap 'interrupted TERM' TERM
# waited COMMAND...: runs COMMAND as a child and waits for it, so that an
# interrupt stops the set-up at once rather than when COMMAND has ended.
waited() {
  "$@" &
  wait $!
}

# ---------------------------------------------------------------- locks
# The clone and its build directory are locked in lock folders of their own
# (.qelv-locks), so that set-ups of one clone take turns whatever their
# caches, and a test run (scripts/test, which takes them shared) never meets
# a build at work; the environments, which clones share, in $QELV_CACHE/locks.
source "$ROOT/scripts/locks.sh"
LOCK_DIR="$QELV_CACHE/locks"
OWN_CACHE="use a cache of your own: QELV_CACHE=<a folder of yours> ./setup.sh"
# hold_cache_lock KIND PATH WHAT: the lock of the environment PATH.
hold_cache_lock() {
  hold_lock "$LOCK_DIR" "$1-$(realpath -m -- "$2" | sha256sum | cut -c1-16).lock" "$3" "$OWN_CACHE"
}
# logged LOG COMMAND...: COMMAND with its output (and errors) in the file LOG.
logged() {
  local log=$1
  shift
  "$@" 2>&1 | files put "$log"
}

# ---------------------------------------------------------------- 1. Debian
APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config curl ca-certificates patch
  python3 python3-venv python3-dev
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler
  libstb-dev libusb-1.0-0-dev libdrm-dev libssl-dev
  libgtest-dev libgmock-dev googletest
)

apt_step() {
  [ "${QELV_SKIP_APT:-0}" = 1 ] && return 0
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing Debian packages: ${missing[*]}"
  logged "$QELV_CACHE/apt.log" apt_get "${missing[@]}" \
    || { tail -20 "$QELV_CACHE/apt.log" >&2; die "apt-get install failed (log: $QELV_CACHE/apt.log)"; }
}
# apt_get PACKAGE...: installs the Debian packages, the package lists
# updated where the first try fails (a fresh machine has none).
apt_get() {
  local apt=(apt-get -o DPkg::Lock::Timeout=900)
  # (another set-up's, or anyone's, apt-get holds the package lock: it is waited for)
  [ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
  export DEBIAN_FRONTEND=noninteractive
  "${apt[@]}" install -y -q --no-install-recommends "$@" \
    || { "${apt[@]}" update -q || true; "${apt[@]}" install -y -q --no-install-recommends "$@"; }
}
# The set-up's own files (locks, stamps, logs) are written by scripts/files.py
# with the system's python3: a machine without it (a fresh Debian) is given
# it first, before any lock is taken, its output on the terminal.
python3_step() {
  command -v python3 >/dev/null 2>&1 && return 0
  [ "${QELV_SKIP_APT:-0}" != 1 ] && command -v apt-get >/dev/null 2>&1 \
    || die "the set-up needs python3 to start: install it first (sudo apt-get install python3)"
  say "installing python3 first: the set-up writes its own files with it"
  apt_get python3 && command -v python3 >/dev/null 2>&1 || die "apt-get install python3 failed (its output is above)"
}

# The native build and the dependency builds run the first CMake on PATH:
# Debian's, that step 1 installs, or one the user put before it. One older
# than the tree's least version (cmake_minimum_required of CMakeLists.txt)
# is refused here, in one line, before anything is built with it.
CMAKE_USED=
cmake_step() {
  local need have path
  need=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt" 2>/dev/null)
  path=$(command -v cmake) \
    || die "the native build needs CMake $need or newer, and there is no cmake on PATH (Debian package cmake)"
  have=$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p')
  printf '%s\n' "$need" "$have" | sort -C -V \
    || die "the native build needs CMake $need or newer; $path is ${have:-of a version it does not say}"
  CMAKE_USED="CMake $have, $path"
}

# ---------------------------------------------------------------- 2. Python
pick_python() {
  if [ -n "${QELV_PYTHON:-}" ]; then echo "$QELV_PYTHON"; return; fi
  for c in python3.11 python3; do
    if command -v "$c" >/dev/null 2>&1 && \
       "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' 2>/dev/null; then
      echo "$c"; return
    fi
  done
  die "Python 3.11 is required (set QELV_PYTHON to its interpreter)"
}

stamp_of() { cat "$@" 2>/dev/null | sha256sum | cut -c1-16; }

# remade DIR WHAT: DIR (WHAT, in the messages) is removed to be made again;
# one that another user owns is refused naming it (its interpreter may only
# fail to run for this user), and left as it stands.
remade() {
  local owner
  if [ -e "$1" ] || [ -L "$1" ]; then
    owner=$(stat -c %u -- "$1" 2>/dev/null) || die "$2 $1 cannot be looked at; $OWN_CACHE"
    [ "$owner" = "$(id -u)" ] || die "$2 $1 is another user's ($(stat -c %U -- "$1" 2>/dev/null || echo "uid $owner")):" \
      "this set-up does not make it again; $OWN_CACHE"
  fi
  rm -rf -- "$1"
}

# An environment that this set-up began to make holds .qelv-making until it
# is whole: one whose making was cut short is made again.
venv_step() {
  local py
  py=$(pick_python)
  if [ ! -x "$QELV_VENV/bin/python" ] || ! "$QELV_VENV/bin/python" -c 'import sys' 2>/dev/null || \
     [ -e "$QELV_VENV/.qelv-making" ]; then
    remade "$QELV_VENV" "the virtual environment"
    say "creating virtual environment $QELV_VENV"
    mkdir -p "$QELV_VENV"
    files put "$QELV_VENV/.qelv-making" </dev/null
    waited "$py" -m venv "$QELV_VENV" || die "could not create the virtual environment $QELV_VENV"
    rm -f "$QELV_VENV/.qelv-making"
  fi
}

# The pinned pybind11 of requirements.txt, ahead of the other packages: the
# native build's configuration needs its CMake files.
pybind11_step() {
  local pin t0=$SECONDS
  pin=$(grep -E '^pybind11==' "$ROOT/requirements.txt" | head -1 | tr -d '[:space:]')
  [ -n "$pin" ] || die "requirements.txt pins no pybind11"
  [ "$("$QELV_VENV/bin/python" -c 'import pybind11; print("pybind11==" + pybind11.__version__)' 2>/dev/null)" = "$pin" ] \
    && return 0
  say "installing $pin (for the native build)"
  local log="$QELV_VENV/qelv-pip-pybind11.log"
  waited logged "$log" "$QELV_VENV/bin/python" -m pip install -q "$pin" \
    || { tail -30 "$log" >&2; die "pip install of $pin failed (log: $log)"; }
  took "$pin" "$t0"
}

# --no-compile: pip would compile every module of every package (TensorFlow
# and PyTorch carry tens of thousands) to bytecode, a few minutes of CPU;
# Python compiles and caches those that are imported on their first import.
packages_step() {
  local log="$QELV_VENV/qelv-pip.log" want t0=$SECONDS
  want=$(stamp_of "$ROOT/requirements.txt")
  if [ "$(files stamp "$QELV_VENV/.qelv-requirements")" != "$want" ]; then
    say "installing pinned Python packages (requirements.txt)"
    rm -f "$QELV_VENV/.qelv-requirements"
    waited logged "$log" "$QELV_VENV/bin/python" -m pip install -q --no-compile -r "$ROOT/requirements.txt" \
      || { tail -30 "$log" >&2; die "pip install failed (log: $log)"; }
    echo "$want" | files put "$QELV_VENV/.qelv-requirements"
    took "the pinned Python packages" "$t0"
  fi
  want=$( (echo "$ROOT"; cat "$ROOT/pyproject.toml") | sha256sum | cut -c1-16)
  if [ "$(files stamp "$QELV_VENV/.qelv-editable")" != "$want" ] || \
     ! (cd / && "$QELV_VENV/bin/python" -c 'import qelv, sys, os; sys.exit(0 if os.path.dirname(os.path.dirname(qelv.__file__)) == sys.argv[1] else 1)' "$ROOT") 2>/dev/null; then
    say "installing qelv in editable mode from $ROOT"
    rm -f "$QELV_VENV/.qelv-editable"
    log="$QELV_VENV/qelv-pip-editable.log"
    waited logged "$log" "$QELV_VENV/bin/python" -m pip install -q --no-deps --no-build-isolation -e "$ROOT" \
      || { tail -30 "$log" >&2; die "editable install failed (log: $log)"; }
    echo "$want" | files put "$QELV_VENV/.qelv-editable"
  fi
}

# MXNet 1.9.1 imports only with NumPy 1.23 or older, so it cannot share the
# main environment. The MXNet converter and load check run it as a child
# process of this small side environment (qelv.base.convertor.mxnet2onnx).
MXNET_REQUIREMENTS=(numpy==1.23.5 mxnet==1.9.1 onnx==1.14.1 protobuf==3.20.3)

mxnet_venv_step() {
  local py want
  # Shared by every set-up of the cache that does not name another one.
  hold_cache_lock venv "$QELV_MXNET_VENV" "the MXNet side environment $QELV_MXNET_VENV"
  py=$(pick_python)
  want=$(printf '%s\n' "${MXNET_REQUIREMENTS[@]}" | sha256sum | cut -c1-16)
  [ "$(files stamp "$QELV_MXNET_VENV/.qelv-requirements")" = "$want" ] && \
    "$QELV_MXNET_VENV/bin/python" -c 'import sys' 2>/dev/null && return 0
  local t0=$SECONDS
  remade "$QELV_MXNET_VENV" "the MXNet side environment"
  say "creating the MXNet side environment $QELV_MXNET_VENV"
  waited "$py" -m venv "$QELV_MXNET_VENV" || die "could not create the MXNet side environment $QELV_MXNET_VENV"
  local log="$QELV_MXNET_VENV/qelv-pip.log"
  waited logged "$log" "$QELV_MXNET_VENV/bin/python" -m pip install -q --no-compile "${MXNET_REQUIREMENTS[@]}" \
    || { tail -30 "$log" >&2; die "pip install of the MXNet side environment failed (log: $log)"; }
  echo "$want" | files put "$QELV_MXNET_VENV/.qelv-requirements"
  took "the MXNet side environment" "$t0"
}

# ---------------------------------------------------------------- 3. sources
# Each scripts/deps/<name>.sh fetches (checksum-verified) and builds one
# third-party native dependency below $QELV_CACHE and prints CMake cache
# arguments (-DNAME=value, one per line) on its last lines of standard output.
# These builds need neither Python environment, so they run in the background
# while pip installs (which mostly waits on downloads and the disk);
# deps_wait collects their arguments before the native build.
CMAKE_DEP_ARGS=()
DEPS_PID=
deps_start() {
  local out
  DEPS_OUT="$QELV_CACHE/deps-args.$$"
  rm -f "$DEPS_OUT" "$DEPS_OUT.failed"
  # The loop's own messages go where the set-up's go.
  exec {out}>&1
  {
    for s in "$ROOT"/scripts/deps/*.sh; do
      [ -e "$s" ] || continue
      t0=$SECONDS
      bash "$s" || { basename "$s" | files put "$DEPS_OUT.failed"; exit 1; }
      took "scripts/deps/$(basename "$s")" "$t0" >&"$out"
    done | files put "$DEPS_OUT"
  } &
  DEPS_PID=$!
  exec {out}>&-
}
deps_wait() {
  local line t0=$SECONDS
  wait "$DEPS_PID" || die "dependency step $(cat "$DEPS_OUT.failed" 2>/dev/null) failed"
  took "waiting for the dependency builds" "$t0"
  DEPS_PID=
  while IFS= read -r line; do
    case "$line" in -D*) CMAKE_DEP_ARGS+=("$line") ;; esac
  done <"$DEPS_OUT"
  rm -f "$DEPS_OUT"
}
# The Python packages, qelv in editable mode, the generated message classes
# and the MXNet side environment: a background job beside the native build
# (pip mostly waits on downloads and the disk). Its messages come as they
# happen; python_wait fails the set-up when it failed.
PY_PID=
python_start() {
  ( packages_step; generated_step; mxnet_venv_step ) &
  PY_PID=$!
}
python_wait() {
  local t0=$SECONDS
  wait "$PY_PID" || { PY_PID=; die "the Python environment step failed"; }
  PY_PID=
  took "waiting for the Python environment" "$t0"
}
# A step that fails before deps_wait stops the loop of dependency builds (a
# build already under way finishes on its own, under its lock); one that fails
# before python_wait stops the Python step (a pip run under way finishes on its
# own).
# (Under set -e a failed kill, of a loop that has ended, would end the trap
# before its rm.)
trap '[ -z "$DEPS_PID" ] || kill "$DEPS_PID" 2>/dev/null || true; [ -z "$PY_PID" ] || kill "$PY_PID" 2>/dev/null || true; rm -f "${DEPS_OUT:-}" "${DEPS_OUT:-}.failed"' EXIT

# ---------------------------------------------------------------- generated
# Python message classes compiled from the package's .proto files (not kept in
# the tree): the Caffe messages.
generated_step() {
  local dir="$ROOT/qelv/base/convertor/caffe/proto"
  if [ ! -f "$dir/caffe_pb2.py" ] || [ "$dir/caffe.proto" -nt "$dir/caffe_pb2.py" ]; then
    say "compiling caffe.proto"
    command -v protoc >/dev/null 2>&1 || die "protoc not found (Debian package protobuf-compiler)"
    (cd "$dir" && protoc --python_out=. caffe.proto) || die "protoc failed on caffe.proto"
  fi
}

# ---------------------------------------------------------------- 4. native
native_step() {
  [ -f "$ROOT/CMakeLists.txt" ] || return 0
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  # The large compiler targets use precompiled headers; ccache caches their
  # files only with these two relaxations.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  # The cache's own limit stands (CCACHE_MAXSIZE, or max_size in its
  # ccache.conf); only where it has none is this build's ccache given one,
  # through its environment: its configuration is never written.
  local ccache_config
  ccache_config=$(ccache -p 2>/dev/null || true)
  if [ -z "${CCACHE_MAXSIZE:-}" ] && grep -q '^(default) max_size ' <<<"$ccache_config"; then
    export CCACHE_MAXSIZE=5G
  fi
  local pybind_dir
  pybind_dir=$("$QELV_VENV/bin/python" -m pybind11 --cmakedir)
  local args=(
    -S "$ROOT" -B "$QELV_BUILD_DIR" -G Ninja
    -DCMAKE_BUILD_TYPE="$QELV_BUILD_TYPE"
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
    -DPython_EXECUTABLE="$QELV_VENV/bin/python"
    -Dpybind11_DIR="$pybind_dir"
    "${CMAKE_DEP_ARGS[@]}"
  )
  local want t0=$SECONDS
  want=$(printf '%s\n' "${args[@]}" | sha256sum | cut -c1-16)
  if [ ! -f "$QELV_BUILD_DIR/build.ninja" ] || [ "$(files stamp "$QELV_BUILD_DIR/.qelv-configure")" != "$want" ]; then
    say "configuring native build in $QELV_BUILD_DIR ($QELV_BUILD_TYPE, $CMAKE_USED)"
    mkdir -p "$QELV_BUILD_DIR"
    local log="$QELV_BUILD_DIR/qelv-configure.log"
    waited logged "$log" cmake "${args[@]}" \
      || { tail -40 "$log" >&2; die "CMake configuration failed (log: $log)"; }
    echo "$want" | files put "$QELV_BUILD_DIR/.qelv-configure"
  fi
  say "building native code ($QELV_JOBS jobs)"
  waited cmake --build "$QELV_BUILD_DIR" -j "$QELV_JOBS" || die "native build failed"
  took "the native build" "$t0"
}

T0=$SECONDS
python3_step
# One set-up at a time works in a clone and in a build directory.
hold_lock "$ROOT/.qelv-locks" clone.lock "this clone ($ROOT)" \
  "remove what stands at $ROOT/.qelv-locks, or set up a clone of your own"
mkdir -p "$QELV_BUILD_DIR"
hold_lock "$QELV_BUILD_DIR/.qelv-locks" build.lock "the build directory $QELV_BUILD_DIR" \
  "remove what stands at $QELV_BUILD_DIR/.qelv-locks, or use a build directory of your own (QELV_BUILD_DIR)"
apt_step
cmake_step
deps_start
hold_cache_lock venv "$QELV_VENV" "the virtual environment $QELV_VENV"
venv_step
pybind11_step
python_start
deps_wait
native_step
python_wait
took "the set-up" "$T0"
say "ready: venv $QELV_VENV, build $QELV_BUILD_DIR"
