// Contexts: defaults, callbacks, sub-contexts and the attached objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "norvane/alloc.h"
#include "norvane/context.h"
#include "support/test_util.h"

namespace {

// An attachable object that records its deletion in a shared log.
struct tracked {
    // Pushed to the log on deletion, so the order of the ids there is the order of the deletions.
    int id;
    // Not owned. The vector must still exist when the context is deleted, so the tests declare it
    // before the context and the objects.
    std::vector<int> *log;
};

// Gets back the pointer that was attached, so it may only be attached together with a tracked
// object. It frees nothing, because these objects live on the stack of the test.
void delete_tracked(void *object)
{
    auto *t = static_cast<tracked *>(object);
    t->log->push_back(t->id);
}

// An object on the allocation library, released by its delete function.
void free_block(void *object) { norvane_free(object); }

// The tests only compare the addresses of this function and of interrupt_sink with what the
// getters return, so the bodies do not matter.
int message_sink(norvane_message *, void *) { return 0; }
int interrupt_sink(int32_t *, void *) { return 0; }

// Every output is preset to something other than the expected default (level -7, a sink function,
// the address of marker). A getter that returned 0 without writing its output would therefore be
// noticed.
TEST(Context, NewContextHasBannerOneAndNoCallbacks)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    int32_t level = -7;
    ASSERT_EQ(norvane_context_get_banner(context, &level), 0);
    EXPECT_EQ(level, 1);
    int marker = 0;
    norvane_message_callback message = message_sink;
    void *message_data = &marker;
    ASSERT_EQ(norvane_context_get_message_callback(context, &message, &message_data), 0);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(message_data, nullptr);
    norvane_interrupt_callback interrupt = interrupt_sink;
    void *interrupt_data = &marker;
    ASSERT_EQ(norvane_context_get_interrupt_callback(context, &interrupt, &interrupt_data), 0);
    EXPECT_EQ(interrupt, nullptr);
    EXPECT_EQ(interrupt_data, nullptr);
    // Null outputs are not written.
    EXPECT_EQ(norvane_context_get_banner(context, nullptr), 0);
    // Here both outputs are null in one call. A single null output is covered where the stored
    // callbacks are read back.
    EXPECT_EQ(norvane_context_get_message_callback(context, nullptr, nullptr), 0);
    EXPECT_EQ(norvane_context_get_interrupt_callback(context, nullptr, nullptr), 0);
    EXPECT_EQ(norvane_context_delete(context), 0);
}

// Getters, setters and attachment functions answer a null context with -1, creating a sub-context
// answers with a null pointer, and deleting answers with 0. The presets 42, message_sink and 5
// must survive, so an output may only be written once the context is known to be usable.
TEST(Context, NullContextIsRefusedAndNothingIsWritten)
{
    int32_t level = 42;
    EXPECT_EQ(norvane_context_get_banner(nullptr, &level), -1);
    EXPECT_EQ(level, 42);
    EXPECT_EQ(norvane_context_set_banner(nullptr, 0), -1);
    norvane_message_callback message = message_sink;
    EXPECT_EQ(norvane_context_get_message_callback(nullptr, &message, nullptr), -1);
    EXPECT_EQ(message, message_sink);
    EXPECT_EQ(norvane_context_set_message_callback(nullptr, message_sink, nullptr), -1);
    EXPECT_EQ(norvane_context_set_interrupt_callback(nullptr, interrupt_sink, nullptr), -1);
    int object = 0;
    EXPECT_EQ(norvane_context_attach_object(nullptr, &object, nullptr), -1);
    EXPECT_EQ(norvane_context_detach_object(nullptr, &object), -1);
    EXPECT_EQ(norvane_context_delete_attached_object(nullptr, &object), -1);
    int32_t attached = 5;
    EXPECT_EQ(norvane_context_is_object_attached(nullptr, &object, &attached), -1);
    EXPECT_EQ(attached, 5);
    EXPECT_EQ(norvane_context_new_sub_context(nullptr), nullptr);
    // Deleting null counts as success, so cleanup code can pass a context pointer without testing
    // it first.
    EXPECT_EQ(norvane_context_delete(nullptr), 0);
}

