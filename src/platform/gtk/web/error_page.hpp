#pragma once

#include "base/url.hpp"

#include <chrono>
#include <string>
#include <string_view>

typedef struct _GError GError;

namespace vantel::gtk {

// Why a main-frame load of the console window did not bring a page.
// NoConsoleSet: the address is the build's placeholder, so there is no console to reach.
enum class LoadFailure {
    Refused,
    Reset,
    HostNotFound,
    NotPrivate,
    TimedOut,
    ServerError,
    Offline,
    NoConsoleSet,
    Other
};

// Errors that are not failures: a load replaced by another, stopped by the navigation policy or
// turned into a download.
enum class FailureWeight { Ignore, Show };

struct FailureKind {
    FailureWeight weight = FailureWeight::Show;
    LoadFailure failure = LoadFailure::Other;
};

// Sorts an engine error of a main-frame load.
FailureKind classifyLoadError(const GError* error);

// What the error page tells about one failure.
struct ErrorPageFacts {
    LoadFailure failure = LoadFailure::Other;
    // The failed address without its query, fragment or user information.
    std::string address;
    std::string host;
    // The HTTP status of a server error, else 0.
    int status = 0;
    // The engine's own words, shown in small print.
    std::string detail;
    // When the next automatic attempt happens, as text ("in 10 seconds, at 14:02:05").
    std::string retry;
    // The bundle's display name, which the page speaks of.
    std::string appName = "HX Vantel";
    // What was wrong with the certificate (NotPrivate), as certificateProblem() says it.
    std::string certificateProblem;
};

// What is wrong with a certificate the engine refused, for a sentence beginning "The
// certificate …": its name, its issuer, its dates, or what else the flags say, joined by "and".
std::string certificateProblem(unsigned flags);

// Whether `address` lies at the build's placeholder console, which no organisation runs.
bool atPlaceholderConsole(const Url& address);

// `address` as the page names it: scheme, host, port and path only.
std::string shownAddress(const Url& address);

// The wait before automatic attempt `attempt` (1 for the first): 5 s, 10 s, 30 s, then 60 s.
std::chrono::seconds retryDelay(int attempt);

// The error page: `html` with its placeholders filled (every text HTML-escaped) and `css`
// placed in its style element.
std::string renderErrorPage(std::string_view html, std::string_view css, const ErrorPageFacts& facts);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string escapeHtml(std::string_view text);

} // namespace vantel::gtk
