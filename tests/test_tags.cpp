// Tag systems: composite tags name unordered sets of base tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "norvane/tags.h"
#include "support/test_util.h"

namespace {

// Owns one tag system for a test body and deletes it on every way out, including the early return
// of a failed ASSERT_. Holding null is fine, because deleting null is accepted
// (RefusedBaseTagsAndBadArguments checks it). Copying is disabled since two owners would delete
// the same system twice.
struct tag_system_ptr {
    norvane_tag_system *ts;
    explicit tag_system_ptr(norvane_tag_system *t) : ts(t) {}
    ~tag_system_ptr() { norvane_tag_system_delete(ts); }
    tag_system_ptr(const tag_system_ptr &) = delete;
    tag_system_ptr &operator=(const tag_system_ptr &) = delete;
};

// Takes the list by value so that callers can pass a braced list. It checks with EXPECT_, since
// ASSERT_ cannot be used in a function that returns a value; after a failure the caller gets
// -12345 if the call wrote nothing.
int32_t composite(norvane_tag_system *ts, std::vector<int32_t> tags)
{
    int32_t tag = -12345;
    EXPECT_EQ(norvane_tag_system_get_composite_tag(ts, tags.data(), static_cast<int32_t>(tags.size()), &tag), 0);
    return tag;
}

// The base tags of `tag`, or {-99} when the system does not know it.
std::vector<int32_t> bases(norvane_tag_system *ts, int32_t tag)
{
    int32_t count = -1;
    if (norvane_tag_system_get_base_tag_count(ts, tag, &count) != 0) return {-99};
    // One slot more than the count, filled with -7, shows a write past the end. It also keeps the
    // vector non-empty when the count is 0, as for tag 0.
    std::vector<int32_t> result(static_cast<size_t>(count) + 1, -7);
    EXPECT_EQ(norvane_tag_system_get_base_tags(ts, tag, result.data()), 0);
    EXPECT_EQ(result.back(), -7);  // nothing written past the count
    result.pop_back();
    return result;
}

// The status must be 0 even for a tag the system does not know; such a tag only yields a flag
// other than 1.
bool is_composite(norvane_tag_system *ts, int32_t tag)
{
    int32_t flag = -1;
    EXPECT_EQ(norvane_tag_system_is_composite_tag(ts, tag, &flag), 0);
    return flag == 1;
}

TEST(TagSystem, SameUnorderedSetGivesTheSameCompositeTag)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    for (int32_t tag : {3, 5, 8}) ASSERT_EQ(norvane_tag_system_add_base_tag(p.ts, tag), 0);
    const int32_t c = composite(p.ts, {8, 3, 5});
    EXPECT_EQ(composite(p.ts, {3, 5, 8}), c);
    // Repeats collapse: {5, 8, 5, 3, 3} is the set {3, 5, 8}.
    EXPECT_EQ(composite(p.ts, {5, 8, 5, 3, 3}), c);
    EXPECT_TRUE(is_composite(p.ts, c));
    // The base tags are expected in ascending order, although c was first asked for as {8, 3, 5}.
    EXPECT_EQ(bases(p.ts, c), (std::vector<int32_t>{3, 5, 8}));
    // Another set gives another tag.
    const int32_t d = composite(p.ts, {3, 5});
    EXPECT_NE(d, c);
    EXPECT_EQ(composite(p.ts, {5, 3}), d);
    EXPECT_FALSE(is_composite(p.ts, 3));
    EXPECT_FALSE(is_composite(p.ts, 1000));  // unknown: not composite either
}

TEST(TagSystem, CompositeTagsInAListStandForTheirBaseTags)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    const int32_t ab = composite(p.ts, {1, 2});
    const int32_t bc = composite(p.ts, {2, 3});
    const int32_t abc = composite(p.ts, {1, 2, 3});
    EXPECT_EQ(composite(p.ts, {ab, 3}), abc);
    // The union of {1, 2} and {2, 3} is {1, 2, 3}, so the shared 2 counts once and the existing
    // tag comes back.
    EXPECT_EQ(composite(p.ts, {ab, bc}), abc);
    EXPECT_EQ(composite(p.ts, {abc, 2, ab}), abc);
    // Tag 1 is already in the set of ab, so the expanded list is that same set and no new tag is
    // made.
    EXPECT_EQ(composite(p.ts, {ab, 1}), ab);
    EXPECT_EQ(composite(p.ts, {ab}), ab);
}

