// The update check's cost: SHA-256 throughput of sha256OfFile against `openssl dgst -sha256`
// on the same file, and the peak memory of verifying packages of several sizes against the
// package size, with two references measured the same way (openssl, and reading the file whole
// before hashing it).
//
//   update_bench [--folder DIR] [--rounds N] [--throughput-mib N] [--memory-mib N,N,...]
//
// Files are generated under DIR (default $TMPDIR or /tmp) and removed at the end. The memory
// figures are each child process's peak resident set (getrusage maxrss), so the child runs only
// the one verification. Linux carries a process's peak over exec from the memory it was forked
// with, so the children are started by a small launcher (this program's --measure mode, fresh
// from exec) rather than by this process; the empty-file row shows that floor. The hidden modes
// --verify FILE and --read-whole FILE are the children; --measure CMD... is the launcher.

#include "base/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1024 * 1024;

// The folder of generated files, removed on every way out.
fs::path workFolder;

struct Options {
    fs::path folder;
    int rounds = 5;
    std::uint64_t throughputMib = 512;
    std::vector<std::uint64_t> memoryMib{16, 1024};
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "update_bench: %s\n", message.c_str());
    if (!workFolder.empty()) {
        std::error_code ignored;
        fs::remove_all(workFolder, ignored);
    }
    std::exit(1);
}

// Writes `size` bytes of a fast pseudo-random stream: content the hash cannot shortcut, made
// far faster than the disk takes it.
void writeFile(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        die("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    std::vector<std::uint64_t> block(mib / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ size;
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, mib));
        const char* data = reinterpret_cast<const char*>(block.data());
        for (std::size_t done = 0; done < chunk;) {
            const ssize_t written = ::write(fd, data + done, chunk - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                die("cannot write " + path.string() + ": " + std::strerror(errno));
            }
            done += static_cast<std::size_t>(written);
        }
        left -= chunk;
    }
    if (::close(fd) != 0) {
        die("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

// Everything a pipe gives until its writers are gone; closes it.
std::string readAllAndClose(int fd) {
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return output;
}

struct ChildRun {
    std::string output;
    double seconds = 0;
    long peakKib = 0;
};

// Runs a program with standard output captured; its wall time and peak resident set.
ChildRun runChild(const std::vector<std::string>& command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        die(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        die("cannot run " + command[0] + ": " + std::strerror(spawned));
    }
    ChildRun run;
    run.output = readAllAndClose(pipeFds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            die(std::string("wait4: ") + std::strerror(errno));
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die(command[0] + " failed on " + command.back());
    }
    run.peakKib = usage.ru_maxrss;
    return run;
}

// The hex digest in `openssl dgst` output ("SHA2-256(file)= hex").
std::string opensslDigest(const std::string& output) {
    const auto mark = output.rfind("= ");
    if (mark == std::string::npos) {
        die("unexpected openssl output: " + output);
    }
    std::string hex = output.substr(mark + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    return hex;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string selfPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        die("cannot find this program: " + error.message());
    }
    return self.string();
}

// Launcher: runs the command from a fresh, small process and prints its peak in KiB, then its
// output.
int childMeasure(char** command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return 1;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvp(command[0], command);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    const std::string output = readAllAndClose(pipeFds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 1;
    }
    std::printf("%ld\n%s", usage.ru_maxrss, output.c_str());
    return 0;
}

// A command's peak resident memory in KiB and its output, through the launcher.
ChildRun measure(const std::string& self, std::vector<std::string> command) {
    command.insert(command.begin(), {self, "--measure"});
    ChildRun run = runChild(command);
    const auto end = run.output.find('\n');
    if (end == std::string::npos) {
        die("the launcher gave no figure for " + command[2]);
    }
    run.peakKib = std::atol(run.output.substr(0, end).c_str());
    run.output.erase(0, end + 1);
    return run;
}

void throughput(const Options& options, const fs::path& file) {
    const std::uint64_t size = options.throughputMib * mib;
    writeFile(file, size);
    // One untimed pass puts the file in the page cache, so both sides hash from memory.
    const auto expected = vantel::sha256OfFile(file);
    if (!expected) {
        die("cannot read " + file.string());
    }
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < options.rounds; ++round) {
        // Alternating the order spreads drifts in machine load over both sides.
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) {
                const auto start = Clock::now();
                const auto digest = vantel::sha256OfFile(file);
                ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                if (digest != expected) {
                    die("sha256OfFile gave two different digests");
                }
            } else {
                const ChildRun run = runChild({"openssl", "dgst", "-sha256", file.string()});
                reference.push_back(run.seconds);
                if (opensslDigest(run.output) != *expected) {
                    die("openssl and sha256OfFile disagree on " + file.string());
                }
            }
        }
    }
    const double mibs = static_cast<double>(options.throughputMib);
    const double oursRate = mibs / median(ours);
    const double referenceRate = mibs / median(reference);
    std::printf("SHA-256 of a %llu MiB file, median of %d rounds (page cache warm)\n",
                static_cast<unsigned long long>(options.throughputMib), options.rounds);
    std::printf("  sha256OfFile          %8.0f MiB/s  (best %.0f)\n", oursRate,
                mibs / *std::min_element(ours.begin(), ours.end()));
    std::printf("  openssl dgst -sha256  %8.0f MiB/s  (best %.0f, process start included)\n", referenceRate,
                mibs / *std::min_element(reference.begin(), reference.end()));
    std::printf("  ratio sha256OfFile / openssl: %.2f\n\n", oursRate / referenceRate);
    std::fflush(stdout);
}

