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
