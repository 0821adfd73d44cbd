// The box run's merge: the triangles between the domain boundary and the
// enclosing box, made by a triangle mesher run in box mode, are appended to
// an all-quadrangle mesh of the domain, with the four box corners, so that
// the merged mesh covers the whole box like every result of the triangle
// mesher.  Memory mode works on the patch's 2D mesh record; file mode reads
// the quadrilateral mesher's ".ms-" file and writes the ".ms" file.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "classicmodel/patch_records.h"
#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_EDGE = 2290;
constexpr int LINE_FILE = 2291;
constexpr int LINE_ALLOC = 2292;
constexpr int LINE_RECORD = 2293;
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t FILE_MODE = 1;
constexpr int32_t BOX_CORNERS = 4;
constexpr int32_t NODES_MAX = 8;
constexpr int32_t NEIGHBOURS_PER_QUADRANGLE = 4;
constexpr int32_t DEGENERATE_FIELDS = 3;
constexpr size_t WORD_MAX = 255;

bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }

// Nodes per element of an element type, by its first two characters.
int32_t nodes_of(const char *type)
{
    if (type[0] == 'q' && type[1] == '1') return 4;
    if (type[0] == 'p' && type[1] == '2') return 6;
    if (type[0] == 'q' && type[1] == '2') return 8;
    return 3;
}

// "q1.1": the type whose mesh file carries the neighbour and degenerate
// element sections.
bool with_sections(const char *type)
{
    return type[0] == 'q' && type[1] == '1' && std::strlen(type) >= 4 && type[3] == '1';
}

// The merged mesh's element type, as long as the setting holds.
void set_element_bms(tvw *w, const char *type)
{
    const size_t n = std::min(std::strlen(type), sizeof w->env.element_bms - 1);
    std::memcpy(w->env.element_bms, type, n);
    w->env.element_bms[n] = '\0';
}

int next3(int i) { return i == 2 ? 0 : i + 1; }
int prev3(int i) { return i == 0 ? 2 : i - 1; }

// ---- Steps ----------------------------------------------------------------------------

// The triangle with a followed by b, and the index of that edge (opposite
// its third vertex); 0 when the turn around a comes back empty.
int32_t triangle_of_edge(const kvtms_msh *m, int32_t a, int32_t b, int *index)
{
    const int32_t start = m->vx[a].simplex;
    int32_t t = start;
    for (int64_t guard = 0; t != 0 && guard <= static_cast<int64_t>(m->nt) + 1; ++guard) {
        const kvtms_triangle &x = m->sx[t];
        int ia = 0;
        while (ia < 3 && x.v[ia] != a) ++ia;
        if (ia == 3) return 0;
        if (x.v[next3(ia)] == b) {
            *index = prev3(ia);
            return t;
        }
        // across the edge from a to the vertex before it
        t = x.adj[next3(ia)];
        if (t == start) return 0;
    }
    return 0;
}

// The middle nodes of the boundary edges into the triangles on both sides;
// false with code 6 for an edge that is not in the triangulation.
bool boundary_edge_nodes(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int32_t t = 1; t <= m->nt; ++t)
        if (m->sx[t].ref != -1) m->sx[t].mid[0] = m->sx[t].mid[1] = m->sx[t].mid[2] = 0;
    for (int32_t e = 1; e <= m->ne; ++e) {
        const kvtms_edge &edge = m->ee[e];
        int index = 0;
        const int32_t t = edge.a >= 1 && edge.a <= m->nv ? triangle_of_edge(m, edge.a, edge.b, &index) : 0;
        if (t == 0 || m->sx[t].ref < 0) {
            tvw_sendf(w, 0, "      %d %d\n", t, t != 0 ? m->sx[t].ref : 0);
            tvw_set_error(w, KVTMS_SOURCE, LINE_EDGE, TVW_ERR_GEOMETRY, "      edge %d is not found (%d %d)\n", e,
                          edge.a, edge.b);
            return false;
        }
        kvtms_triangle &x = m->sx[t];
        x.mid[index] = edge.mid;
        if (x.adj[index] != 0) m->sx[x.adj[index]].mid[x.adj_index[index]] = edge.mid;
    }
    return true;
}

