#pragma once

#include "base/bytes.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vantel::platform {

using Environment = std::map<std::string, std::string>;

// How a child process ended.
struct ExitStatus {
    enum class Kind {
        Exited,   // it exited; `value` is its exit code
        Signalled // a signal ended it; `value` is the signal's number
    };
    Kind kind = Kind::Exited;
    int value = 0;
};

struct LaunchRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    Environment environment;
    // Each chunk of the child's standard output as it becomes available, on a reader thread of
    // its own (not the main thread), then one empty chunk at its end. Standard input and the
    // working directory are the parent's.
    std::function<void(const Bytes& chunk)> onOutput;
    // When set, the child's standard error is read the same way, on a thread of its own;
    // otherwise the child writes to the parent's standard error.
    std::function<void(const Bytes& chunk)> onError;
    // Once, when the child has ended, on a thread of its own (not the main thread). What the
    // child wrote before it ended has reached the handlers above by then, unless a process it
    // left behind keeps its output open.
    std::function<void(const ExitStatus& status)> onExit;
};

class Process {
public:
    virtual ~Process() = default;
    // Sends the polite termination signal; does not wait. Harmless when the process has ended.
    virtual void terminate() = 0;
    virtual int processIdentifier() const = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual std::variant<std::shared_ptr<Process>, Error> launch(LaunchRequest request) = 0;
    // This process's environment as it is now.
    virtual Environment environment() const = 0;
    virtual int processIdentifier() const = 0;
    // The user's login shell, which runs the helper as `shell -l -c ...`.
    virtual std::filesystem::path loginShell() const = 0;
};

} // namespace vantel::platform
