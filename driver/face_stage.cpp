// The face stage through the patch mesher, sequential and threaded, with its
// progress, interrupt check, failure report and per-face debug dumps.
#include "driver/face_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "common/interrupt.h"
#include "driver/line_sizes.h"
#include "driver/face_setup.h"
#include "driver/periodic_link.h"
#include "driver/periodic_plan.h"
#include "driver/periodicity.h"
#include "driver/thread_pool.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"
#include "sizing/size_mesh.h"
#include "suite/nv_memory.h"

namespace {

#define FACE_STAGE_TEXT_MAX 257

const char no_memory_text[] = "Unable to allocate memmory for message output !\n";

tarnel_process *process_of(const tarnel_process_cad *model) { return model->process; }

// Dumps the face's boundary and, after meshing, its mesh under the pass's
// debug prefix when the debug switch is on.
int debug_dump(process_face *face, bool mesh)
{
    tarnel_process *process = face->cad_model->process;
    if (!process->debug) return 0;
    char prefix[TARNEL_DEBUG_DIRECTORY_MAX + 16];
    if (face_stage_debug_prefix(process, mesh ? "fmsh" : "bdr", prefix, sizeof prefix)) return -1;
    return mesh ? dump_face_mesh(face, prefix) : dump_face_boundary(face, prefix);
}

// From the second pass on, the face's previous mesh becomes its size mesh,
// through which the face's meshing reads the graded sizes, before the
// boundary is rebuilt.
int prepare_face(process_face *face)
{
    const int status = face->cad_model->process->pass > 1 ? face_size_mesh_build(face) : 0;
    return status ? status : face_prepare_boundary(face);
}

int face_maps_failed(tarnel_process *process, int status)
{
    tarnel_process_messagef(process, 0, "Failure in computing face maps (%d)\n", process->pass);
    return status;
}

// The model nodes of a face whose mesh was imported.  A node where the
// surface cannot be evaluated (the host's function fails or answers no
// number there) fails that face alone, as a failing run does: its imported
// mesh is dropped and the model nodes made for it are taken back.  Other
// failures fail the stage.  *meshed tells whether the face keeps its mesh.
// `maps`, when given and made for this store, hold the evaluations ahead.
// With `first_node`, the rows of the new nodes made from them are left to
// face_node_maps_copy_nodes and *first_node is the first one's number (-1
// when no row is left).
int face_maps_of_imported_face(process_face *face, const face_node_maps *maps, bool *meshed,
                               int32_t *first_node = nullptr)
{
    if (first_node) *first_node = -1;
    tarnel_process_cad *model = face->cad_model;
    face_mesh_store &store = face->mesh_store;
    const int32_t model_nodes = model->node_count;
    const int32_t handed = store.boundary_node_count + store.embedded_node_count;
    bool surface_failed = false;
    const bool ahead = maps && maps->node_count == store.node_count - handed && maps->point_count == face->point_count;
    const int status = !ahead       ? face_node_xyz_sizes(face, &surface_failed)
                       : first_node ? face_node_xyz_sizes_place_from_maps(face, maps, &surface_failed, first_node)
                                    : face_node_xyz_sizes_from_maps(face, maps, &surface_failed);
    *meshed = status == 0;
    if (status == 0) return 0;
    if (status == -5 || !surface_failed) return face_maps_failed(model->process, status);
    model->node_count = model_nodes;
    store.node_count = handed;
    store.element_count = 0;
    store.kept_element_count = 0;
    face->node_index_count = handed;
    face_stage_report_failure(face, status);
    return 0;
}

// One message 8001 per original id of the face's CAD face, the original id
// as its integer datum: the face failed with `status`, or as a periodic copy.
void report_original_ids(process_face *face, int status, bool periodic)
{
    tarnel_process *process = process_of(face->cad_model);
    int32_t count = 0;
    if (norvane_cad_face_get_original_id_count(face->face, &count)) count = 0;
    for (int32_t i = 1; i <= count; ++i) {
        int32_t id = 0;
        if (norvane_cad_face_get_original_id(face->face, i, &id)) continue;
        if (periodic)
            face_stage_message_with_data(process, 8001, &id, 1, nullptr, 0,
                                         " The CAD face with id %d cannot be meshed (periodic)\n", id);
        else
            face_stage_message_with_data(process, 8001, &id, 1, nullptr, 0,
                                         " The CAD face with id %d cannot be meshed (error %d)\n", id, status);
    }
}

// A mesh file name: prefix and suffix in a buffer of the prefix's length
// plus 21 bytes; null (with *status -1 or -5) when it does not fit or cannot
// be allocated.
struct file_name {
    char *text = nullptr;
    ~file_name() { norvane_free(text); }
    int make(const char *prefix, const char *format, int32_t id)
    {
        const size_t size = std::strlen(prefix) + 21;
        text = static_cast<char *>(norvane_malloc(size));
        if (!text) return -5;
        const int n = std::snprintf(text, size, format, prefix, id);
        return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
    }
};

struct core_mesh {
    norvane_mesh *mesh = nullptr;
    ~core_mesh()
    {
        if (mesh) norvane_mesh_delete(mesh);
    }
};

// Writes the face's store vertices (at (u, v, 0) or at their model nodes)
// and its inside elements.
int write_face_mesh(process_face *face, const char *prefix, bool xyz)
{
    tarnel_process_cad *model = face->cad_model;
    const face_mesh_store &store = face->mesh_store;
    file_name name;
    int status = name.make(prefix, xyz ? "%s.xyz.%05i.mesh" : "%s.uv.%05i.mesh", face->id);
    if (status) return status;
    core_mesh m;
    m.mesh = norvane_mesh_new_in_memory(process_of(model)->context);
    if (!m.mesh) return -5;
    int32_t triangles = 0, quads = 0;
    for (int32_t e = 0; e < store.kept_element_count; ++e) (store.elements[6 * e] == 3 ? triangles : quads)++;
    norvane_mesh_set_vertex_count(m.mesh, store.node_count);
    norvane_mesh_set_triangle_count(m.mesh, triangles);
    norvane_mesh_set_quadrangle_count(m.mesh, quads);
    for (int32_t i = 0; i < store.node_count; ++i) {
        double p[3] = {store.nodes[2 * i], store.nodes[2 * i + 1], 0.0};
        if (xyz) std::memcpy(p, model->node_coordinates + 3 * face->node_indices[i], sizeof p);
        norvane_mesh_set_vertex_coordinates(m.mesh, i + 1, p);
    }
    int32_t t = 0, q = 0;
    for (int32_t e = 0; e < store.kept_element_count; ++e) {
        const int32_t *r = store.elements + 6 * e;
        if (r[0] == 3) {
            norvane_mesh_set_triangle_vertices(m.mesh, ++t, r + 1);
            norvane_mesh_set_triangle_tag(m.mesh, t, face->id);
        } else {
            norvane_mesh_set_quadrangle_vertices(m.mesh, ++q, r + 1);
            norvane_mesh_set_quadrangle_tag(m.mesh, q, face->id);
        }
    }
    norvane_mesh_write_mesh(m.mesh, name.text);
    return 0;
}

// What a face's meshing costs, as far as its prepared boundary tells: the
// nodes of its boundary discretization and embedded points, plus the
// elements its parameter domain would hold at the boundary's spacing (the
// area the boundary loops enclose in (u, v) over the mean square of their
// segment lengths).  The pool runs the waiting faces of most work first, so
// that a large face set up late does not start last and set the stage's end
// alone.  Only the order in which the faces start depends on it.
int64_t face_work_estimate(const process_face *face)
{
    const face_mesh_store &store = face->mesh_store;
    const int64_t nodes = static_cast<int64_t>(store.boundary_node_count) + store.embedded_node_count;
    double twice_area = 0.0, squares = 0.0;
    int64_t segments = 0;
    const int status = face_for_each_boundary_segment(face, [&](int32_t a, int32_t b, const process_face_edge *) {
        if (a < 0 || b < 0 || a >= store.node_count || b >= store.node_count) return 0;
        const double *p = store.nodes + 2 * a, *q = store.nodes + 2 * b;
        twice_area += p[0] * q[1] - q[0] * p[1];
        squares += (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]);
        ++segments;
        return 0;
    });
    if (status || segments == 0 || !(squares > 0.0)) return nodes;
    const double elements = 0.5 * std::fabs(twice_area) / (squares / static_cast<double>(segments));
    if (!std::isfinite(elements)) return nodes;
    return nodes + static_cast<int64_t>(std::min(elements, 1e15));
}

