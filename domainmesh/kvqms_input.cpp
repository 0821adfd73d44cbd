// READ DATA of the quadrilateral mesher: the triangle mesher's result, left in
// the workspace, becomes the mesher's vertices and input triangles, with the
// sizes stored halved (metrics times four).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/alloc.h"
#include "process/process.h"
#include "sizing/curvature.h"

namespace {

constexpr int LINE_OPEN = 2820;
constexpr int LINE_DAMAGED = 2821;
constexpr int LINE_COUNTS = 2822;
constexpr int LINE_FILE_ALLOC = 2823;
constexpr int LINE_MESH_KEYWORD = 2870;
constexpr int LINE_SIZES = 2880;
constexpr int LINE_KEYWORD = 2840;
constexpr int LINE_CAPACITY = 2850;
constexpr int LINE_TRIANGLE = 2860;
constexpr int LINE_METRIC = 2886;
// Value of env.communication that selects the files; with other values the data come from the
// workspace.
constexpr int32_t FILE_MODE = 1;
constexpr int32_t BOX_CORNERS = 4;
// The two factors belong together, since a metric is one over the size squared: a size of 0.2 with
// metric 25 becomes 0.1 with metric 100.
constexpr double HALF = 0.5;
constexpr double METRIC_FACTOR = 4.0;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

// Only the first two characters are tested here; read_boundary_file also uses the fourth to find
// how many nodes an edge has.
void check_keyword(tvw *w)
{
    const char *k = w->env.element_mc;
    if (k[0] != 'q' || (k[1] != '1' && k[1] != '2'))
        tvw_set_error(w, KVQMS_SOURCE, LINE_KEYWORD, TVW_ERR_DATA, "missing q1 or q2 in file %s\n", w->fname);
}

void copy_counts(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    // Boundary vertices hold the numbers 1..nbv, which the edge qualities use to recognise them.
    m->nbv = m->nv_input;
    q->nbe = m->ne;
    q->box_umin = m->umin;
    q->box_vmin = m->vmin;
    q->box_umax = m->umax;
    q->box_vmax = m->vmax;
    if (!detail(w)) return;
    tvw_sendf(w, 0, "boundary vertices --> %d\n", m->nbv);
    tvw_sendf(w, 0, "boundary edges    --> %d\n", q->nbe);
    tvw_sendf(w, 0, "bounding box      --> %lf %lf %lf %lf\n", q->box_umin, q->box_vmin, q->box_umax, q->box_vmax);
    tvw_sendf(w, 0, "vertices    --> %d\n", m->nv);
    tvw_sendf(w, 0, "triangles   --> %d\n", m->nt);
    tvw_sendf(w, 0, "subdomains  --> %d\n", m->nsd);
}

// The arrays must hold the triangle result, with room for what the later
// stages add; a result larger than the allocation is code 2, never an overrun.
bool check_capacity(tvw *w, const kvtms_msh *m, const kvqms_share *q)
{
    // Widened to 64 bits because 4 * nv alone leaves the 32-bit range from about 537 million
    // vertices.
    const int64_t nv = m->nv, nt = m->nt;
    const struct {
        bool ok;
        const char *field;
        int64_t entries;
    } checks[] = {
        {q->qvx && q->alloc_vertices >= nv + KVQMS_ROOM && nv <= m->vx_cap - 1 && nv >= BOX_CORNERS, "tvw->msh.qvx",
         4 * (nv + KVQMS_ROOM) + nt + KVQMS_ROOM + 1},
        {q->qsx && q->alloc_triangles >= nt + KVQMS_ROOM && nt <= m->sx_cap - 1, "tvw->msh.qsx", nt + KVQMS_ROOM + 1},
    };
    // Zero boundary edges pass whatever the capacity of the edge array.
    if (q->nbe < 0 || (q->nbe > 0 && q->nbe > m->ee_cap - 1)) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_CAPACITY, TVW_ERR_DATA, "boundary edges %d beyond the edge array\n", q->nbe);
        return false;
    }
    for (const auto &c : checks)
        if (!c.ok) {
            tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_CAPACITY, c.field, c.entries);
            return false;
        }
    return true;
}

// Must run before read_triangles, which fills the simplex of each vertex that this resets to 0,
// the mark of a vertex without a triangle.
void read_vertices(kvtms_msh *m, kvqms_share *q)
{
    q->nv_read = m->nv;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvqms_vertex &v = q->qvx[i];
        v = kvqms_vertex{};
        v.u = m->vx[i].x;
        v.v = m->vx[i].y;
        v.complix = -1;
        v.simplex = 0;
    }
}

