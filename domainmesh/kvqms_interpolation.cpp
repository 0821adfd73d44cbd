// Interpolation of the quadrilateral mesher's new mesh on the background mesh
// of an adaptation sequence (file mode): the previous step's boundary and
// mesh files are read, every background element is cut into triangles, and
// the ".iv" and ".ie" files tell where every vertex and every element's
// sample points lie.  A vertex in a background quadrangle gets the bilinear
// local coordinates of the quadrangle, in a triangle its barycentric weights.
//
// The background lives only during the stage, in arrays the stage owns.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/random.h"
#include "domainmesh/kvqms_output.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

// The stage runs as a chain in which each step needs the one before: the boundary head fixes the
// integer frame and the grid cell sizes, the mesh read fills vertices, grid and triangles, and
// edge hashing links the triangles so that points can be located. Each point to place is mapped to
// the frame, given a start triangle by the grid, and walked across neighbours to the triangle
// holding it; one that ends outside the sub-domains is moved to a boundary triangle. The vertex
// file is written before the element file, and a failure ends the chain with the error recorded in
// the shared context. That context also holds the current file name, which the messages print, and
// the random generator the walk advances.
constexpr int LINE_MODE = 3850;
constexpr int LINE_MC = 3851;
constexpr int LINE_MS = 3852;
constexpr int LINE_DAMAGED = 3853;
constexpr int LINE_ALLOC = 3854;
constexpr int LINE_ADJACENCY = 3855;
constexpr int LINE_IV = 3856;
constexpr int LINE_IE = 3857;
constexpr int LINE_NOT_PLACED = 3858;
constexpr int32_t FILE_MODE = 1;
// The corners are taken to be the last four vertices in the numbering, of the background and of
// the new mesh alike, so the loops that leave them out simply stop at nv - 4.
constexpr int32_t BOX_CORNERS = 4;
// Internal frame: the box's larger side spans this many units, from this offset.
constexpr double FRAME_SPAN = 33534430.0;
// The half makes the truncation in to_frame round to the nearest unit for coordinates from the box
// minimum upwards; the remaining 10000 keeps points slightly below the minimum positive.
constexpr double FRAME_OFFSET = 10000.5;
// Twice the 10000 units of the offset, so the grid extends past the box by about that much on both
// sides, plus the rounding half.
constexpr double FRAME_ROOM = 20000.5;
// Counts beyond this would overflow the background arrays.
constexpr int64_t COUNT_MAX = (INT32_MAX - 1) / 5;
// Entries of the edge hash per background vertex.
constexpr int64_t HASH_PER_VERTEX = 5;
// The walk gives up beyond 7 steps per triangle and 11 more.
constexpr int64_t WALK_STEPS_PER_TRIANGLE = 7;
constexpr int64_t WALK_STEPS_MORE = 11;
// (s, t) within this distance of 0 or 1 is snapped to it.
constexpr double SNAP = 1e-6;
// Start value for the nearest searches. It exceeds any squared distance in the frame, which is of
// the order of 1e15 for points in the box.
constexpr double FAR_AWAY = 1e300;
constexpr size_t TOKEN_MAX = 63;
// The element name of the background, as `element_bms` holds it.
constexpr size_t WORD_MAX = sizeof(kv2d_env::element_bms) - 1;

// Coordinates are in the internal frame, not those of the file. The simplex field is 0 until a
// triangle uses the vertex, and an exterior triangle takes precedence over a sub-domain one; see
// add_triangle.
struct bg_vertex {
    double x, y;
    int32_t simplex;
};

// One triangle, or one half of a split quadrangle. Triangles are numbered from 1, so adj 0 means
// no neighbour. Both halves of a quadrangle carry the same number, which is how write_vertex_line
// finds the other half again.
struct bg_triangle {
    int32_t v[3];
    int32_t adj[3];        // across the edge opposite v[k]
    int32_t adj_index[3];  // the edge's index in that triangle
    int32_t ref;
    int32_t number;        // rank of the background element among the sub-domain ones, 0 else
};

// An edge is identified by the sum of its ends, which selects the slot, and by the smaller end,
// kept in key. Key 0 marks an empty slot and next 0 the end of a chain; neither clashes with real
// data, since vertices start at 1 and slot 0 is not used.
struct bg_hash {
    int32_t key, next, triangle, index;
};

// The arrays are indexed from 1, with entry 0 unused, and the grid is stored row by row with ng
// cells to a row. Until release is called the struct owns all four arrays, including after a step
// that failed halfway.
struct background {
    bg_vertex *v = nullptr;
    bg_triangle *t = nullptr;
    bg_hash *h = nullptr;
    int32_t *grid = nullptr;
    int32_t nv = 0, nt = 0, nbref = 0;
    int32_t nodes = 3;  // per element of the background
    int32_t ng = 1;
    double umin = 0, vmin = 0, scale = 1, dx = 1, dy = 1;
    int64_t hash_cap = 0;
};

void release(background *b)
{
    norvane_free(b->v);
    norvane_free(b->t);
    norvane_free(b->h);
    norvane_free(b->grid);
    *b = background{};
}

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool banner_level(const tvw *w) { return w->env.verb >= KVQMS_VERB_BANNER; }
bool detail_level(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }
// This choice also decides what gets written: with '1' as fourth character all nv vertices and the
// cbx elements, otherwise nv - 4 vertices and just those cx elements whose ref is a sub-domain.
bool all_quadrangle(const tvw *w) { return w->env.element[3] == '1'; }
// Any ref outside 1..nbref, 0 and negative values included, counts as exterior.
bool sub_domain(const background &b, int32_t ref) { return ref >= 1 && ref <= b.nbref; }

// Twice the signed area of the triangle spanned by the two vectors, positive when the second lies
// counterclockwise from the first. The walk and the weights rely on triangles having this positive
// orientation.
inline double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// The coordinates printed are those of the internal frame, as locate passes them, so a maintainer
// must undo the scale and offset to find the point in the mesh's own plane.
void not_placed(tvw *w, double x, double y)
{
    tvw_set_error(w, KVQMS_SOURCE, LINE_NOT_PLACED, TVW_ERR_TOPOLOGY, "      error interpolation point %g %g\n", x, y);
}

