// Sizes and metrics along edges and wires, at vertices and at line-mesh nodes.
#include "sizing/edge_size.h"

#include <cmath>
#include <limits>

#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/face_size.h"
#include "sizing/host_sizes.h"
#include "common/vec3.h"

namespace {

// Computes the mesh size wanted at a point of an edge, wire or vertex, as one length or as a
// directional record. Edges and wires combine a geometric part, taken from the curve's curvature,
// with a physical part, taken from a global value or from host functions. The process's two size
// modes decide which parts run. Scalar sizes combine by minimum and directional records by
// intersection. The node functions start from the record at the node's parameter and intersect it
// with two records from the caller; for an edge, the faces listed for it contribute in between.
const tarnel_process_params *params_of(const tarnel_process_cad *model) { return model->process->params; }
const tarnel_process_params *params_of(const process_face_edge *edge) { return params_of(edge->face->cad_model); }
const tarnel_process_params *params_of(const process_wire *wire) { return params_of(wire->cad_model); }

// A curvature of 0, possible when min_curvature is 0, becomes an infinite radius instead of a
// division by zero. Code that turns the radius into a size must cope with infinity.
inline double inverse_or_infinity(double k) { return k > 0.0 ? 1.0 / k : std::numeric_limits<double>::infinity(); }

const geometric_size_record *class_geometry(const tarnel_process_cad *model, int32_t class_index)
{
    // A missing table and an index out of range both mean that the class has no geometric sizing.
    // Callers treat the null as a request for the maximum size, not as an error.
    if (!model->edge_classes || class_index < 0 || class_index >= model->edge_class_count) return nullptr;
    return model->edge_classes[class_index].geometry;
}

const geometric_size_record *edge_geometry(const process_face_edge *edge)
{
    return class_geometry(edge->face->cad_model, edge->class_index);
}

bool degenerated(const process_face_edge *edge) { return (edge->flags & PROCESS_EDGE_DEGENERATED) != 0; }

// uv given, or evaluated on the edge's pcurve.
int edge_uv(const process_face_edge *edge, double t, const double *uv, double out[2])
{
    if (uv) {
        out[0] = uv[0], out[1] = uv[1];
        return 0;
    }
    return norvane_cad_edge_curve(edge->edge, t, out, nullptr, nullptr);
}

// The curvature of a wire's curve at t, raised to min_curvature; -1 for a
// vanishing tangent.
int wire_curvature(const process_wire *wire, double t, double *k)
{
    double xyz[3], d1[3], d2[3];
    const int status = norvane_cad_wire_curve(wire->wire, t, xyz, d1, d2);
    if (status != 0) return status;
    const double length = std::sqrt(vec3_dot(d1, d1));
    const double cube = length * length * length;
    // The cube is tested, not the length, because it is the divisor and can underflow first: a
    // length of 1e-110 is not zero but its cube is. On this return k is not written.
    if (cube == 0.0) return -1;
    double c[3];
    // The curvature is |d1 x d2| / |d1|^3, which does not depend on the speed of the parameter. A
    // circle of radius 2 with d1 = (0, 2, 0) and d2 = (-2, 0, 0) gives 4 / 8 = 0.5.
    vec3_cross(d1, d2, c);
    *k = std::fmax(std::sqrt(vec3_dot(c, c)) / cube, params_of(wire)->min_curvature);
    return 0;
}

// The along and across sizes of the host's kind-11 function: a failing call
// gives max_size for both, a value not above 0 max_size for that value.
void along_across(const tarnel_process_params *P, norvane_sizemap_aniso_cad_edge_function f, void *data,
                  int32_t id, double *a, double *b)
{
    *a = -1.0, *b = -1.0;
    // Both values start at -1, so a host function that returns 0 without writing one of them ends
    // with max_size for it.
    if (f(id, a, b, data) != 0) {
        *a = *b = P->max_size;
        return;
    }
    // Written as a negation so that a NaN from the host is replaced as well.
    if (!(*a > 0.0)) *a = P->max_size;
    if (!(*b > 0.0)) *b = P->max_size;
}

void set_sizes(aniso_size *record, double along, double across2, double across3)
{
    // Only the sizes are written: h[0] along the curve, h[1] and h[2] across it. The axes they
    // refer to come from aniso_curve_frame, which callers run on the same record first.
    record->h[0] = static_cast<float>(along);
    record->h[1] = static_cast<float>(across2);
    record->h[2] = static_cast<float>(across3);
}

// The physical record of the global mode.
void global_physical_record(const tarnel_process_params *P, aniso_size *record)
{
    aniso_set_isotropic(record, bound_size(global_physical_or_max(P), P->min_size, P->max_size));
}

}  // namespace