void read_triangles(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    // Index 0 stands for a missing neighbour, so its record is kept blank.
    q->qsx[0] = kvqms_simplex{};
    for (int32_t s = 1; s <= m->nt; ++s) {
        const kvtms_triangle &t = m->sx[s];
        kvqms_simplex &x = q->qsx[s];
        x = kvqms_simplex{};
        for (int k = 0; k < 3; ++k) {
            // Checked before use, because the vertex numbers index qvx just below and in the later
            // stages.
            if (t.v[k] < 1 || t.v[k] > m->nv) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_TRIANGLE, TVW_ERR_DATA, "triangle %d: vertex %d out of 1..%d\n", s,
                              t.v[k], m->nv);
                return;
            }
            x.v[k] = t.v[k];
        }
        x.ref = t.ref;
        // Outside triangles stay in the mesh with state 0, so walks can cross them. With nsd = 2,
        // references 1 and 2 give state 1, and 0 or 3 give state 0.
        x.state = (x.ref >= 1 && x.ref <= m->nsd) ? 1 : 0;
        // Each vertex ends up with the highest-numbered triangle that contains it, which is the
        // starting point for walks around it.
        for (int k = 0; k < 3; ++k) q->qvx[x.v[k]].simplex = s;
    }
}

// A positive m11 is also what the isotropic branch of read_sizes needs for its square root and
// division.
bool valid_metric(double m11, double m12, double m22)
{
    return std::isfinite(m11) && std::isfinite(m12) && std::isfinite(m22) && m11 > 0.0;
}

// Fills the size and metric of all vertices but the box corners from the triangle mesher's
// metrics, scaled by scale2. It stops at the first invalid metric, leaving the remaining vertices
// unset.
void read_sizes(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    const int32_t kind = m->size_kind;
    // A size kind of 1 counts as anisotropic only when metric_flag is 1; from 2 up it does so
    // regardless.
    q->aniso = (kind >= 2 || (kind == 1 && w->env.metric_flag == 1)) ? 1 : 0;
    if (detail(w)) tvw_send(w, 0, q->aniso ? "anisotropic specification\n" : "isotropic specification\n");
    const double s2 = m->scale2;
    for (int32_t i = 1; i <= m->nv - BOX_CORNERS; ++i) {
        const kvtms_vertex &t = m->vx[i];
        kvqms_vertex &v = q->qvx[i];
        if (!valid_metric(t.m11 * s2, t.m12 * s2, t.m22 * s2)) {
            tvw_set_error(w, KVQMS_SOURCE, LINE_METRIC, TVW_ERR_DATA, "vertex %d: invalid metric %g %g %g\n", i,
                          t.m11 * s2, t.m12 * s2, t.m22 * s2);
            return;
        }
        if (q->aniso == 0) {
            // Halving the size yields the factor four by itself: a scaled m11 of 25 gives h = 0.1
            // and a metric of 100, the same as multiplying by METRIC_FACTOR.
            v.h = HALF / std::sqrt(t.m11 * s2);
            v.m11 = v.m22 = 1.0 / (v.h * v.h);
            v.m12 = 0.0;
        } else {
            // Without metric_flag the size h keeps the zero set by read_vertices, and only the
            // metric is meaningful.
            if (w->env.metric_flag == 1) v.h = HALF * t.h;
            v.m11 = t.m11 * s2 * METRIC_FACTOR;
            v.m12 = t.m12 * s2 * METRIC_FACTOR;
            v.m22 = t.m22 * s2 * METRIC_FACTOR;
        }
    }
    // The box corners have no size of their own and get the identity metric.
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) {
        q->qvx[i].m11 = 1.0;
        q->qvx[i].m12 = 0.0;
        q->qvx[i].m22 = 1.0;
    }
}

// ---- File mode -------------------------------------------------------------------

constexpr size_t WORD_MAX = 255;
// Counts beyond this would overflow the array sizes: a damaged file.
constexpr int64_t COUNT_MAX = 100000000;

// Keeps its own copy of the path for messages, while w->fname is shared by the whole workspace.
struct reader {
    tvw *w;
    FILE *file;
    char name[NV_TVW_PATH_MAX];
};