// ---- Token reading ---------------------------------------------------------------------

// The next blank-separated token; false at the end of the file or for a
// token too long to be a number or a name.
bool next_token(FILE *f, char *out, size_t size)
{
    int c;
    do c = std::fgetc(f);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == EOF) return false;
    size_t n = 0;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        // One byte stays reserved for the terminator: with a 64-byte buffer 63 characters pass and
        // the 64th fails. On failure the buffer is left unterminated, so callers must not read it.
        if (n + 1 >= size) return false;
        out[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    out[n] = '\0';
    return true;
}

bool read_int(FILE *f, int32_t *value)
{
    char token[TOKEN_MAX + 1];
    if (!next_token(f, token, sizeof token)) return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(token, &end, 10);
    // Three ways to fail: errno catches values beyond long long, the end pointer catches trailing
    // characters such as in "12.0" or "7a", and the last test catches values that do not fit 32
    // bits. The token is never empty here, so an empty conversion cannot pass as 0.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

bool read_real(FILE *f, double *value)
{
    char token[TOKEN_MAX + 1];
    if (!next_token(f, token, sizeof token)) return false;
    char *end = nullptr;
    const double v = std::strtod(token, &end);
    // strtod also accepts the words for infinity and not-a-number, and returns infinity on
    // overflow; the finite test turns all of these away. A value too small to represent is
    // accepted as whatever tiny number strtod returns.
    if (*end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// The message prints the current w->fname, so this must be called before another file name is
// composed.
void damaged(tvw *w, const char *what)
{
    tvw_set_error(w, KVQMS_SOURCE, LINE_DAMAGED, TVW_ERR_DATA, "      file %s damaged (%s)\n", w->fname, what);
}

// Composes the name of a numbered file of step `step`.
bool numbered_name(tvw *w, int line, int32_t step, const char *extension)
{
    // The two prefixes are joined without a separator, then come geometry, step and extension:
    // geometry 2 and step 4 with "ms" give a name ending in ".2.4.ms". Callers use the result
    // through w->fname.
    return tvw_format_fname(w, KVQMS_SOURCE, line, "%s%s.%d.%d.%s", w->prefix, w->env.prefix, w->env.geom, step,
                            extension) == 0;
}

// Input comes from step adapt - 1, whereas open_write uses adapt itself. The failure text is a
// format that takes the file name as its one argument. A null return means the error is already
// recorded.
FILE *open_read(tvw *w, int line, const char *extension, const char *failure)
{
    if (!numbered_name(w, line, w->env.adapt - 1, extension)) return nullptr;
    if (banner_level(w)) tvw_sendf(w, 0, "open %s (mode r)\n", w->fname);
    FILE *f = std::fopen(w->fname, "r");
    if (!f) tvw_set_error(w, KVQMS_SOURCE, line, TVW_ERR_FILE, failure, w->fname);
    return f;
}

// ---- Frame and grid ---------------------------------------------------------------------

void to_frame(const background &b, double u, double v, double p[2])
{
    // Truncation leaves whole numbers below 2^25 for points in the box. Their differences multiply
    // to less than 2^50, so the cross products used for orientation tests come out exact in a
    // double and a sign is not spoilt by rounding.
    p[0] = std::trunc((u - b.umin) * b.scale + FRAME_OFFSET);
    p[1] = std::trunc((v - b.vmin) * b.scale + FRAME_OFFSET);
}

int32_t clamp_cell(double c, int32_t ng)
{
    // The negated comparison also sends a not-a-number to cell 1. With both ends clamped before
    // the cast, the conversion to an integer is in range for whatever value comes in, and points
    // outside the box fall in a border cell.
    if (!(c >= 1.0)) return 1;
    if (c >= ng) return ng;
    return static_cast<int32_t>(c);
}

void cell_of(const background &b, const double p[2], int32_t *column, int32_t *row)
{
    *column = clamp_cell(std::trunc(p[0] / b.dx) + 1.0, b.ng);
    *row = clamp_cell(std::trunc(p[1] / b.dy) + 1.0, b.ng);
}

// ---- Background boundary file -----------------------------------------------------------

bool read_boundary_head(tvw *w, background *b)
{
    FILE *f = open_read(w, LINE_MC, "mc", "      file %s not found\n");
    if (!f) return false;
    char word[TOKEN_MAX + 1];
    int32_t counts[3];
    double box[4];
    // The leading word is read just to step over it; three counts and the box follow, in the order
    // minimum u, minimum v, maximum u, maximum v. Of these only the box is used further.
    bool ok = next_token(f, word, sizeof word);
    for (int k = 0; ok && k < 3; ++k) ok = read_int(f, &counts[k]);
    for (int k = 0; ok && k < 4; ++k) ok = read_real(f, &box[k]);
    std::fclose(f);
    const double span = ok ? std::fmax(box[2] - box[0], box[3] - box[1]) : 0.0;
    // Written as a negation so that a zero or negative span is refused before it becomes a
    // divisor. Each bound is finite by itself, but the difference of two huge ones can still
    // overflow, hence the second test.
    if (!ok || !(span > 0.0) || !std::isfinite(span)) {
        damaged(w, "boundary head");
        return false;
    }
    b->umin = box[0];
    b->vmin = box[1];
    b->scale = FRAME_SPAN / span;
    b->ng = w->env.Ng > 0 ? w->env.Ng : 1;
    // Both cell sizes use the one scale, so shapes are not distorted and a narrow box merely gets
    // narrower cells. For the larger side and ng = 10 the width is (33554430 + 1) / 10 =
    // 3355443.1; the box's far edge, at 33544430, gives 9.99, truncated to 9, plus 1: column 10.
    b->dx = (std::trunc((box[2] - box[0]) * b->scale + FRAME_ROOM) + 1.0) / b->ng;
    b->dy = (std::trunc((box[3] - box[1]) * b->scale + FRAME_ROOM) + 1.0) / b->ng;
    return true;
}

// ---- Background mesh file ----------------------------------------------------------------

int32_t nodes_of(const char *word)
{
    // Just the first two characters decide. Anything that matches none of the three pairs is
    // treated as a plain triangle with 3 nodes.
    if (word[0] == 'q' && word[1] == '1') return 4;
    if (word[0] == 'p' && word[1] == '2') return 6;
    if (word[0] == 'q' && word[1] == '2') return 8;
    return 3;
}

// Everything after the counts, checked without storing: the points are
// numbers, the element nodes lie in 1..nbgv.
bool check_body(tvw *w, FILE *f, int32_t nv, int32_t ne, int32_t nodes)
{
    // This pass runs before anything is allocated. Because it has proved that every number parses
    // and every corner is a valid index, read_vertices and read_elements can ignore read results
    // and index the arrays without tests.
    for (int64_t k = 0; k < 2 * static_cast<int64_t>(nv); ++k) {
        double x;
        if (!read_real(f, &x)) {
            damaged(w, "vertices");
            return false;
        }
    }
    for (int32_t e = 1; e <= ne; ++e) {
        // The bound is inclusive because the integer after the nodes is the element's ref. It is
        // parsed like the others but may take any value.
        for (int32_t k = 0; k <= nodes; ++k) {
            int32_t n = 0;
            if (!read_int(f, &n)) {
                damaged(w, "elements");
                return false;
            }
            // the corners lie in 1..nbgv; a missing mid-node of a
            // quadratic element is 0, and no mid-node is used here
            const int32_t corners = nodes == 4 || nodes == 8 ? 4 : 3;
            const int32_t least = k < corners ? 1 : 0;
            if (k < nodes && (n < least || n > nv)) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_DAMAGED, TVW_ERR_DATA,
                              "      file %s damaged (element %d: vertex %d out of 1..%d)\n", w->fname, e, n, nv);
                return false;
            }
        }
    }
    return true;
}

template <typename T>
bool allocate(tvw *w, T **p, int64_t entries, const char *what, int32_t count, const char *unit)
{
    const long bytes = static_cast<long>(entries * static_cast<int64_t>(sizeof(T)));
    *p = static_cast<T *>(norvane_calloc(static_cast<size_t>(entries), sizeof(T)));
    if (!*p) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_ALLOC, TVW_ERR_MEMORY,
                      "     error --> not enough memory for background %s (%ld bytes)\n", what, bytes);
        return false;
    }
    if (detail_level(w)) tvw_sendf(w, 0, "      %ld bytes allocated for %d background %s\n", bytes, count, unit);
    return true;
}

