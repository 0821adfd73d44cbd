// The background mesh of the classic passes as the size maps read it: the
// patch meshes of the previous pass (`BACKTC2D[is].ms2d`), their real
// elements (reference in 1..`ms2d.nsubdomain`) through the global vertex
// numbers `iglops` (1-based, every point but the four box corners at the end
// of `P`), and the patches to skip (`status` not 0).
#ifndef NORVANE_CLASSIC_SIZES_BACKGROUND_H
#define NORVANE_CLASSIC_SIZES_BACKGROUND_H

#include <cstdint>
#include <cstring>

#include "classicmodel/workspace.h"

// The box corners closing the points of every background patch.
constexpr int32_t tvs_box_corners = 4;

enum tvs_element_kind { tvs_element_p1, tvs_element_p2, tvs_element_q1, tvs_element_other };

inline tvs_element_kind tvs_element_of(const char *name)
{
    if (std::strcmp(name, "p1") == 0) return tvs_element_p1;
    if (std::strcmp(name, "p2") == 0) return tvs_element_p2;
    if (std::strcmp(name, "q1.0") == 0 || std::strcmp(name, "q1.1") == 0) return tvs_element_q1;
    return tvs_element_other;
}

inline int32_t tvs_nodes_per_element(tvs_element_kind kind)
{
    return kind == tvs_element_p2 ? 6 : kind == tvs_element_q1 ? 4 : 3;
}

// The global vertex of local point k of a background patch, 0 when none.
inline int32_t tvs_background_vertex(const tsmo_patch &B, int32_t k)
{
    return B.iglops && k >= 1 && k <= B.ms2d.np - tvs_box_corners ? B.iglops[k] : 0;
}

// The real polygon of element e of a background patch through its global
// vertices: a triangle (three distinct vertices) or a quadrangle (four
// distinct consecutive vertices, or the triangle of the three others when
// two consecutive ones coincide).  The vertex count (0: nothing) and the
// vertices into v.
inline int32_t tvs_background_polygon(const tsmo_patch &B, tvs_element_kind kind, int32_t e, int32_t v[4])
{
    const ms &m = B.ms2d;
    if (!m.F || !m.FRef || m.FRef[e] < 1 || m.FRef[e] > m.nsubdomain) return 0;
    const int32_t npe = tvs_nodes_per_element(kind);
    const int32_t corners = kind == tvs_element_q1 ? 4 : 3;
    for (int32_t j = 0; j < corners; ++j) v[j] = tvs_background_vertex(B, m.F[npe * (e - 1) + j]);
    if (corners == 3) return v[0] && v[1] && v[2] && v[0] != v[1] && v[1] != v[2] && v[0] != v[2] ? 3 : 0;
    for (int32_t k = 0; k < 4; ++k)
        if (v[k] == 0) return 0;
    int32_t k = 0;
    while (k < 4 && v[k] != v[(k + 1) % 4]) ++k;
    if (k == 4) {
        for (int32_t a = 0; a < 4; ++a)
            for (int32_t b = a + 1; b < 4; ++b)
                if (v[a] == v[b]) return 0;
        return 4;
    }
    const int32_t t[3] = {v[k], v[(k + 2) % 4], v[(k + 3) % 4]};
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return 0;
    v[0] = t[0], v[1] = t[1], v[2] = t[2];
    return 3;
}

// Calls f(a, b) for every edge of the real elements of the background
// patches that are not skipped ("p2" through its three vertices when
// `with_p2`).  Another element type sets code 4 with `unknown_text`
// ("...'%s'\n") and the other patches are still visited.  False when an
// element type was refused.
template <typename F>
bool tvs_background_edges(tvw *w, bool with_p2, const char *source, const char *unknown_text, F f)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    bool ok = true;
    if (!g.BACKTC2D) return true;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &B = g.BACKTC2D[is];
        if (B.status != 0) continue;
        const tvs_element_kind kind = tvs_element_of(B.ms2d.element);
        if (kind == tvs_element_other || (kind == tvs_element_p2 && !with_p2)) {
            tvw_set_error(w, source, __LINE__, TVW_ERR_DATA, unknown_text, B.ms2d.element);
            ok = false;
            continue;
        }
        for (int32_t e = 1; e <= B.ms2d.ne; ++e) {
            int32_t v[4];
            const int32_t n = tvs_background_polygon(B, kind, e, v);
            for (int32_t j = 0; j < n; ++j) f(v[j], v[(j + 1) % n]);
        }
    }
    return ok;
}

#endif
