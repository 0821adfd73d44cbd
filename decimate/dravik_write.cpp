// The file writers of the module: the mesh text file of the result and its
// quadratic form, shell cards, NASTRAN bulk data and VRML 2.0.
//
// Files are written only under the settings' `directory` (the caller's
// choice); a name that does not fit, a file that cannot be created and a
// failed write are error 3.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"
#include "suite/meshfmt.h"

namespace {

// Each writer hands its own fixed number to dravik_set_error when its file cannot be created, so
// the error tells which writer failed.
constexpr int32_t LINE_MESH_FILE = 11116;
constexpr int32_t LINE_SPLINE_MEMORY = 11150;
constexpr int32_t LINE_P2_FILE = 11764;
constexpr int32_t LINE_PAM_FILE = 11515;
constexpr int32_t LINE_NASTRAN_FILE = 11647;
constexpr int32_t LINE_VRML_FILE = 11854;
// The reference of mesh edges that are not smooth; spline edges carry the reference read from the
// geometry file instead.
constexpr int32_t RIDGE_EDGE_REFERENCE = 100;
constexpr double VIEW_DISTANCE = 15.0;  // the VRML viewpoint's height, in box diagonals

// An open output file of a writer.
struct output {
    dravik_mesh *m;
    dravik_settings *s;
    nv_meshfmt_writer w{};
    double start;
    bool open = false;
    output(dravik_mesh *mesh, dravik_settings *settings) : m(mesh), s(settings), start(nv_wall_clock_seconds()) {}
    // Opens the file named in s->file_name, so the name has to be built first. After a false
    // result nothing may be written, and the destructor does not try to close.
    bool create(int32_t line)
    {
        if (s->file_name[0] == '\0') return false;  // the name did not fit (error recorded)
        if (nv_meshfmt_writer_open(&w, s->file_name) != 0) {
            dravik_set_error(s, DRAVIK_ERROR_FILE, line, "   error --> file %s not found\n", s->file_name);
            return false;
        }
        open = true;
        return true;
    }
    ~output()
    {
        // The order of the tests matters: an open file is closed even when an error is already
        // recorded, but a failed close does not replace that earlier error.
        if (open && nv_meshfmt_writer_close(&w) != 0 && s->error == 0)
            dravik_set_error(s, DRAVIK_ERROR_FILE, __LINE__, "   error --> file %s not written\n", s->file_name);
        m->t_writing += nv_wall_clock_seconds() - start;
    }
};

// The result of a single write is not looked at; failure is tested once, when the file is closed.
#define WRITE(out, ...) nv_meshfmt_write_text(&(out).w, __VA_ARGS__)

// The result's name: "<dir><input>_s<suffix>" or "<dir><input>_h<run><suffix>".
bool result_name(dravik_settings *s, const char *suffix)
{
    return s->smoothing ? dravik_file_name(s, "%s%s_s%s", s->directory, s->input_name, suffix)
                        : dravik_file_name(s, "%s%s_h%d%s", s->directory, s->input_name, dravik_run_number(s), suffix);
}

// A triangle is exported when it is active and all three of its corners are still in use. Counts
// and loops share this test, so an announced number matches the lines that follow.
bool kept(const dravik_mesh *m, const dravik_triangle &t)
{
    return t.active && m->vx[t.v[0]].ball && m->vx[t.v[1]].ball && m->vx[t.v[2]].ball;
}

// ---- The 2D geometry file of a planar mesh ---------------------------------------

struct geometry {
    int32_t np = 0, nspl = 0;
    std::vector<int32_t> spline_refs;                  // 1-based
    std::vector<std::vector<int32_t>> spline_points;  // start (or 0), points, end (or 0)
    bool present = false;
};

// Reads and checks the geometry file before the output exists: its counts
// must fit the file, its points must be the unused tail of the vertices and
// the spline points must be points of the file.
bool read_geometry(dravik_mesh *m, dravik_settings *s, geometry *g)
{
    // This overwrites s->file_name, which is why dravik_write_mesh keeps a copy of the output
    // name.
    if (!dravik_file_name(s, "%s%s.g", s->directory, s->geometry_name)) return false;
    nv_meshfmt_reader r{};
    if (nv_meshfmt_reader_open(&r, s->file_name) != 0) {
        dravik_log(s, -1.0, "   warning : file %s not found\n", s->file_name);
        // A missing geometry file is only a warning, so the result is true; a file that exists but
        // is malformed is an error.
        return true;
    }
    // Closes the reader before the error is recorded, so every failing check can end with a single
    // return.
    auto invalid = [&](const char *what) {
        nv_meshfmt_reader_close(&r);
        dravik_set_error(s, DRAVIK_ERROR_DATA, __LINE__, "   error --> geometry file %s: %s\n", s->file_name, what);
        return false;
    };
    int32_t head[6];
    if (nv_meshfmt_read_ints(&r, head, 6) != NV_MESHFMT_OK) return invalid("bad header");
    const int32_t np = head[0], na = head[1], nb = head[2], nspl = head[4];
    if (np < 0 || na < 0 || nb < 0 || nspl < 0 ||
        !nv_meshfmt_tokens_fit(&r, 2 * static_cast<int64_t>(np) + 2 * (static_cast<int64_t>(na) + nb) + 2 * nspl))
        return invalid("bad counts");
    // With 100 vertices and the first unused one at 91, the file must announce exactly 10 points.
    // That match lets write_vertices take the points from the mesh.
    if (np != m->nv - m->first_unused + 1) return invalid("its points are not the unused vertices");
    // The coordinates are read only to get past them; the positions come from the vertex table.
    double xy[2];
    for (int32_t k = 0; k < np; ++k)
        if (nv_meshfmt_read_reals(&r, xy, 2) != NV_MESHFMT_OK) return invalid("bad point");
    int32_t pair[2];
    // The segments are not used either, but the splines stand behind them in the file.
    for (int64_t k = 0; k < static_cast<int64_t>(na) + nb; ++k)
        if (nv_meshfmt_read_ints(&r, pair, 2) != NV_MESHFMT_OK) return invalid("bad segment");
    const size_t bytes = (static_cast<size_t>(nspl) + 1) * sizeof(int32_t);
    g->spline_refs.assign(static_cast<size_t>(nspl) + 1, 0);
    dravik_log(s, 0.5 - 1e-12, "   %ld kbytes allocated for %d spline-ref\n", static_cast<long>(bytes / 1024), nspl);
    g->spline_points.assign(static_cast<size_t>(nspl) + 1, {});
    for (int32_t k = 1; k <= nspl; ++k) {
        int32_t count = 0;
        // A spline needs at least its two end entries; count + 1 values must remain, the entries
        // and the reference behind them.
        if (nv_meshfmt_read_int(&r, &count) != NV_MESHFMT_OK || count < 2 || !nv_meshfmt_tokens_fit(&r, count + 1))
            return invalid("bad spline");
        std::vector<int32_t> &points = g->spline_points[static_cast<size_t>(k)];
        points.resize(static_cast<size_t>(count));
        if (nv_meshfmt_read_ints(&r, points.data(), count) != NV_MESHFMT_OK) return invalid("bad spline");
        for (int32_t i = 0; i < count; ++i) {
            // Only the first and the last entry may be 0, which stands for an end without a point.
            // An inner entry must lie in 1 to np, as write_edges adds it to an output number
            // without another check.
            const bool end = i == 0 || i == count - 1;
            const int32_t p = points[static_cast<size_t>(i)];
            if ((end && p == 0)) continue;
            if (p < 1 || p > np) return invalid("a spline point is not a point of the file");
        }
        if (nv_meshfmt_read_int(&r, &g->spline_refs[static_cast<size_t>(k)]) != NV_MESHFMT_OK)
            return invalid("bad spline reference");
    }
    nv_meshfmt_reader_close(&r);
    // Set last, after every check has passed, so a rejected file never counts as present.
    g->np = np;
    g->nspl = nspl;
    g->present = true;
    return true;
}

// ---- WRITE MESH sections ----------------------------------------------------------

void write_vertices(output &o, const geometry &g)
{
    dravik_mesh *m = o.m;
    WRITE(o, "Vertices\n%d\n", g.present ? g.np + m->nv_out : m->nv_out);
    for (int32_t v = 1; v <= m->nv; ++v)
        if (m->vx[v].ball) WRITE(o, "%1.17e %1.17e %1.17e %d\n", m->vx[v].x, m->vx[v].y, m->vx[v].z, m->vx[v].ref);
    if (g.present)
        for (int32_t v = m->first_unused; v <= m->nv; ++v)
            WRITE(o, "%1.17e %1.17e %1.17e %d\n", m->vx[v].x, m->vx[v].y, m->vx[v].z, m->vx[v].ref);
}

void write_triangles(output &o)
{
    dravik_mesh *m = o.m;
    WRITE(o, "Triangles\n%d\n", m->ns_out);
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        // number is 0 for triangles left out of the result. The lines written here must add up to
        // ns_out, which has already been printed as the count.
        if (!tri.number) continue;
        WRITE(o, "%d %d %d %d\n", m->vx[tri.v[0]].number, m->vx[tri.v[1]].number, m->vx[tri.v[2]].number, tri.ref);
    }
}