TEST(TagSystem, OneTagIsItselfAndTheEmptySetIsZero)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    int32_t tag = -1;
    // A null list is accepted with a count of 0 only; a null list with a count of 2 is refused in
    // RefusedBaseTagsAndBadArguments.
    ASSERT_EQ(norvane_tag_system_get_composite_tag(p.ts, nullptr, 0, &tag), 0);
    EXPECT_EQ(tag, 0);
    // Zero stands for the empty set, so it adds nothing to a list: {0, 0} is empty and {7, 7, 0}
    // is just 7.
    EXPECT_EQ(composite(p.ts, {0, 0}), 0);
    EXPECT_EQ(composite(p.ts, {7}), 7);
    EXPECT_EQ(composite(p.ts, {7, 7, 0}), 7);
    EXPECT_EQ(composite(p.ts, {-4}), -4);
    EXPECT_EQ(bases(p.ts, 0), std::vector<int32_t>{});
    int32_t count = -1;
    ASSERT_EQ(norvane_tag_system_get_base_tag_count(p.ts, 0, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST(TagSystem, UnknownTagsOfAListBecomeBaseTags)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    // This must come before the composite call below, which registers 11 as a base tag even though
    // it makes no composite.
    EXPECT_EQ(bases(p.ts, 11), std::vector<int32_t>{-99});
    EXPECT_EQ(composite(p.ts, {11}), 11);
    EXPECT_EQ(bases(p.ts, 11), std::vector<int32_t>{11});
    const int32_t c = composite(p.ts, {12, -13});
    EXPECT_EQ(bases(p.ts, 12), std::vector<int32_t>{12});
    EXPECT_EQ(bases(p.ts, -13), std::vector<int32_t>{-13});
    EXPECT_EQ(bases(p.ts, c), (std::vector<int32_t>{-13, 12}));
    // They are base tags now: adding them again is accepted.
    EXPECT_EQ(norvane_tag_system_add_base_tag(p.ts, 12), 0);
}

TEST(TagSystem, NewCompositeTagsAreNumberedAboveEveryKnownTag)
{
    tag_system_ptr p(norvane_tag_system_new(4));
    ASSERT_NE(p.ts, nullptr);
    // Only negative base tags: the composite tag is still a new positive tag.
    const int32_t negative = composite(p.ts, {-3, -5});
    EXPECT_GT(negative, 0);
    EXPECT_EQ(bases(p.ts, negative), (std::vector<int32_t>{-5, -3}));

    // The new base tag 100 raises the numbering: the set {1, 2} gets a tag above 100 although its
    // own members are small.
    ASSERT_EQ(norvane_tag_system_add_base_tag(p.ts, 100), 0);
    const int32_t first = composite(p.ts, {1, 2});
    EXPECT_GT(first, 100);
    const int32_t second = composite(p.ts, {1, 3});
    EXPECT_GT(second, first);
    // A list holding a large unknown tag: the composite is above it too.
    const int32_t third = composite(p.ts, {1, 5000});
    EXPECT_GT(third, 5000);
    // The largest tag cannot be exceeded.
    ASSERT_EQ(norvane_tag_system_add_base_tag(p.ts, INT32_MAX), 0);
    // The preset 77 shows that a failing call leaves the output untouched.
    int32_t tag = 77;
    // The pair must be a set not asked for before: it then needs a new number, and none exists
    // above INT32_MAX.
    const int32_t pair[2] = {1, 4};
    EXPECT_EQ(norvane_tag_system_get_composite_tag(p.ts, pair, 2, &tag), -1);
    EXPECT_EQ(tag, 77);
    EXPECT_EQ(composite(p.ts, {2, 1}), first);  // known sets still answer
}

TEST(TagSystem, RefusedBaseTagsAndBadArguments)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    const int32_t c = composite(p.ts, {1, 2});
    EXPECT_EQ(norvane_tag_system_add_base_tag(p.ts, c), -1);
    EXPECT_EQ(norvane_tag_system_add_base_tag(p.ts, 0), -1);
    // Adding an existing base tag again succeeds; only a composite tag and 0 are refused here.
    EXPECT_EQ(norvane_tag_system_add_base_tag(p.ts, 1), 0);
    EXPECT_EQ(norvane_tag_system_add_base_tag(nullptr, 1), -1);
    EXPECT_TRUE(is_composite(p.ts, c));

    int32_t tag = 55;
    const int32_t one[1] = {1};
    EXPECT_EQ(norvane_tag_system_get_composite_tag(p.ts, one, -1, &tag), -1);
    EXPECT_EQ(norvane_tag_system_get_composite_tag(p.ts, nullptr, 2, &tag), -1);
    EXPECT_EQ(norvane_tag_system_get_composite_tag(nullptr, one, 1, &tag), -1);
    EXPECT_EQ(norvane_tag_system_get_composite_tag(p.ts, one, 1, nullptr), -1);
    EXPECT_EQ(tag, 55);

    int32_t count = 66;
    int32_t base = 66;
    EXPECT_EQ(norvane_tag_system_get_base_tag_count(p.ts, 999, &count), -1);
    EXPECT_EQ(norvane_tag_system_get_base_tags(p.ts, 999, &base), -1);
    EXPECT_EQ(norvane_tag_system_get_base_tag_count(nullptr, 1, &count), -1);
    EXPECT_EQ(count, 66);
    EXPECT_EQ(base, 66);
    EXPECT_EQ(norvane_tag_system_clone(nullptr), nullptr);
    EXPECT_EQ(norvane_tag_system_delete(nullptr), 0);
}

