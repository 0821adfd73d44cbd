// Skeleton, box mesh, 2D mesh and size files of the classic core mesher and
// the 2D domain meshers.
#include "classicmodel/meshfiles.h"

#include <cstring>

#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "suite/meshfmt.h"

namespace {

const char *const SOURCE = "kvshare";

// Verbosity from which the file functions announce the file they open.
constexpr int32_t OPEN_VERB = 30;

// Bound of a keyword token.
constexpr size_t KEYWORD_MAX = 80;

// Bound of an element name token.
constexpr size_t ELEMENT_MAX = 7;

// A file being read by one of the readers: its token reader, the workspace
// that receives the failures and the reader's name for the messages.  The
// reader is closed (when it owns its file) on every path.
struct source {
    tvw *w;
    const char *function;
    nv_meshfmt_reader reader;

    // The reader gets defined values at once, because the destructor closes it on every path,
    // including the return after a failed open.
    source(tvw *workspace, const char *name) : w(workspace), function(name), reader{nullptr, 0} {}
    ~source() { nv_meshfmt_reader_close(&reader); }
    // A copy would close the same reader a second time when it goes out of scope.
    source(const source &) = delete;
    source &operator=(const source &) = delete;
};

void announce_open(tvw *w, const char *mode)
{
    if (w->env.verb >= OPEN_VERB) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, mode);
}

// A value that could not be read: the file ended or the token is not a
// number of the asked kind.
bool read_failed(source &s, int code, const char *section)
{
    if (code == NV_MESHFMT_END)
        tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "%s: file ends inside %s\n", s.function, section);
    else
        tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "%s: bad number in %s\n", s.function, section);
    // The constant false lets a reader end with "code == NV_MESHFMT_OK || read_failed(...)", which
    // records an error on failure and passes the result straight on.
    return false;
}

bool get_ints(source &s, int32_t *values, int count, const char *section)
{
    const int code = nv_meshfmt_read_ints(&s.reader, values, count);
    return code == NV_MESHFMT_OK || read_failed(s, code, section);
}

bool get_int(source &s, int32_t *value, const char *section) { return get_ints(s, value, 1, section); }

bool get_reals(source &s, double *values, int count, const char *section)
{
    const int code = nv_meshfmt_read_reals(&s.reader, values, count);
    return code == NV_MESHFMT_OK || read_failed(s, code, section);
}

// A count read from the file, checked before its arrays are allocated: not
// negative, small enough for arrays of `slots_per_entry` × count + `extra`
// integers or reals, and no more entries of `tokens_per_entry` tokens than the
// rest of the file can hold.
bool count_ok(source &s, int32_t count, int64_t tokens_per_entry, int64_t slots_per_entry, int64_t extra,
              const char *section)
{
    // The products below are formed in 64 bits, since a count near the 32-bit limit times the
    // entry width would overflow int32_t.
    const int64_t n = count;
    // The sign is tested first, so a negative count never reaches the token check. With 3 slots
    // per entry and 1 extra, 715827882 entries need 2147483647 slots and just pass, while one
    // entry more is refused. Callers rely on this bound when they later pass width * n as an int.
    if (n >= 0 && n * slots_per_entry + extra <= INT32_MAX &&
        nv_meshfmt_tokens_fit(&s.reader, n * tokens_per_entry))
        return true;
    tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "%s: wrong count %d in %s\n", s.function,
                  static_cast<int>(count), section);
    return false;
}

// A zero-filled array of `count` values for a record; status 2 with the
// array's name and size when memory runs out.
template <class T>
bool allocate(tvw *w, T **array, int64_t count, const char *name)
{
    *array = static_cast<T *>(norvane_calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
    // At least one value is requested even for a count of 0, so null here means that memory ran
    // out. An empty section therefore still leaves a non-null array, which first_time needs to
    // notice a repeat.
    if (*array) return true;
    tvw_set_malloc_error(w, SOURCE, __LINE__, name, count);
    return false;
}

// A section read a second time would lose the arrays of the first.
bool first_time(source &s, const void *array, const char *section)
{
    // The array pointer itself is the mark that a section was read, so the structure must start
    // with null pointers and each section must allocate its array even when it is empty.
    if (!array) return true;
    tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "%s: section %s given twice\n", s.function, section);
    return false;
}