void write_edges(output &o, const geometry &g)
{
    dravik_mesh *m = o.m;
    // The edges are gathered before anything is printed, because the section begins with their
    // number.
    std::vector<std::array<int32_t, 3>> lines;
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.number) continue;
        // An inner edge is seen from both of its triangles and written by the one with the lower
        // index: between triangles 5 and 9 it is written at 5 and skipped at 9. Border edges, with
        // neighbour 0, are always written.
        for (int k = 0; k < 3; ++k)
            if (tri.edge_kind[k] != DRAVIK_EDGE_SMOOTH && (tri.adj[k] == 0 || tri.adj[k] >= t))
                lines.push_back({m->vx[tri.v[m->mod3[k + 1]]].number, m->vx[tri.v[m->mod3[k + 2]]].number,
                                 RIDGE_EDGE_REFERENCE});
    }
    for (int32_t k = 1; g.present && k <= g.nspl; ++k) {
        const std::vector<int32_t> &p = g.spline_points[static_cast<size_t>(k)];
        const int32_t ref = g.spline_refs[static_cast<size_t>(k)];
        const size_t n = p.size();
        // The end entries get segments of their own only when they are points. For the entries 2,
        // 4, 5, 0 this line gives 2-4, the loop gives 4-5, and the closing 0 adds nothing.
        if (p[0] != 0) lines.push_back({m->nv_out + p[0], m->nv_out + p[1], ref});
        for (size_t i = 1; i + 2 < n; ++i) lines.push_back({m->nv_out + p[i], m->nv_out + p[i + 1], ref});
        if (p[n - 1] != 0) lines.push_back({m->nv_out + p[n - 2], m->nv_out + p[n - 1], ref});
    }
    WRITE(o, "Edges\n%d\n", static_cast<int>(lines.size()));
    for (const auto &e : lines) WRITE(o, "%d %d %d\n", e[0], e[1], e[2]);
}

