/*
 * Chooses one export by comparing the option string, builds the output name in the workspace, and
 * passes a small lambda to write_to_stream, which supplies the open stream. The name must
 * therefore be formed before the stream is asked for. The patch and curve writers below attach a
 * text writer to that stream, send a header with counts, then points, then edges or elements, and
 * close the writer. Errors are recorded in the workspace's err, while a face absent from the
 * patches gives only a message. Patches, curves and mesh points are numbered from 1, but
 * coordinates are packed from offset 0.
 */
#include "classic/debug/export_driver.h"

#include <cstring>

#include "classic/debug/debug_file.h"
#include "classic/debug/mesh_export.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/model/search_grids.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "suite/meshfmt.h"

namespace {

const char *const source_file = "tavor_x";

constexpr int32_t verb_banner = 10;
constexpr int32_t box_corners = 4;

using classic_debug::write_to_stream;

bool failed(const tvw *w) { return w->err.status != 0; }

// The close stands first in the condition, so the writer is closed even when an error is already
// recorded. That earlier error is then kept, because it tells more than the write failure that may
// follow it.
void report_write_failure(tvw *w, nv_meshfmt_writer *writer)
{
    if (nv_meshfmt_writer_close(writer) != 0 && !failed(w))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

// The reference of a curve end: the global point's given reference when the
// table exists.
int32_t end_reference(const tvw *w, int32_t refp)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Numbers outside 1..npglo have no entry in the table and are returned unchanged, as is every
    // number when there is no table.
    return g.renump && refp >= 1 && refp <= g.npglo ? g.renump[refp] : refp;
}

// Writes the points of one curve without a section header; the caller must already have announced
// their number. In space, a positive face evaluates (u, v) on that CAD face, while face 0 takes
// the stored c.xyz, which must then be allocated.
void write_curve_points(tvw *w, nv_meshfmt_writer *writer, const tsmo_curve &c, int32_t face, int32_t dimension,
                        const char *format2, const char *format3)
{
    for (int32_t j = 1; j <= c.np; ++j) {
        // The first point is tested before the last, so a curve with a single point gets the
        // reference of refp1. Points between the ends get 0.
        const int ref = j == 1 ? end_reference(w, c.refp1) : j == c.np ? end_reference(w, c.refp2) : 0;
        // Points count from 1 but the arrays start at 0: j = 3 gives k = 2, hence uv[4] and uv[5],
        // or xyz[6] to xyz[8]. The 64-bit index keeps the products from overflowing.
        const int64_t k = static_cast<int64_t>(j) - 1;
        if (dimension == 2) {
            nv_meshfmt_write_text(writer, format2, c.uv[2 * k], c.uv[2 * k + 1], ref);
            continue;
        }
        double xyz[3];
        if (face > 0)
            tarnel_face_xyz(w, face, c.uv + 2 * k, xyz);
        else
            xyz[0] = c.xyz[3 * k], xyz[1] = c.xyz[3 * k + 1], xyz[2] = c.xyz[3 * k + 2];
        nv_meshfmt_write_text(writer, format3, xyz[0], xyz[1], xyz[2], ref);
    }
}

// The reference of point k of the mesh of patch is.
int32_t mesh_point_reference(const tvw *w, int32_t is, int32_t k)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &T = g.TC2D[is];
    const int32_t global = T.iglops ? T.iglops[k] : 0;
    // A valid global point wins over the imposed interior points. A missing iglops or renump, or a
    // number out of range, falls through to the next test.
    if (global >= 1 && global <= g.npglo && g.renump) return g.renump[global];
    const tsmo_patch &S = g.TSMO[is];
    // The S.np imposed interior points follow the npb first points of the mesh. With npb = 40 and
    // S.np = 3, points 41 to 43 read internes_refp[1] to internes_refp[3]; other points get 0.
    if (k > T.npb && k <= T.npb + S.np && S.internes_refp) return S.internes_refp[k - T.npb];
    return 0;
}

// The patch of CAD face `refs`, 0 (with the message) when there is none.
int32_t patch_of_refs(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Patch numbers start at 1, so 0 is free to mean absent, also when renums does not exist.
    // Callers must test for it before indexing TC2D or TSMO.
    const int32_t is = g.renums ? int_bsearch(g.renums, g.ns, w->tvsenv.refs) : 0;
    if (is == 0) tvw_sendf(w, 0, "export: patch reference not found: refs %d\n", w->tvsenv.refs);
    return is;
}

