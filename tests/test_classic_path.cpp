// The classic path through norvane_tarnel_compute_mesh: the routes that take
// it, the shape of its meshes, the queries and the lending of its result,
// the statuses of its branches, and the output mesh built from a classic
// result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classic/tvs_life.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "norvane/tarnel.h"
#include "session/classic_result.h"
#include "session/core_input.h"
#include "session/session_internal.h"
#include "support/crossing_models.h"
#include "support/host_models.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

using nvtest::compute_fixture;

// How a case reaches the classic path.
enum class route {
    // Only no_support_vertices changes the model itself, through the options it is built with. The
    // other two routes are reached by session parameters alone, so a model keeps its default
    // support vertices on them.
    deprecated,          // "use_deprecated_size_management"
    no_support_vertices, // "use_velkor" "no" on a model whose edges carry none
    full_quad,           // "element_generation" "full_quad"
};

// Where the curves of the classic mesher come from.
enum class curves {
    // The choice is made by use_classic_curves below. A line_mesher case sets nothing and so
    // exercises the session's defaults.
    line_mesher,  // the line mesher's chains (the default)
    own,          // the classic mesher discretizes them itself
};

// One row of the parameterised model test. The name becomes the test's suffix, model is the key
// looked up by find_model, and size is passed on to compute. On the full_quad route
// element_generation stays "", since compute_on_route sets that parameter itself.
struct model_case {
    const char *name;
    const char *model;
    route how;
    curves from;
    const char *element_generation;  // "" for the default
    bool quadratic;
    double size;
};

// The classic mesher discretizes the curves itself, without the check
// rounds of its curves.
void use_classic_curves(compute_fixture &f)
{
    // Both parameters must be set before the computation starts. The first alone would leave the
    // check rounds on, which is what the status row check_rounds_of_the_classic_curves runs on
    // purpose.
    f.set("use_deprecated_lineic_mesher", "yes");
    f.set("CheckWellDefined", "0");
}

// Turns a route and a curve source into parameters and model options, then builds the model and
// computes. The parameters go in before the build, and the status of compute is returned unchanged
// so that the caller can assert on it. Parameters set earlier by the caller, such as the element
// order, still apply.
int compute_on_route(compute_fixture &f, const nvtest::model_entry &entry, route how, double size, int threads = 1,
                     curves from = curves::line_mesher)
{
    nvtest::model_options options;
    if (from == curves::own) use_classic_curves(f);
    if (how == route::deprecated) f.set("use_deprecated_size_management", "yes");
    if (how == route::full_quad) f.set("element_generation", "full_quad");
    if (how == route::no_support_vertices) {
        f.set("use_velkor", "no");
        options.support_vertices = false;
    }
    // The options reach the builder here, so the choice about support vertices has to be settled
    // above. The model is built in the fixture's own context.
    return f.compute(entry.build(f.context, options), size, threads);
}

// Joins the computing fixture with gtest's parameter access, so that a TEST_P body can use both
// the session helpers and GetParam().
class classic_models : public compute_fixture, public ::testing::WithParamInterface<model_case> {};

// Closed but for the model's boundary curves, conforming, outward, with the
// model's area and volume.
TEST_P(classic_models, come_out_conforming_outward_with_the_area_and_volume)
{
    const model_case &c = GetParam();
    // A row with a name the model table does not know stops at the assertion below instead of
    // dereferencing a null entry.
    const nvtest::model_entry *entry = nvtest::find_model(c.model);
    ASSERT_NE(entry, nullptr);
    if (c.element_generation[0]) set("element_generation", c.element_generation);
    if (c.quadratic) set("element_order", "quadratic");
    ASSERT_EQ(compute_on_route(*this, *entry, c.how, c.size, 1, c.from), 0);
    // The message that tells why the classic path was taken. For the deprecated route no message
    // is looked for: the null pointer skips the check.
    const char *why = c.how == route::full_quad ? "full quadrangle mesh is requested"
                      : c.how == route::no_support_vertices ? "the CAD preprocessor has not been used"
                                                            : nullptr;
    if (why) {
        EXPECT_TRUE(said(why));
    }
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    if (entry->info.closed) {
        EXPECT_EQ(s.open_sides, 0);
        // The tolerance is relative to the model's own figure, 5 percent for the volume and 3
        // percent for the area, because flat elements only approximate curved faces. An enclosed
        // volume is compared just for closed models.
        EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
    } else {
        // An open model has to keep its boundary. With no open side at all, the mesh would have
        // closed a border or a hole that the model leaves open.
        EXPECT_GT(s.open_sides, 0);
    }
    EXPECT_NEAR(s.area, entry->info.area, 0.03 * entry->info.area);
    // The full_quad rows carry an empty element_generation, so the element name is taken from the
    // route instead. Without this, box_full_quad would give "" here and reach the check below that
    // demands no quadrangle at all.
    const std::string element = c.how == route::full_quad ? "full_quad" : c.element_generation;
    if (element == "full_quad" && std::string(c.model) == "box") {
        EXPECT_EQ(s.triangles, 0) << "a box has no degenerate point";
    }
    if (element == "full_quad" && std::string(c.model) == "sphere") {
        // triangles only at the poles, the sphere's degenerate points
        for (int32_t t = 1; t <= s.triangles; ++t) {
            int32_t v[3];
            norvane_mesh_get_triangle_vertices(mesh, t, v);
            // Ends as the largest |z| among the three corners. A value of 1 on this sphere means
            // that at least one corner sits on a pole; a triangle away from the poles stays below
            // 1 and fails.
            double top = 0.0;
            for (int32_t k = 0; k < 3; ++k) {
                double p[3];
                norvane_mesh_get_vertex_coordinates(mesh, v[k], p);
                top = std::max(top, std::fabs(p[2]));
            }
            EXPECT_NEAR(top, 1.0, 1e-9) << "triangle " << t;
        }
    }
    // Quad-dominant meshes may also contain triangles, so the check asks just for the presence of
    // quadrangles. The stricter demand of no triangle is made above for the full quad box alone.
    if (element == "quad_dominant" || element == "full_quad") {
        EXPECT_GT(s.quadrangles, 0);
    }
    // The default element is the triangle, so a row without an element_generation, and not on the
    // full_quad route, must come out without a single quadrangle.
    if (element.empty()) {
        EXPECT_EQ(s.quadrangles, 0);
    }
    // Triangle 1 is the sample for the quadratic elements. The count is tested first because
    // element numbers start at 1 and a mesh without triangles has no such element.
    if (c.quadratic && s.triangles > 0) {
        int32_t type = 0, middles[3] = {0, 0, 0};
        ASSERT_EQ(norvane_mesh_get_triangle_extra_vertices(mesh, 1, &type, middles), 0);
        EXPECT_EQ(type, NORVANE_MESH_EXTRA_TRIANGLE_P2);
    }
}

// The rows mix routes, curve sources and elements rather than running their full product. Both
// full_quad rows use the classic mesher's own curves, and one row asks for quadratic elements. A
// new row needs a name not used yet in this table.
const model_case model_cases[] = {
    {"box_triangles", "box", route::deprecated, curves::line_mesher, "", false, 0.25},
    {"box_triangles_own_curves", "box", route::deprecated, curves::own, "", false, 0.25},
    {"box_quad_dominant", "box", route::deprecated, curves::line_mesher, "quad_dominant", false, 0.25},
    {"box_quad_dominant_own_curves", "box", route::no_support_vertices, curves::own, "quad_dominant", false, 0.25},
    {"box_full_quad", "box", route::full_quad, curves::own, "", false, 0.25},
    {"sphere_full_quad", "sphere", route::full_quad, curves::own, "", false, 0.25},
    {"box_quadratic", "box", route::no_support_vertices, curves::line_mesher, "", true, 0.25},
    {"cylinder_triangles", "cylinder", route::no_support_vertices, curves::line_mesher, "", false, 0.3},
    {"cylinder_triangles_own_curves", "cylinder", route::no_support_vertices, curves::own, "", false, 0.3},
    {"sphere_quad_dominant", "sphere", route::deprecated, curves::line_mesher, "quad_dominant", false, 0.25},
    {"sphere_triangles_own_curves", "sphere", route::deprecated, curves::own, "", false, 0.25},
    {"torus_triangles", "torus", route::deprecated, curves::line_mesher, "", false, 0.3},
    {"torus_quad_dominant_own_curves", "torus", route::deprecated, curves::own, "quad_dominant", false, 0.15},
    {"two_squares_triangles", "two_squares", route::deprecated, curves::line_mesher, "", false, 0.2},
    {"square_with_hole_quad_dominant", "square_with_hole", route::no_support_vertices, curves::line_mesher,
     "quad_dominant", false, 0.05},
    {"square_with_hole_own_curves", "square_with_hole", route::no_support_vertices, curves::own, "", false, 0.05},
};