// ---- Edges ---------------------------------------------------------------------

int edge_curvature_radius(const process_face_edge *edge, double t, const double uv[2], double *radius)
{
    // The radius for the flattest allowed curve is stored before anything is evaluated. It remains
    // the answer for a degenerate edge, for a vanishing tangent and on an early failure.
    const tarnel_process_params *P = params_of(edge);
    *radius = inverse_or_infinity(P->min_curvature);
    if (degenerated(edge)) return 0;
    double at[2];
    int status = edge_uv(edge, t, uv, at);
    if (status != 0) return status;
    double xyz[3], su[3], sv[3], suu[3], suv[3], svv[3], dir1[2], dir2[2], kappa[2];
    // Called for its regularised derivatives; the curvatures and directions of the face are not
    // used here. Near a pole the derivatives may therefore belong to a neighbouring uv. The radius
    // sought is that of the curve in space, not of the surface.
    status = face_principal_curvatures(edge->face, at, xyz, su, sv, suu, suv, svv, dir1, dir2, kappa);
    if (status != 0) return status;
    double p[2], d1[2], d2[2];
    status = norvane_cad_edge_curve(edge->edge, t, p, d1, d2);
    if (status != 0) return status;
    double c1[3], c2[3];
    // Chain rule for the space curve S(p(t)). The suu, suv and svv terms carry the bending of the
    // surface, the d2 terms that of the pcurve. On a plane with unit tangents, d1 = (0, 2) and d2
    // = (-2, 0) give c1 = (0, 2, 0) and c2 = (-2, 0, 0), a radius of 2. Dropping the d2 terms
    // would make that circle look straight.
    for (int i = 0; i < 3; ++i) {
        c1[i] = d1[0] * su[i] + d1[1] * sv[i];
        c2[i] = d1[0] * d1[0] * suu[i] + 2.0 * d1[0] * d1[1] * suv[i] + d1[1] * d1[1] * svv[i] + d2[0] * su[i] +
                d2[1] * sv[i];
    }
    const double length = std::sqrt(vec3_dot(c1, c1));
    const double cube = length * length * length;
    // A vanishing tangent is not an error for an edge: the radius set at the start stands. The
    // same case on a wire is reported as -1 by wire_curvature.
    if (cube != 0.0) {
        double c[3];
        vec3_cross(c1, c2, c);
        *radius = inverse_or_infinity(std::fmax(std::sqrt(vec3_dot(c, c)) / cube, P->min_curvature));
    }
    return 0;
}

int edge_geometric_size(const process_face_edge *edge, double t, const double uv[2], double *h)
{
    const tarnel_process_params *P = params_of(edge);
    *h = P->max_size;
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        // An angle of 0 switches curvature sizing off in global mode. The size stays at the
        // maximum and the edge is not evaluated.
        if (P->geometric_approximation_angle_on_curve != 0.0) {
            double r = 0.0;
            const int status = edge_curvature_radius(edge, t, uv, &r);
            if (status != 0) return status;
            *h = radius_chord(r, P->curve_chord_factor);
        }
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        // In local mode the chord factor and size range come from the edge's class. The class
        // range is applied first and the process range last, so the latter has the final say.
        // Without a class record the maximum size remains.
        if (const geometric_size_record *G = edge_geometry(edge)) {
            double r = 0.0;
            const int status = edge_curvature_radius(edge, t, uv, &r);
            if (status != 0) return status;
            *h = bound_size(radius_chord(r, G->chord_factor), G->min_size, G->max_size);
        }
    } else {
        return 0;
    }
    *h = bound_size(*h, P->min_size, P->max_size);
    return 0;
}

