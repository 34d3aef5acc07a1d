# Locks of the set-up and of the test runs (sourced by setup.sh and
# scripts/test, which define ROOT and say). A lock is a file in a lock folder:
# the clone's own (.qelv-locks in the clone and in its build directory) for
# the clone and its build, whatever the cache; $QELV_CACHE/locks for the
# environments that clones share. scripts/files.py makes the folder and the
# file (never through a link, never onto a pipe, open to every user); the
# descriptor opened here is checked to be that file.
#
# hold_lock FOLDER NAME WHAT WAY_OUT [-s]: takes the lock FOLDER/NAME for WHAT
# (-s: shared, as a test run takes it beside other test runs; a set-up takes
# it alone) and holds it until the process (or the background step that took
# it) ends: its descriptor stays open, and the processes it starts inherit
# it, so a build that outlives an interrupted set-up still holds it. A lock
# that is held is waited for, saying by whom and where that work's output
# goes. WAY_OUT is said when the lock cannot be taken at all.
# A process that left the set-up's session (a daemon a compiler or pip
# started, such as a cache server) inherits the descriptor too and may run
# for hours: once the set-up that took the lock has ended and no process of
# its session holds it any more, the lock is stale and is taken over (its
# file is replaced by a new one, which the daemon does not hold).

# The word its messages begin with: the sourcing script's own (LOCKS_SAY),
# never one inherited from the environment of a script that ran this one.
files() { QELV_FILES_SAY="${LOCKS_SAY:-[setup]}" python3 "$ROOT/scripts/files.py" "$@"; }

