#pragma once

#include "platform/application.hpp"
#include "platform/bundle.hpp"
#include "platform/dispatch.hpp"
#include "platform/flavour.hpp"
#include "platform/folders.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/web.hpp"

#include <memory>

namespace vantel::platform {

// Everything the application needs from the system, one object per concept. The backend the
// build links in provides makePlatform(); tests use the in-memory fake instead.
class Platform {
public:
    virtual ~Platform() = default;
    virtual Application& application() = 0;
    virtual MainQueue& mainQueue() = 0;
    virtual WorkQueue& workQueue() = 0;
    virtual Bundle& bundle() = 0;
    virtual Folders& folders() = 0;
    virtual WebEngine& webEngine() = 0;
    virtual UrlSession& urlSession() = 0;
    virtual ProcessLauncher& processes() = 0;
    virtual const Flavour& flavour() const = 0;
};

// What makePlatform gives: the platform to run the application on or, when the process has
// nothing more to do, no platform and the status to exit with (the platform could not start and
// said why on standard error, or the backend has done what the process was started for).
struct Started {
    std::unique_ptr<Platform> platform;
    int exitStatus = 0;
};

// Made once, by main(), before anything else.
Started makePlatform(int argc, char** argv);

} // namespace vantel::platform