// Releases a job: its session (detached from the context) and its record.
void job_free(tarnel_process *process, face_job *job)
{
    if (!job) return;
    if (job->session) {
        if (process->context) norvane_context_delete_attached_object(process->context, job->session);
        patch_mesher_session_delete(job->session);
    }
    face_node_maps_free(&job->maps);
    norvane_free(job);
}

// The jobs of a threaded stage, in face order, and the pool; the pool is
// deleted (its workers finish what was posted) before the jobs are freed.
struct threaded_run {
    tarnel_process *process = nullptr;
    thread_pool *pool = nullptr;
    face_job **jobs = nullptr;
    int32_t count = 0;
    ~threaded_run()
    {
        thread_pool_delete(pool);
        for (int32_t j = 0; j < count; ++j) job_free(process, jobs[j]);
        norvane_free(jobs);
    }
};

// The outcome of one collected job, on the calling thread: its import's
// status and the model nodes of its face maps; *meshed tells
// whether the face got its mesh (else it was reported).  With `deferred`
// (no mesh dump, which reads the nodes), the rows of the new nodes are left
// for the job's first_node onwards.
int collect_job(face_job *job, bool *meshed, bool deferred)
{
    process_face *face = job->face;
    *meshed = false;
    job->first_node = -1;
    if (job->status == -5) return -5;
    if (job->status != 0) {
        face_stage_report_failure(face, job->status);
        return 0;
    }
    int status = job->import_status;
    if (status == -5) return status;
    face_size_mesh_release(face);
    if (status) {
        face_stage_report_failure(face, status);
        return 0;
    }
    if ((status = face_maps_of_imported_face(face, job->maps_ready ? &job->maps : nullptr, meshed,
                                             deferred ? &job->first_node : nullptr)))
        return status;
    return debug_dump(face, true);
}