// Vertex numbers of `count` values, `stride` apart, in 1..vertex_count.
bool vertices_in_range(source &s, const int32_t *values, int64_t count, int stride, int32_t vertex_count,
                       const char *section)
{
    // The count is in values, not in groups: 2 entries of 3 values come in as count 6 with stride
    // 3, and the values at 0 and 3 are tested while the others are passed over.
    for (int64_t i = 0; i < count; i += stride) {
        const int32_t v = values[i];
        if (v < 1 || v > vertex_count) {
            tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "%s: vertex %d out of range 1..%d in %s\n",
                          s.function, static_cast<int>(v), static_cast<int>(vertex_count), section);
            return false;
        }
    }
    return true;
}

// ---- Skeleton ------------------------------------------------------------------

bool skeleton_vertices(source &s, sk *k)
{
    const char *section = "Vertices";
    int32_t n = 0;
    if (!first_time(s, k->P, section) || !get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, "read_skeleton: Vertices          %d\n", static_cast<int>(n));
    // Each vertex takes 4 tokens, three coordinates and a reference, but its largest array needs 3
    // slots per vertex; the 1 extra covers the unused slot 0 of PRef.
    if (!count_ok(s, n, 4, 3, 1, section)) return false;
    if (!allocate(s.w, &k->P, 3 * static_cast<int64_t>(n), "sk->P")) return false;
    if (!allocate(s.w, &k->PRef, static_cast<int64_t>(n) + 1, "sk->PRef")) return false;
    // The count is set once both arrays exist, so it never promises more entries than are
    // allocated, even after a failure.
    k->nP = n;
    // Coordinates are packed from index 0 while references are numbered from 1: vertex 5 (i = 4)
    // has its coordinates in P[12..14] and its reference in PRef[5].
    for (int32_t i = 0; i < n; ++i)
        if (!get_reals(s, k->P + 3 * static_cast<int64_t>(i), 3, section) || !get_int(s, &k->PRef[i + 1], section))
            return false;
    return true;
}

bool skeleton_interface_edges(source &s, sk *k, int32_t *curves)
{
    const char *section = "Triangles";
    if (!first_time(s, k->E, section)) return false;
    *curves = 1;
    // The curve count set above starts at 1 and stays there for a section without edges;
    // skeleton_links later sizes its lists with it.
    int32_t n = 0;
    if (!get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, "read_skeleton: Triangles (interface edges) %d\n", static_cast<int>(n));
    if (!count_ok(s, n, 4, 2, 2, section)) return false;
    if (!allocate(s.w, &k->E, 2 * static_cast<int64_t>(n) + 2, "sk->E")) return false;
    if (!allocate(s.w, &k->ERef, static_cast<int64_t>(n) + 2, "sk->ERef")) return false;
    k->nE = n;
    for (int32_t i = 0; i < n; ++i) {
        int32_t entry[4];
        if (!get_ints(s, entry, 4, section)) return false;
        // An interface edge is written as a triangle whose third vertex repeats the first. The
        // entry "7 9 7 2" is the edge from 7 to 9 with reference 2; an entry with three different
        // vertices is a real triangle and is refused.
        if (entry[2] != entry[0]) {
            tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA,
                          "read_skeleton: interface edge %d: third vertex %d differs from the first %d\n",
                          static_cast<int>(i + 1), static_cast<int>(entry[2]), static_cast<int>(entry[0]));
            return false;
        }
        // Edges are packed in pairs, so edge[-1] below is the end vertex of the previous edge,
        // which the first edge does not have. The edges 1-2, 2-3, 5-6 leave the curve count at 1
        // for the second edge and raise it to 2 at the third.
        int32_t *edge = k->E + 2 * static_cast<int64_t>(i);
        edge[0] = entry[0];
        edge[1] = entry[1];
        k->ERef[i + 1] = entry[3];
        // A chain of edges is one curve; a new curve starts where an edge does
        // not start at the end of the previous one.
        if (i > 0 && edge[0] != edge[-1]) ++*curves;
    }
    // One closing entry follows the last edge: vertices 0 0 with reference 1. The 2 extra slots of
    // each allocation make room for it, and nE does not count it, so the range check of the
    // vertices does not meet the zeros.
    k->E[2 * static_cast<int64_t>(n)] = 0;
    k->E[2 * static_cast<int64_t>(n) + 1] = 0;
    k->ERef[n + 1] = 1;
    tvw_sendf(s.w, 0, "read_skeleton: number of curves  %d\n", static_cast<int>(*curves));
    return true;
}

