// The binding of an Open CASCADE shape to the library's CAD model (see
// occt_cad.h).  Each face is first planned from OCCT alone (where OCCT may
// throw), then emitted through the library's C interface.
#include "occt_cad.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include <BRepBndLib.hxx>
#include <BRepTools.hxx>
#include <BRepTools_WireExplorer.hxx>
#include <BRep_Builder.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <Geom2d_Curve.hxx>
#include <Geom2d_Line.hxx>
#include <Geom2d_TrimmedCurve.hxx>
#include <Geom_BSplineCurve.hxx>
#include <Geom_Curve.hxx>
#include <Geom_OffsetSurface.hxx>
#include <Geom_RectangularTrimmedSurface.hxx>
#include <Geom_Surface.hxx>
#include <Geom_TrimmedCurve.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <IGESControl_Reader.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Edge.hxx>
#include <TopoDS_Face.hxx>
#include <TopoDS_Iterator.hxx>
#include <TopoDS_Vertex.hxx>
#include <TopoDS_Wire.hxx>
#include <gp_Pnt.hxx>
#include <gp_Pnt2d.hxx>
#include <gp_Vec.hxx>
#include <gp_Vec2d.hxx>

namespace {

// A face's declared (u, v) range is its bounds widened by this share of their
// width, so that rounding in the mesher's parameters stays inside.
constexpr double range_margin = 1e-7;
// A curve's length and turning are measured on this many even parameter
// steps, more on B-splines (per knot span and degree), at most the cap.
constexpr int32_t measure_steps = 128;
constexpr int32_t measure_steps_per_span_degree = 8;
constexpr int32_t measure_steps_cap = 4096;
// Support vertices are at most `spacing` apart and turn by at most this
// angle (radians) from one to the next.
constexpr double support_turning = 0.1;
constexpr int32_t support_segments_cap = 100000;
// Support vertices of a degenerated edge: its two ends, or more along a
// pcurve that is not a straight line.
constexpr int32_t degenerated_support_curved = 9;

struct surface_record {
    Handle(Geom_Surface) surface;
};

// The pcurve at the edge's parameter t: the OCCT pcurve at
// first + scale (t - tmin) (scale 1 unless the pcurve's range differs from
// the edge's).
struct pcurve_record {
    Handle(Geom2d_Curve) curve;
    double tmin = 0.0, first = 0.0, scale = 1.0;
};

// The 3D curve of an edge, or the single point of a degenerated one.
struct curve_record {
    Handle(Geom_Curve) curve;
    gp_Pnt point;
};

void put3(double *out, const gp_XYZ &v)
{
    if (!out) return;
    out[0] = v.X();
    out[1] = v.Y();
    out[2] = v.Z();
}

void put2(double *out, const gp_XY &v, double scale)
{
    if (!out) return;
    out[0] = scale * v.X();
    out[1] = scale * v.Y();
}

// Geom evaluation is const and keeps no state, so these callbacks are
// reentrant; OCCT's exceptions end as a failed evaluation.
int evaluate_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                     double svv[3], void *user_data)
{
    const auto *record = static_cast<const surface_record *>(user_data);
    try {
        gp_Pnt p;
        gp_Vec du, dv, duu, dvv, duv;
        if (suu || suv || svv)
            record->surface->D2(uv[0], uv[1], p, du, dv, duu, dvv, duv);
        else if (su || sv)
            record->surface->D1(uv[0], uv[1], p, du, dv);
        else
            record->surface->D0(uv[0], uv[1], p);
        put3(xyz, p.XYZ());
        put3(su, du.XYZ());
        put3(sv, dv.XYZ());
        put3(suu, duu.XYZ());
        put3(suv, duv.XYZ());
        put3(svv, dvv.XYZ());
        return 0;
    } catch (...) {
        return 1;
    }
}

int evaluate_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const auto *record = static_cast<const pcurve_record *>(user_data);
    try {
        const double w = record->first + record->scale * (t - record->tmin);
        gp_Pnt2d p;
        gp_Vec2d d1, d2;
        if (d2uv)
            record->curve->D2(w, p, d1, d2);
        else if (duv)
            record->curve->D1(w, p, d1);
        else
            record->curve->D0(w, p);
        put2(uv, p.XY(), 1.0);
        put2(duv, d1.XY(), record->scale);
        put2(d2uv, d2.XY(), record->scale * record->scale);
        return 0;
    } catch (...) {
        return 1;
    }
}

