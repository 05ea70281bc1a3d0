/*
 * Turns the helper's output into port reports, each a port and a token that passed strict checks.
 * Bytes arrive in chunks that need not end at a line, so PortLineReader gathers them in pending_
 * until a line feed completes a line, and only then hands that line to portReports. There the text
 * behind the last "#" is split at "&", and a report comes out only when both values pass isPort
 * and isToken. The pieces in between are views into the caller's text; the report copies what it
 * keeps.
 */
#include "helper/output_reader.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vantel {

namespace {

// Pieces of `text` between separators, empty pieces dropped.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // For "a##b" split at "#" the starts are 0, 2 and 3: the empty piece at 2 is skipped, "a" and
    // "b" remain.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

constexpr std::size_t maxTokenLength = 512;

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isPort(std::string_view value) {
    // With at most five digits the sum below stays at or under 99999, so the int cannot overflow;
    // 65536 fails only at the last test.
    if (value.empty() || value.size() > 5 || value.front() == '0' ||
        !std::all_of(value.begin(), value.end(), isAsciiDigit)) {
        return false;
    }
    int port = 0;
    for (const char c : value) {
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

bool isToken(std::string_view value) {
    if (value.empty() || value.size() > maxTokenLength) {
        return false;
    }
    return std::all_of(value.begin(), value.end(), [](char c) {
        return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
}

std::optional<PortReport> portReport(std::string_view line) {
    if (line.find("#port=") == std::string_view::npos) {
        return std::nullopt;
    }
    // Only the text behind the last "#" counts.
    const std::vector<std::string_view> fragments = nonEmptyPieces(line, '#');
    if (fragments.empty()) {
        return std::nullopt;
    }
    PortReport report;
    for (std::string_view piece : nonEmptyPieces(fragments.back(), '&')) {
        const std::size_t nameStart = piece.find_first_not_of('=');
        if (nameStart == std::string_view::npos) {
            continue;
        }
        piece.remove_prefix(nameStart);
        const std::size_t equals = piece.find('=');
        // An empty value is skipped rather than stored: "port=80&port=" keeps 80.
        if (equals == std::string_view::npos || equals + 1 == piece.size()) {
            continue;
        }
        const std::string_view name = piece.substr(0, equals);
        const std::string_view value = piece.substr(equals + 1);
        // A later piece replaces an earlier one of the same name.
        if (name == "port") {
            report.port = value;
        } else if (name == "token") {
            report.token = value;
        }
    }
    // A name that never came left its text empty, which both checks refuse.
    if (!isPort(report.port) || !isToken(report.token)) {
        return std::nullopt;
    }
    return report;
}

} // namespace

std::vector<PortReport> portReports(const Bytes& text) {
    std::vector<PortReport> reports;
    for (const std::string_view line : nonEmptyPieces(text, '\n')) {
        if (!text::isValidUtf8(line)) {
            continue;
        }
        if (auto report = portReport(line)) {
            reports.push_back(std::move(*report));
        }
    }
    return reports;
}

std::vector<PortReport> PortLineReader::read(const Bytes& chunk) {
    std::vector<PortReport> reports;
    std::string_view rest = chunk;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        if (!overlong_) {
            // The line feed is not counted: 4000 bytes pending plus 96 more still fit, 97 do not.
            if (pending_.size() + piece.size() > maxLine) {
                // No port line is that long; the rest of it must not count as a line of its own.
                pending_.clear();
                overlong_ = true;
            } else {
                pending_.append(piece);
            }
        }
        // The unfinished line, or the overlong_ mark, waits for the next chunk.
        if (end == std::string_view::npos) {
            break;
        }
        if (!overlong_) {
            for (PortReport& report : portReports(pending_)) {
                reports.push_back(std::move(report));
            }
        }
        pending_.clear();
        overlong_ = false;
        rest.remove_prefix(end + 1);
    }
    return reports;
}

} // namespace vantel
