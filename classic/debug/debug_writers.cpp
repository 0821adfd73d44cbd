/*
 * Dumps curves, patch meshes and size ellipses of the classic workspace as mesh text files, and
 * the boundary of one patch as kv2d input text. Most writers open the file named in w->fname, so
 * the name must be set first; write_intermed_smo takes an open stream instead, and
 * write_patch_debug_meshes builds the names itself. The points needed are checked before anything
 * is written. Section counts precede their lists, so items are counted in one pass and written in
 * another under the same tests. Vertices are numbered from 1 in writing order, which the edge
 * loops must follow exactly.
 */
#include "classic/debug/debug_writers.h"

#include <cmath>
#include <cstring>

#include "classic/debug/debug_file.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"

namespace {

const char *const source_file = "tavor_w";

constexpr int32_t box_corners = 4;          // auxiliary points at the end of a patch mesh
constexpr int32_t ellipse_points = 16;      // points drawn per size ellipse
constexpr int32_t kv2d_count_margin = 10;   // the data header's point and curve counts are raised by this
constexpr int32_t kv2d_header_third = 11;
constexpr int32_t kv2d_line_length = 10;    // interior point names per line
constexpr double kv2d_size_fraction = 50.0; // the end sizes are the uv box diagonal over this
constexpr double pi = 3.14159265358979323846;

// Kinds of the points of a background mesh, the references of their ellipse edges.
constexpr int32_t ref_extremity = 0;
constexpr int32_t ref_boundary = 1;
constexpr int32_t ref_interior = 2;

// Frame of a point in `backmap_aniso`: directions d1, d2 and sizes h1, h2.
constexpr int frame_size = 10;
// Each direction takes three consecutive entries, 0 to 2 and 3 to 5. Entries 6 and 7 of a frame
// are not read here.
constexpr int frame_d1 = 0;
constexpr int frame_d2 = 3;
constexpr int frame_h1 = 8;
constexpr int frame_h2 = 9;

using classic_debug::close_written;
using classic_debug::open_for_writing;
using classic_debug::write_header;

// The renumbering table has priority over the patch's own reference. The result is a face number,
// not a patch index, and serves both for evaluating points and for naming files.
int32_t face_of_patch(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// ---- Curves ----------------------------------------------------------------------

// Whether every curve with points holds them in (u, v) (`dimension` 2) or in
// space (3); else status 4 naming the first that does not.
bool curves_hold_points(tvw *w, const char *writer, const tsmo_curve *curves, int32_t first, int32_t last,
                        int32_t dimension)
{
    for (int32_t ic = first; ic <= last; ++ic) {
        const tsmo_curve &c = curves[ic];
        // Curves without points pass, because the writing loops do nothing for them.
        if (c.np > 0 && (dimension == 2 ? c.uv : c.xyz) == nullptr) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: curve %d has no points\n", writer, ic);
            return false;
        }
    }
    return true;
}

// Adds to the two totals without clearing them, so that a caller can sum several patches; it must
// start them at 0. A curve of 5 points adds 4 edges, and one of 0 or 1 points adds none.
void count_curve_points(const tsmo_patch &S, int64_t &points, int64_t &edges)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        points += S.TC[ic].np;
        if (S.TC[ic].np > 1) edges += S.TC[ic].np - 1;
    }
}

void write_curve_points(nv_meshfmt_writer *writer, const tsmo_patch &S, int32_t dimension)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        for (int32_t j = 1; j <= c.np; ++j) {
            // End points carry their point references and inner points 0. The first test wins for
            // a curve of a single point, which therefore gets refp1.
            const int ref = j == 1 ? c.refp1 : j == c.np ? c.refp2 : 0;
            if (dimension == 2) {
                // Points count from 1 but coordinates from 0, so point j starts at 2 * (j - 1).
                // The 64-bit product avoids overflow on large curves.
                const double *p = c.uv + 2 * (static_cast<int64_t>(j) - 1);
                nv_meshfmt_write_text(writer, "%g %g %d\n", p[0], p[1], ref);
            } else {
                const double *p = c.xyz + 3 * (static_cast<int64_t>(j) - 1);
                nv_meshfmt_write_text(writer, "%g %g %g %d\n", p[0], p[1], p[2], ref);
            }
        }
    }
}

