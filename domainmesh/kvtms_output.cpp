// The triangle mesher's writers: the numbered mesh and size files of file
// mode, the size statistics, and the debugging outputs (front file,
// medial axis, boundary dump), which go under the directory prefix in file
// mode and under the session's debug directory in memory mode with debug on,
// and nowhere otherwise.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "domainmesh/kvtms_result.h"

namespace {

// A message goes out when env.verb reaches its threshold, so a run at 40 prints the DATA WRITING
// banner but none of the file names or statistics, which need 50.
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t FILE_MODE = 1;
constexpr int32_t BOX_CORNERS = 4;
// The LINE_ values are passed to tvw_set_error as the position of a failed open. Being fixed, they
// do not shift when this source is edited, unlike the __LINE__ given to tvw_format_fname.
constexpr int LINE_MESH_OPEN = 20055;
constexpr int LINE_HSISO_OPEN = 20210;
constexpr int LINE_HS_OPEN = 20230;
constexpr int LINE_MEDIAL_OPEN = 20412;
// Size statistics: the tenths of the maximum, and one bin for the maximum.
constexpr int H_BINS = 11;
// Multiplying value / maximum by this gives the bin index directly, and dividing a bin index by it
// gives the bound printed for that bin.
constexpr double BIN_WIDTH_INVERSE = 10.0;
// The minima start here so that the first usual size replaces it. It is also what gets printed as
// a minimum when no vertex was counted.
constexpr double H_MIN_START = 1e30;
// The size given to a direction whose metric eigenvalue is not positive. It is finite, so the
// isfinite tests do not drop such a vertex.
constexpr double H_NONE = 1e38;
constexpr float PERCENT = 100.0f;
constexpr float HISTOGRAM_STARS = 50.0f;
// Solution-file header: leading integer, values per entry, one entry per vertex.
constexpr int BB_LEADING = 3;
constexpr int BB_PER_VERTEX = 2;
// Reference of the boundary dump's vertices.
constexpr int DUMP_VERTEX_REF = 21;

bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }
// References from 1 to nsd mark domain triangles. Several callers pass the reference of sx[adj]
// without testing adj for 0, so entry 0 of the 1-based array must be readable and carry a
// reference outside that range.
bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

