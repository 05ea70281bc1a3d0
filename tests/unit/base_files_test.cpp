/*
 * Exercises the file helpers against real files: whole and bounded reads, atomic writes, moving a
 * file aside and clearing leftover temporaries. Each test works in a temporary folder of its own,
 * builds its files mostly with writeFileAtomically, then compares contents, permission bits and
 * the sorted folder listing. The listing matters as much as the contents, because a stray
 * temporary beside the target shows up only there. The disk-full case runs instead inside a small
 * file system and is skipped where one can't be set up.
 */
#include "base/files.hpp"
#include "small_file_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantel {
namespace {

namespace fs = std::filesystem;

// stat follows symbolic links, so a link gives the mode of the file it leads to. The mask drops
// the file type bits and keeps the permission, set-id and sticky bits, so a plain file can be
// compared with 0600 directly.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// directory_iterator gives names in no particular order, hence the sort before any comparison. It
// includes names beginning with a dot, which is what lets a leftover temporary be seen, and it
// throws if the folder can't be opened.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReadFile, GivesContentsOrNothing) {
    testing::TempFolder folder;
    EXPECT_FALSE(readFile(folder / "missing"));
    EXPECT_FALSE(readFile(folder.path()));
    // The length 3 is spelled out because building a string from the bare literal would stop at
    // the NUL. Written and read back whole, the three bytes show that the contents aren't handled
    // as a C string.
    ASSERT_TRUE(writeFileAtomically(folder / "f", std::string("a\0b", 3), FileMode::KeepExisting));
    EXPECT_EQ(readFile(folder / "f"), std::string("a\0b", 3));
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlockingAndStopsAtTheLimit) {
    testing::TempFolder folder;
    // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would
    // wait for ever and hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The device never reaches end of file, so a reader has to judge it by its type, not by its
    // size or its end. The link is followed: the reason expected below speaks of a device, not of
    // a link.
    fs::create_symlink("/dev/zero", folder / "zero");
    ASSERT_TRUE(writeFileAtomically(folder / "four", "1234", FileMode::KeepExisting));
    struct Case {
        fs::path path;
        std::size_t limit;
        ReadError::Kind kind;
        std::string reason;
    };
    // A path that runs through a regular file ("four/below") counts as Missing, just like an
    // absent name, though the system's reason differs. The last row reads four bytes with a limit
    // of 3, one byte too many.
    const std::vector<Case> cases = {
        {folder / "missing", 10, ReadError::Kind::Missing, "No such file or directory"},
        {folder / "four" / "below", 10, ReadError::Kind::Missing, "Not a directory"},
        {folder / "fifo", 10, ReadError::Kind::Unreadable, "it is a named pipe"},
        {folder.path(), 10, ReadError::Kind::Unreadable, "it is a folder"},
        {folder / "zero", 10, ReadError::Kind::Unreadable, "it is a device"},
        {folder / "four", 3, ReadError::Kind::TooLarge, "it is larger than 3 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto read = readRegularFile(c.path, c.limit);
        // Fatal on purpose: std::get on the other alternative would throw in the lines that
        // follow.
        ASSERT_TRUE(std::holds_alternative<ReadError>(read));
        EXPECT_EQ(std::get<ReadError>(read).kind, c.kind);
        EXPECT_EQ(std::get<ReadError>(read).reason, c.reason);
    }
    // The limit is inclusive: four bytes with a limit of 4 are returned whole.
    EXPECT_EQ(std::get<Bytes>(readRegularFile(folder / "four", 4)), "1234");
}

TEST(MoveAsideWithoutReplacing, NeverReplacesAnExistingName) {
    testing::TempFolder folder;
    ASSERT_TRUE(writeFileAtomically(folder / "a", "first", FileMode::KeepExisting));
    ASSERT_TRUE(writeFileAtomically(folder / "b", "taken", FileMode::KeepExisting));
    std::string reason;
    // "b" is taken, so the file lands on "b-2" and the name actually used is returned. Callers
    // must use that result, not the name they asked for.
    EXPECT_EQ(moveAsideWithoutReplacing(folder / "a", folder / "b", reason), folder / "b-2");
    EXPECT_EQ(readFile(folder / "b"), "taken");
    EXPECT_EQ(readFile(folder / "b-2"), "first");
    EXPECT_FALSE(fs::exists(folder / "a"));
    // "a" has already moved away, so this call fails on a missing source and puts the system's
    // error text in reason.
    EXPECT_FALSE(moveAsideWithoutReplacing(folder / "a", folder / "c", reason));
    EXPECT_EQ(reason, "No such file or directory");
}

TEST(RemoveLeftoverTemporaries, RemovesOnlyTheTemporariesOfThatFile) {
    testing::TempFolder folder;
    const fs::path file = folder / "local-settings.json";
    // Only the second name may go. The third has the right prefix but nothing after "tmp-", the
    // fourth belongs to another file, and the last is a damaged copy set aside.
    for (const char* name :
         {"local-settings.json", ".local-settings.json.tmp-abc123", ".local-settings.json.tmp-",
          ".other.json.tmp-abc123", "local-settings.json.damaged-20260101T000000Z"}) {
        ASSERT_TRUE(writeFileAtomically(folder / name, "x", FileMode::KeepExisting));
    }
    removeLeftoverTemporaries(file);
    EXPECT_EQ(
        entries(folder.path()),
        (std::vector<std::string>{".local-settings.json.tmp-", ".other.json.tmp-abc123",
                                  "local-settings.json", "local-settings.json.damaged-20260101T000000Z"}));
}

TEST(WriteFileAtomically, CreatesTheFolderAndLeavesOnlyTheFile) {
    testing::TempFolder folder;
    const fs::path file = folder / "a" / "b" / "local-settings.json";
    // Neither "a" nor "b" exists yet, so the write has to create both parent folders.
    ASSERT_TRUE(writeFileAtomically(file, "{}", FileMode::OwnerOnly));
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(modeOf(file), 0600u);
    ASSERT_TRUE(writeFileAtomically(file, "{\"x\":1}", FileMode::OwnerOnly));
    EXPECT_EQ(readFile(file), "{\"x\":1}");
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"local-settings.json"});
}

