// The GTK backend's pure parts: download names and progress, the error page's texts and
// schedule, how engine errors are sorted, the context menu, the Linux menus and the command line;
// whether the web process's sandbox can start, against stand-in tools; the completion queue's
// thread.

#include "platform/gtk/desktop/bundle.hpp"
#include "platform/gtk/desktop/command_line.hpp"
#include "platform/gtk/glib/completion_queue.hpp"
#include "platform/gtk/shell/app_window.hpp"
#include "platform/gtk/shell/frame_store.hpp"
#include "platform/gtk/shell/menu_builder.hpp"
#include "platform/gtk/web/context_menu.hpp"
#include "platform/gtk/web/downloads.hpp"
#include "platform/gtk/web/error_page.hpp"
#include "platform/gtk/web/web_sandbox.hpp"
#include "platform/gtk/webext/frames.hpp"
#include "platform/gtk/webext/utf16.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace vantel::gtk {
namespace {

// The file is found from the bundle's place alone: the bundle has to sit in
// <prefix>/lib/hx-vantel, and the prefix then gives its etc folder. The prefix /usr is the
// exception and maps to /etc, while /usr/local keeps its own etc. The bundle's own name plays no
// part, as the Beta row shows; a build folder, another product's folder or a relative path gives
// no file.
TEST(SystemConfiguration, BelongsToABundleInstalledUnderAPrefix) {
    const std::pair<const char*, std::optional<std::filesystem::path>> rows[] = {
        {"/usr/lib/hx-vantel/HX Vantel.app", "/etc/hx-vantel/bundle.conf"},
        {"/opt/vantel/lib/hx-vantel/HX Vantel.app", "/opt/vantel/etc/hx-vantel/bundle.conf"},
        {"/usr/local/lib/hx-vantel/HX Vantel Beta.app", "/usr/local/etc/hx-vantel/bundle.conf"},
        {"/home/me/build/HX Vantel.app", std::nullopt},
        {"/usr/lib/other/HX Vantel.app", std::nullopt},
        {"lib/hx-vantel/HX Vantel.app", std::nullopt},
    };
    for (const auto& [root, file] : rows) {
        EXPECT_EQ(systemConfigurationFile(root), file) << root;
    }
}

// Three states of the same file in turn: absent, readable with good and bad entries, and
// unreadable. The returned notes are what a caller can log; info is changed in place.
TEST(SystemConfiguration, SetsTheOrganisationsKeysOverTheBundlesAndSaysWhat) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/vantel-system-config-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "bundle.conf";
    const Json bundle = {{"CFBundleName", "HX Vantel"},
                         {"VantelDoor", "https://packaged.example"},
                         {"VantelMcpName", "vantel-packaged"}};