// Turns internal frame coordinates back into parameters: a vertex at the frame offset gives (umin,
// vmin), and one lying scale further along x gives umin + 1. The scale must not be 0.
void to_uv(const kvtms_msh *m, const kvtms_vertex &v, double *u, double *vv)
{
    *u = (v.x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    *vv = (v.y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// The directory part of a debugging output: the directory prefix in file
// mode, "<debug directory>/" in memory mode with debug; false otherwise.
bool output_directory(const tvw *w, const char **first, const char **second)
{
    if (file_mode(w)) {
        *first = w->prefix;
        *second = "";
        return true;
    }
    // The two output pointers are left untouched here, so a caller may use them only after a true
    // result.
    if (!w->debug) return false;
    *first = w->debug_directory[0] != '\0' ? w->debug_directory : ".";
    *second = "/";
    return true;
}

// A debugging output that cannot be opened: an error in file mode (when
// `error_line` is not 0), a message otherwise.
void open_failed(tvw *w, int error_line)
{
    // Only file mode records an error. In memory mode a debugging file that cannot be opened costs
    // a message and leaves the error status as it was.
    if (file_mode(w) && error_line != 0)
        tvw_set_error(w, KVTMS_SOURCE, error_line, TVW_ERR_FILE, "      file %s error\n", w->fname);
    else
        tvw_sendf(w, 0, "      file %s error\n", w->fname);
}

// The message reads w->fname, so a file has to be finished here before the next name is built in
// the same buffer, as size_files does between its two files.
void disque(tvw *w, FILE *f)
{
    std::fclose(f);
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      %s --> disque\n", w->fname);
}

}  // namespace

// Builds the name in w->fname and returns 1 when the caller should go on to open it. With
// directory "out/", prefix "part", geom 3, iteration 2 and extension "mesh" the name is
// "out/part.3.2.mesh". A 0 means that no debugging output is wanted or that the name does not fit.
int kvtms_debug_output_name(tvw *w, const char *extension, int32_t iteration)
{
    const char *first = nullptr, *second = nullptr;
    if (!output_directory(w, &first, &second)) return 0;
    const int n = std::snprintf(w->fname, sizeof w->fname, "%s%s%s.%d.%d.%s", first, second, w->env.prefix,
                                w->env.geom, iteration, extension);
    // snprintf returns the length the whole name needs, so a value at or above the buffer size
    // means it was cut. The cut name is cleared so that nobody opens or reports it.
    if (n < 0 || static_cast<size_t>(n) >= sizeof w->fname) {
        w->fname[0] = '\0';
        return 0;
    }
    return 1;
}

// ---- Mesh file -------------------------------------------------------------------------

void kvtms_data_writing(tvw *w)
{
    // The sections follow in a fixed order: element word, counts, vertices, triangles and, on
    // request, adjacency. A reader relies on the counts line to know where each section ends.
    const kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< DATA WRITING >>>>>>>>>>\n");
    if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.%s", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it, m->insert_on == 0 ? "ems" : "ms") != 0)
        return;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** write mesh -- %s **********\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (!f) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_MESH_OPEN, TVW_ERR_FILE, "      file %s error\n", w->fname);
        return;
    }
    // This one test decides both the heading and the number of columns per triangle. A name other
    // than exactly "p2" gets the "p1" heading, a quadrilateral request included.
    const bool p2 = std::strcmp(w->env.element, "p2") == 0;
    std::fprintf(f, "%s\n", p2 ? "p2" : "p1");
    std::fprintf(f, "%d %d %d\n", m->nv, m->nt, m->nsd);
    for (int32_t i = 1; i <= m->nv; ++i) {
        double u, v;
        // Boundary vertices are copied from bound, so they carry none of the rounding of the frame
        // conversion. The array is 1-based with two values per vertex: vertex 3 reads bound[5] and
        // bound[6].
        if (i <= m->nbv) {
            u = m->bound[2 * i - 1];
            v = m->bound[2 * i];
        } else {
            to_uv(m, m->vx[i], &u, &v);
        }
        // Seventeen digits after the point are enough for a reader to get back the same double.
        std::fprintf(f, "%1.17e  %1.17e\n", u, v);
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        // mid[k] lies on the edge opposite v[k], so the order 2, 0, 1 lists the nodes along the
        // edges v0-v1, v1-v2 and v2-v0. Changing it would attach the nodes to the wrong edges.
        if (p2)
            std::fprintf(f, "%7d %7d %7d %7d %7d %7d %3d\n", s.v[0], s.v[1], s.v[2], s.mid[2], s.mid[0], s.mid[1],
                         s.ref);
        else
            std::fprintf(f, "%7d %7d %7d %3d\n", s.v[0], s.v[1], s.v[2], s.ref);
    }
    const char *e = w->env.element;
    // Compares only the first two characters, so a longer name that starts with p1 or q1 matches
    // too. The second character is read only after the first has matched, which keeps an empty
    // name in bounds.
    if ((e[0] == 'p' || e[0] == 'q') && e[1] == '1' && w->env.adjacency != 0) {
        std::fprintf(f, "supplement\n");
        // adj[k] is the neighbour across the edge opposite v[k], and 0 stands for none. The lines
        // follow the triangle order above and carry no number of their own.
        for (int32_t t = 1; t <= m->nt; ++t) std::fprintf(f, "%d %d %d\n", m->sx[t].adj[0], m->sx[t].adj[1], m->sx[t].adj[2]);
    }
    disque(w, f);
}

// ---- Size variation ----------------------------------------------------------------------

