// The host's names of the mesher's CAD entities (process_names.h).
#include "process/process_names.h"

#include <cstdio>

#include "norvane/cad.h"

namespace {

// Turns entities of the working CAD model into message text in two steps: the id functions look
// for the host's id, and the name functions format it or fall back to where the entity came from.
// While the preprocessed flag is clear, the stored ids are returned as they are. Otherwise each
// lookup asks the CAD library for the original geometry and gives 0 on a failed call, a null
// original or an original equal to the entity itself. That 0 selects the fallback wording.
bool preprocessed(const tarnel_process_cad *model) { return (model->flags & PROCESS_CAD_PREPROCESSED) != 0; }

// Reads from_id only when host_id is 0, and made_on only when from_id is nonzero, so faces and
// wires can pass an empty string. For example, 0, "face" and 7 give "made by the pre-processor on
// the face with id 7".
process_name named(int32_t host_id, const char *made_on, int32_t from_id)
{
    process_name name;
    if (host_id != 0)
        std::snprintf(name.text, sizeof name.text, "with id %d", host_id);
    else if (from_id != 0)
        std::snprintf(name.text, sizeof name.text, "made by the pre-processor on the %s with id %d", made_on, from_id);
    else
        std::snprintf(name.text, sizeof name.text, "made by the pre-processor");
    return name;
}

}  // namespace

int32_t process_host_face_id(const tarnel_process_cad *model, const process_face *face)
{
    if (!preprocessed(model)) return face->id;
    // The query takes a parameter point and returns a position, but only the face it finds is
    // used.
    const double uv[2] = {0.0, 0.0};
    double at[2];
    norvane_cad_face *original = nullptr;
    int32_t id = 0;
    if (norvane_cad_face_get_original_geometry(face->face, uv, &original, at) != 0 || !original ||
        original == face->face || norvane_cad_face_get_id(original, &id) != 0)
        return 0;
    return id;
}

int32_t process_host_edge_id(const tarnel_process_cad *model, const process_face_edge *edge)
{
    if (!preprocessed(model)) return edge->id;
    // The host edge at the middle support vertex: a merged edge stands for
    // several, any of which names it.
    const double t = edge->support_t ? edge->support_t[edge->support_count / 2] : 0.0;
    norvane_cad_edge *original = nullptr;
    double at = 0.0, range[2];
    int32_t id = 0;
    if (norvane_cad_edge_get_original_geometry(edge->edge, t, &original, &at, range) != 0 || !original ||
        original == edge->edge || norvane_cad_edge_get_id(original, &id) != 0)
        return 0;
    return id;
}

int32_t process_host_point_id(const tarnel_process_cad *model, int32_t point_id)
{
    if (!preprocessed(model)) return point_id;
    norvane_cad_vertex *vertex = nullptr, *original = nullptr;
    int32_t id = 0;
    if (norvane_cad_get_vertex(model->cad, point_id, &vertex) != 0 || !vertex ||
        norvane_cad_vertex_get_original_geometry(vertex, &original) != 0 || !original || original == vertex ||
        norvane_cad_vertex_get_id(original, &id) != 0)
        return 0;
    return id;
}

int32_t process_host_wire_id(const tarnel_process_cad *model, const process_wire *wire)
{
    if (!preprocessed(model)) return wire->id;
    // Samples the wire at its middle support value, index 2 of 5, or at 0.0 without a support
    // array.
    const double t = wire->support_t ? wire->support_t[wire->support_count / 2] : 0.0;
    norvane_cad_wire *original = nullptr;
    double at = 0.0, range[2];
    int32_t id = 0;
    if (norvane_cad_wire_get_original_geometry(wire->wire, t, &original, &at, range) != 0 || !original ||
        original == wire->wire || norvane_cad_wire_get_id(original, &id) != 0)
        return 0;
    return id;
}

process_name process_wire_name(const tarnel_process_cad *model, const process_wire *wire)
{
    return named(process_host_wire_id(model, wire), "", 0);
}

process_name process_face_name(const tarnel_process_cad *model, const process_face *face)
{
    return named(process_host_face_id(model, face), "", 0);
}

process_name process_edge_name(const tarnel_process_cad *model, const process_face_edge *edge)
{
    const int32_t id = process_host_edge_id(model, edge);
    // The face is looked up only when the edge has no host id; an edge without a face passes 0 and
    // gets the short wording.
    return named(id, "face", id || !edge->face ? 0 : process_host_face_id(model, edge->face));
}

process_name process_point_name(const tarnel_process_cad *model, int32_t point_id)
{
    const int32_t id = process_host_point_id(model, point_id);
    int32_t from = 0;
    // Runs only for a point without a host id. A matching edge whose own id is 0 leaves from at 0,
    // so the scan goes on to later edges and faces.
    for (int32_t f = 0; id == 0 && from == 0 && f < model->face_count; ++f) {
        const process_face *face = model->faces[f];
        for (int32_t p = 0; from == 0 && p < face->edge_count; ++p) {
            const process_face_edge *edge = face->edges[p];
            if (edge->extremities[0] == point_id || edge->extremities[1] == point_id)
                from = process_host_edge_id(model, edge);
        }
    }
    return named(id, "edge", from);
}

process_name_pair process_edge_pair_name(const tarnel_process_cad *model, const process_face_edge *a,
                                         const process_face_edge *b)
{
    process_name_pair name;
    const int32_t ia = process_host_edge_id(model, a), ib = process_host_edge_id(model, b);
    if (ia != 0 && ib != 0) {
        std::snprintf(name.text, sizeof name.text, "with ids %d and %d", ia, ib);
        return name;
    }
    // One missing id switches both halves to full names, as in "with id 4 and made by the
    // pre-processor". Two names of at most 111 characters and " and " need 228 bytes with the
    // terminator, within the pair's 240.
    const process_name na = process_edge_name(model, a), nb = process_edge_name(model, b);
    std::snprintf(name.text, sizeof name.text, "%s and %s", na.text, nb.text);
    return name;
}

process_name_pair process_point_pair_name(const tarnel_process_cad *model, int32_t a, int32_t b)
{
    process_name_pair name;
    const int32_t ia = process_host_point_id(model, a), ib = process_host_point_id(model, b);
    if (ia != 0 && ib != 0) {
        std::snprintf(name.text, sizeof name.text, "%d and %d", ia, ib);
        return name;
    }
    const process_name na = process_point_name(model, a), nb = process_point_name(model, b);
    std::snprintf(name.text, sizeof name.text, "%s and %s", na.text, nb.text);
    return name;
}