// The row's name is returned as the test suffix. gtest accepts letters, digits and underscores
// there and requires the suffixes of one suite to differ.
INSTANTIATE_TEST_SUITE_P(classic_path, classic_models, ::testing::ValuesIn(model_cases),
                         [](const ::testing::TestParamInfo<model_case> &info) { return std::string(info.param.name); });

// ---- Per-face elements ---------------------------------------------------------

// The faces of the ids given take quad-dominant quadrangles, the others
// triangles.
struct face_choice {
    // Holds face ids, not tags. The callback is asked by id, while the elements of the mesh carry
    // tags, so the test has to translate between the two.
    std::set<int32_t> quadrangle_faces;
};

// Called by the library for a face of the CAD, with the face_choice passed as user data when the
// map was made. With the ids {1, 6}, face 1 gets the quad-dominant type and face 2 the triangle.
// The return value 0 reports success.
int choose_face_element(int32_t face_id, int32_t *element_type, void *user_data)
{
    // The cast must name the type whose address was given to the map, since the void pointer
    // carries no type of its own.
    const auto *choice = static_cast<const face_choice *>(user_data);
    *element_type = choice->quadrangle_faces.count(face_id) ? NORVANE_ELEMENT_TYPE_QUAD_DOMINANT
                                                            : NORVANE_ELEMENT_TYPE_TRIANGLE;
    // A face missing from the set is no error: it has already been given the triangle type above.
    return 0;
}

// The mesh built from the classic result as the post-processing step takes
// it over: at the first message sent while the classic result is there.
struct take_classic_mesh {
    // The inbox that would have received the messages directly. The hook takes its place as
    // callback and passes each message on to it.
    nvtest::message_inbox *inbox;
    // Points at the fixture's session variable, not at a session. The struct is initialised before
    // any session exists and new_session replaces the session later, so the hook has to read the
    // current value at each message.
    norvane_tarnel_session **session;
    norvane_mesh *mesh = nullptr;
    // Set only when a build returned 0. A failed build is tried again at the next message, while a
    // successful one is never repeated, which would overwrite the mesh pointer and lose the first
    // mesh.
    bool done = false;
    // Static, so that it fits the library's plain callback type; the object comes back through
    // user_data. It returns what collect returns, so the rest of the fixture sees the messages as
    // if no hook were there.
    static int hook(norvane_message *message, void *user_data)
    {
        auto *self = static_cast<take_classic_mesh *>(user_data);
        // The session pointer is tested for null before its state is read. The state has to have
        // reached the classic mesh, because tarnel_build_output_mesh refuses earlier states, as
        // the last test of these cases shows.
        if (!self->done && *self->session && (*self->session)->state >= TARNEL_STATE_CLASSIC_MESHED)
            self->done = tarnel_build_output_mesh(*self->session, &self->mesh) == 0;
        return nvtest::message_inbox::collect(message, self->inbox);
    }
};

// The hook's data is a member of the fixture, so it lives through the teardown as well as the test
// body. The base class is constructed first, which makes the addresses of its inbox and session
// valid here.
struct classic_local_elements : compute_fixture {
    take_classic_mesh taken{&inbox, &session};
    void TearDown() override
    {
        // The mesh built by the hook belongs to the test and not to the session, so it has to be
        // deleted here. This comes before the base teardown, which takes down the context.
        norvane_mesh_delete(taken.mesh);
        compute_fixture::TearDown();
    }
};

// Runs a box whose faces 1 and 6 take quad-dominant elements and whose other four take triangles.
// The same tag checks are then applied to two meshes: the one lent at the end and the one the hook
// built halfway.
TEST_F(classic_local_elements, each_face_takes_its_own_element_and_the_faces_conform)
{
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_NE(cad, nullptr);
    // the session takes the context's callback when it is made
    norvane_context_set_message_callback(context, take_classic_mesh::hook, &taken);
    // The session made by the fixture's setup does not have the hook yet, so it is replaced before
    // any parameter or map is set on it.
    new_session();
    // Passed by address to the map, so it must stay in place until the computation has ended.
    // Being local to the test body, it does.
    face_choice choice{{1, 6}};
    // The expected tags are sorted by the same id set the callback consults. The mesh can then be
    // checked without asking it for CAD ids.
    std::set<int32_t> quadrangle_tags, triangle_tags;
    int32_t faces = 0;
    ASSERT_EQ(norvane_cad_get_face_count(cad, &faces), 0);
    for (int32_t i = 1; i <= faces; ++i) {
        norvane_cad_face *face = nullptr;
        int32_t id = 0, tag = 0;
        ASSERT_EQ(norvane_cad_get_face(cad, i, &face), 0);
        ASSERT_EQ(norvane_cad_face_get_id(face, &id), 0);
        ASSERT_EQ(norvane_cad_face_get_tag(face, &tag), 0);
        (choice.quadrangle_faces.count(id) ? quadrangle_tags : triangle_tags).insert(tag);
    }
    // Proves that the ids 1 and 6 both exist and that the faces of each group have distinct tags.
    // With a shared tag the set comparisons below could not tell the faces apart.
    ASSERT_EQ(quadrangle_tags.size(), 2u);
    ASSERT_EQ(triangle_tags.size(), 4u);
    // The map's constructor takes one generic function type for its different kinds, hence the
    // cast. The kind CAD_FACE has to match the real signature of choose_face_element, because the
    // compiler can no longer check it.
    norvane_element_generation_map *map = norvane_element_generation_map_new(
        cad, NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE, reinterpret_cast<norvane_generic_function>(choose_face_element),
        &choice);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(norvane_tarnel_set_element_generation_map(session, map), 0);
    set("element_generation", "local");
    set("use_deprecated_size_management", "yes");
    set("verbose", "4");  // messages once the classic mesh is made
    ASSERT_EQ(compute(cad, 0.25), 0);
    // If the classic result had never been seen by the hook, or could not be built, the flag would
    // still be false and taken.mesh would have nothing to compare.
    EXPECT_TRUE(taken.done);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_TRUE(s.closed()) << s.open_sides << " open, " << s.repeated_sides << " repeated, " << s.crowded_sides
                            << " crowded sides";
    // The box of the fixture has volume 2 and area 10, so the mesh may be off by 0.1 and 0.3.
    EXPECT_NEAR(s.volume, 2.0, 0.05 * 2.0);
    EXPECT_NEAR(s.area, 10.0, 0.03 * 10.0);
    // the post-processed mesh, and the one built from the classic result
    ASSERT_NE(taken.mesh, nullptr);
    // Both meshes must keep the choice of elements: the classic result as it was made, and the
    // same result after post-processing.
    for (norvane_mesh *m : {mesh, taken.mesh}) {
        const nvtest::output_stats ms = nvtest::stats_of(m);
        EXPECT_TRUE(ms.closed());
        // Asserted rather than expected, so that the loops below do not run over nothing.
        ASSERT_GT(ms.quadrangles, 0);
        ASSERT_GT(ms.triangles, 0);
        std::set<int32_t> seen_quadrangle_tags, seen_triangle_tags;
        for (int32_t q = 1; q <= ms.quadrangles; ++q) {
            int32_t tag = 0;
            ASSERT_EQ(norvane_mesh_get_quadrangle_tag(m, q, &tag), 0);
            seen_quadrangle_tags.insert(tag);
        }
        for (int32_t t = 1; t <= ms.triangles; ++t) {
            int32_t tag = 0;
            ASSERT_EQ(norvane_mesh_get_triangle_tag(m, t, &tag), 0);
            seen_triangle_tags.insert(tag);
        }
        // The two equalities together are stronger than they look. A quadrangle face that also
        // held a triangle would add its tag to the triangle set, so faces 1 and 6 must consist of
        // quadrangles alone although their type would allow triangles.
        EXPECT_EQ(seen_quadrangle_tags, quadrangle_tags);
        EXPECT_EQ(seen_triangle_tags, triangle_tags);
    }
}

// ---- Given discretizations -----------------------------------------------------

