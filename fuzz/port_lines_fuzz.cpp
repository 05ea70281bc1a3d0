// The helper's port-line reader: how the output is split into reads does not change what it
// reports, and every port and token it reports can go into a script unescaped.

#include "fuzz_check.hpp"
#include "helper/output_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The order matters: std::stoi runs only on one to five digits, so it neither throws nor
// overflows. Refusing a leading zero also refuses port 0. "65536" passes the digit test and fails
// the final comparison.
bool validPort(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.front() == '0' ||
        !std::all_of(port.begin(), port.end(), isAsciiDigit)) {
        return false;
    }
    return std::stoi(port) <= 65535;
}

bool validToken(const std::string& token) {
    return !token.empty() && token.size() <= 512 && std::all_of(token.begin(), token.end(), [](char c) {
        return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    const auto input = vantel::fuzz::splitInTwo(data, size);
    if (!input) {
        return 0;
    }
    // The cut is at most the text's length, so substr(cut) below cannot throw. Bytes 01 02
    // followed by "abc" give 258 % 4 = 2, hence the reads "ab" and "c".
    const std::size_t cut = input->cut;
    const std::string output = input->text;

    vantel::PortLineReader whole;
    std::vector<vantel::PortReport> atOnce = whole.read(output);
    // Ends a line the input left open, so that its report is compared and checked too.
    const auto tail = whole.read("\n");
    atOnce.insert(atOnce.end(), tail.begin(), tail.end());

    vantel::PortLineReader split;
    std::vector<vantel::PortReport> inTwo = split.read(output.substr(0, cut));
    // A cut at either end makes one of the reads empty, which must not change the reports either.
    for (const std::string& rest : {output.substr(cut), std::string("\n")}) {
        const auto more = split.read(rest);
        inTwo.insert(inTwo.end(), more.begin(), more.end());
    }
    check(atOnce == inTwo, "a line split over two reads counts as if read whole");

    // The lists are equal by now, so checking one covers both.
    for (const vantel::PortReport& report : atOnce) {
        check(validPort(report.port),
              "a reported port is ASCII digits from 1 to 65535 without a leading zero");
        check(validToken(report.token), "a reported token is 1 to 512 characters of [A-Za-z0-9._~-]");
    }
    return 0;
}
