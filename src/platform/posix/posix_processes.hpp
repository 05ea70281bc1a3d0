#pragma once

#include "platform/process.hpp"

#include <filesystem>
#include <memory>

namespace vantel {

// Launches processes with posix_spawn. A launched child gets only descriptors 0, 1 and 2: its
// standard output is a pipe read on a thread of its own (one onOutput call per read, until end
// of file), and so is its standard error when onError is given; otherwise standard error is the
// parent's, as standard input always is. Each child is reaped, and its end reported to onExit,
// by a waiting thread, so no zombie stays behind and the caller's thread never blocks.
std::unique_ptr<platform::ProcessLauncher> makePosixProcessLauncher();

// The shell recorded in the password database when it is an executable POSIX shell (sh, bash,
// zsh, dash, ksh) named by an absolute path; otherwise /bin/sh. loginShell() applies this.
std::filesystem::path posixShellOrDefault(const std::filesystem::path& recordedShell);

} // namespace vantel
