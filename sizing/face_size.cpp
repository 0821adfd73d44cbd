// Size and metric at a face point and at a patch-mesher surface point.
#include "sizing/face_size.h"

#include <cmath>

#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/host_sizes.h"
#include "sizing/size_mesh.h"
#include "sizing/size_sources.h"

namespace {

// Follows the chain from the face to its CAD model, process and parameter block with no null
// checks, so all of these must be set before a sizing function is called.
const tarnel_process_params *params_of(const process_face *face) { return face->cad_model->process->params; }

// Null stands for "no settings of its own": no table in the model, an index outside 0 to
// face_size_count - 1, or an entry whose geometry pointer is null. geometric_size and
// geometric_metric then answer max_size in local mode, while curvature_metric falls back on the
// block's factors.
const geometric_size_record *face_geometry(const process_face *face)
{
    const tarnel_process_cad *model = face->cad_model;
    if (!model->face_sizes || face->size_index < 0 || face->size_index >= model->face_size_count) return nullptr;
    return model->face_sizes[face->size_index].geometry;
}

// The geometric isotropic size from the radius of curvature r.
double geometric_size_of_radius(const tarnel_process_params *P, const geometric_size_record *G, double r)
{
    // The global branch never reads G, which lets geometric_size pass null there; past this branch
    // G must be a real record.
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        double h = radius_chord(r, P->surface_chord_factor);
        if (P->chordal_error != 0.0) h = std::fmin(h, chordal_size(P, r, P->chordal_error));
        return bound_size(h, P->min_size, P->max_size);
    }
    double h = radius_chord(r, G->chord_factor);
    if (P->chordal_error != 0.0) h = std::fmin(h, chordal_size(P, r, G->chordal_error));
    // The face's own range comes first and the block's second, so the block wins where they
    // disagree. With a face range of 1 to 2 and a block maximum of 1.5, a chord of 5 becomes 2,
    // then 1.5.
    h = bound_size(h, G->min_size, G->max_size);
    return bound_size(h, P->min_size, P->max_size);
}

// Radius of a face point or a surface point, by the form.
struct face_point_ref {
    // A non-null point selects the surface point form. The surface point wrappers fill uv from the
    // point as well, but the code tests point first and so never mixes the two forms.
    const process_face *face;
    const double *uv;       // face form
    surface_point *point;   // surface point form
};

int radius_at(const face_point_ref &at, double *r)
{
    return at.point ? surface_point_curvature_radius(at.point, at.face, r)
                    : face_curvature_radius(at.face, at.uv, r);
}

// With the geometric mode off, neither branch runs and *h keeps the caller's value, which is why
// face_size_at and size_iso_general set it to max_size beforehand.
int geometric_size(const face_point_ref &at, double *h)
{
    const tarnel_process_params *P = params_of(at.face);
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        double r = 0.0;
        const int status = radius_at(at, &r);
        if (status != 0) return status;
        *h = geometric_size_of_radius(P, nullptr, r);
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        const geometric_size_record *G = face_geometry(at.face);
        // No curvature is evaluated for a face without settings, so this path cannot fail.
        if (!G) {
            *h = P->max_size;
            return 0;
        }
        double r = 0.0;
        const int status = radius_at(at, &r);
        if (status != 0) return status;
        *h = geometric_size_of_radius(P, G, r);
    }
    return 0;
}

// The coordinates of the point: given, cached on the surface point, or
// evaluated on the face.
int coordinates_of(const face_point_ref &at, const double *xyz, double out[3])
{
    // The surface point comes first, so an xyz passed along with it would be ignored; the surface
    // point wrappers pass null for it.
    if (at.point) return surface_point_get_xyz(at.point, out);
    if (xyz) {
        out[0] = xyz[0], out[1] = xyz[1], out[2] = xyz[2];
        return 0;
    }
    return face_xyz_clamped(at.face->face, at.uv, out);
}

