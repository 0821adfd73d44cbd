// Line mesher, later stages: thin-strip splitting, uv intersection removal
// with its 3D pass, the runs with their statistics lines and debug dumps,
// memory exhaustion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/geom.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "suite/nv_memory.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

int constant_size(void *user_data, const dcm_face_edge *, const dcm_wire *, double, const double *, const double *,
                  double *size)
{
    *size = *static_cast<const double *>(user_data);
    return 0;
}

// xyz = (u, v, 0) or, with a non-null user data, (u, y, v) in the plane y = *user.
int plane(const double uv[2], double xyz[3], double *du, double *dv, double *duu, double *duv, double *dvv, void *user)
{
    const double *y = static_cast<const double *>(user);
    if (xyz) {
        if (y) {
            xyz[0] = uv[0];
            xyz[1] = *y;
            xyz[2] = uv[1];
        } else {
            xyz[0] = uv[0];
            xyz[1] = uv[1];
            xyz[2] = 0.0;
        }
    }
    for (double *d : {du, dv, duu, duv, dvv})
        if (d) d[0] = d[1] = d[2] = 0.0;
    if (du) du[0] = 1.0;
    if (dv) (y ? dv[2] : dv[1]) = 1.0;
    return 0;
}

// One polyline edge of a hand-made face: CAD id, end vertices, uv points in
// the face's run order, coorientation of the CAD edge in the face.
struct poly {
    int32_t id, v0, v1;
    std::vector<double> uv;
    int32_t coorientation = 1;
};

bool add_face(norvane_cad *cad, int32_t id, const std::vector<poly> &edges, void *user = nullptr)
{
    norvane_cad_face *face = norvane_cad_face_new(cad, id, plane, user);
    if (!face) return false;
    for (const poly &p : edges) {
        norvane_cad_edge *e =
            norvane_cad_edge_new_newton1(face, p.id, static_cast<int32_t>(p.uv.size() / 2), p.uv.data(), nullptr);
        if (!e) return false;
        norvane_cad_edge_set_extremities(e, p.v0, p.v1);
        norvane_cad_edge_set_uv_extremities(e, p.v0, p.v1);
        norvane_cad_edge_set_coorientation(e, p.coorientation);
    }
    return true;
}

// An arc of `n` + 1 points on the circle of centre c and radius r from angle
// a0 to a1 (radians).
std::vector<double> arc(double cu, double cv, double r, double a0, double a1, int n)
{
    std::vector<double> uv;
    for (int k = 0; k <= n; ++k) {
        const double a = a0 + (a1 - a0) * k / n;
        uv.push_back(cu + r * std::cos(a));
        uv.push_back(cv + r * std::sin(a));
    }
    return uv;
}

struct run_test : ::testing::Test {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    dcm_context *dcm = nullptr;
    std::vector<std::string> messages;
    char element_type[8] = "p1";

    static int collect(norvane_message *message, void *user_data)
    {
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        static_cast<run_test *>(user_data)->messages.emplace_back(text ? text : "");
        return 0;
    }
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        dcm = nv_new_record<dcm_context>();
        ASSERT_NE(dcm, nullptr);
    }
    void TearDown() override
    {
        dcm_free(dcm);
        norvane_free(dcm);
        norvane_context_delete(context);
    }
    void configure(dcm_context *c)
    {
        c->cad = cad;
        c->context = context;
        c->message_callback = collect;
        c->message_user_data = this;
        c->element_type = element_type;
        c->options |= DCM_FINAL_RUN;
    }
    void use(nvtest::model_builder builder)
    {
        cad = builder(context, {});
        ASSERT_NE(cad, nullptr);
        configure(dcm);
    }
    void new_cad()
    {
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
        configure(dcm);
    }
    // Build, then every face edge active (no sizes: one segment each).
    void build_single_segments()
    {
        ASSERT_EQ(dcm_build(dcm), 0);
        for (int32_t f = 0; f < dcm->face_count; ++f)
            for (int32_t e = 0; e < dcm->faces[f].edge_count; ++e) dcm->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
        ASSERT_EQ(dcm_discretize(dcm), 0);
    }
    void size_edge(dcm_face_edge *fe, double h)
    {
        fe->flags |= DCM_EDGE_ACTIVE;
        ASSERT_EQ(dcm_integrate_face_edge(fe, constant_size, &h), 0);
    }
    void sizes(double h)
    {
        for (int32_t f = 0; f < dcm->face_count; ++f)
            for (int32_t e = 0; e < dcm->faces[f].edge_count; ++e) size_edge(&dcm->faces[f].edges[e], h);
        for (int32_t j = 0; j < dcm->wire_count; ++j) {
            dcm->wires[j].flags |= DCM_WIRE_ACTIVE;
            ASSERT_EQ(dcm_integrate_wire(&dcm->wires[j], constant_size, &h), 0);
        }
    }
    dcm_face_edge *edge(int32_t f, int32_t e) { return &dcm->faces[f].edges[e]; }
    bool has(const std::string &text) const
    {
        for (const auto &m : messages)
            if (m == text) return true;
        return false;
    }
};

const double *face_uv(const dcm_context *c, int32_t index)
{
    const dcm_point &p = c->points[index];
    return (p.flags & DCM_POINT_HAS_TWIN) ? p.twin_uv : p.uv;
}

// Pairs of live boundary segments of a face whose uv chords cross away from
// a shared end point (a brute force check).
int uv_crossings(const dcm_context *c, const dcm_face *face)
{
    std::vector<const dcm_segment *> live;
    for (int32_t e = 0; e < face->edge_count; ++e)
        for (const dcm_segment *s = face->edges[e].first_segment; s; s = s->next) live.push_back(s);
    int n = 0;
    for (size_t i = 0; i < live.size(); ++i)
        for (size_t j = i + 1; j < live.size(); ++j) {
            const dcm_segment *a = live[i], *b = live[j];
            const int32_t va[2] = {c->points[a->point_a].face_vertex, c->points[a->point_b].face_vertex};
            const int32_t vb[2] = {c->points[b->point_a].face_vertex, c->points[b->point_b].face_vertex};
            if (va[0] == vb[0] || va[0] == vb[1] || va[1] == vb[0] || va[1] == vb[1]) continue;
            n += segments_intersect_2d(face_uv(c, a->point_a), face_uv(c, a->point_b), face_uv(c, b->point_a),
                                       face_uv(c, b->point_b), 0.0);
        }
    return n;
}

std::vector<int32_t> chain(const dcm_segment *first)
{
    std::vector<int32_t> points;
    if (!first) return points;
    points.push_back(first->point_a);
    for (const dcm_segment *s = first; s; s = s->next) points.push_back(s->point_b);
    return points;
}

// ---- Thin strips ----------------------------------------------------------------

// The 100 x 0.5 strip: the long sides get sizes that do not match, so their
// points do not face each other before the stage.
struct strip_case {
    bool classic;
    bool increased;
    double bottom, top;
};

class thin_strip_test : public run_test, public ::testing::WithParamInterface<strip_case> {};

