// READ MESH: the file mode's reader of the mesh text format.
//
// The file is read twice.  The first pass finds the dimension and the counts
// of vertices, triangles and quadrilaterals, checking every count against the
// size of the file before anything is allocated; the second pass fills the
// arrays.  Quadrilaterals become two triangles each.  Every defect of the
// file (an unknown dimension, a count that is negative, does not fit the
// file or changes between the passes, a repeated section, an index out of
// range, a token that is not a number or is too long, a truncated file) is
// error 4; the reader never reads past what it allocated.
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "norvane/alloc.h"
#include "suite/meshfmt.h"

namespace {

constexpr size_t TOKEN_MAX = 80;  // longer tokens are refused
// Stands in for the area sum of a diagonal that gives a triangle without positive area, so that a
// valid diagonal with a smaller sum wins.
constexpr double INVALID_SPLIT_AREA = 1e30;
constexpr double MEBIBYTE = 1048576.0;

// Source lines reported with the errors the module has always reported.
constexpr int32_t LINE_NOT_FOUND = 1217;
constexpr int32_t LINE_DIMENSION = 1238;
constexpr int32_t LINE_VERTICES_MEMORY = 1300;
constexpr int32_t LINE_NO_ELEMENT = 1323;
constexpr int32_t LINE_SIMPLICES_MEMORY = 1332;
constexpr int32_t LINE_TRIANGLE = 1401;
constexpr int32_t LINE_QUAD = 1429;
constexpr int32_t LINE_NORMALS_MEMORY = 1486;
constexpr int32_t LINE_NORMAL_AT_TRIANGLE = 1521;
constexpr int32_t LINE_NORMAL_AT_VERTEX = 1546;
constexpr int32_t LINE_VERTEX_TAGS_MEMORY = 1588;
constexpr int32_t LINE_VERTEX_TAG_MEMORY = 1606;
constexpr int32_t LINE_EDGE_TAGS_MEMORY = 1635;
constexpr int32_t LINE_EDGE_TAG_MEMORY = 1653;
constexpr int32_t LINE_FIXED_VERTICES_MEMORY = 1682;
constexpr int32_t LINE_FIXED_EDGES_MEMORY = 1707;
constexpr int32_t LINE_FIXED_TRIANGLES_MEMORY = 1732;

// The sections both passes know, in the order of the seen-flags.
enum section {
    // The values before S_COUNT index both SECTION_NAMES and the seen flags, so a new section must
    // be added at the same place in the enum and in the names. S_END and S_OTHER come after
    // S_COUNT because they have neither a name nor a flag.
    S_VERSION, S_DIMENSION, S_BOX, S_VERTICES, S_TRIANGLES, S_QUADS, S_NORMALS, S_NORMAL_AT_TRIANGLE,
    S_NORMAL_AT_VERTEX, S_SIZEMAP, S_VERTEX_TAGS, S_EDGE_TAGS, S_FIXED_VERTICES, S_FIXED_EDGES,
    S_FIXED_TRIANGLES, S_COUNT, S_END, S_OTHER
};

constexpr const char *SECTION_NAMES[S_COUNT] = {
    "MeshVersionFormatted", "Dimension", "BoundingBox", "Vertices", "Triangles", "Quadrilaterals", "Normals",
    "NormalAtTriangleVertices", "NormalAtVertices", "SizeMap", "VerticesTags", "EdgesTags", "FixedVertices",
    "FixedEdges", "FixedTriangles"};

// Compares whole words, with case. Numbers match nothing and become S_OTHER, which is how both
// passes step over the contents of sections they do not read.
section section_of(const char *word)
{
    if (std::strcmp(word, "End") == 0 || std::strcmp(word, "EOF") == 0) return S_END;
    for (int k = 0; k < S_COUNT; ++k)
        if (std::strcmp(word, SECTION_NAMES[k]) == 0) return static_cast<section>(k);
    return S_OTHER;
}

// State carried through both passes: the counts of the first pass size the arrays and are the
// reference for the second.
struct reading {
    dravik_mesh *mesh;
    dravik_settings *settings;
    // Must start out cleared, since open_file closes the reader before its first opening.
    nv_meshfmt_reader reader{};
    // Used as it stands when the file gives its vertices before, or without, a Dimension section.
    int32_t dimension = 3;
    int32_t nt = 0;  // triangles and quadrilaterals of the first pass
    int32_t nq = 0;
    bool seen[S_COUNT] = {};
    // Closes the file on every way out of dravik_read_mesh, including the failures in the middle
    // of a section.
    ~reading() { nv_meshfmt_reader_close(&reader); }
    bool failed() const { return settings->error != 0; }
};

// Returns false in every case, so a caller can record the error and leave in one statement.
bool refuse(reading &r, int32_t line, const char *what)
{
    dravik_set_error(r.settings, DRAVIK_ERROR_DATA, line, "   error --> %s is not valid\n", what);
    return false;
}

// The next word: 1 a word, 0 the end of the file, -1 an over-long token.
int next_word(reading &r, char word[TOKEN_MAX + 2])
{
    // Asks for one character more than is allowed, so that a token of 81 characters shows up as
    // too long instead of passing as a cut one of 80. The buffer has room for that character and
    // the terminator.
    if (nv_meshfmt_read_word(&r.reader, word, TOKEN_MAX + 1) != NV_MESHFMT_OK) return 0;
    if (std::strlen(word) > TOKEN_MAX) {
        dravik_set_error(r.settings, DRAVIK_ERROR_DATA, __LINE__,
                         "   error --> token longer than %d characters\n", static_cast<int>(TOKEN_MAX));
        return -1;
    }
    return 1;
}

bool read_ints(reading &r, int32_t *values, int count, const char *what)
{
    if (nv_meshfmt_read_ints(&r.reader, values, count) == NV_MESHFMT_OK) return true;
    return refuse(r, __LINE__, what);
}

bool read_reals(reading &r, double *values, int count, const char *what)
{
    if (nv_meshfmt_read_reals(&r.reader, values, count) == NV_MESHFMT_OK) return true;
    return refuse(r, __LINE__, what);
}

// A section count: not negative and small enough for its entries to fit the
// rest of the file.
bool read_count(reading &r, section s, int tokens_per_entry, int32_t *count)
{
    if (!read_ints(r, count, 1, SECTION_NAMES[s])) return false;
    // The product is formed in 64 bits, so a huge count cannot wrap around and pass. In three
    // dimensions a vertex takes 4 tokens, so 1000 vertices need 4000 tokens in the file.
    if (*count < 0 || !nv_meshfmt_tokens_fit(&r.reader, static_cast<int64_t>(*count) * tokens_per_entry)) {
        dravik_set_error(r.settings, DRAVIK_ERROR_DATA, __LINE__, "   error --> %s count %d is not valid\n",
                         SECTION_NAMES[s], *count);
        return false;
    }
    return true;
}

bool first_time(reading &r, section s)
{
    // The flag is set before the section's contents are read. A second section of the same name
    // would restart its table or append its elements again, so it is refused.
    if (!r.seen[s]) {
        r.seen[s] = true;
        return true;
    }
    dravik_set_error(r.settings, DRAVIK_ERROR_DATA, __LINE__, "   error --> section %s repeated\n",
                     SECTION_NAMES[s]);
    return false;
}

bool open_file(reading &r)
{
    // Closing and opening again is what puts the second pass back at the start of the file.
    nv_meshfmt_reader_close(&r.reader);
    if (nv_meshfmt_reader_open(&r.reader, r.settings->file_name) == 0) return true;
    dravik_set_error(r.settings, DRAVIK_ERROR_FILE, LINE_NOT_FOUND, "   error --> file %s not found\n",
                     r.settings->file_name);
    return false;
}

void *allocate(reading &r, int64_t count, size_t record, int32_t line, const char *name)
{
    // One record more than count is requested, since the entities are numbered from 1. It also
    // means that an empty section still asks for one record, so a null result can be taken as a
    // failure.
    const int64_t bytes = (count + 1) * static_cast<int64_t>(record);
    void *block = norvane_calloc(static_cast<size_t>(count + 1), record);
    if (!block) {
        dravik_set_error(r.settings, DRAVIK_ERROR_MEMORY, line,
                         "     error --> not enough memory for %d %s (%ld bytes)\n", static_cast<int>(count), name,
                         static_cast<long>(bytes));
        return nullptr;
    }
    r.mesh->memory += static_cast<uint32_t>(bytes);
    dravik_log(r.settings, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d %s\n", static_cast<long>(bytes),
               static_cast<double>(bytes) / MEBIBYTE, static_cast<int>(count), name);
    return block;
}

// ---- First pass: the dimension and the element counts ---------------------

bool first_pass(reading &r)
{
    if (!open_file(r)) return false;
    char word[TOKEN_MAX + 2];
    for (;;) {
        const int got = next_word(r, word);
        if (got < 0) return false;
        if (got == 0) return true;
        const section s = section_of(word);
        int32_t count = 0;
        switch (s) {
        case S_END:
            return true;
        case S_DIMENSION:
            // The dimension is checked at once, because it sets the number of coordinates read for
            // each vertex and must fit the three-element array in read_vertices.
            if (!first_time(r, s) || !read_ints(r, &r.dimension, 1, "Dimension")) return false;
            if (r.dimension != 2 && r.dimension != 3) {
                dravik_set_error(r.settings, DRAVIK_ERROR_DATA, LINE_DIMENSION, "   error --> dimension %d\n",
                                 r.dimension);
                return false;
            }
            break;
        case S_VERTICES:
            // An entry is the coordinates and one reference, 3 tokens in the plane and 4 in space.
            // A Dimension section therefore has to come before Vertices to have an effect on this
            // check.
            if (!first_time(r, s) || !read_count(r, s, r.dimension + 1, &r.mesh->nv)) return false;
            break;
        case S_TRIANGLES:
            if (!first_time(r, s) || !read_count(r, s, 4, &count)) return false;
            r.nt = count;
            // The two element sections may come in either order; the pass ends as soon as the
            // second of them has been counted.
            if (r.seen[S_QUADS]) return true;
            break;
        case S_QUADS:
            if (!first_time(r, s) || !read_count(r, s, 5, &count)) return false;
            r.nq = count;
            if (r.seen[S_TRIANGLES]) return true;
            break;
        default:
            break;  // values and sections of no interest are read past
        }
    }
}

// ---- Between the passes: the vertex and triangle arrays --------------------

bool allocate_arrays(reading &r)
{
    dravik_mesh *m = r.mesh;
    dravik_log(r.settings, 0.5, "     %d vertices\n", m->nv);
    m->vx = static_cast<dravik_vertex *>(allocate(r, m->nv, sizeof(dravik_vertex), LINE_VERTICES_MEMORY, "vertices"));
    if (!m->vx) return false;
    // Capacities are counted in records and include slot 0, so the highest usable index is one
    // less.
    m->vx_capacity = m->nv + 1;
    // Each quadrilateral will be stored as two triangles: 100 triangles and 50 quadrilaterals need
    // 200 records. The sum is 64-bit because it can exceed int32_t even when both counts fit.
    const int64_t simplices = static_cast<int64_t>(r.nt) + 2 * static_cast<int64_t>(r.nq);
    dravik_log(r.settings, 0.5, "     %d triangles\n", r.nt);
    dravik_log(r.settings, 0.5, "     %d quadrilaterals\n", r.nq);
    dravik_log(r.settings, 0.5, "     %d all-triangular faces\n", static_cast<int>(simplices));
    if (simplices == 0) {
        dravik_set_error(r.settings, DRAVIK_ERROR_DATA, LINE_NO_ELEMENT, "     error --> 0 elements\n");
        return false;
    }
    // Keeps the capacity, which is one more than the count, within int32_t.
    if (simplices >= INT32_MAX) return refuse(r, __LINE__, "the element count");
    m->sx = static_cast<dravik_triangle *>(allocate(r, simplices, sizeof(dravik_triangle), LINE_SIMPLICES_MEMORY, "simplices"));
    if (!m->sx) return false;
    m->sx_capacity = static_cast<int32_t>(simplices + 1);
    // append_triangle counts ns up from here; the array is already large enough for every triangle
    // of the file.
    m->ns = 0;
    return true;
}

// ---- Second pass: the entities --------------------------------------------

// A second-pass count must be the first pass's.
bool same_count(reading &r, section s, int32_t count, int32_t expected)
{
    // The file is opened twice and could differ the second time. The arrays were sized from the
    // first counts, so a larger count here would write past their end.
    if (count == expected) return true;
    dravik_set_error(r.settings, DRAVIK_ERROR_DATA, __LINE__, "   error --> %s count changed between passes\n",
                     SECTION_NAMES[s]);
    return false;
}

// Indices in the file are 1-based; 0 and negative numbers are refused along with those past the
// last entity.
bool in_range(int32_t index, int32_t last) { return index >= 1 && index <= last; }

bool read_vertices(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_VERTICES, r.dimension + 1, &count) || !same_count(r, S_VERTICES, count, m->nv))
        return false;
    for (int32_t k = 1; k <= m->nv; ++k) {
        dravik_vertex &v = m->vx[k];
        // In two dimensions only the first two values are read and z remains 0.
        double xyz[3] = {0.0, 0.0, 0.0};
        v.number = 0;
        v.fixed = 0;
        if (!read_reals(r, xyz, r.dimension, "Vertices") || !read_ints(r, &v.ref, 1, "Vertices")) return false;
        v.x = xyz[0];
        v.y = xyz[1];
        v.z = xyz[2];
    }
    return true;
}

