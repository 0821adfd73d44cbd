// The surface meshes of the mesh-to-CAD benchmarks: built once per shape and
// size through the public mesh API, with a pre-processor session on their
// context, and kept for the whole run.
#ifndef NORVANE_BENCH_MESH2CAD_BENCH_H
#define NORVANE_BENCH_MESH2CAD_BENCH_H

#include <cstdint>
#include <map>
#include <utility>

#include "cadprep/velkor.h"
#include "norvane/context.h"
#include "support/surface_meshes.h"

struct mesh2cad_bench_input {
    norvane_context *context = nullptr;
    velkor_session *session = nullptr;
    norvane_mesh *mesh = nullptr;
    int32_t triangles = 0;
};

// The mesh of make(kind, size) (a surface_mesh), built at the first call.
template <class Make>
mesh2cad_bench_input &mesh2cad_bench_mesh(int kind, int size, Make make)
{
    static std::map<std::pair<int, int>, mesh2cad_bench_input> built;
    mesh2cad_bench_input &in = built[{kind, size}];
    if (!in.context) {
        in.context = norvane_context_new();
        in.session = velkor_session_new(in.context);
        in.session->options.verbosity = 0;
        const nvtest::surface_mesh t = make(kind, size);
        in.mesh = nvtest::build_mesh(in.context, t);
        in.triangles = static_cast<int32_t>(t.triangles.size());
    }
    return in;
}

#endif