namespace {

// Only one group of extremes is filled: hmin and hmax for an isotropic mesh, or h1, h2 and their
// ratio for an anisotropic one. aniso and n have no default and must be set before first_pass.
struct size_statistics {
    bool aniso;
    int32_t n;
    double hmin = H_MIN_START, hmax = 0, h1min = H_MIN_START, h1max = 0, h2min = H_MIN_START, h2max = 0,
           rmin = H_MIN_START, rmax = 0;
    int32_t bins[H_BINS] = {};
};

// An isotropic metric coefficient is 1 / h², so a scaled value of 100 gives the size 0.1. A
// coefficient that is zero, negative or not a number gives 0, which does count in the minimum.
double iso_size(const kvtms_vertex &v, double s)
{
    const double a = v.m11 * s;
    return a > 0 ? 1.0 / std::sqrt(a) : 0.0;
}

// The metric's eigenvalues are d1 / 2 and d2 / 2, and a size is one over the root of its
// eigenvalue. For m11 = 4, m12 = 0, m22 = 1, d is 3, d1 is 8 and d2 is 2, so h1 = 0.5 and h2 = 1.
// As d1 is at least d2, h1 is the smaller size.
void aniso_sizes(const kvtms_vertex &v, double *h1, double *h2)
{
    const double a = v.m11, b = v.m12, c = v.m22;
    const double d = std::sqrt(4.0 * b * b + (a - c) * (a - c));
    const double d1 = a + c + d, d2 = a + c - d;
    *h1 = d1 > 0 ? std::sqrt(2.0 / d1) : H_NONE;
    *h2 = d2 > 0 ? std::sqrt(2.0 / d2) : H_NONE;
}

// Finds the extremes. It has to run before second_pass, whose bins are fractions of the maximum
// found here.
void first_pass(const kvtms_msh *m, size_statistics *st)
{
    for (int32_t i = 1; i <= st->n; ++i) {
        const kvtms_vertex &v = m->vx[i];
        if (!st->aniso) {
            const double h = iso_size(v, m->scale2);
            if (!std::isfinite(h)) continue;
            st->hmin = std::fmin(st->hmin, h);
            st->hmax = std::fmax(st->hmax, h);
            continue;
        }
        double h1, h2;
        aniso_sizes(v, &h1, &h2);
        const double r = h2 / h1;
        // One value that is not finite drops the whole vertex, so the extremes of h1, h2 and the
        // ratio describe the same set of vertices.
        if (!std::isfinite(h1) || !std::isfinite(h2) || !std::isfinite(r)) continue;
        st->h1min = std::fmin(st->h1min, h1);
        st->h1max = std::fmax(st->h1max, h1);
        st->h2min = std::fmin(st->h2min, h2);
        st->h2max = std::fmax(st->h2max, h2);
        st->rmin = std::fmin(st->rmin, r);
        st->rmax = std::fmax(st->rmax, r);
    }
}

// The histogram: no bins when the maximum is 0 (nothing to share).
void second_pass(const kvtms_msh *m, size_statistics *st)
{
    const double top = st->aniso ? st->rmax : st->hmax;
    // Written as a negation so that a maximum that is not a number also stops here, before the
    // division below.
    if (!(top > 0)) return;
    for (int32_t i = 1; i <= st->n; ++i) {
        const kvtms_vertex &v = m->vx[i];
        double value;
        if (st->aniso) {
            double h1, h2;
            aniso_sizes(v, &h1, &h2);
            value = h2 / h1;
        } else {
            value = iso_size(v, m->scale2);
        }
        if (!std::isfinite(value)) continue;
        // With a maximum of 2, the value 0.5 gives 2.5 and falls in bin 2, while the value 2 gives
        // 10, the separate bin for the maximum.
        const double bin = BIN_WIDTH_INVERSE * value / top;
        // The range test comes before the cast, so no value can index outside bins.
        if (bin >= 0 && bin < H_BINS) st->bins[static_cast<int>(bin)] += 1;
    }
}

// Writes the size files (file mode) and sets `size_kind`; false after a
// file error.
bool size_files(tvw *w, const size_statistics &st)
{
    kvtms_msh *m = w->msh;
    // Memory mode opens nothing but still runs through the branches below, because size_kind has
    // to be set there as well. After a file error size_kind keeps its earlier value.
    const bool files = file_mode(w);
    // This extra file holds the stored sizes h. It is written and closed first, since the .hs name
    // then replaces its name in w->fname.
    if (files && w->env.metric_flag == 1) {
        if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.hsiso", w->prefix, w->env.prefix, w->env.geom,
                             m->adapt_it) != 0)
            return false;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** write metrics iso -- %s **********\n", w->fname);
        FILE *f = std::fopen(w->fname, "w");
        if (!f) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_HSISO_OPEN, TVW_ERR_FILE, "      file %s error\n", w->fname);
            return false;
        }
        std::fprintf(f, "%d 1\n", st.n);
        for (int32_t i = 1; i <= st.n; ++i) std::fprintf(f, "%1.17e\n", m->vx[i].h);
        disque(w, f);
    }
    FILE *f = nullptr;
    if (files) {
        if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.hs", w->prefix, w->env.prefix, w->env.geom,
                             m->adapt_it) != 0)
            return false;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** write metrics -- %s **********\n", w->fname);
        f = std::fopen(w->fname, "w");
        if (!f) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_HS_OPEN, TVW_ERR_FILE, "      file %s error\n", w->fname);
            return false;
        }
        // Only the vertex count is written here. The branch below completes the line with the
        // number of values per vertex, giving for example "100 1" or "100 3".
        std::fprintf(f, "%d ", st.n);
    }
    const double s = m->scale2;
    // One size per vertex is enough for an isotropic mesh. With metric_flag 1 an anisotropic mesh
    // also gets one, taken from the stored h because its metric holds no single size.
    if (!st.aniso || w->env.metric_flag == 1) {
        m->size_kind = 1;
        if (f) {
            std::fprintf(f, "1\n");
            for (int32_t i = 1; i <= st.n; ++i)
                std::fprintf(f, "%1.17e\n", st.aniso ? m->vx[i].h : iso_size(m->vx[i], s));
        }
    } else {
        // The three values are the metric coefficients multiplied by scale2, not sizes.
        m->size_kind = 3;
        if (f) {
            std::fprintf(f, "3\n");
            for (int32_t i = 1; i <= st.n; ++i)
                std::fprintf(f, "%1.17e  %1.17e  %1.17e\n", s * m->vx[i].m11, s * m->vx[i].m12, s * m->vx[i].m22);
        }
    }
    if (f) disque(w, f);
    return true;
}