// The model nodes a finished job's face adds when it is collected: those of
// its evaluated face maps (none for a failed run, import or evaluation).
int64_t job_new_nodes(const face_job *job)
{
    if (job->status != 0 || job->import_status != 0 || !job->maps_ready || job->maps.status != 0) return 0;
    return job->maps.node_count;
}

// A batch of new nodes rows of at least this many is copied on the stage's
// threads, in chunks of at least node_copy_chunk_min rows.
constexpr int32_t node_copy_parallel_min = 16384;
constexpr int32_t node_copy_chunk_min = 4096;
constexpr int32_t node_copy_max_chunks = 64;

// The jobs collected one after the other whose new nodes' rows are still to
// be copied from their maps into the model's tables: the rows are numbered
// through the batch, rows[k] ... rows[k + 1] - 1 those of jobs[k].
struct node_copy_batch {
    tarnel_process_cad *model = nullptr;
    nv_scratch<face_job *> jobs;
    nv_scratch<int32_t> rows;  // one more than the jobs
    int32_t count = 0;
};

int copy_node_rows(void *argument, int32_t, int32_t begin, int32_t end)
{
    const node_copy_batch *b = static_cast<const node_copy_batch *>(argument);
    const int32_t *rows = b->rows.data();
    int32_t k = static_cast<int32_t>(std::upper_bound(rows, rows + b->count + 1, begin) - rows) - 1;
    for (; k < b->count && rows[k] < end; ++k) {
        const face_job *job = b->jobs[k];
        face_node_maps_copy_nodes(b->model, &job->maps, job->first_node, std::max(begin, rows[k]) - rows[k],
                                  std::min(end, rows[k + 1]) - rows[k]);
    }
    return 0;
}

// Copies the batch's rows (on `threads` threads when they are many) and
// empties it.
void node_copy_batch_flush(node_copy_batch *b, int32_t threads)
{
    const int32_t total = b->rows[b->count];
    if (total >= node_copy_parallel_min) {
        const int32_t chunks = nv_chunk_count(total, node_copy_chunk_min, node_copy_max_chunks);
        (void)nv_parallel_ranges(threads, total, chunks, copy_node_rows, b);  // never fails
    } else {
        (void)copy_node_rows(b, 0, 0, total);
    }
    b->count = 0;
}