// Combines two host answers in local mode: the one by face and parameters, then the one by 3D
// point, keeping the smaller. The bounds differ by form. With limits 1 and 10, a face answer of
// 0.5 alone stays 0.5 on a surface point and becomes 1 on a face point.
int physical_size(const face_point_ref &at, const double *xyz, double *h)
{
    const tarnel_process_params *P = params_of(at.face);
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        *h = global_physical_or_max(P);
        return 0;
    }
    // With the mode off, *h is left as the caller set it.
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    const bool patch = at.point != nullptr;
    *h = P->max_size;
    int status = 0;
    void *data3 = nullptr, *data7 = nullptr;
    auto f3 = host_size_function<norvane_sizemap_iso_cad_face_function>(P, NORVANE_SIZEMAP_ISO_CAD_FACE, &data3);
    auto f7 = host_size_function<norvane_sizemap_iso_xyz_function>(P, NORVANE_SIZEMAP_ISO_XYZ, &data7);
    if (f3) {
        // Starting from -1 means that a host which succeeds without writing a size, or writes zero
        // or less, counts as having no opinion and max_size stays.
        double s = -1.0;
        status = f3(at.face->id, patch ? at.point->uv : at.uv, &s, data3);
        if (status == 0 && s > 0.0) *h = s;
    }
    if (f7) {
        double p[3];
        const int located = coordinates_of(at, xyz, p);
        if (located != 0) return located;
        double s = -1.0;
        status = f7(p, &s, data7);
        if (status != 0) return status;
        // The size so far is bounded before the 3D answer is merged, so that on a surface point
        // only the latter can go below min_size. With limits 1 and 10, answers of 0.5 and 0.2 give
        // 1, then 0.2.
        double bounded = bound_size(*h, P->min_size, P->max_size);
        if (s > 0.0) bounded = std::fmin(bounded, s);
        *h = bounded;
        // A surface point leaves here with the 3D answer unbounded from below; a face point goes
        // on to the final bounding, which would lift the 0.2 to 1.
        if (patch) return status;
    }
    if (!patch || (!f3 && !f7)) *h = bound_size(*h, P->min_size, P->max_size);
    return status;
}

// The curvature record (directions in 3D, chords along them).
int curvature_metric(const face_point_ref &at, aniso_size *record)
{
    const tarnel_process_params *P = params_of(at.face);
    double xyz[3], su[3], sv[3], suu[3], suv[3], svv[3], kappa[2];
    double dir[2][2] = {{1.0, 0.0}, {0.0, 1.0}};
    const int status =
        at.point ? surface_point_principal_curvatures(at.face, at.point, at.face->cad_model->process, su, sv, suu,
                                                      suv, svv, dir[0], dir[1], kappa)
                 : face_principal_curvatures(at.face, at.uv, xyz, su, sv, suu, suv, svv, dir[0], dir[1], kappa);
    if (status != 0) return status;
    // Index of the direction with the larger absolute curvature, 0 on a tie. Sizes and directions
    // are both taken through it, so that h[0] stays paired with dir1 and h[1] with dir2.
    const int big = std::fabs(kappa[1]) > std::fabs(kappa[0]) ? 1 : 0;
    double kb = std::fabs(kappa[big]), ks = std::fabs(kappa[1 - big]);
    const double *db = dir[big], *ds = dir[1 - big];
    // The floors keep flat regions from giving an unlimited chord. The weaker direction gets a
    // hundred times lower floor, so a cylinder can still be stretched along its axis.
    kb = std::fmax(kb, P->min_curvature);
    ks = std::fmax(ks, 0.01 * P->min_curvature);
    const geometric_size_record *G = face_geometry(at.face);
    // The choice depends on whether the face has a record, not on the size mode.
    const double c = G ? G->chord_factor : P->surface_chord_factor;
    const double s = G ? G->sagitta_factor : P->surface_sagitta_factor;
    const double e = G ? G->chordal_error : P->chordal_error;
    // No curvature and no floor: the radius is infinite, so is the chord.
    double hb = P->max_size, hs = P->max_size;
    if (kb != 0.0) {
        hb = c / kb;
        if (ks != 0.0) {
            // The weaker direction is allowed the same sagitta as the stronger one, s / kb, and t
            // is that sagitta relative to the weaker radius. A circle of radius R then has the
            // chord 2R * sqrt(t * (2 - t)). With kb = 1, ks = 0.25 and s = 0.04, t is 0.01, u is
            // 0.0199 and hs is about 1.13.
            const double t = (ks / kb) * s;
            const double u = (2.0 - t) * t;
            // From t = 2 on, the sagitta reaches the circle's diameter and u is no longer
            // positive; the test avoids the root of a negative number and gives 0, which the raw
            // record keeps.
            hs = u > 0.0 ? 2.0 * std::sqrt(u) / ks : 0.0;
        }
        if (e != 0.0) {
            // The chordal error can only shorten the chords. Both divisions rely on the tests for
            // zero curvature around them.
            hb = std::fmin(hb, chordal_size(P, 1.0 / kb, e));
            if (ks != 0.0) hs = std::fmin(hs, chordal_size(P, 1.0 / ks, e));
        }
    }
    double axes[2][3];
    const double *d2[2] = {db, ds};
    for (int a = 0; a < 2; ++a) {
        double length2 = 0.0;
        for (int i = 0; i < 3; ++i) {
            // Takes the direction from the parameter plane to space through the surface tangents.
            // These need not have unit length, hence the normalization: with su = (2,0,0), sv =
            // (0,1,0) and direction (0.6, 0.8), the result (1.2, 0.8, 0) has length 1.44.
            axes[a][i] = d2[a][0] * su[i] + d2[a][1] * sv[i];
            length2 += axes[a][i] * axes[a][i];
        }
        const double length = std::sqrt(length2);
        // Where the tangents vanish, as at a degenerate point, the axis becomes the zero vector
        // instead of a division by zero.
        for (int i = 0; i < 3; ++i) axes[a][i] = length > 0.0 ? axes[a][i] / length : 0.0;
    }
    for (int i = 0; i < 3; ++i) {
        record->dir1[i] = static_cast<float>(axes[0][i]);
        record->dir2[i] = static_cast<float>(axes[1][i]);
    }
    record->h[0] = static_cast<float>(hb);
    record->h[1] = static_cast<float>(hs);
    record->h[2] = static_cast<float>(P->max_size);
    return 0;
}