TEST(Context, CallbacksAndBannerAreStoredAndNullFunctionRemovesTheCallback)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    // Two separate variables, so that the user data of one callback stored in place of the other
    // shows up as a wrong address.
    int message_user = 0, interrupt_user = 0;
    ASSERT_EQ(norvane_context_set_banner(context, 0), 0);
    ASSERT_EQ(norvane_context_set_message_callback(context, message_sink, &message_user), 0);
    ASSERT_EQ(norvane_context_set_interrupt_callback(context, interrupt_sink, &interrupt_user), 0);

    // Starts at 1, the default level, so that reading 0 proves the stored value came back.
    int32_t level = 1;
    norvane_message_callback message = nullptr;
    norvane_interrupt_callback interrupt = nullptr;
    void *user = nullptr;
    norvane_context_get_banner(context, &level);
    EXPECT_EQ(level, 0);
    ASSERT_EQ(norvane_context_get_message_callback(context, &message, &user), 0);
    EXPECT_EQ(message, message_sink);
    EXPECT_EQ(user, &message_user);
    ASSERT_EQ(norvane_context_get_interrupt_callback(context, &interrupt, &user), 0);
    EXPECT_EQ(interrupt, interrupt_sink);
    EXPECT_EQ(user, &interrupt_user);
    // Only the function is asked for.
    message = nullptr;
    ASSERT_EQ(norvane_context_get_message_callback(context, &message, nullptr), 0);
    EXPECT_EQ(message, message_sink);

    // A user pointer is given although the function is null. Both must read back as null, so
    // removing a callback also drops its user data.
    ASSERT_EQ(norvane_context_set_message_callback(context, nullptr, &message_user), 0);
    ASSERT_EQ(norvane_context_get_message_callback(context, &message, &user), 0);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(user, nullptr);
    norvane_context_delete(context);
}

// The attach order is 1, 2, 3, 4, 5, and detaching 3 leaves 1, 2, 4, 5. Read from the end this is
// the expected log 5, 4, 2, 1. Filling the gap with the last entry would leave 1, 2, 5, 4 and give
// the wrong log 4, 5, 2, 1.
TEST(Context, DeletionRunsDeleteFunctionsMostRecentFirst)
{
    std::vector<int> log;
    tracked objects[5] = {{1, &log}, {2, &log}, {3, &log}, {4, &log}, {5, &log}};
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    for (tracked &t : objects) ASSERT_EQ(norvane_context_attach_object(context, &t, delete_tracked), 0);
    // Ending an attachment in the middle keeps the order of the others.
    ASSERT_EQ(norvane_context_detach_object(context, &objects[2]), 0);
    norvane_context_delete(context);
    EXPECT_EQ(log, (std::vector<int>{5, 4, 2, 1}));
}

TEST(Context, EndedAttachmentsAreNotDeletedWithTheContext)
{
    std::vector<int> log;
    // Three of the four objects are attached. Only kept is still attached when the context goes,
    // so only its id 3 may reach the log.
    tracked detached{1, &log}, deleted_attached{2, &log}, kept{3, &log}, never{4, &log};
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(norvane_context_attach_object(context, &detached, delete_tracked), 0);
    ASSERT_EQ(norvane_context_attach_object(context, &deleted_attached, delete_tracked), 0);
    ASSERT_EQ(norvane_context_attach_object(context, &kept, delete_tracked), 0);

    EXPECT_EQ(norvane_context_detach_object(context, &detached), 0);
    // This ends the attachment just as detaching does. A delete function can therefore call it for
    // an object whose memory it is releasing without being called a second time.
    EXPECT_EQ(norvane_context_delete_attached_object(context, &deleted_attached), 0);
    // Neither function runs the delete function itself.
    EXPECT_TRUE(log.empty());
    // An object that was never attached, or whose attachment already ended,
    // is accepted and nothing happens.
    EXPECT_EQ(norvane_context_delete_attached_object(context, &never), 0);
    EXPECT_EQ(norvane_context_detach_object(context, &never), 0);
    EXPECT_EQ(norvane_context_delete_attached_object(context, &detached), 0);
    // Null can never be attached, so detaching it is treated like detaching any other unattached
    // object: accepted, with no effect.
    EXPECT_EQ(norvane_context_detach_object(context, nullptr), 0);

    // Starts at -1, which is neither of the two possible answers, so the first query has to write
    // it.
    int32_t attached = -1;
    norvane_context_is_object_attached(context, &detached, &attached);
    EXPECT_EQ(attached, 0);
    norvane_context_is_object_attached(context, &kept, &attached);
    EXPECT_EQ(attached, 1);
    norvane_context_is_object_attached(context, &never, &attached);
    EXPECT_EQ(attached, 0);
    EXPECT_TRUE(log.empty());

    norvane_context_delete(context);
    EXPECT_EQ(log, std::vector<int>{3});
}