    Json info = bundle;
    // An absent file is the ordinary case, so it yields no note and leaves info as it was.
    EXPECT_TRUE(applySystemConfiguration(info, file).empty()) << "no file, nothing to say";
    EXPECT_EQ(info, bundle);

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read below. The text mixes a comment, spaces around one equals sign, an empty
    // value, a key that may not be set and a second group.
    std::ofstream(file) << "# set by the organisation\n[Bundle]\nVantelDoor = https://console.org.example\n"
                           "VantelToolsClientId=0f8fad5b-d9cb-469f-a165-70867728950e\nVantelMcpName=\n"
                           "CFBundleName=Other\n[Elsewhere]\nVantelMcpName=vantel-x\n";
    // The refused key is reported first, then one summary of what was set. VantelMcpName is
    // missing from the summary because its value under [Bundle] is empty and the other one stands
    // under [Elsewhere].
    EXPECT_EQ(applySystemConfiguration(info, file),
              (std::vector<std::string>{
                  file.string() + " cannot set CFBundleName; only VantelDoor, VantelToolsClientId and "
                                  "VantelMcpName are read there",
                  "the organisation's configuration in " + file.string() +
                      " sets VantelDoor, VantelToolsClientId"}));
    // VantelDoor is replaced and VantelToolsClientId, which the bundle lacks, is added; the
    // refused CFBundleName keeps its packaged value.
    EXPECT_EQ(info, (Json{{"CFBundleName", "HX Vantel"},
                          {"VantelDoor", "https://console.org.example"},
                          {"VantelToolsClientId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                          {"VantelMcpName", "vantel-packaged"}}))
        << "an empty value and other groups leave the bundle's value";

    // Opening the stream again truncates the earlier text. A key before any group header makes the
    // file unreadable as a whole, so not even this VantelDoor may reach info.
    std::ofstream(file) << "VantelDoor=https://x.example\n";
    // Start again from the packaged values, since info still holds the ones set above.
    info = bundle;
    const auto notes = applySystemConfiguration(info, file);
    ASSERT_EQ(notes.size(), 1u);
    // Only the start of the note is pinned; the reason after the colon is left free.
    EXPECT_TRUE(notes[0].starts_with("cannot read " + file.string() + ": ")) << notes[0];
    EXPECT_EQ(info, bundle);
    std::filesystem::remove_all(folder);
}

// Frames through a real non-blocking socket pair: written by one Outbox, read in pieces of
// every size by a Reader.
class RelayFrames : public ::testing::Test {
protected:
    // Both ends are non-blocking because one thread plays writer and reader: a full socket must
    // return to the caller, and so must an empty one, or pump would hang.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair_), 0); }
    void TearDown() override {
        ::close(pair_[0]);
        ::close(pair_[1]);
    }
    // g_bytes_new copies the text, so the string may go at once; the caller owns the reference
    // returned.
    static GBytes* bytes(const std::string& text) { return g_bytes_new(text.data(), text.size()); }
    // Queues one frame without writing it. The connection comes last here so that it can default
    // to 3, while Outbox::add takes it before the id. An ASSERT in a helper leaves only the
    // helper, so the test itself would run on.
    void add(frames::Kind kind, std::uint64_t document, const std::string& id, const std::string& data,
             std::uint64_t connection = 3) {
        GBytes* held = bytes(data);
        ASSERT_TRUE(outbox_.add(kind, document, connection, id, held));
        // Gives up only this helper's reference. The bytes are written later, in pump, so the
        // outbox has to hold a reference of its own until then.
        g_bytes_unref(held);
    }
    // Writes and reads, `chunk` bytes per read at most, until the outbox is empty and the
    // socket drained; the reader's verdict.
    bool pump(frames::Reader& reader, std::size_t chunk, std::vector<frames::Frame>& got) {
        // Each turn writes as much as the socket takes and then reads one piece, so frames larger
        // than the socket's buffer get through without a second thread.
        while (true) {
            // Blocked is no failure here: the read below makes room, and the next turn writes on.
            const auto wrote = outbox_.write(pair_[0]);
            if (wrote == frames::Outbox::Result::Failed) {
                return false;
            }
            // Asked for anew before each read, since the place for the next bytes moves between
            // the reader's own buffer, a frame's data and memory given by a placement.
            const std::span<char> space = reader.space();
            const ssize_t count = ::recv(pair_[1], space.data(), std::min(space.size(), chunk), 0);
            // Nothing could be read although a write was just tried, so the socket is drained. If
            // the outbox still holds data at this point the transfer has stalled, and the result
            // is false.
            if (count <= 0) {
                return outbox_.empty();
            }
            // One read can finish several frames or none; the callback runs once for each finished
            // frame. A false return means the stream is broken and no more may be read from it.
            if (!reader.filled(static_cast<std::size_t>(count),
                               [&](frames::Frame&& frame) { got.push_back(std::move(frame)); })) {
                return false;
            }
        }
    }
    // Holds -1 until SetUp succeeds; TearDown runs even after a failed SetUp, and closing -1
    // merely returns an error.
    int pair_[2] = {-1, -1};
    // Shared by all rounds of a test that loops over read sizes. That works because a successful
    // pump leaves it empty.
    frames::Outbox outbox_;
};

TEST_F(RelayFrames, FramesOfEverySizeArriveWholeAndInOrderWhateverTheReads) {
    // Past the reader's own buffer, so it is read straight into the frame.
    const std::string large(300 * 1024 + 3, 'x');
    // The length is given because a string made from the bare literal would end at the NUL. The 8
    // bytes are "nul " (4), the NUL, a space and the two bytes of é.
    const std::string awkward("nul \0 \u00e9", 8);
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        // Adds the read size to each failure message, so it is clear which round failed.
        SCOPED_TRACE(chunk);
        // The four frames cover the shapes that matter: data with a NUL, an empty body with a
        // connection other than the default, a body larger than the buffer, and a frame with
        // neither id nor data.
        add(frames::Kind::Message, 1, "a-1", awkward);
        add(frames::Kind::Accepted, 2, "b-22", "", 9);
        add(frames::Kind::Message, 2, "b-22", large);
        // All bits set in document and connection show that both travel as full 64-bit values; a
        // narrower field would lose the upper half.
        add(frames::Kind::Ended, ~std::uint64_t{0}, "", "", ~std::uint64_t{0});
        // The limit of 64 MiB is far above the largest frame, so none is treated as oversized. A
        // new reader each round starts without leftovers.
        frames::Reader reader(64 << 20);
        std::vector<frames::Frame> got;
        ASSERT_TRUE(pump(reader, chunk, got));
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(std::make_tuple(got[0].kind, got[0].document, got[0].connection, got[0].id, got[0].data),
                  std::make_tuple(frames::Kind::Message, 1u, 3u, std::string("a-1"), awkward));
        EXPECT_EQ(std::make_tuple(got[1].kind, got[1].connection, got[1].id, got[1].data.size()),
                  std::make_tuple(frames::Kind::Accepted, 9u, std::string("b-22"), 0u));
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300 KiB.
        EXPECT_TRUE(got[2].data == large);
        EXPECT_EQ(std::make_tuple(got[3].kind, got[3].document, got[3].connection, got[3].id),
                  std::make_tuple(frames::Kind::Ended, ~std::uint64_t{0}, ~std::uint64_t{0}, std::string()));
    }
}

// A placement gives outside memory for the frames it takes (here: messages of 100 bytes and
// more); their data goes there, never into the frame, whatever the reads, and the reader's own
// buffer goes on serving the frames between them.
TEST_F(RelayFrames, PlacedFramesAreReadIntoTheCallersMemoryWhateverTheReads) {
    // One size is past the reader's buffer and one is small enough to arrive in a single read with
    // its neighbours; both are over the 100 bytes the placement asks for.
    const std::string large(300 * 1024 + 5, 'p');
    const std::string medium(150, 'q');
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{13}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        // Placed and unplaced frames alternate, so the reader has to switch between outside memory
        // and its own buffer after every frame.
        add(frames::Kind::Message, 1, "a-1", large);
        add(frames::Kind::Sent, 1, "a-1", "2");
        add(frames::Kind::Message, 1, "a-1", medium);
        add(frames::Kind::BinaryMessage, 1, "a-1", "small");
        add(frames::Kind::Message, 1, "a-1", large);
        frames::Reader reader(64 << 20);
        // Memory that is not value-initialised, as the engine's arrays need not be.
        std::vector<std::unique_ptr<char[]>> places;
        // Kept beside places because a bare array does not know its length.
        std::vector<std::size_t> sizes;
        // Called with the frame's head and the size of its data before that data is stored. An
        // empty span declines and leaves the data to the frame itself; otherwise the span has
        // exactly the asked size. The memory must stay put until the frame is complete: when
        // places grows, only the owning pointers move, not the arrays.
        reader.place([&](const frames::Frame& head, std::size_t size) -> std::span<char> {
            if (head.kind != frames::Kind::Message || size < 100) {
                return {};
            }
            places.emplace_back(new char[size]);
            sizes.push_back(size);
            return {places.back().get(), size};
        });
        std::vector<frames::Frame> got;
        ASSERT_TRUE(pump(reader, chunk, got));
        ASSERT_EQ(got.size(), 5u);
        // Only the frames at 0, 2 and 4 are placed. "2" is declined for its kind, and "small" both
        // for its kind and for its 5 bytes.
        ASSERT_EQ(places.size(), 3u);
        for (const std::size_t i : {0u, 2u, 4u}) {
            EXPECT_TRUE(got[i].placed);
            EXPECT_TRUE(got[i].data.empty());
        }
        EXPECT_TRUE(std::string_view(places[0].get(), sizes[0]) == large);
        EXPECT_EQ(std::string_view(places[1].get(), sizes[1]), medium);
        EXPECT_TRUE(std::string_view(places[2].get(), sizes[2]) == large);
        // The declined frames still own their data, untouched by the placed bytes before and after
        // them.
        EXPECT_EQ(std::make_tuple(got[1].placed, got[1].data, got[3].placed, got[3].data),
                  std::make_tuple(false, std::string("2"), false, std::string("small")));
    }
}

// The first body is one byte over the reader's limit of 1 MiB. Its frame is still delivered,
// marked and without data, so the receiver can react to it, and the skip runs over many 64 KiB
// reads.
TEST_F(RelayFrames, AnOversizedFrameIsAnnouncedAndSkippedNotHeld) {
    add(frames::Kind::Send, 5, "a-1", std::string((1 << 20) + 1, 'y'));
    add(frames::Kind::Send, 5, "a-1", "after");
    frames::Reader reader(1 << 20);
    std::vector<frames::Frame> got;
    ASSERT_TRUE(pump(reader, 64 * 1024, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].oversized);
    EXPECT_TRUE(got[0].data.empty());
    EXPECT_FALSE(got[1].oversized);
    // The next frame comes out right only if exactly the oversized body was skipped, neither a
    // byte more nor less.
    EXPECT_EQ(got[1].data, "after");
}

// Nothing reads between add and the first write, so the socket fills up inside the 8 MiB frame and
// the frame for connection 2 has not begun.
TEST_F(RelayFrames, AFullSocketKeepsTheRestQueuedAndCountedPerConnectionUntilItIsRead) {
    add(frames::Kind::Message, 1, "a-1", std::string(8 << 20, 'z'), 1);
    add(frames::Kind::Message, 1, "a-2", std::string(1 << 20, 'z'), 2);
    EXPECT_EQ(outbox_.write(pair_[0]), frames::Outbox::Result::Blocked);
    EXPECT_GT(outbox_.queuedFor(1), 0u);
    // The whole second frame is still waiting: 1 MiB of data, the length field, the fixed header
    // and the 3 bytes of the id "a-2". The count therefore covers the bytes on the wire and not
    // just the data.
    EXPECT_EQ(outbox_.queuedFor(2), (1u << 20) + frames::lengthSize + frames::fixedSize + 3);
    // The first frame may be partly written, so its rest cannot be foretold, but the two counts
    // must add up to the total.
    EXPECT_EQ(outbox_.queued(), outbox_.queuedFor(1) + outbox_.queuedFor(2));
    frames::Reader reader(64 << 20);
    std::vector<frames::Frame> got;
    ASSERT_TRUE(pump(reader, 1 << 20, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), std::size_t{8} << 20);
    // Once everything is written the total and both connections' counts are back at zero; a count
    // that stayed behind would make a connection look congested for good.
    EXPECT_EQ(outbox_.queued(), 0u);
    EXPECT_EQ(outbox_.queuedFor(1), 0u);
    EXPECT_EQ(outbox_.queuedFor(2), 0u);
}

TEST(RelayFramesMalformed, UnknownKindsAndLongIdsBreakTheStream) {
    // A header (length, kind, document, connection, id length) of an unknown kind, and one of
    // a known kind whose id is too long.
    std::string unknown(frames::lengthSize + frames::fixedSize, '\0');
    // The length stands low byte first and counts what follows it, so a frame without id and data
    // has a length of just fixedSize. The other length bytes stay zero.
    unknown[0] = static_cast<char>(frames::fixedSize);
    // The kind is the first byte after the 4-byte length.
    unknown[4] = 'X';
    std::string longId = unknown;
    // The length grows by the 65 bytes of the id, so it agrees with the header and the id's length
    // is the only reason left to refuse the frame.
    longId[0] = static_cast<char>(frames::fixedSize + 65);
    longId[4] = 'm';
    // The id's length is the last byte of the fixed header.
    longId.back() = 65;
    for (const std::string& bad : {unknown, longId}) {
        frames::Reader reader(1024);
        const std::span<char> space = reader.space();
        // Only the header is handed over. The 65 bytes of the long id never come, so the reader
        // has to refuse from the header alone instead of waiting for the rest.
        std::copy(bad.begin(), bad.end(), space.begin());
        EXPECT_FALSE(reader.filled(bad.size(), [](frames::Frame&&) { ADD_FAILURE() << "a frame came"; }));
    }
}

// A page's text as the web process sends it: UTF-8, every lone surrogate as U+FFFD, as the
// engine's own WebSocket sends a string; the ASCII runs around each case cross the
// four-at-a-time path's edges.
TEST(PageTextAsUtf8, EncodesEveryKindOfUnitAndReplacesLoneSurrogates) {
    // The rows stand at the borders of the encoding: U+07FF is the last 2-byte character, U+0800
    // the first of 3 bytes, U+10FFFF the last of 4. In D800 D800 DC00 the first unit is alone and
    // becomes U+FFFD, while the other two form U+10000. DC00 D800 is in the wrong order, so it
    // gives two replacements. One expected string is split before "cd" because those letters would
    // otherwise be read as part of the hex escape.
    const struct {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"abcdefgh", "abcdefgh"},
        {std::u16string(u"nul \0 end", 9), std::string("nul \0 end", 9)},
        {u"caf\u00e9 \u00ff\u0100", "caf\xc3\xa9 \xc3\xbf\xc4\x80"},
        {u"\u07ff\u0800\uffff", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {u"ab\U0001F600cd\U0010FFFF", "ab\xf0\x9f\x98\x80"
                                      "cd\xf4\x8f\xbf\xbf"},
        {std::u16string(u"x\xD800y"), "x\xef\xbf\xbdy"},
        {std::u16string(u"x\xDC00y"), "x\xef\xbf\xbdy"},
        {std::u16string(u"abcd\xD800"), "abcd\xef\xbf\xbd"},
        {std::u16string(u"\xD800\xD800\xDC00"), "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {std::u16string(u"\xDC00\xD800"), "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& each : cases) {
        // The encoder takes plain 16-bit units, so the text is viewed as such without a copy.
        const std::span<const std::uint16_t> units(reinterpret_cast<const std::uint16_t*>(each.text.data()),
                                                   each.text.size());
        // An ASSERT, because encodeUtf8 gets a pointer without a length: if the sizes disagreed,
        // the call below could write past the end of out.
        ASSERT_EQ(utf16::utf8Size(units), each.utf8.size()) << each.utf8;
        std::string out(each.utf8.size(), '?');
        // The encoder returns the position after the last byte written, which has to be the end of
        // the measured size.
        EXPECT_EQ(utf16::encodeUtf8(units, out.data()), out.data() + out.size()) << each.utf8;
        EXPECT_EQ(out, each.utf8);
    }
}

TEST(RelayFramesSender, RoundTripsAndRefusesTruncation) {
    // The port needs more than one byte, and the host keeps its brackets and colons, so a text
    // format split at colons would not survive this.
    const frames::Sender sender{42, true, 8443, "https", "[::1]", "chat, v2"};
    const std::string encoded = frames::encode(sender);
    const auto decoded = frames::decodeSender(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::make_tuple(decoded->frameId, decoded->isMainFrame, decoded->port, decoded->protocol,
                              decoded->host),
              std::make_tuple(42u, true, 8443u, std::string("https"), std::string("[::1]")));
    // Every shorter prefix is refused, the empty one included, so a cut-off sender is never taken
    // for a complete one with empty fields.
    for (std::size_t size = 0; size < encoded.size(); ++size) {
        EXPECT_FALSE(frames::decodeSender(encoded.substr(0, size))) << size;
    }
    // One byte too many is refused as well: the encoding has to be used up exactly.
    EXPECT_FALSE(frames::decodeSender(encoded + "!"));
}

// The name is what follows the last slash or backslash, so "../../.bashrc" first becomes
// ".bashrc". Leading dots and spaces then go, which gives "bashrc", as do a trailing dot and
// control characters. Where nothing is left, as with "folder/" or "..", the name is "download".
// Spaces and parentheses inside a name and letters beyond ASCII stay.
TEST(DownloadNames, SuggestedNamesCannotLeaveTheFolderOrHide) {
    const struct {
        const char* suggested;
        const char* safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"Q3 report (final).xlsx", "Q3 report (final).xlsx"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"  .hidden", "hidden"},
        {"name.", "name"},
        {"tab\tand\nline.txt", "tabandline.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeFileName(c.suggested), c.safe) << c.suggested;
    }
}

// The limit counts bytes, not characters: 150 characters of 2 bytes make 300, and 200 bytes
// remain, which are 100 whole characters.
TEST(DownloadNames, LongNamesAreCutWithoutSplittingACharacter) {
    std::string name;
    for (int i = 0; i < 150; ++i) {
        name += "\xC3\xA9"; // 2 bytes each
    }
    const std::string safe = safeFileName(name);
    EXPECT_EQ(safe.size(), 200u);
    // The length is passed so that the whole name is checked; a character cut in half at the end
    // would make it invalid.
    EXPECT_TRUE(g_utf8_validate(safe.data(), static_cast<gssize>(safe.size()), nullptr));
}

TEST(DownloadNames, TakenNamesGetTheFirstFreeNumber) {
    const std::filesystem::path folder = "/d";
    std::set<std::filesystem::path> taken;
    // Captures taken by reference, so each new assignment below changes what counts as existing.
    // The folder /d is never touched on disk.
    const auto isTaken = [&](const std::filesystem::path& path) { return taken.contains(path); };
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report.pdf");
    taken = {"/d/report.pdf"};
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report (1).pdf");
    // Numbers are tried upwards from 1, so with 1 and 2 taken the answer is 3.
    taken = {"/d/report.pdf", "/d/report (1).pdf", "/d/report (2).pdf"};
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report (3).pdf");
    taken = {"/d/archive.tar.gz"};
    // The number goes before the last extension only, so that the file's type stays recognisable;
    // a name without an extension, as below, gets it at the end.
    EXPECT_EQ(freeName(folder, "archive.tar.gz", isTaken), "/d/archive.tar (1).gz");
    taken = {"/d/README"};
    EXPECT_EQ(freeName(folder, "README", isTaken), "/d/README (1)");
}

// The address is shown on a page, so a token in the query or a password before the host must not
// come along. Scheme, host, an explicit port and the path stay.
TEST(ErrorPage, NamesTheAddressWithoutQueryFragmentOrUser) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"https://console.vantel.test/app", "https://console.vantel.test/app"},
        {"https://console.vantel.test:8443/app/projects?token=secret#top",
         "https://console.vantel.test:8443/app/projects"},
        {"https://user:pw@console.vantel.test/app", "https://console.vantel.test/app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shownAddress(*Url::parse(c.address)), c.shown) << c.address;
    }
}

// Attempts count from 1, hence the index attempt - 1. From the fourth on the delay stays at 60
// seconds instead of growing.
TEST(ErrorPage, RetriesAfter5Then10Then30ThenEvery60Seconds) {
    const int expected[] = {5, 10, 30, 60, 60, 60};
    for (int attempt = 1; attempt <= 6; ++attempt) {
        EXPECT_EQ(retryDelay(attempt).count(), expected[attempt - 1]) << attempt;
    }
}

TEST(ErrorPage, FillsTheTemplateWithEscapedTextsInOnePass) {
    // The facts are filled by position: failure, address, host, HTTP status, detail, time until
    // the retry, application name and certificate problem. The address carries both markup and a
    // placeholder on purpose.
    ErrorPageFacts facts{LoadFailure::NotPrivate,
                         "https://h/<script>@DETAIL@",
                         "h",
                         0,
                         "a \"b\" & 'c'",
                         "in 5 seconds",
                         "HX Vantel",
                         ""};
    const std::string page =
        renderErrorPage("<style>@STYLE@</style><b class=@KIND@>@TITLE@</b>@ADDRESS@|@DETAIL@|@RETRY@|@ one @",
                        "b{color:red}", facts);
    // The @DETAIL@ that came in with the address is still there, so inserted text is not searched
    // for placeholders again; otherwise an address could pull other facts into its place. Markup
    // and both kinds of quotes are escaped, and "@ one @" stays since it names no placeholder.
    EXPECT_EQ(page,
              "<style>b{color:red}</style><b class=not-private>Your connection is not private</b>"
              "https://h/&lt;script&gt;@DETAIL@|a &quot;b&quot; &amp; &#39;c&#39;|"
              "HX Vantel tries again by itself in 5 seconds, or as soon as the network changes.|@ one @");
}

// The retry time is empty here, and @RETRY@ then yields nothing at all rather than a sentence with
// a gap, so the result ends at the bar.
TEST(ErrorPage, ServerErrorsNameTheHostAndStatus) {
    ErrorPageFacts facts{LoadFailure::ServerError,
                         "https://console.vantel.test/app",
                         "console.vantel.test",
                         503,
                         "",
                         "",
                         "HX Vantel",
                         ""};
    const std::string page = renderErrorPage("@EXPLANATION@|@RETRY@", "", facts);
    EXPECT_EQ(page,
              "console.vantel.test answered with a server error (HTTP 503), so there is no console page to "
              "show.|");
}

// The build's placeholder console is no console at all: the page says how one is set, not that
// the network failed.
TEST(ErrorPage, ThePlaceholderConsoleSaysNoConsoleIsSetAndHowAnAdministratorSetsOne) {
    // Host and port decide; path and query do not. Port 444 on the same host is therefore a
    // different address and no placeholder.
    EXPECT_TRUE(atPlaceholderConsole(*Url::parse("https://console.vantel.example/app?x")));
    EXPECT_FALSE(atPlaceholderConsole(*Url::parse("https://console.vantel.test/app")));
    EXPECT_FALSE(atPlaceholderConsole(*Url::parse("https://console.vantel.example:444/app")));
    ErrorPageFacts facts{LoadFailure::NoConsoleSet,
                         "https://console.vantel.example/app",
                         "console.vantel.example",
                         0,
                         "",
                         "in 5 seconds",
                         "HX Vantel Beta",
                         ""};
    // The facts do carry a retry time, yet @RETRY@ adds nothing after the advice: trying again
    // cannot help until a console is set. The named file is the one that belongs to a bundle
    // installed under /usr.
    EXPECT_EQ(
        renderErrorPage("@TITLE@|@EXPLANATION@|@ADVICE@@RETRY@", "", facts),
        "This copy has no console set|console.vantel.example is only the placeholder HX Vantel Beta was "
        "built with, not a console, so the network is not to blame.|An administrator sets the console for "
        "every user of this computer in /etc/hx-vantel/bundle.conf (VantelDoor=https://console.example.com "
        "under [Bundle]), then starts HX Vantel Beta again.");
}

TEST(ErrorPage, SpeaksOfTheBundlesNameAndWhatWasWrongWithTheCertificate) {
    // Uses a name other than the usual one, so a name fixed in the texts would show up. The
    // certificate's problem is put in as a clause after the colon, which is why certificateProblem
    // returns text without a capital or a full stop.
    ErrorPageFacts facts{LoadFailure::NotPrivate,
                         "https://h/app",
                         "h",
                         0,
                         "",
                         "in 5 seconds",
                         "HX Vantel Beta",
                         certificateProblem(G_TLS_CERTIFICATE_BAD_IDENTITY)};
    EXPECT_EQ(
        renderErrorPage("@EXPLANATION@|@RETRY@", "", facts),
        "The certificate of h cannot be trusted: it was made out to another name. HX Vantel Beta did not "
        "open the console. Someone may be trying to read what you send, or the console is set up "
        "wrongly.|HX Vantel Beta tries again by itself in 5 seconds, or as soon as the network changes.");
}

// The flags are a bit set, so several can hold at once: issuer and expiry together give both
// clauses, joined by "and". No flag at all and the generic error both fall back to "it could not
// be checked", so the sentence on the page never ends empty.
TEST(ErrorPage, CertificateProblemsNameTheNameTheIssuerOrTheDates) {
    const struct {
        unsigned flags;
        const char* said;
    } cases[] = {
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it was made out to another name"},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "its issuer is not one this computer trusts"},
        {G_TLS_CERTIFICATE_EXPIRED, "its dates are past: it has expired"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "its dates are ahead: it is not valid yet"},
        {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED,
         "its issuer is not one this computer trusts and its dates are past: it has expired"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
        {0, "it could not be checked"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificateProblem(c.flags), c.said) << c.flags;
    }
}

// The home folder is recognised with or without a trailing slash, and any other folder is shown by
// its last part. In the progress text the flag says whether data has begun to arrive; until then
// the announced size is not shown.
TEST(DownloadProgress, TellsTheFolderAsTheUserKnowsItAndHowFarItCame) {
    EXPECT_EQ(folderShownAs("/home/ann", "/home/ann"), "your home folder");
    EXPECT_EQ(folderShownAs("/home/ann/", "/home/ann"), "your home folder");
    EXPECT_EQ(folderShownAs("/home/ann/Downloads", "/home/ann"), "Downloads");
    EXPECT_EQ(folderShownAs("/home/ann/Téléchargements/", "/home/ann"), "Téléchargements");
    EXPECT_EQ(progressText(0, 10'000'000, false), "Waiting for the server\u2026");
    // GLib's sizes keep number and unit together with a no-break space.
    EXPECT_EQ(progressText(3'200'000, 10'000'000, true), "3.2\u00a0MB of 10.0\u00a0MB (32 %)");
    // A total of 0 means the size is unknown, so there is neither "of" nor a percentage. A total
    // smaller than what has arrived is treated the same way: 3.2 MB of 1 MB would read as 320 %.
    EXPECT_EQ(progressText(3'200'000, 0, true), "3.2\u00a0MB");
    // A server that sends more than it announced.
    EXPECT_EQ(progressText(3'200'000, 1'000'000, true), "3.2\u00a0MB");
}

// The first argument is the setting's text, or null when it is not set, and only then does the
// build kind decide. "1" turns the tools on in a release build, "0" turns them off in a debug
// build, and "yes" does not count as on.
TEST(ContextMenu, DeveloperToolsComeWithADebugBuildOrWhenAskedFor) {
    EXPECT_TRUE(developerToolsWanted(nullptr, BuildKind::Debug));
    EXPECT_FALSE(developerToolsWanted(nullptr, BuildKind::Release));
    EXPECT_TRUE(developerToolsWanted("1", BuildKind::Release));
    EXPECT_FALSE(developerToolsWanted("0", BuildKind::Debug));
    EXPECT_FALSE(developerToolsWanted("yes", BuildKind::Release));
}

// Only the host is compared, without regard to case or port. It has to match whole:
// "console.vantel.test.evil" merely begins with the console's host and is foreign. A mailto link
// has no other host to leave for and counts as own.
TEST(ContextMenu, LinksToOtherHostsAreForeign) {
    const struct {
        const char* link;
        LinkKind kind;
    } cases[] = {
        {nullptr, LinkKind::None},
        {"", LinkKind::None},
        {"https://console.vantel.test/app/x", LinkKind::Own},
        {"https://CONSOLE.vantel.test:8443/app", LinkKind::Own},
        {"mailto:ann@example.com", LinkKind::Own},
        {"https://other.vantel.test/", LinkKind::Foreign},
        {"https://console.vantel.test.evil/", LinkKind::Foreign},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkKind(c.link, "https://console.vantel.test/app"), c.kind) << (c.link ? c.link : "null");
    }
}

TEST(ContextMenu, KeepsWhatWorksHere) {
    using Kind = ContextMenuEntry::Kind;
    // WebKit gives separators this action, so a separator can be told only by it.
    constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    // The numbers in the expected Engine entries are positions in this list: opening is 0, the
    // separator 4 and the inspector 5.
    const std::vector<WebKitContextMenuAction> link{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                                                    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                                                    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                                                    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
                                                    separator,
                                                    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
    // Two separators in a row and one at the end, as they remain once entries around them are
    // taken out.
    const std::vector<WebKitContextMenuAction> image{WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                                                     WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
                                                     separator,
                                                     separator,
                                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
                                                     separator};
    // For a foreign link the engine's open and copy entries give way to the shell's own, and new
    // window and download are dropped. Without the tools the inspector goes, and the separator at
    // 4 goes with it because nothing follows. For the image, 0 and 1 are dropped, the separators 3
    // and 4 become one, and the last at 6 disappears, which leaves 2, 3 and 5.
    const struct {
        const char* name;
        const std::vector<WebKitContextMenuAction>& engine;
        LinkKind link;
        bool tools;
        std::vector<ContextMenuEntry> shown;
    } cases[] = {
        {"foreign link",
         link,
         LinkKind::Foreign,
         false,
         {{Kind::OpenInBrowser, 0}, {Kind::CopyLinkAddress, 0}}},
        {"foreign link with the tools",
         link,
         LinkKind::Foreign,
         true,
         {{Kind::OpenInBrowser, 0}, {Kind::CopyLinkAddress, 0}, {Kind::Engine, 4}, {Kind::Engine, 5}}},
        {"console link", link, LinkKind::Own, false, {{Kind::Engine, 0}, {Kind::CopyLinkAddress, 0}}},
        {"image: copies only, one separator between",
         image,
         LinkKind::None,
         false,
         {{Kind::Engine, 2}, {Kind::Engine, 3}, {Kind::Engine, 5}}},
        {"nothing left", {separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}, LinkKind::None, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contextMenuEntries(c.engine, c.link, c.tools), c.shown) << c.name;
    }
}

TEST(WindowFit, FramesAndTheMinimumSizeFitTheWorkArea) {
    using platform::Rect;
    // A 1440 × 900 screen at 200 %, below a 30-point panel.
    const Rect area{0, 15, 720, 435};
    // A frame is first cut to the area's size and then moved inside it. The third row's right edge
    // is at 600 + 400 = 1000, past 720, so x becomes 720 - 400 = 320 while y stays.
    const struct {
        const char* name;
        Rect frame;
        Rect fitted;
    } cases[] = {
        {"inside stays", {10, 20, 400, 300}, {10, 20, 400, 300}},
        {"saved at 100 % shrinks to the area", {200, 100, 1440, 900}, {0, 15, 720, 435}},
        {"too far right moves back", {600, 100, 400, 300}, {320, 100, 400, 300}},
        {"above the panel moves down", {10, 0, 400, 300}, {10, 15, 400, 300}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitFrame(c.frame, area), c.fitted) << c.name;
    }
    // An empty area means that no work area is known, so the frame is returned unchanged rather
    // than shrunk to nothing.
    EXPECT_EQ(fitFrame({5, 5, 2000, 2000}, Rect{}), (Rect{5, 5, 2000, 2000}));
    // Each side is limited by itself, 900 to 720 and 600 to 435. A minimum larger than the work
    // area would push the window past it again, whatever fitFrame had done.
    EXPECT_EQ(fitMinSize({900, 600}, area), (platform::Size{720, 435}));
    EXPECT_EQ(fitMinSize({900, 600}, Rect{0, 0, 1440, 900}), (platform::Size{900, 600}));
}

// A title of blanks counts as none, so the window's own name stands alone instead of following a
// dash. The loading note is added last in either case.
TEST(WindowTitle, ThePagesTitleComesFirstAndLoadingLast) {
    EXPECT_EQ(windowTitle("", "HX Vantel", false), "HX Vantel");
    EXPECT_EQ(windowTitle(" ", "HX Vantel", true), "HX Vantel \u2014 Loading\u2026");
    EXPECT_EQ(windowTitle("Projects", "HX Vantel Beta", false), "Projects \u2014 HX Vantel Beta");
    EXPECT_EQ(windowTitle("Document 2", "HX Vantel: document", true),
              "Document 2 \u2014 HX Vantel: document \u2014 Loading\u2026");
}

TEST(LinuxMenus, HaveNoHideAndPutPrintAndCloseBeforeQuit) {
    using platform::MenuAction;
    using platform::MenuItem;
    // The model's first menu has no title and contains Hide, as a shared description of the menus
    // may; linuxMenus has to give it a title and filter it.
    const platform::MenuBar model{
        {{"",
          {MenuItem{MenuItem::Kind::Action, "Where are my repositories…", MenuAction::ChooseAgain, ""},
           MenuItem{MenuItem::Kind::Action, "Hide HX Vantel", MenuAction::Hide, "h"},
           MenuItem{MenuItem::Kind::Action, "Quit HX Vantel", MenuAction::Quit, "q"}}}}};
    const auto menus = linuxMenus(model, "HX Vantel");
    std::vector<std::string> titles;
    // A separator shows up as an empty title, so this one list checks both the order and the
    // grouping.
    for (const auto& item : menus.front().items) {
        titles.push_back(item.title);
    }
    EXPECT_EQ(menus.front().title, "HX Vantel");
    // Hide is gone, Print and Close Window form a group of their own, and Quit stays last behind a
    // separator.
    EXPECT_EQ(titles, (std::vector<std::string>{"Where are my repositories…", "", "Print…", "Close Window",
                                                "", "Quit HX Vantel"}));
}

TEST(CommandLine, LinksLoseTheirQueryInTheProcesssArguments) {
    // The arguments are kept in strings because hideLinkQueries writes into them, as it does into
    // the process's real argv. The strings must not be resized while argv points into them.
    std::string program = "hx-vantel";
    std::string link = "hxvantel://open?path=/app/x%3Ftoken%3Dsecret";
    std::string fragment = "hxvantel://open/#secret";
    std::string option = "--version?x";
    std::string plain = "not-a-link?x";
    std::vector<char*> argv{program.data(), link.data(), fragment.data(), option.data(), plain.data()};
    // The string does not notice a terminator written into its buffer, so its size still spans the
    // original text.
    const std::size_t length = link.size();
    hideLinkQueries(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[1], "hxvantel://open");
    EXPECT_EQ(link.size(), length);
    // Searches the whole original length, beyond the new terminator. Merely ending the string at
    // the question mark would leave the secret in memory, where a listing of the process's
    // arguments can still show it.
    EXPECT_EQ(link.find("secret"), std::string::npos);
    // A fragment is removed like a query. The two arguments after it have a question mark but are
    // not links of the application's scheme, so they stay as they are.
    EXPECT_STREQ(argv[2], "hxvantel://open/");
    EXPECT_STREQ(argv[3], "--version?x");
    EXPECT_STREQ(argv[4], "not-a-link?x");
}

TEST(LoadErrors, AreSortedIntoWhatThePageSays) {
    // The domain has to be part of each row because codes are only unique within their domain.
    // Cancelled loads and loads stopped by a policy decision or a download are ignored: they are
    // no failures, and an error page would replace what the user is looking at. An error without a
    // row of its own is still shown, as Other.
    const struct {
        const char* name;
        GQuark domain;
        int code;
        FailureWeight weight;
        LoadFailure failure;
    } cases[] = {
        {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, FailureWeight::Show, LoadFailure::Refused},
        {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, FailureWeight::Show, LoadFailure::Reset},
        {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, FailureWeight::Show, LoadFailure::TimedOut},
        {"no route", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, FailureWeight::Show, LoadFailure::Offline},
        {"unknown host", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, FailureWeight::Show,
         LoadFailure::HostNotFound},
        {"lookup failed", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, FailureWeight::Show,
         LoadFailure::HostNotFound},
        {"bad certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, FailureWeight::Show,
         LoadFailure::NotPrivate},
        {"replaced by another load", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED,
         FailureWeight::Ignore, LoadFailure::Other},
        {"stopped by the policy or a download", WEBKIT_POLICY_ERROR,
         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, FailureWeight::Ignore,
         LoadFailure::Other},
        {"anything else", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, FailureWeight::Show,
         LoadFailure::Other},
    };
    for (const auto& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        const FailureKind kind = classifyLoadError(error);
        // Freed before the checks, so the result may not point into the error.
        g_error_free(error);
        EXPECT_EQ(kind.weight, c.weight) << c.name;
        // For an ignored error no page is shown, so its failure value has no meaning and is not
        // pinned.
        if (c.weight == FailureWeight::Show) {
            EXPECT_EQ(kind.failure, c.failure) << c.name;
        }
    }
}

// Stand-in tools in a folder of their own: a "proc" whose self names this process or another, and
// bubblewrap as a script that exits as it is told.
class SandboxCheck : public ::testing::Test {
protected:
    // Leaves a proc and a proxy that pass the check; bwrap is not written here, so each step of a
    // test has to choose its behaviour first.
    void SetUp() override {
        char pattern[] = "/tmp/vantel-sandbox-check.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::filesystem::create_directory(folder_ / "proc");
        // Filled by position: bwrap, the D-Bus proxy, then the proc folder.
        tools_ = {(folder_ / "bwrap").string(), (folder_ / "xdg-dbus-proxy").string(),
                  (folder_ / "proc").string()};
        procSelf(::getpid());
        tool(tools_.dbusProxy, "exit 0");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void tool(const std::string& path, const std::string& body) {
        // The temporary stream closes the script at the end of this statement. That matters
        // because Linux refuses to run a file that is still open for writing. Writing to an
        // existing path replaces the script.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // The execute permission is needed for the script to be run; a file just created has none.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    void procSelf(pid_t pid) {
        // Creating a link fails where one exists, so the old one goes first. Removing acts on the
        // link itself and does nothing when there is none.
        std::filesystem::remove(folder_ / "proc/self");
        // The target is just the process id, as in the real /proc, and need not exist: the text of
        // the link is what matters.
        std::filesystem::create_directory_symlink(std::to_string(pid), folder_ / "proc/self");
    }

    std::filesystem::path folder_;
    SandboxTools tools_;
};

TEST_F(SandboxCheck, SaysWhatKeepsTheSandboxFromStarting) {
    tool(tools_.bwrap, "exit 0");
    EXPECT_EQ(sandboxObstacle(tools_), std::nullopt);

    // Two lines go to standard error, but only the first is quoted in the answer.
    tool(tools_.bwrap, "echo 'bwrap: No permissions to create new namespace' >&2; echo more >&2; exit 1");
    EXPECT_EQ(sandboxObstacle(tools_),
              "bubblewrap cannot make the namespaces: bwrap: No permissions to create new namespace");
    // Start-up asks on a thread of its own, and gets the same answer.
    EXPECT_EQ(askSandboxObstacle(tools_).get(),
              "bubblewrap cannot make the namespaces: bwrap: No permissions to create new namespace");
    // The script dies by a signal and prints nothing, so there is no line to quote and the general
    // wording is used. Ending by a signal has to count as failure just like a non-zero exit.
    tool(tools_.bwrap, "kill -9 $$");
    EXPECT_EQ(sandboxObstacle(tools_), "bubblewrap cannot make the namespaces: it exited with a failure");

    // bwrap works again, so the proc folder is the only thing wrong in the next steps.
    tool(tools_.bwrap, "exit 0");
    // Another id than this process's own is what a proc mounted for a different PID namespace
    // shows. A self that is missing altogether, as below, is judged the same.
    procSelf(::getpid() + 1);
    EXPECT_EQ(sandboxObstacle(tools_), tools_.proc + " does not belong to this process's PID namespace");
    std::filesystem::remove(folder_ / "proc/self");
    EXPECT_EQ(sandboxObstacle(tools_), tools_.proc + " does not belong to this process's PID namespace");

    // From here the faults pile up, which pins the order of the checks: proc/self is still
    // missing, yet the proxy is named, and once bwrap is gone too, bwrap is named first.
    std::filesystem::remove(tools_.dbusProxy);
    EXPECT_EQ(sandboxObstacle(tools_), "xdg-dbus-proxy is not installed (" + tools_.dbusProxy + ")");
    std::filesystem::remove(tools_.bwrap);
    EXPECT_EQ(sandboxObstacle(tools_), "bubblewrap is not installed (" + tools_.bwrap + ")");
}

// The names of this process's threads now.
std::multiset<std::string> threadNames() {
    // A multiset, so that the test can tell one thread of a name from two.
    std::multiset<std::string> names;
    // Linux keeps one folder per thread here, with the thread's name in comm, cut to 15
    // characters; the names used below are shorter.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        // If a thread ends between the listing and this read, the name merely stays empty.
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.insert(name);
    }
    return names;
}

TEST(CompletionQueueThread, StartsNamedWhenFirstUsedAndNotAtAllWhenNever) {
    {
        // A queue that was never used must stop without having a thread to wait for, and a post
        // after that must neither start one nor run the task on the caller's thread.
        CompletionQueue unused("never-used");
        unused.stop();
        bool ran = false;
        unused.post([&] { ran = true; });
        EXPECT_EQ(threadNames().count("never-used"), 0U);
        EXPECT_FALSE(ran);
    }
    CompletionQueue queue("queue-thread");
    // Constructing the queue is not enough to start its thread; the first post does that.
    EXPECT_EQ(threadNames().count("queue-thread"), 0U);
    std::promise<std::string> seen;
    queue.post([&] {
        // 16 bytes is Linux's limit for a thread name with its terminator.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value(name);
    });
    // Waits for the task instead of sleeping. The task reads its own name, so this also shows that
    // the thread is named before it runs its first task.
    EXPECT_EQ(seen.get_future().get(), "queue-thread");
    // A second task, waited for as well, so that the count below would reveal a new thread per
    // post.
    std::promise<void> second;
    queue.post([&] { second.set_value(); });
    second.get_future().get();
    EXPECT_EQ(threadNames().count("queue-thread"), 1U);
    queue.stop();
    // Tasks posted after stop are dropped. The flag can be read right after the post because no
    // thread is left to set it.
    bool ranAfterStop = false;
    queue.post([&] { ranAfterStop = true; });
    EXPECT_FALSE(ranAfterStop);
}

} // namespace
} // namespace vantel::gtk