bool allocate_background(tvw *w, background *b, int32_t ne)
{
    // A quadrangle can yield two triangles, so room is made for two each even if some collapse to
    // one; the extra entry is the unused index 0.
    const int64_t triangles = (b->nodes == 4 || b->nodes == 8 ? 2 : 1) * static_cast<int64_t>(ne) + 1;
    const int64_t cells = static_cast<int64_t>(b->ng) * b->ng;
    // Slots below 2 nv serve as heads, since two different ends add up to at most 2 nv - 1. The
    // remaining 3 nv + 1 take the chained entries, enough for a planar triangulation, which has
    // fewer than 3 nv edges.
    b->hash_cap = HASH_PER_VERTEX * b->nv + 1;
    // Allocation stops at the first failure. Arrays obtained before it stay in the struct, to be
    // freed by the release at the end of the stage.
    return allocate(w, &b->v, static_cast<int64_t>(b->nv) + 1, "vertices", b->nv, "vertices") &&
           allocate(w, &b->t, triangles, "simplices", ne, "simplices") &&
           allocate(w, &b->h, b->hash_cap, "edges", static_cast<int32_t>(HASH_PER_VERTEX * b->nv), "edges") &&
           allocate(w, &b->grid, cells + 2, "grid", static_cast<int32_t>(std::min<int64_t>(cells + 1, INT32_MAX)),
                    "cells");
}

void add_triangle(background *b, int32_t a, int32_t c1, int32_t c2, int32_t ref, int32_t number)
{
    const int32_t t = ++b->nt;
    bg_triangle &x = b->t[t];
    x = bg_triangle{{a, c1, c2}, {}, {}, ref, number};
    for (int32_t k = 0; k < 3; ++k) {
        bg_vertex &v = b->v[x.v[k]];
        // The first triangle is kept unless an exterior one comes along, and the last exterior one
        // wins. A vertex used by sub-domain triangles 3 and 7 and exterior triangle 9 ends with 9.
        // nearest_exterior_vertex and place_outside depend on this to recognise boundary vertices.
        if (v.simplex == 0 || !sub_domain(*b, ref)) v.simplex = t;
    }
}

bool diagonal_ac(const background &b, int32_t a, int32_t c1, int32_t c2, int32_t d)
{
    // The diagonal a-c is usable when both halves are positively oriented. With a (0,0), b (1,1),
    // c (4,0), d (0,4) the first product is 1*0 - 1*4 = -4, since the corner at b is re-entrant,
    // so split_quad cuts along b-d, which gives two positive halves.
    const bg_vertex &A = b.v[a], &B = b.v[c1], &C = b.v[c2], &D = b.v[d];
    return cross(B.x - A.x, B.y - A.y, C.x - A.x, C.y - A.y) > 0.0 &&
           cross(C.x - A.x, C.y - A.y, D.x - A.x, D.y - A.y) > 0.0;
}

void split_quad(background *b, const int32_t n[4], int32_t ref, int32_t number)
{
    // A quadrangle whose last corner repeats the third stands for a triangle. Other repeated
    // corners are not collapsed here and make hash_edge fail later.
    if (n[2] == n[3]) {
        add_triangle(b, n[0], n[1], n[2], ref, number);
    } else if (diagonal_ac(*b, n[0], n[1], n[2], n[3])) {
        add_triangle(b, n[0], n[1], n[2], ref, number);
        add_triangle(b, n[0], n[2], n[3], ref, number);
    } else {
        add_triangle(b, n[1], n[2], n[3], ref, number);
        add_triangle(b, n[1], n[3], n[0], ref, number);
    }
}

