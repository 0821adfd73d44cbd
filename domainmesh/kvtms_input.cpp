// The triangle mesher's data reading: one domain's boundary (vertices, edges,
// seeds, sizes or metrics) and, in adaptation runs, its background mesh, from
// the caller's arrays (memory mode) or from numbered files (file mode),
// checked and mapped into the internal integer frame.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classicmodel/patch_records.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/alloc.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/curvature.h"
#include "sizing/size_mesh.h"

namespace {

// These numbers are passed to tvw_set_error as the line of the error. They are literals, so moving
// code does not change what is reported, and some of them are shared by several checks of the same
// kind.
constexpr int LINE_NOT_FOUND = 712;
constexpr int LINE_INCOMPATIBLE = 731;
constexpr int LINE_INCOMPATIBLE_Q21 = 737;
constexpr int LINE_INCOHERENT_P2_Q11 = 749;
constexpr int LINE_INCOHERENT_P2_Q21 = 756;
constexpr int LINE_INCOHERENT_Q11_P2 = 768;
constexpr int LINE_INCOHERENT_Q11_Q20 = 775;
constexpr int LINE_INCOHERENT_Q20_Q11 = 785;
constexpr int LINE_INCOHERENT_Q20_Q21 = 792;
constexpr int LINE_ALLOC_BOUND = 806;
constexpr int LINE_MEMORY = 823;
constexpr int LINE_BAD_COUNT = 824;
constexpr int LINE_BAD_INDEX = 825;
constexpr int LINE_ALLOC_EDGES = 835;
constexpr int LINE_ALLOC_EDGES_BOX = 847;
constexpr int LINE_ALLOC_SEEDS = 861;
constexpr int LINE_DAMAGED = 862;
constexpr int LINE_BOUNDING_BOX = 929;
constexpr int LINE_ZERO_EXTENT = 303;
constexpr int LINE_BAD_SIZE = 642;
constexpr int LINE_METRIC_COUNT = 1263;
constexpr int LINE_BG_OPEN = 1395;
constexpr int LINE_BG_VERTICES = 1425;
constexpr int LINE_BG_SIMPLICES = 1444;
constexpr int LINE_BG_EDGES = 1457;
constexpr int LINE_BG_CELLS = 1466;
constexpr int LINE_BG_BBOUNDS = 1478;
constexpr int LINE_BG_NOT_AVAILABLE = 1479;
constexpr int LINE_BG_ADJACENCY = 405;
constexpr int LINE_BG_METRICS_OPEN = 1737;
constexpr int LINE_BG_METRIC_COUNT = 1749;
// Verbosity thresholds are compared with >=, so a run at 50 prints the detail messages as well as
// the banners.
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t FILE_MODE = 1;
// The last four background vertices are the corners of the previous box.
constexpr int32_t BG_CORNERS = 4;
// Entries of the background edge hash per background vertex.
constexpr int64_t HASH_PER_VERTEX = 5;
// Longest word of a numbered file.
constexpr size_t WORD_MAX = 255;
// Size of a background metric that cannot be read back.
constexpr double TINY_SIZE = 1e-5;

// Any value of communication other than FILE_MODE selects the memory mode.
bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }

// ---- Element types ---------------------------------------------------------------

// Nodes per boundary edge of an element type: 3 for "p2", "q1.1", "q2.0",
// 5 for "q2.1", else 2 (a "q" name is read by its second and fourth
// characters).
int nodes_per_edge_of(const char *type)
{
    if (type[0] == 'p') return type[1] == '2' ? 3 : 2;
    // The length test comes before the fourth character is read, so a short name starting with "q"
    // falls through to 2 nodes, as does any unknown name.
    if (type[0] == 'q' && std::strlen(type) >= 4) {
        if (type[1] == '2' && type[3] == '1') return 5;
        if ((type[1] == '1' && type[3] == '1') || (type[1] == '2' && type[3] == '0')) return 3;
    }
    return 2;
}

// Only the characters that tell the types apart are compared: the second one for "p" names, the
// second and fourth for "q" names.
bool is_type(const char *type, const char *what)
{
    if (what[0] == 'p') return type[0] == 'p' && type[1] == what[1];
    return type[0] == 'q' && std::strlen(type) >= 4 && type[1] == what[1] && type[3] == what[3];
}

bool high_order(const char *type)
{
    return is_type(type, "p2") || is_type(type, "q1.1") || is_type(type, "q2.0") || is_type(type, "q2.1");
}

// The element type asked for is compared with that of the boundary file, whose nodes per edge are
// given by `nodes`. Too few nodes is an error. More nodes than needed is mostly a warning, and the
// table below settles the pairs that have enough nodes but place them differently. The result is 0
// to go on, or -1 with the error set.
int check_element_types(tvw *w, int nodes)
{
    const char *el = w->env.element, *mc = w->env.element_mc, *name = w->fname;
    // A quadratic element needs the middle node on each edge. Asking for "p2" with a "p1" boundary
    // gives 2 nodes and stops here.
    if ((is_type(el, "p2") || is_type(el, "q1.1") || is_type(el, "q2.0")) && nodes < 3) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_INCOMPATIBLE, TVW_ERR_DATA, "      file %s incompatible\n", name);
        return -1;
    }
    if (is_type(el, "q2.1") && nodes < 5) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_INCOMPATIBLE_Q21, TVW_ERR_DATA, "      file %s incompatible\n", name);
        return -1;
    }
    if (is_type(el, "p1") && high_order(mc)) {
        if (w->env.verb >= VERB_BANNER) tvw_sendf(w, 0, "      warning file %s overload\n", name);
        return 0;
    }
    if (is_type(el, "q1.0") && high_order(mc)) {
        tvw_sendf(w, 0, "      warning file %s overload\n", name);
        return 0;
    }
    struct row {
        const char *element, *mc;
        int line;
        const char *text;  // null: a warning
    };
    // Example: "p2" with a "q2.1" boundary has 5 nodes and passes the count tests, then matches
    // the second row and fails. A pair that matches no row is accepted.
    static const row rows[] = {
        {"p2", "q1.1", LINE_INCOHERENT_P2_Q11, "      file %s incoherent\n"},
        {"p2", "q2.1", LINE_INCOHERENT_P2_Q21, "      file %s incoherent and overload\n"},
        {"q1.1", "p2", LINE_INCOHERENT_Q11_P2, "      file %s incoherent\n"},
        {"q1.1", "q2.0", LINE_INCOHERENT_Q11_Q20, "      file %s incoherent\n"},
        {"q1.1", "q2.1", 0, nullptr},
        {"q2.0", "q1.1", LINE_INCOHERENT_Q20_Q11, "      file %s incoherent\n"},
        {"q2.0", "q2.1", LINE_INCOHERENT_Q20_Q21, "      file %s incoherent and overload\n"},
    };
    for (const row &r : rows) {
        if (!is_type(el, r.element) || !is_type(mc, r.mc)) continue;
        if (!r.text) {
            tvw_sendf(w, 0, "      warning file %s overload\n", name);
            return 0;
        }
        tvw_set_error(w, KVTMS_SOURCE, r.line, TVW_ERR_DATA, r.text, name);
        return -1;
    }
    return 0;
}

// ---- Numbered files ------------------------------------------------------------------

// Whitespace-separated words of an open file; a damaged or truncated file
// and an over-long word are code 4 naming the file.
struct reader {
    // The reader keeps its own copy of the file name, so its messages name the right file even
    // after w->fname has been formatted again.
    tvw *w;
    FILE *file;
    char name[NV_TVW_PATH_MAX];
};

// The result is -1 in every case, so that a reading function can report the damage and leave in
// one statement.
int damaged(reader *r, const char *what)
{
    tvw_set_error(r->w, KVTMS_SOURCE, LINE_DAMAGED, TVW_ERR_DATA, "      file %s damaged (%s)\n", r->name, what);
    return -1;
}

// Leading blanks are skipped, then characters are gathered up to the next blank or the end of the
// file. Reaching the end before any character is an error, while a last word without a newline is
// accepted.
int read_word(reader *r, char *word, size_t capacity)
{
    int c;
    do c = std::fgetc(r->file);
    while (c != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r'));
    if (c == EOF) return damaged(r, "truncated");
    size_t n = 0;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        // The capacity includes the closing zero: a buffer of 256 takes words of up to 255
        // characters.
        if (n + 1 >= capacity) return damaged(r, "word too long");
        word[n++] = static_cast<char>(c);
        c = std::fgetc(r->file);
    }
    word[n] = '\0';
    return 0;
}

int read_int(reader *r, int32_t *value)
{
    char word[WORD_MAX + 1];
    if (read_word(r, word, sizeof(word)) != 0) return -1;
    char *end = nullptr;
    const long long v = std::strtoll(word, &end, 10);
    // The whole word must be a number, so "12.5" and "7a" are refused. The value is parsed in 64
    // bits and then compared with the 32-bit range, so 2147483648 is refused and not wrapped. On
    // failure the target is left unwritten.
    if (*end != '\0' || end == word || v < INT32_MIN || v > INT32_MAX) return damaged(r, "integer expected");
    *value = static_cast<int32_t>(v);
    return 0;
}

