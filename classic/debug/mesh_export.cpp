// The surface mesh export of the classic mesher.
#include "classic/debug/mesh_export.h"

#include <cstring>

#include "classic/handover/lumora.h"
#include "classic/handover/result_elements.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/tvs_services.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "suite/meshfmt.h"

namespace {

const char *const source_file = "tavor_x";

using namespace classic_result;

constexpr int32_t verb_banner = 10;
constexpr int32_t unset_reports = 10;  // unplaced vertices reported one by one, then "..."
// Values of export_flag. They are compared as whole numbers and not as bits: 3 asks for ridges and
// normals, but 5 asks for mesh edges alone and not for tags plus ridges.
constexpr int32_t flag_ridges = 1;
constexpr int32_t flag_normals = 2;
constexpr int32_t flag_ridges_normals = 3;
constexpr int32_t flag_tags = 4;
constexpr int32_t flag_edges = 5;

bool failed(const tvw *w) { return w->err.status != 0; }
bool talk(const tvw *w) { return w->env.verb >= verb_banner; }

// Must run once a writer is attached, also after a failure, since it closes the writer. An error
// already recorded is not replaced by the write failure.
void finish(tvw *w, nv_meshfmt_writer *writer)
{
    if (nv_meshfmt_writer_close(writer) != 0 && !failed(w))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

// Goes from the curve to its CAD edge number, chosen as in curve_reference, and then to the tag
// the CAD holds for that edge. The tag stays 0 without services or an edge table, for a number
// outside 1..edge_count, or for an empty table entry.
int32_t curve_tag(const tvw *w, int32_t igloc)
{
    const tvs_services *s = w->services;
    const int32_t edge = w->tvs_glo.renumc ? w->tvs_glo.renumc[igloc] : w->tvs_glo.C3D.TC[igloc].refc;
    int32_t tag = 0;
    if (s && s->edge_table && edge >= 1 && edge <= s->edge_count && s->edge_table[edge])
        norvane_cad_edge_get_tag(s->edge_table[edge], &tag);
    return tag;
}

int32_t curve_reference(const tvw *w, int32_t igloc)
{
    return w->tvs_glo.renumc ? w->tvs_glo.renumc[igloc] : w->tvs_glo.C3D.TC[igloc].refc;
}

// ---- the steps of export_mesh_all ----

void write_box(const tvw *w, nv_meshfmt_writer *out)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    nv_meshfmt_write_text(out, "MeshVersionFormatted 2\n");
    nv_meshfmt_write_text(out, "Dimension\n3\n");
    nv_meshfmt_write_text(out, "BoundingBox\n");
    // One line per axis, each with the minimum and then the maximum.
    for (int c = 0; c < 3; ++c) nv_meshfmt_write_text(out, "%1.17e %1.17e\n", g.bb_min[c], g.bb_max[c]);
}

// Writes the mesh nodes under a count that also includes ridge_points. write_ridges adds those
// points to the same list without a header of its own, so nothing may be written between the two
// calls.
void write_vertices(tvw *w, nv_meshfmt_writer *out, int64_t ridge_points)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = w->mesh_statistics.number_of_nodes;
    nv_meshfmt_write_text(out, "Vertices\n%lld\n", static_cast<long long>(n + ridge_points));
    double centre[3];
    for (int c = 0; c < 3; ++c) centre[c] = 0.5 * (g.bb_min[c] + g.bb_max[c]);
    int32_t unset = 0;
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t refp = g.vertices_refp ? g.vertices_refp[i] : 0;
        int32_t tag = result_point_tag(w, refp);
        // Only references up to topo_iglopemax keep their tag; points numbered above it are
        // written with 0.
        if (refp > g.topo_iglopemax) tag = 0;
        const double *p = g.vertices_xyz + 3 * (static_cast<int64_t>(i) - 1);
        // An x at or above unset_x marks a node that was not given a position. It is still
        // written, at the centre of the bounding box with tag 0, because dropping it would shift
        // the numbers of all later vertices used by the elements.
        if (p[0] < unset_x) {
            nv_meshfmt_write_text(out, "%1.17e %1.17e %1.17e %d\n", p[0], p[1], p[2], tag);
            continue;
        }
        nv_meshfmt_write_text(out, "%1.17e %1.17e %1.17e %d\n", centre[0], centre[1], centre[2], 0);
        if (unset == 0) tvw_send(w, 0, "\n");
        // The counter is raised after the tests, so unset 0 to 9 give ten reports, the eleventh
        // vertex gives the dots, and later ones are silent.
        if (unset < unset_reports) tvw_sendf(w, 0, "export_mesh_all: unconnected vertex %d (refp %d)\n", i, tag);
        if (unset == unset_reports) tvw_send(w, 0, "export_mesh_all: ...\n");
        ++unset;
    }
}

