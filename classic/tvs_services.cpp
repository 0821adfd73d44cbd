/*
 * Answers the classic mesher's questions about CAD faces and edges, and manages the life of the
 * services record they go through. A query starts from the workspace's services, turns a 1-based
 * face index into a CAD face and, for edges, a position on that face into a CAD edge. Surface
 * evaluations then share one retry scheme, while support vertices are copied between CAD edges and
 * the mesher's curve records. Missing services, faces or edges are reported through the return
 * value, not the workspace's error record. Creation, reset and release of the record must agree on
 * which fields it owns.
 */
#include "classic/tvs_services.h"

#include <cmath>
#include <cstddef>

#include "classicmodel/classic_tables.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/status.h"

int tarnel_face_edge_is_fixed(tvw *w, int32_t face, int32_t position)
{
    const tvs_services *services = w ? w->services : nullptr;
    // Only the lower bound of the position is tested here; the upper one is left to the status of
    // the edge lookup below.
    if (!services || !services->face_table || face < 1 || face > services->face_count || position < 1) return 0;
    norvane_cad_face *cad_face = services->face_table[face];
    norvane_cad_edge *edge = nullptr;
    if (!cad_face || norvane_cad_face_get_edge(cad_face, position, &edge) != NORVANE_STATUS_OK || !edge) return 0;
    // A given discretization settles the answer first; the edge property is read only when the
    // discrete CAD is absent or has nothing for this edge.
    if (services->dcad) {
        norvane_dcad_edge_discretization *given = nullptr;
        if (norvane_dcad_query_edge_discretization(services->dcad, edge, &given) == NORVANE_STATUS_OK && given)
            return 1;
    }
    int32_t fixed = 0;
    // A failed property query counts as not fixed, and any nonzero property value is reduced to 1.
    return norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_FIXED, &fixed) == NORVANE_STATUS_OK &&
                   fixed
               ? 1
               : 0;
}