int read_real(reader *r, double *value)
{
    char word[WORD_MAX + 1];
    if (read_word(r, word, sizeof(word)) != 0) return -1;
    char *end = nullptr;
    const double v = std::strtod(word, &end);
    // strtod accepts "nan" and "inf" and turns 1e999 into infinity. The finite test refuses all
    // three before they can reach the geometry.
    if (*end != '\0' || end == word || !std::isfinite(v)) return damaged(r, "real expected");
    *value = v;
    return 0;
}

int read_reals(reader *r, double *values, int count)
{
    // Reading stops at the first failure, with the values before it already stored, so the caller
    // must not use the array after -1.
    for (int k = 0; k < count; ++k)
        if (read_real(r, &values[k]) != 0) return -1;
    return 0;
}

// Opens the file named in the workspace's name buffer; null when it cannot.
bool open_reader(tvw *w, reader *r)
{
    r->w = w;
    std::snprintf(r->name, sizeof(r->name), "%s", w->fname);
    r->file = std::fopen(w->fname, "r");
    return r->file != nullptr;
}

// The pointer is cleared after closing, and a null file is skipped. Error paths can thus close the
// reader in memory mode, after a failed opening or a second time.
void close_reader(reader *r)
{
    if (r->file) std::fclose(r->file);
    r->file = nullptr;
}

// A vertex number in 1..n.
int read_vertex(reader *r, int32_t n, int32_t *v)
{
    // File numbering starts at 1, so 0 is refused like any number above n. The refused number is
    // already in *v when -1 is returned.
    if (read_int(r, v) != 0) return -1;
    if (*v < 1 || *v > n) {
        tvw_set_error(r->w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA, "      file %s: vertex %d out of 1..%d\n", r->name,
                      *v, n);
        return -1;
    }
    return 0;
}

template <typename T>
T *allocate_entries(tvw *w, int64_t entries, int line, const char *what, const char *info, int32_t count)
{
    // Arrays here are indexed from 1, so callers pass one entry more than their count. `count`
    // only feeds the message, while `entries` sets the size. On failure the error is already set
    // and the caller only has to return.
    const long long bytes = static_cast<long long>(entries) * static_cast<long long>(sizeof(T));
    T *block = static_cast<T *>(norvane_calloc(static_cast<size_t>(entries), sizeof(T)));
    if (!block) {
        tvw_set_error(w, KVTMS_SOURCE, line, TVW_ERR_MEMORY, "     error --> not enough memory for %s (%lld bytes)\n", what,
                      bytes);
        return nullptr;
    }
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      %lld bytes allocated for %d %s\n", bytes, count, info);
    return block;
}

// ---- Boundary --------------------------------------------------------------------

// Counts and vertex numbers of the caller's input, checked before use.
int check_memory_input(tvw *w, int nodes)
{
    kvtms_msh *m = w->msh;
    const bool box = w->env.box == 1;
    // A box run may cut each edge in two, so the caller's array must have room for the doubled
    // list before the edges are touched: 10 edges need 21 entries, entry 0 being unused.
    const int64_t edge_entries = box ? 2 * static_cast<int64_t>(m->ne) + 1 : static_cast<int64_t>(m->ne) + 1;
    // These tests run before any array is indexed. The bounds array needs two reals per vertex
    // plus the unused entry 0.
    if (m->nv < 1 || m->ne < 0 || (m->ne > 0 && edge_entries > m->ee_cap) || m->nsd > KVTMS_MEMORY_SEEDS ||
        (m->nsd > 0 && m->nsd >= m->sd_cap) || 2 * static_cast<int64_t>(m->nv) + 1 > m->bound_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_COUNT, TVW_ERR_DATA,
                      "      error counts: %d vertices, %d edges, %d subdomains\n", m->nv, m->ne, m->nsd);
        return -1;
    }
    auto bad = [m](int32_t v) { return v < 1 || v > m->nv; };
    for (int32_t k = 1; k <= m->ne; ++k) {
        const kvtms_edge &e = m->ee[k];
        bool wrong = bad(e.a) || bad(e.b);
        // The inner nodes are tested only when the element type has them, since the fields carry
        // no meaning for a linear edge.
        if (nodes >= 3) wrong = wrong || bad(e.mid);
        if (nodes >= 5) wrong = wrong || bad(e.q1) || bad(e.q3);
        if (wrong) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA, "      error edge %d: vertex out of 1..%d\n", k,
                          m->nv);
            return -1;
        }
    }
    for (int32_t k = 1; k <= m->nsd; ++k) {
        if (bad(m->sd[k].a) || bad(m->sd[k].b)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA,
                          "      error subdomain %d: vertex out of 1..%d\n", k, m->nv);
            return -1;
        }
    }
    return 0;
}

// File mode: the head of the boundary file and the input arrays it sizes.
int read_boundary_head(tvw *w, reader *r)
{
    kvtms_msh *m = w->msh;
    if (read_int(r, &m->nv) != 0 || read_int(r, &m->ne) != 0 || read_int(r, &m->nsd) != 0) return -1;
    if (m->nv < 1 || m->ne < 0 || m->nsd > m->ne) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_COUNT, TVW_ERR_DATA,
                      "      error counts: %d vertices, %d edges, %d subdomains\n", m->nv, m->ne, m->nsd);
        return -1;
    }
    // The vertex array is not allocated here, so the count must fit both the memory setting and
    // the existing array, with 10 entries to spare.
    if (m->nv > w->env.memory || static_cast<int64_t>(m->nv) + 10 > m->vx_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_MEMORY, TVW_ERR_MEMORY,
                      "     error insufficient memory (%d required instead of %d)!\n", m->nv, w->env.memory);
        return -1;
    }
    // The previous input arrays are released before the new ones are allocated. Each capacity is
    // recorded only after its allocation has succeeded.
    kvtms_free_input(w);
    m->bound = allocate_entries<double>(w, 2 * static_cast<int64_t>(m->nv) + 1, LINE_ALLOC_BOUND, "bounds (bound)",
                                        "bounds (bound)", m->nv);
    if (!m->bound) return -1;
    m->bound_cap = 2 * static_cast<int64_t>(m->nv) + 1;
    const bool box = w->env.box == 1;
    const int64_t edges = box ? 2 * static_cast<int64_t>(m->ne) + 1 : static_cast<int64_t>(m->ne) + 1;
    m->ee = allocate_entries<kvtms_edge>(w, edges, box ? LINE_ALLOC_EDGES_BOX : LINE_ALLOC_EDGES, "edges",
                                         box ? "edges (B)" : "edges (A)", box ? 2 * m->ne : m->ne);
    if (!m->ee) return -1;
    m->ee_cap = edges;
    if (m->nsd > 0) {
        m->sd = allocate_entries<kvtms_subdomain>(w, m->nsd + 1, LINE_ALLOC_SEEDS, "sub-domains", "sub-domains", m->nsd);
        if (!m->sd) return -1;
        m->sd_cap = m->nsd + 1;
    }
    return 0;
}

// Both directions share one scale, taken from the larger side of the box, so shapes are not
// distorted. For a box of 4 by 2 the extent is 4, and the second direction covers half of
// KVTMS_FRAME_SPAN. The caller must have checked that the extent is positive, because it is a
// divisor.
void set_frame(kvtms_msh *m, int32_t ng)
{
    m->extent = std::max(m->umax - m->umin, m->vmax - m->vmin);
    m->scale = KVTMS_FRAME_SPAN / m->extent;
    m->scale2 = m->scale * m->scale;
    m->grid_nx = std::trunc((m->umax - m->umin) * m->scale + KVTMS_FRAME_GRID_EXTRA);
    m->grid_ny = std::trunc((m->vmax - m->vmin) * m->scale + KVTMS_FRAME_GRID_EXTRA);
    const double cells = ng > 0 ? ng : 1;
    // Dividing grid_nx + 1 and not grid_nx keeps a coordinate equal to grid_nx in the last column
    // instead of one past it.
    m->cell_dx = (m->grid_nx + 1) / cells;
    m->cell_dy = (m->grid_ny + 1) / cells;
}