// Appends the sampled points of the global curves to the open vertex list and then writes their
// segments. These points are copies of their own, separate from the mesh nodes, so the elements do
// not refer to them.
void write_ridges(tvw *w, nv_meshfmt_writer *out, int64_t segments)
{
    const tsmo_patch &C = w->tvs_glo.C3D;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        // Adding 0.0 turns a negative zero into a plain zero, so that no "-0" coordinate reaches
        // the file.
        for (int32_t k = 0; k < c.np && c.xyz; ++k)
            nv_meshfmt_write_text(out, "%1.17e %1.17e %1.17e %d\n", c.xyz[3 * k] + 0.0, c.xyz[3 * k + 1] + 0.0,
                                  c.xyz[3 * k + 2] + 0.0, 0);
    }
    nv_meshfmt_write_text(out, "Edges\n%lld\n", static_cast<long long>(segments));
    // Ridge points are numbered after the mesh nodes. With 100 nodes and a first curve of 5
    // points, that curve has vertices 101 to 105 and edges 101-102 to 104-105, and the next curve
    // starts at 106.
    int64_t first = w->mesh_statistics.number_of_nodes + 1;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        const int32_t tag = curve_tag(w, igloc);
        for (int32_t k = 1; k < c.np; ++k)
            nv_meshfmt_write_text(out, "%lld %lld %d\n", static_cast<long long>(first + k - 1),
                                  static_cast<long long>(first + k), tag);
        if (c.np > 0) first += c.np;
    }
}

// Unlike write_ridges, this joins existing mesh vertices through iglopc and adds no points. Its
// edges carry the curve reference instead of the CAD tag.
void write_mesh_edges(tvw *w, nv_meshfmt_writer *out, int64_t segments)
{
    if (talk(w)) tvw_sendf(w, 0, "export_mesh_all: writing edges (for PDE solver) because flag = %d\n", flag_edges);
    nv_meshfmt_write_text(out, "Edges\n%lld\n", static_cast<long long>(segments));
    const tsmo_patch &C = w->tvs_glo.C3D;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        // iglopc is read from index 1, so a curve with np = 4 gives the pairs 1-2, 2-3 and 3-4 of
        // its entries.
        for (int32_t k = 1; k < c.np; ++k)
            nv_meshfmt_write_text(out, "%d %d %d\n", c.iglopc[k], c.iglopc[k + 1], curve_reference(w, igloc));
    }
}

// Writes every element of the family whose written vertex count is
// `count` (3 triangles, 4 quadrangles, 6 quadratic triangles).
void write_element_lines(tvw *w, nv_meshfmt_writer *out, element_family f, int32_t count)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const int32_t tag = result_face_tag(w, is);
        // A negative orientation asks read_element for the reversed element. The orientations must
        // be known by now, which is why write_body computes them before the elements are written.
        const bool reversed = g.TSMO[is].surforient < 0;
        for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
            element el;
            // The count test lets a quadrangle mesh, which also holds triangles, be written in two
            // passes, one with 3 and one with 4. The caller has already announced the total from
            // the mesh statistics, so the elements accepted here must agree with it.
            if (!read_element(P, f, reversed, e, &el) || el.count != count) continue;
            for (int32_t k = 0; k < el.count; ++k) nv_meshfmt_write_text(out, "%d ", el.v[k]);
            nv_meshfmt_write_text(out, "%d\n", tag);
        }
    }
}

bool write_elements(tvw *w, nv_meshfmt_writer *out)
{
    const tvw_mesh_statistics &s = w->mesh_statistics;
    // The element name of patch 1 decides the family for the whole mesh, so there must be at least
    // one patch; write_body checks this first.
    const char *name = w->tvs_glo.TC2D[1].ms2d.element;
    const element_family f = family_of(name);
    switch (f) {
    case family_p1:
    case family_p2:
        if (talk(w))
            tvw_sendf(w, 0, "export_mesh_all: surface mesh contains %d triangles (element %s)\n",
                      s.number_of_triangles, name);
        nv_meshfmt_write_text(out, f == family_p1 ? "Triangles\n%d\n" : "TrianglesP2\n%d\n", s.number_of_triangles);
        write_element_lines(w, out, f, f == family_p1 ? 3 : 6);
        return true;
    case family_quad:
        if (talk(w))
            tvw_sendf(w, 0, "export_mesh_all: surface mesh contains %d triangles and %d quadrilaterals (element %s)\n",
                      s.number_of_triangles, s.number_of_quadrilaterals, name);
        // For quadrangle meshes an empty section is left out together with its header, whereas the
        // triangle families write theirs even with a count of 0.
        if (s.number_of_triangles != 0) {
            nv_meshfmt_write_text(out, "Triangles\n%d\n", s.number_of_triangles);
            write_element_lines(w, out, f, 3);
        }
        if (s.number_of_quadrilaterals != 0) {
            nv_meshfmt_write_text(out, "Quadrilaterals\n%d\n", s.number_of_quadrilaterals);
            write_element_lines(w, out, f, 4);
        }
        return true;
    default:
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "export_mesh_all: unknown element %s\n", name);
        return false;
    }
}

