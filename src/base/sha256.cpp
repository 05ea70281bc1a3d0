/*
 * Computes SHA-256 digests piece by piece and applies that to whole files. create() hands out an
 * object whose context is already initialised, update() feeds it, and finishHex() ends one digest
 * and prepares the next. sha256OfFile() drives that same sequence from a read loop.
 */
#include "base/sha256.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace vantel {

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
    // Also catches a failed allocation of the context, so create() needs just this one check.
    bool reset() { return ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
};

std::optional<Sha256> Sha256::create() {
    auto context = std::make_unique<Context>();
    if (!context->reset()) {
        return std::nullopt;
    }
    return Sha256(std::move(context));
}

Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Sha256::~Sha256() = default;
// A moved-from object has no context left; assign to it before calling update() or finishHex()
// again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(context_->ctx, data.data(), data.size());
}

std::optional<std::string> Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) {
        return std::nullopt;
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex.push_back(hexDigits[digest[i] >> 4]);
        hex.push_back(hexDigits[digest[i] & 0x0f]);
    }
    // A finished context takes no more data until it is initialised again.
    if (!context_->reset()) {
        return std::nullopt;
    }
    return hex;
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& path, const std::atomic<bool>* stop) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    constexpr std::size_t blockSize = 1 << 20;
    std::vector<char> block(blockSize);
    std::optional<Sha256> hash = Sha256::create();
    bool ok = hash.has_value();
    while (ok) {
        if (stop != nullptr && stop->load()) {
            ok = false;
            break;
        }
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            // An interrupted read is no failure; going round again also looks at stop once more.
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0) {
            // End of file. An empty file gets here at once and yields the digest of no bytes.
            break;
        }
        hash->update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return hash->finishHex();
}

} // namespace vantel