// A second attachment of the same address gives -1 and leaves the first in force. If it added
// another entry, deleting the context would log 1 twice, which for a heap object would be a double
// free.
TEST(Context, AttachingTwiceOrAttachingNullIsRefused)
{
    std::vector<int> log;
    tracked t{1, &log};
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(norvane_context_attach_object(context, &t, delete_tracked), 0);
    EXPECT_EQ(norvane_context_attach_object(context, &t, delete_tracked), -1);
    EXPECT_EQ(norvane_context_attach_object(context, nullptr, delete_tracked), -1);
    // After detaching, the object may be attached again.
    ASSERT_EQ(norvane_context_detach_object(context, &t), 0);
    EXPECT_EQ(norvane_context_attach_object(context, &t, delete_tracked), 0);
    norvane_context_delete(context);
    EXPECT_EQ(log, std::vector<int>{1});  // deleted exactly once
}

TEST(Context, ObjectWithoutDeleteFunctionIsOnlyForgotten)
{
    int object = 0;
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    // With a null delete function the context holds only the address and never releases the
    // object. That is what makes a stack variable acceptable here.
    ASSERT_EQ(norvane_context_attach_object(context, &object, nullptr), 0);
    int32_t attached = 0;
    norvane_context_is_object_attached(context, &object, &attached);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(norvane_context_delete(context), 0);
}

// Objects that end attachments of their own context while it is deleted, as
// the objects of the library do in their delete functions.
struct self_detaching {
    // A delete function receives the object alone, so the object has to carry the context whose
    // attachments it wants to end.
    norvane_context *context;
    void *other;  // another attached object to detach as well, or null
    std::vector<int> *log;
    // Its address also serves as the new object in the refused attachment. It differs from the
    // address of the struct, so the refusal cannot come from the check for duplicates.
    int id;
};

void delete_self_detaching(void *object)
{
    auto *s = static_cast<self_detaching *>(object);
    // Must return 0 while the context is in the middle of its deletion. The loop over the
    // attachments therefore has to cope with entries that vanish during a callback.
    EXPECT_EQ(norvane_context_detach_object(s->context, s), 0);
    // Set only in the third object. Ending the other attachment removes an entry that the deletion
    // has not reached yet, which is harder on the loop than an object removing itself.
    if (s->other) {
        EXPECT_EQ(norvane_context_delete_attached_object(s->context, s->other), 0);
    }
    // Attaching to a context that is being deleted is refused.
    EXPECT_EQ(norvane_context_attach_object(s->context, &s->id, nullptr), -1);
    // Logged last, so an id in the log means that the calls above have returned.
    s->log->push_back(s->id);
}

// Deletion runs from the most recent attachment, so the third comes first, logs 3 and ends the
// attachment of the second. The next one left is the first, which logs 1. A loop working from a
// copy of the attachments made beforehand would still delete the second and log 3, 2, 1.
TEST(Context, DeleteFunctionsMayEndAttachmentsOfTheContextBeingDeleted)
{
    std::vector<int> log;
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    self_detaching first{context, nullptr, &log, 1};
    self_detaching second{context, nullptr, &log, 2};
    self_detaching third{context, &second, &log, 3};
    ASSERT_EQ(norvane_context_attach_object(context, &first, delete_self_detaching), 0);
    ASSERT_EQ(norvane_context_attach_object(context, &second, delete_self_detaching), 0);
    ASSERT_EQ(norvane_context_attach_object(context, &third, delete_self_detaching), 0);
    norvane_context_delete(context);
    // The third detached the second, which is therefore not deleted.
    EXPECT_EQ(log, (std::vector<int>{3, 1}));
}

