/*
 * Runs one CAD file through to a mesh summary: the shape is read, its diagonal turns the size text
 * into a length, the shape is bound to a CAD model, and a session computes the mesh, which is
 * copied, measured and written. run_cad_mesh drives these steps and stops at the first that fails,
 * leaving the reason or the status in the result. Messages are gathered in a tally on its stack
 * through a callback on the context, so the tally and the host records must both outlive that
 * context.
 */
#include "cad_mesh_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Progress messages carry this code (modulo a million); they are not echoed.
constexpr int32_t progress_code = 9001;
// The remainder drops the higher digits, so 5009001 is still progress; it keeps the sign, so a
// negative code never matches.
constexpr int32_t code_modulus = 1000000;

// Shared by the callbacks through user_data. The lock lets them arrive from several threads;
// run_cad_mesh reads the fields without it, once the context is gone.
struct message_tally {
    std::mutex lock;
    int32_t count = 0, errors = 0, warnings = 0;
    std::vector<std::string> texts;
};

int on_message(norvane_message *message, void *user_data)
{
    auto *tally = static_cast<message_tally *>(user_data);
    int32_t code = 0;
    const char *text = "";
    norvane_message_get_code(message, &code);
    norvane_message_get_text(message, &text);
    // Tested before the lock is taken, so progress messages neither wait for it nor enter the
    // counts.
    if (code % code_modulus == progress_code) return 0;
    std::lock_guard<std::mutex> hold(tally->lock);
    ++tally->count;
    // The texts say what they are ("Error : ...", "Warning : ..."); the
    // codes' signs tell the rest.
    const char *word = text + std::strspn(text, " \n");
    // Either sign of an error wins over a warning: a text starting with "Warning" but with a
    // negative code counts as an error. A zero code with neither word raises only the total.
    if (std::strncmp(word, "Error", 5) == 0 || code < 0)
        ++tally->errors;
    else if (std::strncmp(word, "Warning", 7) == 0 || code > 0)
        ++tally->warnings;
    tally->texts.emplace_back(text);
    return 0;
}

using point3 = std::array<double, 3>;

// Shape quality is 4 sqrt(3) area / (sum of the squared sides). Sides of 1 give 6.928 * 0.433 / 3
// = 1; a right triangle with legs of 1 gives 6.928 * 0.5 / 4 = 0.866.
double triangle_quality(const point3 &a, const point3 &b, const point3 &c, double *area)
{
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    *area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double sum = 0.0;
    for (int k = 0; k < 3; ++k)
        sum += (b[k] - a[k]) * (b[k] - a[k]) + (c[k] - b[k]) * (c[k] - b[k]) + (a[k] - c[k]) * (a[k] - c[k]);
    // Three coincident corners have no sides to divide by and score 0, as do collinear ones
    // through their zero area.
    return sum > 0.0 ? 4.0 * std::sqrt(3.0) * *area / sum : 0.0;
}

