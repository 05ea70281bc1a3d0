/*
 * Words the end of the helper process and tidies its standard error for the log. endWords turns an
 * exit status into a phrase, while ErrorLineReader cuts a byte stream into lines. An unfinished
 * line waits in pending_ between calls to read, so chunks must arrive in order and each stream
 * needs its own reader.
 */
#include "helper/helper_words.hpp"

#include "base/text.hpp"

#include <csignal>
#include <string_view>

namespace vantel {

namespace {

struct SignalWords {
    int number;
    std::string_view words;
};

// The numbers differ between systems; the names and what they mean do not.
const SignalWords signalWords[] = {
    {SIGHUP, "ended by SIGHUP"},
    {SIGINT, "interrupted by SIGINT"},
    {SIGQUIT, "ended by SIGQUIT"},
    {SIGILL, "crashed with SIGILL, an illegal instruction"},
    {SIGTRAP, "ended by SIGTRAP"},
    {SIGABRT, "aborted with SIGABRT"},
    {SIGBUS, "crashed with SIGBUS, a bad memory access"},
    {SIGFPE, "crashed with SIGFPE, an arithmetic error"},
    {SIGKILL, "killed by SIGKILL"},
    {SIGUSR1, "ended by SIGUSR1"},
    {SIGSEGV, "crashed with SIGSEGV, a bad memory access"},
    {SIGUSR2, "ended by SIGUSR2"},
    {SIGPIPE, "ended by SIGPIPE, a write to a closed pipe"},
    {SIGALRM, "ended by SIGALRM"},
    {SIGTERM, "ended by SIGTERM"},
    {SIGXCPU, "ended by SIGXCPU, past its processor time limit"},
    {SIGXFSZ, "ended by SIGXFSZ, past its file size limit"},
};

// A POSIX shell's statuses for the command it was to run: 127 not found, 126 found but not
// runnable. The command is always python3 (see startHelper()).
constexpr int notFound = 127;
constexpr int notRunnable = 126;

constexpr std::string_view ellipsis = "\u2026";

// Bytes from 0x80 up are not counted, so multi-byte UTF-8 characters survive.
bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Valid UTF-8 with no control characters but tabs; cut to `limit` bytes on a character boundary.
std::string fitForTheLog(const std::string& raw, std::size_t limit) {
    std::string text = text::decodeUtf8Lossy(raw);
    for (char& c : text) {
        if (isControl(static_cast<unsigned char>(c))) {
            c = '?';
        }
    }
    if (text.size() > limit) {
        std::size_t end = limit;
        // Bytes of the form 10xxxxxx continue a character. If the limit falls on the second byte
        // of a two-byte character, end steps back once and the whole character goes.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        text.resize(end);
        // Added after the cut, so the result can be longer than the limit by the ellipsis.
        text += ellipsis;
    }
    return text;
}

bool isBlank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

} // namespace

std::string endWords(const platform::ExitStatus& status) {
    if (status.kind == platform::ExitStatus::Kind::Signalled) {
        for (const SignalWords& known : signalWords) {
            if (known.number == status.value) {
                return std::string(known.words);
            }
        }
        return "ended by signal " + std::to_string(status.value);
    }
    switch (status.value) {
    case notFound:
        return "python3 was not found on the login shell's PATH";
    case notRunnable:
        return "python3 was found on the login shell's PATH but could not be run";
    default:
        return "exit status " + std::to_string(status.value);
    }
}

ErrorLineReader::Lines ErrorLineReader::read(const Bytes& chunk) {
    Lines result;
    // An empty chunk flushes an unfinished last line, or clears the mark of one already cut.
    if (chunk.empty() && (!pending_.empty() || cut_)) {
        finish(result);
    }
    for (const char c : chunk) {
        if (c == '\n') {
            finish(result);
            continue;
        }
        if (cut_) {
            continue;
        }
        pending_.push_back(c);
        // Cutting at one byte over the limit lets a line of exactly maxLength through whole.
        if (pending_.size() > maxLength) {
            finish(result);
            // Set only after finish, which would otherwise discard the line instead of reporting
            // it.
            cut_ = true;
        }
    }
    return result;
}

void ErrorLineReader::finish(Lines& into) {
    // The start of this line was already handled when it was cut; its newline only ends the
    // skipping.
    if (cut_) {
        cut_ = false;
        return;
    }
    std::string raw = std::move(pending_);
    pending_.clear();
    if (!raw.empty() && raw.back() == '\r') {
        raw.pop_back();
    }
    if (isBlank(raw)) {
        return;
    }
    // Blank lines have returned before this, so they never count as dropped.
    if (into.lines.size() >= maxLinesPerRead) {
        ++into.dropped;
        return;
    }
    into.lines.push_back(fitForTheLog(raw, maxLength));
}

} // namespace vantel