double doubled_area(const dravik_mesh *m, const dravik_settings *s, int32_t a, int32_t b, int32_t c)
{
    const dravik_vertex &p = m->vx[a], &q = m->vx[b], &w = m->vx[c];
    const double u[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
    const double t[3] = {w.x - p.x, w.y - p.y, w.z - p.z};
    const double n[3] = {u[1] * t[2] - u[2] * t[1], u[2] * t[0] - u[0] * t[2], u[0] * t[1] - u[1] * t[0]};
    // In planar mode the result has a sign: (0,0), (1,0), (0,1) gives 1 and the reverse order
    // gives -1. In space it is the length of the cross product and never negative, so there only a
    // degenerate triangle fails the test for positive area.
    if (s->planar) return n[2];
    return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

void append_triangle(dravik_mesh *m, int32_t a, int32_t b, int32_t c, int32_t ref)
{
    // There is no bounds check here. Space is guaranteed by allocate_arrays together with
    // same_count, so a new caller must reserve its triangles first. The increment comes before the
    // use, which makes 1 the first triangle number.
    dravik_triangle &t = m->sx[++m->ns];
    t.v[0] = a;
    t.v[1] = b;
    t.v[2] = c;
    // 0 means that the corner has no normal; read_normal_at_triangles may set one later.
    t.nrm[0] = t.nrm[1] = t.nrm[2] = 0;
    t.ref = ref;
}

bool read_triangles(reading &r)
{
    dravik_mesh *m = r.mesh;
    dravik_settings *s = r.settings;
    int32_t count = 0;
    if (!read_count(r, S_TRIANGLES, 4, &count) || !same_count(r, S_TRIANGLES, count, r.nt)) return false;
    const bool keep = s->keep_references || s->mode || s->planar;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[4];
        if (!read_ints(r, e, 4, "Triangles")) return false;
        bool valid = true;
        for (int c = 0; c < 3; ++c) valid = valid && in_range(e[c], m->nv);
        // A triangle naming the same vertex twice is refused as well, as it would have no area.
        if (!valid || e[0] == e[1] || e[1] == e[2] || e[0] == e[2]) {
            dravik_set_error(s, DRAVIK_ERROR_DATA, LINE_TRIANGLE, "   error --> triangle %d is not valid\n", k);
            return false;
        }
        append_triangle(m, e[0], e[1], e[2], keep ? e[3] : 0);
    }
    return true;
}

// A quadrilateral (a, b, c, d) is cut along the diagonal whose two triangles
// have the smaller doubled areas, both positive.
void split_quadrilateral(reading &r, const int32_t q[5], int32_t ref)
{
    auto sum = [&](double s1, double s2) { return s1 > 0.0 && s2 > 0.0 ? s1 + s2 : INVALID_SPLIT_AREA; };
    dravik_mesh *m = r.mesh;
    // s1 is the total for the diagonal from corner 0 to corner 2, s2 the one for the diagonal from
    // 1 to 3. For the planar (0,0), (4,0), (1,1), (0,4) s1 is 4 + 4 = 8. The other cut has areas
    // 16 and -8, so s2 is INVALID_SPLIT_AREA and the first diagonal is taken.
    const double s1 = sum(doubled_area(m, r.settings, q[0], q[1], q[2]), doubled_area(m, r.settings, q[0], q[2], q[3]));
    const double s2 = sum(doubled_area(m, r.settings, q[0], q[1], q[3]), doubled_area(m, r.settings, q[1], q[2], q[3]));
    // Equal sums, including the case where both diagonals are invalid, go to the first diagonal,
    // so a quadrilateral always yields two triangles.
    if (s1 > s2) {
        append_triangle(m, q[0], q[1], q[3], ref);
        append_triangle(m, q[1], q[2], q[3], ref);
    } else {
        append_triangle(m, q[0], q[1], q[2], ref);
        append_triangle(m, q[0], q[2], q[3], ref);
    }
}

bool read_quadrilaterals(reading &r)
{
    dravik_mesh *m = r.mesh;
    dravik_settings *s = r.settings;
    int32_t count = 0;
    if (!read_count(r, S_QUADS, 5, &count) || !same_count(r, S_QUADS, count, r.nq)) return false;
    const bool keep = s->keep_references || s->mode;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[5];
        if (!read_ints(r, e, 5, "Quadrilaterals")) return false;
        bool valid = true;
        for (int c = 0; c < 4; ++c) {
            valid = valid && in_range(e[c], m->nv);
            // Compares each corner with those before it, so all four must be different vertices.
            for (int d = 0; d < c; ++d) valid = valid && e[c] != e[d];
        }
        if (!valid) {
            dravik_set_error(s, DRAVIK_ERROR_DATA, LINE_QUAD, "   error --> quad %d is not valid\n", k);
            return false;
        }
        split_quadrilateral(r, e, keep ? e[4] : 0);
    }
    return true;
}

