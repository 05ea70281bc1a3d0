/*
 * Checks the SHA-256 wrapper against known digests, then uses it as the yardstick for hashing
 * files. Input may arrive whole or in pieces and must give the same digest. sha256OfFile must
 * agree with hashing the same bytes in memory, and gives no digest when it is stopped or can't
 * read the path.
 */
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

TEST(Sha256, KnownDigests) {
    std::optional<Sha256> hash = Sha256::create();
    ASSERT_TRUE(hash);
    // With no update before it, this is the digest of empty input. finishHex also leaves the
    // object ready for a new message, since the same object then gives the plain digest of "abc".
    EXPECT_EQ(hash->finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    hash->update("abc");
    EXPECT_EQ(hash->finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingEqualsWhole) {
    std::string data;
    for (int i = 0; i < 100000; ++i) {
        data.push_back(static_cast<char>(i * 31 % 251));
    }
    std::optional<Sha256> whole = Sha256::create();
    std::optional<Sha256> pieces = Sha256::create();
    ASSERT_TRUE(whole && pieces);
    whole->update(data);
    // 777 doesn't divide 100000: after 128 full pieces (99456 bytes) a last one of 544 remains,
    // which substr cuts to fit.
    for (std::size_t at = 0; at < data.size(); at += 777) {
        pieces->update(std::string_view(data).substr(at, 777));
    }
    const std::optional<std::string> digest = pieces->finishHex();
    // Two absent digests would compare equal, so one has to be present before the comparison means
    // anything.
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest, whole->finishHex());
}

TEST(Sha256OfFile, ReadsFilesLargerThanOneBlock) {
    testing::TempFolder folder;
    // Three MiB and five bytes, 3145733 in all, so reading in blocks ends with a short one.
    std::string data(3 * (1 << 20) + 5, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i % 253);
    }
    ASSERT_TRUE(writeFileAtomically(folder / "big.pkg", data, FileMode::OwnerOnly));
    std::optional<Sha256> whole = Sha256::create();
    ASSERT_TRUE(whole);
    whole->update(data);
    const std::optional<std::string> digest = sha256OfFile(folder / "big.pkg");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest, whole->finishHex());
}

TEST(Sha256OfFile, AbsentWhenStopped) {
    testing::TempFolder folder;
    ASSERT_TRUE(writeFileAtomically(folder / "small.pkg", "data", FileMode::OwnerOnly));
    // The flag is set before the call, so even a file of four bytes gives no digest. Cleared, the
    // same flag lets the same file through.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(sha256OfFile(folder / "small.pkg", &stop));
    stop = false;
    EXPECT_TRUE(sha256OfFile(folder / "small.pkg", &stop));
}

TEST(Sha256OfFile, AbsentWhenUnreadable) {
    testing::TempFolder folder;
    EXPECT_FALSE(sha256OfFile(folder / "missing"));
    EXPECT_FALSE(sha256OfFile(folder.path()));
}

} // namespace
} // namespace vantel