// Takes the number of the first vertex of the patch and returns the one after its last, to be
// passed on for the next patch. With first = 1 and curves of 3 and 2 points the edges are 1-2, 2-3
// and 4-5, and 6 is returned. Curves are not joined to each other, since each wrote its own end
// points.
int64_t write_curve_edges(nv_meshfmt_writer *writer, const tsmo_patch &S, int64_t first)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const int32_t np = S.TC[ic].np;
        for (int32_t j = 1; j < np; ++j)
            nv_meshfmt_write_text(writer, "%lld %lld %d\n", static_cast<long long>(first + j - 1),
                                  static_cast<long long>(first + j), static_cast<int>(ic));
        first += np;
    }
    return first;
}

// ---- kv2d data -------------------------------------------------------------------

// The name "c.k" of the end of curve `ic` at `ref2d`: the first curve whose
// first or last point has that 2D reference.
void write_end_name(nv_meshfmt_writer *writer, const tsmo_patch &S, int32_t ref2d, int32_t ic, int32_t j)
{
    // Curves that meet must name their common point alike. If curve 1 has 5 points and ends where
    // curve 2 starts, both write 1.5. The search order makes the lowest-numbered curve the owner
    // of the name, and its first point is tried before its last.
    for (int32_t c = 1; c <= S.nc; ++c) {
        if (S.TC[c].ref2d[0] == ref2d) {
            nv_meshfmt_write_text(writer, " %d.%d", static_cast<int>(c), 1);
            return;
        }
        if (S.TC[c].ref2d[1] == ref2d) {
            nv_meshfmt_write_text(writer, " %d.%d", static_cast<int>(c), static_cast<int>(S.TC[c].np));
            return;
        }
    }
    nv_meshfmt_write_text(writer, " %d.%d", static_cast<int>(ic), static_cast<int>(j));
}

// ---- Patch meshes ----------------------------------------------------------------

int32_t nodes_of(const ms &m)
{
    // Gives the vertices per element by element name. For other names the result is 0, and
    // write_elements then writes an empty triangle list.
    if (std::strcmp(m.element, "p1") == 0) return 3;
    if (std::strcmp(m.element, "q1.0") == 0 || std::strcmp(m.element, "q1.1") == 0) return 4;
    return 0;
}

// Vertex numbers start at 1, so 0 and negative values are refused as well as those above the
// limit.
bool within(const int32_t *v, int32_t nodes, int32_t limit)
{
    for (int32_t k = 0; k < nodes; ++k)
        if (v[k] < 1 || v[k] > limit) return false;
    return true;
}

// The three distinct vertices of a quadrangle with a repeated vertex; false
// when all four differ.
bool degenerate_quad(const int32_t *v, int32_t out[3])
{
    for (int k = 0; k < 4; ++k)
        if (v[k] == v[(k + 1) % 4]) {
            // Starting just after the first of the equal pair keeps the cyclic order, and so the
            // orientation: 5 6 6 7 becomes 6 7 5. The modulo also covers equal last and first
            // vertices.
            for (int j = 0; j < 3; ++j) out[j] = v[(k + 1 + j) % 4];
            return true;
        }
    // Opposite vertices that coincide are dropped too: 5 6 5 7 gives 5 6 7, and 5 6 7 6 gives 5 6
    // 7 as well.
    if (v[0] == v[2] || v[1] == v[3]) {
        out[0] = v[0], out[1] = v[1], out[2] = v[v[0] == v[2] ? 3 : 2];
        return true;
    }
    return false;
}