// Bounds the raw record of curvature_metric. As with the isotropic form, a mode that is off leaves
// the record unwritten.
int geometric_metric(const face_point_ref &at, aniso_size *record)
{
    const tarnel_process_params *P = params_of(at.face);
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        const int status = curvature_metric(at, record);
        if (status != 0) return status;
        aniso_clamp(P, record);
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        const geometric_size_record *G = face_geometry(at.face);
        if (!G) {
            aniso_set_isotropic(record, P->max_size);
            return 0;
        }
        const int status = curvature_metric(at, record);
        if (status != 0) return status;
        // The face's range applies to all three sizes, the one across the surface included, and
        // comes before the block's clamp so that the block has the last word.
        for (float &h : record->h) h = static_cast<float>(bound_size(h, G->min_size, G->max_size));
        aniso_clamp(P, record);
    }
    return 0;
}

// In local mode the first answer wins: the size sources, then the host's tensor, then max_size in
// all directions. The answers are not intersected with each other.
int physical_metric(const face_point_ref &at, const double *xyz, int *from_sources, aniso_size *record)
{
    const tarnel_process_params *P = params_of(at.face);
    *from_sources = 0;
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        aniso_set_isotropic(record, bound_size(global_physical_or_max(P), P->min_size, P->max_size));
        return 0;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    void *data9 = nullptr;
    auto f9 = host_size_function<norvane_sizemap_aniso_xyz_function>(P, NORVANE_SIZEMAP_ANISO_XYZ, &data9);
    const bool sources = size_grid_has_sources(P->size_grid);
    // Leaves before the coordinates are needed, which spares an evaluation and its possible
    // failure.
    if (!sources && !f9) {
        aniso_set_isotropic(record, P->max_size);
        return 0;
    }
    double p[3];
    const int located = coordinates_of(at, xyz, p);
    if (located != 0) return located;
    if (sources) {
        int found = 0;
        const int status = size_grid_query(at.face->cad_model, p, &found, record);
        if (status != 0) return status;
        // A point outside the sources is not an error; it falls through to the host's tensor, or
        // to max_size without one.
        if (found) {
            *from_sources = 1;
            return 0;
        }
    }
    if (f9) {
        // Zeroed so that the conversion reads defined values even if the host leaves entries
        // unwritten.
        double tensor[6] = {0, 0, 0, 0, 0, 0};
        int status = f9(p, tensor, data9);
        if (status != 0) return status;
        float values[6];
        for (int i = 0; i < 6; ++i) values[i] = static_cast<float>(tensor[i]);
        status = tensor_to_aniso(values, record);
        if (status != 0) return status;
        aniso_clamp(P, record);
        return 0;
    }
    aniso_set_isotropic(record, P->max_size);
    return 0;
}

