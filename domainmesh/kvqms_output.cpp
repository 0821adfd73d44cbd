// The quadrilateral mesher's output: the orthogonality of an all-quadrangle
// result and its solution file, the numbered mesh and size files of file
// mode, the mesh history, and the finalisation of a file-mode run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "domainmesh/kvqms_output.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_result.h"
#include "norvane/alloc.h"

namespace {

// Codes passed with KVQMS_SOURCE to the error functions to tell the failing step. LINE_WRITE_OPEN
// also serves when a name cannot be built and when a written file cannot be closed properly.
constexpr int LINE_WRITE_OPEN = 3640;
constexpr int LINE_HS_OPEN = 3641;
constexpr int LINE_BB_OPEN = 3642;
constexpr int LINE_DEGELEM = 3643;
constexpr int32_t FILE_MODE = 1;
// Number of vertices at the end of the vertex array that the size file leaves out for the
// quad-dominant names.
constexpr int32_t BOX_CORNERS = 4;
constexpr double PI = 3.141592653589793;
// Largest defect in degrees, and also the upper end of the histogram. It must stay equal to
// DEFECT_BINS * DEFECT_BIN_WIDTH, since the bin index is computed from it and the printed limits
// from the width.
constexpr double RIGHT_DEFECT = 90.0;
// Histogram of the orthogonality defects: ten bins of 9 degrees.
constexpr int32_t DEFECT_BINS = 10;
constexpr double DEFECT_BIN_WIDTH = 9.0;
constexpr double STARS = 50.0;
constexpr double PERCENT = 100.0;
// Below this total time the history shows no stage table.
constexpr double NO_TIME = 1e-6;

bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }
bool banner_level(const tvw *w) { return w->env.verb >= KVQMS_VERB_BANNER; }
bool detail_level(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

// Second and fourth characters of the element name.
bool quadratic(const tvw *w) { return w->env.element[1] == '2'; }
// In "q2.1" index 1 is '2' and index 3 is '1', so both tests hold; "q2.0" is quadratic only.
bool all_quadrangle(const tvw *w) { return w->env.element[3] == '1'; }

// The elements of the result: `cbx` for the all-quadrangle names, else `cx`.
const kvqms_complix *result_elements(const tvw *w, int32_t *count)
{
    // Both arrays are 1-based, so callers loop from 1 to *count inclusive.
    const kvqms_share *q = &w->msh->quad;
    *count = all_quadrangle(w) ? q->ncbx : q->ncx;
    return all_quadrangle(w) ? q->cbx : q->cx;
}

// Mean of the four corners. All four slots of `v` are read whatever `nvert` says, so the complix
// must be a quadrangle; a triangle leaves v[3] empty.
void centre(const kvqms_share *q, const kvqms_complix &x, double c[2])
{
    c[0] = c[1] = 0.0;
    for (int32_t k = 0; k < 4; ++k) {
        c[0] += q->qvx[x.v[k]].u * 0.25;
        c[1] += q->qvx[x.v[k]].v * 0.25;
    }
}

// Unit vector of (dx, dy); false for a null one.
bool unit(double dx, double dy, double out[2])
{
    const double n = std::hypot(dx, dy);
    // Written as a negated comparison so that a NaN length is refused too. `out` is then left
    // unset, and callers must test the result before using it.
    if (!(n > 0.0)) return false;
    out[0] = dx / n;
    out[1] = dy / n;
    return true;
}

// Opens the numbered file "<prefix><name>.<geom>.<adapt>.<extension>" for
// writing; null with code 3 when it cannot be.
FILE *open_numbered(tvw *w, const char *extension)
{
    // The name is built in w->fname, which the opening, the messages and close_written all read.
    // Nothing may put another name there until the file is closed.
    if (tvw_format_fname(w, KVQMS_SOURCE, LINE_WRITE_OPEN, "%s%s.%d.%d.%s", w->prefix, w->env.prefix, w->env.geom,
                         w->env.adapt, extension) != 0)
        return nullptr;
    if (banner_level(w)) tvw_sendf(w, 0, "open %s (mode w)\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (!f)
        tvw_set_error(w, KVQMS_SOURCE, std::strcmp(extension, "hs") == 0 ? LINE_HS_OPEN : LINE_WRITE_OPEN,
                      TVW_ERR_FILE, "Q_WriteMesh: file %s error\n", w->fname);
    return f;
}

// Closes a written file; code 3 when what was written did not reach it.
void close_written(tvw *w, FILE *f)
{
    // The stream's error flag has to be read before fclose, after which the stream no longer
    // exists. fclose comes first in the test below so that it runs even when `bad` is already set;
    // it also flushes the last buffer, so a full disk may show only there.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_WRITE_OPEN, TVW_ERR_FILE, "Q_WriteMesh: file %s error\n", w->fname);
        return;
    }
    if (detail_level(w)) tvw_sendf(w, 0, "%s --> disque\n", w->fname);
}

// ---- WRITE DATA steps ------------------------------------------------------------

void write_header_and_vertices(const tvw *w, FILE *f, int32_t ne)
{
    const kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    std::fprintf(f, "%s\n", w->env.element);
    std::fprintf(f, "%d %d %d\n", m->nv, ne, m->nsd);
    // Seventeen decimals in exponent form give 18 significant digits, enough for a double to be
    // read back exactly.
    for (int32_t i = 1; i <= m->nv; ++i) std::fprintf(f, "%1.17e  %1.17e\n", q->qvx[i].u, q->qvx[i].v);
}

void write_linear_elements(const tvw *w, FILE *f, const kvqms_complix *c, int32_t ne)
{
    for (int32_t e = 1; e <= ne; ++e) {
        const kvqms_complix &x = c[e];
        // Each row has four vertex columns, so a triangle repeats its third vertex: 5 9 7 is
        // written as 5 9 7 7.
        const int32_t d = x.nvert == 3 ? x.v[2] : x.v[3];
        std::fprintf(f, "%8d %8d %8d %8d %8d\n", x.v[0], x.v[1], x.v[2], d, x.ref);
    }
    if (w->env.adjacency == 0) return;
    std::fprintf(f, "supplement\n");
    for (int32_t e = 1; e <= ne; ++e) {
        const kvqms_complix &x = c[e];
        // For a triangle, slot 2 is the edge from v[2] back to v[0]; its neighbour fills both the
        // third and the fourth column.
        const int32_t d = x.nvert == 3 ? x.adj[2] : x.adj[3];
        std::fprintf(f, "%8d %8d %8d %8d\n", x.adj[0], x.adj[1], x.adj[2], d);
    }
}

// A triangle is written as a quadrangle whose third and fourth corners coincide. The edge between
// the two copies has no node and gets 0, and the node of the closing edge moves to the last place:
// corners 5 9 7 with mid-nodes 20 21 22 give 5 9 7 7 20 21 0 22.
void write_quadratic_elements(FILE *f, const kvqms_complix *c, int32_t ne)
{
    for (int32_t e = 1; e <= ne; ++e) {
        const kvqms_complix &x = c[e];
        if (x.nvert == 3)
            std::fprintf(f, "%8d %8d %8d %8d %8d %8d %8d %8d %8d\n", x.v[0], x.v[1], x.v[2], x.v[2], x.mid[0], x.mid[1], 0,
                         x.mid[2], x.ref);
        else
            std::fprintf(f, "%8d %8d %8d %8d %8d %8d %8d %8d %8d\n", x.v[0], x.v[1], x.v[2], x.v[3], x.mid[0], x.mid[1],
                         x.mid[2], x.mid[3], x.ref);
    }
}

// The elements of each degenerate number 1..ndegenerate, in increasing
// element order, by one counting sort over the elements.
bool write_degelem(tvw *w, FILE *f, const kvqms_complix *c, int32_t ne)
{
    const int32_t nd = w->msh->quad.ndegenerate > 0 ? w->msh->quad.ndegenerate : 0;
    std::fprintf(f, "degelem\n%d\n", nd);
    if (nd == 0) return true;
    // Indices up to nd + 1 are used, because the counts are stored one slot above their number.
    int32_t *start = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(nd) + 2, sizeof(int32_t)));
    int32_t *order = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ne) + 1, sizeof(int32_t)));
    if (!start || !order) {
        norvane_free(start);
        norvane_free(order);
        tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_DEGELEM, "degelem", static_cast<long long>(ne) + 1);
        return false;
    }
    // Elements numbered 0 or outside 1..nd are left out, which also keeps the indices into `start`
    // within its allocation.
    auto numbered = [&](int32_t e) { return c[e].degenerate >= 1 && c[e].degenerate <= nd; };
    // Counting one slot up makes start[k], after the running sum, the first position of number k.
    // With numbers 2, 1, 0, 2 for elements 1 to 4 and nd = 2, the sums give start[1] = 0 and
    // start[2] = 1, and the order becomes 2, 1, 4.
    for (int32_t e = 1; e <= ne; ++e)
        if (numbered(e)) ++start[c[e].degenerate + 1];
    for (int32_t k = 1; k <= nd + 1; ++k) start[k] += start[k - 1];
    for (int32_t e = 1; e <= ne; ++e)
        if (numbered(e)) order[start[c[e].degenerate]++] = e;
    // Placing the elements has moved start[nd] from the beginning of the last group to its end, so
    // it now holds the number of elements placed: 3 in the example above.
    const int32_t total = start[nd];
    for (int32_t k = 0; k < total; ++k) std::fprintf(f, "%8d\n", order[k]);
    norvane_free(start);
    norvane_free(order);
    return true;
}

