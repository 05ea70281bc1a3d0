#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// Streaming SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest as 64 lower-case hexadecimal digits; the object is then reset for a new digest.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Digest of a file's contents, read in fixed-size blocks so a large package never sits in memory
// whole. No value when the file cannot be opened or read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

} // namespace vantel