// Two passes are needed: the first stores the original coordinates and checks them against the
// box, the second maps them into the frame. With a null reader the caller's coordinates and sizes
// are already in vx. With a reader, each vertex is cleared and read first.
int boundary_vertices(tvw *w, reader *r)
{
    kvtms_msh *m = w->msh;
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        if (r) {
            v = kvtms_vertex{};
            v.h = 1.0;
            if (read_real(r, &v.x) != 0 || read_real(r, &v.y) != 0) return -1;
        }
        // The stamp has to be 0 for every vertex at this point, because boundary_edges later marks
        // the inner edge nodes with -1 and boundary_metrics tests for that mark.
        v.bg_simplex = v.cell_next = v.prev = v.next = v.stamp = 0;
        v.simplex = 0;
        v.w = 1.0;
        v.iter = 1;
        // The coordinates are saved before the mapping below overwrites them, since surface
        // metrics are evaluated at the original (u, v). Vertex i uses entries 2i - 1 and 2i, so
        // vertex 1 uses 1 and 2.
        m->bound[2 * i - 1] = v.x;
        m->bound[2 * i] = v.y;
        umin = std::min(umin, v.x);
        umax = std::max(umax, v.x);
        vmin = std::min(vmin, v.y);
        vmax = std::max(vmax, v.y);
    }
    // The box comes from the file or the caller and is not widened here. A vertex outside it would
    // be mapped outside the frame and its grid, so it is an error.
    if (!std::isfinite(umin) || !std::isfinite(umax) || !std::isfinite(vmin) || !std::isfinite(vmax) ||
        m->umin > umin || umax > m->umax || m->vmin > vmin || vmax > m->vmax) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BOUNDING_BOX, TVW_ERR_DATA,
                      "      error bounding box: xmin %g < %g   or   xmax %g > %g   or   ymin %g < %g   or   ymax %g > "
                      "%g\n",
                      umin, m->umin, umax, m->umax, vmin, m->vmin, vmax, m->vmax);
        return -1;
    }
    // Written as a negated comparison so that an undefined extent is refused along with a zero or
    // negative one. set_frame divides by this value just after.
    if (!(std::max(m->umax - m->umin, m->vmax - m->vmin) > 0)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_ZERO_EXTENT, TVW_ERR_DATA, "      error bounding box: zero extent\n");
        return -1;
    }
    set_frame(m, w->env.Ng);
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        // Truncation gives whole-numbered frame coordinates, so points closer than one frame unit
        // can fall on the same position. The offset is added after scaling and is therefore in
        // frame units.
        v.x = std::trunc((v.x - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        v.y = std::trunc((v.y - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
        // In file mode these two metric slots serve as accumulators for count_edge, so they must
        // start at 0.
        if (r) v.m11 = v.m12 = 0.0;
    }
    return 0;
}

// File mode: the edge lengths at its ends, counted in the m11 (length sum)
// and m12 (edge count) slots.
void count_edge(kvtms_msh *m, int32_t a, int32_t b, double *total)
{
    // The length is measured between mapped vertices, so boundary_vertices must have run. It is in
    // frame units, which is why the messages of mean_length_metrics divide by the scale.
    const double l = std::hypot(m->vx[b].x - m->vx[a].x, m->vx[b].y - m->vx[a].y);
    for (int32_t v : {a, b}) {
        m->vx[v].m12 += 1.0;
        m->vx[v].m11 += l;
    }
    *total += l;
}

// The edge nodes of one record: a, b; a, mid, b; a, q1, mid, q3, b.
int read_nodes(reader *r, int32_t n, int nodes, kvtms_edge *e)
{
    if (read_vertex(r, n, &e->a) != 0) return -1;
    if (nodes >= 5 && read_vertex(r, n, &e->q1) != 0) return -1;
    if (nodes >= 3 && read_vertex(r, n, &e->mid) != 0) return -1;
    if (nodes >= 5 && read_vertex(r, n, &e->q3) != 0) return -1;
    return read_vertex(r, n, &e->b);
}

// Box run: the edge cut at its middle node into entries `at` and `at` + 1.
void cut_edge(kvtms_msh *m, const kvtms_edge &e, int nodes, int64_t at)
{
    // Both halves are built in local records before anything is written, because e may refer to an
    // entry that is about to be overwritten. In memory mode edge 1 is cut into entries 1 and 2.
    kvtms_edge first{}, second{};
    first.a = e.a;
    first.b = e.mid;
    first.ref = e.ref;
    second.a = e.mid;
    second.b = e.b;
    second.ref = e.ref;
    if (nodes >= 5) {
        // Each quarter node becomes the middle node of its half and is marked with -1 as an inner
        // node. The old middle node is now an end of both halves and so is not marked.
        first.mid = e.q1;
        second.mid = e.q3;
        m->vx[e.q1].stamp = -1;
        m->vx[e.q3].stamp = -1;
    }
    m->ee[at] = first;
    m->ee[at + 1] = second;
}

int boundary_edges(tvw *w, reader *r, int nodes, double *total)
{
    kvtms_msh *m = w->msh;
    const bool box = w->env.box == 1;
    if (!r) {
        if (box) {
            if (nodes >= 3) {
                // Going down from the last edge keeps unread entries intact: edge 3 goes to
                // entries 5 and 6, edge 2 to 3 and 4, edge 1 to 1 and 2. Going up, the halves of
                // edge 1 would overwrite edge 2.
                for (int32_t k = m->ne; k >= 1; --k) cut_edge(m, m->ee[k], nodes, 2 * static_cast<int64_t>(k) - 1);
                m->ne *= 2;
            }
        } else if (nodes >= 3) {
            // Outside box runs the edges stay whole, and only their inner nodes are marked so that
            // their metrics can be interpolated from the ends.
            for (int32_t k = 1; k <= m->ne; ++k) {
                const kvtms_edge &e = m->ee[k];
                m->vx[e.mid].stamp = -1;
                if (nodes >= 5) m->vx[e.q1].stamp = m->vx[e.q3].stamp = -1;
            }
        }
        return 0;
    }
    // `pieces` counts the edges stored, which is twice the number read when a box run cuts them.
    // m->ne takes this value only after the loop, so the loop bound is kept apart in `given`.
    int64_t pieces = 0;
    const int32_t given = m->ne;
    for (int32_t k = 1; k <= given; ++k) {
        kvtms_edge e{};
        if (read_int(r, &e.ref) != 0 || read_nodes(r, m->nv, nodes, &e) != 0) return -1;
        if (box && nodes >= 3) {
            cut_edge(m, e, nodes, pieces + 1);
            // Each half is measured on its own, so the old middle node receives two lengths like
            // any other boundary vertex.
            count_edge(m, m->ee[pieces + 1].a, m->ee[pieces + 1].b, total);
            count_edge(m, m->ee[pieces + 2].a, m->ee[pieces + 2].b, total);
            pieces += 2;
            continue;
        }
        if (!box && nodes >= 3) {
            m->vx[e.mid].stamp = -1;
            if (nodes >= 5) m->vx[e.q1].stamp = m->vx[e.q3].stamp = -1;
        }
        m->ee[++pieces] = e;
        // Only the two ends are counted. Inner nodes keep a count of 0, take the smallest mean in
        // mean_length_metrics and are interpolated afterwards.
        count_edge(m, e.a, e.b, total);
    }
    m->ne = static_cast<int32_t>(pieces);
    return 0;
}

// File mode: each vertex's isotropic metric from the mean length of its
// edges; a vertex without edge takes the smallest mean.
void mean_length_metrics(tvw *w, double total)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      L --> %f\n", total / m->scale);
    double rmin = 1e30, rmax = 0;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        // The count is held in a real, so comparing with 0.5 separates 0 from 1 or more. A vertex
        // with edges of length 3 and 5 has sum 8 and count 2, hence h = 4 and a metric of 1/16.
        if (v.m12 > 0.5) {
            const double h = v.m11 / v.m12;
            rmin = std::min(rmin, h);
            rmax = std::max(rmax, h);
            v.m11 = v.m22 = v.sqrtdet = 1.0 / (h * h);
        }
    }
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      rmin --> %f\n", rmin / m->scale);
        tvw_sendf(w, 0, "      rmax --> %f\n", rmax / m->scale);
    }
    // The fallback needs the smallest mean over all vertices, hence a second pass. The count is
    // read before m12 is cleared, and from then on m12 is the off-diagonal term of the metric
    // again.
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        if (!(v.m12 > 0.5)) v.m11 = v.m22 = v.sqrtdet = 1.0 / (rmin * rmin);
        v.m12 = 0.0;
    }
}

// The node receives the metric halfway between a and b, so both must already have their final
// metrics.
void interpolate_node(const tvw *w, kvtms_vertex *node, const kvtms_vertex &a, const kvtms_vertex &b)
{
    const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
    double out[3];
    kvtms_metric_interpolate(w, 0.5, ma, mb, 1, out);
    node->m11 = out[0];
    node->m12 = out[1];
    node->m22 = out[2];
    // The node's root of determinant goes with its metric (the qualities of
    // quadratic elements weigh by it).
    const double det = out[0] * out[2] - out[1] * out[1];
    node->sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
}

void interpolate_inner_nodes(tvw *w, int nodes)
{
    kvtms_msh *m = w->msh;
    // In box runs the edges were cut, so the old middle nodes are ordinary vertices with metrics
    // of their own.
    if (w->env.box == 1 || nodes < 3) return;
    for (int32_t k = 1; k <= m->ne; ++k) {
        const kvtms_edge &e = m->ee[k];
        // The middle node comes first because both quarter nodes interpolate between it and an
        // end.
        interpolate_node(w, &m->vx[e.mid], m->vx[e.a], m->vx[e.b]);
        if (nodes >= 5) {
            interpolate_node(w, &m->vx[e.q1], m->vx[e.a], m->vx[e.mid]);
            interpolate_node(w, &m->vx[e.q3], m->vx[e.mid], m->vx[e.b]);
        }
    }
}