// Each section is counted first and written second with the same condition; a change to one loop
// has to be made in the other too. Entry i of the vertex tags belongs to vertex i and is dropped
// with it. Missing tables give sections with a count of 0.
void write_tags(output &o)
{
    dravik_mesh *m = o.m;
    int32_t count = 0;
    for (int32_t i = 1; i <= m->ntg_v && m->tg.v; ++i) count += m->tg.v[i] && i <= m->nv && m->vx[i].ball;
    WRITE(o, "VerticesTags\n%d\n", count);
    for (int32_t i = 1; i <= m->ntg_v && m->tg.v; ++i)
        if (m->tg.v[i] && i <= m->nv && m->vx[i].ball) WRITE(o, "%d %d\n", m->vx[i].number, m->tg.v[i]->tag);
    count = 0;
    for (int32_t i = 1; i <= m->ntg_e && m->tg.e; ++i) count += m->tg.e[i] && m->tg.e[i]->keep;
    WRITE(o, "EdgesTags\n%d\n", count);
    for (int32_t i = 1; i <= m->ntg_e && m->tg.e; ++i) {
        const dravik_edge_tag *tag = m->tg.e[i];
        if (tag && tag->keep) WRITE(o, "%d %d %d\n", m->vx[tag->a].number, m->vx[tag->b].number, tag->tag);
    }
}

