#include "app_fixture.hpp"

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;
using Leftovers = AppTest;

TEST_F(Leftovers, OnlyKeptPackagesAreDeleted) {
    const fs::path updates = temp / "home/.cache/HX Vantel/updates";
    for (const char* name : {"HX-Vantel-2-4-0.pkg", "HX-Vantel-2-5-0-beta-1.pkg"}) {
        writeText(updates / name, "package");
    }
    const std::vector<fs::path> kept{
        updates / "hx-vantel-2-4-0.pkg",          // prefix differs in case
        updates / "HX-Vantel-2-4-0.PKG",          // suffix differs in case
        updates / "HX-Vantel-.pkg",               // nothing between prefix and suffix
        updates / "HX-Vantel-2-4-0.pkg.download", // more after the suffix
        updates / "notes.txt",
        updates / "older/HX-Vantel-2-3-0.pkg",     // inside a sub-folder
        updates / "HX-Vantel-folder.pkg/contents", // a folder with a package's name
    };
    for (const auto& path : kept) {
        writeText(path, "keep");
    }
    start()->removeLeftoverInstallers();

    EXPECT_FALSE(fs::exists(updates / "HX-Vantel-2-4-0.pkg"));
    EXPECT_FALSE(fs::exists(updates / "HX-Vantel-2-5-0-beta-1.pkg"));
    for (const auto& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
}

// A crash or a kill during a download leaves its temporary file beside the updates folder.
TEST_F(Leftovers, UnfinishedDownloadsAreDeleted) {
    const fs::path cache = temp / "home/.cache/HX Vantel";
    writeText(cache / "download-a1B2c3.tmp", "half a package");
    const std::vector<fs::path> kept{cache / "download-a1B2c3.tmp.keep", cache / "download-.tmp",
                                     cache / "WebKit/download-a1B2c3.tmp", cache / "notes.txt"};
    for (const auto& path : kept) {
        writeText(path, "keep");
    }
    start()->removeLeftoverInstallers();

    EXPECT_FALSE(fs::exists(cache / "download-a1B2c3.tmp"));
    for (const auto& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
}

// The Linux build keeps Debian packages, and clears those instead.
TEST_F(Leftovers, TheSystemsOwnPackagesAreDeleted) {
    fake.flavourValue.packages = platform::PackageFormat::DebianPackage;
    const fs::path updates = temp / "home/.cache/HX Vantel/updates";
    writeText(updates / "HX-Vantel-2-4-0.deb", "package");
    writeText(updates / "HX-Vantel-2-4-0.pkg", "not this system's");
    start()->removeLeftoverInstallers();
    EXPECT_FALSE(fs::exists(updates / "HX-Vantel-2-4-0.deb"));
    EXPECT_TRUE(fs::exists(updates / "HX-Vantel-2-4-0.pkg"));
}

TEST_F(Leftovers, NoUpdatesFolderIsNothingToDo) {
    start()->removeLeftoverInstallers();
    EXPECT_FALSE(fs::exists(temp / "home/.cache"));
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace vantel::testing
