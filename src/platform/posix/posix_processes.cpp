#include "platform/posix/posix_processes.hpp"

#include "base/log.hpp"
#include "platform/posix/thread_name.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

extern char** environ;

namespace vantel {

namespace {

using platform::Environment;
using platform::Error;
using platform::LaunchRequest;
using platform::Process;

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Error launchError(const std::filesystem::path& executable, int error) {
    return Error{executable.string() + ": " + errorText(error)};
}

// Owns one file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A pipe whose both ends are close-on-exec from the start, so that a child spawned by another
// thread in the meantime cannot inherit the write end and hold off end of file.
int makePipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) {
        return -1;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// Shared by the process object and the thread that reaps the child. `exited` turns true, under
// the mutex, before the child is reaped: once reaped its pid may belong to someone else, so
// terminate() must never signal it after that.
struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    bool exited = false;
};

// Counts the pipe readers of one child that have not met end of file yet, so that its end is
// reported after what it wrote.
struct OpenReaders {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;

    void readerEnded() {
        std::lock_guard lock(mutex);
        --count;
        ended.notify_all();
    }
};

// How long the end of a child waits for its output: a process it left behind may keep a pipe
// open for ever.
constexpr std::chrono::milliseconds outputGrace{1000};

void awaitExit(const std::shared_ptr<ChildState>& state, const std::shared_ptr<OpenReaders>& readers,
               const std::function<void(const platform::ExitStatus&)>& onExit) {
    nameThisThread("process-exit");
    const pid_t pid = state->pid;
    siginfo_t info{};
    // Wait without reaping, so the pid stays ours until `exited` is set.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t reaped = -1;
    {
        std::lock_guard lock(state->mutex);
        state->exited = true;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (reaped != pid || !onExit) {
        return;
    }
    {
        std::unique_lock lock(readers->mutex);
        readers->ended.wait_for(lock, outputGrace, [&] { return readers->count == 0; });
    }
    platform::ExitStatus ended;
    if (WIFSIGNALED(status)) {
        ended = {platform::ExitStatus::Kind::Signalled, WTERMSIG(status)};
    } else {
        ended = {platform::ExitStatus::Kind::Exited, WEXITSTATUS(status)};
    }
    try {
        onExit(ended);
    } catch (...) {
        // The thread ends either way; an exception must not end the process with it.
        logCaught("process: the exit was not handled");
    }
}

// Reads the pipe until end of file, one handler call per read. Owns the descriptor and the
// handler, so it is independent of the process object and may outlive it.
void readUntilEnd(UniqueFd fd, const std::function<void(const Bytes&)>& onChunk,
                  const std::shared_ptr<OpenReaders>& readers) {
    nameThisThread("process-output");
    std::vector<char> buffer(64 * 1024);
    for (bool atEnd = false; !atEnd;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        atEnd = count <= 0;
        if (!onChunk) {
            continue;
        }
        try {
            // The end is told as an empty chunk, so that a last line without a line feed counts.
            onChunk(atEnd ? Bytes() : Bytes(buffer.data(), static_cast<std::size_t>(count)));
        } catch (...) {
            // A failing handler loses its chunk; the pipe must keep draining or the child blocks.
            logCaught("process: output lost");
        }
    }
    readers->readerEnded();
}

class PosixProcess final : public Process {
public:
    explicit PosixProcess(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

    void terminate() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->exited) {
            ::kill(state_->pid, SIGTERM);
        }
    }

    int processIdentifier() const override { return state_->pid; }

private:
    std::shared_ptr<ChildState> state_;
};

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// Fills the child's file actions: the pipes become standard output and, when there is one,
// standard error, and every descriptor above 2 is closed, whether or not its owner marked it
// close-on-exec.
int prepareActions(SpawnActions& actions, int outputFd, int errorFd) {
    if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), outputFd, STDOUT_FILENO)) {
        return error;
    }
    if (errorFd >= 0) {
        if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), errorFd, STDERR_FILENO)) {
            return error;
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#else
#error "no way to close inherited descriptors in a spawned child on this system"
#endif
}

// A clean signal state: no blocked signals (a SIGTERM blocked on the calling thread would
// otherwise stay blocked in the child) and default dispositions for ignored ones.
int prepareAttributes(SpawnAttributes& attributes) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &none)) {
        return error;
    }
    if (int error = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) {
        return error;
    }
    return ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

bool isUsablePosixShell(const std::filesystem::path& shell) {
    static constexpr std::string_view posixShells[] = {"sh", "bash", "zsh", "dash", "ksh"};
    if (!shell.is_absolute()) {
        return false;
    }
    const std::string name = shell.filename().string();
    bool known = false;
    for (auto candidate : posixShells) {
        known = known || name == candidate;
    }
    return known && ::access(shell.c_str(), X_OK) == 0;
}

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// A pipe for a child's output. dup2 onto descriptor 1 or 2 clears close-on-exec only when the
// descriptors differ; with the parent's standard output or error closed the pipe could itself
// land there, so its write end is moved above them. An errno value on failure.
std::variant<PipeEnds, int> pipeAboveStandardDescriptors() {
    int fds[2];
    if (makePipe(fds) != 0) {
        return errno;
    }
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (ends.write.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(ends.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            return errno;
        }
        ends.write.reset(moved);
    }
    return ends;
}

