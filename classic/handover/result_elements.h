// The elements of the classic result as the outputs of the classic mesher
// read them: the domain elements of every patch mesh, with the global
// numbers of their vertices, oriented by their patch, and a quadrangle whose
// corners repeat a global number collapsed to a triangle or dropped exactly
// as the mesh statistics count it.  Shared by the surface mesh export, the
// hand-over record and its tag tables.
#ifndef NORVANE_CLASSIC_HANDOVER_RESULT_ELEMENTS_H
#define NORVANE_CLASSIC_HANDOVER_RESULT_ELEMENTS_H

#include <cstdint>
#include <cstring>

#include "classicmodel/workspace.h"

namespace classic_result {

constexpr int32_t box_corners = 4;  // the triangle mesher's box points, last in a patch mesh
constexpr double unset_x = 1e38;    // x of a vertex never placed

enum element_family { family_p1, family_p2, family_quad, family_unknown };

inline element_family family_of(const char *element)
{
    if (!std::strcmp(element, "p1")) return family_p1;
    if (!std::strcmp(element, "p2")) return family_p2;
    if (!std::strcmp(element, "q1.0") || !std::strcmp(element, "q1.1")) return family_quad;
    return family_unknown;
}

inline int32_t nodes_of(element_family f) { return f == family_p1 ? 3 : f == family_p2 ? 6 : 4; }

// One element of the result: its global vertices in output order (already
// oriented), their count (3 a triangle, 4 a quadrangle, 6 a quadratic
// triangle) and, for a triangle of "p1", the local points of its corners in
// the same order (for the normal numbers).
struct element {
    int32_t v[6];
    int32_t local[3];
    int32_t count;
};

inline int32_t global_of(const tsmo_patch &P, int32_t p)
{
    return P.iglops && p >= 1 && p <= P.ms2d.np - box_corners ? P.iglops[p] : 0;
}

inline bool distinct3(int32_t a, int32_t b, int32_t c) { return a != b && b != c && c != a; }

// The element e (1-based) of patch P read as family f; false when it is not
// written (not a domain element, or collapsed to fewer than three points).
inline bool read_element(const tsmo_patch &P, element_family f, bool reversed, int32_t e, element *out)
{
    const ms &M = P.ms2d;
    if (!M.F || !M.FRef || M.FRef[e] < 1 || M.FRef[e] > M.nsubdomain) return false;
    const int32_t *F = M.F + static_cast<int64_t>(nodes_of(f)) * (e - 1);
    if (f == family_p1 || f == family_p2) {
        const int32_t g0 = global_of(P, F[0]), g1 = global_of(P, F[1]), g2 = global_of(P, F[2]);
        if (!distinct3(g0, g1, g2)) return false;
        if (f == family_p1) {
            const int32_t l[3] = {reversed ? F[2] : F[0], F[1], reversed ? F[0] : F[2]};
            out->count = 3;
            for (int k = 0; k < 3; ++k) out->local[k] = l[k], out->v[k] = global_of(P, l[k]);
            return true;
        }
        int32_t g[6];
        for (int k = 0; k < 6; ++k) g[k] = global_of(P, F[k]);
        const int order[6] = {0, 1, 2, 3, 4, 5}, back[6] = {2, 1, 0, 4, 3, 5};
        out->count = 6;
        for (int k = 0; k < 6; ++k) out->v[k] = g[reversed ? back[k] : order[k]];
        return true;
    }
    const int32_t g[4] = {global_of(P, F[0]), global_of(P, F[1]), global_of(P, F[2]), global_of(P, F[3])};
    int32_t first = -1;  // start of the collapsed triangle, -1 a quadrangle
    int32_t repeated = 0;
    if (g[0] != g[1] && g[1] != g[2] && g[2] != g[3] && g[3] != g[0]) {
        first = -1;
    } else if (g[2] == g[3]) {
        first = 3, repeated = g[2];
    } else if (g[3] == g[0]) {
        first = 0, repeated = g[3];
    } else if (g[0] == g[1]) {
        first = 1, repeated = g[0];
    } else {
        first = 2, repeated = g[1];
    }
    if (first < 0 || repeated == 0) {
        out->count = 4;
        for (int k = 0; k < 4; ++k) out->v[k] = g[reversed ? 3 - k : k];
        return true;
    }
    const int32_t t[3] = {g[first], g[(first + 1) % 4], g[(first + 2) % 4]};
    if (!distinct3(t[0], t[1], t[2])) return false;
    out->count = 3;
    for (int k = 0; k < 3; ++k) out->v[k] = t[reversed ? 2 - k : k], out->local[k] = 0;
    return true;
}

// The face table entry of patch is (`renums`, or the patch's `refs`).
inline int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

}  // namespace classic_result

#endif