bool read_normals(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_NORMALS, 3, &count)) return false;
    r.settings->normals_given = 1;
    // Set before the entries are read, because the NormalAt sections check their normal numbers
    // against nn.
    m->nn = count;
    dravik_log(r.settings, 0.5, "     %d normals\n", count);
    m->gy = static_cast<dravik_normal *>(allocate(r, count, sizeof(dravik_normal), LINE_NORMALS_MEMORY, "normals"));
    if (!m->gy) return false;
    for (int32_t k = 1; k <= count; ++k) {
        double xyz[3];
        if (!read_reals(r, xyz, 3, "Normals")) return false;
        m->gy[k].x = xyz[0];
        m->gy[k].y = xyz[1];
        m->gy[k].z = xyz[2];
    }
    return true;
}

bool read_normal_at_triangles(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_NORMAL_AT_TRIANGLE, 3, &count)) return false;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[3];
        if (!read_ints(r, e, 3, "NormalAtTriangleVertices")) return false;
        // ns and nn are used as they stand at this point, so the triangles and normals an entry
        // names must already have been read. ns includes the halves of split quadrilaterals.
        if (!in_range(e[0], m->ns) || !in_range(e[1], 3) || !in_range(e[2], m->nn)) {
            dravik_set_error(r.settings, DRAVIK_ERROR_DATA, LINE_NORMAL_AT_TRIANGLE,
                             "   error --> NormalAtTriangleVertices %d is not valid\n", k);
            return false;
        }
        // Corners are 1 to 3 in the file and 0 to 2 in memory: the entry 7 2 5 gives normal 5 to
        // corner 1 of triangle 7.
        m->sx[e[0]].nrm[e[1] - 1] = e[2];
    }
    return true;
}

