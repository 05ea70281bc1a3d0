#include "app_fixture.hpp"
#include "base/files.hpp"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;

// Members that only the user and the helper write; each must keep its text whatever happens.
const std::vector<std::pair<std::string, std::string>> keptMembers = {
    {"big", "123456789012345678901234567890"},
    {"huge", "1e400"},
    {"deep", std::string(600, '[') + std::string(600, ']')},
    {"text", R"("caf\u00e9 \/ \ud83d\ude00")"},
};

const std::vector<std::string> doors = {"https://console.vantel.test", "https://other.vantel.test"};

class SettingsUnderSigkill : public AppTest {
protected:
    void SetUp() override {
        settings = config().settingsFile;
        for (const char* name : {"alpha", "beta"}) {
            fs::create_directories(temp / "work" / name);
        }
        std::string text = R"({"door": "https://elsewhere.vantel.test")";
        for (const auto& [name, value] : keptMembers) {
            text += ",\n \"" + name + "\": " + value;
        }
        writeText(settings, text + "}");
    }

    // One launch of the application with `door` packaged: the settings file is healed.
    void launchWith(const std::string& door) {
        fake::FakePlatform platform;
        platform.bundleValue = fake.bundleValue;
        platform.bundleValue.info["VantelDoor"] = door;
        platform.foldersValue = fake.foldersValue;
        const auto launched =
            App::create(platform, makeConfig(platform.bundleValue, platform.foldersValue, quiet), quiet);
        platform.app.setDelegate(launched);
        platform.app.finishLaunching();
    }

    // Runs `work` in a child process until it is killed at a random moment.
    void killDuring(const std::function<void()>& work, std::mt19937& random) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            work();
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                work();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The file is whole: a JSON object holding every kept member with its text, and a door and
    // repositories that one of the writers wrote.
    void expectWhole() {
        const std::string text = readText(settings);
        const auto object = JsonObjectText::parse(text);
        ASSERT_TRUE(object) << text;
        for (const auto& [name, value] : keptMembers) {
            EXPECT_NE(text.find("\"" + name + "\": " + value), std::string::npos) << name;
        }
        const auto door = object->value("door");
        ASSERT_TRUE(door && door->is_string());
        EXPECT_TRUE(door->get<std::string>() == doors[0] || door->get<std::string>() == doors[1] ||
                    door->get<std::string>() == "https://elsewhere.vantel.test")
            << *door;
    }

    const Logger quiet = [](std::string_view) {};
    fs::path settings;
};

TEST_F(SettingsUnderSigkill, NoMemberIsLostAndNoTemporaryOutlivesTheNextLaunch) {
    std::mt19937 random(std::random_device{}());
    int temporariesLeft = 0;
    auto afterKill = [&] {
        expectWhole();
        for (const std::string& name : folderEntries()) {
            temporariesLeft += name.rfind(".local-settings.json.tmp-", 0) == 0 ? 1 : 0;
        }
        // The next launch heals and clears whatever the killed write left.
        launchWith(doors[0]);
        expectWhole();
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"local-settings.json"});
    };

    // Launches that heal: the packaged door changes at each, so each rewrites the file.
    for (int kill = 0; kill < 25 && !HasFailure(); ++kill) {
        std::size_t launchCount = 0;
        killDuring([&] { launchWith(doors[launchCount++ % 2]); }, random);
        afterKill();
    }

    // Repository recording: each pass chooses the other folder, so each rewrites the file.
    for (int kill = 0; kill < 25 && !HasFailure(); ++kill) {
        killDuring(
            [&] {
                static int pass = 0;
                static std::shared_ptr<App> recorder;
                if (!recorder) {
                    recorder = start();
                }
                AppTestAccess::needed(*recorder) = {"alpha"};
                fake.app.folderAnswers = {temp / "work" / (pass++ % 2 ? "alpha" : "beta")};
                fake.launcher.launches.clear();
                recorder->askForRepositories(App::AskFor::All);
            },
            random);
        afterKill();
        const auto object = JsonObjectText::parse(readText(settings));
        ASSERT_TRUE(object);
        if (const auto list = object->value("repositories")) {
            ASSERT_TRUE(list->is_array() && list->size() == 1u) << *list;
            EXPECT_TRUE((*list)[0]["path"] == (temp / "work/alpha").string() ||
                        (*list)[0]["path"] == (temp / "work/beta").string())
                << *list;
        }
    }
    RecordProperty("killsThatLeftATemporaryFile", temporariesLeft);
}

} // namespace
} // namespace vantel::testing
