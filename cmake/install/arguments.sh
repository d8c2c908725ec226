# take_arguments NAME USAGE ALLOWED [ARGUMENT...]: the one argument ALLOWED
# (none when empty) or no argument goes on; --help and -h print USAGE and
# end with 0; anything else is refused by name with USAGE on standard error
# and exit 2, before the script changes anything.
take_arguments() {
  name=$1 usage=$2 allowed=$3
  shift 3
  case $# in
    0) return 0 ;;
    1) case $1 in
         -h|--help) printf '%s\n' "$usage"; exit 0 ;;
       esac
       if [ -n "$allowed" ] && [ "$1" = "$allowed" ]; then return 0; fi
       printf "%s: unknown option or command '%s'\n%s\n" "$name" "$1" "$usage" >&2
       exit 2 ;;
    *) printf "%s: unknown arguments '%s'\n%s\n" "$name" "$*" "$usage" >&2
       exit 2 ;;
  esac
}