void write_mesh_file(tvw *w)
{
    FILE *f = open_numbered(w, all_quadrangle(w) ? "ms-" : "ms");
    if (!f) return;
    int32_t ne = 0;
    const kvqms_complix *c = result_elements(w, &ne);
    write_header_and_vertices(w, f, ne);
    bool ok = true;
    if (!quadratic(w)) {
        write_linear_elements(w, f, c, ne);
        if (w->env.metric_flag != 0 && all_quadrangle(w)) ok = write_degelem(w, f, c, ne);
    } else {
        write_quadratic_elements(f, c, ne);
    }
    // The memory error is already recorded. A plain fclose keeps close_written from replacing it
    // with a file error or announcing the file as written.
    if (!ok) {
        std::fclose(f);
        return;
    }
    close_written(w, f);
}

void write_size_file(tvw *w)
{
    FILE *f = open_numbered(w, "hs");
    if (!f) return;
    const kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    const int32_t n = all_quadrangle(w) ? m->nv : m->nv - BOX_CORNERS;
    // An anisotropic mesh needs the three metric terms of each vertex. Otherwise m11 alone carries
    // the size as 1/h², so m11 = 4 is written as 0.5; it must be positive.
    if (q->aniso == 1) {
        std::fprintf(f, "%d 3\n", n);
        for (int32_t i = 1; i <= n; ++i) std::fprintf(f, "%lf %lf %lf\n", q->qvx[i].m11, q->qvx[i].m12, q->qvx[i].m22);
    } else {
        std::fprintf(f, "%d 1\n", n);
        for (int32_t i = 1; i <= n; ++i) std::fprintf(f, "%lf\n", 1.0 / std::sqrt(q->qvx[i].m11));
    }
    close_written(w, f);
}