int evaluate_curve(double t, double xyz[3], void *user_data)
{
    const auto *record = static_cast<const curve_record *>(user_data);
    try {
        if (record->curve.IsNull()) {
            put3(xyz, record->point.XYZ());
        } else {
            gp_Pnt p;
            record->curve->D0(t, p);
            put3(xyz, p.XYZ());
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

// One use of an OCCT edge by a face, as planned from OCCT.
struct handle_plan {
    TopoDS_Edge edge;
    int32_t id = 0, orientation = 1, start = 0, end = 0, uv_start = 0, uv_end = 0;
    bool internal = false, degenerated = false;
    double tmin = 0.0, tmax = 0.0, pcurve_first = 0.0, pcurve_last = 0.0;
    Handle(Geom2d_Curve) pcurve;
};

struct face_plan {
    int32_t id = 0, orientation = 1;
    Handle(Geom_Surface) surface;
    double urange[2] = {0, 0}, vrange[2] = {0, 0};
    int32_t u_periodic = 0, v_periodic = 0;
    double u_period = 0.0, v_period = 0.0;
    bool ordered = true;  // every wire walked in order, its corners numbered
    std::vector<handle_plan> handles;
};

// The handles of one CAD edge, with the edge.
struct edge_entry {
    TopoDS_Edge edge;
    bool degenerated = false;
    bool straight_pcurve = true;  // every handle's pcurve is a (u, v) line
    std::vector<norvane_cad_edge *> handles;
    std::set<int32_t> faces;
};

}  // namespace

struct occt_cad_host {
    std::deque<surface_record> surfaces;
    std::deque<pcurve_record> pcurves;
    std::deque<curve_record> curves;
};

void occt_cad_host_deleter::operator()(occt_cad_host *host) const { delete host; }

namespace {

struct builder {
    norvane_cad *cad = nullptr;
    occt_cad_host *host = nullptr;
    occt_cad_report *report = nullptr;
    double spacing = 0.0;
    TopTools_IndexedMapOfShape faces, edges, vertices;
    std::map<int32_t, edge_entry> used;  // by CAD edge id
    std::set<int32_t> points;            // CAD point ids used by the handles
    int status = NORVANE_STATUS_OK;
};

bool check(builder &b, int status)
{
    if (status != NORVANE_STATUS_OK && b.status == NORVANE_STATUS_OK) b.status = status;
    return b.status == NORVANE_STATUS_OK;
}

// ---- Planning a face from OCCT --------------------------------------------

Handle(Geom_Surface) basis_surface(Handle(Geom_Surface) surface)
{
    for (;;) {
        Handle(Geom_RectangularTrimmedSurface) trimmed = Handle(Geom_RectangularTrimmedSurface)::DownCast(surface);
        if (trimmed.IsNull()) return surface;
        surface = trimmed->BasisSurface();
    }
}

bool plan_handle(builder &b, const TopoDS_Face &face, const TopoDS_Edge &edge, handle_plan *plan)
{
    plan->edge = edge;
    plan->id = b.edges.FindIndex(edge);
    plan->internal = edge.Orientation() == TopAbs_INTERNAL;
    plan->orientation = edge.Orientation() == TopAbs_REVERSED ? -1 : 1;
    plan->degenerated = BRep_Tool::Degenerated(edge);
    BRep_Tool::Range(edge, plan->tmin, plan->tmax);
    plan->pcurve = BRep_Tool::CurveOnSurface(edge, face, plan->pcurve_first, plan->pcurve_last);
    TopoDS_Vertex first, last;
    TopExp::Vertices(TopoDS::Edge(edge.Oriented(TopAbs_FORWARD)), first, last);
    plan->start = first.IsNull() ? 0 : b.vertices.FindIndex(first);
    plan->end = last.IsNull() ? 0 : b.vertices.FindIndex(last);
    return plan->id > 0 && !plan->pcurve.IsNull() && plan->tmin < plan->tmax &&
           plan->pcurve_first != plan->pcurve_last;
}

// The boundary edges of a wire in loop order, their corners numbered from
// `*corner` on: the end of each handle's walk and the start of the next one's
// are one corner.  False when the wire cannot be walked in order.
bool plan_ordered_wire(builder &b, const TopoDS_Face &face, const TopoDS_Wire &wire, int32_t *corner,
                       std::vector<handle_plan> *handles)
{
    size_t boundary = 0;
    for (TopoDS_Iterator it(wire); it.More(); it.Next()) {
        const TopAbs_Orientation o = it.Value().Orientation();
        if (o == TopAbs_FORWARD || o == TopAbs_REVERSED) ++boundary;
    }
    if (boundary == 0) return true;  // internal curves only
    std::vector<handle_plan> loop;
    for (BRepTools_WireExplorer walk(wire, face); walk.More(); walk.Next()) {
        const TopoDS_Edge &edge = walk.Current();
        if (edge.Orientation() != TopAbs_FORWARD && edge.Orientation() != TopAbs_REVERSED) continue;
        handle_plan plan;
        if (!plan_handle(b, face, edge, &plan)) return false;
        loop.push_back(plan);
    }
    if (loop.size() != boundary) return false;
    const int32_t first_corner = *corner, n = static_cast<int32_t>(loop.size());
    for (int32_t k = 0; k < n; ++k) {
        // Corner k joins handle k to handle k + 1 (the last one to the first).
        const int32_t before = first_corner + (k + n - 1) % n, after = first_corner + k;
        handle_plan &plan = loop[static_cast<size_t>(k)];
        plan.uv_start = plan.orientation == 1 ? before : after;
        plan.uv_end = plan.orientation == 1 ? after : before;
    }
    *corner += n;
    handles->insert(handles->end(), loop.begin(), loop.end());
    return true;
}

// The wire's edges in storage order, corners left to the library.
bool plan_unordered_wire(builder &b, const TopoDS_Face &face, const TopoDS_Wire &wire,
                         std::vector<handle_plan> *handles)
{
    for (TopoDS_Iterator it(wire); it.More(); it.Next()) {
        if (it.Value().ShapeType() != TopAbs_EDGE) continue;
        const TopAbs_Orientation o = it.Value().Orientation();
        if (o != TopAbs_FORWARD && o != TopAbs_REVERSED) continue;
        handle_plan plan;
        if (!plan_handle(b, face, TopoDS::Edge(it.Value()), &plan)) return false;
        handles->push_back(plan);
    }
    return true;
}

// Internal edges of the face: curves the mesh follows inside the domain.
bool plan_internal_edges(builder &b, const TopoDS_Face &face, const TopoDS_Wire &wire,
                         std::vector<handle_plan> *handles)
{
    for (TopoDS_Iterator it(wire); it.More(); it.Next()) {
        if (it.Value().ShapeType() != TopAbs_EDGE || it.Value().Orientation() != TopAbs_INTERNAL) continue;
        handle_plan plan;
        if (!plan_handle(b, face, TopoDS::Edge(it.Value()), &plan)) return false;
        plan.orientation = 1;
        handles->push_back(plan);
    }
    return true;
}

void plan_surface(const TopoDS_Face &face, face_plan *plan)
{
    plan->surface = BRep_Tool::Surface(face);
    double u0, u1, v0, v1;
    BRepTools::UVBounds(face, u0, u1, v0, v1);
    const double du = range_margin * (u1 - u0), dv = range_margin * (v1 - v0);
    plan->urange[0] = u0 - du;
    plan->urange[1] = u1 + du;
    plan->vrange[0] = v0 - dv;
    plan->vrange[1] = v1 + dv;
    if (plan->surface->IsUPeriodic()) {
        plan->u_periodic = 1;
        plan->u_period = plan->surface->UPeriod();
    }
    if (plan->surface->IsVPeriodic()) {
        plan->v_periodic = 1;
        plan->v_period = plan->surface->VPeriod();
    }
}

// Plans face `index` of the shape; false when it is left out.
bool plan_face(builder &b, int32_t index, face_plan *plan)
{
    try {
        const TopoDS_Face &original = TopoDS::Face(b.faces(index));
        // Walked forward, a face's edges have its domain on their left;
        // the face's own orientation only says which side is outside.
        const TopoDS_Face face = TopoDS::Face(original.Oriented(TopAbs_FORWARD));
        plan->id = index;
        plan->orientation = original.Orientation() == TopAbs_REVERSED ? -1 : 1;
        if (BRep_Tool::Surface(face).IsNull()) return false;
        plan_surface(face, plan);
        int32_t corner = 1;
        for (TopoDS_Iterator it(face); it.More(); it.Next()) {
            if (it.Value().ShapeType() != TopAbs_WIRE) continue;
            const TopoDS_Wire &wire = TopoDS::Wire(it.Value());
            std::vector<handle_plan> handles;
            bool ordered = false;
            try {
                ordered = plan_ordered_wire(b, face, wire, &corner, &handles);
            } catch (const Standard_Failure &) {
                ordered = false;
            }
            if (!ordered) {
                handles.clear();
                if (!plan_unordered_wire(b, face, wire, &handles)) return false;
                plan->ordered = false;
            }
            if (!plan_internal_edges(b, face, wire, &handles)) return false;
            plan->handles.insert(plan->handles.end(), handles.begin(), handles.end());
        }
        return !plan->handles.empty();
    } catch (const Standard_Failure &) {
        return false;
    }
}

// ---- Emitting a face through the C interface --------------------------------

bool is_line(Handle(Geom2d_Curve) curve)
{
    for (Handle(Geom2d_TrimmedCurve) trimmed = Handle(Geom2d_TrimmedCurve)::DownCast(curve); !trimmed.IsNull();
         trimmed = Handle(Geom2d_TrimmedCurve)::DownCast(curve))
        curve = trimmed->BasisCurve();
    return !Handle(Geom2d_Line)::DownCast(curve).IsNull();
}

void emit_handle(builder &b, norvane_cad_face *face, int32_t face_id, const handle_plan &plan)
{
    b.host->pcurves.emplace_back();
    pcurve_record &record = b.host->pcurves.back();
    record.curve = plan.pcurve;
    record.tmin = plan.tmin;
    record.first = plan.pcurve_first;
    record.scale = (plan.pcurve_last - plan.pcurve_first) / (plan.tmax - plan.tmin);
    norvane_cad_edge *edge = norvane_cad_edge_new(face, plan.id, plan.tmin, plan.tmax, evaluate_pcurve, &record);
    if (!edge) {
        check(b, NORVANE_STATUS_NOMEM);
        return;
    }
    check(b, norvane_cad_edge_set_orientation(edge, plan.orientation));
    // Every handle runs along its OCCT edge's own parameter.
    check(b, norvane_cad_edge_set_coorientation(edge, 1));
    check(b, norvane_cad_edge_set_extremities(edge, plan.start, plan.end));
    if (plan.internal) check(b, norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL));
    if (plan.degenerated) check(b, norvane_cad_edge_set_degenerated(edge, 1));
    if (plan.uv_start != 0) {
        check(b, norvane_cad_edge_set_uv_extremities(edge, plan.uv_start, plan.uv_end));
        if (plan.uv_start == plan.uv_end) check(b, norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV));
    }
    edge_entry &entry = b.used[plan.id];
    entry.edge = plan.edge;
    entry.degenerated = entry.degenerated || plan.degenerated;
    entry.straight_pcurve = entry.straight_pcurve && is_line(plan.pcurve);
    entry.handles.push_back(edge);
    entry.faces.insert(face_id);
    if (plan.start != 0) b.points.insert(plan.start);
    if (plan.end != 0) b.points.insert(plan.end);
}

void emit_face(builder &b, const face_plan &plan)
{
    b.host->surfaces.emplace_back();
    surface_record &record = b.host->surfaces.back();
    record.surface = plan.surface;
    norvane_cad_face *face = norvane_cad_face_new(b.cad, plan.id, evaluate_surface, &record);
    if (!face) {
        check(b, NORVANE_STATUS_NOMEM);
        return;
    }
    check(b, norvane_cad_face_set_tag(face, plan.id));
    check(b, norvane_cad_face_set_orientation(face, plan.orientation));
    check(b, norvane_cad_face_set_surface_parametric_range(face, plan.urange, plan.vrange));
    if (plan.u_periodic || plan.v_periodic)
        check(b, norvane_cad_face_set_surface_periodicity(face, plan.u_periodic, plan.v_periodic, plan.u_period,
                                                          plan.v_period));
    for (const handle_plan &handle : plan.handles) {
        if (b.status != NORVANE_STATUS_OK) return;
        emit_handle(b, face, plan.id, handle);
    }
}

// ---- Support vertices and 3D curves, once per CAD edge -----------------------

int32_t measure_step_count(const Handle(Geom_Curve) &curve)
{
    Handle(Geom_Curve) basis = curve;
    for (Handle(Geom_TrimmedCurve) trimmed = Handle(Geom_TrimmedCurve)::DownCast(basis); !trimmed.IsNull();
         trimmed = Handle(Geom_TrimmedCurve)::DownCast(basis))
        basis = trimmed->BasisCurve();
    const Handle(Geom_BSplineCurve) spline = Handle(Geom_BSplineCurve)::DownCast(basis);
    if (spline.IsNull()) return measure_steps;
    const int64_t steps = int64_t{measure_steps_per_span_degree} * spline->NbKnots() * spline->Degree();
    return static_cast<int32_t>(std::clamp<int64_t>(steps, measure_steps, measure_steps_cap));
}

double angle_between(const gp_Vec &a, const gp_Vec &c)
{
    const double na = a.Magnitude(), nc = c.Magnitude();
    if (na <= 0.0 || nc <= 0.0) return 0.0;
    return a.Angle(c);
}

// Parameters of the support vertices of [tmin, tmax]: the curve measured on
// `steps` even steps, each step weighted by its length over `spacing` and its
// turning over the largest turning allowed, and the parameters placed at
// even shares of the total weight.
template <class Point>
std::vector<double> support_parameters(Point point, double tmin, double tmax, int32_t steps, double spacing)
{
    std::vector<gp_Pnt> p(static_cast<size_t>(steps) + 1);
    std::vector<double> t(p.size());
    for (int32_t k = 0; k <= steps; ++k) {
        t[static_cast<size_t>(k)] = k == steps ? tmax : tmin + (tmax - tmin) * k / steps;
        p[static_cast<size_t>(k)] = point(t[static_cast<size_t>(k)]);
    }
    std::vector<double> weight(p.size(), 0.0);  // cumulative, at each step's end
    for (size_t k = 1; k < p.size(); ++k) {
        double w = p[k - 1].Distance(p[k]) / spacing;
        // Half the turning at each end of the step.
        if (k >= 2) w += 0.5 * angle_between(gp_Vec(p[k - 2], p[k - 1]), gp_Vec(p[k - 1], p[k])) / support_turning;
        if (k + 1 < p.size())
            w += 0.5 * angle_between(gp_Vec(p[k - 1], p[k]), gp_Vec(p[k], p[k + 1])) / support_turning;
        weight[k] = weight[k - 1] + w;
    }
    const double total = weight.back();
    const int32_t segments = static_cast<int32_t>(std::clamp(std::ceil(total - 1e-9), 1.0, double{support_segments_cap}));
    std::vector<double> out(static_cast<size_t>(segments) + 1);
    size_t step = 1;
    for (int32_t k = 0; k <= segments; ++k) {
        if (k == 0 || k == segments || !(total > 0.0)) {
            out[static_cast<size_t>(k)] = k == segments ? tmax : tmin + (tmax - tmin) * k / segments;
            continue;
        }
        const double target = total * k / segments;
        while (step + 1 < weight.size() && weight[step] < target) ++step;
        const double w0 = weight[step - 1], w1 = weight[step];
        const double s = w1 > w0 ? (target - w0) / (w1 - w0) : 0.0;
        out[static_cast<size_t>(k)] = t[step - 1] + s * (t[step] - t[step - 1]);
    }
    return out;
}

gp_Pnt vertex_point(builder &b, int32_t id, const gp_Pnt &fallback)
{
    if (id <= 0) return fallback;
    return BRep_Tool::Pnt(TopoDS::Vertex(b.vertices(id)));
}

// Samples CAD edge `id` once and gives every handle the same support
// polyline (its uv from the handle's own pcurve) and the edge's 3D curve.
// False when OCCT cannot evaluate the edge: its handles are then left
// without support vertices.
bool sample_edge(builder &b, edge_entry &entry)
{
    norvane_cad_edge *first = entry.handles.front();
    double tmin = 0.0, tmax = 0.0;
    int32_t start = 0, end = 0;
    if (!check(b, norvane_cad_edge_get_range(first, &tmin, &tmax))) return true;
    if (!check(b, norvane_cad_edge_get_extremities(first, &start, &end))) return true;
    std::vector<double> t;
    std::vector<gp_Pnt> xyz;
    b.host->curves.emplace_back();
    curve_record &curve = b.host->curves.back();
    try {
        if (entry.degenerated) {
            curve.point = vertex_point(b, start, gp_Pnt());
            // A pole's pcurve is usually a straight (u, v) line: its two
            // ends are then enough.
            const int32_t count = entry.straight_pcurve ? 2 : degenerated_support_curved;
            for (int32_t k = 0; k < count; ++k)
                t.push_back(k == count - 1 ? tmax : tmin + (tmax - tmin) * k / (count - 1));
            xyz.assign(t.size(), curve.point);
        } else {
            double cf = 0.0, cl = 0.0;
            curve.curve = BRep_Tool::Curve(entry.edge, cf, cl);
            if (!curve.curve.IsNull()) {
                const Handle(Geom_Curve) c = curve.curve;
                t = support_parameters([&c](double s) { return c->Value(s); }, tmin, tmax, measure_step_count(c),
                                       b.spacing);
                for (double s : t) xyz.push_back(c->Value(s));
            } else {
                // No 3D curve: the first face's surface at its pcurve.
                auto on_face = [first](double s) {
                    double p[3] = {0, 0, 0};
                    if (norvane_cad_edge_curve3d(first, s, p) != 0) throw Standard_Failure("edge evaluation failed");
                    return gp_Pnt(p[0], p[1], p[2]);
                };
                t = support_parameters(on_face, tmin, tmax, measure_steps, b.spacing);
                for (double s : t) xyz.push_back(on_face(s));
            }
            // The ends at their CAD points, so that every edge meeting there
            // starts or ends at the same place.
            xyz.front() = vertex_point(b, start, xyz.front());
            xyz.back() = vertex_point(b, end, xyz.back());
        }
    } catch (const Standard_Failure &) {
        return false;
    }
    const int32_t count = static_cast<int32_t>(t.size());
    for (norvane_cad_edge *handle : entry.handles) {
        if (!check(b, norvane_cad_edge_set_support_vertex_count(handle, count))) return true;
        for (int32_t k = 0; k < count; ++k) {
            double uv[2];
            const size_t i = static_cast<size_t>(k);
            const double p[3] = {xyz[i].X(), xyz[i].Y(), xyz[i].Z()};
            const int evaluated = norvane_cad_edge_curve(handle, t[i], uv, nullptr, nullptr);
            if (evaluated != NORVANE_STATUS_OK) {
                // Without its pcurve the handle cannot be sampled: no support.
                check(b, norvane_cad_edge_set_support_vertex_count(handle, 0));
                break;
            }
            if (!check(b, norvane_cad_edge_set_support_vertex(handle, k + 1, t[i], uv, p))) return true;
        }
        if (entry.degenerated || !curve.curve.IsNull())
            check(b, norvane_cad_edge_set_curve3d(handle, evaluate_curve, &curve));
    }
    return true;
}

// ---- The model ---------------------------------------------------------------

// Geom surfaces and curves evaluate without state, but an offset surface's
// evaluator may go through an adaptor of its basis, which caches B-spline
// spans: a model with one is not declared thread-safe.
bool has_offset_surface(const TopTools_IndexedMapOfShape &faces)
{
    for (int32_t k = 1; k <= faces.Extent(); ++k) {
        const Handle(Geom_Surface) surface = BRep_Tool::Surface(TopoDS::Face(faces(k)));
        if (!Handle(Geom_OffsetSurface)::DownCast(basis_surface(surface)).IsNull()) return true;
    }
    return false;
}

void count_topology(builder &b)
{
    occt_cad_report &r = *b.report;
    r.edges = static_cast<int32_t>(b.used.size());
    r.vertices = static_cast<int32_t>(b.points.size());
    for (const auto &item : b.used) {
        const edge_entry &entry = item.second;
        if (entry.degenerated) {
            ++r.degenerated_edges;
        } else if (entry.faces.size() == 1 && entry.handles.size() == 2) {
            ++r.seams;
        } else if (entry.handles.size() == 1) {
            ++r.free_edges;
        }
    }
    for (int32_t k = 1; k <= b.edges.Extent(); ++k)
        if (b.used.find(k) == b.used.end()) ++r.loose_curves;
}

bool build_model(builder &b)
{
    for (int32_t k = 1; k <= b.faces.Extent() && b.status == NORVANE_STATUS_OK; ++k) {
        face_plan plan;
        if (!plan_face(b, k, &plan)) {
            ++b.report->skipped_faces;
            continue;
        }
        if (!plan.ordered) ++b.report->unordered_faces;
        emit_face(b, plan);
        ++b.report->faces;
    }
    for (auto &item : b.used) {
        if (b.status != NORVANE_STATUS_OK) break;
        if (!sample_edge(b, item.second)) {
            for (norvane_cad_edge *handle : item.second.handles) check(b, norvane_cad_edge_set_support_vertex_count(handle, 0));
        }
    }
    for (int32_t id : b.points) {
        if (b.status != NORVANE_STATUS_OK) break;
        const gp_Pnt p = BRep_Tool::Pnt(TopoDS::Vertex(b.vertices(id)));
        const double xyz[3] = {p.X(), p.Y(), p.Z()};
        norvane_cad_vertex *vertex = norvane_cad_vertex_new(b.cad, id, xyz);
        if (!vertex) check(b, NORVANE_STATUS_NOMEM);
    }
    count_topology(b);
    return b.status == NORVANE_STATUS_OK;
}

// Keeps OCCT's own reports (transfer statistics) off the standard output.
void silence_occt()
{
    const Handle(Message_Messenger) &messenger = Message::DefaultMessenger();
    for (Message_SequenceOfPrinters::Iterator it(messenger->Printers()); it.More(); it.Next())
        it.Value()->SetTraceLevel(Message_Fail);
}

std::string lower_extension(const char *path)
{
    std::string name(path);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return std::string();
    std::string extension = name.substr(dot + 1);
    for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace

bool occt_read_shape(const char *path, TopoDS_Shape *shape, std::string *error)
{
    silence_occt();
    const std::string extension = lower_extension(path);
    try {
        if (extension == "step" || extension == "stp") {
            STEPControl_Reader reader;
            if (reader.ReadFile(path) != IFSelect_RetDone) {
                *error = "cannot read the STEP file";
                return false;
            }
            reader.TransferRoots();
            *shape = reader.OneShape();
        } else if (extension == "iges" || extension == "igs") {
            IGESControl_Reader reader;
            if (reader.ReadFile(path) != IFSelect_RetDone) {
                *error = "cannot read the IGES file";
                return false;
            }
            reader.TransferRoots();
            *shape = reader.OneShape();
        } else if (extension == "brep" || extension == "brp") {
            BRep_Builder builder;
            if (!BRepTools::Read(*shape, path, builder)) {
                *error = "cannot read the BREP file";
                return false;
            }
        } else {
            *error = "not a .step, .stp, .iges, .igs, .brep or .brp file";
            return false;
        }
    } catch (const Standard_Failure &failure) {
        *error = std::string("OCCT failed reading the file: ") + failure.GetMessageString();
        return false;
    }
    if (shape->IsNull()) {
        *error = "the file holds no shape";
        return false;
    }
    return true;
}

double occt_shape_diagonal(const TopoDS_Shape &shape)
{
    Bnd_Box box;
    try {
        BRepBndLib::AddOptimal(shape, box, false, false);
    } catch (const Standard_Failure &) {
        box.SetVoid();
        BRepBndLib::Add(shape, box, false);
    }
    if (box.IsVoid()) return 0.0;
    double x0, y0, z0, x1, y1, z1;
    box.Get(x0, y0, z0, x1, y1, z1);
    return std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0) + (z1 - z0) * (z1 - z0));
}

norvane_cad *occt_build_cad(norvane_context *context, const TopoDS_Shape &shape, double spacing,
                            occt_cad_host_ptr *host, occt_cad_report *report)
{
    *report = occt_cad_report();
    host->reset(new occt_cad_host());
    builder b;
    b.host = host->get();
    b.report = report;
    b.spacing = spacing;
    TopExp::MapShapes(shape, TopAbs_FACE, b.faces);
    TopExp::MapShapes(shape, TopAbs_EDGE, b.edges);
    TopExp::MapShapes(shape, TopAbs_VERTEX, b.vertices);
    b.cad = norvane_cad_new(context);
    if (!b.cad) return nullptr;
    report->thread_safe = !has_offset_surface(b.faces);
    check(b, norvane_cad_set_thread_safety(b.cad, report->thread_safe ? 1 : 0));
    if (b.status != NORVANE_STATUS_OK || !build_model(b)) {
        norvane_cad_delete(b.cad);
        host->reset();
        return nullptr;
    }
    return b.cad;
}