// The format must match `last`: the closing row takes one bound, the others two, and the count and
// share follow in both. `high` is ignored in the closing row.
void histogram_row(tvw *w, const char *format, double low, double high, int32_t count, int32_t n, bool last)
{
    const float share = n > 0 ? static_cast<float>(count) * PERCENT / static_cast<float>(n) : 0.0f;
    if (last) tvw_sendf(w, 0, format, low, count, static_cast<double>(share));
    else tvw_sendf(w, 0, format, low, high, count, static_cast<double>(share));
    // A full share is 50 stars, rounded to the nearest: 30 of 200 vertices gives 7.5 + 0.5, so 8
    // stars beside a share of 15.00.
    const int stars = n > 0 ? static_cast<int>(HISTOGRAM_STARS * static_cast<float>(count) / static_cast<float>(n) + 0.5f) : 0;
    for (int k = 0; k < stars; ++k) tvw_send(w, 0, "*");
    tvw_send(w, 0, "\n");
}

void print_statistics(tvw *w, const size_statistics &st)
{
    if (!st.aniso) {
        tvw_sendf(w, 0, "      hmin --> %f     hmax --> %f\n", st.hmin, st.hmax);
        tvw_send(w, 0, "      h histogram ...\n");
        // The printed bounds are fractions of the maximum, not sizes. With hmax = 4 the row from
        // 0.2 to 0.3 counts sizes from 0.8 up to 1.2.
        for (int i = 0; i < H_BINS - 1; ++i)
            histogram_row(w, "       %3.1f <= h < %3.1f --> %10d    %5.2f   ", i / BIN_WIDTH_INVERSE, (i + 1) / BIN_WIDTH_INVERSE, st.bins[i], st.n,
                          false);
        histogram_row(w, "       %3.1f  = h       --> %10d    %5.2f   ", 1.0, 0, st.bins[H_BINS - 1], st.n, true);
        return;
    }
    tvw_sendf(w, 0, "      h1min --> %f    h1max --> %f\n", st.h1min, st.h1max);
    tvw_sendf(w, 0, "      h2min --> %f    h2max --> %f\n", st.h2min, st.h2max);
    tvw_sendf(w, 0, "      h2/h1 min --> %f     h2/h1 max --> %f\n", st.rmin, st.rmax);
    tvw_send(w, 0, "      h2/h1 histogram ...\n");
    for (int i = 0; i < H_BINS - 1; ++i)
        histogram_row(w, "       %3.1f <= h2/h1 < %3.1f --> %10d    %5.2f   ", i / BIN_WIDTH_INVERSE, (i + 1) / BIN_WIDTH_INVERSE, st.bins[i],
                      st.n, false);
    histogram_row(w, "       %3.1f  = h2/h1       --> %10d    %5.2f   ", 1.0, 0, st.bins[H_BINS - 1], st.n, true);
}

}  // namespace

