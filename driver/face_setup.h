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
// Everything here runs on the thread that called the face stage; between the
// set-up and the import a session belongs to the worker that runs it.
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
// Appends the nodes of one edge use (its ends only when their keys are new):
// 0 or -5.
int face_append_edge_use(process_face *face, const process_face_edge *use);
// Adds `key` with `value` (or sets its value): the key's number, 0 when memory
// runs out.
int32_t face_position_table_add(int_value_index *table, int32_t key, int32_t value);

// Calls fn(a, b, use) for every boundary segment of the face, use after use,
// with the 0-based local numbers of its ends as face_prepare_boundary gave
// them: an end point takes the number recorded for its key (a new one where
// the key first appears), each interior node the next new number.  0, the
// first non-zero answer of fn, or -1 for an end point missing from the table.
template <class F>
int face_for_each_boundary_segment(const process_face *face, F &&fn)
{
    int32_t next = 0;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        const process_face_edge *use = face->edges[p];
        const int32_t count = use->node_count;
        if (count < 1) continue;
        const int32_t *start = int_value_index_find(face->end_points, &use->uv_extremities[0]);
        const int32_t *end = int_value_index_find(face->end_points, &use->uv_extremities[1]);
        if (!start || !end) return -1;
        if (*start == next) ++next;
        int32_t previous = *start;
        for (int32_t k = 1; k < count; ++k) {
            int32_t current;
            if (k + 1 < count) {
                current = next++;
            } else {
                if (*end == next) ++next;
                current = *end;
            }
            if (const int status = fn(previous, current, use)) return status;
            previous = current;
        }
    }
    return 0;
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
