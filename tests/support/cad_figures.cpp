/*
 * Condenses a CAD model into a few figures for tests and gives them a look into a session's
 * preprocessing results. The edges of all faces are first gathered by id, then each id is
 * classified by how many times faces refer to it.
 */
#include "support/cad_figures.h"

#include <algorithm>
#include <vector>

#include "session/session_internal.h"

namespace nvtest {

cad_figures figures_of(norvane_cad *cad)
{
    cad_figures out;
    if (!cad) return out;
    norvane_cad_get_face_count(cad, &out.faces);
    norvane_cad_get_vertex_count(cad, &out.vertices);
    // One record per edge id. Both flags start true and are and-ed over the handles, so a single
    // handle that disagrees clears them.
    struct use {
        int32_t handles = 0;
        bool degenerated = true;
        bool internal = true;
        int32_t points = 0;
    };
    std::map<int32_t, use> uses;
    for (int32_t f = 1; f <= out.faces; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edge_count = 0;
        // A face or edge that cannot be read is skipped, not reported, so the figures cover only
        // what was readable.
        if (norvane_cad_get_face(cad, f, &face) != 0 || norvane_cad_face_get_edge_count(face, &edge_count) != 0)
            continue;
        for (int32_t e = 1; e <= edge_count; ++e) {
            norvane_cad_edge *edge = nullptr;
            int32_t id = 0, degenerated = 0;
            if (norvane_cad_face_get_edge(face, e, &edge) != 0 || norvane_cad_edge_get_id(edge, &id) != 0) continue;
            norvane_cad_edge_get_degenerated(edge, &degenerated);
            use &u = uses[id];
            // Only the first handle supplies the point count, so an edge shared by two faces does
            // not count its points twice.
            if (u.handles++ == 0) {
                int32_t count = 0;
                const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
                if (norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz) == 0) u.points = count;
            }
            int32_t internal = 0;
            norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
            u.degenerated = u.degenerated && degenerated == 1;
            u.internal = u.internal && internal != 0;
        }
    }
    out.edge_ids = static_cast<int32_t>(uses.size());
    int64_t points = 0;
    int32_t counted = 0;
    for (const auto &entry : uses) {
        const use &u = entry.second;
        // Degenerated ids are left out of the use classes and of the point statistics.
        if (u.degenerated) {
            ++out.degenerated_ids;
            continue;
        }
        if (u.handles == 1) {
            ++out.free_curves;
            out.internal_curves += u.internal;
        }
        else if (u.handles == 2) ++out.used_twice;
        else ++out.nonmanifold_curves;
        points += u.points;
        ++counted;
        out.points_max = std::max(out.points_max, u.points);
    }
    // Two curves with 5 and 8 points give a mean of 6.5 and a maximum of 8; with no curve counted
    // the mean is 0.
    out.points_mean = counted > 0 ? double(points) / counted : 0.0;
    return out;
}

norvane_cad *preprocessed_cad(norvane_tarnel_session *session)
{
    // Null as long as the session still works on the host's own CAD, so a non-null result is a
    // different model from the host's.
    if (!session || !session->host_cad || session->cad == session->host_cad) return nullptr;
    return session->cad;
}

double preprocessing_seconds(norvane_tarnel_session *session)
{
    return session ? session->stage_times.preprocess : 0.0;
}

}  // namespace nvtest