TEST_P(thin_strip_test, FacingSidesGetAlignedPoints)
{
    const strip_case k = GetParam();
    use(nvtest::make_thin_strip);
    ASSERT_EQ(k.classic ? dcm_classic_build(dcm) : dcm_build(dcm), 0);
    size_edge(edge(0, 0), k.bottom);
    size_edge(edge(0, 1), 1.0);
    size_edge(edge(0, 2), k.top);
    size_edge(edge(0, 3), 1.0);
    ASSERT_EQ(k.classic ? dcm_classic_discretize(dcm) : dcm_discretize(dcm), 0);
    dcm->optimize_thin_strips = 1;
    dcm->increase_thin_strips_optimization = k.increased ? 1 : 0;
    const int32_t before = dcm->faces[0].uv_vertex_count;
    const int32_t old_points = dcm->point_count;
    ASSERT_EQ(k.classic ? dcm_classic_thin_strips(dcm) : dcm_thin_strips(dcm), 0);
    const dcm_face &face = dcm->faces[0];
    EXPECT_GT(face.thin_strip_split_point_count, 0);
    EXPECT_EQ(face.uv_vertex_count - before, face.thin_strip_split_point_count);
    // Every inserted point faces a point of the other long side.
    const std::vector<int32_t> bottom = chain(edge(0, 0)->first_segment), top = chain(edge(0, 2)->first_segment);
    auto faces_one_of = [&](int32_t p, const std::vector<int32_t> &other) {
        for (int32_t q : other)
            if (std::fabs(dcm->points[q].xyz[0] - dcm->points[p].xyz[0]) < 1e-9) return true;
        return false;
    };
    int inserted = 0;
    for (int32_t p : bottom)
        if (p >= old_points) {
            ++inserted;
            EXPECT_TRUE(faces_one_of(p, top)) << p;
        }
    for (int32_t p : top)
        if (p >= old_points) {
            ++inserted;
            EXPECT_TRUE(faces_one_of(p, bottom)) << p;
        }
    EXPECT_EQ(inserted, face.thin_strip_split_point_count);
    // No split point lies within the margin of an end of its side's segment.
    const double margin = k.classic ? 10.0 * 0.5 : 20.0 * 0.5;
    if (!k.increased)
        for (const std::vector<int32_t> *side : {&bottom, &top})
            for (size_t i = 1; i + 1 < side->size(); ++i)
                if ((*side)[i] >= old_points) {
                    const double x = dcm->points[(*side)[i]].xyz[0];
                    EXPECT_GT(std::fabs(x - dcm->points[(*side)[i - 1]].xyz[0]), margin - 1e-9);
                    EXPECT_GT(std::fabs(x - dcm->points[(*side)[i + 1]].xyz[0]), margin - 1e-9);
                }
}

INSTANTIATE_TEST_SUITE_P(Variants, thin_strip_test,
                         ::testing::Values(strip_case{true, false, 12.0, 17.0}, strip_case{false, false, 25.0, 33.0},
                                           strip_case{false, true, 7.0, 9.0}));

// Three 100 x 0.5 strips stacked in z = 0, strip k on y in [0.5 k, 0.5 k + 0.5]:
// horizontal edge 100 + j at y = 0.5 j (from point 1 + j at x = 0 to point
// 11 + j at x = 100), shared by the strips below and above it.
void stacked_strips(run_test *t)
{
    t->new_cad();
    for (int32_t k = 0; k < 3; ++k) {
        const double y0 = 0.5 * k, y1 = y0 + 0.5;
        ASSERT_TRUE(add_face(t->cad, k + 1,
                             {{100 + k, 1 + k, 11 + k, {0.0, y0, 100.0, y0}},
                              {300 + k, 11 + k, 12 + k, {100.0, y0, 100.0, y1}},
                              {101 + k, 12 + k, 2 + k, {100.0, y1, 0.0, y1}, -1},
                              {200 + k, 2 + k, 1 + k, {0.0, y1, 0.0, y0}}}));
    }
}

// What a line mesher run made, to compare runs on different thread counts:
// every point's parameter, (u, v) and coordinates, and per-face counts.
// The numbers too: every point's vertex and face vertex, every chain's
// points with its segments' pool entries and group numbers, the masters, and
// the counts and capacities of the arrays.
struct line_outcome {
    std::vector<double> coordinates;
    std::vector<int32_t> counts;
    std::vector<int32_t> numbers;
    int32_t splits = 0;
};

void add_points(const dcm_context *c, line_outcome *out)
{
    for (int32_t i = 0; i < c->point_count; ++i) {
        const dcm_point &p = c->points[i];
        out->coordinates.insert(out->coordinates.end(), {p.t, p.uv[0], p.uv[1], p.xyz[0], p.xyz[1], p.xyz[2]});
        out->numbers.insert(out->numbers.end(), {p.vertex, p.face_vertex});
    }
    out->numbers.insert(out->numbers.end(), {c->point_count, c->point_capacity, c->vertex_count, c->edge_group_count,
                                             c->edge_group_master_count, c->edge_group_master_capacity});
    for (int32_t f = 0; f < c->face_count; ++f) {
        const dcm_face &face = c->faces[f];
        out->numbers.insert(out->numbers.end(),
                            {face.segment_count, face.segment_capacity, face.uv_vertex_count, face.edit_count});
        for (int32_t e = 0; e < face.edge_count; ++e) {
            const dcm_face_edge &fe = face.edges[e];
            out->numbers.push_back(fe.point_count);
            for (const dcm_segment *s = fe.first_segment; s; s = s->next)
                out->numbers.insert(out->numbers.end(), {s->point_a, s->point_b, s->edge_index, s->group_number});
        }
    }
    for (int32_t k = 0; k < c->edge_group_master_count; ++k) {
        const dcm_segment *m = c->edge_group_masters[k];
        out->numbers.insert(out->numbers.end(), {m ? m->group_number : -1, m ? m->edge_index : -1});
    }
}

void expect_same_lines(const line_outcome &one, const line_outcome &many, const std::string &label)
{
    EXPECT_EQ(many.counts, one.counts) << label;
    EXPECT_EQ(many.numbers, one.numbers) << label;
    ASSERT_EQ(many.coordinates.size(), one.coordinates.size()) << label;
    EXPECT_EQ(std::memcmp(many.coordinates.data(), one.coordinates.data(), one.coordinates.size() * sizeof(double)), 0)
        << label;
}

// The stage gives the same points and counts when the faces are first
// probed on several threads.  Only the lowest strip has sides of different
// sizes: the points it puts on the edge it shares with the next strip make
// that one's points, and so on up.
TEST_F(run_test, ThinStripsGiveTheSameLinesOnAnyThreadCount)
{
    const double horizontal_sizes[4] = {25.0, 33.0, 33.0, 33.0};
    auto run = [&](int32_t threads) {
        line_outcome out;  // counts per face: split points, segments
        dcm_context *c = nv_new_record<dcm_context>();
        EXPECT_NE(c, nullptr);
        if (!c) return out;
        configure(c);
        c->thread_count = threads;
        c->optimize_thin_strips = 1;
        EXPECT_EQ(dcm_build(c), 0);
        for (int32_t f = 0; f < c->face_count; ++f)
            for (int32_t e = 0; e < c->faces[f].edge_count; ++e) {
                dcm_face_edge *fe = &c->faces[f].edges[e];
                const double h = fe->id < 200 ? horizontal_sizes[fe->id - 100] : 1.0;
                fe->flags |= DCM_EDGE_ACTIVE;
                EXPECT_EQ(dcm_integrate_face_edge(fe, constant_size, const_cast<double *>(&h)), 0);
            }
        EXPECT_EQ(dcm_discretize(c), 0);
        EXPECT_EQ(dcm_thin_strips(c), 0);
        add_points(c, &out);
        for (int32_t f = 0; f < c->face_count; ++f)
            out.counts.insert(out.counts.end(), {c->faces[f].thin_strip_split_point_count, c->faces[f].segment_count});
        dcm_free(c);
        norvane_free(c);
        return out;
    };
    stacked_strips(this);
    const line_outcome one = run(1);
    ASSERT_EQ(one.counts.size(), 6u);
    for (size_t f = 0; f < 3; ++f) EXPECT_GT(one.counts[2 * f], 0) << f;
    for (const int32_t threads : {2, 4}) expect_same_lines(one, run(threads), std::to_string(threads) + " threads");
}