// The elements of `m` whose vertices are all among the first `limit` points.
void write_elements(nv_meshfmt_writer *writer, const ms &m, int32_t limit)
{
    const int32_t nodes = nodes_of(m);
    if (nodes == 0 || !m.F) {
        nv_meshfmt_write_text(writer, "Triangles\n%d\n", 0);
        return;
    }
    int64_t triangles = 0, quads = 0;
    int32_t t[3];
    for (int64_t e = 0; e < m.ne; ++e) {
        // Elements are packed from index 0, while their references in FRef start at index 1, hence
        // e + 1 where those are read.
        const int32_t *v = m.F + nodes * e;
        // Elements that use a point the caller did not write are left out of both the count and
        // the list.
        if (!within(v, nodes, limit)) continue;
        // A quadrangle with a repeated vertex is counted as a triangle, and the two writing loops
        // below split the elements the same way.
        if (nodes == 3 || degenerate_quad(v, t))
            ++triangles;
        else
            ++quads;
    }
    nv_meshfmt_write_text(writer, "Triangles\n%lld\n", static_cast<long long>(triangles));
    for (int64_t e = 0; e < m.ne; ++e) {
        const int32_t *v = m.F + nodes * e;
        if (!within(v, nodes, limit)) continue;
        const int ref = m.FRef ? m.FRef[e + 1] : 0;
        if (nodes == 3)
            nv_meshfmt_write_text(writer, "%d %d %d %d\n", v[0], v[1], v[2], ref);
        else if (degenerate_quad(v, t))
            nv_meshfmt_write_text(writer, "%d %d %d %d\n", t[0], t[1], t[2], ref);
    }
    // Meshes of plain triangles get no quadrilateral section at all, whereas quadrangle meshes get
    // one even when it is empty.
    if (nodes == 3) return;
    nv_meshfmt_write_text(writer, "Quadrilaterals\n%lld\n", static_cast<long long>(quads));
    for (int64_t e = 0; e < m.ne; ++e) {
        const int32_t *v = m.F + nodes * e;
        if (within(v, nodes, limit) && !degenerate_quad(v, t))
            nv_meshfmt_write_text(writer, "%d %d %d %d %d\n", v[0], v[1], v[2], v[3], m.FRef ? m.FRef[e + 1] : 0);
    }
}

// Relies on the point order of the background patch: extremities first, then the other boundary
// points, then the interior. With nref2d = 4 and npb = 20, point 4 gives 0, point 5 gives 1 and
// point 21 gives 2.
int32_t point_kind(const tsmo_patch &B, int32_t k)
{
    if (k <= B.nref2d) return ref_extremity;
    if (k <= B.npb) return ref_boundary;
    return ref_interior;
}

}  // namespace