// Returns -1 so that the readers can record the error and fail in one statement.
int damaged(reader *r, const char *what)
{
    tvw_set_error(r->w, KVQMS_SOURCE, LINE_DAMAGED, TVW_ERR_DATA, "file %s damaged (%s)\n", r->name, what);
    return -1;
}

// One whitespace-separated word of at most capacity - 1 characters.
int read_word(reader *r, char *word, size_t capacity)
{
    int c;
    do c = std::fgetc(r->file);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    // End of file is an error only before a word has begun; a last word with no newline after it
    // is accepted.
    if (c == EOF) return damaged(r, "truncated");
    size_t n = 0;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        // One place is kept for the terminator: a buffer of 256 takes 255 characters and fails on
        // the next.
        if (n + 1 >= capacity) return damaged(r, "word too long");
        word[n++] = static_cast<char>(c);
        c = std::fgetc(r->file);
    }
    word[n] = '\0';
    return 0;
}

// Parses in 64 bits and then tests the 32-bit range, which also catches the limit values strtoll
// returns on overflow. The whole word must be a number, so 12x and 3.0 are refused, and value is
// left alone on failure.
int read_int(reader *r, int32_t *value)
{
    char word[WORD_MAX + 1];
    if (read_word(r, word, sizeof word) != 0) return -1;
    char *end = nullptr;
    const long long v = std::strtoll(word, &end, 10);
    if (*end != '\0' || end == word || v < INT32_MIN || v > INT32_MAX) return damaged(r, "integer expected");
    *value = static_cast<int32_t>(v);
    return 0;
}

// strtod accepts words such as inf and nan and gives infinity on overflow; the finite test refuses
// them all.
int read_real(reader *r, double *value)
{
    char word[WORD_MAX + 1];
    if (read_word(r, word, sizeof word) != 0) return -1;
    char *end = nullptr;
    const double v = std::strtod(word, &end);
    if (*end != '\0' || end == word || !std::isfinite(v)) return damaged(r, "real expected");
    *value = v;
    return 0;
}

// Opens the numbered file "<dir><prefix>.<geom>.<adapt>.<extension>".
bool open_reader(tvw *w, reader *r, const char *extension, int32_t verb_open)
{
    r->w = w;
    // Set before anything can fail, so that close_reader has a defined pointer to test.
    r->file = nullptr;
    if (tvw_format_fname(w, KVQMS_SOURCE, LINE_OPEN, "%s%s.%d.%d.%s", w->prefix, w->env.prefix, w->env.geom,
                         w->env.adapt, extension) != 0)
        return false;
    std::snprintf(r->name, sizeof r->name, "%s", w->fname);
    if (w->env.verb >= verb_open) tvw_sendf(w, 0, "open %s (mode r)\n", r->name);
    r->file = std::fopen(r->name, "r");
    if (!r->file) tvw_set_error(w, KVQMS_SOURCE, LINE_OPEN, TVW_ERR_FILE, "file %s not found\n", r->name);
    return r->file != nullptr;
}

// Does nothing without an open file, and clearing the pointer makes a second call harmless.
void close_reader(reader *r)
{
    if (!r->file) return;
    std::fclose(r->file);
    r->file = nullptr;
    if (detail(r->w)) tvw_sendf(r->w, 0, "close file %s\n", r->name);
}

// The lower limit differs by count: the mesh needs at least its four box corners, the others may
// be 0. At the upper limit, 5 * nv + 1 is 500000001 and still fits in 32 bits.
bool count_ok(reader *r, int64_t value, int64_t least)
{
    if (value >= least && value <= COUNT_MAX) return true;
    damaged(r, "count out of range");
    // Replaces the line set by damaged, so a count out of range can be told from an unreadable
    // file.
    r->w->err.line = LINE_COUNTS;
    return false;
}

// A file-mode array of the run: the success or failure text with its bytes.
template <typename T>
bool file_allocate(tvw *w, T *&p, int64_t &cap, int64_t entries, const char *what)
{
    // Pointer and capacity are references and change together: the old array goes first, and on
    // failure the capacity becomes 0 beside the null pointer. The new entries are zeroed.
    norvane_free(p);
    const long bytes = static_cast<long>(entries * static_cast<int64_t>(sizeof(T)));
    p = static_cast<T *>(norvane_calloc(static_cast<size_t>(entries), sizeof(T)));
    if (!p) {
        cap = 0;
        tvw_set_error(w, KVQMS_SOURCE, LINE_FILE_ALLOC, TVW_ERR_MEMORY,
                      "     error --> not enough memory for %s (%ld bytes)\n", what, bytes);
        return false;
    }
    cap = entries;
    if (detail(w)) tvw_sendf(w, 0, "      %ld bytes allocated for %s\n", bytes, what);
    return true;
}