void read_vertices(FILE *f, background *b)
{
    for (int32_t i = 1; i <= b->nv; ++i) {
        double u = 0, v = 0;
        (void)read_real(f, &u);
        (void)read_real(f, &v);
        double p[2];
        to_frame(*b, u, v, p);
        b->v[i] = bg_vertex{p[0], p[1], 0};
        int32_t column, row;
        cell_of(*b, p, &column, &row);
        // Later vertices overwrite earlier ones in the same cell, so a cell remembers one vertex
        // at most. That is enough, because the grid only supplies a starting point for the walk.
        b->grid[static_cast<int64_t>(row - 1) * b->ng + column] = i;
    }
}

void read_elements(FILE *f, background *b, int32_t ne)
{
    int32_t number = 0;
    for (int32_t e = 1; e <= ne; ++e) {
        // Eight is the largest node count nodes_of can return. Mid-nodes are read to keep the
        // position in the file and then dropped.
        int32_t n[8] = {}, ref = 0;
        for (int32_t k = 0; k < b->nodes; ++k) (void)read_int(f, &n[k]);
        (void)read_int(f, &ref);
        // Ranks count sub-domain elements only, in file order: with nbref = 2, refs 1, 0, 2 give
        // 1, 0, 2. This rank is what the element file reports for a sample point.
        const int32_t rank = sub_domain(*b, ref) ? ++number : 0;
        if (b->nodes == 4 || b->nodes == 8) split_quad(b, n, ref, rank);
        else add_triangle(b, n[0], n[1], n[2], ref, rank);
    }
}

bool read_background_mesh(tvw *w, background *b)
{
    FILE *f = open_read(w, LINE_MS, "ms", "      file %s error\n");
    if (!f) return false;
    char word[TOKEN_MAX + 1];
    int32_t nv = 0, ne = 0, nbref = 0;
    // The word must fit element_bms including its terminator, which is why its length is checked
    // here, before the copy below.
    bool ok = next_token(f, word, sizeof word) && std::strlen(word) <= WORD_MAX && read_int(f, &nv) &&
              read_int(f, &ne) && read_int(f, &nbref);
    // The upper limit on both counts keeps 5 nv + 1 hash entries and 2 ne + 1 triangles within
    // 32-bit indices, which the links in the hash and the adjacency use.
    if (!ok || nv < 3 || nv > COUNT_MAX || ne < 1 || ne > COUNT_MAX || nbref < 0) {
        damaged(w, "counts");
        std::fclose(f);
        return false;
    }
    const size_t length = std::strlen(word);  // at most WORD_MAX, checked above
    std::memcpy(w->env.element_bms, word, length);
    w->env.element_bms[length] = '\0';
    b->nodes = nodes_of(word);
    b->nv = nv;
    b->nbref = nbref;
    if (detail_level(w)) {
        tvw_sendf(w, 0, "      number of bg vertices               --> %8d\n", nv);
        tvw_sendf(w, 0, "      number of bg elements               --> %8d\n", ne);
        tvw_sendf(w, 0, "      number of bg vertices / bg element  --> %8d\n", b->nodes);
    }
    // The position after the counts is remembered so that the body can be read twice, first to
    // check it and then to store it.
    const long body = std::ftell(f);
    ok = body >= 0 && check_body(w, f, nv, ne, b->nodes) && std::fseek(f, body, SEEK_SET) == 0;
    // check_body records its own error, while a failed ftell or fseek records none. Testing failed
    // first gives those a message without replacing a more precise one.
    if (ok && !failed(w)) ok = allocate_background(w, b, ne);
    else if (!failed(w)) damaged(w, "elements");
    if (ok) {
        read_vertices(f, b);
        read_elements(f, b, ne);
    }
    std::fclose(f);
    return ok && !failed(w);
}

// ---- Adjacency ---------------------------------------------------------------------------

// Links triangle t's edge k (ends a, b) to the triangle already holding it,
// or records it; false when the chaining entries run out (a damaged mesh).
bool hash_edge(background *b, int64_t *free_head, int32_t t, int32_t a, int32_t c, int32_t k)
{
    if (a == c) return false;  // an element with a repeated corner
    const int32_t key = std::min(a, c);
    // Equal sum and equal smaller end imply the same edge, whichever direction it is given in.
    // Edges 3-7 and 4-6 both go to slot 10, but their keys 3 and 4 keep them apart in the chain.
    int64_t slot = static_cast<int64_t>(a) + c;
    if (b->h[slot].key == 0) {
        b->h[slot] = bg_hash{key, 0, t, k};
        return true;
    }
    for (;;) {
        bg_hash &e = b->h[slot];
        if (e.key == key) {
            // Both directions are linked at once, and the entry keeps naming the first triangle.
            // If a third triangle has the same edge, it overwrites the first one's link, leaving
            // the second without a link back; the verification pass detects that.
            bg_triangle &x = b->t[t], &y = b->t[e.triangle];
            x.adj[k] = e.triangle;
            x.adj_index[k] = e.index;
            y.adj[e.index] = t;
            y.adj_index[e.index] = k;
            return true;
        }
        if (e.next == 0) break;
        slot = e.next;
    }
    if (*free_head >= b->hash_cap) return false;
    const int64_t fresh = (*free_head)++;
    b->h[fresh] = bg_hash{key, 0, t, k};
    // The new entry goes at the tail, since slot was left on the last one of the chain by the
    // loop.
    b->h[slot].next = static_cast<int32_t>(fresh);
    return true;
}

bool background_adjacency(tvw *w, background *b)
{
    if (detail_level(w)) tvw_send(w, 0, "   ********** background mesh adjacency setting **********\n");
    int64_t free_head = 2 * static_cast<int64_t>(b->nv);
    int32_t failures = 0;
    for (int32_t t = 1; t <= b->nt; ++t) {
        bg_triangle &x = b->t[t];
        for (int32_t k = 0; k < 3; ++k) {
            // Clearing loses no link: another triangle can only link to this edge once the edge
            // itself is in the table, which happens in the next statement.
            x.adj[k] = 0;
            if (!hash_edge(b, &free_head, t, x.v[(k + 1) % 3], x.v[(k + 2) % 3], k)) ++failures;
        }
    }
    if (detail_level(w)) tvw_send(w, 0, "   ********** background mesh adjacency verification **********\n");
    int32_t open_sides = 0;
    for (int32_t t = 1; t <= b->nt; ++t) {
        const bg_triangle &x = b->t[t];
        for (int32_t k = 0; k < 3; ++k) {
            // A side without neighbour is counted for the report and is not a failure, as the
            // outer border of the mesh must have such sides.
            if (x.adj[k] == 0) {
                ++open_sides;
                continue;
            }
            if (b->t[x.adj[k]].adj[x.adj_index[k]] != t) {
                tvw_sendf(w, 0, "      error adjacency faces %d index %d\n", t, k);
                ++failures;
            }
        }
    }
    if (failures != 0) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_ADJACENCY, TVW_ERR_TOPOLOGY, "      adjacency failed --> %d faces\n",
                      failures);
        return false;
    }
    if (detail_level(w)) {
        if (open_sides != 0) tvw_sendf(w, 0, "      %d null adjacency\n", open_sides);
        tvw_send(w, 0, "      adjacency relationship succesfull\n");
    }
    return true;
}

