// The helper threads: every item of a run done once, by one thread at a time per thread_index
// number, and nothing of a run done after it returns, however the helpers come and go.
#include "crew.h"

#include <atomic>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

struct Tally {
    std::vector<std::atomic<int>> done;
    std::atomic<int> in_use[16];
    std::atomic<bool> worker_shared{false};
    std::atomic<bool> worker_out_of_range{false};
    int slow_item = -1; // sleeps a little, so that helpers are still inside at the end
};

void count_item(void *context, uint32_t item, unsigned thread_index) {
    Tally *t = static_cast<Tally *>(context);
    if (thread_index >= crew_size() || thread_index >= 16) {
        t->worker_out_of_range = true;
        return;
    }
    if (t->in_use[thread_index].fetch_add(1) != 0) {
        t->worker_shared = true;
    }
    if (static_cast<int>(item) == t->slow_item) {
        usleep(1000);
    }
    t->done[item].fetch_add(1);
    t->in_use[thread_index].fetch_sub(1);
}

void reset(Tally *t, uint32_t items, int slow_item) {
    t->done = std::vector<std::atomic<int>>(items);
    for (std::atomic<int> &u : t->in_use) {
        u = 0;
    }
    t->slow_item = slow_item;
}

std::vector<int> counts(const Tally &t) {
    std::vector<int> c;
    for (const std::atomic<int> &d : t.done) {
        c.push_back(d.load());
    }
    return c;
}

TEST(Crew, EveryItemRunsOnceAndNoRunReachesPastItsEnd) {
    ASSERT_GE(crew_size(), 1u);
    struct Case {
        uint32_t items;
        int slow_item;
        useconds_t pause_between; // past the helpers' polling: they sleep and are woken
    };
    const Case cases[] = {{0, -1, 0},  {1, -1, 0},     {2, -1, 0},    {3, 0, 0},    {7, 6, 0},
                          {64, -1, 0}, {1000, 500, 0}, {2, 1, 20000}, {9, 0, 20000}};
    // Two tallies in turn: a helper that took an item of the run before with the new
    // run's numbers would count it in the tally that was already checked.
    Tally a, b;
    for (const Case &c : cases) {
        int rounds = c.pause_between > 0 ? 5 : 300;
        for (int round = 0; round < rounds; round++) {
            Tally *now = round % 2 == 0 ? &a : &b;
            Tally *before = round % 2 == 0 ? &b : &a;
            std::vector<int> before_counts = counts(*before);
            reset(now, c.items, c.slow_item);
            crew_run(c.items, count_item, now);
            ASSERT_EQ(counts(*now), std::vector<int>(c.items, 1))
                << c.items << " items, round " << round;
            ASSERT_EQ(counts(*before), before_counts) << c.items << " items, round " << round;
            ASSERT_FALSE(now->worker_shared) << "two threads held one thread_index number";
            ASSERT_FALSE(now->worker_out_of_range);
            if (c.pause_between > 0) {
                usleep(c.pause_between);
            }
        }
    }
}

} // namespace
