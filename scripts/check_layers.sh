#!/usr/bin/env bash
# Checks the layering of the libraries against the table below: each folder
# includes headers only from itself, from include/norvane and from the
# folders it may use, and its CMakeLists.txt links only their libraries.  The
# graph is a DAG, not a chain.  The table is also checked for itself (every
# folder a folder may use comes before it in the reading order), and the
# top-level CMakeLists.txt must add the folders in an order that respects it.
# Folders of the table that do not exist yet are skipped.
#
# Usage: check_layers.sh [ROOT]   (ROOT: the source tree, by default the one
# holding this script).  Prints every include, link or order that breaks the
# table and exits 1 when there is one.
set -euo pipefail
if [ $# -gt 0 ]; then
  cd "$1"
else
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
fi

# The reading order, and what each folder may include and link ("*": every
# folder before it).
order=(suite common postproc decimate cadprep mesh2cad process classicmodel sizing linemesh patchmesh
       domainmesh driver classic session)
declare -A may_use=(
  [suite]=""
  [common]="suite"
  [postproc]="suite common"
  [decimate]="suite common"
  [cadprep]="suite common"
  [mesh2cad]="suite common cadprep"
  [process]="suite common"
  [classicmodel]="suite common process decimate"
  [sizing]="suite common process"
  [linemesh]="suite common process"
  [patchmesh]="suite common process sizing"
  [domainmesh]="suite common process sizing classicmodel"
  [driver]="suite common process sizing linemesh patchmesh domainmesh postproc"
  [classic]="suite common process sizing linemesh classicmodel domainmesh decimate postproc"
  [session]="*"
)

# The folder of a library, or nothing for a library of no folder.
folder_of_library() {
  case "$1" in
    norvane_core) echo suite ;;
    norvane_session | norvane_session_objects | norvane_tarnel) echo session ;;
    norvane_*) local f=${1#norvane_}; [ -n "${may_use[$f]+x}" ] && echo "$f" ;;
  esac
  return 0
}

bad=0
report() {
  echo "$1"
  bad=1
}

# The folders each folder may use, expanded ("*": all before it).
declare -A position allowed
for i in "${!order[@]}"; do position[${order[$i]}]=$i; done
for i in "${!order[@]}"; do
  folder=${order[$i]}
  if [ "${may_use[$folder]}" = "*" ]; then
    allowed[$folder]=" ${order[*]:0:$i} "
  else
    allowed[$folder]=" ${may_use[$folder]} "
    for used in ${may_use[$folder]}; do
      [ "${position[$used]}" -lt "$i" ] || report "table: $folder uses $used, which does not come before it"
    done
  fi
done

for folder in "${order[@]}"; do
  [ -d "$folder" ] || continue
  # Quoted includes with a folder: include/norvane, the folder itself or a
  # folder it may use.
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    [[ "$line" =~ include\ *\"([^\"/]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    case "$target" in norvane | "$folder") continue ;; esac
    [[ "${allowed[$folder]}" == *" $target "* ]] || report "$line"
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include *"[^"/]+/' "$folder" \
             --include='*.h' --include='*.cpp' --include='*.c' || true)
  # Libraries linked: every norvane_ library after the target of each
  # target_link_libraries call.
  [ -f "$folder/CMakeLists.txt" ] || continue
  while IFS= read -r call; do
    for library in $(grep -oE '\bnorvane_[a-z0-9_]+' <<<"$call" | tail -n +2); do
      used=$(folder_of_library "$library")
      if [ -z "$used" ]; then
        report "$folder/CMakeLists.txt: links $library, the library of no folder in the table"
      elif [ "$used" != "$folder" ] && [[ "${allowed[$folder]}" != *" $used "* ]]; then
        report "$folder/CMakeLists.txt: links $library ($used)"
      fi
    done
  done < <(tr '\n' ' ' < "$folder/CMakeLists.txt" | grep -oE 'target_link_libraries\([^)]*\)' || true)
done

# The top-level add_subdirectory order: each folder after those it may use.
if [ -f CMakeLists.txt ]; then
  declare -A added
  while IFS= read -r folder; do
    [ -n "${may_use[$folder]+x}" ] || continue
    for used in ${allowed[$folder]}; do
      [ -d "$used" ] || continue
      [ -n "${added[$used]+x}" ] || report "CMakeLists.txt: $folder is added before $used, which it uses"
    done
    added[$folder]=1
  done < <(grep -oE '^add_subdirectory\([a-z0-9_]+\)' CMakeLists.txt | sed -E 's/add_subdirectory\((.*)\)/\1/')
fi

if [ $bad -ne 0 ]; then
  echo "the lines above break the layering table of scripts/check_layers.sh" >&2
  exit 1
fi
echo "layering ok: ${order[*]}"
