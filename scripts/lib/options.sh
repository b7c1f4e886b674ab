# Sourced by the scripts in scripts/, after they set `root` to the top of the
# clone: answers --help with the script's usage on standard output and
# --version with its name and the project's version, each with exit 0. Like
# kvzbatch, a script takes them as options only as its first argument.
#
# usage: kvz_standard_options "USAGE TEXT" "$@"

# The version is the one in project(VERSION) of CMakeLists.txt.
kvz_project_version() {
  sed -n 's/^project(kvzbatch VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt"
}

kvz_standard_options() {
  local usage=$1
  shift
  case "${1:-}" in
    --help)
      printf '%s\n' "$usage"
      exit 0
      ;;
    --version)
      echo "$(basename "$0") (kvzbatch) $(kvz_project_version)"
      exit 0
      ;;
  esac
}