// Signed volume of the tetrahedron (origin, a, b, c).
double signed_volume(const point3 &a, const point3 &b, const point3 &c)
{
    // This is a . (b x c) / 6. Summed over a closed, consistently oriented surface, the parts
    // outside it cancel wherever the origin lies.
    return (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
            a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
}

// Counts, sides, quality, area and enclosed volume of the elements.
void summarise(const std::vector<double> &xyz, const std::vector<int32_t> &triangles,
               const std::vector<int32_t> &quadrangles, mesh_summary *s)
{
    // The area, the volume and the side counters below are added to, so *s must arrive zeroed, as
    // run_cad_mesh leaves it.
    s->vertices = static_cast<int32_t>(xyz.size() / 3);
    s->triangles = static_cast<int32_t>(triangles.size() / 3);
    s->quadrangles = static_cast<int32_t>(quadrangles.size() / 4);
    auto point = [&xyz](int32_t v) {
        // Vertex numbers start at 1: vertex 1 begins at xyz[0] and vertex 3 at xyz[6].
        const size_t i = 3 * static_cast<size_t>(v - 1);
        return point3{xyz[i], xyz[i + 1], xyz[i + 2]};
    };
    std::vector<std::pair<int32_t, int32_t>> sides;
    sides.reserve(triangles.size() + quadrangles.size());
    auto add_polygon = [&](const int32_t *v, int corners) {
        // The smaller number goes first, so that neighbours running along a side in opposite
        // directions, 2-5 and 5-2, store the same pair. The modulo closes the polygon.
        for (int k = 0; k < corners; ++k) sides.emplace_back(std::minmax(v[k], v[(k + 1) % corners]));
        // A fan from corner 0: a triangle gives itself, a quadrangle the triangles 0-1-2 and
        // 0-2-3. The quality is dropped here, so quadrangles count in the area and volume but not
        // in the quality figures.
        for (int k = 1; k + 1 < corners; ++k) {
            double area = 0.0;
            triangle_quality(point(v[0]), point(v[k]), point(v[k + 1]), &area);
            s->area += area;
            s->volume += signed_volume(point(v[0]), point(v[k]), point(v[k + 1]));
        }
    };
    double qsum = 0.0;
    // 1 is the best possible quality, so the first triangle can only keep or lower it.
    s->quality_min = s->triangles > 0 ? 1.0 : 0.0;
    for (size_t i = 0; i < triangles.size(); i += 3) {
        double area = 0.0;
        const double q = triangle_quality(point(triangles[i]), point(triangles[i + 1]), point(triangles[i + 2]), &area);
        s->quality_min = std::min(s->quality_min, q);
        qsum += q;
        add_polygon(&triangles[i], 3);
    }
    for (size_t i = 0; i < quadrangles.size(); i += 4) add_polygon(&quadrangles[i], 4);
    s->quality_mean = s->triangles > 0 ? qsum / s->triangles : 0.0;
    // Sorting brings equal sides together, and the length of each run is the number of elements on
    // that side: 1 is open, 2 is ordinary, more is non-manifold. A lone triangle has three runs of
    // 1, hence three open sides.
    std::sort(sides.begin(), sides.end());
    for (size_t i = 0; i < sides.size();) {
        size_t j = i;
        while (j < sides.size() && sides[j] == sides[i]) ++j;
        if (j - i == 1) ++s->open_sides;
        if (j - i > 2) ++s->nonmanifold_sides;
        i = j;
    }
}

// Copies the output mesh's vertices and elements.
bool read_mesh(norvane_mesh *mesh, cad_mesh_result *r)
{
    int32_t nv = 0, nt = 0, nq = 0;
    if (norvane_mesh_get_vertex_count(mesh, &nv) != 0 || norvane_mesh_get_triangle_count(mesh, &nt) != 0 ||
        norvane_mesh_get_quadrangle_count(mesh, &nq) != 0)
        return false;
    // The getters below write straight into these arrays, so they get their full length first.
    r->coordinates.resize(3 * static_cast<size_t>(nv));
    r->triangles.resize(3 * static_cast<size_t>(nt));
    r->quadrangles.resize(4 * static_cast<size_t>(nq));
    for (int32_t i = 1; i <= nv; ++i)
        if (norvane_mesh_get_vertex_coordinates(mesh, i, &r->coordinates[3 * static_cast<size_t>(i - 1)]) != 0)
            return false;
    for (int32_t i = 1; i <= nt; ++i)
        if (norvane_mesh_get_triangle_vertices(mesh, i, &r->triangles[3 * static_cast<size_t>(i - 1)]) != 0)
            return false;
    for (int32_t i = 1; i <= nq; ++i)
        if (norvane_mesh_get_quadrangle_vertices(mesh, i, &r->quadrangles[4 * static_cast<size_t>(i - 1)]) != 0)
            return false;
    // One vertex number outside 1..nv fails the whole read; a mesh without elements passes, as
    // all_of holds on an empty range.
    auto valid = [nv](int32_t v) { return v >= 1 && v <= nv; };
    return std::all_of(r->triangles.begin(), r->triangles.end(), valid) &&
           std::all_of(r->quadrangles.begin(), r->quadrangles.end(), valid);
}

// Case matters, so "YES" is not a yes. This only feeds sewing_asked; the library receives the
// original text.
bool is_yes(const std::string &value) { return value == "yes" || value == "1" || value == "true"; }

// The session's parameters: a global physical size, the thread count, then
// the caller's own (which may override them).
bool set_params(norvane_tarnel_session *session, const cad_mesh_options &options, double size, std::string *error)
{
    char text[64];
    // 17 significant digits bring a double back unchanged from its text.
    std::snprintf(text, sizeof text, "%.17g", size);
    std::vector<std::pair<std::string, std::string>> params = {
        {"physical_size_mode", "global"},
        {"global_physical_size", text},
        {"max_number_of_threads", std::to_string(options.threads)},
    };
    params.insert(params.end(), options.params.begin(), options.params.end());
    for (const auto &param : params) {
        const int status = norvane_tarnel_set_param(session, param.first.c_str(), param.second.c_str());
        // Only a negative status stops the run; a positive one is let through.
        if (status < 0) {
            *error = "the library refuses " + param.first + "=" + param.second + " (status " + std::to_string(status) + ")";
            return false;
        }
    }
    return true;
}

// Owns the session from opening to deletion, while the context stays with the caller.
void compute(norvane_context *context, norvane_cad *cad, const cad_mesh_options &options, cad_mesh_result *r)
{
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    if (!session) {
        r->error = "cannot open a session";
        return;
    }
    // The parameters go in first, and a refused one skips both the model and the computation,
    // leaving computed false.
    if (set_params(session, options, r->size, &r->error) && norvane_tarnel_set_cad(session, cad) == 0) {
        const auto start = std::chrono::steady_clock::now();
        r->status = norvane_tarnel_compute_mesh(session);
        // Set whatever the status is, so a failed computation is still reported through its status
        // and messages.
        r->computed = true;
        r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        norvane_mesh *mesh = nullptr;
        if ((r->status == 0 || r->status == 1) && norvane_tarnel_get_mesh(session, &mesh) == 0 && mesh) {
            if (!read_mesh(mesh, r)) r->error = "cannot read the output mesh";
            summarise(r->coordinates, r->triangles, r->quadrangles, &r->mesh);
            // The file is written from the library's own mesh, not from the copied arrays. With no
            // output name, written stays false.
            if (!options.output.empty()) r->written = norvane_mesh_write_mesh(mesh, options.output.c_str()) == 0;
            // The mesh is handed back after its last use and before its session goes.
            norvane_tarnel_regain_mesh(session);
        }
    }
    norvane_tarnel_session_delete(session);
}

}  // namespace