// ---- Location -----------------------------------------------------------------------------

// A triangle of a background vertex near p, by square rings of cells around
// p's cell (at most the grid's side); 0 when none.
int32_t background_seed(const background &b, const double p[2])
{
    int32_t c, r;
    cell_of(b, p, &c, &r);
    auto look = [&](int32_t cc, int32_t rr) -> int32_t {
        const int32_t v = b.grid[static_cast<int64_t>(rr - 1) * b.ng + cc];
        // A vertex that belongs to no triangle counts as an empty cell, so the search goes on to
        // other cells.
        return v > 0 ? b.v[v].simplex : 0;
    };
    if (const int32_t t = look(c, r)) return t;
    // Each side of the ring is visited only if it lies inside the grid. For ng = 4, column 1, row
    // 2 and k = 1, the left side would be column 0 and is skipped. The first hit is returned even
    // if another vertex of the ring is nearer; the walk makes up the difference.
    for (int32_t k = 1; k <= b.ng; ++k) {
        const int32_t lo_c = std::max(1, c - k), hi_c = std::min(b.ng, c + k);
        const int32_t lo_r = std::max(1, r - k), hi_r = std::min(b.ng, r + k);
        int32_t found = 0;
        if (r - k >= 1)
            for (int32_t cc = lo_c; cc <= hi_c && !found; ++cc) found = look(cc, r - k);
        if (!found && c + k <= b.ng)
            for (int32_t rr = lo_r; rr <= hi_r && !found; ++rr) found = look(c + k, rr);
        if (!found && r + k <= b.ng)
            for (int32_t cc = hi_c; cc >= lo_c && !found; --cc) found = look(cc, r + k);
        if (!found && c - k >= 1)
            for (int32_t rr = hi_r; rr >= lo_r && !found; --rr) found = look(c - k, rr);
        if (found) return found;
    }
    return 0;
}

// Walks from *t to the triangle holding p, across the sides that p lies
// beyond, from a random side; false when it leaves the mesh or takes more
// than 7 nbgt + 11 steps.
bool background_walk(tvw *w, const background &b, const double p[2], int32_t *t)
{
    const int64_t limit = WALK_STEPS_PER_TRIANGLE * b.nt + WALK_STEPS_MORE;
    int32_t cur = *t;
    for (int64_t step = 0; step < limit; ++step) {
        // Crossing a side without neighbour sets cur to 0, and this test then reports that the
        // point left the mesh. It must come before the array access.
        if (cur < 1 || cur > b.nt) return false;
        const bg_triangle &x = b.t[cur];
        // In a general triangulation a walk with a fixed side order can go round in circles; a
        // random first side breaks such cycles, and the step limit covers the rest. Each step
        // advances the shared generator, so the draws that follow depend on the path walked.
        const int32_t i0 = nv_rand_next(&w->rng) % 3, i1 = (i0 + 1) % 3, i2 = (i0 + 2) % 3;
        const bg_vertex &A = b.v[x.v[i1]], &B = b.v[x.v[i2]], &C = b.v[x.v[i0]];
        // The side opposite corner i0 is crossed when p lies strictly on its outer side. A point
        // exactly on an edge stays in the current triangle, so it does not bounce between the two
        // neighbours.
        if (cross(A.x - p[0], A.y - p[1], B.x - p[0], B.y - p[1]) < 0) cur = x.adj[i0];
        else if (cross(B.x - p[0], B.y - p[1], C.x - p[0], C.y - p[1]) < 0) cur = x.adj[i1];
        else if (cross(C.x - p[0], C.y - p[1], A.x - p[0], A.y - p[1]) < 0) cur = x.adj[i2];
        else {
            *t = cur;
            return true;
        }
    }
    return false;
}

void barycentric(const background &b, const double p[2], int32_t triangle, double weights[3])
{
    const bg_triangle &t = b.t[triangle];
    const bg_vertex *v[3] = {&b.v[t.v[0]], &b.v[t.v[1]], &b.v[t.v[2]]};
    double sum = 0;
    for (int32_t k = 0; k < 3; ++k) {
        const bg_vertex &e = *v[(k + 1) % 3], &f = *v[(k + 2) % 3];
        // The weight of a corner is the area p forms with the opposite edge. For a point outside,
        // negative areas are clamped and the rest rescaled: 6, 6, -2 become 6, 6, 0 and then 0.5,
        // 0.5, 0, which keeps the weights within the triangle.
        weights[k] = std::fmax(0.0, cross(e.x - p[0], e.y - p[1], f.x - p[0], f.y - p[1]));
        sum += weights[k];
    }
    if (sum > 0) {
        for (int32_t k = 0; k < 3; ++k) weights[k] /= sum;
        return;
    }
    // Collinear vertices: all on the nearest one.
    int32_t best = 0;
    double best_d = FAR_AWAY;
    for (int32_t k = 0; k < 3; ++k) {
        const double d = std::hypot(v[k]->x - p[0], v[k]->y - p[1]);
        if (d < best_d) {
            best = k;
            best_d = d;
        }
    }
    for (int32_t k = 0; k < 3; ++k) weights[k] = k == best ? 1.0 : 0.0;
}