void write_normal_sections(tvw *w, nv_meshfmt_writer *out)
{
    // The normals are built in a local result record that needs the node count and the elements
    // before the normals. It is owned here and must be freed on both ways out.
    lumora r{};
    r.number_of_nodes = w->mesh_statistics.number_of_nodes;
    tavor_to_lumora_elements(w, &r);
    if (!failed(w)) tavor_to_lumora_normals(w, &r);
    if (failed(w)) {
        lumora_free(&r);
        return;
    }
    nv_meshfmt_write_text(out, "Normals\n%d\n", r.number_of_normals);
    for (int32_t i = 0; i < r.number_of_normals; ++i)
        nv_meshfmt_write_text(out, "%g %g %g\n", r.normal_xyz[3 * i], r.normal_xyz[3 * i + 1], r.normal_xyz[3 * i + 2]);
    nv_meshfmt_write_text(out, "NormalAtTriangleVertices\n%d\n", r.number_of_element_normals);
    // number_of_element_normals counts triangle corners, three per triangle. A count of 12 means 4
    // triangles, and corner 3 of triangle 2 reads element_normals[5]. Each line gives the
    // triangle, the corner and the number of its normal.
    for (int32_t t = 1; t <= r.number_of_element_normals / 3; ++t)
        for (int32_t j = 1; j <= 3; ++j) nv_meshfmt_write_text(out, "%d %d %d\n", t, j, r.element_normals[3 * (t - 1) + j - 1]);
    nv_meshfmt_write_text(out, "AverageNormals\n%d\n", r.number_of_average_normals);
    for (int32_t i = 0; i < r.number_of_average_normals; ++i)
        nv_meshfmt_write_text(out, "%g %g %g\n", r.AverageNormals[3 * i], r.AverageNormals[3 * i + 1],
                              r.AverageNormals[3 * i + 2]);
    if (talk(w) && r.number_of_normals > 0) {
        tvw_sendf(w, 0, "%10d normals\n", r.number_of_normals);
        tvw_sendf(w, 0, "%10d element normals\n", r.number_of_element_normals);
        if (r.number_of_average_normals > 0) tvw_sendf(w, 0, "%10d average normals\n", r.number_of_average_normals);
    }
    lumora_free(&r);
}

// Returns true also when there was nothing to write; false means an error is recorded and the body
// must stop.
bool write_normals_and_size_map(tvw *w, nv_meshfmt_writer *out)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t flag = w->tvsenv.export_flag;
    if (!g.sizemap) {
        // Without a size map, normals are written only for flags 2 and 3. With one, they are
        // written whatever the flag, followed by the sizes.
        if (flag != flag_normals && flag != flag_ridges_normals) return true;
        if (talk(w)) tvw_sendf(w, 0, "export_mesh_all: writing all normals because flag = %d\n", flag);
        write_normal_sections(w, out);
        return !failed(w);
    }
    if (talk(w)) tvw_send(w, 0, "export_mesh_all: writing all normals and sizemap\n");
    write_normal_sections(w, out);
    if (failed(w)) return false;
    nv_meshfmt_write_text(out, "SizeMap\n%d\n", g.maxps);
    // Sizes are read from index 1 to maxps, matching the count just written.
    for (int32_t i = 1; i <= g.maxps; ++i) nv_meshfmt_write_text(out, "%g\n", g.sizemap[i]);
    return true;
}

