// The tangent-ratio correction of a face: a face whose surface stretches far
// more along one parameter than along the other, or whose uv box is
// extremely elongated, gets the affinely re-scaled parametrisation
// u' = a u, v' = b v through the core library, and every uv coordinate of
// its records follows.
#include <cmath>

#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/uv/velkor_uv.h"
#include "common/parallel.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int NO_MEMORY = -5;

// A uv box thinner than this in u or v is a one-dimensional patch.
constexpr double kThinBox = 1e-9;
// Faces per range of the stretches measured ahead on several threads.  A
// face's measure takes a couple of microseconds: a range of fewer faces is
// not worth handing to a waiting worker, and a model of fewer than 256
// faces is measured on the calling thread.
constexpr int32_t kFacesPerStretchChunk = 128;
// Samples of the stretch along each parameter.
constexpr int32_t kSamples = 4;
// A record shorter in uv than this share of the face's uv size narrows the
// accepted ranges.
constexpr double kShortUvEdge = 1e-7;
constexpr double kTightLow = 1.0 / 3.0, kTightHigh = 3.0;
constexpr double kLooseLow = 0.05, kLooseHigh = 20.0;
// Bounds of the box ratio a du / (b dv) after the re-scaling.
constexpr double kLowestBoxRatio = 0.001, kHighestBoxRatio = 1000.0;
// The fallback re-scales a box ratio at or beyond these.
constexpr double kFallbackLow = 0.002, kFallbackHigh = 500.0;
// The thin-span rule of the face's extents.
constexpr double kThinSpan = 1e-5, kRaisedSpan = 0.01;

constexpr int32_t kPatchVerbosity = 70;
constexpr int32_t kTraceVerbosity = 100;

bool verbose(const velkor_face *face, int32_t level) { return velkor_verbose(face->model->session, level); }
velkor_session *session_of(const velkor_face *face) { return face->model->session; }

double box_du(const velkor_face *face) { return face->uv_max[0] - face->uv_min[0]; }
double box_dv(const velkor_face *face) { return face->uv_max[1] - face->uv_min[1]; }

bool one_dimensional(const velkor_face *face)
{
    if (box_du(face) >= kThinBox && box_dv(face) >= kThinBox) return false;
    if (verbose(face, kPatchVerbosity)) velkor_info(session_of(face), "1D  patch !!\n");
    return true;
}

// The mean stretch along v (direction 1) or u (0) over kSamples segments
// across the uv box; the status of a failing measurement.
int mean_stretch(const velkor_face *face, int direction, double *mean)
{
    const double lo[2] = {face->uv_min[0], face->uv_min[1]}, hi[2] = {face->uv_max[0], face->uv_max[1]};
    const int across = 1 - direction;
    const double step = (hi[across] - lo[across]) / kSamples;
    double sum = 0.0;
    for (int32_t i = 0; i < kSamples; ++i) {
        double p0[2], p1[2];
        p0[across] = p1[across] = std::fmin(lo[across] + i * step, hi[across]);
        p0[direction] = lo[direction];
        p1[direction] = hi[direction];
        double u_stretch = 0.0, v_stretch = 0.0;
        const int status = velkor_face_segment_stretch(face, p0, p1, &u_stretch, &v_stretch);
        if (status != OK) return status;
        const double value = direction == 1 ? v_stretch : u_stretch;
        if (verbose(face, kTraceVerbosity))
            velkor_info(session_of(face), direction == 1 ? "?tgrpv @%i : %i/%i : %e\n " : "?tgrpu @%i : %i/%i : %e\n ",
                        face->number, i, kSamples, value);
        sum += value;
    }
    *mean = sum / kSamples;
    return OK;
}

// The face's measurement, when it was made for its current CAD face and box.
bool measured_here(const velkor_face *face)
{
    const velkor_stretch_measure &m = face->stretch_measure;
    return m.measured && m.cad_face == face->cad_face && m.uv_min[0] == face->uv_min[0] &&
           m.uv_min[1] == face->uv_min[1] && m.uv_max[0] == face->uv_max[0] && m.uv_max[1] == face->uv_max[1];
}