// Gathers the statistics in two passes, then writes the size files if they are asked for, then
// prints. The passes run whatever the verbosity, and a file error ends the call before anything is
// printed.
void kvtms_h_variation(tvw *w)
{
    const kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "      ---------- H VARIATION ----------\n");
    size_statistics st;
    st.aniso = m->aniso == 1;
    // Leaves out the last four numbers. A mesh of four vertices or fewer gives 0 rather than a
    // negative count, and the loops and shares handle 0.
    st.n = m->nv > BOX_CORNERS ? m->nv - BOX_CORNERS : 0;
    first_pass(m, &st);
    second_pass(m, &st);
    // size_kind is set only inside size_files, so without file_h or a quadrilateral element it
    // stays as it was.
    if ((w->env.file_h == 1 || w->env.element[0] == 'q') && !size_files(w, st)) return;
    if (w->env.verb >= VERB_DETAIL) print_statistics(w, st);
}

// ---- Front file ----------------------------------------------------------------------------

void kvtms_write_front(tvw *w)
{
    // Writes one integer, the vertex's iter, for each vertex except the last four. A failed open
    // only sends a message here, in file mode too.
    const kvtms_msh *m = w->msh;
    if (!kvtms_debug_output_name(w, "f.bb", m->adapt_it)) return;
    tvw_sendf(w, 0, "      write file %s ...\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (!f) {
        tvw_sendf(w, 0, "      file %s error\n", w->fname);
        return;
    }
    const int32_t n = m->nv > BOX_CORNERS ? m->nv - BOX_CORNERS : 0;
    // A mesh of 104 vertices gives the header "3 1 100 2", and the number of lines that follow
    // must equal the third figure.
    std::fprintf(f, "%d %d %d %d\n", BB_LEADING, 1, n, BB_PER_VERTEX);
    for (int32_t i = 1; i <= n; ++i) std::fprintf(f, "%d\n", m->vx[i].iter);
    std::fclose(f);
    tvw_send(w, 0, "      ok\n");
    tvw_sendf(w, 0, "      %s --> disque\n", w->fname);
}

// ---- Medial axis ---------------------------------------------------------------------------

namespace {

// These values are kept in the triangles' mark field, which the P2 measures also read, looking for
// -1. classify overwrites that field for every triangle.
constexpr int32_t CLASS_PRUNED = 0, CLASS_BRANCH = 1, CLASS_JUNCTION = 2;

// The centre of the circle through the triangle's vertices (its centroid
// when they are collinear), in the internal frame.
void circumcentre(const kvtms_msh *m, const kvtms_triangle &s, double *cx, double *cy)
{
    const kvtms_vertex &p0 = m->vx[s.v[0]], &p1 = m->vx[s.v[1]], &p2 = m->vx[s.v[2]];
    // Twice the signed area of the triangle, and the determinant of the two equations solved
    // below.
    const double d = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
    if (d == 0) {
        *cx = (p0.x + p1.x + p2.x) / 3.0;
        *cy = (p0.y + p1.y + p2.y) / 3.0;
        return;
    }
    // The centre is equally far from p0 and p1, and from p0 and p2, which gives two linear
    // equations solved by Cramer's rule. For (0,0), (2,0), (0,2): d = 4, b1 = b2 = 2, and the
    // centre is (1, 1).
    const double b1 = (p1.x * p1.x + p1.y * p1.y - p0.x * p0.x - p0.y * p0.y) / 2.0;
    const double b2 = (p2.x * p2.x + p2.y * p2.y - p0.x * p0.x - p0.y * p0.y) / 2.0;
    *cx = ((p2.y - p0.y) * b1 - (p1.y - p0.y) * b2) / d;
    *cy = ((p1.x - p0.x) * b2 - (p2.x - p0.x) * b1) / d;
}

// The mark alone is not enough, because classify gives outside triangles CLASS_BRANCH as well.
bool branch(const kvtms_msh *m, int32_t t)
{
    return inside(m, m->sx[t].ref) && (m->sx[t].mark == CLASS_BRANCH || m->sx[t].mark == CLASS_JUNCTION);
}

// Starts with every triangle as a branch, turns those with three domain neighbours into junctions,
// then prunes dead ends. The flags are cleared here because count_edges uses them to count each
// pair once.
void classify(kvtms_msh *m)
{
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        s.mark = CLASS_BRANCH;
        s.flag[0] = s.flag[1] = s.flag[2] = 0;
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        if (inside(m, s.ref) && inside(m, m->sx[s.adj[0]].ref) && inside(m, m->sx[s.adj[1]].ref) &&
            inside(m, m->sx[s.adj[2]].ref))
            s.mark = CLASS_JUNCTION;
    }
    // A triangle is pruned at most once and never restored, so the loop must end. Marks change in
    // place, so a dead-end chain numbered from its tip inwards disappears in a single pass.
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t t = 1; t <= m->nt; ++t) {
            kvtms_triangle &s = m->sx[t];
            if (!inside(m, s.ref) || s.mark != CLASS_BRANCH) continue;
            int open = 0;
            for (int k = 0; k < 3; ++k) {
                const kvtms_triangle &n = m->sx[s.adj[k]];
                if (s.adj[k] == 0 || !inside(m, n.ref) || n.mark == CLASS_PRUNED) open += 1;
            }
            // Two open sides leave one neighbour, which makes the triangle the tip of a dead end.
            // With three open sides it stands alone and stays as it is.
            if (open == 2) {
                s.mark = CLASS_PRUNED;
                changed = true;
            }
        }
    }
}