// The thin-strip stage asks the interrupt along its probes also when they
// run on several threads: every DCM_INTERRUPT_PERIOD segments of every run,
// at places that do not depend on the threads, so that the free run asks as
// often on any thread count and a stop asked at any question ends the stage
// with -1, said once, without one more question.
TEST_F(run_test, ThinStripScansOnThreadsAskTheInterruptAndStopAtOnce)
{
    struct counter {
        int32_t calls = 0, stop_at = 0, after_stop = 0;
        static int ask(int32_t *stop, void *user_data)
        {
            auto *self = static_cast<counter *>(user_data);
            ++self->calls;
            if (self->stop_at && self->calls > self->stop_at) ++self->after_stop;
            *stop = self->calls == self->stop_at ? 1 : 0;
            return 0;
        }
    };
    std::recursive_mutex lock;
    int32_t segments = 0;
    auto run = [&](int32_t threads, counter *interrupt, line_outcome *out) {
        dcm_context *c = nv_new_record<dcm_context>();
        EXPECT_NE(c, nullptr);
        if (!c) return -100;
        configure(c);
        c->thread_count = threads;
        c->optimize_thin_strips = 1;
        EXPECT_EQ(dcm_build(c), 0);
        const double h = 0.05;
        for (int32_t f = 0; f < c->face_count; ++f)
            for (int32_t e = 0; e < c->faces[f].edge_count; ++e) {
                dcm_face_edge *fe = &c->faces[f].edges[e];
                fe->flags |= DCM_EDGE_ACTIVE;
                EXPECT_EQ(dcm_integrate_face_edge(fe, constant_size, const_cast<double *>(&h)), 0);
            }
        EXPECT_EQ(dcm_discretize(c), 0);
        segments = 0;
        for (int32_t f = 0; f < c->face_count; ++f) segments += c->faces[f].segment_count;
        if (interrupt) {
            c->interrupt_callback = counter::ask;
            c->interrupt_user_data = interrupt;
            c->interrupt_lock = &lock;
        }
        const int status = dcm_thin_strips(c);
        if (out) add_points(c, out);
        dcm_free(c);
        norvane_free(c);
        return status;
    };
    stacked_strips(this);
    line_outcome plain;
    ASSERT_EQ(run(1, nullptr, &plain), 0);
    for (const int32_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        counter free_run;
        line_outcome asked;
        ASSERT_EQ(run(threads, &free_run, &asked), 0);
        expect_same_lines(plain, asked, "with the interrupt");
        // Each segment probed once at least: the questions along the probes,
        // on the threads too.
        EXPECT_GE(free_run.calls, segments / DCM_INTERRUPT_PERIOD);
        for (int32_t at : {1, free_run.calls / 2, free_run.calls}) {
            SCOPED_TRACE("stop at question " + std::to_string(at));
            messages.clear();
            counter stopped;
            stopped.stop_at = at;
            EXPECT_EQ(run(threads, &stopped, nullptr), NORVANE_STATUS_ERROR);
            EXPECT_EQ(stopped.calls, at);
            EXPECT_EQ(stopped.after_stop, 0);
            int32_t said = 0;
            for (const std::string &m : messages) said += m == "Interruption initiated by the host\n";
            EXPECT_EQ(said, 1);
        }
    }
}

// Runs `step` on a context of two threads made by `prepare`, failing each
// allocation of the step in turn: the step fails with -5 or succeeds (then
// `check` looks at the result), and every block is freed.
template <class Prepare, class Step, class Check>
void expect_clean_failures_on_threads(Prepare prepare, Step step, Check check)
{
    bool failed = true;
    for (int64_t n = 1; failed; ++n) {
        const int64_t live = norvane_alloc_test_live_blocks();
        dcm_context *c = nv_new_record<dcm_context>();
        ASSERT_NE(c, nullptr);
        prepare(c);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = step(c);
        failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_EQ(status, failed ? NORVANE_STATUS_NOMEM : 0) << n;
        if (!failed) check(c, n);
        dcm_free(c);
        norvane_free(c);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
    }
}

// The discretization on several threads runs short of memory at every
// allocation in turn.
TEST_F(run_test, DiscretizationOnThreadsFailsCleanlyAtEveryAllocation)
{
    stacked_strips(this);
    expect_clean_failures_on_threads(
        [&](dcm_context *c) {
            configure(c);
            c->thread_count = 2;
            ASSERT_EQ(dcm_build(c), 0);
            const double h = 7.0;
            for (int32_t f = 0; f < c->face_count; ++f)
                for (int32_t e = 0; e < c->faces[f].edge_count; ++e) {
                    dcm_face_edge *fe = &c->faces[f].edges[e];
                    fe->flags |= DCM_EDGE_ACTIVE;
                    ASSERT_EQ(dcm_integrate_face_edge(fe, constant_size, const_cast<double *>(&h)), 0);
                }
        },
        dcm_discretize, [](dcm_context *c, int64_t n) { EXPECT_GT(c->faces[0].segment_count, 20) << n; });
}

// The build on several threads, whose faces get their own data on the
// threads first, runs short of memory at every allocation in turn; when it
// succeeds every face is built.
TEST_F(run_test, BuildOnThreadsFailsCleanlyAtEveryAllocation)
{
    stacked_strips(this);
    expect_clean_failures_on_threads(
        [&](dcm_context *c) {
            configure(c);
            c->thread_count = 2;
        },
        dcm_build,
        [](dcm_context *c, int64_t n) {
            ASSERT_EQ(c->face_count, 3) << n;
            for (int32_t f = 0; f < c->face_count; ++f) {
                EXPECT_EQ(c->faces[f].edge_count, 4) << n;
                EXPECT_GT(c->faces[f].uv_diagonal, 0.0) << n;
            }
        });
}

// Four faces in z = 0, 2 apart along x, sharing nothing: the first and the
// third are the unit square, the second and the fourth the face of
// arch_face, whose arch's chord cuts its spike.
norvane_cad *squares_and_arches(norvane_context *context)
{
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    for (int32_t k = 0; k < 4; ++k) {
        const double x = 2.0 * k;
        const int32_t e = 10 * k, v = 10 * k;
        std::vector<poly> edges;
        if (k % 2 == 0) {
            edges = {{e + 1, v + 1, v + 2, {x, 0.0, x + 1.0, 0.0}},
                     {e + 2, v + 2, v + 3, {x + 1.0, 0.0, x + 1.0, 1.0}},
                     {e + 3, v + 3, v + 4, {x + 1.0, 1.0, x, 1.0}},
                     {e + 4, v + 4, v + 1, {x, 1.0, x, 0.0}}};
        } else {
            edges = {{e + 1, v + 1, v + 2, {x, 0.0, x + 1.0, 0.0}},
                     {e + 2, v + 2, v + 3, {x + 1.0, 0.0, x + 1.0, 1.0}},
                     {e + 3, v + 3, v + 4, {x + 1.0, 1.0, x + 1.0, 3.0, x + 0.5, 3.2, x, 3.0, x, 1.0}},
                     {e + 4, v + 4, v + 5, {x, 1.0, x + 0.5, 2.0}},
                     {e + 5, v + 5, v + 1, {x + 0.5, 2.0, x, 0.0}}};
        }
        if (!add_face(cad, k + 1, edges)) return nullptr;
    }
    return cad;
}

// A whole default run (3D pass on), with one segment per edge to start from
// (h 0) or a constant size: the same points, counts and face flags on 1 and
// on several threads.  The arches have crossings to repair, the squares and
// the pins none.
TEST_F(run_test, RunsGiveTheSameLinesOnAnyThreadCount)
{
    struct line_case {
        const char *name;
        norvane_cad *(*build)(norvane_context *);
        double h;
    };
    const line_case cases[] = {
        {"squares and arches", squares_and_arches, 0.0},
        {"pin fin sink", [](norvane_context *c) { return nvtest::make_pin_fin_sink(c, 2); }, 0.0},
        {"pin fin sink", [](norvane_context *c) { return nvtest::make_pin_fin_sink(c, 2); }, 0.3},
    };
    auto run = [&](const line_case &k, int32_t threads) {
        line_outcome out;
        dcm_context *c = nv_new_record<dcm_context>();
        EXPECT_NE(c, nullptr);
        if (!c) return out;
        configure(c);
        c->thread_count = threads;
        c->optimize_thin_strips = 1;
        c->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
        EXPECT_EQ(dcm_build(c), 0);
        for (int32_t f = 0; f < c->face_count; ++f)
            for (int32_t e = 0; e < c->faces[f].edge_count; ++e) {
                dcm_face_edge *fe = &c->faces[f].edges[e];
                fe->flags |= DCM_EDGE_ACTIVE;
                if (k.h > 0.0) {
                    EXPECT_EQ(dcm_integrate_face_edge(fe, constant_size, const_cast<double *>(&k.h)), 0);
                }
            }
        EXPECT_EQ(dcm_run(c), 0);
        add_points(c, &out);
        out.counts = {c->thin_count, c->shift_count, c->vertex_count};
        for (int32_t f = 0; f < c->face_count; ++f) {
            const dcm_face &face = c->faces[f];
            out.counts.insert(out.counts.end(), {face.split_point_count, face.decim_point_count,
                                                 face.thin_strip_split_point_count, face.segment_count, face.flags});
            out.splits += face.split_point_count;
            out.coordinates.insert(out.coordinates.end(), {face.min_diff_to_backmap, face.max_diff_to_backmap});
        }
        dcm_free(c);
        norvane_free(c);
        return out;
    };
    int32_t splits = 0;
    for (const line_case &k : cases) {
        cad = k.build(context);
        ASSERT_NE(cad, nullptr) << k.name;
        const line_outcome one = run(k, 1);
        splits += one.splits;
        for (const int32_t threads : {2, 4})
            expect_same_lines(one, run(k, threads),
                              std::string(k.name) + " h " + std::to_string(k.h) + " on " + std::to_string(threads));
        norvane_cad_delete(cad);
        cad = nullptr;
    }
    EXPECT_GT(splits, 0);
}

