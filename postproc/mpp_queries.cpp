// Queries on the live mesh of the post-processing context, the visit
// stamps, two small determinants and the post-processor's messages.
#include <cstdarg>
#include <cstdio>

#include "common/parallel.h"
#include "norvane/alloc.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_internal.h"

using mpp_detail::any_value;

namespace {

// The size of the text buffer of a report message: 256 characters and the
// terminator.
constexpr size_t MPP_TEXT_MAX = 257;

const char *const no_memory_text = "Unable to allocate memmory for message output !\n";
const char *const no_memory_info_text = "Unable to allocate memmory for info message output !\n";


// The live edge joining the pair (either order) that `accept` takes, else 0.
template <class F>
uint32_t find_edge(mpp_context *ctx, const uint32_t pair[2], F &&accept)
{
    uint32_t found = 0;
    any_value(ctx->vertex_edges, static_cast<int32_t>(pair[0]), [&](int32_t id) {
        const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        const bool joins = (e.vertices[0] == pair[0] && e.vertices[1] == pair[1]) ||
                           (e.vertices[0] == pair[1] && e.vertices[1] == pair[0]);
        if (!joins || !mpp_edge_live(e) || !accept(e)) return false;
        found = static_cast<uint32_t>(id);
        return true;
    });
    return found;
}

// The first non-zero mid node of the side (a, b) among the live elements
// around a that `accept` takes, else 0.
template <class F>
uint32_t side_mid_node(mpp_context *ctx, uint32_t a, uint32_t b, F &&accept)
{
    uint32_t node = 0;
    any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el) || !accept(el)) return false;
        const int n = el.vertex_count;
        for (int i = 0; i < n; ++i) {
            const uint32_t p = el.vertices[i], q = el.vertices[(i + 1) % n];
            if (((p == a && q == b) || (p == b && q == a)) && el.mid_nodes[i]) {
                node = el.mid_nodes[i];
                return true;
            }
        }
        return false;
    });
    return node;
}

}  // namespace

int mpp_find_edge_at_level(mpp_context *ctx, const uint32_t pair[2], uint32_t level)
{
    return find_edge(ctx, pair, [&](const mpp_edge &e) { return mpp_level(e.flags) >= level; }) != 0;
}

uint32_t mpp_find_edge_on_cad_edge(mpp_context *ctx, const uint32_t pair[2])
{
    return find_edge(ctx, pair, [&](const mpp_edge &e) {
        return e.location_count > 0 && ctx->edge_locations[e.locations[0]].kind == MPP_EDGE_ON_CAD_EDGE;
    });
}

int mpp_vertices_share_element(mpp_context *ctx, uint32_t a, uint32_t b)
{
    return any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) return false;
        for (int i = 0; i < el.vertex_count; ++i)
            if (el.vertices[i] == b) return true;
        return false;
    });
}

uint32_t mpp_edge_mid_node(mpp_context *ctx, const uint32_t pair[2])
{
    return side_mid_node(ctx, pair[0], pair[1], [](const mpp_element &) { return true; });
}

int mpp_find_mid_node(mpp_context *ctx, uint32_t a, uint32_t b, uint32_t *node)
{
    const uint32_t found =
        side_mid_node(ctx, a, b, [](const mpp_element &el) { return (el.flags & MPP_QUADRATIC_ELEMENT) != 0; });
    if (found && node) *node = found;
    return found != 0;
}

namespace {

// The stamp loops run on ranges of this many entities at least (fewer
// for the edges around which elements are stamped: each reaches them
// through the adjacency), at most this many ranges.
constexpr int32_t MPP_STAMP_CHUNK_MIN = 4096;
constexpr int32_t MPP_STAMP_EDGE_CHUNK_MIN = 512;
constexpr int32_t MPP_STAMP_CHUNK_MAX = 64;

// f(begin, end) on the ranges of [0, n), of at least `min_items` items, on
// the context's threads.
template <class F>
void on_stamp_ranges(const mpp_context *ctx, int32_t n, int32_t min_items, F &f)
{
    nv_parallel_ranges(
        ctx->thread_count, n, nv_chunk_count(n, min_items, MPP_STAMP_CHUNK_MAX),
        [](void *argument, int32_t chunk, int32_t begin, int32_t end) {
            (*static_cast<F *>(argument))(chunk, begin, end);
            return 0;
        },
        &f);
}

}  // namespace

