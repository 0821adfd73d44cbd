// A session on a fresh context with a message log, and the default path's
// preparation as the compute step runs it: the process object, its CAD
// model's inputs, the parameter copy, the model build and the global size
// checks; then, when a test asks for it, the meshing passes.
#ifndef NORVANE_TESTS_SUPPORT_PROCESS_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_PROCESS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/message_sink.h"

namespace nvtest {

struct process_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    message_inbox inbox;
    std::vector<received_message> &messages = inbox.messages;
    static constexpr norvane_message_callback collect = message_inbox::collect;

    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        norvane_context_set_message_callback(context, collect, &inbox);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override
    {
        release_process();
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }

    void set(const char *name, const char *value) { ASSERT_EQ(norvane_tarnel_set_param(session, name, value), 0) << name; }

    // The process object with the session's inputs, or the status of the
    // step that failed (the process then stays for inspection).
    int new_process()
    {
        session->process = tarnel_process_new(session->context);
        if (!session->process) return NORVANE_STATUS_NOMEM;
        session->process->cad_model->cad = session->cad;
        session->process->cad_model->dcad = session->dcad;
        return 0;
    }
    int prepare(bool checks = true)
    {
        int status = new_process();
        if (status == 0) status = tarnel_set_process_params(session);
        if (status == 0) status = tarnel_process_cad_build(session->process->cad_model);
        if (status == 0 && checks) status = tarnel_check_global_sizes(session->process);
        return status;
    }
    // Hands the session the model with a constant physical size h and no
    // geometric sizes.
    void use_constant_size(norvane_cad *cad, double h)
    {
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        set_global_size(h);
    }
    // A constant physical size h and no geometric sizes.
    void set_global_size(double h)
    {
        set("physical_size_mode", "global");
        set("geometric_size_mode", "none");
        set("global_physical_size", std::to_string(h).c_str());
    }
    // The default path's meshing passes on `threads` threads, on a process
    // prepared again as the compute step prepares it: the periodicity model,
    // the global size checks, then every pass.
    int run_passes(int threads)
    {
        release_process();
        set("max_number_of_threads", std::to_string(threads).c_str());
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        if (status == 0) status = process_generate_mesh(process());
        return status;
    }
    void release_process()
    {
        if (!session) return;
        tarnel_process_free(session->process);
        session->process = nullptr;
    }

    tarnel_process *process() const { return session->process; }
    tarnel_process_params *params() const { return session->process->params; }
    tarnel_process_cad *model() const { return session->process->cad_model; }

    int count_text(const std::string &text) const
    {
        int n = 0;
        for (const auto &m : messages) n += m.text == text;
        return n;
    }
};

}  // namespace nvtest

#endif