// Writes one normal for each vertex with a nonzero ball, averaged over the corner normals around
// it. The lines follow the order of write_vertices, so their position alone ties them to a vertex.
void write_average_normals(output &o)
{
    dravik_mesh *m = o.m;
    WRITE(o, "AverageNormals\n%d\n", m->nv_out);
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (m->vx[v].ball <= 0) {
            // A negative ball still means a vertex of the output, so it needs a line to keep the
            // order; with no fan to walk, its normal is zero.
            if (m->vx[v].ball) WRITE(o, "%1.17e %1.17e %1.17e\n", 0.0, 0.0, 0.0);
            continue;
        }
        double sum[3] = {0, 0, 0};
        dravik_walk_fan(m, nullptr, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t) {
            const dravik_triangle &tri = m->sx[t];
            const int32_t r = tri.nrm[k];
            // A corner without a valid normal adds nothing to the sum, but the walk goes on to the
            // next triangle.
            if (!m->gy || r < 1 || r > m->nn) return true;
            // Weighting by the corner angle makes the average independent of how a flat face is
            // cut: one corner of 90 degrees counts as much as two of 45.
            const double w = dravik_corner_angle(m, tri.v, k);
            sum[0] += w * m->gy[r].x, sum[1] += w * m->gy[r].y, sum[2] += w * m->gy[r].z;
            return true;
        });
        const double l = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        // A sum of zero, from missing or cancelling normals, is written as it is, which avoids a
        // division by zero.
        if (l > 0.0) sum[0] /= l, sum[1] /= l, sum[2] /= l;
        WRITE(o, "%1.17e %1.17e %1.17e\n", sum[0], sum[1], sum[2]);
    }
}

// The table is 1-based and belongs to this function once it is returned, so it is freed here.
// Without a table neither section is written and the result is false.
bool write_normals(output &o)
{
    dravik_mesh *m = o.m;
    int32_t count = 0;
    double(*table)[3] = dravik_output_normals(m, o.s, &count);
    if (!table) return false;
    WRITE(o, "Normals\n%d\n", count);
    for (int32_t k = 1; k <= count; ++k) WRITE(o, "%lf %lf %lf\n", table[k][0], table[k][1], table[k][2]);
    norvane_free(table);
    WRITE(o, "NormalAtTriangleVertices\n%d\n", 3 * m->ns_out);
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.number) continue;
        // Every output triangle gives three lines, one per corner, with corners numbered from 1;
        // this is where the count 3 * ns_out comes from.
        for (int k = 0; k < 3; ++k) WRITE(o, "%d %d %d\n", tri.number, k + 1, tri.nrm[k]);
    }
    return true;
}

void write_planar_extras(output &o)
{
    dravik_mesh *m = o.m;
    WRITE(o, "Adjacencies\n%d\n", m->ns_out);
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.number) continue;
        int32_t n[3];
        // Neighbours are translated to output numbers, since triangle indices in memory still
        // count the removed ones. A 0 marks a border edge.
        for (int k = 0; k < 3; ++k) n[k] = tri.adj[k] ? m->sx[tri.adj[k]].number : 0;
        WRITE(o, "%d %d %d\n", n[0], n[1], n[2]);
    }
    const int option = o.s->write_option;
    int values = 0;
    const char *section = nullptr;
    // The option chooses the section name and the number of values per triangle: 6, 10 or 15. Any
    // other option ends after the adjacencies.
    if (option == 2 || option == 21 || option == 22) values = 6, section = "DiffuseCoefficients2";
    if (option == 3 || option == 31 || option == 32 || option == 33) values = 10, section = "DiffuseCoefficients3";
    if (option == 4) values = 15, section = "DiffuseCoefficients4";
    if (!section || !m->refs) return;
    const auto *records = static_cast<const double *>(m->refs);
    WRITE(o, "%s\n%d\n", section, m->ns_out);
    for (int32_t e = 1; e <= m->ns_out; ++e) {
        // Record e starts at e * values, so place 0 is left out as in the other tables. With 10
        // values, triangle 2 reads the entries 20 to 29.
        for (int i = 0; i < values; ++i)
            WRITE(o, i ? " %1.17e" : "%1.17e", records[static_cast<size_t>(e) * values + static_cast<size_t>(i)]);
        WRITE(o, "\n");
    }
}

// Used vertices numbered again from 1, and degenerate triangles dropped, for
// the exchange writers.
int32_t exchange_numbering(dravik_mesh *m)
{
    const int32_t nv_out = m->nv_out, ns_out = m->ns_out;
    dravik_number_entities(m);
    const int32_t used = m->nv_out;
    m->nv_out = nv_out;
    m->ns_out = ns_out;
    return used;
}

}  // namespace

