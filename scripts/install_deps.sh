#!/usr/bin/env bash
# Installs, with apt-get, the build tools and libraries that this machine
# lacks.  Does nothing when everything is present.  Without root, missing
# build tools are an error; missing optional libraries are only reported.
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)

# Open CASCADE, for the CAD-file example host (examples/cad_mesh, built only
# when it is found); its CMake package links libtbb.so, which only libtbb-dev
# installs.
optional=()
[ -f /usr/include/opencascade/STEPControl_Reader.hxx ] || optional+=(libocct-data-exchange-dev)
[ -f /usr/include/opencascade/BRepAlgoAPI_Fuse.hxx ] || optional+=(libocct-modeling-algorithms-dev)
[ -f /usr/include/opencascade/Geom_Surface.hxx ] || optional+=(libocct-modeling-data-dev)
[ -f /usr/include/opencascade/Standard.hxx ] || optional+=(libocct-foundation-dev)
compgen -G "/usr/lib/*/libtbb.so" >/dev/null || compgen -G "/usr/lib/libtbb.so" >/dev/null || optional+=(libtbb-dev)

if [ "${#missing[@]}" -eq 0 ] && [ "${#optional[@]}" -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  if [ "${#optional[@]}" -gt 0 ]; then
    echo "not installed: ${optional[*]} (the cad_mesh example is built with them)" >&2
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "missing build tools: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  exit 0
fi
echo "installing: ${missing[*]} ${optional[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" "${optional[@]}"
