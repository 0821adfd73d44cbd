/*
 * Writes listings and small files that show the classic patch model while it is built.
 * write_model_files is the driver: it formats a name into the workspace's file-name buffer, then
 * hands the writing to the sampled-curve writer, the patch listing or the diagram, and stops at
 * the first error found in the workspace's error record. The diagram is built in steps that share
 * one diagram_work: the vertex table is sized from the largest point number, curve ends take slots
 * in it, then vertices and edges are written. Patches, curves and points count from 1, while the
 * uv arrays hold pairs from index 0.
 */
#include "classic/debug/model_listings.h"

#include <cstddef>

#include "classic/debug/debug_file.h"
#include "classic/debug/debug_writers.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_l";

constexpr int32_t diagram_slots = 10;    // vertex slots of an extremity point in the diagram
// With these nine in front, slot k (0 to 9) of point p is simply vertex 10 p + k: point 1 owns
// vertices 10 to 19, point 2 owns 20 to 29.
constexpr int32_t diagram_leading = 9;   // vertices before the first point's slots
// One of the leading vertices, so it never collides with a real slot; it keeps the start position
// that allocate_diagram gives it.
constexpr int32_t diagram_full_vertex = 1;  // the vertex of an end that found no free slot

using classic_debug::close_written;
using classic_debug::open_for_writing;
using classic_debug::write_header;
using classic_debug::write_to_stream;

bool failed(const tvw *w) { return w->err.status != 0; }

// ---- Diagram ---------------------------------------------------------------------

struct diagram_work {
    // Stays 0 when no curve has a positive point number; the table then holds the nine leading
    // vertices alone.
    int32_t points = 0;       // the largest extremity point number P
    // Indexed by the point number itself, so entry 0 is unused.
    int32_t *tab = nullptr;   // P + 1: slots taken per point
    double *tuv = nullptr;    // 2 (10 P + 9): the vertices
};

void first_uv(const tsmo_curve &c, double uv[2])
{
    uv[0] = c.np > 0 && c.uv ? c.uv[0] : 0.0;
    uv[1] = c.np > 0 && c.uv ? c.uv[1] : 0.0;
}

// For np = 5 the last pair starts at j = 8. Without samples j is -1 and the end falls back to (0,
// 0), as in first_uv.
void last_uv(const tsmo_curve &c, double uv[2])
{
    const int64_t j = c.np > 0 && c.uv ? 2 * (static_cast<int64_t>(c.np) - 1) : -1;
    uv[0] = j >= 0 ? c.uv[j] : 0.0;
    uv[1] = j >= 0 ? c.uv[j + 1] : 0.0;
}

// Needs at least one curve, since TC[1] supplies the start position. On failure the error is
// recorded and whatever was allocated stays in d for the caller to free.
bool allocate_diagram(tvw *w, const tsmo_patch &S, diagram_work &d)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        if (S.TC[ic].refp1 > d.points) d.points = S.TC[ic].refp1;
        if (S.TC[ic].refp2 > d.points) d.points = S.TC[ic].refp2;
    }
    const long long tab_count = static_cast<long long>(d.points) + 1;
    d.tab = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(tab_count), sizeof(int32_t)));
    if (!d.tab) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tab", tab_count);
        return false;
    }
    // Two coordinates per vertex: for P = 2 there are 10 * 2 + 9 = 29 vertices and 58 doubles. The
    // product is formed in 64 bits.
    const long long tuv_count = 2LL * (diagram_slots * static_cast<long long>(d.points) + diagram_leading);
    d.tuv = static_cast<double *>(norvane_calloc(static_cast<size_t>(tuv_count), sizeof(double)));
    if (!d.tuv) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tuv", tuv_count);
        return false;
    }
    double start[2];
    first_uv(S.TC[1], start);
    // Slots that no curve end takes are still written to the file, so they are parked on the start
    // of curve 1 rather than left at the origin, where they could stretch the picture.
    for (long long k = 0; k < tuv_count / 2; ++k) d.tuv[2 * k] = start[0], d.tuv[2 * k + 1] = start[1];
    return true;
}