int edge_physical_size(const process_face_edge *edge, double t, const double uv[2], double *h)
{
    (void)uv;
    const tarnel_process_params *P = params_of(edge);
    *h = P->max_size;
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        *h = bound_size(global_physical_or_max(P), P->min_size, P->max_size);
        return 0;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    int status = 0;
    void *data = nullptr;
    if (auto f = host_size_function<norvane_sizemap_iso_cad_edge_function>(P, NORVANE_SIZEMAP_ISO_CAD_EDGE, &data)) {
        // The start value of -1 means no answer. If the host fails, or gives nothing above 0, the
        // maximum size is kept; on failure the status is still returned beside a bounded size.
        double s = -1.0;
        status = f(edge->id, t, &s, data);
        if (status == 0 && s > 0.0) *h = s;
    }
    *h = bound_size(*h, P->min_size, P->max_size);
    return status;
}

int edge_size_at(const process_face_edge *edge, double t, const double uv[2], double *h)
{
    const tarnel_process_params *P = params_of(edge);
    // The uv is settled once here and handed to both parts, so the pcurve position is not
    // evaluated again for them.
    double at[2];
    int status = edge_uv(edge, t, uv, at);
    if (status != 0) return status;
    *h = P->max_size;
    // An edge carrying this property gets the maximum size at once. Neither its curvature nor a
    // host function is consulted, whatever the modes say.
    int32_t max_size_edge = 0;
    norvane_cad_edge_query_property(edge->edge, SIZING_EDGE_PROPERTY_MAX_SIZE, &max_size_edge);
    if (max_size_edge) return 0;
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        status = edge_geometric_size(edge, t, at, h);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        // The physical size goes to a separate variable, because edge_physical_size overwrites its
        // output from the start and would erase the geometric size. If it fails, h keeps the
        // geometric size and the status tells of the failure.
        double p = *h;
        status = edge_physical_size(edge, t, at, &p);
        if (status == 0) *h = std::fmin(*h, p);
    }
    return status;
}

int edge_geometric_metric(const process_face_edge *edge, double t, const double uv[2], aniso_size *record)
{
    const tarnel_process_params *P = params_of(edge);
    // Curvature limits the size along the curve only. Across it the maximum size applies, or in
    // local mode the smaller of the class and process maxima.
    double h = P->max_size, across = P->max_size;
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        if (P->geometric_approximation_angle_on_curve != 0.0) {
            double r = 0.0;
            const int status = edge_curvature_radius(edge, t, uv, &r);
            if (status != 0) return status;
            h = radius_chord(r, P->curve_chord_factor);
        }
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        const geometric_size_record *G = edge_geometry(edge);
        if (!G) {
            aniso_set_isotropic(record, P->max_size);
            return 0;
        }
        double r = 0.0;
        const int status = edge_curvature_radius(edge, t, uv, &r);
        if (status != 0) return status;
        h = bound_size(radius_chord(r, G->chord_factor), G->min_size, G->max_size);
        across = std::fmin(G->max_size, P->max_size);
    } else {
        // With the geometric mode off, the record is left untouched. A caller must test the mode
        // before reading it, as edge_metric_at does.
        return 0;
    }
    // The frame must be in the record before the sizes go in and before aniso_clamp works on it.
    const int status = aniso_curve_frame(edge, nullptr, t, record);
    if (status != 0) return status;
    // A degenerate edge uses its along size across the curve as well, instead of the larger
    // default.
    if (degenerated(edge)) across = h;
    // An infinite chord (no curvature floor) is the maximum size.
    if (std::isinf(h)) h = P->max_size;
    set_sizes(record, h, across, across);
    aniso_clamp(P, record);
    return 0;
}

