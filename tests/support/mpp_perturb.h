// The perturbations of the optimisation figures and benchmarks, made with
// the library's own checks so that the mesh stays valid: every vertex that
// lies inside one face moves in uv by up to 0.3 of its shortest uv side when
// the uv move check accepts it (its point then on the surface); then about
// 40 % of the triangles flip one side, chosen at random, when the flip keeps
// the uv triangles oriented, whatever the quality.  Deterministic for a
// seed.
#ifndef NORVANE_TESTS_SUPPORT_MPP_PERTURB_H
#define NORVANE_TESTS_SUPPORT_MPP_PERTURB_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/multimap.h"
#include "common/random.h"
#include "norvane/cad.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_relocate.h"
#include "postproc/mpp_swap.h"

namespace nvtest {

// The shortest uv distance from a face vertex to the corners of its ball.
inline double shortest_uv_side(const mpp_context *ctx, uint32_t v, const double uv[2])
{
    double shortest = 1e300;
    mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (el.location_count < 1) return false;
        const mpp_element_location &l = ctx->element_locations[el.locations[0]];
        for (int k = 0; k < 3; ++k) {
            const double *c = ctx->vertex_locations[l.corner_locations[k]].params;
            const double d = std::hypot(c[0] - uv[0], c[1] - uv[1]);
            if (d > 0.0) shortest = std::min(shortest, d);
        }
        return false;
    });
    return shortest;
}

// 0, or the first failing status of a check or a flip.
inline int mpp_perturb(mpp_context *ctx, uint32_t seed)
{
    nv_rand r;
    nv_rand_seed(&r, seed);
    auto uniform = [&]() { return static_cast<double>(nv_rand_next(&r)) / NV_RAND_MAX; };
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        mpp_vertex &v = ctx->vertices[i];
        if (!mpp_vertex_live(v) || v.location_count != 1) continue;
        mpp_vertex_location &loc = ctx->vertex_locations[v.locations[0]];
        if (loc.kind != MPP_LOCATION_FACE) continue;
        const uint32_t id = static_cast<uint32_t>(i + 1);
        const double reach = 0.6 * shortest_uv_side(ctx, id, loc.params);
        const double uv[2] = {loc.params[0] + reach * (uniform() - 0.5), loc.params[1] + reach * (uniform() - 0.5)};
        int valid = 0;
        if (const int status = mpp_check_uv_move(ctx, id, uv, &valid)) return status;
        double xyz[3];
        if (!valid || norvane_cad_face_surface(static_cast<norvane_cad_face *>(loc.entity), uv, xyz, nullptr, nullptr,
                                               nullptr, nullptr, nullptr) != 0)
            continue;
        loc.params[0] = uv[0], loc.params[1] = uv[1];
        std::copy(xyz, xyz + 3, v.xyz);
        mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(id), [&](int32_t e) {
            mpp_element_quality(ctx, static_cast<uint32_t>(e));
            return false;
        });
    }
    const uint32_t swaps = ctx->swap_count;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        if (uniform() > 0.4) continue;
        int32_t swapped = 0;
        const int32_t side = 1 + nv_rand_next(&r) % 3;
        if (const int status = mpp_try_swap_edge(ctx, static_cast<uint32_t>(i + 1), side, 0, 2.0, 2.0, 0.0, 0.0, 0, 0.0,
                                                 nullptr, &swapped, 0))
            return status;
    }
    ctx->swap_count = swaps;
    return 0;
}

}  // namespace nvtest

#endif
