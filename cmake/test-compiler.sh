#!/bin/sh
# Compiler launcher for the units that compile with PEMVO_TEST_CXX in a GCC
# build (cmake/pemvo.cmake): runs the command with that compiler in place of
# the build's.
#   test-compiler.sh <compiler> <the build's compiler> <its arguments...>
# GCC's own warning options are left to the other compiler to ignore, and it
# keeps the rules the clang builds keep (CMakeLists.txt). -pthread on every
# unit: some packages' flags add it to a few units only, and clang takes a
# precompiled header only into units that agree with it on that.
compiler=$1
shift 2
# A precompiled header is made afresh: one left at its path by the other
# compiler would be read as the header's input and refused.
previous=
for arg in "$@"; do
  if [ "$previous" = -o ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
  fi
  previous=$arg
done
exec "$compiler" -Wno-unknown-warning-option -Wno-missing-braces -pthread "$@"