// The faces to mesh of a threaded stage, prepared on the stage's threads:
// first each face's boundary (and, from the second pass on, its size mesh)
// and its work estimate; then, once the face of most work is posted, for
// every other face outside the periodic classes (which is meshed on its own
// whatever comes before it) its job with the session set up.  A face's
// preparation reads only shared data and writes only the face and its job;
// the messages of a set-up are held in the face's log.  The calling thread
// then goes through the faces in face order as before, taking each face's
// statuses and sending its messages where it prepared and set up the face
// itself.  The CAD model's callbacks are reentrant here: a model that is not
// thread-safe gets no threads.
struct prepared_faces {
    tarnel_process *process = nullptr;
    tarnel_process_cad *model = nullptr;
    int32_t count = 0;
    nv_scratch<int32_t> faces;  // positions in the model, in face order
    nv_scratch<int> statuses;   // of the preparation
    nv_scratch<int64_t> estimates;
    nv_scratch<face_job *> jobs;  // null for a face set up in turn
    nv_scratch<int> setups;       // the set-up's status
    nv_scratch<process_message_log> logs;
    ~prepared_faces()
    {
        for (int32_t i = 0; i < count; ++i) {
            if (jobs.size()) job_free(process, jobs[i]);
            if (logs.size()) process_message_log_free(&logs[i]);
        }
    }
};

// The boundaries and work estimates of the faces to mesh.
int prepare_faces(void *argument, int32_t, int32_t begin, int32_t end)
{
    prepared_faces *p = static_cast<prepared_faces *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        process_face *face = p->model->faces[p->faces[i]];
        const int status = prepare_face(face);
        p->statuses[i] = status;
        if (!status) p->estimates[i] = face_work_estimate(face);
    }
    return 0;
}

// The set-ups of the jobs made ahead, their messages held in the faces' logs.
int set_up_faces(void *argument, int32_t, int32_t begin, int32_t end)
{
    prepared_faces *p = static_cast<prepared_faces *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        if (p->statuses[i] || !p->jobs[i]) continue;
        process_message_log_record(&p->logs[i]);
        p->setups[i] = patch_mesher_face_setup(p->model->faces[p->faces[i]], p->jobs[i]->session);
        process_message_log_record(nullptr);
    }
    return 0;
}

// The face of most estimated work, posted before the others are set up: its
// worker sets it up (its messages held) and, unless that fails, runs it.
// The calling thread waits for the set-up where the face comes in face order.
struct first_job {
    tarnel_process *process = nullptr;
    face_job *job = nullptr;     // owned until handed to the run's jobs
    face_job *runner = nullptr;  // the job, owned or handed
    int32_t position = -1;       // among the prepared faces, or -1
    int setup = 0;
    process_message_log log{};
    std::mutex lock;
    std::condition_variable ready_signal;
    bool ready = false;
    ~first_job()
    {
        job_free(process, job);
        process_message_log_free(&log);
    }
    // The set-up's status, once it is done.
    int wait()
    {
        std::unique_lock<std::mutex> hold(lock);
        ready_signal.wait(hold, [&] { return ready; });
        return setup;
    }
};

void first_job_run(void *argument)
{
    first_job *first = static_cast<first_job *>(argument);
    face_job *job = first->runner;
    process_message_log_record(&first->log);
    const int setup = patch_mesher_face_setup(job->face, job->session);
    process_message_log_record(nullptr);
    {
        std::lock_guard<std::mutex> hold(first->lock);
        first->setup = setup;
        first->ready = true;
    }
    first->ready_signal.notify_one();
    if (setup == 0) face_job_run(job);
}

}  // namespace

// Makes the face a copy of its class's source: 0 (the face may have failed;
// it is then reported), -5, or a face map's status.
int periodic_plan::copy(process_face *face)
{
    tarnel_process *process = model->process;
    face_size_mesh_release(face);  // a copy reads no size
    const int32_t c = class_of(face);
    int32_t position = -1;
    if (!int_map_find(pm->face_class_source, c, &position)) position = -1;
    if (position < 0) {
        tarnel_process_messagef(process, 0, "Periodic patch %d not meshed\n", face->id);
        face->flags |= PROCESS_FACE_FAILED;
        model->flags |= PROCESS_CAD_FACE_FAILED;
        return 0;
    }
    process_face *source = model->faces[position];
    int status = periodic_link_face(face, source);
    if (status == -5) return status;
    if (status) {
        report_original_ids(face, 0, true);
        face->flags |= PROCESS_FACE_FAILED;
        model->flags |= PROCESS_CAD_FACE_FAILED;
    } else {
        face->flags |= PROCESS_FACE_PERIODIC_MESH;
        source->flags |= PROCESS_FACE_PERIODIC_MESH;
    }
    if ((status = face_node_sizes(face))) return face_maps_failed(process, status);
    return debug_dump(face, true);
}