// Merges the two metrics into one record. Sources override the curvature entirely, whereas a
// global size or a host tensor is intersected with it.
int metric_at(const face_point_ref &at, const double *xyz, int *from_sources, aniso_size *record)
{
    const tarnel_process_params *P = params_of(at.face);
    *from_sources = 0;
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        const int status = geometric_metric(at, record);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        // With nothing to intersect, the physical metric is written straight to the caller's
        // record and flag.
        if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) return physical_metric(at, xyz, from_sources, record);
        aniso_size physical;
        int sourced = 0;
        const int status = physical_metric(at, xyz, &sourced, &physical);
        if (status != 0) return status;
        if (sourced) {
            *record = physical;
            *from_sources = 1;
        } else if (P->physical_size_mode == PROCESS_SIZE_MODE_LOCAL &&
                   has_host_size_function(P, NORVANE_SIZEMAP_ANISO_XYZ)) {
            // The two intersections differ only in which record goes first. In both, record is an
            // input as well as the output, so aniso_size_intersect has to cope with that aliasing.
            aniso_size_intersect(P, &physical, record, record);
        } else {
            aniso_size_intersect(P, record, &physical, record);
        }
        return 0;
    }
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) aniso_set_isotropic(record, P->max_size);
    return 0;
}

}  // namespace

// ---- Face points ---------------------------------------------------------------

int face_geometric_size(const process_face *face, const double uv[2], const double xyz[3], double *h)
{
    (void)xyz;
    return geometric_size({face, uv, nullptr}, h);
}

int face_physical_size(const process_face *face, const double uv[2], const double xyz[3], double *h)
{
    return physical_size({face, uv, nullptr}, xyz, h);
}

// The smaller of the geometric and physical sizes, or max_size when both modes are off.
int face_size_at(const process_face *face, const double uv[2], const double xyz[3], double *h)
{
    const tarnel_process_params *P = params_of(face);
    *h = P->max_size;
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        const int status = face_geometric_size(face, uv, xyz, h);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        // Starting from the size so far makes the minimum below harmless when the physical form
        // writes nothing.
        double p = *h;
        const int status = face_physical_size(face, uv, xyz, &p);
        if (status != 0) return status;
        *h = std::fmin(*h, p);
    }
    return 0;
}

int face_curvature_metric(const process_face *face, const double uv[2], aniso_size *record)
{
    return curvature_metric({face, uv, nullptr}, record);
}

int face_geometric_metric(const process_face *face, const double uv[2], const double xyz[3], aniso_size *record)
{
    (void)xyz;
    return geometric_metric({face, uv, nullptr}, record);
}

int face_physical_metric(const process_face *face, const double uv[2], const double xyz[3], int *from_sources,
                         aniso_size *record)
{
    return physical_metric({face, uv, nullptr}, xyz, from_sources, record);
}

int face_metric_at(const process_face *face, const double uv[2], const double xyz[3], int *from_sources,
                   aniso_size *record)
{
    return metric_at({face, uv, nullptr}, xyz, from_sources, record);
}

// ---- Surface points --------------------------------------------------------------

int surface_point_geometric_size(surface_point *point, const process_face *face, double *h)
{
    // Has to come before the next line, which reads point->uv to build the reference.
    if (!point) return -1;
    return geometric_size({face, point->uv, point}, h);
}

int surface_point_physical_size(surface_point *point, const process_face *face, double *h)
{
    if (!point) return -1;
    return physical_size({face, point->uv, point}, nullptr, h);
}

int surface_point_curvature_metric(const process_face *face, surface_point *point, aniso_size *record)
{
    if (!point) return -1;
    return curvature_metric({face, point->uv, point}, record);
}

int surface_point_geometric_metric(const process_face *face, surface_point *point, aniso_size *record)
{
    if (!point) return -1;
    return geometric_metric({face, point->uv, point}, record);
}

int surface_point_physical_metric(const process_face *face, surface_point *point, int *from_sources,
                                  aniso_size *record)
{
    if (!point) return -1;
    return physical_metric({face, point->uv, point}, nullptr, from_sources, record);
}

int surface_point_metric(surface_point *point, const process_face *face, aniso_size *record)
{
    if (!point) return -1;
    const tarnel_process_params *P = params_of(face);
    int from_sources = 0;
    const int status = metric_at({face, point->uv, point}, nullptr, &from_sources, record);
    // On a source answer with the geometric mode off, the flag is not set, since no curvature
    // metric was replaced. Nothing here clears it either, so it outlasts later calls on the same
    // point.
    if (status == 0 && from_sources && P->geometric_size_mode != PROCESS_SIZE_MODE_NONE)
        point->flags |= SURFACE_POINT_FROM_SOURCES;
    return status;
}