// Writes the result mesh section by section. The vertex section fixes the numbers that the later
// ones refer to. All checks of the input geometry come before the file is created, so rejected
// geometry leaves no half-written output.
void dravik_write_mesh(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE MESH >>>>>>>>>>\n");
    output o(m, s);
    if (!result_name(s, ".mesh")) return;
    char name[DRAVIK_TEXT_MAX];
    std::memcpy(name, s->file_name, sizeof(name));
    dravik_log(s, 0.3, "   ***** write mesh -- %s *****\n", name);
    geometry g;
    if (s->planar && !read_geometry(m, s, &g)) return;
    // read_geometry has put the geometry file's name here; create opens whatever s->file_name
    // holds, so the output name must be back first.
    std::memcpy(s->file_name, name, sizeof(name));
    if (!o.create(LINE_MESH_FILE)) return;
    WRITE(o, "MeshVersionFormatted 2\nDimension\n3\n");
    if (!s->planar)
        WRITE(o, "BoundingBox\n%1.17e %1.17e\n%1.17e %1.17e\n%1.17e %1.17e\n", m->input_box[0], m->input_box[1],
              m->input_box[2], m->input_box[3], m->input_box[4], m->input_box[5]);
    write_vertices(o, g);
    write_triangles(o);
    write_edges(o, g);
    if (s->mode >= 2) write_tags(o);
    if (!s->planar) write_average_normals(o);
    // The result is not tested: the remaining sections are still written when the normals are
    // missing, and an error recorded by then shows in the status.
    write_normals(o);
    if (s->planar) write_planar_extras(o);
    WRITE(o, "MeshStatus\n");
    // The status comes near the end so that it covers errors of the sections before it. A failure
    // while closing comes too late for it and is recorded only in the settings.
    if (s->error == 0)
        WRITE(o, "0\n");
    else
        WRITE(o, "1\n1 %d\n", s->error);
    WRITE(o, "End\n");
}

// Writes each kept triangle as four smaller ones through the extra nodes on its edges. The vertex
// numbers are used as they stand, without a new numbering.
void dravik_write_p2(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE P2 >>>>>>>>>>\n");
    output o(m, s);
    if (!dravik_file_name(s, "%s%s_h%d_p2.mesh", s->directory, s->input_name, dravik_run_number(s))) return;
    dravik_log(s, 0.3, "   ***** write mesh p2 -- %s *****\n", s->file_name);
    if (!o.create(LINE_P2_FILE)) return;
    int32_t used = 0, triangles = 0;
    // Both counts are taken with the conditions of the writing loops, since the format wants them
    // ahead of the data.
    for (int32_t v = 1; v <= m->nv; ++v) used += m->vx[v].ball != 0;
    for (int32_t t = 1; t <= m->ns; ++t) triangles += kept(m, m->sx[t]);
    WRITE(o, "MeshVersionFormatted 2\nDimension\n3\nVertices\n%d\n", used);
    for (int32_t v = 1; v <= m->nv; ++v)
        if (m->vx[v].ball) WRITE(o, "%1.17e %1.17e %1.17e %d\n", m->vx[v].x, m->vx[v].y, m->vx[v].z, m->vx[v].ref);
    WRITE(o, "Triangles\n%d\n", 4 * triangles);
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!kept(m, tri)) continue;
        // Indices outside the vertex table give number 0 instead of a read past its ends.
        auto n = [&](int32_t v) { return v >= 1 && v <= m->nv ? m->vx[v].number : 0; };
        const int32_t a = n(tri.v[0]), b = n(tri.v[1]), c = n(tri.v[2]);
        // work[k] is the node on the edge opposite corner k: m2 sits between a and b, m0 between b
        // and c, m1 between c and a.
        const int32_t m0 = n(tri.work[0]), m1 = n(tri.work[1]), m2 = n(tri.work[2]);
        // With corners 1, 2, 3 and nodes m0 = 4, m1 = 5, m2 = 6 the four lines are 1 6 5, 6 2 4, 4
        // 3 5 and 4 5 6. All four keep the orientation of the original triangle.
        WRITE(o, "%d %d %d %d\n", a, m2, m1, tri.ref);
        WRITE(o, "%d %d %d %d\n", m2, b, m0, tri.ref);
        WRITE(o, "%d %d %d %d\n", m0, c, m1, tri.ref);
        WRITE(o, "%d %d %d %d\n", m0, m1, m2, tri.ref);
    }
    WRITE(o, "End\n");
}

