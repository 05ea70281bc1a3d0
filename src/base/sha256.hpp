#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// Streaming SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    // No value when OpenSSL cannot provide SHA-256.
    static std::optional<Sha256> create();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view data);
    // The digest as 64 lower-case hexadecimal digits; the object is then reset for a new digest.
    // No value when OpenSSL fails to finish this digest or to start the next.
    std::optional<std::string> finishHex();

private:
    struct Context;
    explicit Sha256(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};

// Digest of a file's contents, read in fixed-size blocks so a large package never sits in memory
// whole. No value when the file cannot be opened or read, or when stop (if given) is set between
// two blocks: a quit during the hash of a large package is noticed at once.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path,
                                        const std::atomic<bool>* stop = nullptr);

} // namespace vantel