void write_intermed_smo(tvw *w, FILE *file, int32_t is, int32_t dimension)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Patch 0 selects all the patches, written into one file.
    const int32_t first = is == 0 ? 1 : is, last = is == 0 ? g.ns : is;
    // The whole range is checked first, so that a patch without points leaves nothing in the
    // stream.
    for (int32_t k = first; k <= last; ++k)
        if (!curves_hold_points(w, "write_intermed_smo", g.TSMO[k].TC, 1, g.TSMO[k].nc, dimension)) return;
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    int64_t points = 0, edges = 0;
    for (int32_t k = first; k <= last; ++k) count_curve_points(g.TSMO[k], points, edges);
    write_header(&writer, dimension);
    nv_meshfmt_write_text(&writer, "Vertices\n%lld\n", static_cast<long long>(points));
    for (int32_t k = first; k <= last; ++k) write_curve_points(&writer, g.TSMO[k], dimension);
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(edges));
    // Vertex numbers continue from patch to patch, while the edge reference is the curve's
    // position and starts again at 1 in each patch.
    int64_t next = 1;
    for (int32_t k = first; k <= last; ++k) next = write_curve_edges(&writer, g.TSMO[k], next);
    nv_meshfmt_write_text(&writer, "End\n");
    if (nv_meshfmt_writer_close(&writer) != 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

void write_intermed_smo4(tvw *w, const int32_t *list, int32_t count)
{
    constexpr int32_t entry_size = 5;
    constexpr int32_t status_shift = 3;  // segment reference: the entry's status + 3
    const tvw_tvs_glo &g = w->tvs_glo;
    const auto curve_of = [&g, list](int32_t k) -> const tsmo_curve & {
        // Entries are five integers long and counted from 1, so entry 3 starts at list[10].
        // Position 0 holds the status, 1 the patch and 2 the curve in it; the last two are not
        // read here.
        const int32_t *e = list + entry_size * (static_cast<int64_t>(k) - 1);
        return g.TSMO[e[1]].TC[e[2]];
    };
    // The range 0 to 0 makes the shared check look at the single curve it is pointed to.
    for (int32_t k = 1; k <= count; ++k)
        if (!curves_hold_points(w, "write_intermed_smo4", &curve_of(k), 0, 0, 3)) return;
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    int64_t points = 0, edges = 0;
    for (int32_t k = 1; k <= count; ++k) {
        points += curve_of(k).np;
        if (curve_of(k).np > 1) edges += curve_of(k).np - 1;
    }
    write_header(&writer, 3);
    nv_meshfmt_write_text(&writer, "Vertices\n%lld\n", static_cast<long long>(points));
    for (int32_t k = 1; k <= count; ++k) {
        const tsmo_curve &c = curve_of(k);
        // Vertices carry the number of their list entry, so the points of one entry can be told
        // apart from those of another.
        for (int64_t j = 0; j < c.np; ++j)
            nv_meshfmt_write_text(&writer, "%g %g %g %d\n", c.xyz[3 * j], c.xyz[3 * j + 1], c.xyz[3 * j + 2], k);
    }
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(edges));
    int64_t first = 1;
    for (int32_t k = 1; k <= count; ++k) {
        const int32_t np = curve_of(k).np;
        // The shift moves a status of -2 to reference 1 and a status of 0 to reference 3.
        const int ref = list[entry_size * (static_cast<int64_t>(k) - 1)] + status_shift;
        for (int32_t j = 1; j < np; ++j)
            nv_meshfmt_write_text(&writer, "%lld %lld %d\n", static_cast<long long>(first + j - 1),
                                  static_cast<long long>(first + j), ref);
        // Advances by the points, not the edges, which also skips the vertex of a curve with a
        // single point.
        first += np;
    }
    nv_meshfmt_write_text(&writer, "End\n");
    close_written(w, source_file, __LINE__, &writer);
}

void write_kv2d_data(tvw *w, int32_t is)
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    if (!curves_hold_points(w, "write_kv2d_data", S.TC, 1, S.nc, 2)) return;
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    int64_t points = 0, edges = 0;
    count_curve_points(S, points, edges);
    // For 40 points and 4 curves the first two numbers are 50 and 14.
    nv_meshfmt_write_text(&writer, "%lld %d %d\n", static_cast<long long>(points + kv2d_count_margin),
                          static_cast<int>(S.nc + kv2d_count_margin), kv2d_header_third);
    // Points are named curve.position, such as 2.7. Shared ends are listed once per curve, but the
    // curve lines below refer to only one of these names.
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int32_t j = 1; j <= S.TC[ic].np; ++j)
            nv_meshfmt_write_text(&writer, "%d.%d %g %g\n", static_cast<int>(ic), static_cast<int>(j),
                                  S.TC[ic].uv[2 * (static_cast<int64_t>(j) - 1)],
                                  S.TC[ic].uv[2 * (static_cast<int64_t>(j) - 1) + 1]);
    nv_meshfmt_write_text(&writer, "; ;\n");
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        nv_meshfmt_write_text(&writer, "%d NULL", static_cast<int>(ic));
        write_end_name(&writer, S, c.ref2d[0], ic, 1);
        // Only inner points are named directly; the two ends go through write_end_name so that
        // neighbouring curves connect.
        for (int32_t j = 2; j < c.np; ++j) {
            nv_meshfmt_write_text(&writer, " %d.%d", static_cast<int>(ic), static_cast<int>(j));
            // Breaks long curves into several lines, after positions 10, 20 and so on.
            if (j % kv2d_line_length == 0) nv_meshfmt_write_text(&writer, "\n");
        }
        write_end_name(&writer, S, c.ref2d[1], ic, c.np);
        nv_meshfmt_write_text(&writer, " NULL ;\n");
    }
    nv_meshfmt_write_text(&writer, "; ; ;\n1 1 0\n;\nisotropic\n");
    // A box of 3 by 4 has a diagonal of 5 and gives a size of 0.1, set at both ends of each curve.
    const double h =
        std::hypot(S.uvmax[0] - S.uvmin[0], S.uvmax[1] - S.uvmin[1]) / kv2d_size_fraction;
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        nv_meshfmt_write_text(&writer, " %d.%d %g %d.%d %g\n", static_cast<int>(ic), 1, h, static_cast<int>(ic),
                              static_cast<int>(S.TC[ic].np), h);
    nv_meshfmt_write_text(&writer, ";\n");
    close_written(w, source_file, __LINE__, &writer);
}

