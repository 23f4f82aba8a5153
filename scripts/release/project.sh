# The project's version and copyright as the top CMakeLists.txt gives them,
# the one place they are written. Sourced by the release scripts.
project_version() {
  sed -n 's/^project(Murmelo VERSION \([0-9][0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"
}
project_copyright() {
  sed -n 's/^set(MURMELO_COPYRIGHT "\(.*\)")$/\1/p' "$1/CMakeLists.txt"
}
