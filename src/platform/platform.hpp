#pragma once

#include "platform/application.hpp"
#include "platform/bundle.hpp"
#include "platform/dispatch.hpp"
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
    virtual Bundle& bundle() = 0;
    virtual Folders& folders() = 0;
    virtual WebEngine& webEngine() = 0;
    virtual UrlSession& urlSession() = 0;
    virtual ProcessLauncher& processes() = 0;
};

// Made once, by main(), before anything else; null with a message on standard error when the
// platform cannot start (no display, no bundle).
std::unique_ptr<Platform> makePlatform(int argc, char** argv);

} // namespace vantel::platform