// Keeps the exterior triangles, compacted in place; their neighbours name
// the kept numbers (0 for a dropped one).  Returns their count.
int32_t keep_exterior(kvtms_msh *m)
{
    auto exterior = [m](const kvtms_triangle &x) { return x.ref == 0 || x.ref > m->nsd; };
    int32_t kept = 0;
    for (int32_t t = 1; t <= m->nt; ++t) m->sx[t].cavity_pos = exterior(m->sx[t]) ? ++kept : 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &x = m->sx[t];
        if (x.cavity_pos == 0) continue;
        for (int k = 0; k < 3; ++k) x.adj[k] = x.adj[k] > 0 && x.adj[k] <= m->nt ? m->sx[x.adj[k]].cavity_pos : 0;
    }
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (x.cavity_pos == 0 || x.cavity_pos == t) continue;
        kvtms_triangle &to = m->sx[x.cavity_pos];
        to.ref = x.ref;
        for (int k = 0; k < 3; ++k) {
            to.v[k] = x.v[k];
            to.mid[k] = x.mid[k];
            to.adj[k] = x.adj[k];
        }
        to.cavity_pos = x.cavity_pos;
    }
    m->nt = kept;
    return kept;
}

void corner_uv(const kvtms_msh *m, int32_t j, double uv[2])
{
    const kvtms_vertex &c = m->vx[m->nbv + 1 + j];
    uv[0] = (c.x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    uv[1] = (c.y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// The nodes of kept triangle t as an element of `nodes` nodes, its box
// corners renumbered after the nbq vertices of the quadrilateral mesh.
void triangle_nodes(const kvtms_msh *m, int32_t t, int32_t nodes, int32_t nbq, int32_t *out)
{
    const kvtms_triangle &x = m->sx[t];
    int32_t v[3];
    for (int k = 0; k < 3; ++k) {
        const int32_t a = x.v[k];
        v[k] = a >= m->nbv + 1 && a <= m->nbv + BOX_CORNERS ? a - m->nbv + nbq : a;
    }
    // the node of edge AB is the one opposite C, and so on
    const int32_t ab = x.mid[2], bc = x.mid[0], ca = x.mid[1];
    switch (nodes) {
    case 4: {
        const int32_t f[4] = {v[0], v[1], v[2], v[2]};
        std::memcpy(out, f, sizeof f);
        break;
    }
    case 6: {
        const int32_t f[6] = {v[0], v[1], v[2], ab, bc, ca};
        std::memcpy(out, f, sizeof f);
        break;
    }
    case 8: {
        const int32_t f[8] = {v[0], v[1], v[2], v[2], ab, bc, 0, ca};
        std::memcpy(out, f, sizeof f);
        break;
    }
    default:
        std::memcpy(out, v, sizeof v);
    }
}

// The kept triangles' boundary vertices must be vertices of the
// quadrilateral mesh.
bool boundary_fits(tvw *w, int32_t nbq)
{
    const kvtms_msh *m = w->msh;
    if (m->nbv <= nbq) return true;
    tvw_set_error(w, KVTMS_SOURCE, LINE_RECORD, TVW_ERR_DATA,
                  "      kvtms_merge_box_mesh: %d boundary vertices for a mesh of %d\n", m->nbv, nbq);
    return false;
}

// ---- Memory mode ----------------------------------------------------------------------

void merge_in_memory(tvw *w, int32_t nx)
{
    kvtms_msh *m = w->msh;
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = w->env.is;
    if (!g.TC2D || is < 1 || is > g.ns) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_RECORD, TVW_ERR_DATA, "      kvtms_merge_box_mesh: no patch %d\n", is);
        return;
    }
    ms &M = g.TC2D[is].ms2d;
    set_element_bms(w, M.element);
    const int32_t nodes = nodes_of(M.element), nbq = M.np, neq = M.ne;
    if (nbq < 0 || neq < 0 || (nbq > 0 && !M.P) || (neq > 0 && (!M.F || !M.FRef))) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_RECORD, TVW_ERR_DATA,
                      "      kvtms_merge_box_mesh: patch %d has no mesh to merge\n", is);
        return;
    }
    if (!boundary_fits(w, nbq)) return;
    const int64_t points = 2 * (static_cast<int64_t>(nbq) + BOX_CORNERS);
    const int64_t elements = static_cast<int64_t>(nx) + neq;
    double *P = static_cast<double *>(norvane_calloc(static_cast<size_t>(points), sizeof(double)));
    int32_t *F = P ? static_cast<int32_t *>(
                         norvane_calloc(static_cast<size_t>(elements > 0 ? elements * nodes : 1), sizeof(int32_t)))
                   : nullptr;
    int32_t *FRef = F ? static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(elements) + 1, sizeof(int32_t)))
                      : nullptr;
    if (!FRef) {
        const char *name = !P ? "P" : (!F ? "F" : "FRef");
        const long long count = !P ? points : (!F ? elements * nodes : elements + 1);
        norvane_free(P);
        norvane_free(F);
        tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_ALLOC, name, count);
        return;
    }
    if (nbq > 0) std::memcpy(P, M.P, sizeof(double) * 2 * static_cast<size_t>(nbq));
    for (int32_t j = 0; j < BOX_CORNERS; ++j) corner_uv(m, j, P + 2 * (static_cast<int64_t>(nbq) + j));
    if (neq > 0) {
        std::memcpy(F, M.F, sizeof(int32_t) * static_cast<size_t>(neq) * static_cast<size_t>(nodes));
        std::memcpy(FRef + 1, M.FRef + 1, sizeof(int32_t) * static_cast<size_t>(neq));
    }
    for (int32_t t = 1; t <= nx; ++t) {
        triangle_nodes(m, t, nodes, nbq, F + static_cast<int64_t>(neq + t - 1) * nodes);
        FRef[neq + t] = m->sx[t].ref;
    }
    norvane_free(M.P);
    norvane_free(M.F);
    norvane_free(M.FRef);
    M.P = P;
    M.F = F;
    M.FRef = FRef;
    M.np = nbq + BOX_CORNERS;
    M.ne = static_cast<int32_t>(elements);
}