TEST_F(run_test, ThinStripPassesStopAfterEleven)
{
    // Two facing sides whose every insertion produces a new looking point
    // facing a long segment: the stage must end by its pass limit.
    use(nvtest::make_thin_strip);
    ASSERT_EQ(dcm_classic_build(dcm), 0);
    size_edge(edge(0, 0), 50.0);
    size_edge(edge(0, 1), 1.0);
    size_edge(edge(0, 2), 100.0);
    size_edge(edge(0, 3), 1.0);
    ASSERT_EQ(dcm_classic_discretize(dcm), 0);
    ASSERT_EQ(dcm_classic_thin_strips(dcm), 0);
    // At most one point per probe end: bounded by 11 passes.
    EXPECT_LE(dcm->faces[0].thin_strip_split_point_count, 11 * 2 * (dcm->faces[0].segment_count + 1));
    EXPECT_GT(dcm->faces[0].thin_strip_split_point_count, 0);
}

TEST_F(run_test, ThinStripRefusesGivenDiscretizationsAndSkipsEmptyFaces)
{
    use(nvtest::make_thin_strip);
    ASSERT_EQ(dcm_build(dcm), 0);
    ASSERT_NE(norvane_cad_face_new(cad, 9, plane, nullptr), nullptr);
    size_edge(edge(0, 0), 25.0);
    size_edge(edge(0, 1), 1.0);
    size_edge(edge(0, 2), 33.0);
    size_edge(edge(0, 3), 1.0);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    const int32_t top = edge(0, 2)->point_count, bottom = edge(0, 0)->point_count;
    edge(0, 0)->required_point_count = bottom;
    edge(0, 2)->flags |= DCM_EDGE_GIVEN_DISCRETIZATION;
    ASSERT_EQ(dcm_thin_strips(dcm), 0);
    EXPECT_EQ(edge(0, 0)->point_count, bottom);
    EXPECT_EQ(edge(0, 2)->point_count, top);
    EXPECT_EQ(dcm->faces[0].thin_strip_split_point_count, 0);
}

TEST(line_intersection, ChoosesTheBetterConditionedParameter)
{
    const double R[2] = {0, -1}, Q[2] = {0, 1}, a[2] = {-1, 0}, b[2] = {1, 0};
    double X[2] = {9, 9};
    ASSERT_EQ(line_intersection_2d(R, Q, a, b, X), 1);
    EXPECT_NEAR(X[0], 0.0, 1e-15);
    EXPECT_NEAR(X[1], 0.0, 1e-15);
    const double far_a[2] = {-1, 3}, far_b[2] = {1, 3};
    EXPECT_EQ(line_intersection_2d(R, Q, far_a, far_b, X), 0);  // beyond Q
    const double par_a[2] = {1, -1}, par_b[2] = {1, 1};
    EXPECT_EQ(line_intersection_2d(R, Q, par_a, par_b, X), 0);  // parallel
}

// ---- Intersection classification ------------------------------------------------

// Face: A from V (0,0) to (1,0), C back over the top to (0.6, 0), B from
// (0.6, 0) to V, straight or curved.
void thin_angle_face(run_test *t, bool curved)
{
    t->new_cad();
    std::vector<double> b = curved ? std::vector<double>{0.6, 0.0, 0.3, 0.05, 0.0, 0.0}
                                   : std::vector<double>{0.6, 0.0, 0.0, 0.0};
    ASSERT_TRUE(add_face(t->cad, 1,
                         {{1, 1, 2, {0.0, 0.0, 1.0, 0.0}}, {2, 2, 3, {1.0, 0.0, 1.0, 1.0, 0.6, 0.0}}, {3, 3, 1, b}}));
    t->configure(t->dcm);
    t->build_single_segments();
}

TEST_F(run_test, ThinAngleAtAVertex)
{
    thin_angle_face(this, false);
    dcm_face *face = &dcm->faces[0];
    const double D = face->uv_diagonal, eps2 = (D * 1e-9) * (D * 1e-9);
    int32_t index = 7;
    EXPECT_EQ(dcm_segments_intersect(face, 0, 2, eps2, 1e-11, D * 1e-11, &index), 0);
    EXPECT_EQ(dcm->thin_count, 1);

    // Curved: the pair is type 4 and its remedy splits the curved edge.
    dcm_free(dcm);
    *dcm = dcm_context{};
    thin_angle_face(this, true);
    face = &dcm->faces[0];
    EXPECT_EQ(dcm_segments_intersect(face, 0, 2, eps2, 1e-11, D * 1e-11, &index), 4);
    EXPECT_EQ(index, -1);
    int32_t fixed = 0;
    ASSERT_EQ(dcm_fix_intersection(face, 0, 2, D * 1e-9, 4, index, &fixed), 0);
    EXPECT_GE(fixed, 1);
    EXPECT_EQ(edge(0, 2)->point_count, 3);
    EXPECT_EQ(edge(0, 0)->point_count, 2);  // straight: marked, never halved
}

// One edge folding back by 180 degrees at (1, 0), split into its two pieces.
void fold_face(run_test *t, bool curved)
{
    t->new_cad();
    std::vector<double> fold = curved ? std::vector<double>{0.0, 0.0, 0.5, 0.1, 1.0, 0.0, 0.75, -0.05, 0.5, 0.0}
                                      : std::vector<double>{0.0, 0.0, 1.0, 0.0, 0.5, 0.0};
    ASSERT_TRUE(add_face(t->cad, 1, {{1, 1, 2, fold}, {2, 2, 1, {0.5, 0.0, 0.25, 1.0, 0.0, 0.0}}}));
    t->configure(t->dcm);
    t->build_single_segments();
    dcm_face_edge *fe = t->edge(0, 0);
    dcm_segment *created = nullptr;
    const double at = fe->support_s_xyz[curved ? 2 : 1];
    ASSERT_EQ(dcm_split_group(fe->first_segment, at, &created), 0);
    ASSERT_NE(created, nullptr);
}

TEST_F(run_test, FoldOf180Degrees)
{
    fold_face(this, false);
    dcm_face *face = &dcm->faces[0];
    const double D = face->uv_diagonal, eps2 = (D * 1e-9) * (D * 1e-9);
    const int32_t second = face->segment_count - 1;
    int32_t index = 0;
    EXPECT_EQ(dcm_segments_intersect(face, 0, second, eps2, 1e-11, D * 1e-11, &index), 0);
    EXPECT_EQ(dcm->thin_count, 1);

    dcm_free(dcm);
    *dcm = dcm_context{};
    fold_face(this, true);
    face = &dcm->faces[0];
    EXPECT_EQ(dcm_segments_intersect(face, 0, face->segment_count - 1, eps2, 1e-11, D * 1e-11, &index), 3);
    const int32_t points = edge(0, 0)->point_count;
    int32_t fixed = 0;
    ASSERT_EQ(dcm_fix_intersection(face, 0, face->segment_count - 1, D * 1e-9, 3, index, &fixed), 0);
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(edge(0, 0)->point_count, points + 2);
    EXPECT_EQ(face->split_point_count, 2);
}