// The vertices of the output edges with one tag.
std::set<int32_t> edge_vertices_with_tag(norvane_mesh *mesh, int32_t tag)
{
    // Collects both ends of the matching edges into a set, so a vertex shared by two neighbouring
    // edges counts once. A chain of five edges through six vertices gives six entries. A tag that
    // no edge has gives an empty set.
    int32_t n = 0;
    norvane_mesh_get_edge_count(mesh, &n);
    std::set<int32_t> out;
    for (int32_t e = 1; e <= n; ++e) {
        int32_t t = 0, v[2] = {0, 0};
        norvane_mesh_get_edge_tag(mesh, e, &t);
        norvane_mesh_get_edge_vertices(mesh, e, v);
        // v + 2 is the end of the half-open range, so both vertices of the edge go in.
        if (t == tag) out.insert(v, v + 2);
    }
    return out;
}

// The given vertices (position and tag) against the output vertices:
// every given vertex is one of them (within `tolerance`), with its tag (the
// ends keep the tag of their CAD vertex), and no other is.
template <class Disc, class Coordinates, class Tag>
void expect_exactly_the_given_vertices(norvane_mesh *mesh, const std::set<int32_t> &vertices, Disc *disc, int32_t n,
                                       Coordinates &&coordinates, Tag &&tag_of, double tolerance)
{
    // Checks both directions: the loop finds an output vertex for each given one, and the final
    // comparison shows that no output vertex is left over. The two accessors are passed in so that
    // edge and wire discretizations share this code. A failed ASSERT leaves this helper, not the
    // test that called it.
    std::set<int32_t> matched;
    for (int32_t k = 1; k <= n; ++k) {
        double xyz[3];
        int32_t tag = 0;
        ASSERT_EQ(coordinates(disc, k, xyz), 0);
        ASSERT_EQ(tag_of(disc, k, &tag), 0);
        // Zero means not found, which cannot be mistaken for a vertex because mesh vertices are
        // numbered from 1.
        int32_t found = 0;
        for (int32_t v : vertices) {
            double p[3];
            norvane_mesh_get_vertex_coordinates(mesh, v, p);
            // The distance is the sum of the three absolute differences. If several vertices lie
            // within the tolerance the last one in set order wins; one that is never matched then
            // shows up in the final comparison.
            if (std::fabs(p[0] - xyz[0]) + std::fabs(p[1] - xyz[1]) + std::fabs(p[2] - xyz[2]) < tolerance) found = v;
        }
        ASSERT_NE(found, 0) << "given vertex " << k;
        int32_t tag_out = 0;
        norvane_mesh_get_vertex_tag(mesh, found, &tag_out);
        // With six given vertices the tags of numbers 2 to 5 are compared.
        if (k > 1 && k < n) {
            EXPECT_EQ(tag_out, tag) << "given vertex " << k;
        }
        matched.insert(found);
    }
    // On a closed wire the first and the last given vertex match the same output vertex. The set
    // takes it once, so six given vertices leave five matches, as many as the output has.
    EXPECT_EQ(matched, vertices);
}

struct given_case {
    const char *name;
    curves from;
    bool ghost_ends;  // the fixture's ghost start (edge 1) and end (edge 2) kept
};

// Runs the same body once for each row of given_cases, with the row read through GetParam().
class classic_given : public compute_fixture, public ::testing::WithParamInterface<given_case> {};

// Gives the mesher edges that are already discretized and checks that it neither adds, drops nor
// moves a point on them. The model reaches the session through the discretized CAD; set_cad is not
// called here.
TEST_P(classic_given, edges_run_through_exactly_the_given_vertices_with_their_tags)
{
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_NE(cad, nullptr);
    constexpr int32_t given_vertices = 6;
    norvane_dcad *dcad = nvtest::make_discretized(cad, given_vertices);
    ASSERT_NE(dcad, nullptr);
    // the fixture's given vertices end on the CAD vertices, where a ghost
    // end's node lies on the given end vertex: either way the edges run
    // through the given vertices
    for (const nvtest::handle_ref &h : nvtest::all_handles(cad)) {
        // Leaves the loop at its first step, so the ghost properties stay as the fixture made
        // them.
        if (GetParam().ghost_ends) break;
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, h.edge, &d), 0);
        // Many edges of the box have no given discretization. The query still succeeds for them
        // and yields a null pointer, so there is nothing to change.
        if (!d) continue;
        ASSERT_EQ(norvane_dcad_edge_discretization_unset_property(
                      d, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST),
                  0);
    }
    // Handed over once the ghost properties have their final values, and before the computation
    // that uses them.
    ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
    if (GetParam().from == curves::own) use_classic_curves(*this);
    set("use_deprecated_size_management", "yes");
    set("global_physical_size", "0.25");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(nvtest::stats_of(mesh).closed());
    // These are edges for which the fixture gives a discretization; the assertion on d below stops
    // the case should one be missing.
    for (int32_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        // An edge shared by two faces has more than one handle. The first is enough to read the
        // tag and to query the discretization.
        const nvtest::handle_ref h = nvtest::edge_handles(cad, id).front();
        int32_t tag = 0;
        ASSERT_EQ(norvane_cad_edge_get_tag(h.edge, &tag), 0);
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, h.edge, &d), 0);
        ASSERT_NE(d, nullptr);
        const std::set<int32_t> vertices = edge_vertices_with_tag(mesh, tag);
        // Six vertices mean five segments, whatever the global size of 0.25 would have chosen. A
        // point inserted by the mesher would make the set larger.
        EXPECT_EQ(vertices.size(), static_cast<size_t>(given_vertices));
        expect_exactly_the_given_vertices(
            mesh, vertices, d, given_vertices,
            [](norvane_dcad_edge_discretization *g, int32_t k, double xyz[3]) {
                // The parameter and the (u, v) position are required outputs of the getter but
                // play no part here. The lambda drops them so that the helper sees the same shape
                // of call for edges and wires.
                double t = 0.0, uv[2];
                return norvane_dcad_edge_discretization_get_vertex_coordinates(g, k, &t, uv, xyz);
            },
            norvane_dcad_edge_discretization_get_vertex_tag, 1e-12);
    }
}

using classic_given_wire = compute_fixture;

// The same for a wire on the wires-only path: its interior points carry
// the tags of their given vertices.
TEST_F(classic_given_wire, a_given_wire_runs_through_exactly_its_given_vertices_with_their_tags)
{
    // The model consists of wires without faces, so these edges come straight from the curve
    // discretization and no surface mesh is involved.
    norvane_cad *cad = nvtest::make_wires(context);
    ASSERT_NE(cad, nullptr);
    constexpr int32_t given_vertices = 6;
    norvane_dcad *dcad = nvtest::make_discretized(cad, given_vertices);
    ASSERT_NE(dcad, nullptr);
    norvane_cad_wire *wire = nullptr;
    norvane_dcad_wire_discretization *d = nullptr;
    int32_t tag = 0;
    ASSERT_EQ(norvane_cad_get_wire(cad, 1, &wire), 0);
    ASSERT_EQ(norvane_cad_wire_get_tag(wire, &tag), 0);
    ASSERT_EQ(norvane_dcad_query_wire_discretization(dcad, wire, &d), 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(norvane_dcad_wire_discretization_unset_property(
                  d, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST),
              0);
    ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
    set("use_deprecated_size_management", "yes");
    set("use_velkor", "no");
    set("global_physical_size", "0.25");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const std::set<int32_t> vertices = edge_vertices_with_tag(mesh, tag);
    // a closed wire: its two ends are one vertex
    EXPECT_EQ(vertices.size(), static_cast<size_t>(given_vertices - 1));
    expect_exactly_the_given_vertices(
        mesh, vertices, d, given_vertices,
        [](norvane_dcad_wire_discretization *g, int32_t k, double xyz[3]) {
            // A wire has no face under it, so its getter has no (u, v) output, and the parameter
            // on the curve is dropped.
            double t = 0.0;
            return norvane_dcad_wire_discretization_get_vertex_coordinates(g, k, &t, xyz);
        },
        // the line mesher puts a wire's given vertices on its support
        // polyline of the wire, within its chord error
        norvane_dcad_wire_discretization_get_vertex_tag, 1e-3);
}

// The four rows are the full product of the two curve sources with ghost ends cleared or kept.
const given_case given_cases[] = {
    {"line_mesher_curves", curves::line_mesher, false},
    {"own_curves", curves::own, false},
    {"line_mesher_curves_ghost_ends", curves::line_mesher, true},
    {"own_curves_ghost_ends", curves::own, true},
};

INSTANTIATE_TEST_SUITE_P(classic_path, classic_given, ::testing::ValuesIn(given_cases),
                         [](const ::testing::TestParamInfo<given_case> &info) { return std::string(info.param.name); });

// ---- Queries ---------------------------------------------------------------

using classic_queries = compute_fixture;

// The corner at the origin of a box.
int32_t origin_corner(norvane_mesh *mesh)
{
    // Returns the first vertex within 1e-12 of the origin, or 0 when there is none. Vertex numbers
    // start at 1, so the caller can test the result for 0.
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    for (int32_t i = 1; i <= n; ++i) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, i, p);
        if (std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) < 1e-12) return i;
    }
    return 0;
}

