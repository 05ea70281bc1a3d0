#include "helper/output_reader.hpp"

#include "base/text.hpp"

#include <optional>
#include <string_view>

namespace vantel {

namespace {

// Pieces of `text` between separators, empty pieces dropped.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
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

bool isPort(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (const char32_t c : text::graphemeHeads(value)) {
        if (!text::hasNumericType(c)) {
            return false;
        }
    }
    return true;
}

bool isToken(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (const char32_t c : text::graphemeHeads(value)) {
        if (!text::isAlphabetic(c) && !text::hasNumericType(c) && c != U'-' && c != U'_') {
            return false;
        }
    }
    return true;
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
    if (!isPort(report.port) || !isToken(report.token)) {
        return std::nullopt;
    }
    return report;
}

} // namespace

std::vector<PortReport> portReports(const Bytes& chunk) {
    std::vector<PortReport> reports;
    if (chunk.empty() || !text::isValidUtf8(chunk)) {
        return reports;
    }
    for (const std::string_view line : nonEmptyPieces(chunk, '\n')) {
        if (auto report = portReport(line)) {
            reports.push_back(std::move(*report));
        }
    }
    return reports;
}

} // namespace vantel