TEST_F(run_test, DoubleEdgeIsTypeOneAndBothAreHalved)
{
    new_cad();
    ASSERT_TRUE(add_face(cad, 1, {{1, 1, 2, arc(0.5, 0.0, 0.5, M_PI, 2.0 * M_PI, 16)}, {2, 2, 1, arc(0.5, 0.0, 0.5, 0.0, M_PI, 16)}}));
    configure(dcm);
    build_single_segments();
    dcm_face *face = &dcm->faces[0];
    int32_t index = 0;
    EXPECT_EQ(dcm_segments_intersect(face, 0, 1, 0.0, 1e-11, 1e-11, &index), 1);
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_GT(edge(0, 0)->point_count, 2);
    EXPECT_GT(edge(0, 1)->point_count, 2);
    EXPECT_EQ(uv_crossings(dcm, face), 0);
    EXPECT_FALSE(face->flags & DCM_FACE_REMAINING_INTERSECTION);
}

// A square with an arch on top and a spike that rises above the arch's
// chord: edge 3 (the arch) cuts edge 5 with its single chord.
void arch_face(run_test *t)
{
    t->new_cad();
    const std::vector<double> archway = {1.0, 1.0, 1.0, 3.0, 0.5, 3.2, 0.0, 3.0, 0.0, 1.0};
    ASSERT_TRUE(add_face(t->cad, 1,
                         {{1, 1, 2, {0.0, 0.0, 1.0, 0.0}},
                          {2, 2, 3, {1.0, 0.0, 1.0, 1.0}},
                          {3, 3, 4, archway},
                          {4, 4, 5, {0.0, 1.0, 0.5, 2.0}},
                          {5, 5, 1, {0.5, 2.0, 0.0, 0.0}}}));
    t->configure(t->dcm);
    t->build_single_segments();
}

TEST_F(run_test, CurvedEdgeWhoseChordCutsANeighbourIsRepaired)
{
    arch_face(this);
    dcm_face *face = &dcm->faces[0];
    ASSERT_GT(uv_crossings(dcm, face), 0);
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_EQ(uv_crossings(dcm, face), 0);
    EXPECT_GT(edge(0, 2)->point_count, 2);
    EXPECT_EQ(edge(0, 4)->point_count, 2);  // the straight spike keeps its chord
    EXPECT_GT(face->split_point_count, 0);
    EXPECT_FALSE(face->flags & DCM_FACE_REMAINING_INTERSECTION);
}

TEST_F(run_test, GivenDiscretizationIsNeverHalvedAndTheCrossingIsFlagged)
{
    arch_face(this);
    edge(0, 2)->flags |= DCM_EDGE_GIVEN_DISCRETIZATION;
    dcm->valid = 1;
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_EQ(edge(0, 2)->point_count, 2);
    EXPECT_TRUE(dcm->faces[0].flags & DCM_FACE_REMAINING_INTERSECTION);
    ASSERT_EQ(dcm_run_lines(dcm), 0);
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.face_with_remaining_intersection = 1\n"));
}

TEST_F(run_test, SnappedEndWithALargeGapIsMarkedInsteadOfHalved)
{
    arch_face(this);
    dcm_segment *s = edge(0, 2)->first_segment;
    dcm->points[s->point_b].twin_gap = 100.0 * s->length;
    int32_t counter = 0;
    ASSERT_EQ(dcm_halve_segment(&dcm->faces[0], s->edge_index, &counter), 0);
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(s->flags & DCM_SEGMENT_NO_SPLIT);
}

// ---- 3D pass ---------------------------------------------------------------------

// Face 1: the unit square in z = 0.  Face 2 in the plane y = 0.5: an arch
// from (0.9, 0.5, 0) to (1.1, 0.5, 0) over face 1's right edge and a higher
// arch back; each chord of face 2 passes through face 1's edge x = 1.
double kPlaneY = 0.5;

void crossing_model(run_test *t)
{
    t->new_cad();
    ASSERT_TRUE(add_face(t->cad, 1,
                         {{1, 1, 2, {0.0, 0.0, 1.0, 0.0}},
                          {2, 2, 3, {1.0, 0.0, 1.0, 1.0}},
                          {3, 3, 4, {1.0, 1.0, 0.0, 1.0}},
                          {4, 4, 1, {0.0, 1.0, 0.0, 0.0}}}));
    ASSERT_TRUE(add_face(t->cad, 2,
                         {{5, 5, 6, arc(1.0, 0.0, 0.1, M_PI, 2.0 * M_PI, 12)},
                          {6, 6, 5, arc(1.0, 0.0, 0.1, 0.0, M_PI, 12)}},
                         &kPlaneY));
    t->configure(t->dcm);
    t->build_single_segments();
}

int space_crossings(const dcm_context *c)
{
    int n = 0;
    const dcm_face &a = c->faces[0], &b = c->faces[1];
    for (int32_t i = 0; i < a.segment_count; ++i)
        for (int32_t j = 0; j < b.segment_count; ++j) {
            const dcm_segment *s = a.segments[i], *t = b.segments[j];
            if ((s->flags | t->flags) & DCM_SEGMENT_REMOVED) continue;
            n += segments_cross_3d(c, s, t);
        }
    return n;
}

TEST_F(run_test, SurfacePassSeparatesFacesThatCrossInSpace)
{
    crossing_model(this);
    ASSERT_GT(space_crossings(dcm), 0);
    ASSERT_EQ(dcm_remove_surface_intersections(dcm), 0);
    EXPECT_NE(dcm->intersection_work, nullptr);
    EXPECT_EQ(space_crossings(dcm), 0);
    EXPECT_EQ(edge(0, 1)->point_count, 2);  // the straight edge is left alone
    EXPECT_GT(edge(1, 0)->point_count, 2);
    // Halvings of the 3D pass count nowhere.
    EXPECT_EQ(dcm->faces[1].split_point_count, 0);
    EXPECT_FALSE(dcm->faces[0].flags & DCM_FACE_REMAINING_INTERSECTION);
    EXPECT_FALSE(dcm->faces[1].flags & DCM_FACE_REMAINING_INTERSECTION);
}

TEST_F(run_test, SurfacePassHalvesNothingBelowTheMinimalSizeAndFlagsWhatStillCrosses)
{
    // The arches are 0.31 long: halves of 0.16, quarters of 0.08.
    for (const double min_size : {0.2, 0.05}) {
        SCOPED_TRACE(min_size);
        dcm_free(dcm);
        std::memset(dcm, 0, sizeof *dcm);
        crossing_model(this);
        dcm->min_size = min_size;
        ASSERT_EQ(dcm_remove_surface_intersections(dcm), 0);
        const bool separated = min_size < 0.1;
        EXPECT_EQ(space_crossings(dcm) == 0, separated);
        for (int32_t e = 0; e < 2; ++e) {
            if (!separated) {
                EXPECT_EQ(edge(1, e)->point_count, 2);
            }
            for (const dcm_segment *s = edge(1, e)->first_segment; s; s = s->next) EXPECT_GE(s->length, min_size);
        }
        for (int32_t f = 0; f < 2; ++f) EXPECT_EQ((dcm->faces[f].flags & DCM_FACE_REMAINING_INTERSECTION) != 0, !separated);
    }
}

// Pairs of live segments of two face edges (face, edge index) whose chords
// meet in space, by contact.
struct contacts {
    int crossing = 0, touching = 0;
    int supports_meeting = 0, sharing_a_curve = 0;  // among the crossing pairs
};

contacts contacts_between(const dcm_face_edge *p, const dcm_face_edge *q)
{
    contacts n;
    for (const dcm_segment *a = p->first_segment; a; a = a->next)
        for (const dcm_segment *b = q->first_segment; b; b = b->next) {
            const dcm_context *c = p->face->context;
            const dcm_contact contact = dcm_chord_contact_3d(c->points[a->point_a].xyz, c->points[a->point_b].xyz,
                                                             c->points[b->point_a].xyz, c->points[b->point_b].xyz);
            EXPECT_EQ(segments_cross_3d(c, a, b), contact == DCM_CONTACT_CROSS ? 1 : 0);
            n.touching += contact == DCM_CONTACT_TOUCH;
            if (contact != DCM_CONTACT_CROSS) continue;
            ++n.crossing;
            n.supports_meeting += dcm_supports_meet(a, b);
            n.sharing_a_curve += dcm_segments_share_curve(a, b);
        }
    return n;
}