bool skeleton_boundary_edges(source &s, sk *k)
{
    const char *section = "Edges";
    int32_t n = 0;
    if (!first_time(s, k->BE, section) || !get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, "read_skeleton: Edges (boundary edges) %d\n", static_cast<int>(n));
    // Three tokens per edge, two vertices and a reference; the vertices are packed from 0 and the
    // references numbered from 1, as for the interface edges.
    if (!count_ok(s, n, 3, 2, 1, section)) return false;
    if (!allocate(s.w, &k->BE, 2 * static_cast<int64_t>(n), "sk->BE")) return false;
    if (!allocate(s.w, &k->BERef, static_cast<int64_t>(n) + 1, "sk->BERef")) return false;
    k->nBE = n;
    for (int32_t i = 0; i < n; ++i)
        if (!get_ints(s, k->BE + 2 * static_cast<int64_t>(i), 2, section) || !get_int(s, &k->BERef[i + 1], section))
            return false;
    return true;
}

// A section of fixed-width integer entries: Additional_Vertices (3),
// Additional_Curves (5), Null_Curves (2).
bool skeleton_table(source &s, const char *section, const char *message, const char *name, int width,
                    int32_t **array, int32_t *count)
{
    int32_t n = 0;
    if (!first_time(s, *array, section) || !get_int(s, &n, section)) return false;
    // The message is used as the format itself, so it must hold exactly one %d.
    tvw_sendf(s.w, 0, message, static_cast<int>(n));
    if (!count_ok(s, n, width, width, 0, section)) return false;
    if (!allocate(s.w, array, static_cast<int64_t>(width) * n, name)) return false;
    *count = n;
    // The product fits an int because count_ok has bounded width * n by INT32_MAX.
    return get_ints(s, *array, width * n, section);
}

// Link_Vertices (groups of `width` 1: count c, then c vertices) or Link_Curves
// (`width` 2: count c, then c pairs; one pair when c is 0).  Nothing follows a
// negative count.  The groups are stored one after the other in a list of
// n + 2 × curves + 1 slots; a file that needs more is a data error.
bool skeleton_links(source &s, const char *section, const char *message, const char *array_name,
                    const char *name, const char *usage, int width, int32_t curves, int32_t **array, int32_t *count)
{
    int32_t n = 0;
    if (!first_time(s, *array, section) || !get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, message, static_cast<int>(n));
    // The curve count comes from the Triangles section. When a link section is read before it,
    // curves is still 0 and the list gets n + 1 slots.
    if (!count_ok(s, n, 1, 1, 2 * static_cast<int64_t>(curves) + 1, section)) return false;
    // With 4 groups and 3 curves the list has 4 + 6 + 1 = 11 slots. Link_Vertices groups of 2, 2,
    // 1 and 1 vertices use 3 + 3 + 2 + 2 = 10 of them, as each group also stores its count.
    const int64_t slots = static_cast<int64_t>(n) + 2 * static_cast<int64_t>(curves) + 1;
    if (!allocate(s.w, array, slots, name)) return false;
    *count = n;
    int64_t used = 0;
    // Reads one integer into the next free slot. The limit is tested before the read, so nothing
    // is written past the list, whatever group counts the file gives.
    auto store_next = [&]() {
        if (used >= slots) {
            tvw_set_error(s.w, SOURCE, __LINE__, TVW_ERR_DATA, "read_skeleton: %s overflow: %d allocated\n",
                          array_name, static_cast<int>(slots));
            return false;
        }
        return get_int(s, &(*array)[used++], section);
    };
    for (int32_t g = 0; g < n; ++g) {
        if (!store_next()) return false;
        // The count is taken back from the slot just filled, so the stored list keeps it in front
        // of its members.
        const int32_t c = (*array)[used - 1];
        // For pairs, c = 3 brings 6 more integers, c = 0 brings 2 and c = -1 none. For single
        // vertices, c = 0 brings none. Code that walks the list must apply the same rule to find
        // the next group.
        const int64_t members = c > 0 ? c : (c == 0 && width == 2 ? 1 : 0);
        for (int64_t m = 0; m < members * width; ++m)
            if (!store_next()) return false;
    }
    tvw_sendf(s.w, 0, usage, static_cast<int>(slots), static_cast<int>(used));
    return true;
}