void write_ms2d(tvw *w, int32_t is, int32_t dimension)
{
    const ms &m = w->tvs_glo.TC2D[is].ms2d;
    const int32_t face = face_of_patch(w, is);
    // A patch without points is accepted and gives a file with empty sections.
    if (m.np > 0 && !m.P) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "write_ms2d: patch %d has no points\n", is);
        return;
    }
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    // In (u, v) all the points are written. In space the last four, the auxiliary box corners, are
    // left out, so 104 points give 100; with four or fewer the list is empty. Passing the same
    // count to write_elements removes the elements that use them.
    const int32_t count = dimension == 2 ? m.np : (m.np > box_corners ? m.np - box_corners : 0);
    write_header(&writer, dimension);
    nv_meshfmt_write_text(&writer, "Vertices\n%d\n", static_cast<int>(count));
    for (int64_t k = 0; k < count; ++k) {
        if (dimension == 2) {
            nv_meshfmt_write_text(&writer, "%1.17e %1.17e 0\n", m.P[2 * k], m.P[2 * k + 1]);
            continue;
        }
        double xyz[3];
        tarnel_face_xyz(w, face, m.P + 2 * k, xyz);
        nv_meshfmt_write_text(&writer, "%1.17e %1.17e %1.17e 0\n", xyz[0], xyz[1], xyz[2]);
    }
    write_elements(&writer, m, count);
    nv_meshfmt_write_text(&writer, "End\n");
    close_written(w, source_file, __LINE__, &writer);
}

void write_patch_metric_mesh(tvw *w, int32_t is)
{
    const tsmo_patch &B = w->tvs_glo.BACKTC2D[is];
    const int32_t n = B.ms2d.np > box_corners ? B.ms2d.np - box_corners : 0;
    // Frames and points are required only if at least one point is left after the box corners are
    // removed.
    if (n > 0 && (!B.backmap_aniso || !B.ms2d.P)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "write_patch_metric_mesh: patch %d has no frames\n",
                      is);
        return;
    }
    const int32_t face = face_of_patch(w, is);
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    write_header(&writer, 3);
    // One centre and 16 ellipse points each: 10 points give 170 vertices.
    const int64_t vertices = static_cast<int64_t>(n) * (ellipse_points + 1);
    nv_meshfmt_write_text(&writer, "Vertices\n%lld\n", static_cast<long long>(vertices));
    // the points first, then their ellipses, in the same point order
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t k = 1; k <= n; ++k) {
            double x[3];
            tarnel_face_xyz(w, face, B.ms2d.P + 2 * (static_cast<int64_t>(k) - 1), x);
            if (pass == 0) {
                nv_meshfmt_write_text(&writer, "%g %g %g 0\n", x[0], x[1], x[2]);
                continue;
            }
            // Frames are stored ten values per point in point order, with point 1 at offset 0.
            const double *f = B.backmap_aniso + frame_size * (static_cast<int64_t>(k) - 1);
            for (int32_t j = 1; j <= ellipse_points; ++j) {
                // The step is pi / 8. At j = 1 the drawn point lies h1 away along d1, and at j = 5
                // it lies h2 away along d2.
                const double theta = (j - 1) * pi / (ellipse_points / 2);
                const double a = f[frame_h1] * std::cos(theta), b = f[frame_h2] * std::sin(theta);
                nv_meshfmt_write_text(&writer, "%g %g %g 1\n", x[0] + a * f[frame_d1] + b * f[frame_d2],
                                      x[1] + a * f[frame_d1 + 1] + b * f[frame_d2 + 1],
                                      x[2] + a * f[frame_d1 + 2] + b * f[frame_d2 + 2]);
            }
        }
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(n) * ellipse_points);
    for (int32_t k = 1; k <= n; ++k) {
        // The n centres come first, then 16 points per ellipse. With n = 10 and k = 2 the base is
        // 26: the ring uses vertices 27 to 42, and its last edge runs from 42 back to 27.
        const int64_t base = n + static_cast<int64_t>(k - 1) * ellipse_points;
        for (int32_t j = 1; j <= ellipse_points; ++j)
            nv_meshfmt_write_text(&writer, "%lld %lld %d\n", static_cast<long long>(base + j),
                                  static_cast<long long>(base + (j % ellipse_points) + 1),
                                  static_cast<int>(point_kind(B, k)));
    }
    // The limit n restricts the elements to the centres, whose numbers match the patch's own point
    // numbers because they were written first.
    write_elements(&writer, B.ms2d, n);
    nv_meshfmt_write_text(&writer, "End\n");
    close_written(w, source_file, __LINE__, &writer);
}