namespace {

// Returns null for a missing workspace, services record or table, for an index outside
// 1..face_count and for an empty entry, so callers need a single test.
norvane_cad_face *service_face(tvw *w, int32_t face)
{
    const tvs_services *services = w ? w->services : nullptr;
    if (!services || !services->face_table || face < 1 || face > services->face_count) return nullptr;
    return services->face_table[face];
}

norvane_cad_edge *service_edge(tvw *w, int32_t face, int32_t position)
{
    norvane_cad_face *cad_face = service_face(w, face);
    norvane_cad_edge *edge = nullptr;
    if (!cad_face || position < 1 || norvane_cad_face_get_edge(cad_face, position, &edge) != NORVANE_STATUS_OK)
        return nullptr;
    // The edge can still be null after a successful lookup, so callers test the result.
    return edge;
}

// The surface and the derivatives asked for at uv, then once more at a
// clamped copy of uv when that fails.
int face_eval(tvw *w, int32_t face, const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
              double suv[3], double svv[3])
{
    // A return of -1 comes before any evaluation, so the outputs are then untouched. Null outputs
    // are derivatives the caller does not want; the three wrappers below differ only in which ones
    // they pass.
    norvane_cad_face *cad_face = service_face(w, face);
    if (!cad_face) return -1;
    if (norvane_cad_face_surface(cad_face, uv, xyz, su, sv, suu, suv, svv) == NORVANE_STATUS_OK) return 0;
    // The clamping works on a copy because it changes its argument, and the caller's uv must stay
    // as given.
    double clamped[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(cad_face, clamped, nullptr);
    norvane_cad_face_surface(cad_face, clamped, xyz, su, sv, suu, suv, svv);
    return 0;
}

// Euclidean length in any dimension, used for both parametric and space points: (0, 0) to (3, 4)
// gives 5.
double distance(const double *a, const double *b, int dimension)
{
    double d2 = 0.0;
    for (int k = 0; k < dimension; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d2);
}

}  // namespace

int tarnel_face_d1(tvw *w, int32_t face, const double uv[2], double su[3], double sv[3])
{
    return face_eval(w, face, uv, nullptr, su, sv, nullptr, nullptr, nullptr);
}

int tarnel_face_d2(tvw *w, int32_t face, const double uv[2], double suu[3], double suv[3], double svv[3])
{
    return face_eval(w, face, uv, nullptr, nullptr, nullptr, suu, suv, svv);
}

int tarnel_face_d12(tvw *w, int32_t face, const double uv[2], double su[3], double sv[3], double suu[3],
                    double suv[3], double svv[3])
{
    return face_eval(w, face, uv, nullptr, su, sv, suu, suv, svv);
}

int tarnel_get_edge_support_vertices(tvw *w, int32_t face, int32_t position, tsmo_curve *curve)
{
    norvane_cad_edge *edge = service_edge(w, face, position);
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    if (!edge || !curve || norvane_cad_edge_get_support_vertices(edge, &n, &t, &uv, &xyz) != NORVANE_STATUS_OK ||
        n < 1 || !t || !uv || !xyz)
        return 0;
    // t, s2d and s3d get one extra entry because they are indexed from 1; uv and xyz are packed
    // from 0 and need none.
    const size_t count = static_cast<size_t>(n);
    auto *ct = static_cast<double *>(norvane_calloc(count + 1, sizeof(double)));
    auto *s2d = static_cast<double *>(norvane_calloc(count + 1, sizeof(double)));
    auto *s3d = static_cast<double *>(norvane_calloc(count + 1, sizeof(double)));
    auto *cuv = static_cast<double *>(norvane_calloc(2 * count, sizeof(double)));
    auto *cxyz = static_cast<double *>(norvane_calloc(3 * count, sizeof(double)));
    // Any failed allocation drops all five arrays. The curve has not been touched yet, so it stays
    // valid for the caller.
    if (!ct || !s2d || !s3d || !cuv || !cxyz) {
        norvane_free(ct);
        norvane_free(s2d);
        norvane_free(s3d);
        norvane_free(cuv);
        norvane_free(cxyz);
        return 0;
    }
    // The old arrays go only now that the replacements exist; from here on nothing can fail.
    tsmo_curve_free(curve);
    for (int32_t k = 1; k <= n; ++k) {
        ct[k] = t[k - 1];
        for (int d = 0; d < 2; ++d) cuv[2 * (k - 1) + d] = uv[2 * (k - 1) + d];
        for (int d = 0; d < 3; ++d) cxyz[3 * (k - 1) + d] = xyz[3 * (k - 1) + d];
        if (k > 1) {
            // Lengths are running sums over the chords between neighbouring points, starting from
            // the zero that calloc left at entry 1. Space points at x = 0, 3 and 7 give s3d = 0,
            // 3, 7; s2d does the same in the uv plane.
            s2d[k] = s2d[k - 1] + distance(uv + 2 * (k - 2), uv + 2 * (k - 1), 2);
            s3d[k] = s3d[k - 1] + distance(xyz + 3 * (k - 2), xyz + 3 * (k - 1), 3);
        }
    }
    // The curve takes ownership of the new arrays, so they must not be freed here.
    curve->np = n;
    curve->t = ct;
    curve->s2d = s2d;
    curve->s3d = s3d;
    curve->uv = cuv;
    curve->xyz = cxyz;
    return 1;
}

int tarnel_set_edge_support_vertices(tvw *w, int32_t face, int32_t position, const tsmo_curve *curve)
{
    norvane_cad_edge *edge = service_edge(w, face, position);
    if (!edge || !curve || curve->np < 1 || !curve->t || !curve->uv || !curve->xyz) return 0;
    // The count is set before the vertices are written by number, and a refusal ends the call
    // before any vertex is written.
    if (norvane_cad_edge_set_support_vertex_count(edge, curve->np) != NORVANE_STATUS_OK) return 0;
    for (int32_t k = 1; k <= curve->np; ++k)
        norvane_cad_edge_set_support_vertex(edge, k, curve->t[k], curve->uv + 2 * (k - 1), curve->xyz + 3 * (k - 1));
    return 1;
}

int tarnel_face_xyz(tvw *w, int32_t face, const double uv[2], double xyz[3])
{
    // Zeroed before the checks so that the caller has a defined point even when -1 is returned.
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    const tvs_services *services = w ? w->services : nullptr;
    if (!services || !services->face_table || face < 1 || face > services->face_count) return -1;
    norvane_cad_face *cad_face = services->face_table[face];
    if (!cad_face) return -1;
    if (norvane_cad_face_surface(cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == NORVANE_STATUS_OK)
        return 0;
    double clamped[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(cad_face, clamped, nullptr);
    norvane_cad_face_surface(cad_face, clamped, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

tvs_services *tvs_services_new(void)
{
    // The zero fill matters: null hooks and zero counts are how the mesher recognises a service
    // that is not provided.
    auto *services = static_cast<tvs_services *>(norvane_calloc(1, sizeof(tvs_services)));
    if (!services) return nullptr;
    services->tables = classic_tables_new();
    if (!services->tables) {
        // The record is useless without its tables, so it is released too and the caller gets all
        // or nothing.
        norvane_free(services);
        return nullptr;
    }
    return services;
}

void tvs_services_reset_views(tvs_services *services)
{
    if (!services) return;
    // The whole record is copied, cleared, and the kept fields put back. A new field is therefore
    // reset by default; one that owns memory must be added to this list, or its pointer is lost at
    // the next reset.
    const tvs_services kept = *services;
    *services = tvs_services{};
    services->tables = kept.tables;
    services->line_mesher_context = kept.line_mesher_context;
    services->face_geometric_sizes = kept.face_geometric_sizes;
    services->edge_geometric_sizes = kept.edge_geometric_sizes;
    services->periodic_vertex_ids = kept.periodic_vertex_ids;
    services->periodic_vertex_count = kept.periodic_vertex_count;
    services->cad = kept.cad;
    services->local_elements = kept.local_elements;
    services->element_generation_map = kept.element_generation_map;
}

void tvs_services_free(tvs_services *services)
{
    if (!services) return;
    classic_tables_free(services->tables);
    if (services->line_mesher_context) {
        // The context is released in two steps: first what it holds, then its own block.
        dcm_classic_free(services->line_mesher_context);
        norvane_free(services->line_mesher_context);
    }
    norvane_free(services->face_geometric_sizes);
    norvane_free(services->edge_geometric_sizes);
    norvane_free(services->periodic_vertex_ids);
    // The record goes last, since its fields are read above. The CAD model, the discrete CAD and
    // the face, edge and point tables are left alone because they belong to others.
    norvane_free(services);
}