// Every vertex number of the skeleton lies in 1..nP (checked once all the
// sections are read: they may come in any order).
bool skeleton_vertices_in_range(source &s, const sk *k)
{
    // Sections that were not read have a null array and are skipped. Without a Vertices section nP
    // is 0, so a single edge is enough to fail the check.
    if (k->E && !vertices_in_range(s, k->E, 2 * static_cast<int64_t>(k->nE), 1, k->nP, "Triangles")) return false;
    if (k->BE && !vertices_in_range(s, k->BE, 2 * static_cast<int64_t>(k->nBE), 1, k->nP, "Edges")) return false;
    // Only the first integer of each entry is a vertex number bounded by nP; stride 3 passes over
    // the other two.
    if (k->AV && !vertices_in_range(s, k->AV, 3 * static_cast<int64_t>(k->nAV), 3, k->nP, "Additional_Vertices"))
        return false;
    if (k->LV) {
        int64_t at = 0;
        // Walks the list as skeleton_links stored it for width 1. The list 2 5 6 0 1 9 holds three
        // groups: vertices 5 and 6, an empty group, and vertex 9. nLV is set before the groups are
        // read, so this walk is valid only after the section was read to its end.
        for (int32_t g = 0; g < k->nLV; ++g) {
            const int32_t c = k->LV[at++];
            if (c <= 0) continue;
            if (!vertices_in_range(s, k->LV + at, c, 1, k->nP, "Link_Vertices")) return false;
            at += c;
        }
    }
    return true;
}

// ---- Box mesh ------------------------------------------------------------------

bool boite_vertices(source &s, boite *b)
{
    const char *section = "Vertices";
    int32_t n = 0;
    if (!first_time(s, b->coor, section) || !get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, "read_boite_mesh: Vertices       %d\n", static_cast<int>(n));
    if (!count_ok(s, n, 4, 3, 0, section)) return false;
    if (!allocate(s.w, &b->coor, 3 * static_cast<int64_t>(n), "boite->coor")) return false;
    b->np = n;
    for (int32_t i = 0; i < n; ++i) {
        // The coordinates are read as doubles and narrowed to float for storage. The reference is
        // not kept, but it must be read so that the next vertex starts at the right token.
        double xyz[3];
        int32_t reference = 0;
        if (!get_reals(s, xyz, 3, section) || !get_int(s, &reference, section)) return false;
        for (int c = 0; c < 3; ++c) b->coor[3 * static_cast<int64_t>(i) + c] = static_cast<float>(xyz[c]);
    }
    return true;
}

bool boite_tetrahedra(source &s, boite *b)
{
    const char *section = "Tetrahedra";
    int32_t n = 0;
    if (!first_time(s, b->simp, section) || !get_int(s, &n, section)) return false;
    tvw_sendf(s.w, 0, "read_boite_mesh: Tetrahedra     %d\n", static_cast<int>(n));
    if (!count_ok(s, n, 5, 4, 1, section)) return false;
    if (!allocate(s.w, &b->simp, 4 * static_cast<int64_t>(n), "boite->simp")) return false;
    if (!allocate(s.w, &b->ref_simp, static_cast<int64_t>(n) + 1, "boite->ref_simp")) return false;
    b->nsimp = n;
    // Corners are packed from 0 and references numbered from 1: the third tetrahedron has its
    // corners in simp[8..11] and its reference in ref_simp[3]. The corners are not checked here,
    // since the vertex count may not be known yet.
    for (int32_t i = 0; i < n; ++i)
        if (!get_ints(s, b->simp + 4 * static_cast<int64_t>(i), 4, section) ||
            !get_int(s, &b->ref_simp[i + 1], section))
            return false;
    return true;
}

// ---- 2D mesh file --------------------------------------------------------------

// In an eight-node quadrangle mesh an edge without a mid-node has 0 in its
// slot (the edge between the two copies of a triangle's third corner, an
// edge of the enclosing box).
constexpr int32_t QUADRATIC_QUAD_NODES = 8;
// Slots 0 to 3 hold the corners, where 0 is refused; slots 4 to 7 hold the mid-nodes.
constexpr int32_t QUADRATIC_FIRST_MID = 4;