// Both mean stretches (v first, as the correction takes them); the first
// failing status.
int mean_stretches(const velkor_face *face, double *su, double *sv)
{
    if (measured_here(face) && !verbose(face, kTraceVerbosity)) {
        *su = face->stretch_measure.u_stretch;
        *sv = face->stretch_measure.v_stretch;
        return OK;
    }
    int status = mean_stretch(face, 1, sv);
    if (status == OK) status = mean_stretch(face, 0, su);
    return status;
}

int measure_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    velkor_model *model = static_cast<velkor_model *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED) || !face->cad_face) continue;
        velkor_stretch_measure &m = face->stretch_measure;
        m.measured = false;
        if (mean_stretch(face, 1, &m.v_stretch) != OK || mean_stretch(face, 0, &m.u_stretch) != OK) continue;
        m.cad_face = face->cad_face;
        for (int k = 0; k < 2; ++k) {
            m.uv_min[k] = face->uv_min[k];
            m.uv_max[k] = face->uv_max[k];
        }
        m.measured = true;
    }
    return OK;
}

// Marker 1 when a record of the face that is not removed is very short in uv.
int32_t short_uv_edge_marker(const velkor_face *face)
{
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *e = velkor_face_edge(face, i);
        if (e && !(e->flags & VELKOR_EDGE_REMOVED) && e->uv_length < kShortUvEdge * face->uv_size) return 1;
    }
    return 0;
}

bool strictly_inside(double x, double low, double high) { return x > low && x < high; }

// Scale factors (step 6): both stretches become the larger one, then the
// box ratio is kept within its bounds.
void choose_factors(const velkor_face *face, double su, double sv, double *a, double *b)
{
    const double du = box_du(face), dv = box_dv(face);
    if (su <= sv) {
        *a = su / sv;
        *b = 1.0;
    } else {
        *a = 1.0;
        *b = sv / su;
    }
    const double q1 = *a * du / (*b * dv);
    if (verbose(face, kTraceVerbosity))
        velkor_info(session_of(face), "tg ratio adj @%i : %e %e : %e \n ", face->number, *a, *b, q1);
    if (q1 > kLowestBoxRatio && q1 < kHighestBoxRatio) return;
    if (q1 <= kLowestBoxRatio) *a *= kLowestBoxRatio / q1;
    else *b *= q1 / kHighestBoxRatio;
    if (verbose(face, kTraceVerbosity))
        velkor_info(session_of(face), "tg ratio adj2 @%i : %e %e : %e \n ", face->number, *a, *b, *a * du / (*b * dv));
}

// Room for one more replaced face clone; false when memory runs out.
bool reserve_replaced_face(velkor_face *face)
{
    if (!face->replaced_cad_faces && !(face->replaced_cad_faces = ptr_array_new(1))) return false;
    if (face->replaced_cad_face_count < face->replaced_cad_faces->slot_count) return true;
    const int32_t wanted = face->replaced_cad_face_count + 1;
    return ptr_array_resize(face->replaced_cad_faces, wanted) == wanted;
}

// Step 2 of the application: the re-parametrised CAD face.
int replace_cad_face(velkor_face *face, const double scale[2])
{
    int32_t id = 0;
    const int status = norvane_cad_face_get_id(face->cad_face, &id);
    if (status != OK) return status;
    if (!reserve_replaced_face(face)) return NO_MEMORY;
    const double offset[2] = {0.0, 0.0};
    norvane_cad_face *made = norvane_cad_face_new_pafftrans(nullptr, face->cad_face, id, scale, offset, 0, 0);
    if (!made) return NO_MEMORY;
    face->replaced_cad_faces->slots[face->replaced_cad_face_count++] = face->cad_face;
    face->cad_face = made;
    return OK;
}

// Step 3: every record on the new face, its uv coordinates scaled.
int rescale_records(velkor_face *face, const double scale[2])
{
    const double offset[2] = {0.0, 0.0};
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e = velkor_face_edge(face, i);
        if (!e) continue;
        if (e->cad_edge) {
            norvane_cad_edge *made = norvane_cad_edge_new_afftrans(face->cad_face, e->cad_edge, nullptr, scale, offset);
            if (!made) return NO_MEMORY;
            norvane_cad_edge_delete(e->cad_edge);
            e->cad_edge = made;
        }
        for (int32_t k = 0; k < e->point_capacity; ++k) {
            e->points[k].uv[0] *= scale[0];
            e->points[k].uv[1] *= scale[1];
        }
        velkor_edge_compute_lengths(e);
    }
    return OK;
}