// The line mesh at size 0.1 of a model whose curved edges carry `density`
// support vertices, on a fresh context.
void size_model(run_test *t, nvtest::model_builder builder, int32_t density)
{
    dcm_free(t->dcm);
    norvane_free(t->dcm);
    t->dcm = nv_new_record<dcm_context>();
    ASSERT_NE(t->dcm, nullptr);
    nvtest::model_options options;
    options.curve_support_count = density;
    t->cad = builder(t->context, options);
    ASSERT_NE(t->cad, nullptr);
    t->configure(t->dcm);
    ASSERT_EQ(dcm_build(t->dcm), 0);
    t->sizes(0.1);
    ASSERT_EQ(dcm_discretize(t->dcm), 0);
}

// Point counts of every face edge.
std::vector<int32_t> point_counts(const dcm_context *c)
{
    std::vector<int32_t> counts;
    for (int32_t f = 0; f < c->face_count; ++f)
        for (int32_t e = 0; e < c->faces[f].edge_count; ++e) counts.push_back(c->faces[f].edges[e].point_count);
    return counts;
}

TEST_F(run_test, OneCurveGivenTwiceIsOneChordRunBothWays)
{
    // Single chords: face 1's top arc (edge 3) and face 2's bottom arc (edge
    // 8) are one chord run both ways.
    use(nvtest::make_unsewn_patches);
    build_single_segments();
    const contacts whole = contacts_between(edge(0, 2), edge(1, 0));
    EXPECT_EQ(whole.crossing, 1);
    EXPECT_EQ(whole.supports_meeting, 1);
    EXPECT_EQ(whole.sharing_a_curve, 1);
}

// Two face edges of a model meshed at 0.1 with four support densities: how
// their segments meet, and what the 3D pass does about it.
struct meeting_case {
    const char *what;
    nvtest::model_builder build;
    int32_t face_a, edge_a, face_b, edge_b;  // 0-based positions
    bool crossing;                           // some pair crosses (at some density)
    bool shared_curve;                       // the crossing pairs lie on one curve
    std::vector<int32_t> flagged;            // faces left crossing (0-based)
};

TEST_F(run_test, SurfacePassLeavesTouchingAndSharedCurvesAloneAndFlagsRealCrossings)
{
    const meeting_case cases[] = {
        // Face 1's top arc (edge 3) and face 2's bottom arc (edge 8): the two
        // polylines cross between their points and touch at the corners.
        {"one curve given twice", nvtest::make_unsewn_patches, 0, 2, 1, 0, true, true, {}},
        // The arc touches the other face's straight edges at the corners.
        {"a corner", nvtest::make_unsewn_patches, 0, 2, 1, 1, false, false, {}},
        // The pin's bottom circle (face 9) and the box's top edge 8 (the
        // third edge of face 2, the side x = 2).
        {"a touch", nvtest::make_pin_touching_box_edge, 8, 0, 1, 2, false, false, {}},
        // The box's side x = 2 and top, the pin's side and bottom.
        {"a real crossing", nvtest::make_pin_over_box_edge, 8, 0, 1, 2, true, false, {1, 5, 6, 8}},
    };
    for (const meeting_case &c : cases) {
        int crossing = 0, touching = 0;
        for (int32_t density : {5, 20, 64, 316}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(density));
            size_model(this, c.build, density);
            const contacts n = contacts_between(edge(c.face_a, c.edge_a), edge(c.face_b, c.edge_b));
            crossing += n.crossing;
            touching += n.touching;
            EXPECT_EQ(n.supports_meeting, n.crossing);
            EXPECT_EQ(n.sharing_a_curve, c.shared_curve ? n.crossing : 0);
            const std::vector<int32_t> before = point_counts(dcm);
            ASSERT_EQ(dcm_remove_surface_intersections(dcm), 0);
            EXPECT_EQ(point_counts(dcm), before);
            std::vector<int32_t> flagged;
            for (int32_t f = 0; f < dcm->face_count; ++f)
                if (dcm->faces[f].flags & DCM_FACE_REMAINING_INTERSECTION) flagged.push_back(f);
            EXPECT_EQ(flagged, c.flagged);
        }
        EXPECT_EQ(crossing > 0, c.crossing) << c.what;
        EXPECT_EQ(touching > 0, !c.crossing || c.shared_curve) << c.what;
    }
}

// The 3D pass halves the same segments and flags the same faces when its
// masters are first looked at dry on several threads: faces that cross in
// space, a pin over a box edge at several support densities, a curve given
// twice.
TEST_F(run_test, SurfacePassGivesTheSameLinesOnAnyThreadCount)
{
    struct surface_case {
        const char *what;
        nvtest::model_builder build;  // null: the crossing arches
        int32_t density;
    };
    const surface_case cases[] = {
        {"crossing arches", nullptr, 0},
        {"pin over a box edge", nvtest::make_pin_over_box_edge, 5},
        {"pin over a box edge", nvtest::make_pin_over_box_edge, 316},
        {"one curve given twice", nvtest::make_unsewn_patches, 20},
    };
    for (const surface_case &k : cases) {
        line_outcome outcomes[2];
        const int32_t threads[2] = {1, 4};
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(k.what) + " on " + std::to_string(threads[run]));
            if (k.build) {
                size_model(this, k.build, k.density);
            } else {
                dcm_free(dcm);
                std::memset(dcm, 0, sizeof *dcm);
                crossing_model(this);
            }
            dcm->thread_count = threads[run];
            ASSERT_EQ(dcm_remove_surface_intersections(dcm), 0);
            add_points(dcm, &outcomes[run]);
            for (int32_t f = 0; f < dcm->face_count; ++f) outcomes[run].counts.push_back(dcm->faces[f].flags);
        }
        expect_same_lines(outcomes[0], outcomes[1], k.what);
    }
}

TEST_F(run_test, ChordsThatCrossWhereTheirCurvesDoNotHaveSupportsApart)
{
    crossing_model(this);
    const contacts n = contacts_between(edge(0, 1), edge(1, 0));
    EXPECT_GT(n.crossing, 0);
    EXPECT_EQ(n.supports_meeting, 0);
    EXPECT_EQ(n.sharing_a_curve, 0);
}

TEST_F(run_test, SurfacePassRunsOnlyOnTheFinalRunWhenAsked)
{
    crossing_model(this);
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_EQ(dcm->intersection_work, nullptr);
    dcm->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
    dcm->options &= ~DCM_FINAL_RUN;
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_EQ(dcm->intersection_work, nullptr);
    dcm->options |= DCM_FINAL_RUN;
    ASSERT_EQ(dcm_remove_intersections(dcm), 0);
    EXPECT_NE(dcm->intersection_work, nullptr);
    EXPECT_EQ(space_crossings(dcm), 0);
}

TEST_F(run_test, SurfacePassOnAPlanarModel)
{
    // Zero extent along z: the grid has one cell there.
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.25);
    dcm->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
    dcm->verbose = 20;
    ASSERT_EQ(dcm_run(dcm), 0);
    ASSERT_NE(dcm->intersection_work, nullptr);
    EXPECT_EQ(dcm->intersection_work->nz, 1);
    EXPECT_TRUE(has("iter : 1\n"));
}

TEST(segments_cross_3d, CrossingSkewAndCollinear)
{
    // Built on a context with two wires' worth of points by hand.
    dcm_context c = {};
    dcm_point points[8] = {};
    const double xyz[8][3] = {{0, 0, 0}, {2, 0, 0}, {1, -1, 0}, {1, 1, 0}, {1, -1, 1}, {1, 1, 1}, {1, 0, 0}, {3, 0, 0}};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 3; ++k) points[i].xyz[k] = xyz[i][k];
    c.points = points;
    dcm_wire w = {};
    w.context = &c;
    dcm_segment a = {}, b = {}, skew = {}, along = {};
    for (dcm_segment *s : {&a, &b, &skew, &along}) s->wire = &w;
    a.point_a = 0, a.point_b = 1;
    b.point_a = 2, b.point_b = 3;
    skew.point_a = 4, skew.point_b = 5;
    along.point_a = 6, along.point_b = 7;
    EXPECT_EQ(segments_cross_3d(&c, &a, &b), 1);
    EXPECT_EQ(segments_cross_3d(&c, &a, &skew), 0);
    EXPECT_EQ(segments_cross_3d(&c, &a, &along), 1);  // overlapping collinear chords
}