int edge_physical_metric(const process_face_edge *edge, double t, const double uv[2], aniso_size *record)
{
    (void)uv;
    const tarnel_process_params *P = params_of(edge);
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        global_physical_record(P, record);
        return 0;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    void *data = nullptr;
    auto f = host_size_function<norvane_sizemap_aniso_cad_edge_function>(P, NORVANE_SIZEMAP_ANISO_CAD_EDGE, &data);
    if (!f) {
        aniso_set_isotropic(record, P->max_size);
        return 0;
    }
    double a, b;
    // The host function receives the edge id but not t. Its two sizes are therefore asked for
    // without a position, and within this function t affects only the frame they are attached to.
    along_across(P, f, data, edge->id, &a, &b);
    const int status = aniso_curve_frame(edge, nullptr, t, record);
    if (status != 0) return status;
    set_sizes(record, a, b, b);
    aniso_clamp(P, record);
    return 0;
}

int edge_metric_at(const process_face_edge *edge, double t, const double uv[2], aniso_size *record)
{
    const tarnel_process_params *P = params_of(edge);
    double at[2];
    int status = edge_uv(edge, t, uv, at);
    if (status != 0) return status;
    int32_t max_size_edge = 0;
    norvane_cad_edge_query_property(edge->edge, SIZING_EDGE_PROPERTY_MAX_SIZE, &max_size_edge);
    if (max_size_edge) {
        aniso_set_isotropic(record, P->max_size);
        return 0;
    }
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        status = edge_geometric_metric(edge, t, at, record);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        // With no geometric part there is nothing to intersect with, so the physical record is
        // written straight to the output. Intersecting here would read a record that nobody has
        // filled.
        if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) return edge_physical_metric(edge, t, at, record);
        aniso_size physical;
        status = edge_physical_metric(edge, t, at, &physical);
        if (status != 0) return status;
        // The branches differ only in operand order: the geometric record comes first when a host
        // function supplied the physical one, second when that is a global or default size. In
        // both, record is an input and the output at once.
        if (P->physical_size_mode == PROCESS_SIZE_MODE_LOCAL &&
            has_host_size_function(P, NORVANE_SIZEMAP_ANISO_CAD_EDGE))
            aniso_size_intersect(P, record, &physical, record);
        else
            aniso_size_intersect(P, &physical, record, record);
        return 0;
    }
    // Both modes are off here, so neither part has written the record; it is filled to give
    // callers a defined result.
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) aniso_set_isotropic(record, P->max_size);
    return 0;
}

// ---- Wires ---------------------------------------------------------------------

int wire_geometric_size(const process_wire *wire, double t, const double xyz[3], double *h)
{
    (void)xyz;
    const tarnel_process_params *P = params_of(wire);
    *h = P->max_size;
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        if (P->geometric_approximation_angle_on_curve != 0.0) {
            double k = 0.0;
            // Unlike edge_curvature_radius, a vanishing tangent fails here with -1 and the caller
            // gets that status. By then h already holds the maximum size.
            const int status = wire_curvature(wire, t, &k);
            if (status != 0) return status;
            *h = radius_chord(inverse_or_infinity(k), P->curve_chord_factor);
        }
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        if (const geometric_size_record *G = class_geometry(wire->cad_model, wire->class_index)) {
            double k = 0.0;
            const int status = wire_curvature(wire, t, &k);
            if (status != 0) return status;
            *h = bound_size(radius_chord(inverse_or_infinity(k), G->chord_factor), G->min_size, G->max_size);
        }
    } else {
        return 0;
    }
    *h = bound_size(*h, P->min_size, P->max_size);
    return 0;
}