void memory(const Options& options, const fs::path& folder) {
    const std::string self = selfPath();
    std::printf("Peak resident memory while verifying a package (child process maxrss)\n");
    {
        // What each program needs with nothing to hash, for reading the ratios below.
        const fs::path empty = folder / "empty.pkg";
        writeFile(empty, 0);
        std::printf(
            "  baseline (empty file): sha256OfFile %.1f MiB, openssl %.1f MiB\n",
            static_cast<double>(measure(self, {self, "--verify", empty.string()}).peakKib) / 1024,
            static_cast<double>(measure(self, {"openssl", "dgst", "-sha256", empty.string()}).peakKib) /
                1024);
    }
    std::printf("  %9s  %26s  %26s  %26s\n", "package", "sha256OfFile (ratio)", "openssl (ratio)",
                "read whole (ratio)");
    for (const std::uint64_t sizeMib : options.memoryMib) {
        const fs::path file = folder / ("package-" + std::to_string(sizeMib) + ".pkg");
        writeFile(file, sizeMib * mib);
        const ChildRun ours = measure(self, {self, "--verify", file.string()});
        const ChildRun reference = measure(self, {"openssl", "dgst", "-sha256", file.string()});
        const ChildRun whole = measure(self, {self, "--read-whole", file.string()});
        if (opensslDigest(reference.output) + "\n" != ours.output || ours.output != whole.output) {
            die("the digests of " + file.string() + " disagree");
        }
        std::error_code ignored;
        fs::remove(file, ignored);
        const double sizeKib = static_cast<double>(sizeMib * 1024);
        auto cell = [sizeKib](long kib) {
            char text[64];
            std::snprintf(text, sizeof text, "%7.1f MiB (%.4f)", static_cast<double>(kib) / 1024,
                          static_cast<double>(kib) / sizeKib);
            return std::string(text);
        };
        std::printf("  %5llu MiB  %26s  %26s  %26s\n", static_cast<unsigned long long>(sizeMib),
                    cell(ours.peakKib).c_str(), cell(reference.peakKib).c_str(), cell(whole.peakKib).c_str());
        std::fflush(stdout);
    }
}

int childVerify(const char* file) {
    const auto digest = vantel::sha256OfFile(file);
    if (!digest) {
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}

// Reference: the package read into memory whole, then hashed.
int childReadWhole(const char* file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) {
        return 1;
    }
    std::string contents(static_cast<std::size_t>(size), '\0');
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return 1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::optional<vantel::Sha256> hash = vantel::Sha256::create();
    if (!hash) {
        return 1;
    }
    hash->update(contents);
    const std::optional<std::string> digest = hash->finishHex();
    if (!digest) {
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}

std::vector<std::uint64_t> parseSizes(const std::string& text) {
    std::vector<std::uint64_t> sizes;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value == 0) {
            die("not a size in MiB: " + item);
        }
        sizes.push_back(value);
    }
    return sizes;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (i + 1 >= argc) {
            die("usage: update_bench [--folder DIR] [--rounds N] [--throughput-mib N] [--memory-mib N,N]");
        }
        const std::string value = argv[++i];
        if (word == "--folder") {
            options.folder = value;
        } else if (word == "--rounds") {
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (word == "--throughput-mib") {
            options.throughputMib = parseSizes(value).at(0);
        } else if (word == "--memory-mib") {
            options.memoryMib = parseSizes(value);
        } else {
            die("unknown option " + word);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) {
        return childVerify(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--read-whole") == 0) {
        return childReadWhole(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) {
        return childMeasure(argv + 2);
    }
    const Options options = parseOptions(argc, argv);
    std::string pattern = (options.folder / "vantel-update-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("cannot make a folder under " + options.folder.string() + ": " + std::strerror(errno));
    }
    workFolder = pattern;
    const fs::path folder = workFolder;
    throughput(options, folder / "throughput.pkg");
    std::error_code ignored;
    fs::remove(folder / "throughput.pkg", ignored);
    memory(options, folder);
    fs::remove_all(folder, ignored);
    return 0;
}