bool is(const char *text, const char *name) { return std::strcmp(text, name) == 0; }

void not_exported(tvw *w, const char *what)
{
    tvw_sendf(w, 0, "tvs_export: the export %s is not available in this version\n", what);
}

bool name_file(tvw *w, const char *suffix)
{
    return tvw_format_fname(w, source_file, __LINE__, "%s%s%s", w->prefix, w->tvsenv.prefix, suffix) == 0;
}

// The format must hold exactly one integer conversion, since refs is its only argument. With refs
// 12, "-ms2d-%d.mesh" becomes "-ms2d-12.mesh". The formats used here stay well below 64 characters
// for any 32-bit number.
bool name_file_refs(tvw *w, const char *format)
{
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, format, w->tvsenv.refs);
    return name_file(w, suffix);
}

// In space the mesh text format is used whatever export_format says; the format is only looked at
// in (u, v).
void export_one_patch(tvw *w, int32_t dimension)
{
    const int32_t p = patch_of_refs(w);
    if (p == 0) return;
    const char *format = w->tvsenv.export_format;
    if (dimension == 3) {
        if (name_file_refs(w, "-ms3d-%d.mesh"))
            write_to_stream(w, source_file, [w, p](FILE *f) { export_mesh_one(w, f, p, 3); });
        return;
    }
    if (is(format, "mesh")) {
        if (name_file_refs(w, "-ms2d-%d.mesh"))
            write_to_stream(w, source_file, [w, p](FILE *f) { export_mesh_one(w, f, p, 2); });
    } else if (is(format, "ms")) {
        // write_ms takes no stream, so it is called directly after the name is formed instead of
        // through write_to_stream.
        if (name_file(w, ".ms")) write_ms(w, &w->tvs_glo.TC2D[p].ms2d);
    }
}

void export_curves(tvw *w, int32_t dimension)
{
    // Only the curves in space can be written for all patches together, since they share one
    // coordinate system. In (u, v), refs 0 is looked up like any other face number.
    if (dimension == 3 && w->tvsenv.refs == 0) {
        if (name_file(w, "-smo3d.mesh")) write_to_stream(w, source_file, [w](FILE *f) { write_smo_3d(w, f); });
        return;
    }
    const int32_t p = patch_of_refs(w);
    if (p == 0) return;
    if (!name_file_refs(w, dimension == 2 ? "-smo2d-%d.mesh" : "-smo3d-%d.mesh")) return;
    const int32_t refs = w->tvsenv.refs;
    write_to_stream(w, source_file,
                    [w, p, refs, dimension](FILE *f) { write_smo_one(w, f, &w->tvs_glo.TSMO[p], refs, dimension); });
}

void export_grids(tvw *w, int32_t dimension)
{
    int32_t first = 1, last = w->tvs_glo.ns;
    // A (u, v) grid belongs to one patch, so dimension 2 always narrows the range to a single
    // patch. In space, refs 0 keeps the full range 1..ns.
    if (dimension == 2 || w->tvsenv.refs != 0) {
        first = last = patch_of_refs(w);
        if (first == 0) return;
    }
    // The condition repeats the one above, so a file name carries the face number exactly when the
    // range was narrowed to one patch.
    const bool named = dimension == 2 || w->tvsenv.refs != 0
                           ? name_file_refs(w, dimension == 2 ? "-grid2d-%d.mesh" : "-grid3d-%d.mesh")
                           : name_file(w, "-grid3d.mesh");
    if (named)
        write_to_stream(w, source_file,
                        [w, first, last, dimension](FILE *f) { export_grid(w, f, first, last, dimension); });
}

void export_metric_map(tvw *w)
{
    // Unlike a face that is not found, a missing map is recorded as an error.
    if (!w->tvs_glo.backmap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "export: no metricmap\n");
        return;
    }
    if (name_file(w, "-metricmap.bb")) write_carte(w, w->tvs_glo.backmap, w->tvs_glo.maxps);
}