// The background vertex nearest p among those recording an exterior
// triangle (the boundary vertices), box corners aside; 0 when none.
int32_t nearest_exterior_vertex(const background &b, const double p[2])
{
    int32_t best = 0;
    double best_d = FAR_AWAY;
    for (int32_t i = 1; i <= b.nv - BOX_CORNERS; ++i) {
        const bg_vertex &v = b.v[i];
        // Relies on add_triangle preferring exterior triangles: a vertex whose recorded triangle
        // is in a sub-domain touches no exterior one. The scan covers all vertices for each
        // exterior point, so its cost grows with the product of both numbers.
        if (v.simplex < 1 || v.simplex > b.nt || sub_domain(b, b.t[v.simplex].ref)) continue;
        const double d = (v.x - p[0]) * (v.x - p[0]) + (v.y - p[1]) * (v.y - p[1]);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// Squared distance from p to the segment a b, clamped to its ends.
double segment_distance(const background &b, int32_t a, int32_t c, const double p[2])
{
    const bg_vertex &pa = b.v[a], &pb = b.v[c];
    const double dx = pb.x - pa.x, dy = pb.y - pa.y, length = std::hypot(dx, dy);
    const double pa2 = (p[0] - pa.x) * (p[0] - pa.x) + (p[1] - pa.y) * (p[1] - pa.y);
    if (length == 0) return pa2;
    // This is the length along the segment from a, not a fraction of it, so Pythagoras gives the
    // result directly. For a (0,0), b (10,0), p (3,4): s = 3, pa2 = 25, result 25 - 9 = 16.
    const double s = ((p[0] - pa.x) * dx + (p[1] - pa.y) * dy) / length;
    if (s < 0) return pa2;
    if (s > length) return (p[0] - pb.x) * (p[0] - pb.x) + (p[1] - pb.y) * (p[1] - pb.y);
    return pa2 - s * s;
}

// One turn about v from triangle t: across the edge from v to the vertex
// after the next one, which *far receives; 0 when there is no triangle.
int32_t turn(const background &b, int32_t t, int32_t v, int32_t *far)
{
    // The edge crossed joins v to the corner before it in the triangle, so repeated calls go round
    // v in one direction. For triangle 5 8 2 and v = 5, the edge 5-2 is crossed and far receives
    // 2. If v is not a corner, far is left untouched.
    const bg_triangle &x = b.t[t];
    for (int32_t k = 0; k < 3; ++k)
        if (x.v[k] == v) {
            *far = x.v[(k + 2) % 3];
            return x.adj[(k + 1) % 3];
        }
    return 0;
}

// A point outside the background's sub-domains: placed in the sub-domain
// triangle, around the nearest exterior vertex, whose outer side is nearer.
bool place_outside(const background &b, const double p[2], int32_t *triangle, double weights[3])
{
    const int32_t v = nearest_exterior_vertex(b, p);
    if (v == 0) return false;
    const int32_t t0 = b.v[v].simplex;
    int32_t cur = t0, a = 0, t1 = 0;
    // Starting in an exterior triangle, the turn stops at the first sub-domain one, and a is then
    // the far end of the boundary edge just crossed. Reaching t0 again or the mesh border means
    // none was found. The step bound ends the loop even if the links never return to t0.
    for (int32_t steps = 0; steps <= b.nt; ++steps) {
        int32_t far = 0;
        const int32_t next = turn(b, cur, v, &far);
        if (next == 0 || next == t0) break;
        if (sub_domain(b, b.t[next].ref)) {
            t1 = next;
            a = far;
            break;
        }
        cur = next;
    }
    if (t1 == 0) return false;
    int32_t t2 = t1, c = 0;
    // The turn continues through the run of sub-domain triangles, and t2 ends on its last one. c
    // is taken before the test because the edge that stops the loop is itself the second boundary
    // side at v.
    for (int32_t steps = 0; steps <= b.nt; ++steps) {
        int32_t far = 0;
        const int32_t next = turn(b, t2, v, &far);
        c = far;
        if (next == 0 || !sub_domain(b, b.t[next].ref) || next == t1) break;
        t2 = next;
    }
    // On equal distances the first side wins. If the run is a single triangle, t1 and t2 are the
    // same and the comparison changes nothing.
    const bool first = segment_distance(b, v, a, p) <= segment_distance(b, v, c, p);
    *triangle = first ? t1 : t2;
    barycentric(b, p, *triangle, weights);
    return true;
}

// The background triangle holding p and p's weights in it; code 5 when p
// cannot be placed.
bool locate(tvw *w, const background &b, const double p[2], int32_t *triangle, double weights[3], int32_t *exterior)
{
    // Leaving the mesh during the walk is an error, not an exterior point: place_outside is tried
    // only when the walk ends in a triangle whose ref is no sub-domain. On success the triangle
    // returned is therefore a sub-domain one.
    int32_t t = background_seed(b, p);
    if (t == 0 || !background_walk(w, b, p, &t)) {
        not_placed(w, p[0], p[1]);
        return false;
    }
    if (sub_domain(b, b.t[t].ref)) {
        *triangle = t;
        barycentric(b, p, t, weights);
        return true;
    }
    *exterior += 1;
    if (place_outside(b, p, triangle, weights)) return true;
    not_placed(w, p[0], p[1]);
    return false;
}

// ---- The files ------------------------------------------------------------------------------

FILE *open_write(tvw *w, int line, const char *extension)
{
    if (!numbered_name(w, line, w->env.adapt, extension)) return nullptr;
    FILE *f = std::fopen(w->fname, "w");
    if (!f) tvw_set_error(w, KVQMS_SOURCE, line, TVW_ERR_FILE, "      file %s error\n", w->fname);
    return f;
}

void close_output(tvw *w, FILE *f, int32_t exterior)
{
    if (detail_level(w)) {
        tvw_sendf(w, 0, "      %d points in exterior\n", exterior);
        tvw_sendf(w, 0, "      %s --> disque\n", w->fname);
    }
    std::fclose(f);
}

// The line of one vertex held by triangle t: the quadrangle it belongs to
// with (s, t), or the triangle with the weights of its first two vertices.
void write_vertex_line(FILE *f, const background &b, const double p[2], int32_t t, const double weights[3])
{
    const bg_triangle &x = b.t[t];
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t n = x.adj[k];
        // The neighbour with the same number is the other half of the quadrangle. Exterior
        // triangles all share number 0 and must be excluded, or unrelated ones would be taken for
        // a pair.
        if (n == 0 || b.t[n].number != x.number || x.number == 0) continue;
        // A is the corner facing the diagonal and C the one facing it in the other half, which
        // lists the corners in circuit order. For 10 20 30 40 cut along 10-30, a point in the
        // first half gives 20 30 40 10, so (s, t) refer to this printed order and not to the
        // file's.
        const int32_t A = x.v[k], B = x.v[(k + 1) % 3], D = x.v[(k + 2) % 3], C = b.t[n].v[x.adj_index[k]];
        const double pa[2] = {b.v[A].x, b.v[A].y}, pb[2] = {b.v[B].x, b.v[B].y};
        const double pc[2] = {b.v[C].x, b.v[C].y}, pd[2] = {b.v[D].x, b.v[D].y};
        double st[2];
        kvqms_quad_local_coordinates(p, pa, pb, pc, pd, st);
        std::fprintf(f, "%d %d %d %d %f %f\n", A, B, C, D, st[0], st[1]);
        return;
    }
    // A quadrangle that collapsed to one triangle has no partner; its third vertex is printed
    // twice so the line still has four vertices.
    if (b.nodes == 4 || b.nodes == 8)
        std::fprintf(f, "%d %d %d %d %f %f\n", x.v[0], x.v[1], x.v[2], x.v[2], weights[0], weights[1]);
    else
        std::fprintf(f, "%d %d %d %f %f\n", x.v[0], x.v[1], x.v[2], weights[0], weights[1]);
}

bool write_vertices(tvw *w, const background &b)
{
    if (detail_level(w)) tvw_send(w, 0, "   ********** write interpolation **********\n");
    FILE *f = open_write(w, LINE_IV, "iv");
    if (!f) return false;
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    const int32_t n = all_quadrangle(w) ? m->nv : m->nv - BOX_CORNERS;
    std::fprintf(f, "%s\n%d\n", w->env.element_bms, n);
    if (detail_level(w)) tvw_send(w, 0, "      vertices interpolation ...\n");
    int32_t exterior = 0;
    for (int32_t i = 1; i <= n; ++i) {
        double p[2], weights[3];
        to_frame(b, q->qvx[i].u, q->qvx[i].v, p);
        int32_t t = 0;
        if (!locate(w, b, p, &t, weights, &exterior)) {
            std::fclose(f);
            return false;
        }
        // The index stays in the new mesh's vertex after the stage, although the triangle array it
        // refers to is released.
        q->qvx[i].bg_triangle = t;
        write_vertex_line(f, b, p, t, weights);
    }
    close_output(w, f, exterior);
    return true;
}

bool sample(tvw *w, FILE *f, const background &b, double u, double v, int32_t *exterior)
{
    double p[2], weights[3];
    to_frame(b, u, v, p);
    int32_t t = 0;
    if (!locate(w, b, p, &t, weights, exterior)) return false;
    // The number is at least 1, because locate succeeds only with a sub-domain triangle. Samples
    // of one element share a line, which write_elements ends.
    std::fprintf(f, "%d ", b.t[t].number);
    return true;
}

// The centres of the n x n cells of the bilinear map of the quadrangle.
bool sample_quadrangle(tvw *w, FILE *f, const background &b, const kvqms_vertex *p[4], int32_t n, int32_t *exterior)
{
    // Parameter a runs from corner 0 towards corner 3 and c from corner 0 towards corner 1: (0,1)
    // gives corner 1 and (1,0) gives corner 3.
    auto image = [&](double a, double c, int axis) {
        auto at = [&](int k) { return axis == 0 ? p[k]->u : p[k]->v; };
        return (1 - a) * (1 - c) * at(0) + (1 - a) * c * at(1) + a * c * at(2) + a * (1 - c) * at(3);
    };
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            // The mean of a cell's four corner images equals the bilinear map at the cell's
            // middle. For n = 2, i = 0, j = 1 the sample is at a = 0.25, c = 0.75. The inner loop
            // moves from corner 0 towards corner 1, which fixes the order of the numbers on the
            // line.
            const double a0 = static_cast<double>(i) / n, a1 = static_cast<double>(i + 1) / n;
            const double b0 = static_cast<double>(j) / n, b1 = static_cast<double>(j + 1) / n;
            double xy[2];
            for (int axis = 0; axis < 2; ++axis)
                xy[axis] = 0.25 * (image(a0, b0, axis) + image(a0, b1, axis) + image(a1, b1, axis) + image(a1, b0, axis));
            if (!sample(w, f, b, xy[0], xy[1], exterior)) return false;
        }
    return true;
}