// `format` must take exactly two doubles, the seconds and the percentage. The caller makes sure
// that `total` is not zero.
void history_row(tvw *w, const char *format, double t, double total)
{
    tvw_sendf(w, 0, format, t, PERCENT * t / total);
}

}  // namespace

// ---- Orthogonality ----------------------------------------------------------------

void kvqms_orthogonality(tvw *w)
{
    // Overwrites the quality of each `cbx`, so anything that needs the earlier value must read it
    // first. The statistics and the solution file take the defects from there.
    kvqms_share *q = &w->msh->quad;
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        kvqms_complix &x = q->cbx[b];
        double c[2];
        centre(q, x, c);
        double worst = 0.0;
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t n = x.adj[k];
            // An edge without a neighbour is skipped. A complix with no usable neighbour keeps
            // worst = 0 and so gets defect 0.
            if (n < 1 || n > q->ncbx) continue;
            double cn[2], d[2], g[2];
            centre(q, q->cbx[n], cn);
            const kvqms_vertex &a = q->qvx[x.v[k]], &e = q->qvx[x.v[(k + 1) % 4]];
            if (!unit(cn[0] - c[0], cn[1] - c[1], d) || !unit(e.u - a.u, e.v - a.v, g)) continue;
            // The product of two unit vectors is the cosine of the angle between them. Its
            // absolute value makes the direction of the edge irrelevant, and the largest one marks
            // the edge furthest from a right angle.
            worst = std::fmax(worst, std::fabs(d[0] * g[0] + d[1] * g[1]));
        }
        // Rounding can push the cosine slightly above 1, where acos gives NaN, hence the cap. A
        // cosine of 0.5 has an angle of 60 degrees and so a defect of 30.
        x.quality = RIGHT_DEFECT - std::acos(std::fmin(worst, 1.0)) * 180.0 / PI;
    }
}