namespace {

// With `marks`, the intersection marks cleared too and the elements
// flagged MPP_INTERSECTING counted in the same pass (their flags share the
// cache line of the stamp and the mark); returns that count, else 0.
uint32_t reset_stamps(mpp_context *ctx, bool marks)
{
    ctx->sweep_stamp = 1;
    // Without elements no range runs: every chunk's count starts at zero.
    uint32_t flagged[MPP_STAMP_CHUNK_MAX] = {};
    auto elements = [ctx, marks, &flagged](int32_t chunk, int32_t begin, int32_t end) {
        uint32_t found = 0;
        for (int32_t i = begin; i < end; ++i) {
            mpp_element &el = ctx->elements[i];
            el.stamp = 1;
            if (!marks) continue;
            el.intersection_mark = 0;
            if (el.flags & MPP_INTERSECTING) ++found;
        }
        flagged[chunk] = found;
    };
    auto edges = [ctx](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) ctx->edges[i].stamp = 1;
    };
    on_stamp_ranges(ctx, ctx->element_count, MPP_STAMP_CHUNK_MIN, elements);
    on_stamp_ranges(ctx, ctx->edge_count, MPP_STAMP_CHUNK_MIN, edges);
    uint32_t total = 0;
    for (uint32_t found : flagged) total += found;
    return total;
}

}  // namespace

void mpp_reset_stamps(mpp_context *ctx) { reset_stamps(ctx, false); }

uint32_t mpp_reset_stamps_and_marks(mpp_context *ctx) { return reset_stamps(ctx, true); }

void mpp_stamp_edge_surroundings(mpp_context *ctx)
{
    // On ranges of edges: an element around the ends of edges of several
    // ranges takes the same stamp from each, through relaxed atomic stores,
    // so it ends with that stamp whatever the order.
    const uint32_t stamp = ctx->sweep_stamp;
    auto edges = [ctx, stamp](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) {
            const mpp_edge &e = ctx->edges[i];
            if (!mpp_edge_live(e)) continue;
            for (uint32_t v : e.vertices)
                any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
                    __atomic_store_n(&mpp_element_of(ctx, static_cast<uint32_t>(id))->stamp, stamp, __ATOMIC_RELAXED);
                    return false;
                });
        }
    };
    on_stamp_ranges(ctx, ctx->edge_count, MPP_STAMP_EDGE_CHUNK_MIN, edges);
}

double det_3x3(const double m[9])
{
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

double signed_volume_3d(const double a[3], const double b[3], const double c[3], const double d[3])
{
    const double m[9] = {b[0] - a[0], b[1] - a[1], b[2] - a[2], c[0] - a[0], c[1] - a[1],
                         c[2] - a[2], d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return det_3x3(m) / 6.0;
}

// ---- Messages ---------------------------------------------------------------------

int mpp_message_with_data(mpp_context *ctx, int32_t code, const int32_t *ints, int32_t n_ints, const double *reals,
                          int32_t n_reals, const char *text)
{
    const int32_t sent = code >= 0 ? code + ctx->message_code_base : code - ctx->negative_code_base;
    norvane_message *message = norvane_message_new(ctx->context, sent, text, "Tarnel");
    if (!message) return -1;
    int status = 0;
    if (n_ints > 0) status = norvane_message_set_integer_data(message, ints, n_ints);
    if (!status && n_reals > 0) status = norvane_message_set_real_data(message, reals, n_reals);
    if (!status && ctx->message_callback) status = ctx->message_callback(message, ctx->message_user_data);
    norvane_message_delete(message);
    return status;
}

void mpp_report(mpp_context *ctx, int32_t code, int32_t datum, const char *format, ...)
{
    char *text = static_cast<char *>(norvane_malloc(MPP_TEXT_MAX));
    if (!text) {
        mpp_send_plain(ctx, -1, no_memory_text);
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, MPP_TEXT_MAX, format, args);
    va_end(args);
    mpp_message_with_data(ctx, code, &datum, 1, nullptr, 0, text);
    norvane_free(text);
}

void mpp_send_statistic(mpp_context *ctx, const char *name, uint32_t value)
{
    char *text = static_cast<char *>(norvane_malloc(MPP_TEXT_MAX));
    if (!text) {
        mpp_send_plain(ctx, -1, no_memory_info_text);
        return;
    }
    std::snprintf(text, MPP_TEXT_MAX, "VALID.Tavor.mpp.%s = %i\n", name, static_cast<int>(value));
    mpp_send_plain(ctx, 0, text);
    norvane_free(text);
}

void mpp_send_plain(mpp_context *ctx, int32_t code, const char *text)
{
    norvane_message *message = norvane_message_new(ctx->context, code, text, "TarNel");
    if (!message) return;
    if (ctx->message_callback) ctx->message_callback(message, ctx->message_user_data);
    norvane_message_delete(message);
}