int wire_physical_size(const process_wire *wire, double t, const double xyz[3], double *h)
{
    // A wire may be sized by two host functions, one by id and parameter and one by position in
    // space. The second can only tighten the first: answers of 3 and 2 give 2, and an answer of 0
    // from the second leaves 3.
    const tarnel_process_params *P = params_of(wire);
    *h = P->max_size;
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        *h = bound_size(global_physical_or_max(P), P->min_size, P->max_size);
        return 0;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    int status = 0;
    void *data2 = nullptr, *data7 = nullptr;
    if (auto f = host_size_function<norvane_sizemap_iso_cad_edge_function>(P, NORVANE_SIZEMAP_ISO_CAD_EDGE, &data2)) {
        double s = -1.0;
        status = f(wire->id, t, &s, data2);
        if (status == 0 && s > 0.0) *h = s;
    }
    if (auto f = host_size_function<norvane_sizemap_iso_xyz_function>(P, NORVANE_SIZEMAP_ISO_XYZ, &data7)) {
        double s = -1.0;
        status = f(xyz, &s, data7);
        if (status != 0) return status;
        if (s > 0.0) *h = std::fmin(*h, s);
    }
    *h = bound_size(*h, P->min_size, P->max_size);
    return status;
}

int wire_size_at(const process_wire *wire, double t, const double xyz[3], double *h)
{
    const tarnel_process_params *P = params_of(wire);
    *h = P->max_size;
    int status = 0;
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        status = wire_geometric_size(wire, t, xyz, h);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        // Kept apart from h for the same reason as in edge_size_at. A wire has no property test
        // before this point, so its size depends on the modes alone.
        double p = *h;
        status = wire_physical_size(wire, t, xyz, &p);
        if (status == 0) *h = std::fmin(*h, p);
    }
    return status;
}

int wire_geometric_metric(const process_wire *wire, double t, const double xyz[3], aniso_size *record)
{
    (void)xyz;
    const tarnel_process_params *P = params_of(wire);
    double h = P->max_size, across = P->max_size;
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        if (P->geometric_approximation_angle_on_curve != 0.0) {
            double k = 0.0;
            const int status = wire_curvature(wire, t, &k);
            if (status != 0) return status;
            // The chord is the factor times the radius, written as a division: a factor of 0.5 and
            // k = 0.25 give 2. Testing k first sends a straight wire without a curvature floor to
            // max_size, so no infinity reaches the record.
            h = k > 0.0 ? P->curve_chord_factor / k : P->max_size;
        }
    } else if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        const geometric_size_record *G = class_geometry(wire->cad_model, wire->class_index);
        if (!G) {
            aniso_set_isotropic(record, P->max_size);
            return 0;
        }
        double k = 0.0;
        const int status = wire_curvature(wire, t, &k);
        if (status != 0) return status;
        h = bound_size(k > 0.0 ? G->chord_factor / k : P->max_size, G->min_size, G->max_size);
        across = std::fmin(G->max_size, P->max_size);
    } else {
        return 0;
    }
    const int status = aniso_curve_frame(nullptr, wire, t, record);
    if (status != 0) return status;
    set_sizes(record, h, across, across);
    return 0;
}