TEST(Context, ManyAttachmentsInAnyOrder)
{
    // One object per face is normal: attach, look up and detach thousands of
    // objects, in an order unrelated to the attach order.
    constexpr int count = 10000;
    // Each char serves as one object, which gives 10000 distinct neighbouring addresses. The
    // vector must not grow while they are attached, since that would move them.
    std::vector<char> objects(count);
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    // The same context is filled and emptied three times, so later rounds work on a table that has
    // already grown and seen removals.
    for (int round = 0; round < 3; ++round) {
        for (char &o : objects) ASSERT_EQ(norvane_context_attach_object(context, &o, nullptr), 0);
        std::vector<int> order(count);
        for (int i = 0; i < count; ++i) order[i] = i;
        // Seeding with the round number gives each round its own order and repeats that order in
        // the next run of the tests.
        std::shuffle(order.begin(), order.end(), std::mt19937(round));
        for (int k = 0; k < count; ++k) {
            // The two ways of ending an attachment alternate, so both have to keep the same table
            // consistent.
            if (k % 2 == 0) ASSERT_EQ(norvane_context_detach_object(context, &objects[order[k]]), 0);
            else ASSERT_EQ(norvane_context_delete_attached_object(context, &objects[order[k]]), 0);
        }
        for (char &o : objects) {
            int32_t attached = 1;
            norvane_context_is_object_attached(context, &o, &attached);
            ASSERT_EQ(attached, 0);
        }
    }
    // Attach and detach one object at a time, many times over.
    for (int i = 0; i < count; ++i) {
        // At most one attachment exists at any time here, so what is exercised is 10000 cycles of
        // adding and removing, not size.
        ASSERT_EQ(norvane_context_attach_object(context, &objects[i], nullptr), 0);
        ASSERT_EQ(norvane_context_detach_object(context, &objects[i]), 0);
    }
    norvane_context_delete(context);
}

// The sub-context takes banner 3, both callbacks and their user data at the moment it is created.
// Level 3 differs from the default 1 and from the 1 given to the parent later, so reading 3 rules
// out both a fresh default and a lookup in the parent.
TEST(Context, SubContextCopiesTheParentSettingsAtCreation)
{
    norvane_context *parent = norvane_context_new();
    ASSERT_NE(parent, nullptr);
    int user = 0;
    norvane_context_set_banner(parent, 3);
    norvane_context_set_message_callback(parent, message_sink, &user);
    norvane_context_set_interrupt_callback(parent, interrupt_sink, &user);
    norvane_context *sub = norvane_context_new_sub_context(parent);
    ASSERT_NE(sub, nullptr);
    // Later changes of the parent are not seen by the sub-context.
    norvane_context_set_banner(parent, 1);
    norvane_context_set_message_callback(parent, nullptr, nullptr);

    int32_t level = 0;
    norvane_message_callback message = nullptr;
    norvane_interrupt_callback interrupt = nullptr;
    void *message_user = nullptr, *interrupt_user = nullptr;
    norvane_context_get_banner(sub, &level);
    norvane_context_get_message_callback(sub, &message, &message_user);
    norvane_context_get_interrupt_callback(sub, &interrupt, &interrupt_user);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(message, message_sink);
    EXPECT_EQ(message_user, &user);
    EXPECT_EQ(interrupt, interrupt_sink);
    EXPECT_EQ(interrupt_user, &user);

    // A sub-context is an ordinary attached object of its parent. Deleting the parent therefore
    // releases it, and the test must not delete it again.
    int32_t attached = 0;
    norvane_context_is_object_attached(parent, sub, &attached);
    EXPECT_EQ(attached, 1);
    norvane_context_delete(parent);
}

// The parent holds 1, sub, 3 in attach order, and sub holds nested, 2. Deletion goes backwards and
// depth first: the parent logs 3, then sub logs 2 and deletes nested, which logs 4, and last the
// parent logs 1. Changing the order of the attach calls or of the creations changes the expected
// log.
TEST(Context, DeletingTheParentDeletesSubContextsAndTheirObjects)
{
    std::vector<int> log;
    tracked on_parent_before{1, &log}, on_sub{2, &log}, on_parent_after{3, &log}, on_nested{4, &log};
    norvane_context *parent = norvane_context_new();
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(norvane_context_attach_object(parent, &on_parent_before, delete_tracked), 0);
    norvane_context *sub = norvane_context_new_sub_context(parent);
    ASSERT_NE(sub, nullptr);
    norvane_context *nested = norvane_context_new_sub_context(sub);
    ASSERT_NE(nested, nullptr);
    ASSERT_EQ(norvane_context_attach_object(sub, &on_sub, delete_tracked), 0);
    ASSERT_EQ(norvane_context_attach_object(nested, &on_nested, delete_tracked), 0);
    ASSERT_EQ(norvane_context_attach_object(parent, &on_parent_after, delete_tracked), 0);
    norvane_context_delete(parent);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 4, 1}));
}

