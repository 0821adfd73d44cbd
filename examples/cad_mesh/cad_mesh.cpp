// Meshes a STEP, IGES or BREP file with the library, read and bound through
// Open CASCADE, and writes the .mesh file:
//
//   cad_mesh part.step SIZE out.mesh [THREADS] [name=value ...]
//
// SIZE is absolute, or relative to the diagonal of the part's bounding box
// ("1%").  The name=value pairs go to norvane_tarnel_set_param after the
// host's own (a global physical size and the thread count).  It prints the
// library's messages, then the status, the counts, the open and non-manifold
// element sides, the time and the triangles' shape quality.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cad_mesh_run.h"

namespace {

// Used when the fourth argument is absent or is already a name=value pair.
constexpr int default_threads = 4;

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s part.step|part.iges|part.brep SIZE out.mesh [THREADS] [name=value ...]\n"
                 "  SIZE: absolute, or relative to the bounding box diagonal (\"1%%\")\n",
                 program);
}

// Fills *options from left to right and may leave it half filled on false, after which main prints
// the usage and exits with 2. SIZE is stored as text only, since a share such as 1% needs the
// diagonal that run_cad_mesh measures later.
bool parse_arguments(int argc, char **argv, cad_mesh_options *options)
{
    if (argc < 4) return false;
    options->input = argv[1];
    options->size = argv[2];
    options->output = argv[3];
    options->threads = default_threads;
    int next = 4;
    // The thread count is optional and recognised by having no '=': in "8 a=b" the 8 is the count,
    // while a lone "a=b" goes straight to the pairs.
    if (next < argc && !std::strchr(argv[next], '=')) {
        char *end = nullptr;
        const long threads = std::strtol(argv[next], &end, 10);
        // Trailing text ("8x") is caught by *end, an empty argument parses as 0 and falls below 1,
        // and an overflowing number saturates far above 1024, so the cast to int keeps the value.
        if (*end != '\0' || threads < 1 || threads > 1024) return false;
        options->threads = static_cast<int>(threads);
        ++next;
    }
    for (; next < argc; ++next) {
        const char *equal = std::strchr(argv[next], '=');
        // A pair needs a name, so "=yes" is refused, and so is a second bare number; "name="
        // passes with an empty value.
        if (!equal || equal == argv[next]) return false;
        // The split is at the first '=', so "a=b=c" gives the name "a" and the value "b=c".
        options->params.emplace_back(std::string(argv[next], static_cast<size_t>(equal - argv[next])),
                                     std::string(equal + 1));
    }
    return true;
}

void print_model(const cad_mesh_result &r)
{
    const occt_cad_report &c = r.cad;
    std::printf("model: %d faces, %d edges (%d seams, %d degenerated), %d points; diagonal %.6g, size %.6g\n",
                static_cast<int>(c.faces), static_cast<int>(c.edges), static_cast<int>(c.seams),
                static_cast<int>(c.degenerated_edges), static_cast<int>(c.vertices), r.diagonal, r.size);
    if (c.skipped_faces > 0) std::printf("left out: %d faces without a usable boundary\n", static_cast<int>(c.skipped_faces));
    if (c.loose_curves > 0) std::printf("left out: %d curves outside every face\n", static_cast<int>(c.loose_curves));
    if (c.unordered_faces > 0)
        std::printf("%d faces have a wire that OCCT cannot walk in order: their corners are numbered by the library\n",
                    static_cast<int>(c.unordered_faces));
    // sewing_asked only picks the wording here; the pair itself has already gone to the library
    // with the other parameters.
    if (c.free_edges > 0) {
        if (r.sewing_asked)
            std::printf("%d edges bound a single face: the library sews the model (process_3d_topology)\n",
                        static_cast<int>(c.free_edges));
        else
            std::printf("not sewn or open: %d edges bound a single face; the model is meshed as it is "
                        "(process_3d_topology=yes sews it)\n",
                        static_cast<int>(c.free_edges));
    }
    std::printf("evaluation: %s\n", c.thread_safe ? "thread-safe" : "one thread (offset surfaces)");
}

void print_result(const cad_mesh_result &r, const cad_mesh_options &options)
{
    const mesh_summary &m = r.mesh;
    // The texts go out unchanged, with no newline added and no '%' interpreted.
    for (const std::string &text : r.message_texts) std::fputs(text.c_str(), stdout);
    std::printf("status %d\n", r.status);
    std::printf("messages %d (%d errors, %d warnings)\n", static_cast<int>(r.messages),
                static_cast<int>(r.error_messages), static_cast<int>(r.warning_messages));
    // Any other status means no mesh was fetched, so the counts below would just be the zeros of a
    // fresh summary.
    if (r.status != 0 && r.status != 1) return;
    std::printf("vertices %d\ntriangles %d\nquadrangles %d\n", static_cast<int>(m.vertices),
                static_cast<int>(m.triangles), static_cast<int>(m.quadrangles));
    std::printf("open sides %d\nnon-manifold sides %d\n", static_cast<int>(m.open_sides),
                static_cast<int>(m.nonmanifold_sides));
    std::printf("time %.3f s on %d threads\n", r.seconds, options.threads);
    std::printf("quality min %.3f mean %.3f\n", m.quality_min, m.quality_mean);
    std::printf("area %.9g volume %.9g\n", m.area, m.volume);
    if (r.written)
        std::printf("wrote %s\n", options.output.c_str());
    else
        std::printf("cannot write %s\n", options.output.c_str());
}

}  // namespace

// Exits with 2 on a bad command line, 0 when a mesh was computed and written, and 1 for everything
// else.
int main(int argc, char **argv)
{
    cad_mesh_options options;
    if (!parse_arguments(argc, argv, &options)) {
        usage(argv[0]);
        return 2;
    }
    cad_mesh_result result;
    run_cad_mesh(options, &result);
    // Both counts stay zero when the file could not be read or the size was refused, and there is
    // then no model to describe.
    if (result.cad.faces > 0 || result.cad.skipped_faces > 0) print_model(result);
    // The library may have explained itself before the computation was reached, so its messages
    // are printed here too; print_result is not called on this path.
    if (!result.computed) {
        for (const std::string &text : result.message_texts) std::fputs(text.c_str(), stdout);
        std::fprintf(stderr, "%s: %s\n", options.input.c_str(), result.error.c_str());
        return 1;
    }
    print_result(result, options);
    if (!result.error.empty()) std::fprintf(stderr, "%s\n", result.error.c_str());
    // Status 1 also comes with a mesh, so it counts as success like 0, provided the file was
    // written.
    return (result.status == 0 || result.status == 1) && result.written ? 0 : 1;
}