int read_seeds(tvw *w, reader *r, int nodes)
{
    kvtms_msh *m = w->msh;
    for (int32_t k = 1; k <= m->nsd; ++k) {
        kvtms_edge e{};
        if (read_nodes(r, m->nv, nodes, &e) != 0) return -1;
        // In a box run the edge a to b no longer exists once cut, so the seed refers to its first
        // half, from a to the middle node.
        m->sd[k] = kvtms_subdomain{e.a, w->env.box == 1 && nodes >= 3 ? e.mid : e.b, e.mid, e.q1, e.q3};
    }
    return 0;
}

// The metric (1/(h s))^2 of an isotropic size h; code 4 for a size that is
// not a positive finite number.
int isotropic_metric(tvw *w, int32_t i, kvtms_vertex &v, double h, double s)
{
    // The negated test also refuses an undefined size. Without it a zero size would give an
    // infinite metric.
    if (!(h > 0) || !std::isfinite(h)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_SIZE, TVW_ERR_DATA, "      error size %g at vertex %d\n", h, i);
        return -1;
    }
    // The size is converted to frame units before the inversion. With h = 0.5 and s = 1000 the
    // frame size is 500 and the metric term is 1/250000.
    const double q = 1.0 / ((h * s) * (h * s));
    v.m11 = v.m22 = v.sqrtdet = q;
    v.m12 = 0.0;
    return 0;
}

// A metric has the dimension of an inverse squared length, so it is divided by the squared scale.
// A term of 4, which means size 0.5, becomes 4e-6 for a scale of 1000, which means size 500. A
// negative determinant gives a root of 0.
void finish_anisotropic(kvtms_vertex &v, double s2)
{
    v.m11 /= s2;
    v.m12 /= s2;
    v.m22 /= s2;
    const double det = v.m11 * v.m22 - v.m12 * v.m12;
    v.sqrtdet = det < 0 ? 0.0 : std::sqrt(det);
}

// The surface metric of an isotropic size h (metric_flag 1) or of a 3D
// metric (metric_flag 2) at vertex i, in (u, v) units.
void surface_metric_of(tvw *w, int32_t i, const double uv[2], double h, const double tensor[6], double out[3])
{
    const int32_t is = w->env.is;
    if (w->process_mode) {
        const process_face *face = kvtms_process_face(w, is);
        // Nothing is written to `out` when the face cannot be obtained, so callers set it to zeros
        // beforehand.
        if (!face) return;
        // The flag depends on the rank of the vertex: numbers up to point_count - 1 get 1, later
        // ones 0.
        const int regularised = i <= face->point_count - 1 ? 1 : 0;
        if (tensor) {
            // The process routines take single precision, so the tensor is narrowed here, as is
            // the size in the other branch.
            float t[6];
            for (int k = 0; k < 6; ++k) t[k] = static_cast<float>(tensor[k]);
            (void)metric_3d_to_uv(face, regularised, uv, t, out);
        } else {
            (void)iso_size_to_uv_metric(face, regularised, uv, static_cast<float>(h), out);
        }
        return;
    }
    if (tensor) surface_metric_aniso(w, is, i, uv, tensor, out);
    else surface_metric_iso(w, is, i, uv, h, out);
}

// One vertex's metric entry of a metric file, by the file's kind: a size
// (kept in *h) or a surface tensor, both pulled back onto the surface, or
// the three terms as they are.  0, or -1 when the file is short or damaged.
int read_file_metric(tvw *w, reader *r, int32_t i, const double uv[2], double *h, double out[3])
{
    // The kind of file fixes how many reals each vertex uses: one for a size, six for a 3D tensor,
    // three for a plane metric. Reading the wrong number would shift all the following vertices.
    if (w->env.metric_flag == 1) {
        if (read_real(r, h) != 0) return -1;
        surface_metric_of(w, i, uv, *h, nullptr, out);
        return 0;
    }
    if (w->env.metric_flag == 2) {
        double t[6];
        if (read_reals(r, t, 6) != 0) return -1;
        surface_metric_of(w, i, uv, 0, t, out);
        return 0;
    }
    return read_reals(r, out, 3) != 0 ? -1 : 0;
}

// The boundary metric file, or the caller's metrics.
int boundary_metrics(tvw *w, int nodes)
{
    // The metrics come from a file or from the caller, as one size or as three terms per vertex,
    // and end up in frame units in vx. The inner nodes of quadratic edges are interpolated from
    // their ends. It must run after the edges are known and the frame is set.
    kvtms_msh *m = w->msh;
    const bool files = file_mode(w);
    reader r{};
    int32_t count = m->boundary_metric_count, comps = m->boundary_metric_components;
    if (files) {
        if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.hc", w->prefix, w->env.prefix, w->env.geom,
                             m->adapt_it) != 0)
            return -1;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** read boundary metrics -- %s **********\n", w->fname);
        // A missing metric file is not an error: the metrics derived from the mean edge lengths
        // stay in place, and only the inner nodes remain to be computed.
        if (!open_reader(w, &r)) {
            tvw_sendf(w, 0, "      file %s not found\n", w->fname);
            m->aniso = 0;
            interpolate_inner_nodes(w, nodes);
            return 0;
        }
        if (read_int(&r, &count) != 0) return close_reader(&r), -1;
    }
    // Every vertex needs an entry, so a shorter list is refused. A longer one only gives a
    // warning, and the entries beyond nv are not used.
    if (count < m->nv) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_METRIC_COUNT, TVW_ERR_DATA, "      file %s --> %d < %d !!\n", w->fname, count,
                      m->nv);
        return close_reader(&r), -1;
    }
    if (count > m->nv) tvw_sendf(w, 0, "      warning file %s --> %d > %d !\n", w->fname, count, m->nv);
    if (files && read_int(&r, &comps) != 0) return close_reader(&r), -1;
    // A single size per vertex still counts as anisotropic under metric_flag 1, because pulling it
    // back from the surface to (u, v) generally gives a full tensor.
    m->aniso = (comps >= 2 || (comps == 1 && w->env.metric_flag == 1)) ? 1 : 0;
    if (w->env.verb >= VERB_DETAIL)
        tvw_send(w, 0, m->aniso ? "      anisotropic specifications\n" : "      isotropic specifications\n");
    // Memory mode: the initial metrics come from the caller's sizes.
    if (!files && !m->aniso) {
        for (int32_t i = 1; i <= m->nv; ++i) {
            kvtms_vertex &v = m->vx[i];
            // Inner nodes are skipped here, so their sizes are not checked. The interpolation that
            // follows gives them a metric from the ends of their edge.
            if (v.stamp == -1 && nodes >= 3) continue;
            if (isotropic_metric(w, i, v, v.h, m->scale) != 0) return -1;
        }
    }
    // This must follow the loop above, which sets the end metrics in memory mode. In file mode it
    // works on the mean-length metrics, and the values read below then replace the result.
    interpolate_inner_nodes(w, nodes);
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        if (!m->aniso) {
            double h = 0;
            if (files && (read_real(&r, &h) != 0 || isotropic_metric(w, i, v, h, m->scale) != 0))
                return close_reader(&r), -1;
            continue;
        }
        if (files) {
            // The surface is evaluated at the saved original coordinates, because v.x and v.y now
            // hold frame coordinates.
            const double uv[2] = {m->bound[2 * i - 1], m->bound[2 * i]};
            double out[3] = {0, 0, 0};
            if (read_file_metric(w, &r, i, uv, &v.h, out) != 0) return close_reader(&r), -1;
            // The surface evaluation has no return value, so a failure inside it shows only in the
            // error status.
            if (w->err.status != TVW_OK) return close_reader(&r), -1;
            v.m11 = out[0];
            v.m12 = out[1];
            v.m22 = out[2];
        }
        finish_anisotropic(v, m->scale2);
    }
    close_reader(&r);
    return 0;
}

// ---- Background mesh -------------------------------------------------------------------

int32_t vertices_per_background_element(const char *type)
{
    // Only the first characters are examined for "q" names. Whatever matches none of the known
    // types is treated as a triangle of 3 vertices.
    if (type[0] == 'q' && type[1] == '1') return 4;
    if (type[0] == 'q' && type[1] == '2') return 8;
    if (std::strcmp(type, "p2") == 0) return 6;
    return 3;
}

int32_t triangles_per_background_element(int32_t vertices)
{
    // These are upper bounds used to size the triangle array, not exact counts. A quadrangle of 8
    // vertices gives at most 6 triangles here, and fewer when middle nodes are absent.
    return vertices == 4 ? 2 : (vertices == 6 ? 4 : (vertices == 8 ? 8 : 1));
}