// The boundary file: keyword, counts, box, boundary edges.
bool read_boundary_file(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    reader r{};
    if (!open_reader(w, &r, "mc", KVQMS_VERB_DETAIL)) return false;
    // Overwrites the workspace keyword with that of the file before checking it.
    bool ok = read_word(&r, w->env.element_mc, sizeof w->env.element_mc) == 0;
    if (ok) {
        check_keyword(w);
        ok = !failed(w);
    }
    // The chain stops at the first failure, whose error is already recorded, so the order of the
    // calls is the order of the fields in the file.
    ok = ok && read_int(&r, &m->nbv) == 0 && read_int(&r, &q->nbe) == 0 && read_int(&r, &m->nsd) == 0 &&
         count_ok(&r, m->nbv, 0) && count_ok(&r, q->nbe, 0) &&
         read_real(&r, &q->box_umin) == 0 && read_real(&r, &q->box_vmin) == 0 && read_real(&r, &q->box_umax) == 0 &&
         read_real(&r, &q->box_vmax) == 0;
    if (ok && detail(w)) {
        tvw_sendf(w, 0, "boundary vertices --> %d\n", m->nbv);
        tvw_sendf(w, 0, "boundary edges    --> %d\n", q->nbe);
        tvw_sendf(w, 0, "bounding box      --> %lf %lf %lf %lf\n", q->box_umin, q->box_vmin, q->box_umax, q->box_vmax);
    }
    double skip = 0.0;
    // Two reals for each boundary vertex are read and dropped to reach the edges; the coordinates
    // in use come from the mesh file.
    for (int32_t i = 0; ok && i < 2 * m->nbv; ++i) ok = read_real(&r, &skip) == 0;
    if (ok) {
        const long bytes = static_cast<long>((q->nbe + 1) * static_cast<int64_t>(sizeof(kvtms_edge)));
        norvane_free(m->ee);
        // One entry more than the edges, which are numbered from 1.
        m->ee = static_cast<kvtms_edge *>(norvane_calloc(static_cast<size_t>(q->nbe) + 1, sizeof(kvtms_edge)));
        m->ee_cap = m->ee ? q->nbe + 1 : 0;
        if (!m->ee) {
            tvw_set_error(w, KVQMS_SOURCE, LINE_FILE_ALLOC, TVW_ERR_MEMORY,
                          "     error --> not enough memory for edges (%ld bytes)\n", bytes);
            ok = false;
        } else if (detail(w)) {
            tvw_sendf(w, 0, "      %ld bytes allocated for %d edges\n", bytes, q->nbe);
        }
    }
    // reference, a, [q1,] [mid,] [q3,] b by the keyword
    const char *k = w->env.element_mc;
    // The number of nodes on an edge: q1 has 2, or 3 when the fourth character is not '0'; q2 has
    // 3 or 5 by the same test.
    const int nodes = k[1] == '1' ? (k[3] == '0' ? 2 : 3) : (k[3] == '0' ? 3 : 5);
    for (int32_t e = 1; ok && e <= q->nbe; ++e) {
        int32_t v[6] = {};
        // The reference comes before the nodes, so nodes + 1 integers are read, at most the six
        // that v holds. With 5 nodes the order is reference, a, q1, mid, q3, b, and b is always
        // the last.
        for (int n = 0; ok && n <= nodes; ++n) ok = read_int(&r, &v[n]) == 0;
        if (!ok) break;
        kvtms_edge &x = m->ee[e];
        x = kvtms_edge{};
        x.ref = v[0];
        x.a = v[1];
        x.b = v[nodes];
        if (nodes == 3) x.mid = v[2];
        if (nodes == 5) {
            x.q1 = v[2];
            x.mid = v[3];
            x.q3 = v[4];
        }
    }
    close_reader(&r);
    return ok && !failed(w);
}

