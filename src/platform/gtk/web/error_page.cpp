/*
 * Turns a failed page load into the text and HTML of an error page. An engine error is first
 * sorted into a weight and a failure kind; the caller carries that kind, with the host, address
 * and other details, in an ErrorPageFacts to the renderer. The renderer picks the wording for the
 * kind, fills its curly-brace markers from the facts, escapes the result and sets it into the
 * template's @ markers. The functions for the certificate, the address and the retry delay are not
 * called by the renderer, which takes such details from the facts as finished text. No state is
 * kept between calls, and only the placeholder check looks beyond its arguments, to AppRules.
 */
#include "platform/gtk/web/error_page.hpp"

#include "rules/config.hpp"

#include <algorithm>
#include <array>
#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <utility>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

namespace {

// Unfilled, unescaped sentences for one kind of failure. The pointers refer to string literals, so
// a Words can be copied and kept freely.
struct Words {
    const char* title;
    const char* explanation;
    const char* advice;
};

// Placeholders: {host}, {status}, {name} (the application's), {certificate} (what was wrong).
Words wordsFor(LoadFailure failure) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new LoadFailure without words of its own.
    switch (failure) {
    case LoadFailure::Refused:
        return {"The console is not answering",
                "{host} refused the connection. The console may be down or restarting.",
                "Wait a moment and try again. If it keeps happening, ask the console's administrator."};
    case LoadFailure::Reset:
        return {"The connection was interrupted", "The connection to {host} ended before the page had come.",
                "Check your network connection, then try again."};
    case LoadFailure::HostNotFound:
        return {
            "The console's address cannot be found", "The name {host} could not be looked up.",
            "Check that this computer is connected to the network, or to the VPN the console needs, then try "
            "again."};
    case LoadFailure::NotPrivate:
        return {
            "Your connection is not private",
            "The certificate of {host} cannot be trusted: {certificate}. {name} did not open the console. "
            "Someone may be trying to read what you send, or the console is set up wrongly.",
            "Nothing was sent. Ask the console's administrator to check its certificate. If you are on a "
            "public "
            "network, try another one."};
    case LoadFailure::TimedOut:
        // The 60 seconds are fixed text, not read from a setting; if the time a load is given
        // changes, this sentence has to change with it.
        return {"The console is taking too long", "{host} did not answer within 60 seconds.",
                "The console or your network may be very slow right now. Try again in a little while."};
    case LoadFailure::ServerError:
        return {"The console has a problem",
                "{host} answered with a server error (HTTP {status}), so there is no console page to show.",
                "This is not on your side. Try again in a few minutes."};
    case LoadFailure::Offline:
        return {"You are not connected", "This computer has no network connection to {host}.",
                "Connect to the network; {name} tries again as soon as the network comes back."};
    case LoadFailure::NoConsoleSet:
        return {"This copy has no console set",
                "{host} is only the placeholder {name} was built with, not a console, so the network is not "
                "to blame.",
                "An administrator sets the console for every user of this computer in "
                "/etc/hx-vantel/bundle.conf (VantelDoor=https://console.example.com under [Bundle]), then "
                "starts {name} again."};
    case LoadFailure::Other:
        break;
    }
    // Reached for Other, and for a value outside the enumerators, so the page has words in every
    // case.
    return {"The console could not be opened", "Loading the console from {host} failed.",
            "Try again in a moment."};
}

// Works on its own copy of the text. The search resumes behind the inserted value, so a value that
// contains the marker is not expanded again and the loop ends. The marker must not be empty: find
// would match at every position and the loop would never finish.
std::string replaceAll(std::string text, std::string_view marker, std::string_view value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

} // namespace

// An error code has a meaning only within its domain, so the domain is tested before the code.
// ServerError and NoConsoleSet are never returned here; a caller has to set those from what it
// knows itself. A null error is still shown, as Other.
FailureKind classifyLoadError(const GError* error) {
    if (error == nullptr) {
        return {FailureWeight::Show, LoadFailure::Other};
    }
    // Only the cancelled code is ignored; other codes of this domain fall through to the last line
    // and are shown as Other.
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
        return {FailureWeight::Ignore, LoadFailure::Other};
    }
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR) {
        return {FailureWeight::Ignore, LoadFailure::Other};
    }
    // Any code of this domain counts as not private, even one that says nothing about a
    // certificate. If the facts then carry no certificate text, renderErrorPage says that it could
    // not be checked.
    if (error->domain == G_TLS_ERROR) {
        return {FailureWeight::Show, LoadFailure::NotPrivate};
    }
    if (error->domain == G_RESOLVER_ERROR) {
        return {FailureWeight::Show, LoadFailure::HostNotFound};
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
            return {FailureWeight::Ignore, LoadFailure::Other};
        case G_IO_ERROR_CONNECTION_REFUSED:
            return {FailureWeight::Show, LoadFailure::Refused};
        // The two names share one value, so a separate label for the broken pipe would be a
        // duplicate case and not compile.
        case G_IO_ERROR_CONNECTION_CLOSED: // also G_IO_ERROR_BROKEN_PIPE
        case G_IO_ERROR_PARTIAL_INPUT:
            return {FailureWeight::Show, LoadFailure::Reset};
        case G_IO_ERROR_TIMED_OUT:
            return {FailureWeight::Show, LoadFailure::TimedOut};
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_UNREACHABLE:
            return {FailureWeight::Show, LoadFailure::Offline};
        default:
            break;
        }
    }
    return {FailureWeight::Show, LoadFailure::Other};
}