// Looks at one corner through the four kinds of location query. Three faces and three edges meet
// there. Each edge is used by two faces, which makes 3 * 2 = 6 edge uses, and the vertex query
// counts six as well, all of them naming the same CAD vertex.
TEST_F(classic_queries, a_box_corner_lies_on_three_faces_six_edge_uses_and_its_vertex)
{
    ASSERT_EQ(compute_on_route(*this, *nvtest::find_model("box"), route::no_support_vertices, 0.25), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const int32_t corner = origin_corner(mesh);
    ASSERT_NE(corner, 0);
    int32_t count = 0, uid = 0, flag = 0;
    double t = 0.0, uv[2];
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, corner, &count), 0);
    EXPECT_EQ(count, 3);
    // The set shows that the three locations name three different faces and not one face three
    // times.
    std::set<int32_t> faces;
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face(session, corner, i, &uid, uv, &flag), 0);
        faces.insert(uid);
    }
    EXPECT_EQ(faces.size(), 3u);
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, corner, &count), 0);
    EXPECT_EQ(count, 6);
    // Holds the uids with their repetitions; the plain set built from it below reduces the six
    // uses to three different edges.
    std::multiset<int32_t> edges;
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, corner, i, &uid, &t, &flag), 0);
        edges.insert(uid);
    }
    EXPECT_EQ(std::set<int32_t>(edges.begin(), edges.end()).size(), 3u) << "three edges, two uses each";
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex_count(session, corner, &count), 0);
    EXPECT_EQ(count, 6);
    std::set<int32_t> vertices;
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex(session, corner, i, &uid, &flag), 0);
        vertices.insert(uid);
    }
    EXPECT_EQ(vertices.size(), 1u);
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_wire_count(session, corner, &count), 0);
    // A box has no wires. The query must still succeed and report a count of zero.
    EXPECT_EQ(count, 0);
}

// Every face and edge location of every vertex evaluates back to the vertex.
TEST_F(classic_queries, face_and_edge_locations_evaluate_back_to_their_vertices)
{
    // The lambda is called on the spot to produce options that differ from the defaults in one
    // field. Without support vertices and with use_velkor off, the cylinder takes the classic
    // path.
    norvane_cad *cad = nvtest::make_cylinder(context, [] {
        nvtest::model_options o;
        o.support_vertices = false;
        return o;
    }());
    use_classic_curves(*this);
    set("use_velkor", "no");
    ASSERT_EQ(compute(cad, 0.3), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    std::vector<norvane_cad_face *> by_uid;
    int32_t faces = 0;
    ASSERT_EQ(norvane_cad_get_face_count(cad, &faces), 0);
    int32_t n = 0, checked = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    for (int32_t v = 1; v <= n; ++v) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, v, p);
        int32_t count = 0;
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, v, &count), 0);
        // Also a vertex on an edge or a corner lies on at least one face, since this model has no
        // free wires.
        EXPECT_GE(count, 1) << v;
        for (int32_t i = 1; i <= count; ++i) {
            int32_t uid = 0, flag = 0;
            double uv[2];
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face(session, v, i, &uid, uv, &flag), 0);
            // The location names its face by uid, while the CAD is read by index, so the matching
            // face is searched for. A uid that matches nothing makes no check fail here; the count
            // after the loop is there for that.
            for (int32_t f = 1; f <= faces; ++f) {
                norvane_cad_face *face = nullptr;
                int32_t face_uid = 0;
                norvane_cad_get_face(cad, f, &face);
                norvane_cad_face_get_uid(face, &face_uid);
                if (face_uid != uid) continue;
                double x[3];
                // Only the point is wanted, so the remaining outputs are passed as null.
                ASSERT_EQ(norvane_cad_face_surface(face, uv, x, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
                EXPECT_NEAR(std::hypot(x[0] - p[0], x[1] - p[1], x[2] - p[2]), 0.0, 1e-6) << v;
                ++checked;
            }
        }
    }
    // Makes sure the comparisons really took place. There is at least one location for each
    // vertex, and vertices on edges bring more, so the number of checks must not fall below the
    // number of vertices.
    EXPECT_GE(checked, n);
    // and every edge location on its edge's curve
    int32_t edge_checked = 0;
    for (int32_t v = 1; v <= n; ++v) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, v, p);
        int32_t count = 0;
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, v, &count), 0);
        for (int32_t i = 1; i <= count; ++i) {
            int32_t uid = 0, flag = 0;
            double t = 0.0;
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, v, i, &uid, &t, &flag), 0);
            // The handles are visited by face and edge, so an edge used by two faces can be
            // checked twice for one location. An ASSERT in the lambda ends that call and not the
            // test.
            nvtest::for_each_handle(cad, [&](norvane_cad_face *, norvane_cad_edge *edge) {
                int32_t edge_uid = 0;
                norvane_cad_edge_get_uid(edge, &edge_uid);
                if (edge_uid != uid) return;
                double x[3];
                ASSERT_EQ(norvane_cad_edge_curve3d(edge, t, x), 0);
                EXPECT_NEAR(std::hypot(x[0] - p[0], x[1] - p[1], x[2] - p[2]), 0.0, 1e-6) << v;
                ++edge_checked;
            });
        }
    }
    // Many vertices lie inside a face and have no edge location, so no exact number is expected,
    // just that some were evaluated.
    EXPECT_GT(edge_checked, 0);
}

// A model of wires only: its edges, and every vertex on a wire at a
// parameter that evaluates back to it.
TEST_F(classic_queries, wires_only_come_out_as_edges_located_on_their_wires)
{
    set("use_deprecated_size_management", "yes");
    set("use_velkor", "no");
    norvane_cad *cad = nvtest::make_wires(context);
    ASSERT_EQ(compute(cad, 0.5), 0);
    // With wires alone the state never moves on to the meshed one, and yet the session lends a
    // mesh below. Code that tests the state must not take this value to mean that there is no
    // result.
    EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_RUNNING);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_GT(s.edges, 0);
    EXPECT_EQ(s.triangles + s.quadrangles, 0);
    int32_t wires = 0;
    ASSERT_EQ(norvane_cad_get_wire_count(cad, &wires), 0);
    for (int32_t v = 1; v <= s.vertices; ++v) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, v, p);
        int32_t count = 0;
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_wire_count(session, v, &count), 0);
        EXPECT_GE(count, 1) << v;
        for (int32_t i = 1; i <= count; ++i) {
            // matched counts the wires bearing the reported uid.
            int32_t uid = 0, flag = 0, matched = 0;
            double t = 0.0;
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_wire(session, v, i, &uid, &t, &flag), 0);
            for (int32_t k = 1; k <= wires; ++k) {
                norvane_cad_wire *wire = nullptr;
                int32_t wire_uid = 0;
                norvane_cad_get_wire(cad, k, &wire);
                norvane_cad_wire_get_uid(wire, &wire_uid);
                if (wire_uid != uid) continue;
                double x[3];
                ASSERT_EQ(norvane_cad_wire_curve(wire, t, x, nullptr, nullptr), 0);
                EXPECT_NEAR(std::hypot(x[0] - p[0], x[1] - p[1], x[2] - p[2]), 0.0, 1e-6) << v;
                ++matched;
            }
            // Exactly one: zero would be a uid that no wire has, and two would mean that wires
            // share a uid and the location is ambiguous.
            EXPECT_EQ(matched, 1) << v;
        }
    }
}

// ---- Periodic models --------------------------------------------------------

// The periodic ids of a periodic model's mesh pair the copies: vertices of
// one id lie at the same distance from the model's periodicity (a
// translation or a rotation, measured by `invariant`), and edges and
// triangles of one id join vertices of the same ids.
struct periodic_case {
    // One periodic model with the quantity its periodicity leaves unchanged. When preprocessed is
    // false the test switches use_velkor off for that model.
    const char *name;
    nvtest::model_builder make;
    double (*invariant)(const double p[3]);
    bool preprocessed;
};