bool write_tags_and_status(tvw *w, nv_meshfmt_writer *out)
{
    if (talk(w)) tvw_sendf(w, 0, "export_mesh_all: writing VerticesTags and others because flag = %d\n", flag_tags);
    int32_t *vertex_tags = nullptr, *edge_tags = nullptr, vertex_count = 0, edge_count = 0;
    // Tags are built only for the element setting "p1". For other elements both counts stay 0, and
    // the two section headers are still written, each with 0.
    if (!std::strcmp(w->tvsenv.element, "p1")) {
        build_vertices_tags(w, &vertex_tags, &vertex_count);
        if (!failed(w)) build_edges_tags(w, &edge_tags, &edge_count);
    }
    if (!failed(w)) {
        nv_meshfmt_write_text(out, "VerticesTags\n%d\n", vertex_count);
        // Vertex tags are stored as pairs and edge tags as triples, both from offset 0, and the
        // counts are numbers of entries, not of integers.
        for (int32_t i = 0; i < vertex_count; ++i)
            nv_meshfmt_write_text(out, "%d %d\n", vertex_tags[2 * i], vertex_tags[2 * i + 1]);
        nv_meshfmt_write_text(out, "EdgesTags\n%d\n", edge_count);
        for (int32_t i = 0; i < edge_count; ++i)
            nv_meshfmt_write_text(out, "%d %d %d\n", edge_tags[3 * i], edge_tags[3 * i + 1], edge_tags[3 * i + 2]);
        const tvw_tvs_glo &g = w->tvs_glo;
        // The announced count comes from the mesh statistics while the lines come from patches
        // with a nonzero status, so the two must describe the same patches.
        nv_meshfmt_write_text(out, "MeshStatus\n%d\n", w->mesh_statistics.number_of_unmeshed_patches);
        for (int32_t is = 1; is <= g.ns; ++is) {
            if (g.TC2D[is].status == 0) continue;
            tvw_sendf(w, 0, "export_mesh_all: nonzero status for patch %d\n", is);
            nv_meshfmt_write_text(out, "%d %d\n", face_of(w, is), g.TC2D[is].status);
        }
    }
    // Both arrays belong to this function and are released here after success and failure alike,
    // so an early return above would leak them.
    norvane_free(vertex_tags);
    norvane_free(edge_tags);
    return !failed(w);
}

// Writes the sections in file order and stops at the first failure, leaving out "End". The caller
// still has to close the writer.
bool write_body(tvw *w, nv_meshfmt_writer *out)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t flag = w->tvsenv.export_flag;
    write_box(w, out);
    int64_t ridge_points = 0, segments = 0;
    for (int32_t igloc = 1; igloc <= g.C3D.nc; ++igloc) {
        const int32_t np = g.C3D.TC[igloc].np;
        // Curves without points must not lower the totals. Curves with 5, 1 and 0 points give 6
        // ridge points and 4 segments.
        ridge_points += np > 0 ? np : 0;
        segments += np > 1 ? np - 1 : 0;
    }
    const bool ridges = flag == flag_ridges || flag == flag_ridges_normals;
    if (ridges && talk(w))
        tvw_sendf(w, 0, "export_mesh_all: writing ridges (for vizualization) because flag = %d\n", flag);
    // The ridge points enter the vertex count only when write_ridges follows, otherwise the count
    // would promise vertices that are not written.
    write_vertices(w, out, ridges ? ridge_points : 0);
    if (ridges) write_ridges(w, out, segments);
    if (flag == flag_edges) write_mesh_edges(w, out, segments);
    // Must come before the first patch is read, both for its orientation just below and for the
    // element name in write_elements.
    if (g.ns <= 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return false;
    }
    // A zero on patch 1 is taken to mean that orientations have not been computed yet; the other
    // patches are not tested.
    if (g.TSMO[1].surforient == 0) {
        tvs_surforient(w);
        if (failed(w)) return false;
    }
    if (!write_elements(w, out) || !write_normals_and_size_map(w, out)) return false;
    if (flag == flag_tags && !write_tags_and_status(w, out)) return false;
    nv_meshfmt_write_text(out, "End\n");
    return true;
}

}  // namespace

// Writes only the three normal sections, with neither the version header nor "End". After a
// failure the writer is still closed.
void write_normals(tvw *w, FILE *file)
{
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    write_normal_sections(w, &writer);
    finish(w, &writer);
}

void export_mesh_all(tvw *w, FILE *file)
{
    // Comes first because the vertex and element sections take their counts from the mesh
    // statistics. If it fails, no writer is attached yet, so returning directly leaves nothing to
    // close.
    assign_tvs_mesh_num(w);
    if (failed(w)) return;
    if (talk(w)) tvw_send(w, 0, "\nexport_mesh_all\n");
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    // The result can be ignored because a failure is already held in the workspace, and the writer
    // must be closed either way.
    write_body(w, &writer);
    finish(w, &writer);
}