bool read_normal_at_vertices(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_NORMAL_AT_VERTEX, 2, &count)) return false;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[2];
        if (!read_ints(r, e, 2, "NormalAtVertices")) return false;
        if (!in_range(e[0], m->nv) || !in_range(e[1], m->nn)) {
            dravik_set_error(r.settings, DRAVIK_ERROR_DATA, LINE_NORMAL_AT_VERTEX,
                             "   error --> NormalAtVertices %d is not valid\n", k);
            return false;
        }
        // The vertex keeps the number of its normal here. read_vertices clears this field, so the
        // entries only last when they follow the Vertices section.
        m->vx[e[0]].number = e[1];
    }
    return true;
}

bool read_sizemap(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_SIZEMAP, 1, &count)) return false;
    // The entries carry no vertex number, entry k being the size of vertex k, so the section must
    // cover every vertex exactly.
    if (count != m->nv) return refuse(r, __LINE__, "the SizeMap count");
    for (int32_t k = 1; k <= count; ++k)
        if (!read_reals(r, &m->vx[k].size, 1, "SizeMap")) return false;
    return true;
}

// One zeroed tag record (the k-th of its section), or null with error 2.
template <class Tag>
Tag *new_tag(reading &r, int32_t k, int32_t line, const char *kind)
{
    // Each tag is a separate allocation that the caller hooks into its table; the tables
    // themselves hold only pointers.
    auto *tag = static_cast<Tag *>(norvane_calloc(1, sizeof(Tag)));
    if (!tag) {
        dravik_set_error(r.settings, DRAVIK_ERROR_MEMORY, line, "     error --> not enough memory for %s tag %d (%d bytes)\n",
                         kind, k, static_cast<int>(sizeof(Tag)));
        return nullptr;
    }
    r.mesh->memory += sizeof(Tag);
    return tag;
}