// The copies of a patch mesh are placed on their own faces from the copied
// (u, v), a few millionths apart on the curved sectors.
constexpr double copy_tolerance = 1e-4;

// Constant under a translation that leaves y alone, as between the copies of the periodic squares.
double along_y(const double p[3]) { return p[1]; }
// The distance from the z axis, which a rotation about that axis keeps: (1, 0, z) and (0, 1, z)
// both give 1.
double from_the_axis(const double p[3]) { return std::hypot(p[0], p[1]); }

const periodic_case periodic_cases[] = {
    {"periodic_squares", nvtest::make_periodic_squares, along_y, true},
    {"sector_pair", nvtest::make_sector_pair, from_the_axis, false},
};

class classic_periodic : public compute_fixture, public ::testing::WithParamInterface<periodic_case> {};

// Groups vertices, edges and triangles by periodic id and checks that the members of a group are
// true copies of one another. The vertices come first, since edges and triangles are compared
// through the ids of their vertices.
TEST_P(classic_periodic, ids_pair_the_copies)
{
    const periodic_case &c = GetParam();
    set("use_deprecated_size_management", "yes");
    if (!c.preprocessed) set("use_velkor", "no");
    ASSERT_EQ(compute(c.make(context, {}), 0.2), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    int32_t n = 0, ne = 0, nt = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    norvane_mesh_get_edge_count(mesh, &ne);
    norvane_mesh_get_triangle_count(mesh, &nt);
    // One entry more than there are vertices, so that the 1-based vertex number is the index. An
    // id of 0 stands for a vertex without a periodic copy.
    std::vector<int32_t> pid(static_cast<size_t>(n) + 1, 0);
    std::map<int32_t, std::vector<int32_t>> vertices;
    for (int32_t v = 1; v <= n; ++v) {
        ASSERT_EQ(norvane_mesh_get_vertex_periodic_id(mesh, v, &pid[v]), 0);
        if (pid[v] > 0) vertices[pid[v]].push_back(v);
    }
    // Without this a mesh that carries no periodic id would pass, because the loop below would
    // have nothing to visit.
    ASSERT_FALSE(vertices.empty());
    for (const auto &[id, members] : vertices) {
        // An id with a single member would be a copy without its counterpart.
        EXPECT_GE(members.size(), 2u) << id;
        double p[3], q[3];
        // The first member serves as the reference. Comparing the others with it is enough, as
        // they must all lie at the same place relative to the periodicity.
        norvane_mesh_get_vertex_coordinates(mesh, members.front(), p);
        for (int32_t m : members) {
            norvane_mesh_get_vertex_coordinates(mesh, m, q);
            EXPECT_NEAR(c.invariant(p), c.invariant(q), copy_tolerance) << id;
        }
    }
    // edges and triangles of one id run through vertices of the same ids
    const auto ids_of = [&](const int32_t *v, int32_t k) {
        // A multiset ignores the order of the corners but keeps repetitions. A triangle with ids
        // 4, 7, 9 and its copy stored as 9, 7, 4 therefore compare equal, even when the copy runs
        // the other way round.
        std::multiset<int32_t> ids;
        for (int32_t j = 0; j < k; ++j) ids.insert(pid[v[j]]);
        return ids;
    };
    // Describes edges and triangles by count, number of corners and two accessors, so that one
    // loop checks both. Lambdas without captures convert to these function pointers.
    struct kind {
        int32_t count, corners;
        int (*periodic)(norvane_mesh *, int32_t, int32_t *);
        int (*corners_of)(norvane_mesh *, int32_t, int32_t *);
    };
    const kind kinds[] = {
        {ne, 2, norvane_mesh_get_edge_periodic_id,
         [](norvane_mesh *m, int32_t i, int32_t *v) { return norvane_mesh_get_edge_vertices(m, i, v); }},
        {nt, 3, norvane_mesh_get_triangle_periodic_id,
         [](norvane_mesh *m, int32_t i, int32_t *v) { return norvane_mesh_get_triangle_vertices(m, i, v); }},
    };
    for (const kind &k : kinds) {
        std::map<int32_t, std::vector<std::multiset<int32_t>>> groups;
        for (int32_t i = 1; i <= k.count; ++i) {
            // Room for the three corners of a triangle; for an edge the last entry stays unused,
            // since ids_of reads k.corners entries.
            int32_t id = 0, v[3] = {0, 0, 0};
            ASSERT_EQ(k.periodic(mesh, i, &id), 0);
            ASSERT_EQ(k.corners_of(mesh, i, v), 0);
            if (id > 0) groups[id].push_back(ids_of(v, k.corners));
        }
        EXPECT_FALSE(groups.empty()) << k.corners;
        for (const auto &[id, members] : groups) {
            EXPECT_GE(members.size(), 2u) << k.corners << " " << id;
            for (const auto &m : members) {
                EXPECT_EQ(m, members.front()) << k.corners << " " << id;
                // An edge or triangle with a periodic id must have periodic corners throughout. A
                // 0 among them would be a corner that has no copy.
                EXPECT_EQ(m.count(0), 0u) << k.corners << " " << id;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(classic_path, classic_periodic, ::testing::ValuesIn(periodic_cases),
                         [](const ::testing::TestParamInfo<periodic_case> &info) { return std::string(info.param.name); });

// ---- Threads -----------------------------------------------------------------

TEST(classic_threads, one_and_eight_threads_give_the_same_bytes)
{
    // Declared outside the loop so that both files are written to one directory and it outlives
    // the two runs.
    const nvtest::temp_dir dir;
    std::string written[2];
    const int threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
        // gtest does not run a fixture made inside another test, so SetUp and TearDown are called
        // by hand below. The empty TestBody is needed because it is pure virtual in gtest's base
        // class.
        struct run : compute_fixture {
            void TestBody() override {}
        } f;
        f.SetUp();
        ASSERT_EQ(compute_on_route(f, *nvtest::find_model("sphere"), route::deprecated, 0.25, threads[k]), 0);
        norvane_mesh *mesh = f.output();
        ASSERT_NE(mesh, nullptr);
        // Each run writes its own file, so the second cannot hide a failed first one by replacing
        // it.
        const std::string path = dir.file("run" + std::to_string(k) + ".mesh");
        ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
        written[k] = nvtest::read_file(path);
        f.TearDown();
    }
    // Two files that could not be read would also compare equal, so the content is checked first.
    // The byte comparison then covers numbering and order as well as coordinates.
    EXPECT_FALSE(written[0].empty());
    EXPECT_EQ(written[0], written[1]);
}

// One fixture set up again after its tear-down runs a second computation
// on a fresh context and session (as the runs above do on fresh fixtures).
TEST(classic_fixture, sets_up_again_after_its_tear_down)
{
    struct run : compute_fixture {
        void TestBody() override {}
    } f;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        f.SetUp();
        ASSERT_NE(f.session, nullptr);
        // On the second round this shows that the messages of the first were dropped. Otherwise
        // said() could find an old message and pass wrongly.
        EXPECT_TRUE(f.messages.empty());
        ASSERT_EQ(compute_on_route(f, *nvtest::find_model("box"), route::deprecated, 0.5), 0);
        EXPECT_NE(f.output(), nullptr);
        f.TearDown();
        // The teardown has to reset the pointers as well as free what they point to, so that the
        // next setup starts from a clean fixture.
        EXPECT_EQ(f.session, nullptr);
        EXPECT_EQ(f.context, nullptr);
    }
}

// ---- Routes and statuses ----------------------------------------------------------

int stop_at_once(int32_t *stop, void *) { return *stop = 1, 0; }

// One row of the table below: how to prepare the fixture, and what has to be seen afterwards. The
// state is given as a plain number and compared with the session's state.
struct status_case {
    const char *name;
    void (*prepare)(compute_fixture &);
    int status;
    const char *message;  // part of a message sent ("" for none)
    int32_t state;        // the session's state after the computation
    bool mesh;            // the session lends a mesh
    int32_t failed_face;  // the id of the one face reported as not meshed (0: none is)
};

// The common start of several rows and tests: a box on the deprecated route with size 0.5. Callers
// add their own parameters afterwards. It returns void because gtest's ASSERT macros need that,
// and a failure in it does not stop the caller.
void deprecated_box(compute_fixture &f)
{
    f.set("use_deprecated_size_management", "yes");
    f.set("global_physical_size", "0.5");
    ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_box(f.context)), 0);
}

// Status, state and mesh are separate columns because none follows from another. The first row
// ends with status 0 and no mesh, the refused element name reaches state 5 without a mesh, and two
// rows return 1 and still lend one.
const status_case status_cases[] = {
    {"no_faces_nor_wires",
     [](compute_fixture &f) {
         f.set("use_deprecated_size_management", "yes");
         f.set("use_velkor", "no");
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, norvane_cad_new(f.context)), 0);
     },
     0, "", 3, false, 0},
    {"wires_only",
     [](compute_fixture &f) {
         f.set("use_deprecated_size_management", "yes");
         f.set("use_velkor", "no");
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_wires(f.context)), 0);
     },
     0, "", 3, true, 0},
    {"interrupt",
     [](compute_fixture &f) {
         deprecated_box(f);
         ASSERT_EQ(norvane_tarnel_set_interrupt_callback(f.session, stop_at_once, nullptr), 0);
     },
     // the face being meshed when the stop comes is reported
     -1, "", 3, false, 1},
    {"local_elements_without_a_map",
     [](compute_fixture &f) {
         // Asks for elements by face without setting the map that names them. This fails early, at
         // a lower state than the other failing rows.
         deprecated_box(f);
         f.set("element_generation", "local");
     },
     -1, "", 1, false, 0},
    {"triangles_to_the_decimation",
     [](compute_fixture &f) {
         deprecated_box(f);
         f.set("patch_independent", "2");
     },
     0, "progress : 100%\n", 5, true, 0},
    {"quad_dominant_with_patch_independent_post_processed",
     [](compute_fixture &f) {
         deprecated_box(f);
         f.set("patch_independent", "2");
         f.set("element_generation", "quad_dominant");
     },
     0, "progress : 100%\n", 5, true, 0},
    {"quadratic_element_name_refused",
     [](compute_fixture &f) {
         // The mesh is refused by the post-processing and not by the classic mesher, which is why
         // the state is already 5. The quadratic box above sets element_order instead and
         // succeeds.
         deprecated_box(f);
         f.set("element", "p2");
     },
     -1, "Error : element type p2 cannot be post-processed\n", 5, false, 0},
    {"check_rounds_of_the_classic_curves",
     [](compute_fixture &f) {
         // Does not use use_classic_curves, because that would also switch the check rounds off.
         deprecated_box(f);
         f.set("use_deprecated_lineic_mesher", "yes");
     },
     0, "progress : 100%\n", 5, true, 0},
    {"a_face_that_cannot_be_meshed",
     [](compute_fixture &f) {
         // the strip's bumped boundary crosses itself in its uv plane; the
         // square beside it is meshed
         use_classic_curves(f);
         // The size of 1 applies to both faces. The strip fails and is reported, the square is
         // meshed, and the computation ends with status 1 and a mesh of what was possible.
         f.set("use_deprecated_size_management", "yes");
         f.set("global_physical_size", "1");
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_bumped_strip_beside_square(f.context)), 0);
     },
     1, "The CAD face with id 1 cannot be meshed\n", 5, true, 1},
    {"two_squares_with_the_curve_topology",
     [](compute_fixture &f) {
         use_classic_curves(f);
         f.set("topo_curves", "2");
         f.set("global_physical_size", "0.2");
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_two_squares(f.context)), 0);
     },
     // the curve topology leaves the shared side as two coincident curves:
     // a crack, whose sides the post-processor sees crossing
     1, "intersection(s) may be still present", 5, true, 0},
};