// Puts uv into the next free slot of point p and returns its vertex number,
// 1 when the point has no free slot (or is not a point of the diagram).
int32_t take_slot(diagram_work &d, int32_t p, const double uv[2])
{
    if (p < 1 || p > d.points || d.tab[p] >= diagram_slots) return diagram_full_vertex;
    // Point 3 with two slots taken gives vertex 32, whose uv pair sits at tuv[62] and tuv[63]
    // because vertices count from 1 and the array from 0.
    const int32_t vertex = diagram_slots * p + d.tab[p];  // slot tab + 1 of point p
    d.tuv[2 * (static_cast<int64_t>(vertex) - 1)] = uv[0];
    d.tuv[2 * (static_cast<int64_t>(vertex) - 1) + 1] = uv[1];
    ++d.tab[p];
    return vertex;
}

// Fills ends[2 ic] and ends[2 ic + 1] with the vertex numbers of the curve's two ends; entries 0
// and 1 are unused. Ends that meet in one point still get separate vertices, so a gap between
// their uv positions stays visible: a curve with both ends at point 4, if placed first, runs from
// vertex 40 to 41. Slots go out in curve order, so the ends that find none are the later ones.
void place_curve_ends(tvw *w, const tsmo_patch &S, diagram_work &d, int32_t *ends)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        double a[2], b[2];
        first_uv(c, a);
        last_uv(c, b);
        ends[2 * ic] = take_slot(d, c.refp1, a);
        ends[2 * ic + 1] = take_slot(d, c.refp2, b);
        tvw_sendf(w, 0, "diagram: ic %d ref2d %d %d iglop %d %d t %g %g uv %g %g uv %g %g\n", ic, c.ref2d[0],
                  c.ref2d[1], c.refp1, c.refp2, c.tmin, c.tmax, a[0], a[1], b[0], b[1]);
    }
}

void write_diagram_file(tvw *w, const tsmo_patch &S, const diagram_work &d, const int32_t *ends)
{
    nv_meshfmt_writer writer;
    if (!open_for_writing(w, source_file, __LINE__, &writer)) return;
    write_header(&writer, 2);
    // Must match the count allocated in allocate_diagram, as the loop below reads that many pairs
    // from tuv.
    const int32_t nv = diagram_slots * d.points + diagram_leading;
    nv_meshfmt_write_text(&writer, "Vertices\n%d\n", static_cast<int>(nv));
    for (int64_t k = 0; k < nv; ++k) nv_meshfmt_write_text(&writer, "%g %g 0\n", d.tuv[2 * k], d.tuv[2 * k + 1]);
    nv_meshfmt_write_text(&writer, "Edges\n%d\n", static_cast<int>(S.nc));
    // The edge's reference is the local curve number ic, not the global refc; the lines sent by
    // place_curve_ends use the same number.
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        nv_meshfmt_write_text(&writer, "%d %d %d\n", static_cast<int>(ends[2 * ic]),
                              static_cast<int>(ends[2 * ic + 1]), static_cast<int>(ic));
    nv_meshfmt_write_text(&writer, "End\n");
    close_written(w, source_file, __LINE__, &writer);
}

// ---- Model files -----------------------------------------------------------------

int32_t patch_of_face(const tvw *w, int32_t face)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        if (g.TSMO[is].refs == face) return is;
    return 0;
}

void write_sampled_curves(tvw *w, const char *kind)
{
    const int32_t refs = w->tvsenv.refs;
    // Patch number 0 asks write_intermed_smo for all patches, and this case writes the 3D file
    // alone.
    if (refs == 0) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-all-%s-3d.mesh", w->prefix, kind) != 0) return;
        write_to_stream(w, source_file, [w](FILE *f) { write_intermed_smo(w, f, 0, 3); });
        return;
    }
    const int32_t is = patch_of_face(w, refs);
    if (is == 0) return;
    // One file in the parameter plane and one in space; an error in the first keeps the second
    // from being started.
    for (int32_t dimension = 2; dimension <= 3 && !failed(w); ++dimension) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-%s-%dd.mesh", w->prefix, refs, kind,
                             dimension) != 0)
            return;
        write_to_stream(w, source_file, [w, is, dimension](FILE *f) { write_intermed_smo(w, f, is, dimension); });
    }
}

}  // namespace