// The count is written ahead of the edges, so it must equal the number of lines write_edges
// prints: three per junction, one per pair of neighbouring axis triangles and one per side between
// outside and domain. Change the two functions together.
int32_t count_edges(kvtms_msh *m)
{
    int32_t count = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        if (!inside(m, s.ref) || s.mark == CLASS_PRUNED) continue;
        // Pruning may have removed a neighbour of a former junction, so junctions are decided
        // afresh. Working in place is harmless, since branch accepts both marks.
        s.mark = CLASS_BRANCH;
        if (branch(m, s.adj[0]) && branch(m, s.adj[1]) && branch(m, s.adj[2])) {
            s.mark = CLASS_JUNCTION;
            count += 3;
        }
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        if (!inside(m, s.ref) || s.mark == CLASS_PRUNED) continue;
        for (int k = 0; k < 3; ++k)
            if (s.adj[k] != 0 && branch(m, s.adj[k]) && s.flag[k] == 0) {
                // Both sides of the shared edge are flagged, so the neighbour does not count the
                // same pair again when its turn comes.
                s.flag[k] = 1;
                m->sx[s.adj[k]].flag[s.adj_index[k]] = 1;
                count += 1;
            }
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (inside(m, s.ref)) continue;
        // Domain sides are counted from the outside triangle, so a side between two different
        // domains is not included.
        for (int k = 0; k < 3; ++k)
            if (s.adj[k] != 0 && inside(m, m->sx[s.adj[k]].ref)) count += 1;
    }
    return count;
}

// Needs the flags left by count_edges and the centre numbers in cavity_pos. Edge reference 2 joins
// two centres, 4 joins a junction's centre to its corners, and 3 marks a domain side.
void write_edges(kvtms_msh *m, FILE *f)
{
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        if (!inside(m, s.ref) || s.mark == CLASS_PRUNED) continue;
        for (int k = 0; k < 3; ++k)
            if (s.flag[k] == 1 && s.adj[k] != 0 && branch(m, s.adj[k])) {
                // Raising the flag from 1 to 2 on both sides keeps the neighbour from printing the
                // same edge a second time.
                s.flag[k] = 2;
                m->sx[s.adj[k]].flag[s.adj_index[k]] = 2;
                std::fprintf(f, "%d %d 2\n", s.cavity_pos, m->sx[s.adj[k]].cavity_pos);
            }
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (inside(m, s.ref) && s.mark == CLASS_JUNCTION) {
            for (int k = 0; k < 3; ++k) std::fprintf(f, "%d %d 4\n", s.v[k], s.cavity_pos);
        } else if (!inside(m, s.ref)) {
            for (int k = 0; k < 3; ++k)
                if (s.adj[k] != 0 && inside(m, m->sx[s.adj[k]].ref))
                    std::fprintf(f, "%d %d 3\n", s.v[(k + 1) % 3], s.v[(k + 2) % 3]);
        }
    }
}

}  // namespace