// Vertex tags: entry v of the table holds the tag of vertex v (a vertex
// tagged twice keeps its first tag).
bool read_vertex_tags(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_VERTEX_TAGS, 2, &count)) return false;
    dravik_log(r.settings, 0.5, "     %d vertices tags\n", count);
    // Sized by the number of vertices and not by the number of tags, because it is indexed by
    // vertex. The zeroed entries mean an untagged vertex, which the duplicate test below relies
    // on.
    m->tg.v = static_cast<dravik_vertex_tag **>(
        allocate(r, m->nv, sizeof(dravik_vertex_tag *), LINE_VERTEX_TAGS_MEMORY, "vertices tags"));
    if (!m->tg.v) return false;
    m->ntg_v = m->nv;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[2];
        if (!read_ints(r, e, 2, "VerticesTags")) return false;
        if (!in_range(e[0], m->nv)) return refuse(r, __LINE__, "a VerticesTags vertex");
        if (m->tg.v[e[0]]) continue;
        auto *tag = new_tag<dravik_vertex_tag>(r, k, LINE_VERTEX_TAG_MEMORY, "vertex");
        if (!tag) return false;
        tag->first = e[0];
        tag->tag = e[1];
        m->tg.v[e[0]] = tag;
    }
    return true;
}

bool read_edge_tags(reading &r)
{
    dravik_mesh *m = r.mesh;
    int32_t count = 0;
    if (!read_count(r, S_EDGE_TAGS, 3, &count)) return false;
    dravik_log(r.settings, 0.5, "     %d edges tags\n", count);
    // Unlike the vertex table this one is in file order, entries 1 to count, and an edge tagged
    // twice keeps both records.
    m->tg.e = static_cast<dravik_edge_tag **>(
        allocate(r, count, sizeof(dravik_edge_tag *), LINE_EDGE_TAGS_MEMORY, "edges tags"));
    if (!m->tg.e) return false;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t e[3];
        if (!read_ints(r, e, 3, "EdgesTags")) return false;
        if (!in_range(e[0], m->nv) || !in_range(e[1], m->nv)) return refuse(r, __LINE__, "an EdgesTags vertex");
        auto *tag = new_tag<dravik_edge_tag>(r, k, LINE_EDGE_TAG_MEMORY, "edge");
        if (!tag) return false;
        tag->a = e[0];
        tag->b = e[1];
        tag->tag = e[2];
        m->tg.e[k] = tag;
        // Advanced only after the pointer is stored, so if a later entry fails, ntg_e still covers
        // just the filled entries.
        m->ntg_e = k;
    }
    return true;
}