// Writes nodes and triangles as text cards. The vertices are numbered again first, so the node
// cards and the shell cards refer to the same new numbers.
void dravik_write_pam_mesh(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE PAM MESH >>>>>>>>>>\n");
    output o(m, s);
    if (!result_name(s, ".ps")) return;
    dravik_log(s, 0.3, "   ***** write pam mesh -- %s *****\n", s->file_name);
    if (!o.create(LINE_PAM_FILE)) return;
    exchange_numbering(m);
    const char *ruler = "$---5---10----5---20----5---30----5---40----5---50----5---60----5---70----5---80\n";
    WRITE(o, "$\n$ This file is generated by Dravik version 2003\n$    PAM-GENERIS Version 2000 - Compiled 2000/05/15\n"
             "$\nFREE\n$\n$  NODAL POINT CARDS\n$\n%s",
          ruler);
    for (int32_t v = 1; v <= m->nv; ++v)
        if (m->vx[v].ball) WRITE(o, "NODE  / %8d%16lf%16lf%16lf\n", m->vx[v].number, m->vx[v].x, m->vx[v].y, m->vx[v].z);
    WRITE(o, "$\n$  SHELL / MEMBRANE ELEMENTS CARDS\n$\n%s", ruler);
    // Elements are written only if the second character of the element setting is '1'; otherwise
    // the file holds nodes alone.
    if (s->element[1] == '1') {
        int32_t e = 0;
        for (int32_t t = 1; t <= m->ns; ++t) {
            const dravik_triangle &tri = m->sx[t];
            if (!kept(m, tri)) continue;
            const int32_t a = m->vx[tri.v[0]].number, b = m->vx[tri.v[1]].number, c = m->vx[tri.v[2]].number;
            // The card has room for four corners, so the third one is repeated for a triangle.
            // Elements get their own running number from 1, independent of tri.number.
            WRITE(o, "SHELL / %8d%8d%8d%8d%8d%8d%8d%8d\n", ++e, 1, a, b, c, c, 3, 0);
        }
    }
    WRITE(o, "ENDDATA\n");
}

namespace {

// A NASTRAN real in a field of eight columns.
void nastran_real(char field[16], double value)
{
    for (int digits = 6; digits >= 1; --digits) {
        std::snprintf(field, 16, "%.*g", digits, value);
        if (std::strlen(field) <= 8) return;
    }
    std::snprintf(field, 16, "%.1e", value);
    if (std::strlen(field) > 8) std::snprintf(field, 16, "%.0e", value);
}

}  // namespace

void dravik_write_nastran_mesh(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE NASTRAN MESH >>>>>>>>>>\n");
    output o(m, s);
    if (!result_name(s, ".nas")) return;
    dravik_log(s, 0.3, "   ***** write nastran mesh -- %s *****\n", s->file_name);
    if (!o.create(LINE_NASTRAN_FILE)) return;
    // Renumbering must come before the first GRID line, since the GRID and CTRIA3 lines both print
    // vertex numbers.
    exchange_numbering(m);
    const char *dash = "$$------------------------------------------------------------------------------$\n";
    const char *blank = "$$                                                                              $\n";
    WRITE(o, "%s%s", dash, blank);
    WRITE(o, "$$ NASTRAN Outout Deck Generated by Dravik Version : 3.0                        $\n");
    WRITE(o, "$$ Generated using Dravik-Nastran Template Version : 3.0                        $\n");
    WRITE(o, "%s$$   Template:  general                                                         $\n%s", blank, blank);
    WRITE(o, "%s%s$$                      Executive Control Cards                                 $\n%sCEND\n%s", dash, dash,
          dash, dash);
    WRITE(o, "$$                      Case Control Cards                                      $\n%s%s", dash, dash);
    WRITE(o, "$$                      Bulk Data Cards                                         $\n%sBEGIN BULK\n", dash);
    WRITE(o, "$$\n$$  GRID Data\n$$\n");
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (!m->vx[v].ball) continue;
        char x[16], y[16], z[16];
        nastran_real(x, m->vx[v].x);
        nastran_real(y, m->vx[v].y);
        nastran_real(z, m->vx[v].z);
        // Fixed fields of eight columns: the card name, the number, a blank field and three
        // coordinates. A longer number would shift all that follows, hence nastran_real.
        WRITE(o, "GRID    %8d        %8s%8s%8s\n", m->vx[v].number, x, y, z);
    }
    WRITE(o, "$$\n$$  SPOINT Data\n$$\n$$\n%s$$             Group Definitions                                                $\n%s"
             "$$\n$$  CTRIA3 Data\n$$\n",
          dash, dash);
    if (s->element[1] == '1') {
        int32_t e = 0;
        for (int32_t t = 1; t <= m->ns; ++t) {
            const dravik_triangle &tri = m->sx[t];
            if (!kept(m, tri)) continue;
            WRITE(o, "CTRIA3  %8d%8d%8d%8d%8d\n", ++e, 1, m->vx[tri.v[0]].number, m->vx[tri.v[1]].number,
                  m->vx[tri.v[2]].number);
        }
    }
    WRITE(o, "ENDDATA\n");
}