void write_patch_debug_meshes(tvw *w, int32_t is, int32_t build_counter)
{
    const int32_t face = face_of_patch(w, is);
    // Writes the patch twice, in (u, v) and in space, and stops after the first failure. The name
    // is formatted into the buffer just before write_ms2d opens it; build 3 and face 12 give a
    // name ending in pm.3.uv.000012.mesh after the prefix.
    if (w->debug)
        for (int32_t dimension = 2; dimension <= 3 && w->err.status == 0; ++dimension) {
            if (tvw_format_fname(w, source_file, __LINE__, "%spm.%d.%s.%06d.mesh", w->prefix, build_counter,
                                 dimension == 2 ? "uv" : "xyz", face) != 0)
                return;
            write_ms2d(w, is, dimension);
        }
    // This second pair of files does not depend on the debug flag. The requested number is
    // compared with the face number, not with the patch index.
    if (w->tvsenv.intermedfile != 1 || face != w->tvsenv.refs) return;
    for (int32_t dimension = 2; dimension <= 3 && w->err.status == 0; ++dimension) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-ms-%dd.mesh", w->prefix, w->tvsenv.refs,
                             dimension) != 0)
            return;
        write_ms2d(w, is, dimension);
    }
}

// The curve array is read from index 1 to count; entry 0 is not touched. Curves that share an end
// point write it once each, so the vertex count is the plain sum of their points.
void write_mc3d_mesh(tvw *w, const tsmo_curve *curves, int32_t count)
{
    if (!curves_hold_points(w, "write_mc3d_mesh", curves, 1, count, 3)) return;
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    int64_t points = 0, edges = 0;
    for (int32_t c = 1; c <= count; ++c) {
        points += curves[c].np;
        if (curves[c].np > 1) edges += curves[c].np - 1;
    }
    write_header(&writer, 3);
    nv_meshfmt_write_text(&writer, "Vertices\n%lld\n", static_cast<long long>(points));
    for (int32_t c = 1; c <= count; ++c)
        for (int64_t j = 0; j < curves[c].np; ++j)
            nv_meshfmt_write_text(&writer, "%1.17e %1.17e %1.17e 0\n", curves[c].xyz[3 * j], curves[c].xyz[3 * j + 1],
                                  curves[c].xyz[3 * j + 2]);
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(edges));
    // Tracks the vertex number of the current curve's first point. Curves of 4 and 3 points start
    // at 1 and 5, and no edge links vertex 4 to vertex 5.
    int64_t first = 1;
    for (int32_t c = 1; c <= count; ++c) {
        for (int32_t j = 1; j < curves[c].np; ++j)
            nv_meshfmt_write_text(&writer, "%lld %lld %d\n", static_cast<long long>(first + j - 1),
                                  static_cast<long long>(first + j), static_cast<int>(c));
        first += curves[c].np;
    }
    nv_meshfmt_write_text(&writer, "End\n");
    close_written(w, source_file, __LINE__, &writer);
}