bool ccw_background(const kvtms_msh *m, int32_t a, int32_t b, int32_t c)
{
    // The test is strict, so a flat triangle counts as not counterclockwise.
    const kvtms_bg_vertex &pa = m->bvx[a], &pb = m->bvx[b], &pc = m->bvx[c];
    return (pb.u - pa.u) * (pc.v - pa.v) - (pb.v - pa.v) * (pc.u - pa.u) > 0;
}

bool inside_reference(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nbref; }

}  // namespace

void kvtms_background_add_triangle(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t ref)
{
    kvtms_msh *m = w->msh;
    // Entry 0 is unused, so the last valid number is the capacity minus 1. When the array is full
    // the error status is set and nothing is added; the loops over the elements test that status
    // before the next element.
    if (static_cast<int64_t>(*counter) + 1 >= m->bsx_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BG_SIMPLICES, TVW_ERR_MEMORY,
                      "     error --> not enough memory for background simplices (%lld bytes)\n",
                      static_cast<long long>(*counter + 2) * static_cast<long long>(sizeof(kvtms_bg_triangle)));
        return;
    }
    const int32_t t = ++*counter;
    kvtms_bg_triangle &x = m->bsx[t];
    x = kvtms_bg_triangle{};
    x.v[0] = a;
    x.v[1] = b;
    x.v[2] = c;
    x.ref = ref;
    for (int32_t v : {a, b, c}) {
        kvtms_bg_vertex &p = m->bvx[v];
        // The first triangle met is kept for each vertex, except that a triangle outside the
        // domain references replaces it. A vertex touched by such a triangle therefore refers to
        // an outside triangle.
        if (p.simplex == 0 || !inside_reference(m, ref)) p.simplex = t;
    }
}

// The diagonal from a to c is accepted only if it leaves two counterclockwise triangles, which
// fails when the quadrangle is folded inwards at b or d.
int background_quad_diagonal_ok(tvw *w, int32_t a, int32_t b, int32_t c, int32_t d)
{
    const kvtms_msh *m = w->msh;
    return ccw_background(m, a, b, c) && ccw_background(m, a, c, d) ? 1 : 0;
}

void background_split_quad(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t d, int32_t ref)
{
    // A repeated last vertex denotes a triangle stored as a quadrangle, and cutting it would
    // produce a flat second triangle.
    if (c == d) return kvtms_background_add_triangle(w, counter, a, b, c, ref);
    if (background_quad_diagonal_ok(w, a, b, c, d)) {
        kvtms_background_add_triangle(w, counter, a, b, c, ref);
        kvtms_background_add_triangle(w, counter, a, c, d, ref);
    } else {
        kvtms_background_add_triangle(w, counter, b, c, d, ref);
        kvtms_background_add_triangle(w, counter, b, d, a, ref);
    }
}

void background_split_triangle6(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t ab, int32_t bc,
                                int32_t ca, int32_t ref)
{
    auto add = [&](int32_t x, int32_t y, int32_t z) { kvtms_background_add_triangle(w, counter, x, y, z, ref); };
    // Each middle node present sets one bit: 1 for ab, 2 for bc, 4 for ca. A node number of 0
    // means absent. With ab and ca present the value is 5, and the triangle is cut into three.
    // Using each node that exists keeps the cut consistent with a neighbour that has the same
    // node.
    const int which = (ab ? 1 : 0) | (bc ? 2 : 0) | (ca ? 4 : 0);
    switch (which) {
    case 7: add(a, ab, ca); add(ab, b, bc); add(ca, bc, c); add(ab, bc, ca); break;
    case 3: add(a, ab, c); add(ab, b, bc); add(ab, bc, c); break;
    case 5: add(a, ab, ca); add(ab, b, ca); add(ca, b, c); break;
    case 1: add(a, ab, c); add(ab, b, c); break;
    case 6: add(a, b, bc); add(a, bc, ca); add(ca, bc, c); break;
    case 2: add(a, b, bc); add(a, bc, c); break;
    case 4: add(a, b, ca); add(ca, b, c); break;
    default: add(a, b, c); break;
    }
}

void background_split_quad8(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t d, int32_t ab,
                            int32_t bc, int32_t cd, int32_t da, int32_t ref)
{
    // For a triangle stored as a quadrangle, the side from d to a is the side from c to a, so its
    // middle node takes that place and the node of the collapsed side is dropped.
    if (c == d) return background_split_triangle6(w, counter, a, b, c, ab, bc, da, ref);
    auto add = [&](int32_t x, int32_t y, int32_t z) { kvtms_background_add_triangle(w, counter, x, y, z, ref); };
    if (ab && bc) {
        add(a, ab, c);
        add(ab, b, bc);
        add(ab, bc, c);
    } else if (ab) {
        add(a, ab, c);
        add(ab, b, c);
    } else if (bc) {
        add(a, b, bc);
        add(a, bc, c);
    } else {
        add(a, b, c);
    }
    // The cut runs along the diagonal from a to c, which has no middle node, hence the 0. The
    // other half is split by the general triangle routine.
    background_split_triangle6(w, counter, a, c, d, 0, cd, da, ref);
}

// Each edge is entered once per triangle. The first entry stores the triangle and the local index
// of the edge, and the second finds it and links the two triangles in both directions. The bucket
// is the sum of the vertex numbers and the key is the smaller one, which together identify the
// edge: (2, 5) and (3, 4) share bucket 7 but have keys 2 and 3.
void kvtms_background_hash_edge(tvw *w, int32_t triangle, int32_t a, int32_t b, int32_t index)
{
    kvtms_msh *m = w->msh;
    const int32_t key = std::min(a, b);
    int32_t e = a + b;
    kvtms_bg_hash *h = m->tabh;
    // Vertex numbers start at 1, so a key of 0 marks an empty bucket.
    if (h[e].key == 0) {
        h[e] = kvtms_bg_hash{key, 0, triangle, index};
        return;
    }
    for (;;) {
        if (h[e].key == key) {
            // Both entries of the edge: the two triangles become neighbours.
            kvtms_bg_triangle &s = m->bsx[triangle], &t = m->bsx[h[e].simplex];
            // The entry stays in the table after the match. A third triangle on the same edge
            // would relink the first one and leave the second pointing at a triangle that no
            // longer points back, which the verification in kvtms_background_adjacency counts as
            // wrong.
            s.adj[index] = h[e].simplex;
            s.adj_index[index] = h[e].index;
            t.adj[h[e].index] = triangle;
            t.adj_index[h[e].index] = index;
            return;
        }
        if (h[e].next == 0) break;
        e = h[e].next;
    }
    const int64_t free_head = m->bg_hash_free;
    if (free_head <= 0 || free_head >= m->tabh_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BG_EDGES, TVW_ERR_MEMORY,
                      "     error --> not enough memory for background edges (%lld bytes)\n",
                      static_cast<long long>(m->tabh_cap) * static_cast<long long>(sizeof(kvtms_bg_hash)));
        return;
    }
    const int32_t slot = static_cast<int32_t>(free_head);
    // The next free slot has to be taken from the entry before the line below overwrites its link.
    m->bg_hash_free = h[slot].next;
    h[slot] = kvtms_bg_hash{key, 0, triangle, index};
    h[e].next = slot;
}

// The table has two zones: direct buckets for the sums of two vertex numbers, then a chained list
// of free slots for collisions. With 100 vertices the buckets are 1 to 199 and the free slots
// start at 200. All edges are hashed, then each link is checked from both sides.
void kvtms_background_adjacency(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "   ********** background mesh adjacency setting **********\n");
    const int64_t size = HASH_PER_VERTEX * m->nbgv;
    for (int64_t e = 1; e < 2 * static_cast<int64_t>(m->nbgv) && e < m->tabh_cap; ++e) m->tabh[e] = kvtms_bg_hash{};
    for (int64_t e = 2 * static_cast<int64_t>(m->nbgv); e < size && e < m->tabh_cap; ++e)
        m->tabh[e] = kvtms_bg_hash{0, static_cast<int32_t>(e + 1), 0, 0};
    m->bg_hash_free = 2 * static_cast<int64_t>(m->nbgv);
    for (int32_t t = 1; t <= m->nbgt && w->err.status == TVW_OK; ++t) {
        kvtms_bg_triangle &x = m->bsx[t];
        x.adj[0] = x.adj[1] = x.adj[2] = 0;
        // The local index of an edge is that of the opposite vertex, so edge (v1, v2) has index 0.
        // The walks across the background mesh rely on this numbering.
        kvtms_background_hash_edge(w, t, x.v[1], x.v[2], 0);
        kvtms_background_hash_edge(w, t, x.v[2], x.v[0], 1);
        kvtms_background_hash_edge(w, t, x.v[0], x.v[1], 2);
    }
    if (w->err.status != TVW_OK) return;
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "   ********** background mesh adjacency verification **********\n");
    int32_t wrong = 0, null_count = 0;
    for (int32_t t = 1; t <= m->nbgt; ++t) {
        kvtms_bg_triangle &x = m->bsx[t];
        for (int i = 0; i < 3; ++i) {
            const int32_t n = x.adj[i];
            // An edge without a neighbour lies on the border of the background mesh. It is counted
            // for the message but is not an error.
            if (n == 0) {
                ++null_count;
                x.adj_index[i] = 0;
            } else if (m->bsx[n].adj[x.adj_index[i]] != t) {
                ++wrong;
                tvw_sendf(w, 0, "      error adjacency faces %d (%d %d %d) index %d\n", t, x.v[0], x.v[1], x.v[2], i);
            }
        }
    }
    // One broken link is enough to fail, since a walk could otherwise enter a triangle and not
    // find the edge it came through.
    if (wrong > 0) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BG_ADJACENCY, TVW_ERR_TOPOLOGY, "      adjacency failed --> %d faces\n", wrong);
        return;
    }
    if (w->env.verb >= VERB_DETAIL) {
        if (null_count > 0) tvw_sendf(w, 0, "      %d null adjacency\n", null_count);
        tvw_send(w, 0, "      adjacency relationship succesfull\n");
    }
}