void kvqms_orthogonality_statistics(tvw *w)
{
    if (!detail_level(w)) return;
    const kvqms_share *q = &w->msh->quad;
    const int32_t n = q->ncbx;
    int32_t bins[DEFECT_BINS] = {};
    double max = 0.0, sum = 0.0;
    for (int32_t b = 1; b <= n; ++b) {
        const double d = q->cbx[b].quality;
        max = std::fmax(max, d);
        sum += d;
        // A defect of 44 gives 10 * 44 / 90 = 4.88, so bin 4, from 36 to 45. Exactly 90 would give
        // index 10, past the last bin; it counts in the maximum and the mean but in no bin.
        if (d >= 0.0 && d < RIGHT_DEFECT) ++bins[static_cast<int32_t>(DEFECT_BINS * d / RIGHT_DEFECT)];
    }
    // An empty mesh has no mean: 0 is shown.
    const double mean = n > 0 ? sum / n : 0.0;
    tvw_send(w, 0, "---------- COMPLIX ORTHOGONALITY ----------\n");
    tvw_sendf(w, 0, "orthogonality max --> %lf\n", max);
    tvw_sendf(w, 0, "orthogonality moy --> %lf\n", mean);
    tvw_send(w, 0, "orthogonality histogram ...\n");
    for (int32_t i = 0; i < DEFECT_BINS; ++i) {
        const float share = n > 0 ? static_cast<float>(PERCENT * bins[i] / n) : 0.0f;
        tvw_sendf(w, 0, " %3.0f < Q < %3.0f --> %10d    %6.3f   ", DEFECT_BIN_WIDTH * i, DEFECT_BIN_WIDTH * (i + 1),
                  bins[i], static_cast<double>(share));
        // A bin holding the whole mesh gets 50 stars, and the 0.5 rounds to the nearest: 30 of 200
        // elements give 7.5 + 0.5, so 8 stars.
        const int32_t stars = n > 0 ? static_cast<int32_t>(STARS * bins[i] / n + 0.5) : 0;
        for (int32_t s = 0; s < stars; ++s) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    }
}

