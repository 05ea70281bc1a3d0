// The relay's connection state type: every state meets every event, and the step says what
// each side hears.
#include "relay/core/connection.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace vantel::relay {
namespace {

// A step in a few words: what happens to the data, the socket, the page and the owner.
std::string describe(const Step& step) {
    std::ostringstream out;
    if (step.data == Step::Data::Hold) {
        out << "hold ";
    } else if (step.data == Step::Data::Forward) {
        out << "forward ";
    }
    if (step.tellAccepted) {
        out << "accepted ";
    }
    if (step.openSocket) {
        out << "connect ";
    }
    if (step.closeSocket) {
        out << "close" << code(*step.closeSocket) << " ";
    }
    if (step.tellClosed) {
        out << "ended ";
    }
    if (step.ownerHears) {
        out << "owner:" << name(*step.ownerHears) << " ";
    }
    if (step.forget) {
        out << "forget ";
    }
    std::string text = out.str();
    return text.empty() ? "-" : text.substr(0, text.size() - 1);
}

constexpr Limits small{
    .maxMessage = 100, .maxUnread = 100, .maxUnsent = 100, .maxHeld = 100, .maxQueued = 100};

// A connection brought into `state`: Closing after the page's close, Ended after a grant and
// the helper's end.
Connection in(State state) {
    Connection connection(small);
    if (state == State::Open || state == State::Ended) {
        connection.on(Event::Grant);
    }
    if (state == State::Closing) {
        connection.on(Event::PageClose);
    }
    if (state == State::Ended) {
        connection.on(Event::HelperEnded);
    }
    EXPECT_EQ(connection.state(), state);
    return connection;
}

struct Outcome {
    State to;
    std::string step;
};

TEST(RelayConnection, EveryStateMeetsEveryEvent) {
    using enum Event;
    // Sends and messages of 10 bytes, with 10 waiting: well inside the limits.
    const std::map<std::pair<State, Event>, Outcome> table{
        {{State::Judging, PageSend}, {State::Judging, "hold"}},
        {{State::Judging, PageSendTooLarge}, {State::Closing, "-"}},
        {{State::Judging, PageClose}, {State::Closing, "-"}},
        // The page hears "open" only once the helper has accepted.
        {{State::Judging, Grant}, {State::Open, "connect"}},
        {{State::Judging, Refuse}, {State::Ended, "forget"}},
        {{State::Judging, RefuseTellingPage}, {State::Ended, "ended forget"}},
        {{State::Judging, HelperOpened}, {State::Judging, "-"}},
        {{State::Judging, HelperMessage}, {State::Judging, "-"}},
        {{State::Judging, HelperEnded}, {State::Judging, "-"}},
        {{State::Judging, OwnerClose}, {State::Judging, "-"}},
        {{State::Judging, Replaced}, {State::Closing, "-"}},
        {{State::Judging, DocumentEnded}, {State::Closing, "-"}},
        {{State::Judging, HungUp}, {State::Closing, "-"}},

        {{State::Open, PageSend}, {State::Open, "forward"}},
        {{State::Open, PageSendTooLarge}, {State::Ended, "close1009 ended owner:PageTooLarge forget"}},
        {{State::Open, PageClose}, {State::Ended, "close1000 owner:ByPage forget"}},
        {{State::Open, Grant}, {State::Open, "-"}},
        {{State::Open, Refuse}, {State::Open, "-"}},
        {{State::Open, RefuseTellingPage}, {State::Open, "-"}},
        {{State::Open, HelperOpened}, {State::Open, "accepted"}},
        {{State::Open, HelperMessage}, {State::Open, "forward"}},
        // Also a send that failed inside the socket's send: its end comes later, from the loop.
        {{State::Open, HelperEnded}, {State::Ended, "ended owner:HelperEnded forget"}},
        {{State::Open, OwnerClose}, {State::Ended, "close1000 forget"}},
        {{State::Open, Replaced}, {State::Ended, "close1000 owner:Replaced forget"}},
        {{State::Open, DocumentEnded}, {State::Ended, "close1000 owner:DocumentEnded forget"}},
        {{State::Open, HungUp}, {State::Ended, "close1001 owner:HungUp forget"}},

        // Closed by the page while judged: only the verdict still counts, and the page, which
        // closed it, hears nothing.
        {{State::Closing, PageSend}, {State::Closing, "-"}},
        {{State::Closing, PageSendTooLarge}, {State::Closing, "-"}},
        {{State::Closing, PageClose}, {State::Closing, "-"}},
        {{State::Closing, Grant}, {State::Ended, "owner:ByPage forget"}},
        {{State::Closing, Refuse}, {State::Ended, "forget"}},
        {{State::Closing, RefuseTellingPage}, {State::Ended, "forget"}},
        {{State::Closing, HelperOpened}, {State::Closing, "-"}},
        {{State::Closing, HelperMessage}, {State::Closing, "-"}},
        {{State::Closing, HelperEnded}, {State::Closing, "-"}},
        {{State::Closing, OwnerClose}, {State::Closing, "-"}},
        {{State::Closing, Replaced}, {State::Closing, "-"}},
        {{State::Closing, DocumentEnded}, {State::Closing, "-"}},
        {{State::Closing, HungUp}, {State::Closing, "-"}},
    };
    for (const State state : allStates) {
        for (const Event event : allEvents) {
            SCOPED_TRACE(std::string(name(state)) + " × " + std::string(name(event)));
            Connection connection = in(state);
            const Step step = connection.on(event, 10, 10);
            if (state == State::Ended) {
                // Over: nothing changes it again.
                EXPECT_EQ(step, Step{});
                EXPECT_EQ(connection.state(), State::Ended);
                continue;
            }
            const Outcome& expected = table.at({state, event});
            EXPECT_EQ(describe(step), expected.step);
            EXPECT_EQ(connection.state(), expected.to);
        }
    }
}

// How an end that came while judging is heard once the verdict comes.
struct LateVerdict {
    Event end;
    Event verdict;
    std::string step;
};

TEST(RelayConnection, AnEndWhileJudgedIsHeardByTheVerdictsOwner) {
    using enum Event;
    const LateVerdict rows[] = {
        // The page hears "open" first, as always, then the end.
        // It never opened: the page hears only of the end.
        {PageSendTooLarge, Grant, "ended owner:PageTooLarge forget"},
        {PageSendTooLarge, RefuseTellingPage, "ended forget"},
        {PageSendTooLarge, Refuse, "forget"},
        // Its document or process is gone: the helper never hears of it, the owner does.
        {DocumentEnded, Grant, "owner:DocumentEnded forget"},
        {HungUp, Grant, "owner:HungUp forget"},
        {Replaced, Grant, "owner:Replaced forget"},
        {HungUp, Refuse, "forget"},
    };
    for (const LateVerdict& row : rows) {
        SCOPED_TRACE(std::string(name(row.end)) + " then " + std::string(name(row.verdict)));
        Connection connection(small);
        connection.on(row.end);
        EXPECT_EQ(describe(connection.on(row.verdict)), row.step);
        EXPECT_EQ(connection.state(), State::Ended);
    }
}

struct LimitCase {
    std::string name;
    bool open;
    Event event;
    std::uint64_t size;
    std::uint64_t waiting;
    std::string step;
};

TEST(RelayConnection, EveryQueueEndsTheConnectionPastItsLimit) {
    const LimitCase rows[] = {
        {"held up to the limit", false, Event::PageSend, 100, 0, "hold"},
        {"held past the limit", false, Event::PageSend, 101, 0, "-"},
        {"unsent up to the limit", true, Event::PageSend, 60, 40, "forward"},
        {"unsent past the limit", true, Event::PageSend, 60, 41, "close1008 ended owner:HelperBehind forget"},
        {"unread up to the limit", true, Event::HelperMessage, 1, 99, "forward"},
        {"unread past the limit", true, Event::HelperMessage, 2, 99,
         "close1008 ended owner:PageBehind forget"},
    };
    for (const LimitCase& row : rows) {
        SCOPED_TRACE(row.name);
        Connection connection(small);
        if (row.open) {
            connection.on(Event::Grant);
        }
        EXPECT_EQ(describe(connection.on(row.event, row.size, row.waiting)), row.step);
    }
    // What was held counts together; an end while judged waits for the verdict.
    Connection judged(small);
    EXPECT_EQ(describe(judged.on(Event::PageSend, 60)), "hold");
    EXPECT_EQ(describe(judged.on(Event::PageSend, 41)), "-");
    EXPECT_EQ(judged.end(), End::HeldTooMuch);
    EXPECT_EQ(describe(judged.on(Event::Grant)), "ended owner:HeldTooMuch forget");
}

TEST(RelayConnection, TheOwnerIsToldWhyInTheLimitsOwnWords) {
    EXPECT_EQ(reason(End::PageTooLarge, Limits{}), "a message of the page is larger than 64 MiB");
    EXPECT_EQ(reason(End::HelperBehind, small),
              "the helper did not take the page's messages (more than 100 bytes waiting)");
    EXPECT_EQ(reason(End::ByPage, small), std::nullopt);
    EXPECT_EQ(reason(End::DocumentEnded, small), std::nullopt);
}

} // namespace
} // namespace vantel::relay
