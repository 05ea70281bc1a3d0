#include "base/files.hpp"
#include "small_file_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantel {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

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
    ASSERT_TRUE(writeFileAtomically(folder / "f", std::string("a\0b", 3), FileMode::KeepExisting));
    EXPECT_EQ(readFile(folder / "f"), std::string("a\0b", 3));
}

TEST(WriteFileAtomically, CreatesTheFolderAndLeavesOnlyTheFile) {
    testing::TempFolder folder;
    const fs::path file = folder / "a" / "b" / "local-settings.json";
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
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(file), 0666u & ~mask);

    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(writeFileAtomically(file, "2", FileMode::KeepExisting));
    EXPECT_EQ(modeOf(file), 0640u);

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
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomically, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const auto outcome = testing::inSmallFileSystem([](const fs::path& root) -> std::string {
        const fs::path file = root / "local-settings.json";
        if (!writeFileAtomically(file, "{\"repositories\":[]}", FileMode::OwnerOnly)) {
            return "the small file could not be written";
        }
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
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    EXPECT_EQ(*outcome, "");
}

} // namespace
} // namespace vantel
