// How soon a stop ends a computation that would take minutes: the host wants
// to stop once the computation has reached a stage (told by its progress
// messages) and some time has passed in it, and answers "stop" from then on;
// the time from that moment (not from the next question) to the return of
// norvane_tarnel_compute_mesh is the latency measured (manual time), with
// the status and the wait for the first question in the label.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "support/models.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Stages in the order a computation passes them, by their progress texts.
enum stage : int { LINE_STAGE = 0, FACE_STAGE = 1, POST_PROCESSING = 2 };
const char *const stage_names[] = {"line stage", "face stage", "post-processing"};

struct stop_watch {
    int wanted = LINE_STAGE;
    int reached = -1;
    double delay = 0.0;  // seconds in the stage before the stop
    clock_type::time_point entered{}, stopped{};
    bool stopping = false;
};

int watch_messages(norvane_message *message, void *user_data)
{
    auto *w = static_cast<stop_watch *>(user_data);
    const char *text = nullptr;
    norvane_message_get_text(message, &text);
    if (!text) return 0;
    const std::string t = text;
    if (t.find("Progress") == std::string::npos || t.find("CAD preprocessing") != std::string::npos) return 0;
    const int now = t.find("post processing") != std::string::npos ? POST_PROCESSING
                    : t == "Progress : 6.00%\n"                  ? LINE_STAGE
                                                                 : FACE_STAGE;
    if (now != w->reached) {
        w->reached = now;
        if (now == w->wanted) w->entered = clock_type::now();
    }
    return 0;
}

int watch_interrupt(int32_t *stop, void *user_data)
{
    auto *w = static_cast<stop_watch *>(user_data);
    *stop = 0;
    if (!w->stopping && w->reached == w->wanted &&
        std::chrono::duration<double>(clock_type::now() - w->entered).count() >= w->delay) {
        w->stopping = true;
        w->stopped = clock_type::now();
    }
    *stop = w->stopping ? 1 : 0;
    return 0;
}

// The box [0, 2] x [0, 1]^2 at a size of some millions of elements (minutes
// of meshing), thin strips and intersection repair on.
void BM_stop_latency(benchmark::State &state)
{
    const int wanted = static_cast<int>(state.range(0));
    const double size = 0.0015;
    int status = 0;
    double asked = 0.0;  // ms from the wanted stop to the question that answered it
    for (auto _ : state) {
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        stop_watch watch;
        watch.wanted = wanted;
        watch.delay = wanted == LINE_STAGE ? 0.0 : 0.5;
        norvane_context_set_message_callback(context, watch_messages, &watch);
        norvane_context_set_interrupt_callback(context, watch_interrupt, &watch);
        norvane_tarnel_session *session =
            nvbench::constant_size_session(context, nvtest::make_box(context), size, 1);
        norvane_tarnel_set_param(session, "optimize_thin_strips", "yes");
        status = norvane_tarnel_compute_mesh(session);
        const clock_type::time_point done = clock_type::now();
        const clock_type::time_point wanted =
            watch.entered + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(watch.delay));
        state.SetIterationTime(watch.stopping ? std::chrono::duration<double>(done - wanted).count() : 0.0);
        asked = watch.stopping ? std::chrono::duration<double>(watch.stopped - wanted).count() * 1000.0 : -1.0;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    state.SetLabel(std::string(stage_names[wanted]) + ", status " + std::to_string(status) + ", asked after " +
                   std::to_string(asked) + " ms");
}

BENCHMARK(BM_stop_latency)
    ->Arg(LINE_STAGE)
    ->Arg(FACE_STAGE)
    ->Arg(POST_PROCESSING)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