# open_lock FOLDER NAME WAY_OUT: LOCK_FD, a descriptor open on the lock file.
# The file is checked and opened once, by files.py, and this shell opens the
# file that files.py holds (through its descriptor in /proc), never the name
# again: what takes the name meanwhile (a named pipe, a link) is never opened
# and never waited on.
open_lock() {
  local reply= from to pid fd
  coproc LOCK_OPENER { files lock "$1" "$2" "$3"; }
  from=${LOCK_OPENER[0]} to=${LOCK_OPENER[1]} pid=$LOCK_OPENER_PID
  IFS= read -r reply <&"$from" || reply=
  set -- "$@" $reply
  # ($4 the pid of files.py, $5 its descriptor, $6 the file's identity)
  if [ $# -eq 6 ] && [ "$4" != refused ]; then
    exec {fd}<"/proc/$4/fd/$5" || fd=
  else
    fd=
  fi
  exec {to}>&- {from}<&-
  wait "$pid" 2>/dev/null || { [ -z "$fd" ] || exec {fd}<&-; exit 1; }
  [ -n "$fd" ] || die "the lock $1/$2 cannot be opened; $3"
  if [ "$(stat -L -c %d:%i "/proc/self/fd/$fd" 2>/dev/null)" != "$6" ]; then
    exec {fd}<&-
    die "the lock $1/$2 was replaced while it was opened; $3"
  fi
  LOCK_FD=$fd
}

# session_of PID: the session id of the process PID (empty when it has ended).
session_of() {
  local stat
  stat=$(cat /proc/"$1"/stat 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "$4"
}
parent_of() {
  local stat
  stat=$(cat /proc/"$1"/stat 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "$2"
}
# output_of PID: where the output of the process PID goes.
output_of() {
  local out
  out=$(readlink /proc/"$1"/fd/1 2>/dev/null) || { echo "(not known)"; return; }
  case "$out" in
    pipe:*) echo "a pipe ($out)" ;;
    socket:*) echo "a socket ($out)" ;;
    *) echo "$out" ;;
  esac
}
# command_of PID: the command line of PID, cut to a readable length (a long
# path by its last name).
command_of() {
  local cmd= word
  while IFS= read -r -d '' word; do
    case "$word" in /*/*) [ ${#word} -le 24 ] || word=".../${word##*/}" ;; esac
    cmd+="${cmd:+ }$word"
  done 2>/dev/null </proc/"$1"/cmdline
  [ ${#cmd} -le 100 ] || cmd="${cmd:0:97}..."
  echo "$cmd"
}

# lock_holders FD: the processes, other than this one and those it runs
# in, that hold the lock FD open and were not started by another holder.
lock_holders() {
  local fd=$1 link pid p mine=" $$ " all=" " top=()
  p=${BASHPID:-$$}
  while [ -n "$p" ] && [ "$p" != 0 ]; do mine+="$p "; p=$(parent_of "$p"); done
  for link in /proc/[0-9]*/fd/*; do
    [ "$link" -ef "/proc/self/fd/$fd" ] || continue
    pid=${link#/proc/}; pid=${pid%%/*}
    case "$mine$all" in *" $pid "*) continue ;; esac
    all+="$pid "
  done 2>/dev/null
  for pid in $all; do
    case "$all" in *" $(parent_of "$pid") "*) continue ;; esac
    # (one that has ended since is left out)
    [ -n "$(command_of "$pid")" ] || continue
    top+=("$pid")
  done
  echo "${top[*]}"
}

# lock_waits FILE FD WHAT: what a wait for the lock FD (open on FILE) waits on.
# The owner line names the set-up that wrote it last, which need not be the
# one that holds the lock now (a set-up of another user cannot replace the
# line in a folder that every user shares): it is named only while that
# set-up still runs, in the session that the line names.
lock_waits() {
  local file=$1 fd=$2 what=$3 owner pid sid live= holders h said=
  owner=$(files read "$file.owner")
  sid=${owner##* session }; sid=${sid%%[!0-9]*}
  owner=${owner%, session *}
  pid=${owner#pid }
  pid=${pid%%[!0-9]*}
  [ -n "$pid" ] && [ -n "$sid" ] && [ "$(session_of "$pid")" = "$sid" ] && live=1
  holders=$(lock_holders "$fd")
  if [ -n "$live" ] && [[ " $holders " = *" $pid "* ]]; then
    echo "another set-up is working on $what: $owner; its output goes to $(output_of "$pid")"
    return
  fi
  for h in $holders; do
    case "$(command_of "$h")" in
      *scripts/test*)
        echo "a test run is using $what: pid $h, $(command_of "$h"); its output goes to $(output_of "$h")"
        return ;;
    esac
  done
  if [ -n "$holders" ]; then
    for h in $holders; do
      said+="${said:+; }pid $h, $(command_of "$h"), whose output goes to $(output_of "$h")"
    done
    if [ -n "$owner" ] && [ -z "$live" ] && [ -n "$sid" ] && [ "$(holders_in_session "$sid" $holders)" ]; then
      echo "another set-up is working on $what: $owner (it has ended; a process it started still runs: $said)"
    else
      echo "$what is in use: $said"
    fi
  elif [ -n "$live" ]; then
    echo "another set-up is working on $what: $owner"
  else
    echo "another set-up is working on $what: a set-up that has not said which it is"
  fi
}

# holders_in_session SID PID...: those of the PIDs that run in the session SID.
holders_in_session() {
  local sid=$1 h
  shift
  for h in "$@"; do [ "$(session_of "$h")" != "$sid" ] || echo "$h"; done
}

# lock_stale FD FILE: true when the lock FD (open on FILE) is held only by
# processes outside the session of the set-up that took it, which has ended.
lock_stale() {
  local fd=$1 file=$2 owner pid sid link holder
  owner=$(files read "$file.owner")
  [ -n "$owner" ] || return 1
  pid=${owner#pid }; pid=${pid%%[!0-9]*}
  sid=${owner##* session }; sid=${sid%%[!0-9]*}
  [ -n "$pid" ] && [ -n "$sid" ] || return 1
  # (a process of another user lives too, though it may not be signalled)
  [ ! -e "/proc/$pid" ] || return 1
  # A test run holds it shared: that is no daemon's.
  ! grep -q "FLOCK .* READ .*:$(stat -L -c %i "/proc/self/fd/$fd") " /proc/locks 2>/dev/null || return 1
  for link in /proc/[0-9]*/fd/*; do
    [ "$link" -ef "/proc/self/fd/$fd" ] || continue
    holder=${link#/proc/}; holder=${holder%%/*}
    [ "$holder" = "$$" ] || [ "$holder" = "${BASHPID:-$$}" ] && continue
    [ "$(session_of "$holder")" != "$sid" ] || return 1
  done 2>/dev/null
  return 0
}

hold_lock() {
  local folder=$1 name=$2 what=$3 way_out=$4 mode=${5:--x} file="$1/$2" fd breaking
  open_lock "$folder" "$name" "$way_out"
  fd=$LOCK_FD
  if ! flock -n "$mode" "$fd"; then
    # The holder's command line and output file are another's text: shown
    # by the toolkit's quoting rule, never as lines of their own.
    say "waiting: $(files shown "$(lock_waits "$file" "$fd" "$what")")"
    until { flock -w 2 "$mode" "$fd" & wait $!; }; do
      if [ ! "$file" -ef "/proc/self/fd/$fd" ]; then
        # Another set-up took a stale lock over: wait on its new file.
        exec {fd}<&-
        open_lock "$folder" "$name" "$way_out"
        fd=$LOCK_FD
        flock -n "$mode" "$fd" && break
      elif flock -n "$mode" "$fd"; then
        # Let go since the wait above timed out: taken, nothing is stale.
        break
      elif lock_stale "$fd" "$file"; then
        # One set-up at a time takes a lock over, and only the file it waited on.
        open_lock "$folder" "$name.break" "$way_out"
        breaking=$LOCK_FD
        flock "$breaking"
        if [ "$file" -ef "/proc/self/fd/$fd" ] && flock -n "$mode" "$fd"; then
          # Let go meanwhile: taken, nothing to take over.
          exec {breaking}<&-
          break
        fi
        if [ "$file" -ef "/proc/self/fd/$fd" ]; then
          say "the set-up that held $what has ended, and only processes that left it (daemons) still hold its lock: it is taken over"
          rm -f "$file" 2>/dev/null || die "the lock $file is held only by processes that left the set-up" \
            "that took it, and is not this user's to take over; $way_out"
        fi
        exec {fd}<&-
        open_lock "$folder" "$name" "$way_out"
        fd=$LOCK_FD
        exec {breaking}<&-
        flock -n "$mode" "$fd" && break
      fi
    done
    say "done waiting for $what; this one goes on"
  fi
  if [ ! "$file" -ef "/proc/self/fd/$fd" ]; then
    # Taken over while this one waited on it: the file held is no lock any
    # more, and the one that now stands there is taken in its turn.
    exec {fd}<&-
    hold_lock "$@"
    return
  fi
  # The set-up says who holds the lock; a shared holder (a test run) is found
  # by its descriptor.
  local me=${BASHPID:-$$}
  [ "$mode" = -s ] || printf 'pid %s, ./setup.sh of %s, since %s, session %s\n' "$me" "$ROOT" "$(date '+%F %T')" \
    "$(session_of "$me")" | files put "$file.owner" --own-folder 2>/dev/null || true
}