// Starts a thread reading `fd` until end of file; the error's value when no thread could start.
std::optional<int> startReader(UniqueFd fd, std::function<void(const Bytes&)> onChunk,
                               const std::shared_ptr<OpenReaders>& readers) {
    {
        std::lock_guard lock(readers->mutex);
        ++readers->count;
    }
    try {
        std::thread(readUntilEnd, std::move(fd), std::move(onChunk), readers).detach();
    } catch (const std::system_error& failure) {
        readers->readerEnded();
        return failure.code().value();
    }
    return std::nullopt;
}

class PosixProcessLauncher final : public platform::ProcessLauncher {
public:
    std::variant<std::shared_ptr<Process>, Error> launch(LaunchRequest request) override {
        auto output = pipeAboveStandardDescriptors();
        if (auto* error = std::get_if<int>(&output)) {
            return launchError(request.executable, *error);
        }
        auto [readEnd, writeEnd] = std::get<PipeEnds>(std::move(output));
        PipeEnds errors;
        if (request.onError) {
            auto made = pipeAboveStandardDescriptors();
            if (auto* error = std::get_if<int>(&made)) {
                return launchError(request.executable, *error);
            }
            errors = std::get<PipeEnds>(std::move(made));
        }

        SpawnActions actions;
        SpawnAttributes attributes;
        if (!actions.ok() || !attributes.ok()) {
            return launchError(request.executable, ENOMEM);
        }
        if (int error = prepareActions(actions, writeEnd.get(), errors.write.get())) {
            return launchError(request.executable, error);
        }
        if (int error = prepareAttributes(attributes)) {
            return launchError(request.executable, error);
        }

        std::vector<std::string> argumentTexts;
        argumentTexts.reserve(request.arguments.size() + 1);
        argumentTexts.push_back(request.executable.string());
        for (auto& argument : request.arguments) {
            argumentTexts.push_back(std::move(argument));
        }
        std::vector<std::string> environmentTexts;
        environmentTexts.reserve(request.environment.size());
        for (const auto& [name, value] : request.environment) {
            environmentTexts.push_back(name + "=" + value);
        }
        std::vector<char*> argv = pointersTo(argumentTexts);
        std::vector<char*> envp = pointersTo(environmentTexts);

        // The readers start first so that no output can be missed; if the spawn fails, closing
        // the write ends below gives them end of file and they end without a call.
        auto readers = std::make_shared<OpenReaders>();
        if (auto error = startReader(std::move(readEnd), std::move(request.onOutput), readers)) {
            return launchError(request.executable, *error);
        }
        if (errors.read.get() >= 0) {
            if (auto error = startReader(std::move(errors.read), std::move(request.onError), readers)) {
                return launchError(request.executable, *error);
            }
        }

        pid_t pid = -1;
        const int spawnError = ::posix_spawn(&pid, request.executable.c_str(), actions.get(),
                                             attributes.get(), argv.data(), envp.data());
        writeEnd.reset();
        errors.write.reset();
        if (spawnError != 0) {
            return launchError(request.executable, spawnError);
        }

        auto state = std::make_shared<ChildState>();
        state->pid = pid;
        try {
            std::thread(awaitExit, state, readers, std::move(request.onExit)).detach();
        } catch (const std::system_error& failure) {
            // Nobody could reap the child later: stop it now rather than leave a zombie.
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return launchError(request.executable, failure.code().value());
        }
        return std::make_shared<PosixProcess>(std::move(state));
    }

    Environment environment() const override {
        Environment result;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals == std::string_view::npos) {
                continue;
            }
            // The first of duplicate entries wins, as with getenv().
            result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
        return result;
    }

    int processIdentifier() const override { return static_cast<int>(::getpid()); }

    std::filesystem::path loginShell() const override {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        int error = 0;
        while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
            buffer.resize(buffer.size() * 2);
        }
        if (error != 0 || found == nullptr || found->pw_shell == nullptr) {
            return posixShellOrDefault({});
        }
        return posixShellOrDefault(found->pw_shell);
    }
};

} // namespace

std::filesystem::path posixShellOrDefault(const std::filesystem::path& recordedShell) {
    return isUsablePosixShell(recordedShell) ? recordedShell : std::filesystem::path("/bin/sh");
}

std::unique_ptr<platform::ProcessLauncher> makePosixProcessLauncher() {
    return std::make_unique<PosixProcessLauncher>();
}

} // namespace vantel