// Acts by the option; false when nothing more is to be said (error).
void export_by_option(tvw *w)
{
    const char *option = w->tvsenv.export_option;
    if (is(option, "surf2d") || is(option, "allsurf2d") || is(option, "pointsfaces")) {
        not_exported(w, option);
    } else if (is(option, "onesurf2d")) {
        export_one_patch(w, 2);
    } else if (is(option, "onesurf3d")) {
        export_one_patch(w, 3);
    } else if (is(option, "surf3d") || is(option, "allsurf3d")) {
        const char *format = w->tvsenv.export_format;
        if (is(format, "mesh")) {
            if (name_file(w, ".mesh")) write_to_stream(w, source_file, [w](FILE *f) { export_mesh_all(w, f); });
        } else if (is(format, "ucd") || is(format, "machin"))
            not_exported(w, format);
    } else if (is(option, "smo2d")) {
        export_curves(w, 2);
    } else if (is(option, "smo3d")) {
        export_curves(w, 3);
    } else if (is(option, "metricmap")) {
        export_metric_map(w);
    } else if (is(option, "grid2d")) {
        export_grids(w, 2);
    } else if (is(option, "grid3d")) {
        export_grids(w, 3);
    } else if (is(option, "infos")) {
        // No file is opened for this option; the statistics come from assign_tvs_mesh_num, the
        // call that export_mesh_all also starts with.
        tvw_send(w, 0, "\nSURFACE MESH INFOS\n\n");
        assign_tvs_mesh_num(w);
    } else {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "export: unknown option: %s\n", option);
    }
}

}  // namespace

void tvs_export(tvw *w)
{
    if (w->env.verb >= verb_banner) {
        tvw_send(w, 0, "\n-------- tvs_export - ");
        print_local_time(w);
    }
    // No patches is reported as a message and not as an error, and it ends the export before any
    // option is examined or any file is named.
    if (w->tvs_glo.ns == 0) {
        tvw_send(w, 0, "tvs_export: empty mesh\n");
        return;
    }
    export_by_option(w);
    if (!failed(w) && w->env.verb >= verb_banner) tvw_sendf(w, 0, "\nEXPORTED FILE: %s\n", w->fname);
}

void export_mesh_one(tvw *w, FILE *file, int32_t is, int32_t dimension)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const ms &m = g.TC2D[is].ms2d;
    // The CAD face number comes from renums when that table exists, otherwise from the patch
    // itself. It serves both to evaluate points in space and as the reference of each element.
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    // The box corners are the last four points of the mesh, so leaving them out does not renumber
    // the others: np = 104 writes points 1 to 100. A mesh of four points or fewer writes no
    // vertices.
    const int32_t n = m.np > box_corners ? m.np - box_corners : 0;
    nv_meshfmt_write_text(&writer, "MeshVersionFormatted 2\nDimension\n%d\nVertices\n%d\n", dimension, n);
    for (int32_t k = 1; k <= n; ++k) {
        const double *uv = m.P + 2 * (static_cast<int64_t>(k) - 1);
        const int ref = mesh_point_reference(w, is, k);
        if (dimension == 2) {
            nv_meshfmt_write_text(&writer, "%1.17e %1.17e %d\n", uv[0], uv[1], ref);
            continue;
        }
        double xyz[3];
        tarnel_face_xyz(w, face, uv, xyz);
        nv_meshfmt_write_text(&writer, "%1.17e %1.17e %1.17e %d\n", xyz[0], xyz[1], xyz[2], ref);
    }
    int32_t corners = 0;
    if (m.element[0] == 'p') {
        nv_meshfmt_write_text(&writer, "Triangles\n");
        corners = 3;
    } else if (m.element[0] == 'q') {
        nv_meshfmt_write_text(&writer, "Quadrilaterals\n");
        corners = 4;
    } else {
        // The header and vertices have already been sent at this point, so the writer still has to
        // be closed. The close keeps this error as the recorded one.
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "export_mesh_one: unknown element %s\n", m.element);
        report_write_failure(w, &writer);
        return;
    }
    int32_t numbers[3];
    set_element_numbers(w, m.element, numbers);
    // This is the stride of m.F, which can exceed the number of corners written. With 6 nodes per
    // element, element 3 starts at m.F + 12 and only its first three nodes are written as a
    // triangle.
    const int32_t nodes = numbers[1];
    int64_t count = 0;
    // The count precedes the elements in the file, so this test must stay the same as the one in
    // the writing loop. Elements whose FRef lies outside 1..nsubdomain are not part of the domain.
    for (int64_t e = 1; e <= m.ne && nodes > 0; ++e)
        if (m.FRef[e] >= 1 && m.FRef[e] <= m.nsubdomain) ++count;
    nv_meshfmt_write_text(&writer, "%lld\n", static_cast<long long>(count));
    for (int64_t e = 1; e <= m.ne && nodes > 0; ++e) {
        if (m.FRef[e] < 1 || m.FRef[e] > m.nsubdomain) continue;
        const int32_t *v = m.F + nodes * (e - 1);
        for (int32_t k = 0; k < corners; ++k) nv_meshfmt_write_text(&writer, "%d ", v[k]);
        nv_meshfmt_write_text(&writer, "%d\n", face);
    }
    nv_meshfmt_write_text(&writer, "End\n");
    report_write_failure(w, &writer);
}