TEST(WriteFileAtomically, ModeIsOwnerOnlyOrKeptOrTheDefault) {
    testing::TempFolder folder;
    const fs::path file = folder / "s.json";
    ASSERT_TRUE(writeFileAtomically(file, "1", FileMode::KeepExisting));
    // umask can be read only by setting it, so the second call puts the old value back at once. A
    // mask of 022, for example, makes the mode expected for a new file 0666 & ~022 = 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(file), 0666u & ~mask);

    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(writeFileAtomically(file, "2", FileMode::KeepExisting));
    EXPECT_EQ(modeOf(file), 0640u);

    // OwnerOnly also tightens a file that already exists: the 0640 kept by the previous write
    // becomes 0600.
    ASSERT_TRUE(writeFileAtomically(file, "3", FileMode::OwnerOnly));
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(WriteFileAtomically, ReplacesTheFileALinkPointsTo) {
    testing::TempFolder folder;
    fs::create_directory(folder / "real");
    const fs::path target = folder / "real" / "settings.json";
    ASSERT_TRUE(writeFileAtomically(target, "old", FileMode::KeepExisting));
    ::chmod(target.c_str(), 0644);
    fs::create_directory(folder / "links");
    // The path is a chain of two links, local-settings.json to hop to ../real/settings.json, and
    // each relative target is resolved from the folder holding the link. The write must follow
    // both and replace the real file, leaving the links as they are.
    fs::create_symlink("../real/settings.json", folder / "links" / "hop");
    fs::create_symlink("hop", folder / "links" / "local-settings.json");

    ASSERT_TRUE(writeFileAtomically(folder / "links" / "local-settings.json", "new", FileMode::KeepExisting));
    EXPECT_TRUE(fs::is_symlink(folder / "links" / "local-settings.json"));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(entries(folder / "real"), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomically, RefusesToReplaceAFolder) {
    testing::TempFolder folder;
    fs::create_directory(folder / "taken");
    EXPECT_FALSE(writeFileAtomically(folder / "taken", "x", FileMode::KeepExisting));
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    // The listing also shows that the refused write left no temporary beside the folder.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomically, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    // The callback reports through its return value: each failing step returns its own sentence,
    // which the last comparison prints.
    const auto outcome = testing::inSmallFileSystem([](const fs::path& root) -> std::string {
        const fs::path file = root / "local-settings.json";
        if (!writeFileAtomically(file, "{\"repositories\":[]}", FileMode::OwnerOnly)) {
            return "the small file could not be written";
        }
        // These 262144 bytes must exceed what the small file system can hold, or the writes below
        // would succeed.
        const std::string tooBig(256 * 1024, 'x');
        for (FileMode mode : {FileMode::OwnerOnly, FileMode::KeepExisting}) {
            if (writeFileAtomically(file, tooBig, mode)) {
                return "a write larger than the disk reported success";
            }
            if (readFile(file) != "{\"repositories\":[]}") {
                return "the old contents changed";
            }
            if (entries(root) != std::vector<std::string>{"local-settings.json"}) {
                return "a temporary file was left behind";
            }
        }
        return {};
    });
    // An absent outcome means the small file system wasn't available, which is a skip and not a
    // failure.
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    EXPECT_EQ(*outcome, "");
}

} // namespace
} // namespace vantel