// Reads the counts, allocates the working arrays from them, then fills vertices and triangles. It
// follows read_boundary_file, because nbv enters the size of tabv.
bool read_mesh_file(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    reader r{};
    if (!open_reader(w, &r, "ms", KVQMS_VERB_BANNER)) return false;
    char keyword[WORD_MAX + 1];
    bool ok = read_word(&r, keyword, sizeof keyword) == 0;
    if (ok && !(keyword[0] == 'p' && keyword[1] == '1')) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_MESH_KEYWORD, TVW_ERR_DATA, "missing p1 in file %s\n", r.name);
        ok = false;
    }
    ok = ok && read_int(&r, &m->nv) == 0 && read_int(&r, &m->nt) == 0 && read_int(&r, &m->nsd) == 0 &&
         count_ok(&r, m->nv, BOX_CORNERS) && count_ok(&r, m->nt, 0);
    if (ok && detail(w)) {
        tvw_sendf(w, 0, "vertices    --> %d\n", m->nv);
        tvw_sendf(w, 0, "triangles   --> %d\n", m->nt);
        tvw_sendf(w, 0, "subdomains  --> %d\n", m->nsd);
    }
    const int64_t nv = m->nv, nt = m->nt;
    // A planar triangulation has fewer than 3 * nv edges, which bounds fx. The hash table takes 5
    // * nv + 1 entries because Q_SetSimplexAdjacency uses it up to index 5 * nv.
    ok = ok && file_allocate(w, q->qvx, q->qvx_cap, nt + 4 * nv + 1, "vertices") &&
         file_allocate(w, q->tabv, q->tabv_cap, m->nbv + nv + 1, "temp-vertices") &&
         file_allocate(w, q->fx, q->fx_cap, 3 * nv + 1, "faces") &&
         file_allocate(w, q->qtabh, q->qtabh_cap, 5 * nv + 1, "hcodes");
    q->nv_read = m->nv;
    for (int32_t i = 1; ok && i <= m->nv; ++i) {
        kvqms_vertex &v = q->qvx[i];
        ok = read_real(&r, &v.u) == 0 && read_real(&r, &v.v) == 0;
        v.complix = -1;
        v.simplex = 0;
    }
    // The heap holds edges shared by two triangles, at most 3 * nt / 2 of them: 150 for 100
    // triangles, against 201 entries.
    ok = ok && file_allocate(w, q->qsx, q->qsx_cap, nt + 1, "simplices") &&
         file_allocate(w, q->hp, q->hp_cap, 2 * nt + 1, "heap") && file_allocate(w, q->cx, q->cx_cap, nt + 1, "complexes") &&
         file_allocate(w, q->tabq, q->tabq_cap, nt + 1, "temp-complexes") &&
         file_allocate(w, q->cbx, q->cbx_cap, 3 * nt + 1, "complexes");
    if (ok) q->qsx[0] = kvqms_simplex{};
    for (int32_t s = 1; ok && s <= m->nt; ++s) {
        kvqms_simplex &x = q->qsx[s];
        x = kvqms_simplex{};
        ok = read_int(&r, &x.v[0]) == 0 && read_int(&r, &x.v[1]) == 0 && read_int(&r, &x.v[2]) == 0 &&
             read_int(&r, &x.ref) == 0;
        // The simplex of a vertex is written only after all three numbers have passed, as they
        // index qvx.
        for (int k = 0; ok && k < 3; ++k) {
            if (x.v[k] < 1 || x.v[k] > m->nv) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_TRIANGLE, TVW_ERR_DATA, "triangle %d: vertex %d out of 1..%d\n", s,
                              x.v[k], m->nv);
                ok = false;
            }
        }
        if (!ok) break;
        x.state = (x.ref >= 1 && x.ref <= m->nsd) ? 1 : 0;
        for (int k = 0; k < 3; ++k) q->qvx[x.v[k]].simplex = s;
    }
    close_reader(&r);
    // the arrays hold this run's counts; a later memory-mode run allocates anew
    q->alloc_vertices = q->alloc_triangles = 0;
    return ok && !failed(w);
}

// The size function of one size in file mode: the surface's metric at (u, v).
void size_metric(tvw *w, int32_t i, kvqms_vertex &v)
{
    // Expects v.h already halved, so the result takes no further factor of four.
    const double uv[2] = {v.u, v.v};
    // Preset to the isotropic metric of the size, which stays in force when the process mode finds
    // no face.
    double out[3] = {1.0 / (v.h * v.h), 0.0, 1.0 / (v.h * v.h)};
    if (w->process_mode) {
        const process_face *face = kvtms_process_face(w, w->env.is);
        if (face) (void)iso_size_to_uv_metric(face, i <= face->point_count - 1 ? 1 : 0, uv, static_cast<float>(v.h), out);
    } else {
        surface_metric_iso(w, w->env.is, i, uv, v.h, out);
    }
    v.m11 = out[0];
    v.m12 = out[1];
    v.m22 = out[2];
}