void write_smo_3d(tvw *w, FILE *file)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    // Three passes over the curves follow, for totals, points and edges. They must leave out the
    // same curves, or the edges would point at wrong vertices.
    int64_t points = 0, edges = 0;
    for (int32_t s = 1; s <= g.ns; ++s)
        for (int32_t ic = 1; ic <= g.TSMO[s].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[s].TC[ic];
            if (!c.xyz || c.np < 1) continue;
            points += c.np;
            edges += c.np - 1;
        }
    nv_meshfmt_write_text(&writer, "MeshVersionFormatted 2\nDimension\n3\nVertices\n%lld\n",
                          static_cast<long long>(points));
    for (int32_t s = 1; s <= g.ns; ++s)
        for (int32_t ic = 1; ic <= g.TSMO[s].nc; ++ic)
            if (g.TSMO[s].TC[ic].xyz)
                write_curve_points(w, &writer, g.TSMO[s].TC[ic], 0, 3, "", "%g %g %g %d\n");
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(edges));
    // The file number of the current curve's first point. With curves of 5 and 3 points, the
    // second starts at 6 and has edges 6-7 and 7-8; no edge joins 5 to 6, as points shared by
    // curves are repeated.
    int64_t first = 1;
    for (int32_t s = 1; s <= g.ns; ++s)
        for (int32_t ic = 1; ic <= g.TSMO[s].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[s].TC[ic];
            if (!c.xyz || c.np < 1) continue;
            for (int32_t j = 1; j < c.np; ++j)
                nv_meshfmt_write_text(&writer, "%lld %lld %d\n", static_cast<long long>(first + j - 1),
                                      static_cast<long long>(first + j), c.refc);
            first += c.np;
        }
    nv_meshfmt_write_text(&writer, "End\n");
    report_write_failure(w, &writer);
}

void write_smo_one(tvw *w, FILE *file, const tsmo_patch *S, int32_t face, int32_t dimension)
{
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    int64_t points = 0;
    for (int32_t ic = 1; ic <= S->nc; ++ic) points += S->TC[ic].np;
    nv_meshfmt_write_text(&writer, "MeshVersionFormatted 2\nDimension\n%d\nVertices\n%lld\n", dimension,
                          static_cast<long long>(points));
    // In space these points are evaluated from (u, v) on the CAD face when face is positive, so
    // they can differ from the stored points that write_smo_3d writes.
    for (int32_t ic = 1; ic <= S->nc; ++ic)
        write_curve_points(w, &writer, S->TC[ic], face, dimension, "%1.17e %1.17e %d\n",
                           "%1.17e %1.17e %1.17e %d\n");
    nv_meshfmt_write_text(&writer, "Edges\n%lld\n", static_cast<long long>(points - S->nc));
    int64_t first = 1;
    for (int32_t ic = 1; ic <= S->nc; ++ic) {
        for (int32_t j = 1; j < S->TC[ic].np; ++j)
            nv_meshfmt_write_text(&writer, "%lld %lld %d\n", static_cast<long long>(first + j - 1),
                                  static_cast<long long>(first + j), ic);
        // Moves on by the full point count, in the order in which the points were written, so that
        // the next curve's edges use its own vertices.
        first += S->TC[ic].np;
    }
    nv_meshfmt_write_text(&writer, "End\n");
    report_write_failure(w, &writer);
}