class classic_statuses : public compute_fixture, public ::testing::WithParamInterface<status_case> {};

TEST_P(classic_statuses, end_with_their_status_message_and_mesh)
{
    const status_case &c = GetParam();
    // Runs after the fixture's setup, so the session and the context it works on exist. Whatever
    // it sets is in place before the computation starts.
    c.prepare(*this);
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), c.status);
    EXPECT_EQ(session->state, c.state);
    if (c.message[0]) {
        EXPECT_TRUE(said(c.message)) << c.message;
    }
    norvane_mesh *mesh = nullptr;
    // When there is nothing to lend the getter returns -1 and leaves the pointer null; the next
    // check covers the pointer separately.
    EXPECT_EQ(norvane_tarnel_get_mesh(session, &mesh), c.mesh ? 0 : -1);
    EXPECT_EQ(mesh != nullptr, c.mesh);
    // A computation that failed and lends nothing must not announce that it was completed.
    if (c.status < 0 && !c.mesh) {
        EXPECT_FALSE(said("progress : 100%"));
    }
    // Gathers the integers of the messages whose code ends in 8001 below the millions, so 8001 and
    // 1008001 both count. A negated code does not, since the remainder of a negative number is
    // negative in C++.
    std::vector<std::vector<int32_t>> reported;
    for (const auto &m : messages)
        if (m.code % 1000000 == 8001) reported.push_back(m.integers);
    // Compares the complete list. For failed_face 1 it must be {{1}}, one message with one
    // integer, so a second report or a further face also fails the case.
    EXPECT_EQ(reported, c.failed_face ? std::vector<std::vector<int32_t>>{{c.failed_face}}
                                      : std::vector<std::vector<int32_t>>{});
}

INSTANTIATE_TEST_SUITE_P(classic_path, classic_statuses, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case> &info) { return std::string(info.param.name); });

// After the decimation route failed, the classic result is still there and
// the session lends the mesh built from it: closed, with the statistics'
// counts.  The decimation module is made to fail: when the copy into its
// mesh starts, the classic statistics are made to count no triangle, and the
// module refuses the empty mesh.
struct empty_the_copy {
    nvtest::message_inbox *inbox;
    // As in take_classic_mesh, the address of the fixture's variable, because the session is made
    // after this struct.
    norvane_tarnel_session **session;
    bool done = false;
    // Waits for the message that announces the copy and changes the statistics from inside the
    // callback, between the end of the classic meshing and the start of the decimation. The
    // message is then passed on to the inbox as usual.
    static int hook(norvane_message *message, void *user_data)
    {
        auto *self = static_cast<empty_the_copy *>(user_data);
        // Stays null if the message has no text, which is tested before strstr reads it.
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        if (!self->done && text && std::strstr(text, "lumora_to_dravik")) {
            // Set before the change, so that a later message with the same text leaves the
            // statistics alone.
            self->done = true;
            (*self->session)->workspace->mesh_statistics.number_of_triangles = 0;
        }
        return nvtest::message_inbox::collect(message, self->inbox);
    }
};

// The hook outlives the session, which keeps the context's callback.
struct classic_hand_over : compute_fixture {
    // A member rather than a local of the test, because a local would be gone by the time the
    // fixture's teardown deletes the session.
    empty_the_copy failing{&inbox, &session};
};

TEST_F(classic_hand_over, the_classic_result_is_lent_when_the_hand_over_failed)
{
    // the session takes the context's callback when it is made
    norvane_context_set_message_callback(context, empty_the_copy::hook, &failing);
    new_session();
    // The parameters go to the session just made; anything set before new_session would have been
    // lost with the old one.
    deprecated_box(*this);
    set("patch_independent", "1");
    set("verbose", "4");  // the classic messages that announce the copy
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
    // Confirms that the failure came from the emptied statistics. Without the announcing message
    // the hook would have changed nothing, and the -1 above would have another cause.
    ASSERT_TRUE(failing.done);
    // the module's own message, with the negated code of invalid data
    bool told = false;
    for (const auto &m : messages) told |= m.code == -4 && m.text.find("dravik_s: number of vertices") == 0;
    EXPECT_TRUE(told);
    EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_MESHED);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    // The hook had set the triangle count in these statistics to 0. That it equals the triangles
    // of a closed mesh again shows that building the output mesh counts the elements anew instead
    // of relying on the stored numbers.
    const tvw_mesh_statistics &counts = session->workspace->mesh_statistics;
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_TRUE(s.closed());
    EXPECT_EQ(s.vertices, counts.number_of_nodes);
    EXPECT_EQ(s.triangles, counts.number_of_triangles);
    EXPECT_NEAR(s.volume, 2.0, 0.05 * 2.0);
}

