#!/usr/bin/env bash
# Shows that scripts/check_layers.sh fails on a tree that breaks its table:
# on a copy of the libraries' sources and CMake files in WORKDIR (the source
# tree itself is never touched), the check passes as the copy is, then fails
# for each of a bad include, a bad link, a bad include of a folder that does
# not exist in the tree yet, and a top-level order that adds a folder before
# one it uses.  Each case undoes its change before the next.
#
# Usage: test_check_layers.sh WORKDIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WORKDIR" >&2; exit 2; }
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check="$source_root/scripts/check_layers.sh"
copy="$1/tree"
rm -rf "$copy"
mkdir -p "$copy"
trap 'rm -rf "$copy"' EXIT

cp "$source_root/CMakeLists.txt" "$copy/"
for folder in suite common postproc decimate cadprep mesh2cad process classicmodel sizing linemesh patchmesh \
              domainmesh driver classic session; do
  [ -d "$source_root/$folder" ] || continue
  (cd "$source_root" && find "$folder" \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name CMakeLists.txt \) \
     -print0 | xargs -0 cp --parents -t "$copy")
done

failures=0
expect() {  # expect pass|fail NAME: runs the check on the copy
  local want=$1 name=$2 output status=0
  output=$("$check" "$copy" 2>&1) || status=$?
  if { [ "$want" = pass ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -ne 1 ]; }; then
    echo "FAILED: $name: expected the check to $want, it exited $status"
    echo "$output"
    failures=1
  else
    echo "ok: $name"
  fi
}

expect pass "the copy as it is"

# An include that runs up the layers, added to a header of common/.
target="$copy/common/vec3.h"
cp "$target" "$target.orig"
printf '#include "process/process.h"\n' >> "$target"
expect fail "common/ including process/"
mv "$target.orig" "$target"

# A sideways include between folders of the DAG: sizing/ may not use linemesh/.
target=$(ls "$copy"/sizing/*.cpp | head -n 1)
cp "$target" "$target.orig"
printf '#include "linemesh/dcm.h"\n' >> "$target"
expect fail "sizing/ including linemesh/"
mv "$target.orig" "$target"

# A link that runs up the layers.
target="$copy/process/CMakeLists.txt"
cp "$target" "$target.orig"
printf 'target_link_libraries(norvane_process PUBLIC norvane_driver)\n' >> "$target"
expect fail "process/ linking norvane_driver"
mv "$target.orig" "$target"

# A folder of the table that the tree does not have yet is checked once it
# exists: domainmesh/ may not use the classic mesher.
if [ ! -d "$copy/domainmesh" ]; then
  mkdir "$copy/domainmesh"
  printf '#include "classic/classic.h"\n' > "$copy/domainmesh/bad.cpp"
  expect fail "a new domainmesh/ including classic/"
  rm -rf "$copy/domainmesh"
fi

# A top-level order that adds a folder before one it uses.
target="$copy/CMakeLists.txt"
cp "$target" "$target.orig"
sed -i -E '/^add_subdirectory\(common\)/d' "$target"
printf 'add_subdirectory(common)\n' >> "$target"
expect fail "common/ added after the folders that use it"
mv "$target.orig" "$target"

expect pass "the copy restored"
exit $failures
