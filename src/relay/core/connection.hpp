#pragma once

// One relayed connection's life, as a state type that both the relay thread and the
// application drive. It decides and never acts: each event gives a Step that says what the
// driver does next (tell the page, open or close the helper's socket, tell the owner), so that
// no decision runs inside a call into a socket, a page or an owner, and an event can never find
// a half-changed connection.

#include "relay/core/limits.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::relay {

enum class State {
    // The open waits for its verdict; the page's sends are held.
    Judging,
    // Granted: the helper's socket carries it.
    Open,
    // Ended before its verdict came: the verdict is still owed, and decides who hears of it.
    Closing,
    // Over; the driver forgets it.
    Ended,
};

// The ways a connection ends: one word for each, and one rule for what each side hears.
enum class End {
    // The page closed it.
    ByPage,
    // Its owner closed it, and needs not hear of it.
    ByOwner,
    // The page opened another connection under the same id.
    Replaced,
    // Its document ended (navigation, reload, frame removed, document.domain).
    DocumentEnded,
    // The page's process or its socket went.
    HungUp,
    // The verdict refused it.
    Refused,
    // The helper's socket ended: closed by the helper, failed, or refused a message.
    HelperEnded,
    // A message of the page was over the limit.
    PageTooLarge,
    // The page sent more than the limit before the verdict.
    HeldTooMuch,
    // The helper did not take the page's messages.
    HelperBehind,
    // The page did not read the helper's messages.
    PageBehind,
};

struct EndRule {
    // What the helper's socket is closed with; none when it has ended by itself.
    std::optional<CloseCode> helperHears;
    // The page is told "close" by this side.
    bool pageHears = false;
    // The owner hears of the end (its `ended` hook); not when it closed the connection itself.
    bool ownerHears = false;
};

EndRule rule(End end);

// What the owner is told of an end: none for an end without error (the page's own close,
// replaced, its document ended); the helper's own error is the driver's to give.
std::optional<std::string> reason(End end, const Limits& limits);

enum class Event {
    // A message of the page; `size` its bytes, `waiting` the bytes the helper has not yet taken.
    PageSend,
    // A message of the page over the limit, refused unread.
    PageSendTooLarge,
    PageClose,
    // The verdict: carried, refused silently (a sender that is not heard), or refused with a
    // "close" to the page (an open that cannot be carried out).
    Grant,
    Refuse,
    RefuseTellingPage,
    // The helper accepted the handshake of a granted connection: only now the page hears "open".
    HelperOpened,
    // A message of the helper; `size` its bytes, `waiting` the page's unread bytes.
    HelperMessage,
    // The helper's socket ended, from the loop: closed, failed, or a send that failed.
    HelperEnded,
    OwnerClose,
    Replaced,
    DocumentEnded,
    HungUp,
};

inline constexpr Event allEvents[] = {
    Event::PageSend,    Event::PageSendTooLarge,  Event::PageClose,    Event::Grant,
    Event::Refuse,      Event::RefuseTellingPage, Event::HelperOpened, Event::HelperMessage,
    Event::HelperEnded, Event::OwnerClose,        Event::Replaced,     Event::DocumentEnded,
    Event::HungUp,
};
inline constexpr State allStates[] = {State::Judging, State::Open, State::Closing, State::Ended};

std::string_view name(State state);
std::string_view name(Event event);
std::string_view name(End end);

// What the driver does for one event, in this order: the message's data, the socket, the page,
// the owner.
struct Step {
    enum class Data {
        // Nothing to carry, or it is dropped.
        None,
        // Kept until the verdict (a send while judging).
        Hold,
        // Carried on: the page's message to the helper, or the helper's to the page.
        Forward,
    };
    Data data = Data::None;
    // Granted: connect to the helper, then send everything held, in order.
    bool openSocket = false;
    // Close the helper's socket with this code.
    std::optional<CloseCode> closeSocket;
    // Tell the page "open" (once the helper has accepted, before anything it says), and "close"
    // (after everything else).
    bool tellAccepted = false;
    bool tellClosed = false;
    // The owner hears that the connection ended, and why.
    std::optional<End> ownerHears;
    // The connection is over: the driver forgets it after this step.
    bool forget = false;
    bool operator==(const Step&) const = default;
};

class Connection {
public:
    explicit Connection(Limits limits = {}) : limits_(limits) {}

    State state() const { return state_; }
    // How it ended, once it is Closing or Ended.
    std::optional<End> end() const { return end_; }
    // Bytes of the page held while judging.
    std::uint64_t held() const { return held_; }

    Step on(Event event, std::uint64_t size = 0, std::uint64_t waiting = 0);

private:
    Step ending(End end);
    Step verdict(Event event);

    Limits limits_;
    State state_ = State::Judging;
    std::optional<End> end_;
    std::uint64_t held_ = 0;
};

} // namespace vantel::relay
