// The journal writer against a stand-in journal: a datagram socket at the journal's address in a
// private /run (see private_run.sh).

#include "base/log.hpp"
#include "platform/gtk/desktop/journal_log.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantel {
namespace {

// Owns one datagram socket bound at the path the journal writer sends to. It must exist before a
// line is logged, since a datagram sent to a path nobody has bound is refused rather than kept for
// later.
class StandInJournal {
public:
    StandInJournal() {
        ::mkdir("/run/systemd", 0755);
        ::mkdir("/run/systemd/journal", 0755);
        // Datagrams keep message boundaries, so one receive yields exactly one record and `next`
        // needs no framing between records.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        ::unlink(address.sun_path);
        // Binding creates the socket's path and fails if it already exists. Closing the descriptor
        // doesn't remove the path, so the unlink above clears what an earlier instance left
        // behind.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~StandInJournal() { ::close(fd_); }
    StandInJournal(const StandInJournal&) = delete;
    StandInJournal& operator=(const StandInJournal&) = delete;

    bool bound() const { return bound_; }

    // The fields of the next record, or nothing when none comes within `waitMs`. Reads the
    // journal's native format: "KEY=value\n", or "KEY\n", a 64-bit little-endian length and the
    // value, for values holding a line feed.
    std::optional<std::map<std::string, std::string>> next(int waitMs = 5000) {
        pollfd ready{fd_, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end up as "no record".
        if (::poll(&ready, 1, waitMs) != 1) {
            return std::nullopt;
        }
        // A datagram longer than these 65536 bytes would be cut short by the receive, so test
        // records have to stay below that.
        std::string data(1 << 16, '\0');
        const ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        data.resize(static_cast<std::size_t>(n));
        std::map<std::string, std::string> fields;
        std::size_t at = 0;
        while (at < data.size()) {
            const std::size_t end = data.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            const std::string line = data.substr(at, end - at);
            // Only the first equals sign splits the line, so a value may hold more of them.
            // "PRIORITY=6\n" at offset 0 has its line feed at 10, and the next field starts at 11.
            if (const auto equals = line.find('='); equals != std::string::npos) {
                fields[line.substr(0, equals)] = line.substr(equals + 1);
                at = end + 1;
                continue;
            }
            // No equals sign means the length-prefixed form. With "MESSAGE\n" at offset 0 and a
            // 22-byte value, `end` is 7, the length fills bytes 8 to 15, the value 16 to 37, and a
            // closing line feed sits at 38, so parsing resumes at 39. The copy takes the length in
            // host byte order, which matches the format on little-endian machines.
            std::uint64_t length = 0;
            std::memcpy(&length, data.data() + end + 1, sizeof length);
            fields[line] = data.substr(end + 1 + sizeof length, length);
            at = end + 1 + sizeof length + length + 1;
        }
        return fields;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Standard error moved to a pipe for the life of the object.
class CapturedErrorStream {
public:
    CapturedErrorStream() {
        EXPECT_EQ(::pipe(ends_), 0);
        // The duplicate keeps the real standard error reachable, so the destructor can put it
        // back.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends_[1], STDERR_FILENO);
    }
    ~CapturedErrorStream() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    CapturedErrorStream(const CapturedErrorStream&) = delete;
    CapturedErrorStream& operator=(const CapturedErrorStream&) = delete;

    // Drains what has been written so far without blocking. The object holds the write end open
    // itself, so the pipe never reports end of file; the zero timeout is what ends the loop.
    // Nothing empties the pipe between calls, so output must fit in its buffer.
    std::string available() {
        std::string out;
        char buffer[4096];
        pollfd ready{ends_[0], POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1) {
            const ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int ends_[2]{-1, -1};
    int saved_ = -1;
};

TEST(JournalLog, NotATerminalEveryLineAlsoGoesToTheJournalUnchangedWithItsPriority) {
    StandInJournal journal;
    ASSERT_TRUE(journal.bound());
    // Captured before installing, so the descriptor checked below is a pipe and not a terminal.
    CapturedErrorStream errors;
    ASSERT_EQ(gtk::installJournalLog(STDERR_FILENO), gtk::JournalLog::Installed);

    struct Line {
        std::string text;
        std::string priority;
    };
    // `log` is handed only the text, so the expected priorities (6 informational, 4 warning, 3
    // error) follow from the wording. The third text needs the length-prefixed form because of its
    // line feed, and the empty one must still produce a record.
    const Line lines[] = {
        {"helper handed to the page", "6"},
        {"could not reach https://h\u00E9.example/app: Connection refused", "6"},
        {"two\nlines = and a tab\t", "6"},
        {"", "6"},
        {"the helper ended (python3 was not found on the login shell's PATH)", "4"},
        {"the helper keeps failing; not starting it again", "3"},
    };
    std::string expectedErrors;
    for (const auto& line : lines) {
        log(line.text);
        expectedErrors += line.text + "\n";
        const auto record = journal.next();
        ASSERT_TRUE(record) << "no journal record for " << line.text;
        EXPECT_EQ(record->at("MESSAGE"), line.text);
        EXPECT_EQ(record->at("SYSLOG_IDENTIFIER"), "hx-vantel");
        EXPECT_EQ(record->at("PRIORITY"), line.priority) << line.text;
    }
    EXPECT_EQ(errors.available(), expectedErrors);
    // Drops the installed sink so that later tests in this process don't inherit it.
    setLogSink(nullptr);
}

TEST(JournalLog, OnATerminalLinesStayOnStandardErrorOnly) {
    StandInJournal journal;
    ASSERT_TRUE(journal.bound());
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    // The decision rests on the descriptor passed in, here the pseudo-terminal's, so standard
    // error can be swapped for a pipe afterwards and still be read back.
    EXPECT_EQ(gtk::installJournalLog(terminal), gtk::JournalLog::NotInstalled);
    CapturedErrorStream errors;
    log("on a terminal");
    EXPECT_EQ(errors.available(), "on a terminal\n");
    // Absence shows only by waiting out the timeout, so a passing run spends the full 300 ms here;
    // the default 5000 would just slow it down.
    EXPECT_FALSE(journal.next(300)) << "a record reached the journal";
    ::close(controller);
    ::close(terminal);
}

} // namespace
} // namespace vantel
