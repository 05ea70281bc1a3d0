#include "platform/gtk/web/web_sandbox.hpp"

#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/posix/thread_name.hpp"

#include <filesystem>
#include <glib.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vantel::gtk {

namespace {

// The first line of what a tool wrote to standard error, or `fallback` when it wrote nothing.
std::string firstLine(const GCharPtr& text, std::string fallback) {
    std::string line = text.str();
    line = line.substr(0, line.find('\n'));
    return line.empty() ? std::move(fallback) : line;
}

} // namespace

std::optional<std::string> sandboxObstacle(const SandboxTools& tools) {
    for (const auto& [path, name] :
         {std::pair{&tools.bwrap, "bubblewrap"}, {&tools.dbusProxy, "xdg-dbus-proxy"}}) {
        if (::access(path->c_str(), X_OK) != 0) {
            return std::string(name) + " is not installed (" + *path + ")";
        }
    }
    // Inside a PID namespace whose /proc was left mounted from outside, bubblewrap looks up its
    // child under the wrong number and fails, and WebKit then aborts.
    std::error_code error;
    const auto self = std::filesystem::read_symlink(tools.proc + "/self", error);
    if (error || self.string() != std::to_string(::getpid())) {
        return tools.proc + " does not belong to this process's PID namespace";
    }
    // The namespaces WebKit's launch makes; without them (no user namespaces for this user, a
    // container that forbids them) bubblewrap exits at once with the reason.
    std::vector<const char*> argv{tools.bwrap.c_str(),
                                  "--unshare-pid",
                                  "--unshare-ipc",
                                  "--unshare-uts",
                                  "--unshare-net",
                                  "--unshare-user-try",
                                  "--unshare-cgroup-try",
                                  "--die-with-parent",
                                  "--ro-bind",
                                  "/",
                                  "/",
                                  "--proc",
                                  "/proc",
                                  "--dev",
                                  "/dev",
                                  "--",
                                  "true",
                                  nullptr};
    GCharPtr standardError;
    gchar* errorText = nullptr;
    gint status = 0;
    GErrorPtr spawnError;
    const bool ran =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                     nullptr, nullptr, &errorText, &status, spawnError.out());
    standardError = GCharPtr(errorText);
    if (!ran) {
        return "bubblewrap does not start: " + spawnError.message();
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        return "bubblewrap cannot make the namespaces: " +
               firstLine(standardError, "it exited with a failure");
    }
    return std::nullopt;
}

std::future<std::optional<std::string>> askSandboxObstacle(SandboxTools tools) {
    return std::async(std::launch::async, [tools = std::move(tools)] {
        nameThisThread("sandbox-trial");
        return sandboxObstacle(tools);
    });
}

} // namespace vantel::gtk
