#include "relay/core/connection.hpp"

namespace vantel::relay {

EndRule rule(End end) {
    switch (end) {
    case End::ByPage:
        return {CloseCode::Normal, false, true};
    case End::ByOwner:
        return {CloseCode::Normal, false, false};
    case End::Replaced:
        return {CloseCode::Normal, false, true};
    case End::DocumentEnded:
        // Whoever is left of the document is told by the page's side, which knows whether it
        // still runs (document.domain) or is gone.
        return {CloseCode::Normal, false, true};
    case End::HungUp:
        return {CloseCode::GoingAway, false, true};
    case End::Refused:
        return {std::nullopt, false, false};
    case End::HelperEnded:
        return {std::nullopt, true, true};
    case End::PageTooLarge:
        return {CloseCode::TooBig, true, true};
    case End::HeldTooMuch:
    case End::HelperBehind:
    case End::PageBehind:
        return {CloseCode::PolicyViolation, true, true};
    }
    return {};
}

std::optional<std::string> reason(End end, const Limits& limits) {
    switch (end) {
    case End::HungUp:
        return "the page's web process ended";
    case End::PageTooLarge:
        return "a message of the page is larger than " + sizeText(limits.maxMessage);
    case End::HeldTooMuch:
        return "the page sent more than " + sizeText(limits.maxHeld) + " before the connection was accepted";
    case End::HelperBehind:
        return "the helper did not take the page's messages (more than " + sizeText(limits.maxUnsent) +
               " waiting)";
    case End::PageBehind:
        return "the page did not keep up with the helper's messages";
    case End::HelperEnded:
        return "the connection to the helper ended";
    default:
        return std::nullopt;
    }
}

std::string_view name(State state) {
    switch (state) {
    case State::Judging:
        return "Judging";
    case State::Open:
        return "Open";
    case State::Closing:
        return "Closing";
    case State::Ended:
        return "Ended";
    }
    return "?";
}

std::string_view name(Event event) {
    switch (event) {
    case Event::PageSend:
        return "PageSend";
    case Event::PageSendTooLarge:
        return "PageSendTooLarge";
    case Event::PageClose:
        return "PageClose";
    case Event::Grant:
        return "Grant";
    case Event::Refuse:
        return "Refuse";
    case Event::RefuseTellingPage:
        return "RefuseTellingPage";
    case Event::HelperOpened:
        return "HelperOpened";
    case Event::HelperMessage:
        return "HelperMessage";
    case Event::HelperEnded:
        return "HelperEnded";
    case Event::OwnerClose:
        return "OwnerClose";
    case Event::Replaced:
        return "Replaced";
    case Event::DocumentEnded:
        return "DocumentEnded";
    case Event::HungUp:
        return "HungUp";
    }
    return "?";
}

std::string_view name(End end) {
    switch (end) {
    case End::ByPage:
        return "ByPage";
    case End::ByOwner:
        return "ByOwner";
    case End::Replaced:
        return "Replaced";
    case End::DocumentEnded:
        return "DocumentEnded";
    case End::HungUp:
        return "HungUp";
    case End::Refused:
        return "Refused";
    case End::HelperEnded:
        return "HelperEnded";
    case End::PageTooLarge:
        return "PageTooLarge";
    case End::HeldTooMuch:
        return "HeldTooMuch";
    case End::HelperBehind:
        return "HelperBehind";
    case End::PageBehind:
        return "PageBehind";
    }
    return "?";
}

namespace {

// The end an event brings to a connection that is judging or open; none for the events that
// end nothing.
std::optional<End> endOf(Event event) {
    switch (event) {
    case Event::PageSendTooLarge:
        return End::PageTooLarge;
    case Event::PageClose:
        return End::ByPage;
    case Event::HelperEnded:
        return End::HelperEnded;
    case Event::OwnerClose:
        return End::ByOwner;
    case Event::Replaced:
        return End::Replaced;
    case Event::DocumentEnded:
        return End::DocumentEnded;
    case Event::HungUp:
        return End::HungUp;
    default:
        return std::nullopt;
    }
}

// A step that only carries the message's data (or holds it).
Step carry(Step::Data data) {
    Step step;
    step.data = data;
    return step;
}

} // namespace

Step Connection::ending(End end) {
    end_ = end;
    held_ = 0;
    const EndRule what = rule(end);
    if (state_ == State::Judging) {
        // Nobody owns it yet: the verdict decides who hears.
        state_ = State::Closing;
        return {};
    }
    state_ = State::Ended;
    Step step;
    step.closeSocket = what.helperHears;
    step.tellClosed = what.pageHears;
    if (what.ownerHears) {
        step.ownerHears = end;
    }
    step.forget = true;
    return step;
}

Step Connection::verdict(Event event) {
    Step step;
    step.forget = true;
    const State was = state_;
    state_ = State::Ended;
    if (was == State::Judging) {
        if (event == Event::Grant) {
            // The page hears "open" when the helper has accepted (HelperOpened).
            state_ = State::Open;
            step.forget = false;
            step.openSocket = true;
        } else {
            end_ = End::Refused;
            held_ = 0;
            step.tellClosed = event == Event::RefuseTellingPage;
        }
        return step;
    }
    // Closing: it ended while judged. A granted one is the owner's now; it never opened, so the
    // page hears only of the end. A refused one is nobody's.
    const EndRule what = rule(*end_);
    if (event == Event::Grant) {
        step.tellClosed = what.pageHears;
        if (what.ownerHears) {
            step.ownerHears = end_;
        }
    } else {
        // A sender that is not heard hears nothing.
        step.tellClosed = what.pageHears && event == Event::RefuseTellingPage;
    }
    return step;
}

Step Connection::on(Event event, std::uint64_t size, std::uint64_t waiting) {
    if (state_ == State::Ended) {
        return {};
    }
    const bool isVerdict =
        event == Event::Grant || event == Event::Refuse || event == Event::RefuseTellingPage;
    if (state_ == State::Closing) {
        // Only the verdict still matters.
        return isVerdict ? verdict(event) : Step{};
    }
    if (isVerdict) {
        // A second verdict for an open connection changes nothing.
        return state_ == State::Judging ? verdict(event) : Step{};
    }
    if (state_ == State::Judging) {
        switch (event) {
        case Event::PageSend:
            if (held_ + size > limits_.maxHeld) {
                return ending(End::HeldTooMuch);
            }
            held_ += size;
            return carry(Step::Data::Hold);
        case Event::HelperOpened:
        case Event::HelperMessage:
        case Event::HelperEnded:
        case Event::OwnerClose:
            // No socket and no owner yet: nothing of these can be about this connection.
            return {};
        default:
            return ending(*endOf(event));
        }
    }
    // Open.
    switch (event) {
    case Event::HelperOpened: {
        Step step;
        step.tellAccepted = true;
        return step;
    }
    case Event::PageSend:
        if (waiting + size > limits_.maxUnsent) {
            return ending(End::HelperBehind);
        }
        return carry(Step::Data::Forward);
    case Event::HelperMessage:
        if (waiting + size > limits_.maxUnread) {
            return ending(End::PageBehind);
        }
        return carry(Step::Data::Forward);
    default:
        return ending(*endOf(event));
    }
}

} // namespace vantel::relay