// Reads an opened 2D mesh in the fixed order name, counts, points, elements, then the optional
// adjacency and degelem parts. On failure it returns false with the error recorded and leaves the
// arrays already allocated in m, where clear_ms can release them.
bool ms_body(source &s, ms *m)
{
    tvw *w = s.w;
    char element[ELEMENT_MAX + 1];
    if (nv_meshfmt_read_word(&s.reader, element, ELEMENT_MAX) != NV_MESHFMT_OK)
        return read_failed(s, NV_MESHFMT_END, "the element name");
    // The copy takes the size of the destination, so m->element must not be larger than the
    // ELEMENT_MAX + 1 = 8 characters of the local buffer.
    std::memcpy(m->element, element, sizeof(m->element));
    int32_t numbers[3];
    set_element_numbers(w, m->element, numbers);
    const int32_t nodes = numbers[1];
    // set_element_numbers has already recorded the unknown name.
    if (nodes == 0) return false;

    int32_t counts[3];
    if (!get_ints(s, counts, 3, "the header")) return false;
    const int64_t np = counts[0], ne = counts[1];
    // The bounds keep 2 * np and nodes * ne within an int for the reads below, and ne + 1 within
    // range for FRef. Each element takes its nodes plus a reference: a "p1" mesh with 4 points and
    // 2 triangles needs 8 + 4 * 2 = 16 more tokens in the file.
    if (np < 0 || ne < 0 || counts[2] < 0 || 2 * np > INT32_MAX || nodes * ne > INT32_MAX - 1 ||
        !nv_meshfmt_tokens_fit(&s.reader, 2 * np + (nodes + 1) * ne)) {
        tvw_set_error(w, SOURCE, __LINE__, TVW_ERR_DATA, "read_ms: wrong counts %d %d %d\n",
                      static_cast<int>(counts[0]), static_cast<int>(counts[1]), static_cast<int>(counts[2]));
        return false;
    }
    if (!allocate(w, &m->P, 2 * np, "ms->P") || !allocate(w, &m->F, nodes * ne, "ms->F") ||
        !allocate(w, &m->FRef, ne + 1, "ms->FRef"))
        return false;
    m->np = counts[0];
    m->ne = counts[1];
    m->nsubdomain = counts[2];

    if (!get_reals(s, m->P, static_cast<int>(2 * np), "the points")) return false;
    for (int64_t e = 0; e < ne; ++e) {
        int32_t *element_nodes = m->F + nodes * e;
        if (!get_ints(s, element_nodes, nodes, "the elements") ||
            !get_int(s, &m->FRef[e + 1], "the elements"))
            return false;
        // The points come before the elements in this format, so node numbers can be checked at
        // once. The exception for 0 applies to eight-node elements alone; a 0 among the six nodes
        // of "p2" is an error.
        for (int32_t k = 0; k < nodes; ++k) {
            if (nodes == QUADRATIC_QUAD_NODES && k >= QUADRATIC_FIRST_MID && element_nodes[k] == 0) continue;
            if (element_nodes[k] < 1 || element_nodes[k] > m->np) {
                tvw_set_error(w, SOURCE, __LINE__, TVW_ERR_DATA,
                              "read_ms: vertex %d out of range 1..%d in element %d\n",
                              static_cast<int>(element_nodes[k]), static_cast<int>(m->np),
                              static_cast<int>(e + 1));
                return false;
            }
        }
    }

    char word[KEYWORD_MAX + 1];
    if (w->env.adjacency != 0) {
        nv_meshfmt_read_word(&s.reader, word, KEYWORD_MAX);
        // Only the first letter of the section word is compared. A file without this part is
        // accepted: a message is sent, reading ends with success and no adjacency is allocated.
        if (word[0] != 'a' && word[0] != 's') {
            tvw_sendf(w, 0, "read_ms: no adjacency\n");
            return true;
        }
        // The section has no count of its own; its length of one integer per element node follows
        // from the header, so the file is checked for that many tokens before the allocation.
        if (!nv_meshfmt_tokens_fit(&s.reader, nodes * ne)) return read_failed(s, NV_MESHFMT_END, "the adjacency");
        if (!allocate(w, &m->adjacency, nodes * ne, "ms->adjacency")) return false;
        if (!get_ints(s, m->adjacency, static_cast<int>(nodes * ne), "the adjacency")) return false;
    }
    // Degelem entries, three integers each, are looked for in "q1.1" meshes alone, and their
    // absence is not an error either.
    if (std::strcmp(m->element, "q1.1") == 0) {
        nv_meshfmt_read_word(&s.reader, word, KEYWORD_MAX);
        if (word[0] != 'd') {
            tvw_sendf(w, 0, "read_ms: no degelem\n");
            return true;
        }
        int32_t n = 0;
        if (!get_int(s, &n, "degelem") || !count_ok(s, n, 3, 3, 0, "degelem")) return false;
        if (!allocate(w, &m->degelem, 3 * static_cast<int64_t>(n), "ms->degelem")) return false;
        m->ndegelem = n;
        if (!get_ints(s, m->degelem, 3 * n, "degelem")) return false;
    }
    return true;
}