// The centroids of the regular subdivision of the triangle into n^2
// triangles, row by row from the first vertex.
bool sample_triangle(tvw *w, FILE *f, const background &b, const kvqms_vertex *p[3], int32_t n, int32_t *exterior)
{
    auto centroid = [&](const double c[3][2]) {
        double xy[2] = {0, 0};
        for (int k = 0; k < 3; ++k) {
            // Each corner is given by its first two barycentric weights, and the third follows
            // from their sum being 1.
            const double w0 = c[k][0], w1 = c[k][1], w2 = 1.0 - w0 - w1;
            xy[0] += (w0 * p[0]->u + w1 * p[1]->u + w2 * p[2]->u) / 3.0;
            xy[1] += (w0 * p[0]->v + w1 * p[1]->v + w2 * p[2]->v) / 3.0;
        }
        return sample(w, f, b, xy[0], xy[1], exterior);
    };
    for (int32_t i = 0; i < n; ++i) {
        // Row i lies between the first weights (n - i) / n and (n - i - 1) / n and holds i + 1
        // upright triangles and i inverted ones. For n = 2 that is 1 and then 3, together 4 = n *
        // n, as the file head announces.
        const double a = static_cast<double>(n - i) / n, a1 = static_cast<double>(n - i - 1) / n;
        for (int32_t j = i; j >= 0; --j) {
            const double up[3][2] = {{a, static_cast<double>(j) / n},
                                     {a1, static_cast<double>(j + 1) / n},
                                     {a1, static_cast<double>(j) / n}};
            if (!centroid(up)) return false;
            // An inverted triangle lies between two upright ones, so the last upright one of a row
            // has none after it. For n = 2, i = 1, j = 1 its centroid has all three weights at
            // 1/3.
            if (j > 0) {
                const double down[3][2] = {{a, static_cast<double>(j - 1) / n},
                                           {a, static_cast<double>(j) / n},
                                           {a1, static_cast<double>(j) / n}};
                if (!centroid(down)) return false;
            }
        }
    }
    return true;
}

