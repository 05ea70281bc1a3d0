/*
 * Checks what quitting does to the helper process: a running one is asked to end once, and after a
 * failed launch there is none to ask.
 */
#include "app_fixture.hpp"

namespace vantel::testing {
namespace {

using Termination = AppTest;

TEST_F(Termination, QuitsWhenTheLastWindowCloses) {
    launch();
    EXPECT_TRUE(fake.app.shouldTerminateAfterLastWindowClosed());
}

TEST_F(Termination, RunningHelperGetsExactlyOneTerminateRequest) {
    launch();
    const auto helper = std::make_shared<fake::FakeProcess>(5001);
    AppTestAccess::helper(*app) = helper;

    fake.app.terminate();
    EXPECT_EQ(helper->terminations, 1);
}

TEST_F(Termination, WithoutHelperNothingIsSent) {
    // Set before launch(), so the attempt is recorded but yields no process.
    fake.launcher.launchError = platform::Error{"no shell"};
    launch();
    fake.app.terminate();
    ASSERT_EQ(fake.launcher.launches.size(), 1u);
    EXPECT_EQ(fake.launcher.launches[0].process, nullptr);
    EXPECT_EQ(fake.app.terminations, 1);
}

} // namespace
} // namespace vantel::testing