TEST(chord_contact, TellsACrossingFromATouch)
{
    const struct {
        const char *what;
        double a0[3], a1[3], b0[3], b1[3];
        dcm_contact contact;
    } cases[] = {
        {"across both", {0, 0, 0}, {2, 0, 0}, {1, -1, 0}, {1, 1, 0}, DCM_CONTACT_CROSS},
        {"skew", {0, 0, 0}, {2, 0, 0}, {1, -1, 1}, {1, 1, 1}, DCM_CONTACT_APART},
        {"overlapping along one line", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {3, 0, 0}, DCM_CONTACT_CROSS},
        {"end to end along one line", {0, 0, 0}, {2, 0, 0}, {2, 0, 0}, {3, 0, 0}, DCM_CONTACT_TOUCH},
        {"apart along one line", {0, 0, 0}, {2, 0, 0}, {2.5, 0, 0}, {3, 0, 0}, DCM_CONTACT_APART},
        {"a common end", {0, 0, 0}, {2, 0, 0}, {0, 0, 0}, {1, 1, 0}, DCM_CONTACT_TOUCH},
        {"an end inside the other", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 1, 1}, DCM_CONTACT_TOUCH},
        {"an end short of the other", {0, 0, 0}, {2, 0, 0}, {1, 1e-3, 0}, {1, 1, 0}, DCM_CONTACT_APART},
        {"parallel in one plane", {0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1, 0}, DCM_CONTACT_APART},
        {"across both, far from the origin", {100, 100, 7}, {100.2, 100.1, 7.1}, {100.1, 100.1, 7}, {100.1, 100, 7.1},
         DCM_CONTACT_CROSS},
        {"a common end, far from the origin", {100, 100, 7}, {100.2, 100.1, 7.1}, {100, 100, 7}, {100, 100.1, 7.1},
         DCM_CONTACT_TOUCH},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dcm_chord_contact_3d(c.a0, c.a1, c.b0, c.b1), c.contact) << c.what;
        EXPECT_EQ(dcm_chord_contact_3d(c.b0, c.b1, c.a0, c.a1), c.contact) << c.what << ", swapped";
        EXPECT_EQ(dcm_chord_contact_3d(c.a1, c.a0, c.b1, c.b0), c.contact) << c.what << ", reversed";
    }
}

// ---- Runs, statistics, dumps -------------------------------------------------------

TEST_F(run_test, ValidLinesOfTheDefaultRun)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.25);
    dcm->valid = 1;
    dcm->verbose = 100;
    ASSERT_EQ(dcm_run(dcm), 0);
    EXPECT_TRUE(dcm->options & DCM_RUN_DONE);
    // The face lines open with the face number; their keys keep "%s.".
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.%s.face.number = 1\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.%s.ac_point.count = 16\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.%s.min_diff_to_backmap = inf\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.%s.average_diff_to_backmap = 0.000000e+00\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.max_split.count = 0\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.max_split.face.number = 1\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.shift.count = 0\n"));
    EXPECT_TRUE(has("VALID.Tavor.dcm.1.thin.count = 0\n"));
    const size_t first_context_line = [&] {
        for (size_t i = 0; i < messages.size(); ++i)
            if (messages[i].rfind("VALID.Tavor.dcm.1.max_strip_split.count", 0) == 0) return i;
        return messages.size();
    }();
    EXPECT_EQ(first_context_line, 9u);  // nine face lines first

    // Below verbosity 100 the face lines are left out.
    messages.clear();
    dcm->verbose = 99;
    ASSERT_EQ(dcm_statistics(dcm), 0);
    EXPECT_EQ(messages.size(), 10u);
}

TEST_F(run_test, BackmapRatiosOfAFace)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.5);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    dcm_face *face = &dcm->faces[0];
    for (int32_t i = 0; i < face->segment_count; ++i) face->segments[i]->backmap_value = 0.25;
    face->segments[0]->backmap_value = 0.0625;
    ASSERT_EQ(dcm_face_statistics(face), 0);
    EXPECT_NEAR(face->min_diff_to_backmap, 1.0, 1e-12);
    EXPECT_NEAR(face->max_diff_to_backmap, 4.0, 1e-12);
}

// The statistics of several faces, measured on several threads, give the
// lines and extremes of one thread, in the same order.
TEST_F(run_test, StatisticsLinesAreTheSameOnAnyThreadCount)
{
    stacked_strips(this);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(9.0);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    for (int32_t f = 0; f < dcm->face_count; ++f)
        for (int32_t i = 0; i < dcm->faces[f].segment_count; ++i)
            dcm->faces[f].segments[i]->backmap_value = 1.0 + 0.5 * f + 0.01 * i;
    dcm->valid = 1;
    dcm->verbose = 100;
    std::vector<std::string> one;
    for (const int32_t threads : {1, 2, 4}) {
        messages.clear();
        dcm->thread_count = threads;
        ASSERT_EQ(dcm_statistics(dcm), 0);
        if (threads == 1) {
            one = messages;
            EXPECT_EQ(one.size(), 9u * dcm->face_count + 10u);
            EXPECT_TRUE(has("VALID.Tavor.dcm.1.max_diff_to_backmap.face.number = 1\n"));
        } else {
            EXPECT_EQ(messages, one) << threads;
        }
    }
}

TEST_F(run_test, FullQuadrangleRunGivesEvenSegmentCounts)
{
    std::snprintf(element_type, sizeof element_type, "q1.1");
    use(nvtest::make_l_shape);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.3);
    ASSERT_EQ(dcm_run(dcm), 0);
    for (int32_t e = 0; e < dcm->faces[0].edge_count; ++e) EXPECT_EQ((edge(0, e)->point_count - 1) % 2, 0) << e;
}

// The sphere's poles are degenerated edges (one point in space, a side of
// the face's uv domain) of one segment: for full quadrangles each gets a
// second one, its new point at the pole with the pole's vertex number and in
// the middle of the side in uv; the other edges keep their even counts.
TEST_F(run_test, FullQuadrangleRunSplitsADegeneratedEdgeInTheMiddleOfItsUvSide)
{
    std::snprintf(element_type, sizeof element_type, "q1.1");
    use(nvtest::make_sphere);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.3);
    ASSERT_EQ(dcm_run(dcm), 0);
    int32_t degenerated = 0;
    for (int32_t e = 0; e < dcm->faces[0].edge_count; ++e) {
        const dcm_face_edge *fe = edge(0, e);
        EXPECT_EQ((fe->point_count - 1) % 2, 0) << e;
        if (!(fe->flags & DCM_EDGE_DEGENERATE)) continue;
        ++degenerated;
        ASSERT_EQ(fe->point_count, 3) << e;
        const dcm_segment *first = fe->first_segment;
        ASSERT_NE(first->next, nullptr);
        const dcm_point &a = dcm->points[first->point_a], &m = dcm->points[first->point_b];
        const dcm_point &b = dcm->points[first->next->point_b];
        EXPECT_EQ(m.vertex, a.vertex);
        EXPECT_EQ(b.vertex, a.vertex);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.xyz[c], a.xyz[c]);
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(m.uv[c], 0.5 * (a.uv[c] + b.uv[c]), 1e-12);
        EXPECT_NE(m.face_vertex, a.face_vertex);
        EXPECT_NE(m.face_vertex, b.face_vertex);
    }
    EXPECT_EQ(degenerated, 2);
}

TEST_F(run_test, FacePointRefinementKeepsTheBoundaryValid)
{
    use(nvtest::make_square_with_points);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.5);
    ASSERT_EQ(dcm_run(dcm), 0);
    EXPECT_EQ(uv_crossings(dcm, &dcm->faces[0]), 0);
}