// The background triangles are taken from the mesh already attached to the process face. Only
// elements of 3 or 4 vertices are handled; for other types, or when the face has no mesh, nbgt
// becomes 0. The status must be tested after the call, as an invalid vertex number is reported
// there.
void kvtms_input_from_process(tvw *w, int32_t face_number)
{
    kvtms_msh *m = w->msh;
    const process_face *face = kvtms_process_face(w, face_number);
    if (!face) return;
    const face_mesh *mesh = face->mesh;
    const int32_t per = vertices_per_background_element(w->env.element_bms);
    int32_t count = 0;
    if (mesh && (per == 3 || per == 4)) {
        const face_mesh_store &s = mesh->store;
        for (int32_t k = 0; k < s.element_count && w->err.status == TVW_OK; ++k) {
            const int32_t *e = s.elements + 6 * static_cast<int64_t>(k);
            // Each record holds six integers: the number of vertices, four vertex places and the
            // reference. For a triangle the fourth vertex repeats the third, which
            // background_split_quad recognises.
            const int32_t a = e[1], b = e[2], c = e[3], d = e[0] == 3 ? e[3] : e[4], ref = e[5];
            bool valid = true;
            for (int32_t v : {a, b, c, d}) valid = valid && v >= 1 && v <= m->nbgv;
            if (!valid) {
                tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA,
                              "      error background element %d: vertex out of 1..%d\n", k + 1, m->nbgv);
                return;
            }
            if (per == 4) {
                background_split_quad(w, &count, a, b, c, d, ref);
            } else {
                kvtms_background_add_triangle(w, &count, a, b, c, ref);
            }
        }
        if (per == 3) {
            int32_t rank = 0;
            // Triangles inside the domain are numbered 1, 2, 3 and so on without gaps, while those
            // outside get no number.
            for (int32_t t = 1; t <= count; ++t)
                if (inside_reference(m, m->bsx[t].ref)) m->bsx[t].number = ++rank;
        }
    }
    m->nbgt = count;
}

void kvtms_background_h_variation(tvw *w)
{
    kvtms_msh *m = w->msh;
    // The four box corners come last in the list and carry an artificial metric, so leaving them
    // out keeps them from distorting the extremes.
    const int32_t n = m->nbgv - BG_CORNERS;
    tvw_send(w, 0, "      ---------- BACKGROUND H VARIATION ----------\n");
    if (n <= 0) return;
    constexpr int BINS = 11, STARS = 50;
    int64_t bins[BINS] = {};
    auto histogram = [&](const char *label) {
        for (int i = 0; i < BINS; ++i) {
            const double percent = static_cast<float>(bins[i] * 100.0 / n);
            if (i < BINS - 1)
                tvw_sendf(w, 0, "       %3.1f <= %s < %3.1f --> %10lld    %5.2f   ", i / 10.0, label, (i + 1) / 10.0,
                          static_cast<long long>(bins[i]), percent);
            else
                tvw_sendf(w, 0, "       %3.1f  = %s       --> %10lld    %5.2f   ", 1.0, label,
                          static_cast<long long>(bins[i]), percent);
            // A full bar is 50 stars for all the vertices, rounded to the nearest: a bin with 30
            // percent of them prints 15.
            const int stars = static_cast<int>(bins[i] * STARS / static_cast<double>(n) + 0.5);
            for (int s = 0; s < stars; ++s) tvw_send(w, 0, "*");
            tvw_send(w, 0, "\n");
        }
    };
    auto bin_of = [](double x, double top) {
        // The value is placed relative to the largest one, in tenths. 3.7 out of a largest 10
        // falls in bin 3, and only the largest value itself normally reaches the last bin, 10.
        const int b = top > 0 ? static_cast<int>(10.0 * x / top) : 0;
        return b < 0 ? 0 : (b > 10 ? 10 : b);
    };
    if (m->aniso != 1) {
        double hmin = 1e30, hmax = 0;
        std::vector<double> hs(static_cast<size_t>(n));
        for (int32_t i = 1; i <= n; ++i) {
            // Multiplying by the squared scale brings the metric back to the original units, so
            // the sizes printed are those of the input. A term that is not positive takes the
            // largest size met so far.
            const double p = m->scale2 * m->bvx[i].m11;
            const double h = p > 0 ? 1.0 / std::sqrt(p) : hmax;
            hs[static_cast<size_t>(i - 1)] = h;
            hmin = std::min(hmin, h);
            hmax = std::max(hmax, h);
        }
        for (double h : hs) bins[bin_of(h, hmax)] += 1;
        tvw_sendf(w, 0, "      hmin --> %f     hmax --> %f\n", hmin, hmax);
        tvw_send(w, 0, "      h histogram ...\n");
        histogram("h");
        return;
    }
    double h1min = 1e30, h1max = 0, h2min = 1e30, h2max = 0, rmin = 1e30, rmax = 0;
    std::vector<double> ratios(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
        const kvtms_bg_vertex &v = m->bvx[i];
        // The eigenvalues of the metric are (t + d) / 2 and (t - d) / 2, and each size is the
        // inverse root of one. For the terms 4, 0, 1, t is 5 and d is 3, which gives h1 = 0.5, h2
        // = 1 and a ratio of 2. An eigenvalue that is not positive gives 1e38 in place of an
        // infinite size.
        const double t = v.m11 + v.m22, d = std::sqrt(4 * v.m12 * v.m12 + (v.m11 - v.m22) * (v.m11 - v.m22));
        const double h1 = t + d > 0 ? std::sqrt(2 / (t + d)) : 1e38, h2 = t - d > 0 ? std::sqrt(2 / (t - d)) : 1e38;
        h1min = std::min(h1min, h1);
        h1max = std::max(h1max, h1);
        h2min = std::min(h2min, h2);
        h2max = std::max(h2max, h2);
        const double r = h2 / h1;
        ratios[static_cast<size_t>(i - 1)] = r;
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
    }
    for (double r : ratios) bins[bin_of(r, rmax)] += 1;
    tvw_sendf(w, 0, "      h1min --> %f    h1max --> %f\n", h1min, h1max);
    tvw_sendf(w, 0, "      h2min --> %f    h2max --> %f\n", h2min, h2max);
    tvw_sendf(w, 0, "      h2/h1 min --> %f     h2/h1 max --> %f\n", rmin, rmax);
    tvw_send(w, 0, "      h2/h1 histogram ...\n");
    histogram("h2/h1");
}