void kvqms_write_orthogonality(tvw *w)
{
    if (banner_level(w)) tvw_send(w, 0, "<<<<<<<<<< WRITE DATA >>>>>>>>>>\n");
    // Memory mode writes only under the debug directory, and never fails.
    if (!kvtms_debug_output_name(w, "bb", w->env.adapt)) return;
    if (banner_level(w)) tvw_sendf(w, 0, "open %s (mode w)\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    // Only file mode records an error that callers can see in w->err; in memory mode the run
    // carries on after the message.
    if (!f) {
        if (file_mode(w))
            tvw_set_error(w, KVQMS_SOURCE, LINE_BB_OPEN, TVW_ERR_FILE, "Q_WriteMesh: file %s error\n", w->fname);
        else
            tvw_sendf(w, 0, "Q_WriteMesh: file %s error\n", w->fname);
        return;
    }
    const kvqms_share *q = &w->msh->quad;
    std::fprintf(f, "2 1 %d 1\n", q->ncbx);
    // One value per complix in array order, so the position of a value is its element number.
    // kvqms_orthogonality must have run before.
    for (int32_t b = 1; b <= q->ncbx; ++b) std::fprintf(f, "%g\n", q->cbx[b].quality);
    std::fclose(f);
}

// ---- WRITE DATA, history, finalisation ----------------------------------------------

void Q_WriteMesh(tvw *w)
{
    kvqms_share *q = &w->msh->quad;
    if (banner_level(w)) tvw_send(w, 0, "<<<<<<<<<< WRITE DATA >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    write_mesh_file(w);
    // The size file is tried only after the mesh file succeeded. The status tested is that of the
    // whole run, so it must be TVW_OK on entry, and a failed write adds no time to the stage.
    if (w->err.status != TVW_OK) return;
    write_size_file(w);
    if (w->err.status != TVW_OK) return;
    const double elapsed = nv_cpu_clock_seconds() - start;
    // The stage and the total grow by the same amount, which keeps the percentages of the history
    // consistent. kvqms_mesh_history has to run after this to include the writing.
    q->time_stage[KVQMS_TIME_WRITE_MESH] += elapsed;
    q->time_total += elapsed;
}

void kvqms_mesh_history(tvw *w)
{
    if (!banner_level(w)) return;
    const kvqms_share *q = &w->msh->quad;
    int32_t ne = 0;
    (void)result_elements(w, &ne);
    const double total = q->time_total;
    tvw_send(w, 0, "<<<<<<<<<< MESH HISTORY >>>>>>>>>>\n");
    tvw_sendf(w, 0, "MESH     -->  %d points, %d elements\n", w->msh->nv, ne);
    tvw_sendf(w, 0, "QUALITY  -->  minimum %lf, average %lf\n", q->quality_min, q->quality_mean);
    tvw_sendf(w, 0, "CPU TIME -->  %lf seconds\n", total);
    // Both the percentages of the rows and the speed divide by `total`, so a run too short to
    // measure stops here.
    if (total < NO_TIME) return;
    if (detail_level(w)) {
        const char *rule = "  --------------------------------------------------------\n";
        const double *t = q->time_stage;
        tvw_send(w, 0, rule);
        history_row(w, "  Read mesh                   --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_READ_DATA], total);
        history_row(w, "  Edges definition            --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_EDGE_DEFINITION], total);
        history_row(w, "  Generation Q1 mesh          --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q1_GENERATION], total);
        history_row(w, "  Optimization Q1 mesh        --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q1_OPTIMIZATION], total);
        if (all_quadrangle(w)) {
            history_row(w, "  Generation Q1 mesh bis      --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q1_BIS_GENERATION],
                        total);
            history_row(w, "  Optimization Q1 mesh bis    --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q1_BIS_OPTIMIZATION],
                        total);
        }
        // The mid-nodes are made on one mesh only, `cx` or `cbx`, so at most one of the two Q2
        // rows appears.
        if (quadratic(w) && !all_quadrangle(w))
            history_row(w, "  Generation Q2 mesh          --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q2_GENERATION], total);
        if (quadratic(w) && all_quadrangle(w))
            history_row(w, "  Generation Q2 mesh bis      --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_Q2_BIS_GENERATION],
                        total);
        history_row(w, "  Write mesh                  --> %10.5lf   %4.1lf\n", t[KVQMS_TIME_WRITE_MESH], total);
        tvw_send(w, 0, rule);
    }
    // Capped before the cast, because converting a double beyond the int32_t range is undefined.
    // At the shortest time accepted, 1e-6 seconds, 2148 elements already exceed it.
    const double speed = std::fmin(ne / total, static_cast<double>(INT32_MAX));
    tvw_sendf(w, 0, "SPEED    -->  %d elements / second\n", static_cast<int32_t>(speed));
}

void kvqms_finalization(tvw *w)
{
    // Memory mode keeps its arrays for the next run. In file mode the result files and the history
    // must be done before this, since they read the arrays and counters of the run.
    if (!file_mode(w)) return;
    if (banner_level(w)) tvw_send(w, 0, "<<<<<<<<<< FINALIZATION >>>>>>>>>>\n");
    kvqms_free_arrays(w);
}