// A file written through the format's writer that could not be written whole.
void close_written(tvw *w, nv_meshfmt_writer *writer, const char *mode)
{
    // The writing functions do not test their single writes, so this close is where a failed write
    // gets reported; each path that opened a writer must end here.
    if (nv_meshfmt_writer_close(writer) != 0)
        tvw_set_error(w, SOURCE, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, mode);
}

}  // namespace

// ---- Skeleton ------------------------------------------------------------------

void read_skeleton(tvw *w, FILE *file, sk *k)
{
    *k = sk{};
    // The reset above drops the pointers of k without releasing them, so a skeleton that already
    // holds arrays must go through clear_sk before it is read again.
    source s(w, "read_skeleton");
    nv_meshfmt_reader_attach(&s.reader, file);
    int32_t curves = 0;
    char keyword[KEYWORD_MAX + 1];
    bool ok = true;
    while (ok) {
        const int code = nv_meshfmt_read_word(&s.reader, keyword, KEYWORD_MAX);
        // Running out of keywords is a normal end, reported as a message and not as an error; an
        // End keyword is not required.
        if (code != NV_MESHFMT_OK) {
            tvw_sendf(w, 0, "read_skeleton: end of file (code %d)\n", code);
            break;
        }
        if (std::strcmp(keyword, "MeshVersionFormatted") == 0) {
            tvw_sendf(w, 0, "read_skeleton: MeshVersionFormatted\n");
            int32_t version = 0;
            ok = get_int(s, &version, keyword);
        } else if (std::strcmp(keyword, "Dimension") == 0) {
            int32_t dimension = 0;
            ok = get_int(s, &dimension, keyword);
            if (!ok) break;
            tvw_sendf(w, 0, "read_skeleton: Dimension         %d\n", static_cast<int>(dimension));
            // Another dimension ends the reading without an error record, and the sections after
            // it are not read.
            if (dimension != 3) break;
        } else if (std::strcmp(keyword, "Vertices") == 0) {
            ok = skeleton_vertices(s, k);
        } else if (std::strcmp(keyword, "Triangles") == 0) {
            ok = skeleton_interface_edges(s, k, &curves);
        } else if (std::strcmp(keyword, "Edges") == 0) {
            ok = skeleton_boundary_edges(s, k);
        } else if (std::strcmp(keyword, "Additional_Vertices") == 0) {
            ok = skeleton_table(s, keyword, "read_skeleton: Additional_Vertices %d\n", "sk->AV", 3, &k->AV, &k->nAV);
        } else if (std::strcmp(keyword, "Additional_Curves") == 0) {
            ok = skeleton_table(s, keyword, "read_skeleton: Additional_Curves %d\n", "sk->AC", 5, &k->AC, &k->nAC);
        } else if (std::strcmp(keyword, "Null_Curves") == 0) {
            ok = skeleton_table(s, keyword, "read_skeleton: Null_Curves    %d\n", "sk->NC", 2, &k->NC, &k->nNC);
        } else if (std::strcmp(keyword, "Link_Vertices") == 0) {
            // Both link sections share one reader: width 1 stores single vertices, width 2 stores
            // pairs.
            ok = skeleton_links(s, keyword, "read_skeleton: Link_Vertices     %d\n", "LV", "sk->LV",
                                "read_skeleton: LV allocated %d used %d\n", 1, curves, &k->LV, &k->nLV);
        } else if (std::strcmp(keyword, "Link_Curves") == 0) {
            ok = skeleton_links(s, keyword, "read_skeleton: Link_Curves       %d\n", "LC", "sk->LC",
                                "read_skeleton: LC allocated %d used %d\n", 2, curves, &k->LC, &k->nLC);
        } else if (std::strcmp(keyword, "End") == 0) {
            break;
        } else {
            tvw_sendf(w, 0, "read_skeleton: unknown keyword '%s' => break\n", keyword);
            break;
        }
    }
    // Leaving the loop by End, an unknown keyword, another dimension or the end of the file keeps
    // ok true, so whatever was read is still checked. After a failed section the check is skipped,
    // because counts may already be set for arrays that are only partly filled.
    if (ok) skeleton_vertices_in_range(s, k);
}

void clear_sk(sk *k)
{
    if (!k) return;
    // This list must name each integer array of sk: the reset below forgets the pointers, so an
    // array left out would leak.
    int32_t *integers[] = {k->PRef, k->E, k->ERef, k->BE, k->BERef, k->AV, k->AC, k->NC, k->LV, k->LC};
    norvane_free(k->P);
    for (int32_t *array : integers) norvane_free(array);
    *k = sk{};
}

// ---- Box mesh ------------------------------------------------------------------

