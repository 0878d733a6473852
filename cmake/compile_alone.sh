#!/bin/sh
# The compiler and linker launcher of the compile check
# (-DTAVRO_COMPILE_CHECK=ON). A compile runs the compiler's front end alone
# on its one file; a link links nothing. Each writes an empty output so
# that the build tool takes the step as done. The sanitised build compiles
# most files in groups, where a neighbour's include can hide a missing one.
out=""
src=""
prev=""
for arg in "$@"; do
  case "$prev" in
    -o) out="$arg" ;;
    -c) src="$arg" ;;
  esac
  prev="$arg"
done
if [ -z "$out" ]; then
  echo "compile check: no output named in: $*" >&2
  exit 1
fi
if [ -z "$src" ]; then
  : >"$out"
elif "$@" -fsyntax-only; then
  : >"$out"
else
  echo "compile check: $src does not compile by itself" >&2
  exit 1
fi
