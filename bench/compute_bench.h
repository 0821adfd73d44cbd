// What the benchmarks of the whole compute step share: a session meshing at
// a constant size.
#ifndef NORVANE_BENCH_COMPUTE_BENCH_H
#define NORVANE_BENCH_COMPUTE_BENCH_H

#include <string>

#include "norvane/context.h"
#include "norvane/tarnel.h"

namespace nvbench {

// A session of `context` on `cad` at the global physical size `size`,
// without geometric size, on `threads` threads.
inline norvane_tarnel_session *constant_size_session(norvane_context *context, norvane_cad *cad, double size,
                                                     int threads)
{
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    norvane_tarnel_set_cad(session, cad);
    norvane_tarnel_set_param(session, "physical_size_mode", "global");
    norvane_tarnel_set_param(session, "geometric_size_mode", "none");
    norvane_tarnel_set_param(session, "global_physical_size", std::to_string(size).c_str());
    norvane_tarnel_set_param(session, "max_number_of_threads", std::to_string(threads).c_str());
    return session;
}

}  // namespace nvbench

#endif
