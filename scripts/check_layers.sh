#!/usr/bin/env bash
# Checks the layering of the libraries: a folder includes headers only from
# itself and from the folders before it in this list (and the public headers
# of include/norvane), and its CMakeLists.txt links no library of a folder
# after it.  Prints every include or link that runs up the layers and exits 1
# when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

layers=(suite common decimate process sizing linemesh patchmesh driver postproc cadprep mesh2cad session)

bad=0
for i in "${!layers[@]}"; do
  folder=${layers[$i]}
  [ -d "$folder" ] || continue
  above=("${layers[@]:$((i + 1))}")
  [ ${#above[@]} -gt 0 ] || continue
  pattern="#include *\"($(IFS='|'; echo "${above[*]}"))/"
  if hits=$(grep -rnE "$pattern" "$folder" --include='*.h' --include='*.cpp' --include='*.c'); then
    echo "$hits"
    bad=1
  fi
  # Libraries of the folders above: norvane_<folder> (the session folder also
  # builds norvane_tarnel).
  libraries=()
  for f in "${above[@]}"; do libraries+=("norvane_$f"); done
  [[ " ${above[*]} " == *" session "* ]] && libraries+=(norvane_tarnel)
  link="target_link_libraries\\([^)]*\\b($(IFS='|'; echo "${libraries[*]}"))\\b"
  if [ -f "$folder/CMakeLists.txt" ] && hits=$(tr '\n' ' ' < "$folder/CMakeLists.txt" | grep -oE "$link"); then
    echo "$folder/CMakeLists.txt: $hits"
    bad=1
  fi
done
if [ $bad -ne 0 ]; then
  echo "includes above run up the layers (${layers[*]})" >&2
  exit 1
fi
echo "layering ok: ${layers[*]}"
