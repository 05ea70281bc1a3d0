#include "helper/output_reader.hpp"

#include "base/text.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros use C-style casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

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

// The first code point of each user-perceived character (extended grapheme cluster) of valid
// UTF-8 text: a letter followed by a combining mark counts as that letter.
std::u32string characterHeads(std::string_view text) {
    std::u32string heads;
    if (text.empty()) {
        return heads;
    }
    const auto headAt = [&](int32_t offset) {
        UChar32 c;
        U8_NEXT_OR_FFFD(text.data(), offset, static_cast<int32_t>(text.size()), c);
        return static_cast<char32_t>(c);
    };
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break rules every code point stands for itself, which only judges more strictly.
        utext_close(utext);
        return text::scalars(text);
    }
    breaks->setText(utext, status);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        heads.push_back(headAt(start));
    }
    breaks.reset();
    utext_close(utext);
    return heads;
}

bool isPort(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (const char32_t c : characterHeads(value)) {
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
    for (const char32_t c : characterHeads(value)) {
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
