#pragma once

#include <future>
#include <optional>
#include <string>

namespace vantel::gtk {

// What WebKit's web-process sandbox needs from the machine. The paths are those WebKitGTK was
// built with (Debian's); the tests point them elsewhere.
struct SandboxTools {
    std::string bwrap = "/usr/bin/bwrap";
    std::string dbusProxy = "/usr/bin/xdg-dbus-proxy";
    std::string proc = "/proc";
};

// Why the sandbox cannot start here, or none when it can. WebKit aborts the whole UI process when
// its bubblewrap launch fails, so this is asked before the sandbox is turned on: the tools must be
// installed, /proc must be that of this process's PID namespace (bubblewrap reads its child's
// namespaces there), and bubblewrap must be able to make the namespaces WebKit asks for.
std::optional<std::string> sandboxObstacle(const SandboxTools& tools = {});

// The same question asked on a thread of its own: bubblewrap's trial run takes tens of
// milliseconds, which start-up spends on other work until the engine needs the answer.
std::future<std::optional<std::string>> askSandboxObstacle(SandboxTools tools = {});

} // namespace vantel::gtk
