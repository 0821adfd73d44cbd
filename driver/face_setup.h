// The per-face work of the patch mesher face stage: a face's boundary in its
// parameter domain from the line meshes of its edge uses, the patch mesher
// session of the face (callbacks, uv box, size function, options, boundary
// vertices and edges with their sizes), the import of the patch mesher's
// result into the face's mesh store and node list, and the meshing of one
// face on the calling thread.
//
// Local numbering of a face's vertices: first the boundary vertices in the
// order of the face's edge uses, each end point (by its key in the face's
// parameter space) once, then the face points, then the vertices that the
// face mesher creates.  A seam's interior nodes thus appear twice, with the
// uv of each use, both standing for one model node.
//
// A face's boundary, set-up, run and import touch only that face and its
// session: the threaded stage prepares and sets up faces on its threads, one
// thread per face at a time, and from the set-up to the import a session
// belongs to the thread that runs it.
#ifndef NORVANE_DRIVER_FACE_SETUP_H
#define NORVANE_DRIVER_FACE_SETUP_H

#include <cstdint>

#include "common/hash.h"
#include "patchmesh/patch_mesher.h"
#include "process/process.h"
#include "process/process_cad.h"

// Rebuilds the face's mesh store, node list and end-point table from the line
// meshes of its edge uses and its face points: 0, or -5 when memory runs out.
int face_prepare_boundary(process_face *face);
// Adds `key` with `value` (or sets its value): the key's number, 0 when memory
// runs out.
int32_t face_position_table_add(int_value_index *table, int32_t key, int32_t value);

// Whether an edge use carries a line mesh that the boundary numbering counts.
inline bool face_use_has_line(const process_face_edge *use)
{
    return use->node_count >= 1 && use->dcm_data && use->dcm_data->parameters && use->node_indices;
}

// The boundary numbering of a face: for each edge use in use order with a
// line mesh of n nodes, fn(p, k, n, number) for its node positions k = 0 ...
// n - 1 (p the use's position), with the node's 0-based local number.  An end
// point takes the number of its key (uv_extremities) in `table`; each
// interior node and each end point whose key appears for the first time takes
// the next new number.  With `fill` the table is filled here, each key at its
// first appearance (a rebuilt table comes out as face_prepare_boundary leaves
// it); without it the table must hold every key.  0, the first non-zero answer
// of fn, -1 for a key missing from a table that is not filled, -5.
template <class F>
int face_number_boundary(const process_face *face, int_value_index *table, bool fill, F &&fn)
{
    int32_t next = 0;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        const process_face_edge *use = face->edges[p];
        if (!face_use_has_line(use)) continue;
        const int32_t n = use->node_count;
        for (int32_t k = 0; k < n; ++k) {
            int32_t number;
            if (k == 0 || k == n - 1) {
                const int32_t key = use->uv_extremities[k == 0 ? 0 : 1];
                const int32_t *known = int_value_index_find(table, &key);
                if (known) {
                    number = *known;
                    if (number == next) ++next;  // first appearance in a table given full
                } else if (!fill) {
                    return -1;
                } else {
                    number = next++;
                    if (!face_position_table_add(table, key, number)) return -5;
                }
            } else {
                number = next++;
            }
            if (const int status = fn(p, k, n, number)) return status;
        }
    }
    return 0;
}

// Calls fn(a, b, use) for every boundary segment of the face, use after use,
// with the 0-based local numbers of its ends as face_prepare_boundary gave
// them (face_number_boundary on the face's end-point table).  0, the first
// non-zero answer of fn, or -1 for an end point missing from the table.
template <class F>
int face_for_each_boundary_segment(const process_face *face, F &&fn)
{
    int32_t previous = -1;
    return face_number_boundary(face, face->end_points, false, [&](int32_t p, int32_t k, int32_t, int32_t number) {
        const int32_t before = previous;
        previous = number;
        return k == 0 ? 0 : fn(before, number, face->edges[p]);
    });
}

// Callbacks, uv box, size function, options and boundary of the face in the
// session.  0, -1 without a session, or the status of the failing step.
int patch_mesher_face_setup(process_face *face, patch_mesher_session *session);
// Boundary vertices (uv, coordinates, reference = model node + 1, size data)
// and boundary edges (local numbers, internal flag, CAD edge id) of the face.
// -1 after "Wrong CAD specifications for face %d\n" for a segment whose two
// ends carry one local number.
int patch_mesher_export_boundary(process_face *face, patch_mesher_session *session);
// Appends the vertices that the run created (their uv; the face maps give
// them model nodes) and stores the elements, inside ones first.  0, -1
// without a session or an output, -5.
int patch_mesher_import_face(process_face *face, patch_mesher_session *session);

// Meshes the face on the calling thread: session, set-up, run, import; the
// size mesh is released and the session deleted whatever happened.  The
// first failing status, or 0.
int patch_mesh_face(process_face *face);

// The message callback handed to the patch mesher sessions: forwards to the
// process's message callback (or, without one, the core context's) under the
// session's message lock, so that workers' warnings never interleave with the
// calling thread's messages.  `user_data` is the process.
int face_session_message(norvane_message *message, void *user_data);

#endif