namespace {

// The background vertices (file: read; memory: the caller's) in the frame
// and the background grid.
int background_vertices(tvw *w, reader *r)
{
    kvtms_msh *m = w->msh;
    const int ng = w->env.Ng > 0 ? w->env.Ng : 1;
    for (int32_t i = 1; i <= m->nbgv; ++i) {
        kvtms_bg_vertex &v = m->bvx[i];
        if (r) {
            v = kvtms_bg_vertex{};
            v.h = 1.0;
            if (read_real(r, &v.u) != 0 || read_real(r, &v.v) != 0) return -1;
        }
        // As for the boundary, the original coordinates are saved before the mapping, because the
        // surface metrics need them.
        m->bbounds[2 * i - 1] = v.u;
        m->bbounds[2 * i] = v.v;
        v.u = std::trunc((v.u - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        v.v = std::trunc((v.v - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
        v.w = 1.0;
        v.simplex = 0;
        // Each grid cell keeps the last vertex that falls in it. With cells of 100 by 100 and 10
        // per row, the point (250, 120) is in column 3 and row 2, hence cell 13. Points outside
        // the grid are left out.
        const int c = static_cast<int>(v.u / m->cell_dx) + 1, row = static_cast<int>(v.v / m->cell_dy) + 1;
        if (c >= 1 && c <= ng && row >= 1 && row <= ng) m->bgl[(row - 1) * ng + c] = i;
    }
    return 0;
}

// One background element of `per` vertices n, split into triangles.
void add_background_element(tvw *w, int32_t *count, int32_t per, const int32_t *n, int32_t ref)
{
    if (per == 4) background_split_quad(w, count, n[0], n[1], n[2], n[3], ref);
    else if (per == 6) background_split_triangle6(w, count, n[0], n[1], n[2], n[3], n[4], n[5], ref);
    else if (per == 8) background_split_quad8(w, count, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], ref);
    else kvtms_background_add_triangle(w, count, n[0], n[1], n[2], ref);
}

// Numbers the linear background triangles inside the domain.
void number_background_triangles(kvtms_msh *m, int32_t per, int32_t count)
{
    // Only linear elements are numbered. The other types are split, so their triangles do not
    // match the input elements one to one.
    if (per != 3) return;
    int32_t rank = 0;
    for (int32_t t = 1; t <= count; ++t)
        if (inside_reference(m, m->bsx[t].ref)) m->bsx[t].number = ++rank;
}

// The background elements of a classic patch in memory: the elements of
// its previous mesh, given by the classic hook.
int background_elements_from_classic(tvw *w, int32_t per)
{
    kvtms_msh *m = w->msh;
    // The mesh belongs to the classic side and is only read here. Without the hook, the mesh or
    // its arrays there are no elements to work on, which is an error.
    const ms *b = m->classic && m->classic->background_mesh ? m->classic->background_mesh(w, w->env.is) : nullptr;
    if (!b || (b->ne > 0 && (!b->F || !b->FRef))) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BG_NOT_AVAILABLE, TVW_ERR_DATA,
                      "      the classic background mesh is not available in this version\n");
        return -1;
    }
    int32_t count = 0;
    for (int32_t k = 1; k <= b->ne && w->err.status == TVW_OK; ++k) {
        // The vertex numbers are packed from index 0, whereas the elements and their references
        // count from 1. For triangles, element 2 starts at index 3.
        const int32_t *n = b->F + static_cast<int64_t>(per) * (k - 1);
        // In the quadratic types a 0 is let through, since the splitting routines read it as an
        // absent middle node. The linear types need every number in 1 to nbgv.
        for (int32_t j = 0; j < per; ++j)
            if (n[j] < 0 || n[j] > m->nbgv || (n[j] == 0 && per != 6 && per != 8)) {
                tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA,
                              "      error background element %d: vertex out of 1..%d\n", k, m->nbgv);
                return -1;
            }
        add_background_element(w, &count, per, n, b->FRef[k]);
    }
    number_background_triangles(m, per, count);
    m->nbgt = count;
    return w->err.status == TVW_OK ? 0 : -1;
}

int background_elements_from_file(tvw *w, reader *r, int32_t per, int32_t elements)
{
    kvtms_msh *m = w->msh;
    int32_t count = 0;
    for (int32_t k = 1; k <= elements && w->err.status == TVW_OK; ++k) {
        int32_t n[8] = {0, 0, 0, 0, 0, 0, 0, 0}, ref = 0;
        // The number of integers read per element follows the element type, and the reference
        // comes after them. read_vertex refuses 0, so middle nodes cannot be marked absent in a
        // file.
        for (int32_t j = 0; j < per; ++j)
            if (read_vertex(r, m->nbgv, &n[j]) != 0) return -1;
        if (read_int(r, &ref) != 0) return -1;
        add_background_element(w, &count, per, n, ref);
    }
    if (per == 3) {
        int32_t rank = 0;
        for (int32_t t = 1; t <= count; ++t)
            if (inside_reference(m, m->bsx[t].ref)) m->bsx[t].number = ++rank;
    }
    m->nbgt = count;
    return w->err.status == TVW_OK ? 0 : -1;
}

// The steps depend on each other: the counts size the arrays, the vertices must be in place before
// quadrangles are split by orientation, and the triangles must exist before their edges are
// hashed. A failure returns -1 with the error set.
int background_mesh(tvw *w)
{
    kvtms_msh *m = w->msh;
    const bool files = file_mode(w);
    reader r{};
    int32_t per = vertices_per_background_element(w->env.element_bms), elements = m->nbgt;
    if (files) {
        // The background mesh is the result of the previous adaptation step, so step 3 reads the
        // file numbered 2.
        if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.ms", w->prefix, w->env.prefix, w->env.geom,
                             m->adapt_it - 1) != 0)
            return -1;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** read background mesh -- %s **********\n", w->fname);
        if (!open_reader(w, &r)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BG_OPEN, TVW_ERR_FILE, "      file %s error\n", w->fname);
            return -1;
        }
        char type[sizeof(w->env.element_bms)];
        if (read_word(&r, type, sizeof(type)) != 0 || read_int(&r, &m->nbgv) != 0 || read_int(&r, &elements) != 0 ||
            read_int(&r, &m->nbref) != 0)
            return close_reader(&r), -1;
        std::snprintf(w->env.element_bms, sizeof(w->env.element_bms), "%s", type);
        // The type named in the file replaces the one in the settings, so the number of vertices
        // per element has to be worked out again.
        per = vertices_per_background_element(type);
    }
    // The last four vertices are the box corners, so a usable mesh has at least five.
    if (m->nbgv <= BG_CORNERS || elements < 0 || (files && m->nbref < 0)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_COUNT, TVW_ERR_DATA,
                      "      error counts: %d background vertices, %d background elements\n", m->nbgv, elements);
        return close_reader(&r), -1;
    }
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      number of bg vertices               --> %8d\n", m->nbgv);
        tvw_sendf(w, 0, "      number of bg elements               --> %8d\n", elements);
        tvw_sendf(w, 0, "      number of bg vertices / bg element  --> %8d\n", per);
    }
    const int64_t k = triangles_per_background_element(per);
    if (files) {
        // The arrays are released and their pointers cleared before any new allocation, so a
        // failure part of the way leaves null pointers and not references to released memory.
        norvane_free(m->bvx);
        norvane_free(m->bsx);
        norvane_free(m->tabh);
        norvane_free(m->bgl);
        m->bvx = nullptr;
        m->bsx = nullptr;
        m->tabh = nullptr;
        m->bgl = nullptr;
        m->bvx = allocate_entries<kvtms_bg_vertex>(w, m->nbgv + 1, LINE_BG_VERTICES, "background vertices",
                                                   "background vertices", m->nbgv);
        if (!m->bvx) return close_reader(&r), -1;
        m->bvx_cap = m->nbgv + 1;
        // The size allows for the splitting of each element: 1000 quadrangles need 2001 entries,
        // entry 0 included.
        m->bsx = allocate_entries<kvtms_bg_triangle>(w, k * elements + 1, LINE_BG_SIMPLICES, "background simplices",
                                                     "background simplices", elements);
        if (!m->bsx) return close_reader(&r), -1;
        m->bsx_cap = k * elements + 1;
        m->tabh = allocate_entries<kvtms_bg_hash>(w, HASH_PER_VERTEX * m->nbgv + 1, LINE_BG_EDGES, "background edges",
                                                  "background edges", static_cast<int32_t>(HASH_PER_VERTEX * m->nbgv));
        if (!m->tabh) return close_reader(&r), -1;
        m->tabh_cap = HASH_PER_VERTEX * m->nbgv + 1;
        m->bgl = allocate_entries<int32_t>(w, static_cast<int64_t>(m->ncells) + 2, LINE_BG_CELLS, "background cells",
                                           "background cells", m->ncells);
        if (!m->bgl) return close_reader(&r), -1;
        m->bgl_cap = static_cast<int64_t>(m->ncells) + 2;
    } else if (m->nbgv + 1 > m->bvx_cap || HASH_PER_VERTEX * m->nbgv + 1 > m->tabh_cap ||
               static_cast<int64_t>(m->ncells) + 2 > m->bgl_cap || !m->bsx) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_COUNT, TVW_ERR_DATA,
                      "      error counts: %d background vertices do not fit the input arrays\n", m->nbgv);
        return -1;
    }
    // background_vertices writes only the cells that contain a vertex, so the others must be
    // cleared or they would keep numbers from an earlier mesh.
    std::memset(m->bgl, 0, static_cast<size_t>(m->ncells + 1) * sizeof(int32_t));
    norvane_free(m->bbounds);
    m->bbounds = allocate_entries<double>(w, 2 * static_cast<int64_t>(m->nbgv) + 1, LINE_BG_BBOUNDS,
                                          "bbounds (bbounds)", "bbounds (bbounds)", m->nbgv);
    if (!m->bbounds) return close_reader(&r), -1;
    if (background_vertices(w, files ? &r : nullptr) != 0) return close_reader(&r), -1;
    if (files) {
        if (background_elements_from_file(w, &r, per, elements) != 0) return close_reader(&r), -1;
    } else if (w->process_mode) {
        kvtms_input_from_process(w, w->env.is);
        if (w->err.status != TVW_OK) return -1;
    } else if (background_elements_from_classic(w, per) != 0) {
        return -1;
    }
    // Neighbour 0 stands for no neighbour. Its reference of -1 is outside 1 to nbref, so a test of
    // that entry reports it as outside the domain.
    m->bsx[0].ref = -1;
    close_reader(&r);
    kvtms_background_adjacency(w);
    if (w->err.status != TVW_OK) return -1;
    for (int32_t t = 1; t <= m->nbgt; ++t) {
        kvtms_bg_triangle &x = m->bsx[t];
        for (int i = 0; i < 3; ++i) {
            const int32_t n = x.adj[i];
            if (n == 0) continue;
            const kvtms_bg_triangle &y = m->bsx[n];
            const int32_t a = x.v[(i + 1) % 3], b = x.v[(i + 2) % 3];
            auto on_edge = [&](int32_t v) { return v == a || v == b; };
            // The index stored is that of the neighbour's vertex that is not on the shared edge.
            // If the edge is 3-7 and the neighbour has vertices 7, 3, 5, the first two are on it
            // and the index is 2.
            x.adj_index[i] = !on_edge(y.v[0]) ? 0 : (on_edge(y.v[1]) ? 2 : 1);
        }
    }
    return 0;
}

