// The sweep itself must notice a leak, a wrong result and a stop, or the
// sweeps of the library prove nothing.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "sweep/alloc_failure.h"

namespace {

TEST(AllocSweep, CountsEveryAllocationAndPassesCleanCalls) {
    auto runs = sweep::run([] {
        void *a = std::malloc(8);
        char *b = strdup("text");
        bool ok = (a && b) || sweep::allocation_failed();
        std::free(a);
        std::free(b);
        return ok;
    });
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].fail_at, 1);
    EXPECT_EQ(runs[1].fail_at, 2);
    EXPECT_EQ(runs[2].fail_at, 0);
    EXPECT_EQ(sweep::problems(runs), "");
}

TEST(AllocSweep, ReportsLeaksWrongResultsAndStops) {
    auto runs = sweep::run([] {
        void *kept = std::malloc(16);
        void *second = std::malloc(16);
        if (!second)
            return false;
        if (!kept)
            std::abort();
        std::free(second);
        return true; // leaks `kept`
    });
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].outcome, sweep::Outcome::Stopped);
    EXPECT_EQ(runs[1].outcome, sweep::Outcome::WrongResult);
    EXPECT_EQ(runs[2].outcome, sweep::Outcome::Leaked);
    EXPECT_NE(sweep::problems(runs), "");
}

} // namespace