namespace {

// The size-mesh triangle that holds the point (0 when none, or when it has
// corner nodes only), which becomes the point's hint.
int32_t locate_in_size_mesh(face_size_mesh *mesh, surface_point *point)
{
    int32_t triangle = 0, steps = 0;
    size_mesh_locate(mesh, point->uv, point->hint, &triangle, &steps);
    // The hint moves even to a triangle that is then rejected for having corner nodes only, so the
    // next search still starts nearby. A failed search keeps the old hint.
    if (triangle) point->hint = triangle;
    return size_mesh_triangle_has_nodes(mesh, triangle) ? triangle : 0;
}

}  // namespace

namespace {

// The isotropic size at the point in the general case (a later pass, a
// geometric size, a local physical size).  Out of line: the common case
// below then sets up no frame for it.
__attribute__((noinline)) int size_iso_general(surface_point *point, double *size, const process_face *face)
{
    const tarnel_process_params *P = params_of(face);
    if (face->mesh) {
        // A later pass: the graded sizes of the previous mesh.
        *size = P->max_size;
        const int32_t triangle = locate_in_size_mesh(face->mesh, point);
        // Not finding a triangle is a success with max_size, already stored above.
        if (!triangle) return 0;
        double xyz[3];
        const int status = surface_point_get_xyz(point, xyz);
        if (status != 0) return status;
        *size = size_mesh_iso_size_at(face->mesh, P, xyz, triangle);
        return 0;
    }
    double h = P->max_size;
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        // On failure the caller still receives the size reached so far along with the status.
        const int status = surface_point_geometric_size(point, face, &h);
        if (status != 0) {
            *size = h;
            return status;
        }
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        double p = h;
        const int status = surface_point_physical_size(point, face, &p);
        if (status != 0) {
            *size = h;
            return status;
        }
        h = std::fmin(h, p);
    }
    *size = h;
    return 0;
}

}  // namespace

// Answers the cheapest case directly and hands the rest to size_iso_general. The face is read
// before the point is tested, so user_data must be valid even for a null point.
int patch_size_callback_iso(surface_point *point, double *size, void *user_data)
{
    const process_face *face = static_cast<const process_face *>(user_data);
    const tarnel_process_params *P = params_of(face);
    if (!point) return -1;
    // The first pass with a global physical size and no geometric one: the
    // smaller of the largest size and the global one, as below.
    if (!face->mesh && P->geometric_size_mode == PROCESS_SIZE_MODE_NONE &&
        P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        *size = std::fmin(P->max_size, global_physical_or_max(P));
        return 0;
    }
    return size_iso_general(point, size, face);
}

// Unlike the isotropic callback, a later pass evaluates the metric again and combines it with the
// previous mesh's records, so host functions can be called in every pass.
int patch_size_callback_aniso(surface_point *point, double *out, void *user_data)
{
    const process_face *face = static_cast<const process_face *>(user_data);
    aniso_size record;
    if (!point) return -1;
    if (face->mesh) {
        // A later pass: the evaluated metric within the graded records of the
        // previous mesh.
        const tarnel_process_params *P = params_of(face);
        const int32_t triangle = locate_in_size_mesh(face->mesh, point);
        if (!triangle) {
            aniso_set_isotropic(&record, P->max_size);
        } else {
            double xyz[3];
            int status = surface_point_get_xyz(point, xyz);
            aniso_size evaluated;
            // Each step runs only if the one before succeeded; evaluated is not initialized and
            // must not reach size_mesh_metric_at after a failure.
            if (status == 0) status = surface_point_metric(point, face, &evaluated);
            if (status == 0) status = size_mesh_metric_at(face->mesh, P, xyz, triangle, &evaluated, &record);
            if (status != 0) return status;
        }
    } else {
        const int status = surface_point_metric(point, face, &record);
        if (status != 0) return status;
    }
    // Reached only on success, from both passes, which is what keeps out untouched on an error.
    // The record's floats are widened to the mesher's doubles.
    for (int i = 0; i < 3; ++i) {
        out[i] = record.dir1[i];
        out[3 + i] = record.dir2[i];
        out[6 + i] = record.h[i];
    }
    return 0;
}