void read_boite_mesh(tvw *w, FILE *file, boite *b)
{
    *b = boite{};
    // As in read_skeleton, the reset above releases nothing; a box mesh in use must go through
    // clear_boite first.
    source s(w, "read_boite_mesh");
    nv_meshfmt_reader_attach(&s.reader, file);
    char keyword[KEYWORD_MAX + 1];
    bool ok = true;
    while (ok) {
        const int code = nv_meshfmt_read_word(&s.reader, keyword, KEYWORD_MAX);
        if (code != NV_MESHFMT_OK) {
            tvw_sendf(w, 0, "read_boite_mesh: end of file (code %d)\n", code);
            break;
        }
        if (std::strcmp(keyword, "MeshVersionFormatted") == 0) {
            tvw_sendf(w, 0, "read_boite_mesh: MeshVersionFormatted\n");
            int32_t version = 0;
            ok = get_int(s, &version, keyword);
        } else if (std::strcmp(keyword, "Dimension") == 0) {
            int32_t dimension = 0;
            ok = get_int(s, &dimension, keyword);
            if (ok) tvw_sendf(w, 0, "read_boite_mesh: Dimension      3\n");
        } else if (std::strcmp(keyword, "Vertices") == 0) {
            ok = boite_vertices(s, b);
        } else if (std::strcmp(keyword, "Tetrahedra") == 0) {
            ok = boite_tetrahedra(s, b);
        } else if (std::strcmp(keyword, "End") == 0) {
            break;
        } else {
            tvw_sendf(w, 0, "read_mesh: unknown keyword '%s' => break\n", keyword);
            break;
        }
    }
    // The tetrahedra refer to the vertices, which may come after them.
    if (ok && b->simp) vertices_in_range(s, b->simp, 4 * static_cast<int64_t>(b->nsimp), 1, b->np, "Tetrahedra");
}

void clear_boite(boite *b)
{
    if (!b) return;
    norvane_free(b->coor);
    norvane_free(b->simp);
    norvane_free(b->ref_simp);
    *b = boite{};
}

// ---- 2D mesh file --------------------------------------------------------------

void clear_ms(ms *m)
{
    if (!m) return;
    norvane_free(m->P);
    // The per-point and per-element arrays are held as untyped pointers in two tables, so the
    // loops release them without knowing their contents.
    for (void *array : m->point_arrays) norvane_free(array);
    norvane_free(m->edges);
    norvane_free(m->F);
    norvane_free(m->FRef);
    for (void *array : m->element_arrays) norvane_free(array);
    norvane_free(m->adjacency);
    norvane_free(m->degelem);
    *m = ms{};
}

void read_ms(tvw *w, ms *m)
{
    announce_open(w, "r");
    // The old arrays are released first, so m must have been initialised before the call; stray
    // pointers would be freed here.
    clear_ms(m);
    // Three bytes include the terminating zero. After a failed open, m keeps this name and
    // dimension 2.
    std::memcpy(m->element, "p1", 3);
    m->dimension = 2;
    source s(w, "read_ms");
    if (nv_meshfmt_reader_open(&s.reader, w->fname) != 0) {
        tvw_set_fopen_error(w, SOURCE, __LINE__, w->fname, "r");
        return;
    }
    // The result is not needed: a failure is in the error record, and m keeps what was read until
    // clear_ms.
    ms_body(s, m);
}

void write_ms(tvw *w, const ms *m)
{
    int32_t numbers[3];
    // The element is looked up before the file is opened, so an unknown name leaves an existing
    // file untouched.
    set_element_numbers(w, m->element, numbers);
    const int32_t nodes = numbers[1];
    if (nodes == 0) return;
    announce_open(w, "w");
    nv_meshfmt_writer writer;
    if (nv_meshfmt_writer_open(&writer, w->fname) != 0) {
        tvw_set_fopen_error(w, SOURCE, __LINE__, w->fname, "w");
        return;
    }
    nv_meshfmt_write_text(&writer, "%8s\n", m->element);
    nv_meshfmt_write_text(&writer, "%d %d %d\n", static_cast<int>(m->np), static_cast<int>(m->ne),
                          static_cast<int>(m->nsubdomain));
    // The format gives 18 significant digits, enough for a double to be read back unchanged.
    for (int64_t i = 0; i < m->np; ++i) nv_meshfmt_write_text(&writer, "%1.17e %1.17e\n", m->P[2 * i], m->P[2 * i + 1]);
    for (int64_t e = 0; e < m->ne; ++e) {
        // Writes the layout ms_body reads, the nodes of an element and then its reference.
        // Adjacency and degelem are not written.
        for (int32_t k = 0; k < nodes; ++k) nv_meshfmt_write_text(&writer, "%d ", static_cast<int>(m->F[nodes * e + k]));
        nv_meshfmt_write_text(&writer, "%d\n", static_cast<int>(m->FRef[e + 1]));
    }
    close_written(w, &writer, "w");
}