// With debug on, the classic mesher's files go to the debug directory only,
// the classic result before post-processing and the patch meshes among them.
TEST_F(classic_queries, debug_files_go_to_the_debug_directory_only)
{
    // Returns the names in a directory as a set, so two listings compare regardless of the order
    // readdir gives. A directory that cannot be opened yields an empty set.
    const auto listing = [](const std::string &path) {
        std::set<std::string> names;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) names.insert(e->d_name);
            closedir(d);
        }
        return names;
    };
    // Taken before the computation. The comparison afterwards is for equality, so a file that
    // vanished from the working directory would be noticed as well as a new one.
    const std::set<std::string> here = listing(".");
    const nvtest::temp_dir dir;
    use_classic_curves(*this);
    set("use_velkor", "no");
    set("debug", "yes");
    set("debug_directory", dir.path.c_str());
    // The box needs no support vertices here, which together with use_velkor off leads to the
    // classic path.
    nvtest::model_options bare;
    bare.support_vertices = false;
    EXPECT_EQ(compute(nvtest::make_box(context, bare), 0.5), 0);
    EXPECT_EQ(listing("."), here);
    const std::set<std::string> written = listing(dir.path);
    for (const char *name : {"tarneldbg.txt", "tss_bmpp.mesh"}) EXPECT_EQ(written.count(name), 1u) << name;
    // the classic result before post-processing, as the host would get it
    const nvtest::mesh_file before = nvtest::read_mesh_file(dir.file("tss_bmpp.mesh"));
    EXPECT_TRUE(before.read && before.ended);
    EXPECT_FALSE(before["Triangles"].empty());
    // the 2D and 3D meshes of each of the six patches
    int32_t patch_meshes = 0;
    // rfind with position 0 looks at the start of the name alone, which makes it a prefix test.
    // The result adds 1 for a match and 0 otherwise; six patches with two files each give 12.
    for (const std::string &name : written) patch_meshes += name.rfind("pm.", 0) == 0;
    EXPECT_EQ(patch_meshes, 12);
}

// ---- Ownership ---------------------------------------------------------------------

TEST_F(classic_queries, the_mesh_is_lent_twice_regained_and_freed_with_the_context)
{
    // Lending is not counted: two calls give the same pointer, and one regain ends both. The
    // second regain returns -1 because nothing is lent any more, and a further get lends the same
    // mesh again.
    deprecated_box(*this);
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    norvane_mesh *first = nullptr, *second = nullptr;
    ASSERT_EQ(norvane_tarnel_get_mesh(session, &first), 0);
    ASSERT_EQ(norvane_tarnel_get_mesh(session, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(norvane_tarnel_regain_mesh(session), 0);
    EXPECT_EQ(norvane_tarnel_regain_mesh(session), -1);
    ASSERT_EQ(norvane_tarnel_get_mesh(session, &second), 0);
    EXPECT_EQ(first, second);
    // the context first: it deletes the session and the session its mesh
    norvane_context_delete(context);
    // Both pointers now refer to freed objects. They are cleared so that the fixture's teardown
    // does not delete them again.
    context = nullptr;
    session = nullptr;
}

// An allocation failure anywhere in a classic computation gives -5 with
// "Not enough memory" and no mesh, or a computation that found another way;
// nothing leaks.
TEST(classic_memory, every_allocation_failure_is_minus_5_with_its_message_and_leaks_nothing)
{
    // Builds its own context instead of using a fixture, because each run has to create and delete
    // a session between two readings of the live block count.
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    nvtest::message_inbox inbox;
    norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &inbox);
    nvtest::model_options bare;
    bare.support_vertices = false;
    norvane_cad *cad = nvtest::make_box(context, bare);
    ASSERT_NE(cad, nullptr);
    // Written by each run with the number of allocation calls it made, and read after the run
    // without failures to learn how many places can fail.
    int64_t calls = 0;
    // One complete session with the allocation number fail_at made to fail, or none when it is 0.
    // The counters are reset first, so the numbering starts with the creation of the session.
    const auto run = [&](int64_t fail_at) {
        // Read before the session exists and compared after it was deleted, so the blocks of the
        // shared context and CAD cancel out.
        const long long live = norvane_alloc_test_live_blocks();
        inbox.messages.clear();
        norvane_alloc_test_reset();
        if (fail_at > 0) norvane_alloc_test_fail_at(fail_at, 0);
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        // A value outside the expected statuses, which stays when not even the session could be
        // created. Such a run is checked for leaks alone.
        int status = -100;
        bool lent = false;
        if (session) {
            norvane_tarnel_set_param(session, "use_velkor", "no");
            norvane_tarnel_set_param(session, "global_physical_size", "0.5");
            norvane_tarnel_set_cad(session, cad);
            status = norvane_tarnel_compute_mesh(session);
            norvane_mesh *mesh = nullptr;
            lent = norvane_tarnel_get_mesh(session, &mesh) == 0;
            norvane_tarnel_session_delete(session);
        }
        // The failure and call counts are read before the reset below. The reset in turn keeps a
        // failure that was not reached from striking a later call.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        calls = norvane_alloc_test_call_count();
        norvane_alloc_test_reset();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << fail_at;
        if (session && failed) {
            std::string all;
            for (const auto &m : inbox.messages) all += m.text;
            // the post-processor's intersection repair ends only its own
            // phase for want of memory, with a warning
            const bool repair_ended = all.find("Not enough memory for intersection prevention") != std::string::npos;
            // Status 0 is accepted although an allocation failed, because some steps can do
            // without the memory or take another way. Status 1 is accepted just when the repair
            // phase said that it had stopped.
            EXPECT_TRUE(status == 0 || status == -5 || (status == 1 && repair_ended)) << fail_at << " " << status << all;
            if (status == -5) {
                bool told = false;
                for (const auto &m : inbox.messages) told |= m.text.find("Not enough memory") != std::string::npos;
                EXPECT_TRUE(told) << "at allocation " << fail_at;
                // After running out of memory the session must not hand out a partial mesh.
                EXPECT_FALSE(lent) << fail_at;
            }
        }
        return status;
    };
    // The first computation writes the support vertices of the curves onto
    // the host's CAD edges, which keeps them; later ones read them back.
    norvane_tarnel_session *first = norvane_tarnel_session_new(context);
    ASSERT_NE(first, nullptr);
    norvane_tarnel_set_param(first, "use_velkor", "no");
    norvane_tarnel_set_cad(first, cad);
    // Without this preliminary run, the vertices kept by the CAD edges would look like leaked
    // blocks in the first counted run, and its allocation numbers would not match those of the
    // later ones.
    ASSERT_EQ(norvane_tarnel_compute_mesh(first), 0);
    norvane_tarnel_session_delete(first);
    norvane_alloc_test_reset();
    // Runs without an injected failure and so counts the allocations of a complete computation.
    ASSERT_EQ(run(0), 0);
    ASSERT_GT(calls, 0);
    // Copied, because each further run overwrites calls.
    const int64_t total = calls;
    // every early allocation, then a spread over the rest
    constexpr int64_t every_one_until = 300;
    constexpr int64_t spread_runs = 300;
    // For 3300 allocations the step is (3300 - 300) / 300 = 10. Below 600 allocations the division
    // gives 0 or less, and the lower bound of 1 keeps the loop moving.
    const int64_t step = std::max<int64_t>(1, (total - every_one_until) / spread_runs);
    // Goes one by one up to 300 and then by the step. With 3300 allocations it tries 1 to 300 and
    // then 310, 320 and so on up to 3300, 600 runs in all.
    for (int64_t n = 1; n <= total; n += n < every_one_until ? 1 : step) run(n);
    norvane_context_delete(context);
}

// ---- The output mesh of a classic result ----------------------------------------------

// A classic result made by hand on a one-face model: nine vertices, one
// patch of quadrangles among which degenerate ones, elements outside the
// patch's references, and a vertex the mesher never placed.
struct classic_result : nvtest::leak_fixture {
    // Shared by the sessions that open() creates one after another.
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;

    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        open();
    }
    // A new session on a one-face model, its classic input built.
    void open()
    {
        // Drops the previous session together with the arrays fill() hung on its workspace, so a
        // test can go through several hand-made results.
        if (session) norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_unit_square(context)), 0);
        // Prepares the parts of the workspace that fill() relies on, such as the number of faces
        // in ns and the array TSMO.
        ASSERT_EQ(tarnel_build_core_input(session), 0);
    }
    void TearDown() override
    {
        // The session goes first. Deleting the context also deletes a session that is still there,
        // so the other order would delete it twice.
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }

    template <typename T>
    static T *zeroed(size_t n)
    {
        // Uses the library's allocator, because these arrays are handed to the session's workspace
        // and the fixture never frees them itself.
        return static_cast<T *>(norvane_calloc(n, sizeof(T)));
    }

    // The patch's elements as global quadruples with their references.
    void fill(const char *element, const std::vector<std::vector<int32_t>> &elements,
              const std::vector<int32_t> &references, int32_t orientation)
    {
        // Writes the result a mesher would have left, directly into the workspace. It needs a
        // session fresh from open(), since it replaces the pointers without freeing earlier
        // arrays. The elements must have the same number of nodes and come with one reference
        // each.
        tvw_tvs_glo &g = session->workspace->tvs_glo;
        constexpr int32_t vertices = 9;
        g.maxps = vertices;
        g.vertices_xyz = zeroed<double>(3 * vertices);
        // Indexed from 1, hence the additional entry. The coordinates above are packed from 0,
        // with vertex v at 3 * (v - 1), so vertex 9 starts at index 24.
        g.vertices_refp = zeroed<int32_t>(vertices + 1);
        for (int32_t v = 1; v <= vertices; ++v) {
            // Vertex v lies at (v, 0.5, 0), which makes the vertices easy to tell apart. Vertex 9
            // keeps an unset second coordinate, the case the first test looks at.
            g.vertices_xyz[3 * (v - 1)] = v;
            g.vertices_xyz[3 * (v - 1) + 1] = v == 9 ? TARNEL_CLASSIC_UNSET_COORDINATE : 0.5;
        }
        g.vertices_refp[1] = 1;
        // Patches are numbered from 1, so the array has ns + 1 entries and entry 0 stays empty.
        g.TC2D = zeroed<tsmo_patch>(static_cast<size_t>(g.ns) + 1);
        tsmo_patch &P = g.TC2D[1];
        std::snprintf(P.ms2d.element, sizeof P.ms2d.element, "%s", element);
        // A patch counts the corners of its bounding box among its points. They get no global
        // number below and stay 0 in iglops.
        P.ms2d.np = vertices + TARNEL_CLASSIC_BOX_CORNERS;
        P.ms2d.P = zeroed<double>(2 * static_cast<size_t>(P.ms2d.np));
        P.iglops = zeroed<int32_t>(static_cast<size_t>(P.ms2d.np) + 1);
        // Local and global numbers are made equal, so the expected elements in the tests can be
        // written with the same numbers as the stored ones.
        for (int32_t k = 1; k <= vertices; ++k) P.iglops[k] = k;
        // Taken from the first element: three for triangles, four for quadrangles.
        const int32_t nodes = static_cast<int32_t>(elements.front().size());
        P.ms2d.ne = static_cast<int32_t>(elements.size());
        // With a single subdomain the reference 1 belongs to the patch. Elements with another
        // reference, such as 0, 2 or 3, are left out of the output.
        P.ms2d.nsubdomain = 1;
        P.ms2d.F = zeroed<int32_t>(static_cast<size_t>(nodes * P.ms2d.ne));
        P.ms2d.FRef = zeroed<int32_t>(static_cast<size_t>(P.ms2d.ne) + 1);
        for (int32_t e = 0; e < P.ms2d.ne; ++e) {
            // The nodes are packed from 0, element after element, while the references are indexed
            // from 1. Hence e for the one and e + 1 for the other.
            for (int32_t j = 0; j < nodes; ++j) P.ms2d.F[nodes * e + j] = elements[e][j];
            P.ms2d.FRef[e + 1] = references[e];
        }
        // The sign decides the direction in which the elements are written: with -1 their corners
        // come out in reverse order.
        g.TSMO[1].surforient = orientation;
        // Set once the data is complete, because the output mesh is built only from a state that
        // says the classic mesh exists.
        session->state = TARNEL_STATE_CLASSIC_MESHED;
    }

    static std::vector<std::vector<int32_t>> elements_of(norvane_mesh *mesh, bool quadrangles)
    {
        int32_t n = 0;
        (quadrangles ? norvane_mesh_get_quadrangle_count : norvane_mesh_get_triangle_count)(mesh, &n);
        std::vector<std::vector<int32_t>> out;
        for (int32_t i = 1; i <= n; ++i) {
            // Room for four corners; for triangles the first three are copied out.
            int32_t v[4] = {0, 0, 0, 0};
            if (quadrangles)
                norvane_mesh_get_quadrangle_vertices(mesh, i, v);
            else
                norvane_mesh_get_triangle_vertices(mesh, i, v);
            out.emplace_back(v, v + (quadrangles ? 4 : 3));
        }
        return out;
    }
};

