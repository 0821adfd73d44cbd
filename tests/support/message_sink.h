// Message sinks shared by the tests: the lines a classic workspace sends and
// the core messages a context's message callback receives, with a fixture
// holding a fresh workspace wired to a sink.
#ifndef NORVANE_TESTS_SUPPORT_MESSAGE_SINK_H
#define NORVANE_TESTS_SUPPORT_MESSAGE_SINK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "classicmodel/workspace.h"
#include "norvane/context.h"

namespace nvtest {

// The texts a workspace sends, in order.
struct text_sink {
    std::vector<std::string> lines;

    // The workspace's message function; `user` is the sink.
    static int send(void *user, int32_t code, const char *text);
    // Every line, one after the other.
    std::string joined() const;
    // Whether one of the lines is exactly `line`.
    bool sent(const std::string &line) const;
};

// A fresh workspace `w` whose messages go to `out`.
struct workspace_fixture : ::testing::Test {
    tvw *w = nullptr;
    text_sink out;
    void SetUp() override
    {
        w = tvw_new();
        ASSERT_NE(w, nullptr);
        w->message = text_sink::send;
        w->message_user = &out;
    }
    void TearDown() override { tvw_free(w); }
};

// One core message as the callback received it (a null text or source is
// kept as "").
struct received_message {
    int32_t code = 0;
    std::string text;
    std::string source;
    std::vector<int32_t> integers;
    std::vector<double> reals;
};

// The core messages of a context's callback, in order; the callback answers
// `answer`.  Messages of several threads are collected under `lock`.
struct message_inbox {
    std::mutex lock;
    std::vector<received_message> messages;
    int answer = 0;

    // A norvane_message_callback; `user_data` is the inbox.
    static int collect(norvane_message *message, void *user_data);
};

}  // namespace nvtest

#endif