// With a diagonal of 250, "1%" and "0.01r" both give 2.5, while "2.5" is taken as it is.
double parse_size(const std::string &text, double diagonal)
{
    if (text.empty()) return -1.0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string rest(end);
    // Written as a negation so that NaN is refused too; text without a number parses as 0 and
    // fails here as well.
    if (!(value > 0.0) || !std::isfinite(value)) return -1.0;
    if (rest.empty()) return value;
    if (rest == "%") return value / 100.0 * diagonal;
    if (rest == "r") return value * diagonal;
    return -1.0;
}

void run_cad_mesh(const cad_mesh_options &options, cad_mesh_result *r)
{
    *r = cad_mesh_result();
    // The last occurrence wins, matching the order in which set_params passes the pairs on.
    for (const auto &param : options.params)
        if (param.first == "process_3d_topology") r->sewing_asked = is_yes(param.second);
    TopoDS_Shape shape;
    if (!occt_read_shape(options.input.c_str(), &shape, &r->error)) return;
    r->diagonal = occt_shape_diagonal(shape);
    r->size = parse_size(options.size, r->diagonal);
    // Also catches a share of a zero diagonal, which is what a shape with an empty box has.
    if (!(r->size > 0.0)) {
        r->error = "the size must be a positive number, or a share of the diagonal such as 1%";
        return;
    }
    norvane_context *context = norvane_context_new();
    if (!context) {
        r->error = "out of memory";
        return;
    }
    message_tally tally;
    // Installed before the model is built, so messages from the binding are tallied along with
    // those of the computation.
    norvane_context_set_message_callback(context, on_message, &tally);
    norvane_context_set_banner(context, 0);
    {
        // The records the callbacks read outlive the session and the model.
        occt_cad_host_ptr host;
        // Support vertices a quarter of the size apart follow the curves
        // well below the mesh's own spacing.
        norvane_cad *cad = occt_build_cad(context, shape, 0.25 * r->size, &host, &r->cad);
        if (!cad)
            r->error = "cannot build the CAD model";
        else
            compute(context, cad, options, r);
        // Deleted inside the block, while host still holds the records the evaluators point to;
        // host is released at the closing brace.
        norvane_context_delete(context);
    }
    r->messages = tally.count;
    r->error_messages = tally.errors;
    r->warning_messages = tally.warnings;
    r->message_texts = std::move(tally.texts);
    // The summary in r->mesh is already computed and stays; only the bulky arrays are emptied.
    if (!options.keep_mesh) {
        r->coordinates.clear();
        r->triangles.clear();
        r->quadrangles.clear();
    }
}