// ---- Size files ----------------------------------------------------------------

void clear_x_h(x_h *h)
{
    if (!h) return;
    norvane_free(h->carte);
    h->carte = nullptr;
    // An empty size map counts as one with a single value per entry.
    h->imax_carte = 1;
    h->count = 0;
}

void read_h(tvw *w, FILE *file, x_h *h)
{
    clear_x_h(h);
    source s(w, "read_h");
    nv_meshfmt_reader_attach(&s.reader, file);
    int32_t header[2];
    if (!get_ints(s, header, 2, "the header")) return;
    const int32_t n = header[0], imax = header[1];
    if (imax != 1 && imax != 3) {
        tvw_set_error(w, SOURCE, __LINE__, TVW_ERR_DATA, "read_h: wrong imax_carte %d\n", static_cast<int>(imax));
        return;
    }
    if (!count_ok(s, n, imax, imax, 1, "the header")) return;
    const int64_t values = static_cast<int64_t>(imax) * n;
    // Single values are numbered from 1, triples packed from 0. For 5 entries, imax 1 fills
    // carte[1..5] of 6 slots and imax 3 fills carte[0..14] of 15.
    if (!allocate(w, &h->carte, imax == 1 ? values + 1 : values, "x_h->carte")) return;
    h->imax_carte = imax;
    h->count = n;
    // The map is already set up here, so after a failed read h keeps its count, with zeros where
    // no value was stored; the error record tells the two cases apart.
    get_reals(s, imax == 1 ? h->carte + 1 : h->carte, static_cast<int>(values), "the values");
}

void read_metricmap(tvw *w, double **carte_out, int32_t *n_out, int32_t *type_out)
{
    *carte_out = nullptr;
    *n_out = 0;
    announce_open(w, "r");
    source s(w, "read_metricmap");
    if (nv_meshfmt_reader_open(&s.reader, w->fname) != 0) {
        tvw_set_fopen_error(w, SOURCE, __LINE__, w->fname, "r");
        return;
    }
    int32_t header[4];
    if (!get_ints(s, header, 4, "the header")) return;
    // The type is handed out as soon as the header is read, even if a later check fails, and is
    // left untouched when the header cannot be read. The array and its count are handed out only
    // on full success.
    const int32_t ndim = header[0], nbmet = header[1], n = header[2], typec = header[3];
    *type_out = typec;
    if (ndim != 3 || nbmet != 1) {
        tvw_set_error(w, SOURCE, __LINE__, TVW_ERR_DATA, "read_metricmap: ndim=%d nbmet=%d np=%d typec=%d\n",
                      static_cast<int>(ndim), static_cast<int>(nbmet), static_cast<int>(n), static_cast<int>(typec));
        return;
    }
    if (!count_ok(s, n, 1, 1, 1, "the header")) return;
    double *carte = nullptr;
    if (!allocate(w, &carte, static_cast<int64_t>(n) + 1, "carte")) return;
    // Unlike read_h, a partly read array is released here, so the caller gets either a complete
    // array numbered from 1, which it then owns, or null with a count of 0.
    if (!get_reals(s, carte + 1, n, "the values")) {
        norvane_free(carte);
        return;
    }
    *carte_out = carte;
    *n_out = n;
}

void write_carte(tvw *w, const double *values, int32_t n)
{
    announce_open(w, "w");
    nv_meshfmt_writer writer;
    if (nv_meshfmt_writer_open(&writer, w->fname) != 0) {
        tvw_set_fopen_error(w, SOURCE, __LINE__, w->fname, "w");
        return;
    }
    // The first two numbers are the ndim 3 and nbmet 1 that read_metricmap requires; the last is
    // the value it returns as the type.
    nv_meshfmt_write_text(&writer, "%d %d %d %d\n", 3, 1, static_cast<int>(n), 2);
    // Values are numbered from 1, and %g keeps six significant digits: 0.123456789 is written as
    // 0.123457, so a map read back is rounded.
    for (int32_t i = 1; i <= n; ++i) nv_meshfmt_write_text(&writer, "%g\n", values[i]);
    close_written(w, &writer, "w");
}