// The background vertices receive their metrics in frame units, from a file or from the terms
// already stored in them. It needs the coordinates saved by background_mesh, and a failure returns
// -1 with the error set.
int background_metrics(tvw *w)
{
    kvtms_msh *m = w->msh;
    const bool files = file_mode(w);
    reader r{};
    int32_t count = m->background_metric_count, comps = m->background_metric_components;
    if (files) {
        if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.h", w->prefix, w->env.prefix, w->env.geom,
                             m->adapt_it - 1) != 0)
            return -1;
        if (w->env.verb >= VERB_DETAIL)
            tvw_sendf(w, 0, "   ********** read background metrics -- %s **********\n", w->fname);
        if (!open_reader(w, &r)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BG_METRICS_OPEN, TVW_ERR_FILE, "      file %s not found\n", w->fname);
            return -1;
        }
        if (read_int(&r, &count) != 0) return close_reader(&r), -1;
    }
    // Unlike for the boundary, the count must match exactly. The four box corners have no entry
    // and get their metric further down.
    if (count != m->nbgv - BG_CORNERS) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BG_METRIC_COUNT, TVW_ERR_DATA, "      error file .h --> %d != %d\n", count,
                      m->nbgv - BG_CORNERS);
        return close_reader(&r), -1;
    }
    if (files && read_int(&r, &comps) != 0) return close_reader(&r), -1;
    const bool aniso = comps >= 2 || (comps == 1 && w->env.metric_flag == 1);
    if (w->env.verb >= VERB_DETAIL)
        tvw_send(w, 0, aniso ? "      anisotropic specifications\n" : "      isotropic specifications\n");
    double s = m->scale, s2 = m->scale2;
    const char *el = w->env.element;
    // For plane metrics and a "q" element whose name ends in 1 after the dot, sizes are taken
    // twice as large in the frame, with the squared scale multiplied by 4 to match. A size of 0.5
    // at a scale of 1000 becomes 1000 and not 500.
    if (w->env.metric_flag == 0 && el[0] == 'q' && std::strlen(el) >= 4 && el[3] == '1') {
        s = 2 * m->scale;
        s2 = 4 * m->scale2;
    }
    for (int32_t i = 1; i <= m->nbgv - BG_CORNERS; ++i) {
        kvtms_bg_vertex &v = m->bvx[i];
        if (!aniso) {
            double h = 0;
            if (files) {
                if (read_real(&r, &h) != 0) return close_reader(&r), -1;
            } else {
                // In memory mode the size is recovered from the metric term, so m11 = 4 gives h =
                // 0.5, and is then converted like a size read from a file. A term that is not
                // positive falls back to TINY_SIZE, which passes the test below.
                h = v.m11 > 0 ? std::sqrt(1.0 / v.m11) : TINY_SIZE;
            }
            if (!(h > 0) || !std::isfinite(h)) {
                tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_SIZE, TVW_ERR_DATA, "      error size %g at background vertex %d\n", h,
                              i);
                return close_reader(&r), -1;
            }
            v.m11 = v.m22 = 1.0 / ((h * s) * (h * s));
            v.m12 = 0.0;
            v.sqrtdet = std::sqrt(v.m11 * v.m22);
            continue;
        }
        if (files) {
            const double uv[2] = {m->bbounds[2 * i - 1], m->bbounds[2 * i]};
            double out[3] = {0, 0, 0};
            if (read_file_metric(w, &r, i, uv, &v.h, out) != 0) return close_reader(&r), -1;
            v.m11 = out[0];
            v.m12 = out[1];
            v.m22 = out[2];
        }
        v.m11 /= s2;
        v.m12 /= s2;
        v.m22 /= s2;
        const double det = v.m11 * v.m22 - v.m12 * v.m12;
        v.sqrtdet = det < 0 ? 0.0 : std::sqrt(det);
    }
    for (int32_t i = m->nbgv - BG_CORNERS + 1; i <= m->nbgv; ++i) {
        kvtms_bg_vertex &v = m->bvx[i];
        // The corners get the identity metric, that is a size of one frame unit, whatever the
        // specifications are.
        v.m11 = v.m22 = 1.0;
        v.m12 = 0.0;
        v.sqrtdet = 1.0;
    }
    close_reader(&r);
    if (w->env.verb >= VERB_DETAIL || w->env.length_file) {
        kvtms_background_h_variation(w);
        kvtms_background_edge_length_statistics(w, w->env.length_file ? 1 : 0);
    }
    return 0;
}

}  // namespace

// The order of the calls is that of the file: type, counts, box, vertices, edges, seeds. It also
// follows the dependencies, since edge lengths need mapped vertices and metrics need edges. Errors
// are left in w->err, as nothing is returned, so callers must test the status.
void kvtms_data_reading(tvw *w)
{
    kvtms_msh *m = w->msh;
    const bool files = file_mode(w);
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< DATA READING >>>>>>>>>>\n");
    // The name is formatted in memory mode too, because the later checks quote it in their
    // messages even when no file is opened.
    if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.mc", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it) != 0)
        return;
    reader r{};
    if (files) {
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "   ********** read boundary mesh -- %s **********\n", w->fname);
        if (!open_reader(w, &r)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_NOT_FOUND, TVW_ERR_FILE, "      file %s not found\n", w->fname);
            return;
        }
        if (read_word(&r, w->env.element_mc, sizeof(w->env.element_mc)) != 0) return close_reader(&r);
    }
    const int nodes = nodes_per_edge_of(w->env.element_mc);
    // The types are checked before any array is sized or read, since the number of nodes decides
    // how each edge record is interpreted.
    if (check_element_types(w, nodes) != 0) return close_reader(&r);
    if (files && read_boundary_head(w, &r) != 0) return close_reader(&r);
    m->nv_input = m->nv;
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      number of vertices        --> %8d\n", m->nv);
        tvw_sendf(w, 0, "      number of edges           --> %8d\n", m->ne);
        tvw_sendf(w, 0, "      number of subdomains      --> %8d\n", m->nsd);
        tvw_sendf(w, 0, "      number of vertices / edge --> %8d\n", nodes);
    }
    // In file mode read_boundary_head has already made the memory test. Here it must come before
    // boundary_vertices writes to vx, and the vertex numbers must be checked before they serve as
    // indices.
    if (!files) {
        if (m->nv > w->env.memory || static_cast<int64_t>(m->nv) + 10 > m->vx_cap) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_MEMORY, TVW_ERR_MEMORY,
                          "     error insufficient memory (%d required instead of %d)!\n", m->nv, w->env.memory);
            return;
        }
        if (check_memory_input(w, nodes) != 0) return;
    }
    // Despite its name, this field holds one less than the number of nodes, that is the number of
    // intervals along an edge: 1 for a linear edge, 2 with a middle node, 4 with quarter nodes.
    m->nodes_per_edge = nodes - 1;
    m->nbv = m->nv;
    // The box follows the counts as both minima, then both maxima. In memory mode the caller has
    // already set these four values.
    if (files && (read_real(&r, &m->umin) != 0 || read_real(&r, &m->vmin) != 0 || read_real(&r, &m->umax) != 0 ||
                  read_real(&r, &m->vmax) != 0))
        return close_reader(&r);
    if (boundary_vertices(w, files ? &r : nullptr) != 0) return close_reader(&r);
    double total = 0;
    if (boundary_edges(w, files ? &r : nullptr, nodes, &total) != 0) return close_reader(&r);
    if (files) {
        // The mean lengths give every vertex a usable metric even if no metric file exists. This
        // runs before boundary_metrics, which may replace them.
        mean_length_metrics(w, total);
        if (m->nsd > 0 && read_seeds(w, &r, nodes) != 0) return close_reader(&r);
        close_reader(&r);
    }
    if (boundary_metrics(w, nodes) != 0) return;
    // The background mesh is read only in adaptation steps that insert points, outside box runs,
    // and when either file_interpol or bg asks for it.
    if (w->env.box == 1 || m->adapt_it == 0 || (w->env.file_interpol == 0 && w->env.bg == 0) || m->insert_on == 0)
        return;
    if (background_mesh(w) != 0) return;
    // The result can be ignored because a failure has already set the error status and nothing
    // follows.
    if (w->env.bg != 0) (void)background_metrics(w);
}