TEST(TagSystem, ManyCompositeTagsStayDistinctAndStable)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    constexpr int32_t n = 60;
    for (int32_t a = 1; a <= n; ++a) ASSERT_EQ(norvane_tag_system_add_base_tag(p.ts, a), 0);
    std::vector<int32_t> seen;
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = a + 1; b <= n; ++b) seen.push_back(composite(p.ts, {a, b}));
    std::vector<int32_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // std::unique finds only adjacent equal values, hence the sorted copy; it returns the end
    // iterator when there are no repeats among the 60 * 59 / 2 = 1770 tags.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    size_t k = 0;
    // These loops must run in the same order as those that filled seen, since k walks it in step.
    // The reversed pair {b, a} must find the tag stored for {a, b}, even after all the later
    // insertions.
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = a + 1; b <= n; ++b) {
            ASSERT_EQ(composite(p.ts, {b, a}), seen[k]);
            ASSERT_EQ(bases(p.ts, seen[k]), (std::vector<int32_t>{a, b}));
            ++k;
        }
    // A large set.
    std::vector<int32_t> all;
    for (int32_t a = n; a >= 1; --a) all.push_back(a);
    const int32_t everything = composite(p.ts, all);
    EXPECT_EQ(bases(p.ts, everything).size(), static_cast<size_t>(n));
    // seen[0] is {1, 2} and seen[5] is {1, 7}, both subsets of the full set, so the union adds
    // nothing.
    EXPECT_EQ(composite(p.ts, {seen[0], everything, seen[5]}), everything);
}

