// The face stage through the patch mesher: every face of the process CAD
// model marked for meshing is meshed in its parameter domain, one after the
// other on the calling thread, or with the patch mesher runs spread over a
// thread pool.  Then the debug dumps of one face and of the whole model mesh.
//
// Both stages behave alike: a face whose set-up (boundary export included),
// run or import fails is reported (one 8001 per original id of its CAD face,
// then "Cannot generate mesh for patch ..."), marked failed and left without
// elements, and the stage goes on; a marked face is meshed whether or not it
// failed in an earlier pass.  Memory exhaustion (-5) ends either stage.
//
// Periodic faces: the first marked face of a periodic face class is meshed
// by the patch mesher and becomes the class's source (face_class_source: its
// position, -1 when it failed); every later marked face of the class is made
// a copy of it (periodic_link.h) unless the copy is refused, in which case it
// is meshed on its own after the warning "Warning : face %d is not meshed as
// a periodic copy of face %d\n".  The choice is made when the face's boundary
// is prepared.  A copy of a failed source is reported "Periodic patch %d not
// meshed\n", a failing copy " The CAD face with id %d cannot be meshed
// (periodic)\n" (8001 per original id); both leave the face failed.  A
// source that was copied and each copy carry PROCESS_FACE_PERIODIC_MESH; a
// face meshed on its own, and a face of a class whose source is meshed anew
// while it is not, lose it.
//
// The threaded stage prepares and posts every face but the copies before it
// collects the first result (the workers take the waiting face of most
// estimated work first, ties in face order).  A worker imports its face's
// mesh into the face's store and evaluates the surface points and sizes of
// its new vertices; the calling thread takes the results in face order (a
// result that comes back early waits for the faces before it) and makes
// their model nodes; then it makes the copies, in face order.
// After the renumbering of the pass the model is the same, node ids
// included, whatever the thread count and the order in which the workers
// finish.  Only the progress messages follow the completion order.  While
// workers run, the calling thread writes only the records of faces that are
// not posted or whose run is over and the model's node tables, which the
// size functions do not read; workers' messages go through the session's
// message lock.
#ifndef NORVANE_DRIVER_FACE_STAGE_H
#define NORVANE_DRIVER_FACE_STAGE_H

#include <cstdint>

#include "driver/line_sizes.h"
#include "patchmesh/patch_mesher.h"
#include "process/process.h"
#include "process/process_cad.h"

// 0, -1 when the host asked to stop, or the status of a failing step.
int face_stage_sequential(tarnel_process_cad *model);
// The number of workers a threaded stage starts: the parameter block's
// thread count, at most one per face to mesh and at most the machine's
// hardware threads (when known).  The result does not depend on it.
int32_t face_stage_thread_count(const tarnel_process_cad *model);
// The same on a pool of face_stage_thread_count workers (one or none: the
// sequential stage).  -5 when the pool or a job cannot be made.
int face_stage_threaded(tarnel_process_cad *model);

// One face's work on the pool.
struct face_job {
    process_face *face;
    patch_mesher_session *session;
    int32_t status;  // written by the worker
    int32_t done;    // taken back from the pool (calling thread only)
    // After a successful run, the worker imports the mesh into the face's
    // store and evaluates the face maps of its new vertices (maps_ready);
    // the calling thread makes the model nodes from them in face order.
    int32_t import_status;
    face_node_maps maps;
    int32_t maps_ready;
    // The model number of the first new node made from the maps whose row
    // is still to be copied, else -1 (calling thread only).
    int32_t first_node;
};
// Runs the patch mesher on the job's session and stores its status; after a
// successful run, imports the face's mesh (and frees the session's output),
// evaluates its face maps, releases the face's size mesh and makes the room
// of its node indices.
void face_job_run(void *job);

// Shared with the domain mesher face stage.
// Counts a finished face and sends "Progress : %.2lf%%\n" (code 9001) when
// the whole percentage changes.
void face_stage_progress(tarnel_process *process);
// -1 when the host's interrupt callback asks to stop, else 0.
int face_stage_interrupted(tarnel_process *process);
// -1 when a stop was seen (by any thread of the stage), said once, else 0;
// the host is not asked.
int face_stage_stop_said(tarnel_process *process);
// The interrupt of the faces' patch mesher sessions, `user_data` the
// process: the stage's shared question (a stop seen on one thread is seen
// on every other, and the host is asked no more).
int face_session_interrupt(int32_t *stop, void *user_data);
// Reports a face that cannot be meshed and marks it (and the model) failed.
void face_stage_report_failure(process_face *face, int status);
// A message with data of at most 256 characters, formatted into a fresh
// buffer; without memory for it the fixed "Unable to allocate ..." text goes
// out with code -1 instead.
int face_stage_message_with_data(tarnel_process *process, int32_t code, const int32_t *integers,
                                 int32_t integer_count, const double *reals, int32_t real_count, const char *format,
                                 ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;

// Debug path prefix of the pass: the debug directory, "/", `stem` and ".1",
// ".2" or ".3" in passes 1 to 3, nothing from pass 4 on.  0, or -1 when it
// does not fit in `size` bytes.
int face_stage_debug_prefix(const tarnel_process *process, const char *stem, char *out, size_t size);

// The face's boundary (its vertices at (u, v, 0), the exported boundary edges
// tagged with their CAD edge id) as "%s.uv.%05i.mesh" (prefix, CAD face id).
int dump_face_boundary(process_face *face, const char *prefix);
// The face's inside elements on its store vertices at (u, v, 0) and at the
// coordinates of their model nodes: "%s.uv.%05i.mesh" and "%s.xyz.%05i.mesh".
int dump_face_mesh(process_face *face, const char *prefix);

// The model's mesh as "%s.mesh": model nodes, the inside elements of every
// face (a quadrangle with a repeated corner as a triangle, or dropped), the
// polygonal faces, the wires' and the CAD edges' line meshes.  0, -1 for a
// file name that does not fit, -5 when the name buffer or the mesh cannot be
// created; the writer's status is not looked at.
int write_model_mesh(tarnel_process_cad *model, const char *prefix);

#endif
