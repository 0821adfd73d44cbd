// Given discretizations on the analytic test models (see models.h).
#include <vector>

#include "norvane/dcad.h"
#include "support/models.h"

namespace nvtest {

// Builds a discretization in which model edges 1 to 3, and the first wire if there is one, carry
// vertex_count given points each. An edge is sampled through all the handles edge_handles returns
// for its id, and each handle gets its own samples. The flag ok is tested before every further
// step, so the first failing call ends the work and the partial object is deleted. The result is
// null for a null cad, for fewer than two vertices or after a failure; otherwise it belongs to the
// caller.
norvane_dcad *make_discretized(norvane_cad *cad, int32_t vertex_count)
{
    if (!cad || vertex_count < 2) return nullptr;
    norvane_dcad *dcad = norvane_dcad_new(cad);
    if (!dcad) return nullptr;
    bool ok = true;
    struct given {
        int32_t id, properties;
    };
    // The rows differ in their ghost ends: edge 1 has a ghost start, edge 2 a ghost end and edge 3
    // neither.
    const given edges[3] = {{1, NORVANE_DCAD_PROPERTY_REQUIRED | NORVANE_DCAD_PROPERTY_START_GHOST},
                            {2, NORVANE_DCAD_PROPERTY_REQUIRED | NORVANE_DCAD_PROPERTY_END_GHOST},
                            {3, NORVANE_DCAD_PROPERTY_REQUIRED}};
    for (const given &g : edges) {
        if (!ok) break;
        const std::vector<handle_ref> handles = edge_handles(cad, g.id);
        // A model without this edge id is no failure: ok stays true and the next row is tried. The
        // test also guards handles.front() below.
        if (handles.empty()) continue;
        double tmin = 0, tmax = 0;
        std::vector<edge_samples> samples;
        ok = norvane_cad_edge_get_range(handles.front().edge, &tmin, &tmax) == 0 &&
             sample_edge(handles, sample_parameters(tmin, tmax, vertex_count, true), &samples);
        for (size_t h = 0; ok && h < handles.size(); ++h) {
            norvane_dcad_edge_discretization *d = nullptr;
            int32_t start = 0, end = 0;
            ok = norvane_dcad_get_edge_discretization(dcad, handles[h].edge, &d) == 0 &&
                 norvane_cad_edge_get_extremities(handles[h].edge, &start, &end) == 0 &&
                 norvane_dcad_edge_discretization_set_vertex_count(d, vertex_count) == 0 &&
                 norvane_dcad_edge_discretization_set_property(d, g.properties) == 0;
            for (int32_t k = 0; ok && k < vertex_count; ++k) {
                const size_t i = static_cast<size_t>(k);
                // End points take the ids of the edge's extremities as tags, inner points the
                // edge's own id. With vertex_count 4, k = 0 gets start, 1 and 2 get g.id, and 3
                // gets end.
                const int32_t tag = k == 0 ? start : (k == vertex_count - 1 ? end : g.id);
                // Vertices are numbered from 1 in the discretization but from 0 in the samples,
                // which pack two uv and three xyz values per point: k = 2 sets vertex 3 from uv[4]
                // and xyz[6].
                ok = norvane_dcad_edge_discretization_set_vertex_coordinates(d, k + 1, samples[h].t[i],
                                                                             &samples[h].uv[2 * i],
                                                                             &samples[h].xyz[3 * i]) == 0 &&
                     norvane_dcad_edge_discretization_set_vertex_tag(d, k + 1, tag) == 0;
            }
        }
    }
    int32_t wire_count = 0;
    if (ok) ok = norvane_cad_get_wire_count(cad, &wire_count) == 0;
    // Only wire 1 is given points; a model without wires skips the block and still succeeds.
    if (ok && wire_count > 0) {
        norvane_cad_wire *wire = nullptr;
        norvane_dcad_wire_discretization *d = nullptr;
        double tmin = 0, tmax = 0;
        int32_t id = 0, start = 0, end = 0;
        ok = norvane_cad_get_wire(cad, 1, &wire) == 0 && norvane_cad_wire_get_range(wire, &tmin, &tmax) == 0 &&
             norvane_cad_wire_get_id(wire, &id) == 0 && norvane_cad_wire_get_extremities(wire, &start, &end) == 0 &&
             norvane_dcad_get_wire_discretization(dcad, wire, &d) == 0 &&
             norvane_dcad_wire_discretization_set_vertex_count(d, vertex_count) == 0 &&
             norvane_dcad_wire_discretization_set_property(d, NORVANE_DCAD_PROPERTY_REQUIRED |
                                                                  NORVANE_DCAD_PROPERTY_START_GHOST |
                                                                  NORVANE_DCAD_PROPERTY_END_GHOST) == 0;
        // This runs even when a call above failed, but the loop below then does nothing because ok
        // is false.
        const std::vector<double> t = sample_parameters(tmin, tmax, vertex_count, true);
        for (int32_t k = 0; ok && k < vertex_count; ++k) {
            double xyz[3];
            const int32_t tag = k == 0 ? start : (k == vertex_count - 1 ? end : id);
            ok = norvane_cad_wire_curve(wire, t[static_cast<size_t>(k)], xyz, nullptr, nullptr) == 0 &&
                 norvane_dcad_wire_discretization_set_vertex_coordinates(d, k + 1, t[static_cast<size_t>(k)], xyz) ==
                     0 &&
                 norvane_dcad_wire_discretization_set_vertex_tag(d, k + 1, tag) == 0;
        }
    }
    if (!ok) {
        norvane_dcad_delete(dcad);
        return nullptr;
    }
    return dcad;
}

}  // namespace nvtest