void tvs_numbering_listing(tvw *w)
{
    // The same three column titles serve both halves of the table; the local "Point" is the end
    // number 1 or 2 within the curve.
    const char *const header = "   Surface      Curve      Point";
    tvw_send(w, 0, "------------- LOCAL ------------ | ------------ GLOBAL ------------\n");
    tvw_sendf(w, 0, "%s | %s\n", header, header);
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            tvw_sendf(w, 0, "%10d %10d %10d | %10d %10d %10d\n", is, ic, 1, is, c.refc, c.refp1);
            tvw_sendf(w, 0, "%10d %10d %10d | %10d %10d %10d\n", is, ic, 2, is, c.refc, c.refp2);
        }
}

void write_pardom(tvw *w, FILE *file)
{
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    const tvw_tvs_glo &g = w->tvs_glo;
    nv_meshfmt_write_text(&writer, "%d   # ns (number of surfaces)\n", static_cast<int>(g.ns));
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        nv_meshfmt_write_text(&writer, "\n");
        nv_meshfmt_write_text(&writer, "%d   # refs (reference of the surface)\n", static_cast<int>(S.refs));
        nv_meshfmt_write_text(&writer, "%d   # parametric domain side\n", static_cast<int>(S.side));
        nv_meshfmt_write_text(&writer, "%d   # nc (number of curves)\n", static_cast<int>(S.nc));
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            // The column legend is attached to the first curve line of each patch; the other lines
            // end plainly.
            nv_meshfmt_write_text(&writer, "%d %d %d %d%s", static_cast<int>(c.typc), static_cast<int>(c.refc),
                                  static_cast<int>(c.refp1), static_cast<int>(c.refp2),
                                  ic == 1 ? "   # typc refc refp1 refp2\n" : "\n");
        }
        nv_meshfmt_write_text(&writer, "%d   # np (number of interior points)\n", static_cast<int>(S.np));
        // The two arrays are offset differently: point k = 0 takes its reference from
        // internes_refp[1] but its coordinates from internes_uv[0] and [1].
        for (int64_t k = 0; k < S.np; ++k)
            nv_meshfmt_write_text(&writer, "%d %lf %lf   # refp u v\n", static_cast<int>(S.internes_refp[k + 1]),
                                  S.internes_uv[2 * k], S.internes_uv[2 * k + 1]);
    }
    // Write failures are not checked line by line; the writer's status is asked once here, at the
    // end.
    if (nv_meshfmt_writer_close(&writer) != 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

void write_pardom_diagram(tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // A patch without curves is refused because allocate_diagram reads the first curve
    // unconditionally.
    if (is < 1 || is > g.ns || g.TSMO[is].nc < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "write_pardom_diagram: no curve in patch %d\n", is);
        return;
    }
    const tsmo_patch &S = g.TSMO[is];
    diagram_work d;
    // Room for indices up to 2 nc + 1: three curves need 8 entries, of which 2 to 7 are used.
    const long long end_count = 2LL * (S.nc + 1);
    int32_t *ends = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(end_count), sizeof(int32_t)));
    if (!ends) tvw_set_malloc_error(w, source_file, __LINE__, "ends", end_count);
    // Each step runs only if the one before got its memory, and the frees below are reached on
    // every outcome, including a partly filled d.
    if (ends && allocate_diagram(w, S, d)) {
        place_curve_ends(w, S, d, ends);
        write_diagram_file(w, S, d, ends);
    }
    norvane_free(ends);
    norvane_free(d.tab);
    norvane_free(d.tuv);
}

void write_model_files(tvw *w, int32_t after_import)
{
    write_sampled_curves(w, after_import ? "smo-import" : "smo");
    if (!after_import || failed(w)) return;
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-pardom.txt", w->prefix) != 0) return;
    write_to_stream(w, source_file, [w](FILE *f) { write_pardom(w, f); });
    if (failed(w)) return;
    // The setting 0 means no single face was chosen, so it is tested before the search; otherwise
    // a patch whose refs is 0 could match.
    const int32_t is = w->tvsenv.refs != 0 ? patch_of_face(w, w->tvsenv.refs) : 0;
    if (is == 0) return;
    // The name has to be formatted before the call, since write_pardom_diagram takes no name and
    // opens the one in the workspace's buffer.
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-pardom-diagram.mesh", w->prefix,
                         w->tvsenv.refs) != 0)
        return;
    write_pardom_diagram(w, is);
}