TEST(Context, DeletingASubContextDirectlyDetachesItFromItsParent)
{
    std::vector<int> log;
    tracked on_sub{1, &log}, on_parent{2, &log};
    norvane_context *parent = norvane_context_new();
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(norvane_context_attach_object(parent, &on_parent, delete_tracked), 0);
    norvane_context *sub = norvane_context_new_sub_context(parent);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(norvane_context_attach_object(sub, &on_sub, delete_tracked), 0);
    // Deletes the child before its parent. It logs its own object 1 and has to remove its entry
    // from the parent, or the parent would later delete it a second time.
    norvane_context_delete(sub);
    EXPECT_EQ(log, std::vector<int>{1});
    int32_t attached = 1;
    norvane_context_is_object_attached(parent, sub, &attached);
    EXPECT_EQ(attached, 0);
    norvane_context_delete(parent);  // must not touch the deleted sub-context
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Context, SubContextDetachedByHandOutlivesItsParent)
{
    norvane_context *parent = norvane_context_new();
    ASSERT_NE(parent, nullptr);
    norvane_context *sub = norvane_context_new_sub_context(parent);
    ASSERT_NE(sub, nullptr);
    // Detaching passes the ownership to the caller, so the sub-context must be deleted by hand at
    // the end.
    ASSERT_EQ(norvane_context_detach_object(parent, sub), 0);
    norvane_context_delete(parent);
    int32_t level = 0;
    // Only the status counts here. It shows that the sub-context still answers after its parent is
    // gone.
    EXPECT_EQ(norvane_context_get_banner(sub, &level), 0);
    EXPECT_EQ(norvane_context_delete(sub), 0);
}

TEST(Context, EveryAllocationFailureIsCleanAndLeavesNothingBehind)
{
    // Taken before the first run, because every run must give back all its blocks whether it
    // succeeds or fails part way.
    const int64_t live_before = norvane_alloc_test_live_blocks();
    constexpr int object_count = 40;  // enough to grow the table of attachments
    // The function builds everything from nothing and deletes it again, so no run depends on an
    // earlier one. It returns true only if every step succeeded.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        bool ok = true;
        for (int i = 0; i < object_count && ok; ++i) {
            void *object = norvane_malloc(8);
            if (!object) {
                ok = false;
                break;
            }
            // Ownership passes to the context only on status 0. After that free_block releases the
            // object when the context is deleted.
            const int status = norvane_context_attach_object(context, object, free_block);
            if (status != 0) {
                // -5 is the status for failed memory, distinct from the -1 for refused arguments.
                // The object must not be left half attached, because it is freed by hand just
                // below.
                EXPECT_EQ(status, -5);
                int32_t attached = 1;
                norvane_context_is_object_attached(context, object, &attached);
                EXPECT_EQ(attached, 0);
                norvane_free(object);
                ok = false;
            }
        }
        // Created only after all 40 objects are attached, so a failure in the loop goes straight
        // to deleting a partly filled context.
        norvane_context *sub = ok ? norvane_context_new_sub_context(context) : nullptr;
        if (ok && !sub) ok = false;
        if (sub) {
            void *object = norvane_malloc(8);
            if (!object || norvane_context_attach_object(sub, object, free_block) != 0) {
                // Covers a failed allocation as well as a failed attachment. In both cases the
                // sub-context does not own the object, while the sub-context itself is still
                // released through its parent.
                norvane_free(object);
                ok = false;
            }
        }
        // Reached on every path once the context exists, so deletion must also work after any
        // failed step.
        EXPECT_EQ(norvane_context_delete(context), 0);
        return ok;
    });
    // A complete run makes 41 calls of norvane_malloc in this function alone, 40 for the loop and
    // one for the sub-context.
    EXPECT_GT(met, object_count);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
}

}  // namespace