// A disk of two half-circle edges, each a single chord (the diameter), with
// a CAD point between each chord and its arc.
void disk_with_points(run_test *t)
{
    t->new_cad();
    ASSERT_TRUE(add_face(t->cad, 1,
                         {{1, 1, 2, arc(0.5, 0.0, 0.5, M_PI, 2.0 * M_PI, 16)},
                          {2, 2, 1, arc(0.5, 0.0, 0.5, 0.0, M_PI, 16)}}));
    norvane_cad_face *face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(t->cad, 1, &face), 0);
    const double inside[2][2] = {{0.5, -0.2}, {0.5, 0.2}};
    for (int k = 0; k < 2; ++k) ASSERT_NE(norvane_cad_point_new(face, 5 + k, inside[k]), nullptr);
    t->configure(t->dcm);
    t->build_single_segments();
}

TEST_F(run_test, FacePointRefinementLeavesFixedEdgesAlone)
{
    // Edge 0 free, with a given discretization, or with a required point count.
    for (int fixed = 0; fixed < 3; ++fixed) {
        if (fixed > 0) {
            dcm_free(dcm);
            *dcm = dcm_context{};
        }
        disk_with_points(this);
        if (fixed == 1) edge(0, 0)->flags |= DCM_EDGE_GIVEN_DISCRETIZATION;
        if (fixed == 2) edge(0, 0)->required_point_count = 2;
        ASSERT_EQ(dcm_refine_at_face_points(dcm), 0);
        if (fixed == 0)
            EXPECT_GT(edge(0, 0)->point_count, 2);
        else
            EXPECT_EQ(edge(0, 0)->point_count, 2) << fixed;
        EXPECT_GT(edge(0, 1)->point_count, 2) << fixed;  // the free edge is refined
    }
}

TEST_F(run_test, ClassicRunsUnifyOnceAndCarryWireSizes)
{
    use(nvtest::make_wires);
    ASSERT_EQ(dcm_classic_build(dcm), 0);
    // Sizes per support vertex before the first run.
    for (int32_t j = 0; j < dcm->wire_count; ++j) {
        dcm_wire *w = &dcm->wires[j];
        w->sizes = static_cast<double *>(norvane_calloc(static_cast<size_t>(w->support_count), sizeof(double)));
        ASSERT_NE(w->sizes, nullptr);
        for (int32_t i = 0; i < w->support_count; ++i) w->sizes[i] = 0.2;
        w->size_count = w->support_count;
    }
    ASSERT_EQ(dcm_classic_run(dcm), 0);
    EXPECT_TRUE(dcm->options & DCM_RUN_DONE);
    const dcm_wire &w = dcm->wires[0];
    ASSERT_EQ(w.size_count, w.point_count);
    EXPECT_GT(w.point_count, 5);
    EXPECT_EQ(w.point_s_xyz[0], 0.0);
    EXPECT_EQ(w.segment_lengths[0], 0.0);
    for (int32_t i = 1; i < w.point_count; ++i) EXPECT_GT(w.point_s_xyz[i], w.point_s_xyz[i - 1]);
    // Run 2: the integrals come from the chain points of run 1.
    for (int32_t j = 0; j < dcm->wire_count; ++j)
        for (int32_t i = 0; i < dcm->wires[j].size_count; ++i) dcm->wires[j].sizes[i] = 0.1;
    const int32_t points = w.point_count;
    ASSERT_EQ(dcm_classic_build(dcm), 0);  // the classic path rebuilds before each run
    ASSERT_EQ(dcm_classic_run(dcm), 0);
    EXPECT_EQ(dcm->run, 2);
    EXPECT_GT(dcm->wires[0].point_count, points);
}

TEST_F(run_test, UnificationScalesTheShorterUse)
{
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    // Stretch one use of the shared edge 2 by hand.
    dcm_face_edge *shared = nullptr;
    for (int32_t e = 0; e < dcm->faces[1].edge_count; ++e)
        if (edge(1, e)->id == 2) shared = edge(1, e);
    ASSERT_NE(shared, nullptr);
    for (int32_t k = 1; k < shared->support_count; ++k) shared->support_s_xyz[k] *= 0.5;
    ASSERT_EQ(dcm_unify_edge_lengths(dcm), 0);
    EXPECT_NEAR(shared->length_scale, 0.5, 1e-12);
    EXPECT_NEAR(shared->support_s_xyz[shared->support_count - 1], 1.0, 1e-12);
    EXPECT_NEAR(shared->first_segment->length, 1.0, 1e-12);
    EXPECT_EQ(edge(0, 1)->length_scale, 1.0);
    EXPECT_TRUE(shared->flags & DCM_EDGE_LENGTH_UNIFIED);
}

TEST_F(run_test, DebugRunWritesTheThreeStagesAndBoundsTheNames)
{
    nvtest::temp_dir dir;
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.25);
    dcm->debug = 1;
    dcm->optimize_thin_strips = 1;
    std::snprintf(dcm->debug_directory, sizeof dcm->debug_directory, "%s", dir.path.c_str());
    ASSERT_EQ(dcm_run(dcm), 0);
    for (const char *stage : {"ggg", "opt", "test"})
        for (const char *kind : {"xyz", "uv"})
            for (int f : {1, 2}) {
                char name[64];
                std::snprintf(name, sizeof name, "%s.%s.%05i.mesh", stage, kind, f);
                const std::string text = nvtest::read_file(dir.file(name));
                EXPECT_NE(text.find("Edges"), std::string::npos) << name;
            }

    // A wire dump, and a prefix too long for a file name: an error.
    dcm_free(dcm);
    *dcm = dcm_context{};
    use(nvtest::make_wires);
    ASSERT_EQ(dcm_build(dcm), 0);
    sizes(0.25);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    ASSERT_EQ(dcm_dump(dcm, (dir.path + "/ggg").c_str()), 0);
    EXPECT_NE(nvtest::read_file(dir.file("ggg.wire.xyz.00001.mesh")).find("Edges"), std::string::npos);
    const std::string long_prefix = dir.path + "/" + std::string(400, 'x');
    EXPECT_EQ(dcm_dump(dcm, long_prefix.c_str()), -1);
    EXPECT_EQ(dcm_run(nullptr), -1);
    EXPECT_EQ(dcm_classic_run(nullptr), -1);
}

// ---- Memory exhaustion -------------------------------------------------------------

TEST_F(run_test, EveryAllocationFailureOfARunIsReportedWithoutLeaks)
{
    crossing_model(this);
    const double h = 0.3;
    nvtest::temp_dir dir;
    // The default run (debug dumps, increased thin strips, two threads) and
    // the classic run.
    for (const bool classic : {false, true}) {
        int64_t runs = nvtest::for_each_allocation_failure([&]() {
            const int64_t live = norvane_alloc_test_live_blocks();
            dcm_context *c = nv_new_record<dcm_context>();
            if (!c) return false;
            configure(c);
            c->message_callback = nullptr;
            c->valid = 1;
            c->debug = classic ? 0 : 1;
            c->optimize_thin_strips = 1;
            c->increase_thin_strips_optimization = classic ? 0 : 1;
            c->thread_count = classic ? 0 : 2;  // the default run with its dry sweeps first
            c->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
            std::snprintf(c->debug_directory, sizeof c->debug_directory, "%s", dir.path.c_str());
            int status = classic ? dcm_classic_build(c) : dcm_build(c);
            for (int32_t f = 0; status == 0 && f < c->face_count; ++f)
                for (int32_t e = 0; status == 0 && e < c->faces[f].edge_count; ++e) {
                    c->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
                    status = dcm_integrate_face_edge(&c->faces[f].edges[e], constant_size, const_cast<double *>(&h));
                }
            if (status == 0) status = classic ? dcm_classic_run(c) : dcm_run(c);
            EXPECT_TRUE(status == 0 || status == -5) << status;
            dcm_free(c);
            norvane_free(c);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return status == 0;
        });
        EXPECT_GT(runs, 10) << classic;
    }
}

}  // namespace