// Overwrites cavity_pos, mark and flag of the triangles as working storage. The centres are
// numbered first, then classify, count_edges and write_edges run in that order, since each uses
// what the one before left.
void kvtms_write_data(tvw *w)
{
    kvtms_msh *m = w->msh;
    tvw_send(w, 0, "<<<<<<<<<< WRITE DATA >>>>>>>>>>\n");
    if (!kvtms_debug_output_name(w, "mesh", m->adapt_it)) return;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** write medial axis -- %s **********\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (!f) {
        open_failed(w, LINE_MEDIAL_OPEN);
        return;
    }
    // Readers of the format refuse version 0.
    std::fprintf(f, "MeshVersionFormatted 1\nDimension\n2\n");
    // Each domain triangle adds its circle's centre as a vertex, and the total has to be known
    // before the first vertex is written.
    int32_t c = 0;
    for (int32_t t = 1; t <= m->nt; ++t)
        if (inside(m, m->sx[t].ref)) c += 1;
    std::fprintf(f, "Vertices\n%d\n", m->nv + c);
    // All nv vertices are written, used or not, so that the vertex numbers in the triangles and
    // edges below stay valid.
    for (int32_t i = 1; i <= m->nv; ++i) {
        double u, v;
        to_uv(m, m->vx[i], &u, &v);
        std::fprintf(f, "%1.17e  %1.17e 0\n", u, v);
    }
    int32_t rank = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        if (!inside(m, s.ref)) continue;
        double cx, cy;
        circumcentre(m, s, &cx, &cy);
        kvtms_vertex centre{};
        centre.x = cx;
        centre.y = cy;
        double u, v;
        to_uv(m, centre, &u, &v);
        std::fprintf(f, "%1.17e  %1.17e 1\n", u, v);
        // With nv = 100 the first domain triangle gets 101, whatever its own number. Outside
        // triangles take no rank.
        s.cavity_pos = m->nv + ++rank;  // the triangle's centre number
    }
    std::fprintf(f, "Triangles\n%d\n", c);
    for (int32_t t = 1; t <= m->nt; ++t)
        if (inside(m, m->sx[t].ref)) std::fprintf(f, "%d %d %d 1\n", m->sx[t].v[0], m->sx[t].v[1], m->sx[t].v[2]);
    classify(m);
    const int32_t edges = count_edges(m);
    std::fprintf(f, "Edges\n%d\n", edges);
    write_edges(m, f);
    disque(w, f);
}

// ---- Boundary dump ---------------------------------------------------------------------------

void kvtms_dump_uv_boundary(tvw *w)
{
    // The mesh pointer may be null here and is tested before use. Coordinates are written in the
    // internal frame, without conversion to parameters.
    const kvtms_msh *m = w->msh;
    const char *first = nullptr, *second = nullptr;
    if (w->tvsenv.intermedfile != 1 || !output_directory(w, &first, &second)) return;
    // The number is padded to six digits, so geometry 7 gives uvc_000007.mesh.
    const int n = std::snprintf(w->fname, sizeof w->fname, "%s%suvc_%06d.mesh", first, second, w->env.is);
    if (n < 0 || static_cast<size_t>(n) >= sizeof w->fname) return;
    FILE *f = std::fopen(w->fname, "w");
    if (!f) return;
    // The file is already open at this point, so another element type or a missing mesh leaves an
    // empty file.
    if (std::strcmp(w->env.element, "p1") == 0 && m) {
        // Entry 0 is not used, so an array with room for 11 entries holds at most 10 vertices. The
        // minimum keeps the loop inside the array even if nv is larger; the edges below are
        // limited the same way.
        const int32_t nv = m->vx ? std::min<int64_t>(m->nv, m->vx_cap - 1) : 0;
        std::fprintf(f, "MeshVersionFormatted 1\nDimension\n2\nVertices\n%i\n", nv);
        for (int32_t i = 1; i <= nv; ++i) std::fprintf(f, "%1.17e  %1.17e %d\n", m->vx[i].x, m->vx[i].y, DUMP_VERTEX_REF);
        const int32_t ne = m->ee ? std::min<int64_t>(m->ne, m->ee_cap - 1) : 0;
        std::fprintf(f, "Edges \n%i\n", ne);
        for (int32_t e = 1; e <= ne; ++e) std::fprintf(f, "%7d %7d %3d\n", m->ee[e].a, m->ee[e].b, m->ee[e].ref);
        std::fprintf(f, "End\n");
    }
    std::fclose(f);
}