int face_stage_message_with_data(tarnel_process *process, int32_t code, const int32_t *integers,
                                 int32_t integer_count, const double *reals, int32_t real_count, const char *format,
                                 ...)
{
    char *text = static_cast<char *>(norvane_malloc(FACE_STAGE_TEXT_MAX));
    if (!text) return tarnel_process_message(process, -1, no_memory_text);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, FACE_STAGE_TEXT_MAX, format, args);
    va_end(args);
    const int status =
        tarnel_process_message_with_data(process, code, integers, integer_count, reals, real_count, text);
    norvane_free(text);
    return status;
}

void face_stage_progress(tarnel_process *process)
{
    const double T = process->progress_total, R = process->progress_range;
    process->progress_done += 1.0;
    if (!(T > 0.0)) return;
    const double c = process->progress_done;
    const double before = std::floor(R * (c - 1.0) / T), now = std::floor(R * c / T);
    if (before == now) return;
    const double value = now + process->progress_start;
    face_stage_message_with_data(process, 9001, nullptr, 0, &value, 1, "Progress : %.2lf%%\n", value);
}

int face_stage_interrupted(tarnel_process *process)
{
    if (!nv_stop_asked_shared(process->interrupt_callback, process->interrupt_user_data, process->message_lock,
                              &process->stop_state))
        return 0;
    return face_stage_stop_said(process);
}

int face_stage_stop_said(tarnel_process *process)
{
    if (!__atomic_load_n(&process->stop_state, __ATOMIC_ACQUIRE)) return 0;
    if (__atomic_exchange_n(&process->stop_state, 2, __ATOMIC_ACQ_REL) != 2)
        tarnel_process_message(process, 0, "Interruption initiated by the host\n");
    return -1;
}

int face_session_interrupt(int32_t *stop, void *user_data)
{
    tarnel_process *process = static_cast<tarnel_process *>(user_data);
    *stop = nv_stop_asked_shared(process->interrupt_callback, process->interrupt_user_data, process->message_lock,
                                 &process->stop_state)
                ? 1
                : 0;
    return 0;
}

void face_stage_report_failure(process_face *face, int status)
{
    tarnel_process_cad *model = face->cad_model;
    tarnel_process *process = process_of(model);
    report_original_ids(face, status, false);
    tarnel_process_messagef(process, 0, "Cannot generate mesh for patch %d (id : %d | error %d)\n", face->index + 1,
                            face->id, status);
    face->flags |= PROCESS_FACE_FAILED;
    model->flags |= PROCESS_CAD_FACE_FAILED;
}