// FixedVertices, FixedEdges and FixedTriangles: `width` indices an entry,
// each in 1..last.
bool read_fixed_list(reading &r, section s, int width, int32_t last, int32_t line, const char *name,
                     int32_t **list, int32_t *length)
{
    int32_t count = 0;
    if (!read_count(r, s, width, &count)) return false;
    dravik_log(r.settings, 0.5, "     %d %s\n", count, name);
    *list = static_cast<int32_t *>(allocate(r, static_cast<int64_t>(count) * width, sizeof(int32_t), line, name));
    if (!*list) return false;
    // This list starts at index 0, unlike the entity arrays, and stores the entries one after
    // another: 3 fixed edges are 6 integers. The length handed back is the number of entries, 3,
    // and it is set only once all of them have been accepted.
    for (int32_t k = 0; k < count * width; ++k) {
        if (!read_ints(r, &(*list)[k], 1, SECTION_NAMES[s])) return false;
        if (!in_range((*list)[k], last)) return refuse(r, __LINE__, name);
    }
    *length = count;
    return true;
}

bool read_section(reading &r, section s)
{
    dravik_mesh *m = r.mesh;
    dravik_settings *st = r.settings;
    // Sections the current mode does not want return true without reading anything. Their count
    // and values then reach second_pass as ordinary words and are skipped one by one as S_OTHER.
    const bool normals = st->mode || st->planar;
    int32_t ignored = 0;
    switch (s) {
    case S_VERSION:
    case S_DIMENSION:
        // The value has to be consumed but is not used; the dimension in force is the one checked
        // by the first pass.
        return read_ints(r, &ignored, 1, SECTION_NAMES[s]);
    case S_BOX:
        return read_reals(r, m->input_box, 6, "BoundingBox");
    case S_VERTICES:
        return read_vertices(r);
    case S_TRIANGLES:
        return read_triangles(r);
    case S_QUADS:
        return read_quadrilaterals(r);
    case S_NORMALS:
        return !normals || read_normals(r);
    case S_NORMAL_AT_TRIANGLE:
        return !normals || read_normal_at_triangles(r);
    case S_NORMAL_AT_VERTEX:
        return !normals || read_normal_at_vertices(r);
    case S_SIZEMAP:
        return !st->mode || read_sizemap(r);
    case S_VERTEX_TAGS:
        return st->mode < 2 || read_vertex_tags(r);
    case S_EDGE_TAGS:
        return st->mode < 2 || read_edge_tags(r);
    case S_FIXED_VERTICES:
        return read_fixed_list(r, s, 1, m->nv, LINE_FIXED_VERTICES_MEMORY, "fixed vertices", &m->fixed_v,
                               &m->nfixed_v);
    case S_FIXED_EDGES:
        return read_fixed_list(r, s, 2, m->nv, LINE_FIXED_EDGES_MEMORY, "fixed edges", &m->fixed_e, &m->nfixed_e);
    case S_FIXED_TRIANGLES:
        // The limit is the number of triangles stored so far, so the section must follow the
        // elements. With quadrilaterals the indices refer to triangles in stored order, after
        // splitting.
        return read_fixed_list(r, s, 1, m->ns, LINE_FIXED_TRIANGLES_MEMORY, "fixed triangles", &m->fixed_t,
                               &m->nfixed_t);
    default:
        return true;
    }
}