// The flags are a bit mask, and the order of the table is the order of the sentence. With
// UNKNOWN_CA and EXPIRED both set, the issuer is named first, then " and ", then the expiry. No
// flags, or only flags missing from the table, give "it could not be checked".
std::string certificateProblem(unsigned flags) {
    static constexpr std::pair<GTlsCertificateFlags, const char*> problems[] = {
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it was made out to another name"},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "its issuer is not one this computer trusts"},
        {G_TLS_CERTIFICATE_EXPIRED, "its dates are past: it has expired"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "its dates are ahead: it is not valid yet"},
        {G_TLS_CERTIFICATE_REVOKED, "it has been revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "it uses an insecure algorithm"},
    };
    std::string text;
    for (const auto& [flag, words] : problems) {
        if ((flags & flag) != 0) {
            text += (text.empty() ? "" : " and ") + std::string(words);
        }
    }
    return text.empty() ? "it could not be checked" : text;
}

// When the default door is not a placeholder, the answer is false for every address and no origins
// are compared.
bool atPlaceholderConsole(const Url& address) {
    return AppRules::defaultDoorIsPlaceholder() &&
           AppRules::origin(address) == AppRules::origin(AppRules::defaultDoor());
}

// Built up from the wanted parts rather than cut down from the full address, so a query, fragment
// or user name cannot slip in. A port is written only together with a host; without a host the
// path follows the scheme's colon directly.
std::string shownAddress(const Url& address) {
    std::string text;
    if (address.scheme()) {
        text += *address.scheme() + ":";
    }
    if (address.host()) {
        text += "//" + *address.host();
        if (address.port()) {
            text += ":" + std::to_string(*address.port());
        }
    }
    text += address.path();
    return text;
}

std::chrono::seconds retryDelay(int attempt) {
    constexpr std::array<std::chrono::seconds, 3> first{std::chrono::seconds{5}, std::chrono::seconds{10},
                                                        std::chrono::seconds{30}};
    // Both bounds are checked before the cast, since 0 or a negative attempt would become a huge
    // index. Attempt 1 reads index 0 (5 s) and attempt 3 reads index 2 (30 s).
    if (attempt >= 1 && attempt <= static_cast<int>(first.size())) {
        return first[static_cast<std::size_t>(attempt - 1)];
    }
    // Attempts below 1 wait as long as the first; from the fourth on the wait stays at 60 s.
    return std::chrono::seconds{attempt < 1 ? 5 : 60};
}

// Each input byte is looked at once, so the ampersand of an entity just written is not escaped
// again. The five characters are ASCII, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string renderErrorPage(std::string_view html, std::string_view css, const ErrorPageFacts& facts) {
    const Words words = wordsFor(facts.failure);
    // Fills the curly-brace markers of one sentence and leaves the escaping to the caller, which
    // must come afterwards so that the host and the other inserted facts are escaped too. An empty
    // host still gives a readable sentence, such as "The console refused the connection."
    const auto fill = [&](const char* text) {
        std::string filled = replaceAll(text, "{host}", facts.host.empty() ? "The console" : facts.host);
        filled = replaceAll(std::move(filled), "{status}", std::to_string(facts.status));
        filled = replaceAll(std::move(filled), "{name}", facts.appName);
        return replaceAll(std::move(filled), "{certificate}",
                          facts.certificateProblem.empty() ? "it could not be checked"
                                                           : facts.certificateProblem);
    };
    // Trying the placeholder again cannot help, and the network is not what failed.
    const std::string retry = facts.retry.empty() || facts.failure == LoadFailure::NoConsoleSet
                                  ? std::string()
                                  : facts.appName + " tries again by itself " + facts.retry +
                                        ", or as soon as the network changes.";
    // The style sheet is ours and goes in as it is; every other text is escaped.
    const std::pair<std::string_view, std::string> values[] = {
        {"@STYLE@", std::string(css)},
        {"@TITLE@", escapeHtml(fill(words.title))},
        {"@EXPLANATION@", escapeHtml(fill(words.explanation))},
        {"@ADVICE@", escapeHtml(fill(words.advice))},
        {"@ADDRESS@", escapeHtml(facts.address)},
        {"@RETRY@", escapeHtml(retry)},
        {"@DETAIL@", escapeHtml(facts.detail)},
        {"@KIND@", facts.failure == LoadFailure::NotPrivate ? "not-private" : "failure"},
    };
    // One pass over the template, so that a filled-in text is never searched for markers.
    std::string page;
    // The first template byte not yet copied; the page holds all that lies before it, with its
    // markers filled.
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t marker = html.find('@', at);
        if (marker == std::string_view::npos) {
            break;
        }
        bool replaced = false;
        for (const auto& [name, value] : values) {
            // Near the end of the template substr returns a shorter piece, which simply does not
            // match.
            if (html.substr(marker, name.size()) == name) {
                page.append(html.substr(at, marker - at));
                page += value;
                at = marker + name.size();
                replaced = true;
                break;
            }
        }
        // An @ that starts no known marker is ordinary text: it is copied with what precedes it,
        // and the scan goes on behind it. For "a@b @TITLE@" the first round copies "a@" and moves
        // to 2; the second finds the marker at 4, copies "b " and the title, and moves to 11, the
        // end.
        if (!replaced) {
            page.append(html.substr(at, marker + 1 - at));
            at = marker + 1;
        }
    }
    // Copies what follows the last marker, or the whole template if it has none. A template that
    // ends in a marker leaves an empty rest.
    page.append(html.substr(std::min(at, html.size())));
    return page;
}

} // namespace vantel::gtk