int wire_physical_metric(const process_wire *wire, double t, const double xyz[3], aniso_size *record)
{
    const tarnel_process_params *P = params_of(wire);
    if (P->physical_size_mode == PROCESS_SIZE_MODE_GLOBAL) {
        global_physical_record(P, record);
        return 0;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_LOCAL) return 0;
    // The record must be valid before the host functions are asked: the position function below
    // intersects with it even when no edge function is present, and with neither function it is
    // the answer.
    aniso_set_isotropic(record, P->max_size);
    void *data11 = nullptr, *data9 = nullptr;
    if (auto f = host_size_function<norvane_sizemap_aniso_cad_edge_function>(P, NORVANE_SIZEMAP_ANISO_CAD_EDGE,
                                                                            &data11)) {
        double a, b;
        along_across(P, f, data11, wire->id, &a, &b);
        // The frame call and set_sizes replace the isotropic record, so the host's along and
        // across sizes apply to the wire's own direction.
        const int status = aniso_curve_frame(nullptr, wire, t, record);
        if (status != 0) return status;
        set_sizes(record, a, b, b);
        aniso_clamp(P, record);
    }
    if (auto f = host_size_function<norvane_sizemap_aniso_xyz_function>(P, NORVANE_SIZEMAP_ANISO_XYZ, &data9)) {
        double tensor[6] = {0, 0, 0, 0, 0, 0};
        int status = f(xyz, tensor, data9);
        if (status != 0) return status;
        float values[6];
        // tensor_to_aniso takes floats, while the host function fills doubles.
        for (int i = 0; i < 6; ++i) values[i] = static_cast<float>(tensor[i]);
        aniso_size from_tensor;
        status = tensor_to_aniso(values, &from_tensor);
        if (status != 0) return status;
        // The host's tensor is clamped to the process limits before it meets the record, so an
        // extreme value does not enter the intersection as it came.
        aniso_clamp(P, &from_tensor);
        aniso_size_intersect(P, &from_tensor, record, record);
    }
    return 0;
}

int wire_metric_at(const process_wire *wire, double t, const double xyz[3], aniso_size *record)
{
    const tarnel_process_params *P = params_of(wire);
    if (P->geometric_size_mode != PROCESS_SIZE_MODE_NONE) {
        const int status = wire_geometric_metric(wire, t, xyz, record);
        if (status != 0) return status;
    }
    if (P->physical_size_mode != PROCESS_SIZE_MODE_NONE) {
        if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) return wire_physical_metric(wire, t, xyz, record);
        aniso_size physical;
        const int status = wire_physical_metric(wire, t, xyz, &physical);
        if (status != 0) return status;
        // The geometric record comes first here in all cases; the choice of order made in
        // edge_metric_at has no counterpart for wires.
        aniso_size_intersect(P, record, &physical, record);
        return 0;
    }
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_NONE) aniso_set_isotropic(record, P->max_size);
    return 0;
}

// ---- Vertices ------------------------------------------------------------------

int vertex_size_at(const tarnel_process_params *P, const process_vertex *vertex, double *h)
{
    *h = P->max_size;
    int status = 0;
    void *data = nullptr;
    // Both parts react to the local modes only. In global mode a vertex keeps the maximum size
    // here, because the global physical value and the curvature are not consulted.
    if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        if (auto f = host_size_function<norvane_sizemap_geometric_cad_point_function>(
                P, NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT, &data)) {
            // The geometric function delivers two values and only the second is used as a size;
            // the first is received and ignored.
            double first = -1.0, second = -1.0;
            status = f(vertex->point_id, &first, &second, data);
            if (status == 0 && second > 0.0) *h = second;
        }
    }
    if (P->physical_size_mode == PROCESS_SIZE_MODE_LOCAL) {
        if (auto f = host_size_function<norvane_sizemap_iso_cad_point_function>(P, NORVANE_SIZEMAP_ISO_CAD_POINT,
                                                                                &data)) {
            double s = -1.0;
            status = f(vertex->point_id, &s, data);
            // With a geometric answer of 4 and a physical answer of 3 the vertex gets 3, which is
            // then bounded by the process range.
            if (status == 0 && s > 0.0) *h = std::fmin(*h, s);
        }
    }
    *h = bound_size(*h, P->min_size, P->max_size);
    return status;
}

// ---- Line-mesh nodes -----------------------------------------------------------

