/*
 * Checks what App::handOver does to the main web view: which scripts it installs, what it
 * evaluates at once and when it reloads. One fixture has the first load behind it; the other holds
 * the response back, so the hand-over meets a page that has not come. The tests call handOver
 * directly, without helper output, and drain the fake main queue, because the reload runs only
 * from there.
 */
#include "app_fixture.hpp"
#include "relay/page_scripts.hpp"

namespace vantel::testing {
namespace {

using platform::FrameScope;
using platform::InjectionTime;

class HandOver : public AppTest {
protected:
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
        fake.queue.drain();
        // Cleared last, so that the tests can compare the whole log without start-up's lines.
        lines.clear();
    }

    const Url door = *Url::parse("https://console.vantel.test");
};

TEST_F(HandOver, AddsBothScriptsEvaluatesInTheMainFrameThenReloads) {
    app->handOver("8123", "tok-1");

    ASSERT_EQ(web().userScripts.size(), 2u);
    EXPECT_EQ(web().userScripts[0].source, handOverScript(door, "8123", "tok-1"));
    EXPECT_EQ(web().userScripts[1].source, relayScript(door));
    for (const auto& script : web().userScripts) {
        EXPECT_EQ(script.injectionTime, InjectionTime::AtDocumentStart);
        EXPECT_EQ(script.frames, FrameScope::AllFrames);
    }
    EXPECT_EQ(web().mainFrameScripts(), std::vector<std::string>{handOverScript(door, "8123", "tok-1")});
    // Logged once the evaluation has started; the reload waits for it to finish.
    EXPECT_EQ(lines, std::vector<std::string>{"helper handed to the page"});
    EXPECT_EQ(web().reloads, 0);

    fake.queue.drain();
    EXPECT_EQ(web().reloads, 1);
}

TEST_F(HandOver, ANewHandOverReplacesTheEarlierPairAndReloadsAgain) {
    app->handOver("1", "first");
    fake.queue.drain();
    app->handOver("2", "second");
    fake.queue.drain();

    std::vector<std::string> sources;
    for (const auto& script : web().userScripts) {
        sources.push_back(script.source);
    }
    // The whole list is compared: had the earlier pair stayed, there would be four scripts and new
    // documents would still get port 1.
    EXPECT_EQ(sources, (std::vector<std::string>{handOverScript(door, "2", "second"), relayScript(door)}));
    EXPECT_EQ(web().reloads, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"helper handed to the page", "helper handed to the page"}));
}

TEST_F(HandOver, TheSamePortAndTokenAgainDoNothing) {
    app->handOver("1", "first");
    fake.queue.drain();
    for (int i = 0; i < 100; ++i) {
        app->handOver("1", "first");
    }
    fake.queue.drain();
    EXPECT_EQ(web().userScripts.size(), 2u);
    EXPECT_EQ(web().mainFrameScripts().size(), 1u);
    EXPECT_EQ(web().reloads, 1);
    EXPECT_EQ(lines.size(), 1u);

    // Going back to an earlier pair is a new hand-over.
    app->handOver("2", "second");
    app->handOver("1", "first");
    fake.queue.drain();
    EXPECT_EQ(web().userScripts.size(), 2u);
    EXPECT_EQ(web().userScripts[0].source, handOverScript(door, "1", "first"));
    // One reload for the first pair and one for each of the two hand-overs before this single
    // drain: they are not merged.
    EXPECT_EQ(web().reloads, 3);
}

TEST_F(HandOver, NoReloadWhenTheApplicationObjectIsGoneBeforeTheEvaluationEnds) {
    // Keeps the view alive past the reset, so that its reload count can still be read.
    const auto view = fake.lastWebView();
    app->handOver("1", "t");
    app.reset();
    fake.queue.drain();
    EXPECT_EQ(view->reloads, 0);
}

// The first load's server is slow: the hand-over arrives before the page has come.
class HandOverDuringASlowFirstLoad : public AppTest {
protected:
    void SetUp() override {
        launch();
        // Set before the removals complete, since they release the first load and its answer must
        // already be held.
        web().holdResponses = true;
        fake.engine.dataStore.completeRemovals();
        fake.queue.drain();
        lines.clear();
    }
};

TEST_F(HandOverDuringASlowFirstLoad, LeavesTheLoadAloneAndItsDocumentGetsTheScripts) {
    ASSERT_EQ(web().loads.size(), 1u);
    ASSERT_TRUE(web().isAwaitingResponse());

    app->handOver("8123", "tok-1");
    fake.queue.drain();
    EXPECT_EQ(web().loads.size(), 1u);
    // A reload here would start the pending request over; the scripts already installed reach its
    // document when it comes.
    EXPECT_EQ(web().reloads, 0);
    EXPECT_EQ(web().userScripts.size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>{"helper handed to the page"});

    // Once the page has come, a new helper's hand-over reloads it to bring in the new entry.
    web().respond();
    app->handOver("8124", "tok-2");
    fake.queue.drain();
    EXPECT_EQ(web().reloads, 1);
    EXPECT_EQ(web().loads.size(), 1u);
}

} // namespace
} // namespace vantel::testing