bool write_elements(tvw *w, const background &b)
{
    FILE *f = open_write(w, LINE_IE, "ie");
    if (!f) return false;
    const kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    const bool bis = all_quadrangle(w);
    const kvqms_complix *c = bis ? q->cbx : q->cx;
    const int32_t count = bis ? q->ncbx : q->ncx;
    // The same test is used for counting and for writing, which keeps the element count in the
    // head equal to the number of lines.
    auto written = [&](const kvqms_complix &x) { return bis || (x.ref >= 1 && x.ref <= m->nsd); };
    int32_t ne = 0;
    for (int32_t e = 1; e <= count; ++e) ne += written(c[e]);
    // The samples number (ngp + 1) squared per element, so ngp = 0 gives one and ngp = 1 gives
    // four.
    const int32_t n = w->env.ngp + 1;
    std::fprintf(f, "%s\n%d %d\n", w->env.element_bms, ne, n * n);
    if (detail_level(w)) tvw_send(w, 0, "      simplices interpolation ...\n");
    int32_t exterior = 0;
    for (int32_t e = 1; e <= count; ++e) {
        const kvqms_complix &x = c[e];
        if (!written(x)) continue;
        // For a triangle the fourth pointer repeats the third, so v[3] is not consulted;
        // sample_triangle uses just the first three.
        const kvqms_vertex *p[4] = {&q->qvx[x.v[0]], &q->qvx[x.v[1]], &q->qvx[x.v[2]], &q->qvx[x.v[x.nvert == 4 ? 3 : 2]]};
        const bool ok = x.nvert == 4 ? sample_quadrangle(w, f, b, p, n, &exterior) : sample_triangle(w, f, b, p, n, &exterior);
        if (!ok) {
            std::fclose(f);
            return false;
        }
        std::fprintf(f, "\n");
    }
    close_output(w, f, exterior);
    return true;
}

double snapped(double s)
{
    // Only values at or beyond the ends are moved: -5e-7 becomes 0 and 1.0000005 becomes 1, while
    // 5e-7 stays as it is and so does 1.1.
    if (s <= 0.0 && std::fabs(s) <= SNAP) return 0.0;
    if (s >= 1.0 && std::fabs(1.0 - s) <= SNAP) return 1.0;
    return s;
}

}  // namespace

void kvqms_quad_local_coordinates(const double p[2], const double a[2], const double b[2], const double c[2],
                                  const double d[2], double st[2])
{
    const double e[2] = {b[0] - a[0], b[1] - a[1]}, f[2] = {c[0] - d[0], c[1] - d[1]};
    const double ap[2] = {a[0] - p[0], a[1] - p[1]}, dp[2] = {d[0] - p[0], d[1] - p[1]};
    // s is sought so that p lies on the line joining the point at s on a-b to the point at s on
    // d-c. The cross product of the vectors from p to these two points must vanish, which gives qa
    // s^2 + qb s + qc = 0.
    const double qa = cross(e[0], e[1], f[0], f[1]);
    const double qc = cross(ap[0], ap[1], dp[0], dp[1]);
    const double qb = cross(e[0], e[1], dp[0], dp[1]) + cross(ap[0], ap[1], f[0], f[1]);
    double s = 0.0;
    bool inside_root = false;
    // With a-b parallel to d-c the equation is linear. For a (0,0), b (4,0), c (4,2), d (0,2) and
    // p (1,1): qc = -2, qb = 8, so s = 0.25, and t below becomes 1 / 2 = 0.5.
    if (qa == 0.0) {
        s = qb != 0.0 ? -qc / qb : 0.0;
    } else {
        // The absolute value keeps the root real when rounding makes a discriminant near zero
        // slightly negative.
        const double r = std::sqrt(std::fabs(qb * qb - 4.0 * qa * qc));
        const double s1 = (-qb - r) / (2.0 * qa);
        if (s1 > 0.0 && s1 < 1.0) {
            s = s1;
            inside_root = true;
        } else {
            // The second root is taken without a range test, so s may lie outside 0..1 when
            // neither root is inside.
            s = (r - qb) / (2.0 * qa);
        }
    }
    if (!inside_root) s = snapped(s);
    const double E[2] = {a[0] + s * e[0], a[1] + s * e[1]}, F[2] = {d[0] + s * f[0], d[1] + s * f[1]};
    const double span = std::hypot(F[0] - E[0], F[1] - E[1]);
    // A ratio of two lengths, hence never negative. When both points coincide there is no
    // direction to measure along and t is 0.
    const double t = span > 0.0 ? std::hypot(p[0] - E[0], p[1] - E[1]) / span : 0.0;
    st[0] = s;
    st[1] = snapped(t);
}

void Q_Interpolation(tvw *w)
{
    const kv2d_env &e = w->env;
    // Any of these settings at 0 means there is nothing to interpolate, and the stage returns
    // without setting an error.
    if (e.file_interpol == 0 || e.adapt == 0 || e.bg == 0) return;
    if (e.communication != FILE_MODE) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_MODE, TVW_ERR_DATA, "Q_Interpolation: communication = %d\n", e.communication);
        return;
    }
    if (banner_level(w)) tvw_send(w, 0, "<<<<<<<<<< INTERPOLATION >>>>>>>>>>\n");
    background b;
    // The order is fixed: the mesh read needs the frame for its vertices, hashing needs the
    // triangles, and locating points needs the links. Evaluation stops at the first step that
    // fails.
    if (read_boundary_head(w, &b) && read_background_mesh(w, &b) && background_adjacency(w, &b) &&
        write_vertices(w, b))
        write_elements(w, b);
    // Reached after success and after a failure at any step, so the background arrays do not
    // outlive the call.
    release(&b);
}