// ---- File mode ------------------------------------------------------------------------

struct files {
    FILE *in = nullptr, *out = nullptr;
    ~files()
    {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
    }
};

bool open_file(tvw *w, FILE **f, const char *extension, const char *mode, const char *announce)
{
    const kvtms_msh *m = w->msh;
    if (tvw_format_fname(w, KVTMS_SOURCE, LINE_FILE, "%s%s.%d.%d.%s", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it, extension) != 0)
        return false;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, announce, w->fname);
    *f = std::fopen(w->fname, mode);
    if (*f) return true;
    tvw_set_error(w, KVTMS_SOURCE, LINE_FILE, TVW_ERR_FILE, "      file %s error\n", w->fname);
    return false;
}

bool file_error(tvw *w, const char *what)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_FILE, TVW_ERR_FILE, "      file %s error\n", what);
    return false;
}

bool read_ints(FILE *f, int32_t *v, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        int x = 0;
        if (std::fscanf(f, "%d", &x) != 1) return false;
        v[k] = x;
    }
    return true;
}

void write_element(FILE *f, const int32_t *v, int32_t nodes, int32_t ref)
{
    for (int32_t k = 0; k < nodes; ++k) std::fprintf(f, "%7d ", v[k]);
    std::fprintf(f, "%3d\n", ref);
}

// The neighbours of kept triangle t as a four-node element A B C C: across
// AB, BC, the empty edge C C and CA; a kept neighbour by its merged number.
void write_triangle_neighbours(FILE *f, const kvtms_msh *m, int32_t t, int32_t neq)
{
    const kvtms_triangle &x = m->sx[t];
    auto merged = [neq](int32_t n) { return n > 0 ? neq + n : 0; };
    std::fprintf(f, "%7d %7d %7d %7d\n", merged(x.adj[2]), merged(x.adj[0]), 0, merged(x.adj[1]));
}

