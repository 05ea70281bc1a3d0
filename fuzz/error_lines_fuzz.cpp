// The helper's standard-error reader: every line it gives is fit for the log (valid UTF-8, no
// control character but tabs, not blank, bounded), and how the output is split into reads does
// not change the lines.

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "helper/helper_words.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using vantel::ErrorLineReader;

std::vector<std::string> readAll(ErrorLineReader& reader, const std::string& chunk) {
    return reader.read(chunk).lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    const auto input = vantel::fuzz::splitInTwo(data, size);
    if (!input) {
        return 0;
    }
    const std::size_t cut = input->cut;
    const std::string output = input->text + "\n";

    ErrorLineReader whole;
    const ErrorLineReader::Lines atOnce = whole.read(output);
    for (const std::string& line : atOnce.lines) {
        check(vantel::text::isValidUtf8(line), "a line is valid UTF-8");
        check(std::none_of(
                  line.begin(), line.end(),
                  [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }),
              "a line holds no control character but tabs");
        check(line.find_first_not_of(" \t") != std::string::npos, "a line is not blank");
        check(line.size() <= ErrorLineReader::maxLength + 3,
              "a line is at most the longest length and the mark");
    }
    check(atOnce.lines.size() <= ErrorLineReader::maxLinesPerRead,
          "one read gives at most its share of lines");

    // Below the share of one read, the split changes nothing.
    if (static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) <
        ErrorLineReader::maxLinesPerRead) {
        ErrorLineReader split;
        std::vector<std::string> inTwo = readAll(split, output.substr(0, cut));
        const auto rest = readAll(split, output.substr(cut));
        inTwo.insert(inTwo.end(), rest.begin(), rest.end());
        check(inTwo == atOnce.lines, "a line split over two reads counts as if read whole");
    }
    return 0;
}