bool second_pass(reading &r)
{
    if (!open_file(r)) return false;
    // The first pass has set flags for the sections it counted; left in place, they would make
    // those sections look repeated here.
    for (bool &flag : r.seen) flag = false;
    char word[TOKEN_MAX + 2];
    for (;;) {
        const int got = next_word(r, word);
        if (got < 0) return false;
        if (got == 0) return true;
        const section s = section_of(word);
        if (s == S_END) return true;
        if (s == S_OTHER) continue;
        // Either function has already recorded the error when it returns false, so the pass only
        // has to stop.
        if (!first_time(r, s) || !read_section(r, s)) return false;
    }
}

}  // namespace

void dravik_read_mesh(dravik_mesh *mesh, dravik_settings *settings)
{
    const double start = nv_wall_clock_seconds();
    const int written = std::snprintf(settings->file_name, sizeof(settings->file_name), "%s%s.mesh",
                                      settings->directory, settings->input_name);
    // snprintf returns the length the full name would have had, so a result at or above the buffer
    // size means it was cut. The name is then emptied, so that the cut one is not left in the
    // settings.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(settings->file_name)) {
        settings->file_name[0] = '\0';
        dravik_set_error(settings, DRAVIK_ERROR_FILE, __LINE__, "   error --> file name too long\n");
        return;
    }
    reading r{mesh, settings};
    // Each step runs only if the one before succeeded. The outcome is left in the settings' error,
    // which is why the result of second_pass is not looked at. After a failure the arrays filled
    // so far stay attached to the mesh.
    if (first_pass(r) && allocate_arrays(r)) second_pass(r);
    mesh->t_reading += nv_wall_clock_seconds() - start;
}