// Writes the mesh as one VRML shape, a list of points and a list of faces that refer to it. Both
// totals are needed in advance, for the header and to know which entry closes its list.
void dravik_write_vrml(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE VRML >>>>>>>>>>\n");
    output o(m, s);
    if (!result_name(s, ".wrl")) return;
    dravik_log(s, 0.3, "   ***** write mesh -- %s *****\n", s->file_name);
    if (!o.create(LINE_VRML_FILE)) return;
    // The number of used vertices decides below where the point list is closed, so it must equal
    // the number of vertices with a nonzero ball.
    const int32_t points = exchange_numbering(m);
    int32_t triangles = 0;
    for (int32_t t = 1; t <= m->ns; ++t) triangles += kept(m, m->sx[t]);
    WRITE(o, "#VRML V2.0 utf8\nWorldInfo {\n title \"%s\"\n info [ \"file created by dravik/QMV\"\n", s->input_name);
    WRITE(o, "        \"%7d points\"\n        \"%7d triangles\" ]\n}\n", points, triangles);
    WRITE(o, "Background {\n  skyColor [ 1.0 1.0 1.0 ]\n}\nViewpoint {\n  fieldOfView 0.785398\n  orientation 0 0 1 0\n");
    // The viewer stands over the centre of the box: with z from 0 to 2 and a diagonal of 3 the
    // height is 1 + 15 * 3 = 46. The distance grows with the model, so models of any size look
    // alike.
    WRITE(o, "  position %1.17e %1.17e %1.17e\n", (m->xmin + m->xmax) / 2, (m->ymin + m->ymax) / 2,
          (m->zmin + m->zmax) / 2 + VIEW_DISTANCE * m->dbx);
    WRITE(o, "  description \"Viewpoint\"\n}\nTransform {\n  translation  0. 0. 0.\n  rotation     0  0  1  0\n"
             "  scale        1  1  1 \n  children [\n");
    WRITE(o, "    DEF %s_face Shape {\n", s->input_name);
    WRITE(o, "      appearance Appearance {\n        material Material {\n          ambientIntensity  0.2\n"
             "          diffuseColor      0.8 0.8 0.8  # red  green  blue\n"
             "          specularColor     0.  0.  0.   # red  green  blue\n"
             "          emissiveColor     0.  0.  0.   # red  green  blue\n"
             "          shininess         0.4          # diffuse --> polished\n"
             "          transparency      0.           # opaque --> clear\n        }\n      }\n");
    WRITE(o, "      geometry IndexedFaceSet {\n        creaseAngle 0.8\n        coord Coordinate {\n          point [ ");
    int32_t written = 0;
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (!m->vx[v].ball) continue;
        ++written;
        // The first point continues the line that opened the bracket; the following ones start new
        // lines and are indented to match.
        WRITE(o, written == 1 ? "%1.17e %1.17e %1.17e" : "                  %1.17e %1.17e %1.17e", m->vx[v].x,
              m->vx[v].y, m->vx[v].z);
        // The last point closes the list, the others end with a comma. An empty mesh never gets
        // here, so its bracket is closed after the loop.
        WRITE(o, written == points ? " ]\n" : ",\n");
    }
    if (points == 0) WRITE(o, "]\n");
    WRITE(o, "        }\n        coordIndex [ ");
    int32_t e = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!kept(m, tri)) continue;
        ++e;
        if (e > 1) WRITE(o, "                     ");
        // VRML counts points from 0 while the vertex numbers start at 1. The -1 written after the
        // three indices ends the face.
        for (int k = 0; k < 3; ++k) WRITE(o, "%d, ", m->vx[tri.v[k]].number - 1);
        // triangles was counted with the same kept test as this loop; if the two differed, the
        // bracket would close too early or not at all.
        WRITE(o, e == triangles ? "-1 ]\n" : "-1,\n");
    }
    if (triangles == 0) WRITE(o, "]\n");
    WRITE(o, "      }\n    }\n  ]\n}\n");
}