bool copy_sections(tvw *w, files &io, const char *source, int32_t neq, int32_t nx)
{
    const kvtms_msh *m = w->msh;
    char word[WORD_MAX + 1];
    if (w->env.adjacency != 0) {
        if (std::fscanf(io.in, "%255s", word) != 1) return file_error(w, source);
        std::fprintf(io.out, "%s\n", word);
        for (int32_t e = 1; e <= neq; ++e) {
            int32_t v[NEIGHBOURS_PER_QUADRANGLE];
            if (!read_ints(io.in, v, NEIGHBOURS_PER_QUADRANGLE)) return file_error(w, source);
            std::fprintf(io.out, "%7d %7d %7d %7d\n", v[0], v[1], v[2], v[3]);
        }
        for (int32_t t = 1; t <= nx; ++t) write_triangle_neighbours(io.out, m, t, neq);
    }
    if (w->env.metric_flag != 0) {
        int32_t count = 0;
        if (std::fscanf(io.in, "%255s", word) != 1 || !read_ints(io.in, &count, 1) || count < 0)
            return file_error(w, source);
        std::fprintf(io.out, "%s\n%d\n", word, count);
        for (int64_t k = 0; k < static_cast<int64_t>(count) * DEGENERATE_FIELDS; ++k) {
            int32_t v = 0;
            if (!read_ints(io.in, &v, 1)) return file_error(w, source);
            std::fprintf(io.out, "%7d\n", v);
        }
    }
    return true;
}

void merge_files(tvw *w, int32_t nx)
{
    const kvtms_msh *m = w->msh;
    files io;
    if (!open_file(w, &io.in, "ms-", "r", "   ********** read mesh -- %s **********\n")) return;
    char source[sizeof w->fname];
    std::snprintf(source, sizeof source, "%s", w->fname);
    if (!open_file(w, &io.out, "ms", "w", "   ********** write mesh -- %s **********\n")) return;
    char type[WORD_MAX + 1];
    int32_t counts[3] = {};
    if (std::fscanf(io.in, "%255s", type) != 1 || !read_ints(io.in, counts, 3) || counts[0] < 0 || counts[1] < 0) {
        file_error(w, source);
        return;
    }
    set_element_bms(w, type);
    const int32_t nodes = nodes_of(type), nbq = counts[0], neq = counts[1];
    if (!boundary_fits(w, nbq)) return;
    std::fprintf(io.out, "%s\n", type);
    std::fprintf(io.out, "%d %d %d\n", nbq + BOX_CORNERS, nx + neq, counts[2]);
    for (int32_t k = 1; k <= nbq; ++k) {
        double u = 0, v = 0;
        if (std::fscanf(io.in, "%lf%lf", &u, &v) != 2) {
            file_error(w, source);
            return;
        }
        std::fprintf(io.out, "%1.17e  %1.17e\n", u, v);
    }
    for (int32_t j = 0; j < BOX_CORNERS; ++j) {
        double uv[2];
        corner_uv(m, j, uv);
        std::fprintf(io.out, "%1.17e  %1.17e\n", uv[0], uv[1]);
    }
    for (int32_t e = 1; e <= neq; ++e) {
        int32_t v[NODES_MAX + 1];
        if (!read_ints(io.in, v, nodes + 1)) {
            file_error(w, source);
            return;
        }
        write_element(io.out, v, nodes, v[nodes]);
    }
    for (int32_t t = 1; t <= nx; ++t) {
        int32_t v[NODES_MAX];
        triangle_nodes(m, t, nodes, nbq, v);
        write_element(io.out, v, nodes, m->sx[t].ref);
    }
    if (with_sections(type) && !copy_sections(w, io, source, neq, nx)) return;
    if (std::fflush(io.out) != 0) file_error(w, w->fname);
}

}  // namespace

void kvtms_merge_box_mesh(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< MERGE BOX MESH >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    if (w->env.element[1] == '2' && !boundary_edge_nodes(w)) {
        // nothing is merged
    } else {
        const int32_t nx = keep_exterior(m);
        if (file_mode(w)) {
            merge_files(w, nx);
        } else {
            merge_in_memory(w, nx);
            if (w->err.status == TVW_ERR_MEMORY) return;
        }
    }
    const double elapsed = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_BOX_MERGE] += elapsed;
    m->time_total += elapsed;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      Box mesh --> %f s\n", elapsed);
}
