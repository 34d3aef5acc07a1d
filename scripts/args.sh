# The arguments of the scripts, sourced by each before it does anything else.
#
# script_help USAGE: the usage line USAGE, then what the comment at the head
# of the sourcing script says (from its second line to the first line that
# is no comment), on standard output.
# no_arguments SAY USAGE "$@": for a script that takes no arguments: -h or
# --help prints its help and exits 0; any other argument is refused, naming
# it, with status 2. Either way nothing else is done.
script_help() {
  local line src
  for src in "${BASH_SOURCE[@]}"; do [ "$src" -ef "${BASH_SOURCE[0]}" ] || break; done
  echo "usage: $1"
  while IFS= read -r line; do
    case "$line" in
      '#!'*) ;;
      '#'*) line=${line#\#}; echo "${line# }" ;;
      *) break ;;
    esac
  done <"$src"
}

no_arguments() {
  local say=$1 usage=$2
  shift 2
  [ $# -gt 0 ] || return 0
  case "$1" in
    -h|--help) script_help "$usage"; exit 0 ;;
  esac
  printf '%s error: unknown argument %s: %s takes no arguments (%s --help says what it does)\n' "$say" "$1" \
    "$usage" "$usage" >&2
  exit 2
}

# setting_one_of SAY NAME 'A|B|C': the environment's setting NAME, when set
# and not empty, is one of A, B, C as written; another value is refused,
# naming the setting, the value and the values taken, with status 2, before
# anything is done. (qelv/api/settings_table.py holds the same values.)
setting_one_of() {
  local say=$1 name=$2 values=$3 value
  value=${!name:-}
  [ -n "$value" ] || return 0
  case "|$values|" in
    *"|$value|"*) return 0 ;;
  esac
  printf '%s error: %s=%s is not a setting it takes: %s takes %s\n' "$say" "$name" "$value" "$name" "$values" >&2
  exit 2
}

# setting_count SAY NAME MOST: the environment's setting NAME, when set and
# not empty, is a whole number from 1 to MOST, in digits; another value is
# refused as setting_one_of refuses one.
setting_count() {
  local say=$1 name=$2 most=$3 value digits
  value=${!name:-}
  [ -n "$value" ] || return 0
  digits=${value#"${value%%[!0]*}"}
  case "$value" in
    *[!0-9]*) ;;
    *) [ "${#digits}" -le 9 ] && [ "$((10#$value))" -gt 0 ] && [ "$((10#$value))" -le "$most" ] && return 0 ;;
  esac
  printf '%s error: %s=%s is not a setting it takes: %s takes a whole number from 1 to %s\n' "$say" "$name" \
    "$value" "$name" "$most" >&2
  exit 2
}