int face_stage_debug_prefix(const tarnel_process *process, const char *stem, char *out, size_t size)
{
    const int pass = process->pass;
    int n;
    if (pass >= 1 && pass <= 3)
        n = std::snprintf(out, size, "%s/%s.%d", process->debug_directory, stem, pass);
    else
        n = std::snprintf(out, size, "%s/%s", process->debug_directory, stem);
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

void face_job_run(void *argument)
{
    face_job *job = static_cast<face_job *>(argument);
    // After a stop the faces still queued are not meshed: the stage ends.
    if (__atomic_load_n(&process_of(job->face->cad_model)->stop_state, __ATOMIC_ACQUIRE)) {
        job->status = -1;
        return;
    }
    job->status = patch_mesher_run(job->session);
    if (job->status != 0) return;
    process_face *face = job->face;
    job->import_status = patch_mesher_import_face(face, job->session);
    // The output is read: its blocks are freed here rather than on the
    // calling thread when the session is deleted.
    patch_mesher_output_free(job->session->output);
    job->session->output = nullptr;
    if (job->import_status == 0) job->maps_ready = face_node_maps_evaluate(face, &job->maps) == 0;
    if (job->import_status == -5) return;
    // What the collection would do first, while the face is the worker's
    // alone: release the size mesh (once the maps, which read the sizes,
    // are evaluated) and make the room of the face's node indices.  That
    // room is only a capacity: when it cannot be had here, the collection
    // asks for it again in its turn, where a failure fails the stage as
    // before.
    face_size_mesh_release(face);
    const int32_t nodes = face->mesh_store.node_count;
    if (job->maps_ready && job->maps.status == 0 && nodes > face->node_index_capacity)
        (void)face_int_array_reserve(face, nodes - face->node_index_count);
}

int face_stage_sequential(tarnel_process_cad *model)
{
    if (!model || !model->process) return -1;
    tarnel_process *process = process_of(model);
    periodic_plan plan;
    int status = plan.start(model);
    if (status) return status;

    for (int32_t f = 0; f < model->face_count; ++f) {
        process_face *face = model->faces[f];
        if (!(face->flags & PROCESS_FACE_TO_MESH)) continue;
        face_stage_progress(process);
        if (face_stage_interrupted(process)) return -1;
        status = prepare_face(face);
        if (!status) status = debug_dump(face, false);
        if (status) return status;

        // A later face of a periodic class is a copy of the class's source.
        if (plan.role(face) == face_role::copy) {
            if ((status = plan.copy(face))) return status;
            continue;
        }
        status = patch_mesh_face(face);
        if (status == -5) return status;
        if (status && face_stage_stop_said(process)) return -1;
        if (status) {
            face_stage_report_failure(face, status);
            if ((status = plan.record(face, false))) return status;
            continue;
        }
        bool meshed = false;
        if ((status = face_maps_of_imported_face(face, nullptr, &meshed))) return status;
        if ((status = plan.record(face, meshed))) return status;
        if ((status = debug_dump(face, true))) return status;
    }
    return 0;
}

int32_t face_stage_thread_count(const tarnel_process_cad *model)
{
    const int32_t requested = model->process->params->max_number_of_threads;
    int32_t faces = 0;
    for (int32_t f = 0; f < model->face_count; ++f)
        if (model->faces[f]->flags & PROCESS_FACE_TO_MESH) ++faces;
    return std::max(nv_at_most_hardware_threads(std::min(requested, faces)), 0);
}

int face_stage_threaded(tarnel_process_cad *model)
{
    if (!model || !model->process || !model->process->params) return -1;
    tarnel_process *process = process_of(model);
    const int32_t T = face_stage_thread_count(model);
    if (T < 2) return face_stage_sequential(model);

    first_job first;  // outlives the pool, which may still run it
    first.process = process;
    threaded_run run;
    run.process = process;
    periodic_plan plan;
    int status = plan.start(model);
    if (status) return status;
    nv_scratch<int32_t> copies;  // the faces made as copies, in face order
    int32_t copy_count = 0;
    if (model->face_count > 0) {
        run.jobs = static_cast<face_job **>(norvane_calloc(static_cast<size_t>(model->face_count), sizeof(face_job *)));
        if (!run.jobs || !copies.allocate(static_cast<size_t>(model->face_count))) return -5;
    }

    // The jobs of the faces set up ahead, their sessions made here in face
    // order (a session is attached to the shared context).
    prepared_faces prepared;
    prepared.process = process;
    prepared.model = model;
    if (model->face_count > 0) {
        const size_t n = static_cast<size_t>(model->face_count);
        if (!prepared.faces.allocate(n) || !prepared.statuses.allocate(n) || !prepared.estimates.allocate(n) ||
            !prepared.jobs.allocate(n) || !prepared.setups.allocate(n) || !prepared.logs.allocate(n))
            return -5;
    }
    for (int32_t f = 0; f < model->face_count; ++f)
        if (model->faces[f]->flags & PROCESS_FACE_TO_MESH) prepared.faces[prepared.count++] = f;
    // One face per chunk: the faces' costs differ widely.
    if (prepared.count > 0) (void)nv_parallel_ranges(T, prepared.count, prepared.count, prepare_faces, &prepared);
    // One worker to start the first job, the others created while it runs.
    run.pool = thread_pool_new_started(T, 1);
    if (!run.pool) return -5;

    // The first job: a face outside the periodic classes (meshed on its own
    // whatever comes before it), unless the boundaries are dumped, which
    // must come before the face's mesh is imported.
    if (!process->debug) {
        for (int32_t i = 0; i < prepared.count; ++i) {
            const process_face *face = model->faces[prepared.faces[i]];
            if (prepared.statuses[i] || plan.class_of(face)) continue;
            if (first.position < 0 || prepared.estimates[i] > prepared.estimates[first.position]) first.position = i;
        }
    }
    if (first.position >= 0) {
        process_face *face = model->faces[prepared.faces[first.position]];
        first.job = nv_new_record<face_job>();
        if (!first.job) return -5;
        first.job->face = face;
        first.job->session = patch_mesher_session_new(process->context);
        if (!first.job->session) return -5;
        first.runner = first.job;
        face->flags &= ~uint32_t(PROCESS_FACE_PERIODIC_MESH);  // what its role would clear
        const int64_t rank = prepared.estimates[first.position];
        if ((status = thread_pool_submit_ranked(run.pool, first_job_run, &first, rank))) return status;
    }
    if (thread_pool_start_workers(run.pool)) return -5;
    for (int32_t i = 0; i < prepared.count; ++i) {
        process_face *face = model->faces[prepared.faces[i]];
        if (i == first.position || prepared.statuses[i] || plan.class_of(face)) continue;
        face_job *job = nv_new_record<face_job>();
        if (!job) return -5;
        prepared.jobs[i] = job;
        job->face = face;
        job->session = patch_mesher_session_new(process->context);
        if (!job->session) return -5;
    }
    if (prepared.count > 0) (void)nv_parallel_ranges(T, prepared.count, prepared.count, set_up_faces, &prepared);
    // From here on the face jobs have the processors: the loops run while
    // they do (node room) must not leave workers looking for more.
    struct workers_asleep {
        workers_asleep() { nv_parallel_sleep_begin(); }
        ~workers_asleep() { nv_parallel_sleep_end(); }
    } asleep;

    // Submission: every face posted before the first result is taken back,
    // each ahead of the waiting faces of smaller estimated work; the copies
    // wait for their sources.
    for (int32_t i = 0; i < prepared.count; ++i) {
        const int32_t f = prepared.faces[i];
        process_face *face = model->faces[f];
        if (face_stage_interrupted(process)) return -1;
        status = prepared.statuses[i];
        if (!status) status = debug_dump(face, false);
        if (status) return status;
        if (i == first.position) {
            // Posted already; its role, that of a face outside the classes,
            // was taken before.
            const int setup = first.wait();
            if ((status = process_message_log_send(process, &first.log))) return status;
            if (setup == -5) return -5;
            if (setup) {
                face_stage_progress(process);
                face_stage_report_failure(face, setup);
                face_size_mesh_release(face);
                continue;
            }
            run.jobs[run.count++] = first.job;
            first.job = nullptr;
            continue;
        }
        if (plan.role(face) == face_role::copy) {
            copies[copy_count++] = f;
            continue;
        }
        face_job *job = prepared.jobs[i];
        prepared.jobs[i] = nullptr;
        if (job) {
            status = process_message_log_send(process, &prepared.logs[i]);
            if (!status) status = prepared.setups[i];
        } else {
            job = nv_new_record<face_job>();
            if (!job) return -5;
            job->face = face;
            job->session = patch_mesher_session_new(process->context);
            status = job->session ? patch_mesher_face_setup(face, job->session) : -5;
        }
        if (status == -5) {
            job_free(process, job);
            return -5;
        }
        if (status) {
            // Reported like a failing run, and not posted.
            job_free(process, job);
            face_stage_progress(process);
            face_stage_report_failure(face, status);
            face_size_mesh_release(face);
            if ((status = plan.record(face, false))) return status;
            continue;
        }
        run.jobs[run.count++] = job;
        if ((status = thread_pool_submit_ranked(run.pool, face_job_run, job, prepared.estimates[i]))) return status;
    }

    // Collection in completion order, import in face order.  The model's
    // node tables are grown for the nodes of the faces taken back as they
    // come, while an earlier face still runs, rather than when they are
    // collected behind it.
    const bool deferred = !process->debug;  // a mesh dump reads the model nodes
    node_copy_batch batch;
    batch.model = model;
    if (run.count > 0) {
        if (!batch.jobs.allocate(static_cast<size_t>(run.count)) ||
            !batch.rows.allocate(static_cast<size_t>(run.count) + 1))
            return -5;
        batch.rows[0] = 0;
    }
    int32_t next = 0;
    int64_t waiting_nodes = 0;  // of the jobs taken back and not yet collected
    const int32_t posted = run.count + (first.job ? 1 : 0);  // the first job stays when its set-up failed
    for (int32_t taken = 0; taken < posted; ++taken) {
        void *argument = nullptr;
        status = thread_pool_take(run.pool, &argument);
        if (status) return status;
        if (argument == &first) {
            if (first.job) continue;  // reported already
            argument = first.runner;
        }
        face_job *finished = static_cast<face_job *>(argument);
        finished->done = 1;
        // The session is done with: deleted now, while an earlier face may
        // still run, rather than when the job is collected behind it.
        if (process->context) norvane_context_delete_attached_object(process->context, finished->session);
        patch_mesher_session_delete(finished->session);
        finished->session = nullptr;
        waiting_nodes += job_new_nodes(finished);
        if ((status = face_node_tables_reserve(model, waiting_nodes))) return status;
        face_stage_progress(process);
        if (face_stage_interrupted(process)) return -1;
        // The jobs collectable now are collected in face order, the rows of
        // their new nodes copied together once they are numbered (before
        // the stage ends on a failure too); they are freed after the copy.
        const int32_t batch_begin = next;
        while (next < run.count && run.jobs[next]->done) {
            face_job *job = run.jobs[next++];
            waiting_nodes -= job_new_nodes(job);
            bool meshed = false;
            status = collect_job(job, &meshed, deferred);
            if (!status) status = plan.record(job->face, meshed);
            if (job->first_node >= 0) {
                const int32_t k = batch.count++;
                batch.jobs[k] = job;
                batch.rows[k + 1] = batch.rows[k] + job->maps.node_count;
            }
            if (status) break;
        }
        if (batch.count > 0) node_copy_batch_flush(&batch, T);
        for (int32_t j = batch_begin; j < next; ++j) {
            job_free(process, run.jobs[j]);
            run.jobs[j] = nullptr;
        }
        if (status) return status;
    }

    // The copies, on the calling thread, in face order.
    for (int32_t i = 0; i < copy_count; ++i) {
        face_stage_progress(process);
        if (face_stage_interrupted(process)) return -1;
        if ((status = plan.copy(model->faces[copies[i]]))) return status;
    }
    return 0;
}

int dump_face_boundary(process_face *face, const char *prefix)
{
    if (!face || !prefix) return -1;
    tarnel_process_cad *model = face->cad_model;
    const face_mesh_store &store = face->mesh_store;
    file_name name;
    int status = name.make(prefix, "%s.uv.%05i.mesh", face->id);
    if (status) return status;
    core_mesh m;
    m.mesh = norvane_mesh_new_in_memory(process_of(model)->context);
    if (!m.mesh) return -5;
    int32_t edges = 0;
    for (int32_t p = 0; p < face->edge_count; ++p)
        if (face->edges[p]->node_count > 1) edges += face->edges[p]->node_count - 1;
    norvane_mesh_set_vertex_count(m.mesh, face->node_index_count);
    norvane_mesh_set_edge_count(m.mesh, edges);
    for (int32_t i = 0; i < face->node_index_count && i < store.node_count; ++i) {
        const double p[3] = {store.nodes[2 * i], store.nodes[2 * i + 1], 0.0};
        norvane_mesh_set_vertex_coordinates(m.mesh, i + 1, p);
    }
    int32_t j = 0;
    status = face_for_each_boundary_segment(face, [&](int32_t a, int32_t b, const process_face_edge *use) {
        const int32_t ends[2] = {a + 1, b + 1};
        norvane_mesh_set_edge_vertices(m.mesh, ++j, ends);
        norvane_mesh_set_edge_tag(m.mesh, j, use->id);
        return 0;
    });
    if (status) return status;
    norvane_mesh_write_mesh(m.mesh, name.text);
    return 0;
}

int dump_face_mesh(process_face *face, const char *prefix)
{
    if (!face || !prefix) return -1;
    int status = write_face_mesh(face, prefix, false);
    if (!status) status = write_face_mesh(face, prefix, true);
    return status;
}
