# Sourced by the scripts: where the set-up put the virtual environment and the build.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QELV_CACHE=${QELV_CACHE:-$HOME/.cache/qelv}
QELV_VENV=${QELV_VENV:-$QELV_CACHE/venv}
QELV_BUILD_DIR=${QELV_BUILD_DIR:-$ROOT/build}
# The jobs, when set, are a whole number above 0, as the set-up takes them.
declare -F setting_count >/dev/null || source "$ROOT/scripts/args.sh"
setting_count "[${0##*/}]" QELV_JOBS 1024
QELV_JOBS=${QELV_JOBS:-$(python3 -c 'import os; print(max(1, len(os.sched_getaffinity(0))))' 2>/dev/null || echo 2)}
PY="$QELV_VENV/bin/python"
[ -x "$PY" ] || { echo "no virtual environment at $QELV_VENV: run ./setup.sh first" >&2; exit 1; }
# need_set_up: ends the script, in one line, when the set-up of the
# environment did not finish (it was stopped early): the set-up writes the
# stamps of its packages and of qelv itself once each is installed, and takes
# them away before it installs anew.
need_set_up() {
  [ -e "$QELV_VENV/.qelv-requirements" ] && [ -e "$QELV_VENV/.qelv-editable" ] && [ ! -e "$QELV_VENV/.qelv-making" ] \
    || { echo "the set-up of the virtual environment $QELV_VENV did not finish: run ./setup.sh (it goes on where it stopped)" >&2
         exit 1; }
}
export PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}"