// Needs nv and the vertex coordinates from read_mesh_file, since size_metric evaluates the surface
// at (u, v).
bool read_size_file(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    reader r{};
    if (!open_reader(w, &r, "hs", KVQMS_VERB_BANNER)) return false;
    int32_t n = 0, kind = 0;
    bool ok = read_int(&r, &n) == 0;
    // The box corners have no entry in the file: with nv = 104 it must give at least 100. Surplus
    // entries bring a warning and are not read.
    if (ok && n < m->nv - BOX_CORNERS) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_SIZES, TVW_ERR_DATA, "error in %s file --> %d < %d !!\n", r.name, n,
                      m->nv - BOX_CORNERS);
        ok = false;
    }
    if (ok && n > m->nv - BOX_CORNERS) tvw_sendf(w, 0, "warning %d > %d !\n", n, m->nv - BOX_CORNERS);
    ok = ok && read_int(&r, &kind) == 0;
    if (ok) {
        q->aniso = (kind >= 2 || (kind == 1 && w->env.metric_flag == 1)) ? 1 : 0;
        if (detail(w)) tvw_send(w, 0, q->aniso ? "anisotropic specification\n" : "isotropic specification\n");
    }
    for (int32_t i = 1; ok && i <= m->nv - BOX_CORNERS; ++i) {
        kvqms_vertex &v = q->qvx[i];
        // Three reals per vertex are read only here; in the other cases the file gives one size,
        // from which the metric is derived.
        if (q->aniso == 1 && w->env.metric_flag != 1) {
            ok = read_real(&r, &v.m11) == 0 && read_real(&r, &v.m12) == 0 && read_real(&r, &v.m22) == 0;
            if (ok && !valid_metric(v.m11, v.m12, v.m22)) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_METRIC, TVW_ERR_DATA, "vertex %d: invalid metric %g %g %g\n", i,
                              v.m11, v.m12, v.m22);
                ok = false;
            }
            v.m11 *= METRIC_FACTOR;
            v.m12 *= METRIC_FACTOR;
            v.m22 *= METRIC_FACTOR;
            continue;
        }
        ok = read_real(&r, &v.h) == 0;
        // Tested before the division by its square below.
        if (ok && !(v.h > 0.0)) {
            tvw_set_error(w, KVQMS_SOURCE, LINE_METRIC, TVW_ERR_DATA, "vertex %d: invalid size %g\n", i, v.h);
            ok = false;
        }
        if (!ok) break;
        // Halved ahead of both branches, so that each derives its metric from the stored size.
        v.h *= HALF;
        if (q->aniso == 0) {
            v.m11 = v.m22 = 1.0 / (v.h * v.h);
            v.m12 = 0.0;
        } else {
            size_metric(w, i, v);
            ok = !failed(w);
        }
    }
    close_reader(&r);
    return ok && !failed(w);
}

void read_files(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    // The order matters: the boundary file gives nbv for the mesh arrays and the mesh file gives
    // nv for the sizes. Both carry nsd, and the value from the mesh file, read second, is the one
    // kept.
    if (!read_boundary_file(w, m, q) || !read_mesh_file(w, m, q) || !read_size_file(w, m, q)) return;
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) {
        q->qvx[i].m11 = 1.0;
        q->qvx[i].m12 = 0.0;
        q->qvx[i].m22 = 1.0;
    }
}

}  // namespace

// Returns nothing: a failure shows only in w->err, which the caller has to test before the next
// stage. The elapsed CPU time is added to the totals whether or not the reading succeeded.
void kvqms_read_data(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    const double start = nv_cpu_clock_seconds();
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< READ DATA >>>>>>>>>>\n");
    if (w->env.communication == FILE_MODE) {
        read_files(w, m, q);
    } else {
        check_keyword(w);
        if (!failed(w)) {
            // Comes before the capacity check, which tests the nbe set here.
            copy_counts(w, m, q);
            if (check_capacity(w, m, q)) {
                read_vertices(m, q);
                read_triangles(w, m, q);
                if (!failed(w)) read_sizes(w, m, q);
            }
        }
    }
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[KVQMS_TIME_READ_DATA] += elapsed;
    q->time_total += elapsed;
}
