#pragma once

#include "platform/net.hpp"
#include "platform/process.hpp"

#include <memory>

namespace vantel::gtk {

// Stand-ins for builds without the POSIX launcher or the libsoup session: every operation fails
// with an error that says so.
std::unique_ptr<platform::ProcessLauncher> makeUnavailableProcessLauncher();
std::unique_ptr<platform::UrlSession> makeUnavailableUrlSession();

} // namespace vantel::gtk