int edge_node_metric(const process_face_edge *edge, int32_t i, const aniso_size *ma, const aniso_size *mb,
                     aniso_size *out)
{
    const tarnel_process_cad *model = edge->face->cad_model;
    const tarnel_process_params *P = params_of(model);
    // The node must exist on a line mesh that has both its parameters and its global node indices.
    // Otherwise -1 is returned and out is not written.
    if (!edge->dcm_data || !edge->dcm_data->parameters || !edge->node_indices || i < 0 || i >= edge->node_count)
        return -1;
    // Each node of an edge stores three values, t, u and v, so node 2 starts at entry 6.
    const double *node = edge->dcm_data->parameters + 3 * i;
    const double t = node[0];
    const double uv[2] = {node[1], node[2]};
    const double *X = model->node_coordinates + 3 * edge->node_indices[i];
    int status = edge_metric_at(edge, t, uv, out);
    if (status != 0) return status;
    multimap_iter iter{};
    iter.map = model->edge_faces;
    if (iter.map) {
        // The map leads from an edge id to the uses of that edge by faces. Each value holds the
        // index of a face and the position of the edge within that face, and entry 0 marks the end
        // of the walk.
        multimap_iter_begin(&iter, &edge->id);
        for (int32_t entry = multimap_iter_next(&iter); entry != 0; entry = multimap_iter_next(&iter)) {
            const int32_t *value = iter.map->values + entry * iter.map->value_width;
            const process_face *face = model->faces[value[0]];
            const process_face_edge *other = face->edges[value[1]];
            const int32_t m = other->node_count;
            // The same point has another index on a use that runs the other way: with 5 nodes,
            // node 1 of this edge is node 3 there. Its uv must be read from that use, since each
            // face has its own parameter plane. An index outside the other use's nodes gives -1.
            const int32_t j = other->line_direction == edge->line_direction ? i : m - 1 - i;
            if (!other->dcm_data || !other->dcm_data->parameters || j < 0 || j >= m) return -1;
            const double other_uv[2] = {other->dcm_data->parameters[3 * j + 1], other->dcm_data->parameters[3 * j + 2]};
            aniso_size contribution;
            int from_sources = 0;
            // The position X is shared by all uses, while the uv differs per face. The
            // from_sources flag is required by the call but not used here.
            status = face_metric_at(face, other_uv, X, &from_sources, &contribution);
            if (status != 0) return status;
            aniso_size_intersect(P, out, &contribution, out);
        }
    }
    // The caller's two records come last, after the edge and its faces have been gathered in out,
    // and each step narrows the result of the one before.
    aniso_size_intersect(P, out, ma, out);
    aniso_size_intersect(P, out, mb, out);
    return 0;
}

int wire_node_metric(const process_wire *wire, int32_t i, const aniso_size *ma, const aniso_size *mb,
                     aniso_size *out)
{
    const tarnel_process_cad *model = wire->cad_model;
    const tarnel_process_params *P = params_of(model);
    if (!wire->dcm_data || !wire->dcm_data->parameters || !wire->node_indices || i < 0 || i >= wire->node_count)
        return -1;
    // A wire stores one parameter per node, not the three of an edge, since it has no uv. No faces
    // are visited either.
    const double t = wire->dcm_data->parameters[i];
    const double *X = model->node_coordinates + 3 * wire->node_indices[i];
    const int status = wire_metric_at(wire, t, X, out);
    if (status != 0) return status;
    aniso_size_intersect(P, out, ma, out);
    aniso_size_intersect(P, out, mb, out);
    return 0;
}

// The mean of 1/h over a segment on which h runs linearly from h1 to h2. Multiplied by the
// segment's length it gives the length measured in units of the local size. Both sizes must be
// positive: h1 is a divisor and their ratio goes into a logarithm. For h1 = 1 and h2 = 2 the
// result is ln 2, about 0.693.
double inverse_size_integral_linear(double h1, double h2)
{
    constexpr double SAME_SIZE = 1e-10;
    const double r = (h2 - h1) / h1;
    // For nearly equal sizes the logarithm formula tends to 0 / 0. This is its first-order
    // expansion, (1 - r / 2) / h1, so equal sizes of 2 give 0.5.
    if (std::fabs(r) <= SAME_SIZE) return (2.0 - r) / (2.0 * h1);
    return std::log(h2 / h1) / (h2 - h1);
}
