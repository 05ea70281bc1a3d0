#pragma once

#include "app/app.hpp"
#include "app/config.hpp"
#include "fake_platform.hpp"
#include "temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantel {

// Reaches the state that no callback sets or shows yet.
struct AppTestAccess {
    static std::optional<std::string>& pendingPath(App& app) { return app.pendingPath; }
    static bool loaded(const App& app) { return app.loaded; }
    static std::shared_ptr<platform::Process>& helper(App& app) { return app.helper; }
    static std::vector<std::string>& needed(App& app) { return app.needed; }
    static const std::vector<std::shared_ptr<platform::Window>>& extraWindows(const App& app) {
        return app.extraWindows;
    }
    static bool updating(const App& app) { return app.updating; }
    static void setPort(App& app, std::string port) { app.port = std::move(port); }
};

namespace testing {

inline void writeText(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An installed bundle with a packaged door and its helper script, a home folder of its own, all
// in a temporary folder, on the fake platform.
class AppTest : public ::testing::Test {
protected:
    AppTest() {
        fake.bundleValue.resources = temp / "Applications/HX Vantel.app/Contents/Resources";
        fake.bundleValue.argv = {(temp / "Applications/HX Vantel.app/Contents/MacOS/hx-vantel").string()};
        writeText(fake.bundleValue.resources / "helper/vantel_helper.py", "# helper\n");
        fake.bundleValue.info = {
            {"CFBundleName", "HX Vantel"},
            {"VantelDoor", "https://console.vantel.test"},
            {"CFBundleURLTypes", Json::parse(R"([{"CFBundleURLSchemes": ["hxvantel"]}])")},
            {"CFBundleShortVersionString", "2.4.1"},
        };
        fake.foldersValue.homeFolder = temp / "home";
        fake.foldersValue.supportFolder = temp / "home/.config";
        fake.foldersValue.cachesFolder = temp / "home/.cache";
    }

    Config config() {
        return makeConfig(fake.bundleValue, fake.foldersValue,
                          [this](std::string_view line) { lines.emplace_back(line); });
    }

    // Start-up up to the event loop: the application object exists and is the delegate.
    std::shared_ptr<App> start() {
        app = App::create(fake, config(), [this](std::string_view line) { lines.emplace_back(line); });
        fake.app.setDelegate(app);
        return app;
    }

    // Start-up, then launching finishes; the first load waits for the cache removal.
    std::shared_ptr<App> launch() {
        start();
        fake.app.finishLaunching();
        return app;
    }

    // The main web view, once made.
    fake::FakeWebView& web() { return *fake.lastWebView(); }
    fake::FakeWindow& window() { return *fake.lastWindow(); }

    TempFolder temp;
    fake::FakePlatform fake;
    std::vector<std::string> lines;
    std::shared_ptr<App> app;
};

} // namespace testing
} // namespace vantel