TEST(TagSystem, CloneCopiesEverythingAndIsIndependent)
{
    tag_system_ptr source(norvane_tag_system_new(0));
    ASSERT_NE(source.ts, nullptr);
    ASSERT_EQ(norvane_tag_system_add_base_tag(source.ts, 40), 0);
    const int32_t ab = composite(source.ts, {1, 2});
    const int32_t abc = composite(source.ts, {1, 2, 3});
    tag_system_ptr copy(norvane_tag_system_clone(source.ts));
    ASSERT_NE(copy.ts, nullptr);
    EXPECT_EQ(composite(copy.ts, {2, 1}), ab);
    EXPECT_EQ(composite(copy.ts, {3, ab}), abc);
    EXPECT_EQ(bases(copy.ts, abc), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(bases(copy.ts, 40), std::vector<int32_t>{40});
    // The copy must also know that ab is composite, otherwise it would accept it as a base tag.
    EXPECT_EQ(norvane_tag_system_add_base_tag(copy.ts, ab), -1);
    // New tags of the copy are numbered as in the source, and do not reach it.
    const int32_t in_copy = composite(copy.ts, {1, 40});
    // Ask the source before the next line, which creates the same set there. Both systems hold the
    // same tags at that point, so the source then reaches the same number.
    EXPECT_EQ(bases(source.ts, in_copy), std::vector<int32_t>{-99});
    EXPECT_EQ(composite(source.ts, {40, 1}), in_copy);
}

TEST(TagSystem, ConcurrentCallersAgreeOnEveryComposite)
{
    tag_system_ptr p(norvane_tag_system_new(0));
    ASSERT_NE(p.ts, nullptr);
    constexpr int threads = 4;
    constexpr int32_t n = 30;
    for (int32_t a = 1; a <= n; ++a) ASSERT_EQ(norvane_tag_system_add_base_tag(p.ts, a), 0);
    // Sized before the threads start, so each worker appends to its own element and the outer
    // vector never reallocates under them.
    std::vector<std::vector<int32_t>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int32_t a = 1; a <= n; ++a)
                for (int32_t b = 1; b <= n; ++b) {
                    // Odd threads pass the pair in the opposite order, so callers race to create
                    // the same set from different lists. When a equals b the list is one tag
                    // repeated and the answer is that tag.
                    const int32_t pair[2] = {t % 2 ? a : b, t % 2 ? b : a};
                    // The status is not checked here; a call that fails without writing leaves 0,
                    // which the comparison after the join would reject.
                    int32_t tag = 0;
                    norvane_tag_system_get_composite_tag(p.ts, pair, 2, &tag);
                    results[t].push_back(tag);
                }
        });
    for (std::thread &w : workers) w.join();
    for (int t = 1; t < threads; ++t) EXPECT_EQ(results[t], results[0]);
    // The workers pushed n results per value of a, so the pair (2, 3) is at index 1 * 30 + 3 - 1 =
    // 32.
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = 1; b <= n; ++b) EXPECT_EQ(results[0][(a - 1) * n + b - 1], composite(p.ts, {b, a}));
}

TEST(TagSystem, EveryAllocationFailureIsCleanAndChangesNothing)
{
    const int64_t live_before = norvane_alloc_test_live_blocks();
    std::vector<int32_t> big;
    for (int32_t i = 0; i < 40; ++i) big.push_back(1000 + i);
    // Each run builds its own system and returns true only if every step succeeded. A failed step
    // clears ok, which skips the remaining steps but still reaches the delete at the end.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_tag_system *ts = norvane_tag_system_new(2);
        if (!ts) return false;
        bool ok = true;
        for (int32_t tag = 1; tag <= 20 && ok; ++tag) {
            const int status = norvane_tag_system_add_base_tag(ts, tag);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                int32_t count = 0;
                // The refused tag must still be unknown: a failed add may not leave it half
                // registered.
                EXPECT_EQ(norvane_tag_system_get_base_tag_count(ts, tag, &count), -1);
                ok = false;
            }
        }
        for (int32_t a = 1; a <= 20 && ok; ++a) {
            // Since a is already a base tag and -a is not, a failure here must also undo the
            // registration of -a.
            const int32_t pair[2] = {a, -a};  // the second tag is new
            int32_t tag = 0;
            const int status = norvane_tag_system_get_composite_tag(ts, pair, 2, &tag);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                int32_t count = 0;
                EXPECT_EQ(norvane_tag_system_get_base_tag_count(ts, -a, &count), -1);
                ok = false;
            }
        }
        if (ok) {
            int32_t tag = 0;
            const int status =
                norvane_tag_system_get_composite_tag(ts, big.data(), static_cast<int32_t>(big.size()), &tag);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                int32_t count = 0;
                // The list brings 40 unknown tags at once; after a failure its first one must be
                // unknown again.
                EXPECT_EQ(norvane_tag_system_get_base_tag_count(ts, big[0], &count), -1);
                ok = false;
            }
        }
        if (ok) {
            // Clone reports a failure only by returning null, so there is no status to compare;
            // deleting a null copy is accepted.
            norvane_tag_system *copy = norvane_tag_system_clone(ts);
            if (!copy) ok = false;
            norvane_tag_system_delete(copy);
        }
        norvane_tag_system_delete(ts);
        return ok;
    });
    EXPECT_GE(met, 8);
    // Equal counts show that the failed runs, as well as the complete one, gave back every block
    // they took.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
}

}  // namespace