TEST_F(classic_result, degenerate_quadrangles_become_triangles_with_the_statistics_counts)
{
    using list = std::vector<std::vector<int32_t>>;
    struct orientation_case {
        int32_t sign;
        list triangles, quadrangles;
    };
    // Each of the first four rows repeats a corner. {5, 5, 7, 9} becomes the triangle 5, 7, 9, {5,
    // 6, 6, 9} becomes 5, 6, 9 and {5, 6, 7, 7} becomes 5, 6, 7. {5, 6, 6, 5} has two different
    // corners left and disappears. The fifth row is a proper quadrangle and stays.
    const list stored = {{5, 5, 7, 9}, {5, 6, 6, 9}, {5, 6, 6, 5}, {5, 6, 7, 7}, {1, 2, 3, 4}, {1, 2, 3, 4}, {2, 3, 4, 5}};
    const std::vector<int32_t> references = {1, 1, 1, 1, 1, 0, 2};  // the last two lie outside the patch
    const orientation_case cases[] = {
        {1, {{5, 7, 9}, {5, 6, 9}, {5, 6, 7}}, {{1, 2, 3, 4}}},
        {-1, {{9, 7, 5}, {9, 6, 5}, {7, 6, 5}}, {{4, 3, 2, 1}}},
    };
    for (const orientation_case &c : cases) {
        SCOPED_TRACE(c.sign);
        // A new session for each sign: the build has moved the state of the last one on, and
        // fill() expects a workspace without arrays.
        open();
        fill("q1.0", stored, references, c.sign);
        norvane_mesh *mesh = nullptr;
        ASSERT_EQ(tarnel_build_output_mesh(session, &mesh), 0);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_ENDED);
        EXPECT_EQ(elements_of(mesh, false), c.triangles);
        EXPECT_EQ(elements_of(mesh, true), c.quadrangles);
        // The build has counted while writing, so the statistics must show what was written, three
        // triangles and one quadrangle, and not the seven stored elements.
        const tvw_mesh_statistics &counts = session->workspace->mesh_statistics;
        EXPECT_EQ(static_cast<int32_t>(c.triangles.size()), counts.number_of_triangles);
        EXPECT_EQ(static_cast<int32_t>(c.quadrangles.size()), counts.number_of_quadrilaterals);
        int32_t n = 0;
        norvane_mesh_get_vertex_count(mesh, &n);
        // Vertex 8 is used by no element and is still written, so the numbering of the vertices
        // does not shift. The corners of the box are not written.
        EXPECT_EQ(n, 9);
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, 9, p);
        EXPECT_EQ(p[1], 0.0) << "an unset coordinate is written as 0";
        norvane_mesh_delete(mesh);
    }
}

TEST_F(classic_result, triangles_keep_their_patch_references_and_other_names_are_refused)
{
    // The first triangle stays. The second has reference 3, outside the patch, and the third
    // repeats vertex 4, so both are left out.
    fill("p1", {{1, 2, 3}, {3, 2, 1}, {4, 4, 5}}, {1, 3, 1}, 1);
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(tarnel_build_output_mesh(session, &mesh), 0);
    EXPECT_EQ(elements_of(mesh, false), (std::vector<std::vector<int32_t>>{{1, 2, 3}}));
    norvane_mesh_delete(mesh);
    // Renames the element of the finished patch in place, so the name is what differs from the
    // build that just succeeded.
    std::snprintf(session->workspace->tvs_glo.TC2D[1].ms2d.element, 8, "%s", "q2.0");
    EXPECT_EQ(tarnel_build_output_mesh(session, &mesh), -1);
    // The variable still held the address of the mesh deleted above, so a null here shows that the
    // failing build cleared it.
    EXPECT_EQ(mesh, nullptr);
    // a state before the classic mesh, or a stop asked
    std::snprintf(session->workspace->tvs_glo.TC2D[1].ms2d.element, 8, "%s", "p1");
    session->state = TARNEL_STATE_CLASSIC_RUNNING;
    EXPECT_EQ(tarnel_build_output_mesh(session, &mesh), -1);
    // Back to the state a successful build leaves, so that the refusal below comes from the stop
    // and not from the state.
    session->state = TARNEL_STATE_CLASSIC_ENDED;
    session->workspace->stop = 1;
    EXPECT_EQ(tarnel_build_output_mesh(session, &mesh), -1);
    session->workspace->stop = 0;
}

}  // namespace