// Step 4: the face's boxes and extents.
void rescale_boxes(velkor_face *face, double a, double b)
{
    face->uv_min[0] *= a;
    face->uv_max[0] *= a;
    face->srange_umin *= a;
    face->srange_umax *= a;
    face->uv_min[1] *= b;
    face->uv_max[1] *= b;
    face->srange_vmin *= b;
    face->srange_vmax *= b;
    double extent[2] = {box_du(face), box_dv(face)};
    face->uv_size = std::hypot(extent[0], extent[1]);
    if (extent[0] < kThinSpan * extent[1]) extent[0] = kRaisedSpan * extent[1];
    if (extent[1] < kThinSpan * extent[0]) extent[1] = kRaisedSpan * extent[0];
    face->uv_extent[0] = extent[0];
    face->uv_extent[1] = extent[1];
    velkor_face_uv_box(face);
}

int apply_scaling(velkor_face *face, double a, double b)
{
    face->scale_u *= a;
    face->scale_v *= b;
    const double scale[2] = {a, b};
    int status = replace_cad_face(face, scale);
    if (status == OK) status = rescale_records(face, scale);
    if (status != OK) return status;
    rescale_boxes(face, a, b);
    return OK;
}

}  // namespace

int velkor_face_fix_uv_aspect(velkor_face *face)
{
    face->flags &= ~VELKOR_FACE_UV_TIGHT;
    if (one_dimensional(face)) return OK;
    const double du = box_du(face), dv = box_dv(face), q = du / dv;
    if (verbose(face, kTraceVerbosity)) velkor_info(session_of(face), "?tg ratio0 @%i : %e \n ", face->number, q);
    if (q > kFallbackLow && q < kFallbackHigh) return OK;
    if (verbose(face, kPatchVerbosity)) velkor_info(session_of(face), "tg ratio0 @%i : %e \n ", face->number, q);
    face->flags |= VELKOR_FACE_UV_TIGHT;
    if (du <= dv) return apply_scaling(face, dv / du, 1.0);
    return apply_scaling(face, 1.0, du / dv);
}

int velkor_fix_tangent_ratio(velkor_face *face)
{
    if (face->flags & VELKOR_FACE_UV_TIGHT) return OK;
    if (one_dimensional(face)) return OK;
    double sv = 0.0, su = 0.0;
    if (mean_stretches(face, &su, &sv) != OK) return velkor_face_fix_uv_aspect(face);
    if (su == 0.0 || sv == 0.0) {
        if (verbose(face, kTraceVerbosity))
            velkor_info(session_of(face), "?tg ratioe @%i : %e %e \n ", face->number, su, sv);
        return velkor_face_fix_uv_aspect(face);
    }
    const int32_t marker = short_uv_edge_marker(face);
    const double low = marker ? kTightLow : kLooseLow, high = marker ? kTightHigh : kLooseHigh;
    const double r = su / sv, q = box_du(face) / box_dv(face);
    if (verbose(face, kTraceVerbosity))
        velkor_info(session_of(face), "?tg ratio @%i : %e | %e | %e %e | %i\n ", face->number, q, r, su, sv, marker);
    if (strictly_inside(r, low, high) && strictly_inside(q, low, high)) return OK;
    if (verbose(face, kTraceVerbosity))
        velkor_info(session_of(face), "tg ratio @%i : %e %e %i \n ", face->number, q, r, marker);
    face->flags |= VELKOR_FACE_UV_TIGHT;
    double a = 1.0, b = 1.0;
    choose_factors(face, su, sv, &a, &b);
    return apply_scaling(face, a, b);
}

int velkor_measure_face_stretches(velkor_model *model)
{
    velkor_session *session = model->session;
    if (!session || session->thread_count < 2 || velkor_verbose(session, kTraceVerbosity) || !model->cad_thread_safe)
        return OK;
    (void)nv_parallel_ranges(session->thread_count, model->face_count,
                             nv_chunk_count(model->face_count, kFacesPerStretchChunk, model->face_count), measure_range,
                             model);
    return OK;
}
