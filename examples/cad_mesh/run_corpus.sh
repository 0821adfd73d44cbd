#!/usr/bin/env bash
# A regression corpus of real CAD files, run by hand (not in CI): the STEP and
# IGES files of Debian's freecad-common package, each meshed by cad_mesh at 1%
# of its diagonal on 4 threads, summarised as one Markdown table on the
# standard output.  With --gmsh, Gmsh (Debian's python3-gmsh) meshes the same
# files at the same absolute size for comparison.
#
#   examples/cad_mesh/run_corpus.sh WORKDIR [--gmsh] [name=value ...]
#
# Everything (the package, its files, the meshes and reports) is written under
# WORKDIR.  The name=value pairs go to cad_mesh (process_3d_topology=yes, ...).
# CAD_MESH names another cad_mesh binary, PYTHON the Python that has gmsh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 WORKDIR [--gmsh] [name=value ...]" >&2; exit 2; }
work="$(mkdir -p "$1" && cd "$1" && pwd)"
shift
gmsh=0
if [ "${1:-}" = --gmsh ]; then gmsh=1; shift; fi
host="${CAD_MESH:-$root/build/release/examples/cad_mesh/cad_mesh}"
[ -x "$host" ] || { echo "no $host: build the release tree first (or set CAD_MESH)" >&2; exit 1; }

cd "$work"
if ! ls freecad-common_*.deb >/dev/null 2>&1; then apt-get download freecad-common >/dev/null; fi
[ -d files ] || dpkg-deb -x freecad-common_*.deb files
mkdir -p out

# The number that ends (lead: starts) the first match of pattern $2 in file $1, or "-".
field() { grep -oE "$2" "$1" | head -1 | grep -oE '[0-9.e+-]+$' || echo -; }
lead() { grep -oE "$2" "$1" | head -1 | grep -oE '^[0-9]+' || echo 0; }

echo "| file | faces | free edges | status | triangles | open / non-manifold sides | q min / mean | time s$([ $gmsh = 1 ] && echo ' | Gmsh: triangles | Gmsh: open / non-manifold | Gmsh: q min / mean | Gmsh: time s') |"
echo "|---|---|---|---|---|---|---|---$([ $gmsh = 1 ] && echo '|---|---|---|---')|"
find files \( -iname '*.step' -o -iname '*.stp' -o -iname '*.iges' -o -iname '*.igs' \) -print | sort | while read -r f; do
  b="$(basename "$f")"
  report="out/$b.txt"
  timeout 600 "$host" "$f" 1% "out/$b.mesh" 4 "$@" >"$report" 2>&1 || true
  row="| $b | $(field "$report" 'model: [0-9]+') | $(lead "$report" '[0-9]+ edges bound a single')"
  row="$row | $(field "$report" 'status -?[0-9]+') | $(field "$report" 'triangles [0-9]+')"
  row="$row | $(field "$report" 'open sides [0-9]+') / $(field "$report" 'non-manifold sides [0-9]+')"
  row="$row | $(field "$report" 'quality min [0-9.]+') / $(field "$report" 'mean [0-9.]+') | $(field "$report" 'time [0-9.]+')"
  if [ $gmsh = 1 ]; then
    size="$(field "$report" 'size [0-9.e+-]+')"
    g="$(timeout 600 "${PYTHON:-python3}" "$here/corpus_gmsh.py" "$f" "$size" 2>/dev/null | tail -1 || true)"
    if [[ "$g" =~ ^[0-9]+\ [0-9]+\ [0-9]+\ [0-9.]+\ [0-9.]+\ [0-9.]+$ ]]; then
      read -r tri open nonmanifold qmin qmean seconds <<<"$g"
      row="$row | $tri | $open / $nonmanifold | $qmin / $qmean | $seconds"
    else
      row="$row | failed | - | - | -"
    fi
  fi
  echo "$row |"
done
