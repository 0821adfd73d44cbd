/*
 * Records what the code under test reports so that a test can look at it afterwards. The static
 * callbacks send and collect recover their sink from the user pointer and copy the data, so
 * nothing kept depends on the sender's buffers. joined and sent then read the collected lines.
 */
#include "support/message_sink.h"

namespace nvtest {

int text_sink::send(void *user, int32_t, const char *text)
{
    static_cast<text_sink *>(user)->lines.emplace_back(text ? text : "");
    return 0;
}

std::string text_sink::joined() const
{
    std::string all;
    for (const std::string &line : lines) all += line;
    return all;
}

bool text_sink::sent(const std::string &line) const
{
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

int message_inbox::collect(norvane_message *message, void *user_data)
{
    auto *inbox = static_cast<message_inbox *>(user_data);
    received_message r;
    const char *text = nullptr, *source = nullptr;
    int32_t count = 0;
    norvane_message_get_code(message, &r.code);
    norvane_message_get_text(message, &text);
    norvane_message_get_source(message, &source);
    r.text = text ? text : "";
    r.source = source ? source : "";
    norvane_message_get_integer_data_count(message, &count);
    r.integers.resize(static_cast<size_t>(count));
    // An empty vector's data() may be null, so the copy is requested only when there are values.
    if (count) norvane_message_get_integer_data(message, r.integers.data());
    norvane_message_get_real_data_count(message, &count);
    r.reals.resize(static_cast<size_t>(count));
    if (count) norvane_message_get_real_data(message, r.reals.data());
    // Locked only for the append, after the message has been copied; messages from several threads
    // are therefore ordered by who appends first.
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->messages.push_back(r);
    return inbox->answer;
}

}  // namespace nvtest
