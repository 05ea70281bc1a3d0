#include "fake_platform.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vantel::fake {
namespace {

using std::chrono::milliseconds;

// The app tests lean on this order: first in first out, delayed blocks only once the clock
// reaches them, and blocks queued while draining run in the same drain.
TEST(FakeMainQueue, RunsDueBlocksInOrderOnTheFakeClock) {
    FakeMainQueue queue;
    std::string ran;
    queue.asyncAfter(milliseconds{1500}, [&] { ran += "late "; });
    queue.async([&] {
        ran += "a ";
        queue.async([&] { ran += "queued-while-draining "; });
    });
    queue.async([&] { ran += "b "; });

    EXPECT_EQ(queue.drain(), 3);
    EXPECT_EQ(ran, "a b queued-while-draining ");
    EXPECT_EQ(queue.advance(milliseconds{1499}), 0);
    EXPECT_EQ(queue.advance(milliseconds{1}), 1);
    EXPECT_EQ(ran, "a b queued-while-draining late ");
    EXPECT_EQ(queue.pending(), 0u);
}

} // namespace
} // namespace vantel::fake
