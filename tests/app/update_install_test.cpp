/*
 * Drives an update from installUpdate() through the list request, the download, the check of its
 * digest and the opening of the installer, and ends it early at many points. Nothing moves by
 * itself: a test completes the fake session's requests by hand, drains the main and work queues,
 * and advances the clock for the delay before quitting. Replies to the page are caught as their
 * script is evaluated and stored in `seen` with the application's state at that moment. The last
 * fixture covers a system whose installer is asked before the page is told.
 */
#include "app_fixture.hpp"
#include "base/sha256.hpp"
#include "case_name.hpp"

#include <algorithm>
#include <functional>

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Error;
using platform::Response;

// Must match the start of the application's script to the letter, since replyIn() recognises a
// reply by it and cuts it off to reach the JSON.
const std::string replyCall = "window.__vantelUpdate && window.__vantelUpdate(";
const std::string packageName = "HX-Vantel-2-5-0.pkg";
const std::string packageContents = "the 2.5.0 installer";

const std::string noAnswer = "Vantel didn't answer. Check this Mac is online, then try again.";
const std::string downloadBroke = "The download didn't finish. Check this Mac is online, then try again.";
const std::string notSaved = "The new version couldn't be saved on this Mac.";
const std::string noMatch = "The download didn't match the version Vantel published, so it wasn't installed.";
const std::string notOpened = "The Mac's Installer didn't open the new version.";
// The number is the version of the fixture's bundle; the list cases with 2.4.1 and 2.4.0 are the
// same and an older version measured against it.
const std::string upToDate = "You have the latest version of HX Vantel already (2.4.1).";

std::string digestOf(std::string_view contents) {
    std::optional<Sha256> hash = Sha256::create();
    hash->update(contents);
    return hash->finishHex().value();
}

// An update list whose one mac package is `version` with the given digest.
std::string listOffering(const std::string& version, const std::string& sha256 = digestOf(packageContents)) {
    // The address is a path without a host, so the application has to resolve it against the door.
    // Passing another digest than the default makes the later check of the download fail.
    const Json package = {{"os", "mac"},
                          {"name", packageName},
                          {"version", version},
                          {"sha256", sha256},
                          {"url", "/downloads/apps/" + packageName}};
    return Json{{"packages", Json::array({package})}}.dump();
}

Json reply(const std::string& state, const std::string& message,
           const std::optional<std::string>& version = std::nullopt) {
    Json object = {{"state", state}, {"message", message}};
    // Replies are compared as whole objects, so the key is left out when there is no version: a
    // "latest" or "failed" reply that carried one would not be equal.
    if (version) {
        object["version"] = *version;
    }
    return object;
}

// The reply an evaluation delivers, when it is one: a call of the page's update function in the
// main frame's page world.
std::optional<Json> replyIn(const fake::Evaluation& evaluation) {
    const std::string& script = evaluation.script;
    // The prefix ends with an opening parenthesis and the script must end with a closing one, so a
    // script that passes is at least one character longer than the prefix and the length worked
    // out below cannot wrap round.
    if (!script.starts_with(replyCall) || !script.ends_with(")")) {
        return std::nullopt;
    }
    // Keeps what lies between the parentheses: a call ending in ({"state":"latest"}) leaves
    // {"state":"latest"}.
    return Json::parse(script.substr(replyCall.size(), script.size() - replyCall.size() - 1));
}

// What the application and the updates folder looked like when a reply was evaluated.
struct Seen {
    Json reply;
    // Whether the application still counted an update as running. It must be false by the time a
    // "latest" or "failed" reply goes out, so that a page asking again at once is served.
    bool updating = false;
    // Anything at the package's place in the updates folder.
    bool packageThere = false;
};

// The steps shared by the update tests, from a launched application to a finished download. They
// build on each other: showConsole() comes before installUpdate() where replies matter,
// answerList() needs a list request to be waiting, and finishDownload() needs a download.
class UpdateTest : public AppTest {
protected:
    fs::path updates() const { return temp / "home/.cache/HX Vantel/updates"; }
    fs::path kept() const { return updates() / packageName; }

    // Launched, with the console page loaded: replies have a web view to go to.
    void showConsole() {
        launch();
        fake.engine.dataStore.completeRemovals();
        fake.queue.drain();
        // Drops what launching logged, so that tests can compare the log with exactly what the
        // update adds.
        lines.clear();
        // Installed after the launch, so earlier scripts are not recorded. The state is taken
        // inside the call because the flag and the file can both have changed by the time a test
        // looks at them.
        fake.log.observer = [this](const std::string& call) {
            if (call != "web.evaluate" || web().evaluations.empty()) {
                return;
            }
            if (const auto delivered = replyIn(web().evaluations.back())) {
                seen.push_back({*delivered, AppTestAccess::updating(*app), fs::exists(kept())});
            }
        };
    }

    std::vector<Json> replies() const {
        std::vector<Json> result;
        for (const auto& each : seen) {
            result.push_back(each.reply);
        }
        return result;
    }

    // Without further arguments this is a plain 200 answer. A missing body and an empty one are
    // different inputs: the first counts as no answer, the second as a list that offers nothing.
    void answerList(std::optional<Bytes> body, std::optional<Response> response = Response{200},
                    std::optional<Error> error = std::nullopt) {
        ASSERT_FALSE(fake.session.dataRequests.empty());
        // Completes the newest request, then drains the main queue so that the application has
        // dealt with the answer when this returns.
        fake.session.completeData(fake.session.dataRequests.size() - 1, std::move(body), response, error);
        fake.queue.drain();
    }

    // The session got `contents` into a temporary file in the folder it was given.
    void finishDownload(std::string_view contents, std::optional<Response> response = Response{200}) {
        ASSERT_FALSE(fake.session.downloadRequests.empty());
        // The file goes where the application asked for it, as a real session would do; the
        // application then moves it to its kept place.
        const fs::path file = fake.session.downloadRequests.back().temporaryFolder / "download-1.tmp";
        writeText(file, contents);
        fake.session.completeDownload(fake.session.downloadRequests.size() - 1, file, response, std::nullopt);
        hashAndDrain();
    }

    // Lets the main queue and the work queue run until neither has anything left.
    void hashAndDrain() {
        // Work on one queue can post to the other, so one pass over both is not enough. The counts
        // are added rather than joined with ||, which would skip the second queue whenever the
        // first had run something. The loop ends after a round in which both were empty.
        while (fake.queue.drain() + fake.work.drain() > 0) {
        }
    }

    // Up to the download of 2.5.0, published with `sha256`.
    void offerUpdate(const std::string& sha256 = digestOf(packageContents)) {
        // Leaves the download waiting and the "downloading" reply already in `seen`; the caller
        // decides how the download ends.
        showConsole();
        app->installUpdate();
        answerList(listOffering("2.5.0", sha256));
    }

    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::vector<Seen> seen;
};

using UpdateInstall = UpdateTest;

TEST_F(UpdateInstall, DownloadsVerifiesKeepsAndOpensThePackage) {
    // Whatever lay at the package's place before, the contents read back at the end must be those
    // of the new download.
    writeText(kept(), "an older download of the same name");
    showConsole();
    app->installUpdate();
    ASSERT_EQ(fake.session.dataRequests.size(), 1u);
    EXPECT_EQ(fake.session.dataRequests[0].url.text(), "https://console.vantel.test/downloads/apps");
    EXPECT_TRUE(fake.session.dataRequests[0].task->resumed);
    const auto& listLimits = fake.session.dataRequests[0].limits;
    // The list may be redirected within its own origin only, has a minute to arrive and may be 1
    // MiB long.
    EXPECT_EQ(listLimits.redirects, platform::TaskLimits::Redirects::SameOrigin);
    EXPECT_EQ(listLimits.deadline, std::chrono::seconds(60));
    EXPECT_EQ(listLimits.maxBytes, 1024u * 1024u);
    // The page hears nothing while the list is being fetched; the first reply comes with an offer
    // or an outcome.
    EXPECT_TRUE(seen.empty());

    answerList(listOffering("2.5.0"));
    EXPECT_EQ(replies(),
              std::vector<Json>{reply("downloading", "Downloading HX Vantel 2.5.0\u2026", "2.5.0")});
    ASSERT_EQ(fake.session.downloadRequests.size(), 1u);
    const auto& download = fake.session.downloadRequests[0];
    EXPECT_EQ(download.url.text(), "https://console.vantel.test/downloads/apps/" + packageName);
    EXPECT_TRUE(download.task->resumed);
    EXPECT_EQ(download.limits.redirects, platform::TaskLimits::Redirects::SameOrigin);
    // Ten minutes at least, longer for a package announced too large for that at 32 KiB/s; 1 GiB at most.
    EXPECT_EQ(download.limits.deadline, std::chrono::seconds(600));
    // Ten minutes at 32 KiB/s carry 19200 KiB, which is 18.75 MiB; that is the size above which
    // the longer time starts to matter.
    EXPECT_EQ(download.limits.slowestRate, 32u * 1024u);
    EXPECT_EQ(download.limits.maxBytes, 1024u * 1024u * 1024u);
    // Beside the updates folder, so keeping the file is a rename on one file system.
    EXPECT_EQ(download.temporaryFolder, updates().parent_path());

    finishDownload(packageContents);
    EXPECT_EQ(
        replies(),
        (std::vector<Json>{reply("downloading", "Downloading HX Vantel 2.5.0\u2026", "2.5.0"),
                           reply("installing",
                                 "The installer is opening: choose Continue, then Install. HX Vantel closes "
                                 "now, and opens again by itself when the installer finishes.",
                                 "2.5.0")}));
    // When the page is told that the installer is opening, the package must already be in place
    // and verified.
    EXPECT_TRUE(seen.back().packageThere);
    EXPECT_EQ(readText(kept()), packageContents);
    EXPECT_EQ(lines, std::vector<std::string>{"installing 2.5.0"});

    // Stepping 1499 ms and then 1 ms pins the delay between the reply and the installer to 1500
    // ms: one step earlier nothing has been opened and nobody has quit.
    fake.queue.advance(1499ms);
    EXPECT_TRUE(fake.app.openedUrls.empty());
    EXPECT_EQ(fake.app.terminations, 0);
    fake.queue.advance(1ms);
    EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{Url::fromFilePath(kept())});
    EXPECT_EQ(fake.app.terminations, 1);
    // The package stays for the installer; the next launch clears it.
    EXPECT_TRUE(fs::exists(kept()));
    // Opening the installer adds no third reply.
    EXPECT_EQ(seen.size(), 2u);
}

// Asks again at three points of a running update. The request counts stay at one, and the two
// replies seen are the "downloading" and "installing" of the first request.
TEST_F(UpdateInstall, RequestsWhileOneRunsGetNoReply) {
    showConsole();
    app->installUpdate();
    app->installUpdate(); // fetching the list
    EXPECT_EQ(fake.session.dataRequests.size(), 1u);

    answerList(listOffering("2.5.0"));
    app->installUpdate(); // downloading
    finishDownload(packageContents);
    // The digest has been checked and the delay before the installer is still running; this counts
    // as a running update too.
    app->installUpdate(); // the installer is about to open
    fake.queue.drain();

    EXPECT_EQ(fake.session.dataRequests.size(), 1u);
    EXPECT_EQ(fake.session.downloadRequests.size(), 1u);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(UpdateInstall, NoListAddressMeansNoRequestAndNoReply) {
    // Both parse as addresses, yet neither has a host under which a list could be asked for.
    for (const char* door : {"mailto:console@vantel.test", "https:relative"}) {
        SCOPED_TRACE(door);
        // The new variable hides the fixture's method of the same name from its own declaration
        // onwards, so this-> is needed to reach the method.
        Config config = this->config();
        // Set directly in the Config, past the rules that would judge a door read from the bundle
        // or the settings file.
        config.door = *Url::parse(door);
        const auto quiet =
            App::create(fake, config, [this](std::string_view line) { lines.emplace_back(line); });
        quiet->installUpdate();
        EXPECT_TRUE(fake.session.dataRequests.empty());
        EXPECT_FALSE(AppTestAccess::updating(*quiet));
        // An empty queue shows that no delayed step was left behind either.
        EXPECT_EQ(fake.queue.pending(), 0u);
        EXPECT_TRUE(lines.empty());
    }
}

struct LatestCase : NamedCase {
    Bytes body;
    int status;
};

class UpdateLatest : public UpdateTest, public ::testing::WithParamInterface<LatestCase> {};

// An answer that arrived but offers nothing newer is reported as up to date and not as a failure,
// whether it is an error page, an empty text or a list of old versions. Nothing is logged for it.
TEST_P(UpdateLatest, ListWithoutOfferIsUpToDate) {
    showConsole();
    app->installUpdate();
    answerList(GetParam().body, Response{GetParam().status});

    EXPECT_EQ(replies(), std::vector<Json>{reply("latest", upToDate)});
    EXPECT_FALSE(seen.at(0).updating);
    EXPECT_TRUE(fake.session.downloadRequests.empty());
    EXPECT_TRUE(lines.empty());

    // A second request going out proves that the first one was fully closed.
    app->installUpdate();
    EXPECT_EQ(fake.session.dataRequests.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UpdateLatest,
    ::testing::Values(LatestCase{"NotFoundPage", "<html><body>Not Found</body></html>", 404},
                      LatestCase{"EmptyObject", "{}", 200}, LatestCase{"EmptyBody", "", 200},
                      LatestCase{"SameVersion", listOffering("2.4.1"), 200},
                      LatestCase{"OlderVersion", listOffering("2.4.0"), 200}),
    CaseName{});

// Declared ahead because the two types need each other: a case holds a function taking the
// fixture, and the fixture is parameterised by the case.
class UpdateFailure;

struct FailureCase : NamedCase {
    // Brings the update to its point of failure, including the launch; the test body adds the
    // waiting and the checks.
    std::function<void(UpdateFailure&)> run;
    std::string message;
    // Whether anything is at the package's place when the page hears of the failure: only a
    // verified package the system would not open (kept until the next launch), or a folder that
    // was in the way.
    bool packageThere = false;
};

// The steps are protected in the base class, and the table's functions are not members. The using
// declarations make them public here, and the two accessors do the same for the fake platform and
// the application.
class UpdateFailure : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {
public:
    // The test's own steps, for the table's functions.
    using UpdateTest::answerList;
    using UpdateTest::finishDownload;
    using UpdateTest::hashAndDrain;
    using UpdateTest::kept;
    using UpdateTest::offerUpdate;
    using UpdateTest::showConsole;
    using UpdateTest::updates;
    fake::FakePlatform& platform() { return fake; }
    App& application() { return *app; }
};

TEST_P(UpdateFailure, FailureIsReportedAndTheNextRequestServed) {
    GetParam().run(*this);
    // A refusal by the installer shows up only after the delay of 1500 ms. For the other cases the
    // wait proves that no installer step or quit follows the failure.
    fake.queue.advance(1500ms);

    ASSERT_FALSE(seen.empty());
    // A failed reply carries no version, even when the update had got as far as downloading one.
    EXPECT_EQ(seen.back().reply, reply("failed", GetParam().message));
    EXPECT_FALSE(seen.back().updating);
    EXPECT_EQ(seen.back().packageThere, GetParam().packageThere);
    EXPECT_TRUE(logged("an update didn't finish: " + GetParam().message));
    EXPECT_EQ(fake.app.terminations, 0);

    // The case has made its own list request already, so the check is for one more than now and
    // not for a fixed number.
    const std::size_t requests = fake.session.dataRequests.size();
    app->installUpdate();
    EXPECT_EQ(fake.session.dataRequests.size(), requests + 1);
}

// Fires the pending download's completion as the session would.
void downloadEnds(UpdateFailure& test, std::optional<fs::path> file, std::optional<Response> response,
                  std::optional<Error> error) {
    auto& session = test.platform().session;
    // No path means that the session delivered no file at all; with a path, the file gets the
    // right contents, so a failure cannot come from the digest.
    if (file) {
        writeText(*file, packageContents);
    }
    session.completeDownload(session.downloadRequests.size() - 1, file, response, error);
    test.hashAndDrain();
}

fs::path temporaryFile(UpdateFailure& test) {
    // Reads the folder out of the newest download request, so offerUpdate() must have run before
    // this is called.
    return test.platform().session.downloadRequests.back().temporaryFolder / "download-1.tmp";
}

// The cases follow the update's own order. A list that cannot be had gives one message, a broken
// download another, trouble with storing the file a third, and a wrong digest and an unwilling
// installer have their own. The precise cause stays out of what the page is told.
INSTANTIATE_TEST_SUITE_P(
    Stages, UpdateFailure,
    ::testing::Values(FailureCase{"ListUnreachable",
                                  [](UpdateFailure& test) {
                                      test.showConsole();
                                      test.application().installUpdate();
                                      test.answerList(std::nullopt, std::nullopt,
                                                      Error{"Could not connect to the server."});
                                  },
                                  noAnswer},
                      FailureCase{"ListWithoutBody",
                                  [](UpdateFailure& test) {
                                      test.showConsole();
                                      test.application().installUpdate();
                                      // A status of 200 without a body is still no answer.
                                      test.answerList(std::nullopt);
                                  },
                                  noAnswer},
                      FailureCase{"ListRedirectedAway",
                                  [](UpdateFailure& test) {
                                      test.showConsole();
                                      test.application().installUpdate();
                                      test.answerList(std::nullopt, std::nullopt,
                                                      Error{"Sent elsewhere.", Error::Kind::Redirected});
                                  },
                                  noAnswer},
                      FailureCase{"ListPastItsDeadlineOrLimit",
                                  [](UpdateFailure& test) {
                                      test.showConsole();
                                      test.application().installUpdate();
                                      // The response says 200, but an error beside it decides: the
                                      // outcome is a failure.
                                      test.answerList(std::nullopt, Response{200},
                                                      Error{"The request timed out.", Error::Kind::TimedOut});
                                  },
                                  noAnswer},
                      FailureCase{"DownloadRedirectedAway",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      downloadEnds(test, std::nullopt, Response{302},
                                                   Error{"Sent elsewhere.", Error::Kind::Redirected});
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadCutShort",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      downloadEnds(
                                          test, std::nullopt, Response{200},
                                          Error{"The connection closed before the whole answer arrived."});
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadFileNotWritable",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      // Status 200 and no file, like the download cut short above;
                                      // the error's kind alone turns the message from a broken
                                      // download into a file that could not be saved.
                                      downloadEnds(test, std::nullopt, Response{200},
                                                   Error{"No space left.", Error::Kind::NotSaved});
                                  },
                                  notSaved},
                      FailureCase{"DownloadError",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      downloadEnds(test, std::nullopt, std::nullopt,
                                                   Error{"The network connection was lost."});
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadNotFound",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      // The file has the published contents and would pass the
                                      // digest check, so it is the 404 that must stop it.
                                      test.finishDownload(packageContents, Response{404});
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadWithoutFile",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      // No error and a status of 200 do not make a success when
                                      // there is no file.
                                      downloadEnds(test, std::nullopt, Response{200}, std::nullopt);
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadWithoutResponse",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      downloadEnds(test, temporaryFile(test), std::nullopt, std::nullopt);
                                  },
                                  downloadBroke},
                      FailureCase{"DownloadNotAWebResponse",
                                  [](UpdateFailure& test) {
                                      test.offerUpdate();
                                      // A response that carries no status is treated like a
                                      // missing one, although the file is complete.
                                      downloadEnds(test, temporaryFile(test), Response{std::nullopt},
                                                   std::nullopt);
                                  },
                                  downloadBroke},
                      FailureCase{"UpdatesFolderIsAFile",
                                  [](UpdateFailure& test) {
                                      // With a file standing where the updates folder belongs, the
                                      // folder cannot be made and the finished download has
                                      // nowhere to go.
                                      writeText(test.updates(), "not a folder");
                                      test.offerUpdate();
                                      test.finishDownload(packageContents);
                                  },
                                  notSaved},
                      FailureCase{"PackagePlaceIsAFolder",
                                  [](UpdateFailure& test) {
                                      // A file cannot be renamed onto a folder, so keeping the
                                      // package fails. The folder itself remains, which is why the
                                      // case expects something at that place.
                                      writeText(test.kept() / "inside", "a folder in the way");
                                      test.offerUpdate();
                                      test.finishDownload(packageContents);
                                  },
                                  notSaved, true},
                      FailureCase{"DigestDiffers",
                                  [](UpdateFailure& test) {
                                      // The list publishes the digest of another text, while the
                                      // download arrives whole. The kept file must be gone again
                                      // before the page hears of it, as the case leaves
                                      // packageThere false.
                                      test.offerUpdate(digestOf("the published installer"));
                                      test.finishDownload(packageContents);
                                  },
                                  noMatch},
                      FailureCase{"InstallerRefuses",
                                  [](UpdateFailure& test) {
                                      // Set in advance and felt only at the last step. The package
                                      // has passed its check by then and stays, hence the true at
                                      // the end of the case.
                                      test.platform().app.openUrlResult = false;
                                      test.offerUpdate();
                                      test.finishDownload(packageContents);
                                  },
                                  notOpened, true}),
    CaseName{});

TEST_F(UpdateInstall, AbsentOwnVersionIsAQuestionMark) {
    // With no version of its own the application has nothing to compare 2.5.0 with, so it offers
    // no download and puts a question mark where the number would be.
    fake.bundleValue.info.erase("CFBundleShortVersionString");
    showConsole();
    app->installUpdate();
    answerList(listOffering("2.5.0"));
    EXPECT_EQ(replies(),
              std::vector<Json>{reply("latest", "You have the latest version of HX Vantel already (?).")});
}

TEST_F(UpdateInstall, ScriptEndTagIsEscapedInTheReply) {
    fake.bundleValue.info["CFBundleShortVersionString"] = "2.4.1</script>";
    showConsole();
    app->installUpdate();
    answerList("{}");
    ASSERT_EQ(seen.size(), 1u);
    // Parsing the JSON turns the escaped slash back into a plain one, so the reply reads like the
    // original text. The escaping can be seen only in the raw script, which is checked next.
    EXPECT_EQ(seen[0].reply,
              reply("latest", "You have the latest version of HX Vantel already (2.4.1</script>)."));
    const std::string& script = web().evaluations.back().script;
    EXPECT_NE(script.find("(2.4.1<\\/script>)"), std::string::npos) << script;
    // No closing tag of any kind may appear in the script: the slash after each "<" has to be
    // written as \/.
    EXPECT_EQ(script.find("</"), std::string::npos) << script;
}

TEST_F(UpdateInstall, ListAnswerAfterTheApplicationIsGoneDoesNothing) {
    showConsole();
    app->installUpdate();
    const std::weak_ptr<App> gone = app;
    app.reset();
    // The waiting request must not keep the application alive. If it did, the answer below would
    // reach a living object and the test would prove nothing.
    ASSERT_TRUE(gone.expired());
    answerList(listOffering("2.5.0"));
    EXPECT_TRUE(fake.session.downloadRequests.empty());
    EXPECT_TRUE(seen.empty());
}

// Nothing off the main thread holds the application: releasing it during a download releases it
// there and then, and the download's late completion keeps nothing and tells nobody.
TEST_F(UpdateInstall, ApplicationReleasedDuringTheDownloadGoesAtOnce) {
    offerUpdate();
    const std::weak_ptr<App> held = app;
    app.reset();
    EXPECT_TRUE(held.expired());
    // The "downloading" reply has been given by now, so the check is that the number does not
    // grow.
    const std::size_t replies = seen.size();
    // The session still writes its temporary file and reports success; with the application gone,
    // nobody moves the file to the package's place.
    finishDownload(packageContents);
    EXPECT_FALSE(fs::exists(kept()));
    EXPECT_EQ(seen.size(), replies);
    EXPECT_TRUE(lines.empty());
}

// The points at which the test quits, in the order an update passes them. At KeptNotYetHashed the
// file is in place but the main queue has not run since; at Hashing the digest is waiting on the
// work queue; at InstallerPending the package is verified and the delay is running.
enum class QuitStage { FetchingList, Downloading, KeptNotYetHashed, Hashing, InstallerPending };

struct QuitCase {
    std::string name;
    QuitStage stage;
};

class UpdateQuit : public UpdateTest, public ::testing::WithParamInterface<QuitCase> {};

// Quitting ends the update where it is: no reply, no log line and no installer afterwards, and no
// unverified package left behind.
TEST_P(UpdateQuit, QuittingEndsTheUpdateInAnyStage) {
    showConsole();
    app->installUpdate();
    // The steps add up: a later stage goes through the earlier ones and stops just short of its
    // next step.
    if (GetParam().stage != QuitStage::FetchingList) {
        answerList(listOffering("2.5.0"));
    }
    if (GetParam().stage != QuitStage::FetchingList && GetParam().stage != QuitStage::Downloading) {
        const fs::path file = fake.session.downloadRequests.back().temporaryFolder / "download-1.tmp";
        writeText(file, packageContents);
        // Completed by hand rather than through finishDownload(), which would drain both queues
        // and run past the two middle stages.
        fake.session.completeDownload(0, file, Response{200}, std::nullopt); // kept
        if (GetParam().stage != QuitStage::KeptNotYetHashed) {
            // Drains the main queue alone; the work queue stays untouched, so the digest is not
            // worked out yet.
            fake.queue.drain(); // the hash is queued
        }
    }
    if (GetParam().stage == QuitStage::InstallerPending) {
        hashAndDrain();
    }
    // Earlier stages have replied already, so the number is noted here and the log emptied to
    // leave what comes after quitting.
    const std::size_t replies = seen.size();
    lines.clear();

    app->applicationWillTerminate();
    if (GetParam().stage == QuitStage::FetchingList) {
        EXPECT_TRUE(fake.session.dataRequests.back().task->cancelled);
        // The fake session can still deliver after a cancel, so this checks that an answer
        // arriving late is ignored and not merely that it was called off.
        answerList(listOffering("2.5.0"));
    } else if (GetParam().stage == QuitStage::Downloading) {
        EXPECT_TRUE(fake.session.downloadRequests.back().task->cancelled);
        finishDownload(packageContents);
    }
    hashAndDrain();
    // Longer than the 1500 ms delay, so an installer step that had survived quitting would show.
    fake.queue.advance(2s);

    EXPECT_EQ(seen.size(), replies);
    // The text after << is evaluated only when the check fails, and then there is a first line to
    // show.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_TRUE(fake.app.openedUrls.empty());
    // At the two middle stages the file was already at its place, so quitting has to remove it;
    // once verified, it is left there.
    EXPECT_EQ(fs::exists(kept()), GetParam().stage == QuitStage::InstallerPending)
        << "only a verified package stays for the next launch to clear";
}

INSTANTIATE_TEST_SUITE_P(Stages, UpdateQuit,
                         ::testing::Values(QuitCase{"FetchingList", QuitStage::FetchingList},
                                           QuitCase{"Downloading", QuitStage::Downloading},
                                           QuitCase{"KeptNotYetHashed", QuitStage::KeptNotYetHashed},
                                           QuitCase{"Hashing", QuitStage::Hashing},
                                           QuitCase{"InstallerPending", QuitStage::InstallerPending}),
                         CaseName{});

TEST_F(UpdateInstall, NoWebViewNoReply) {
    // Created but not launched, so there is no web view to reply to. The update must still come to
    // its end and clear its flag, or later requests would be ignored.
    start();
    app->installUpdate();
    answerList("{}");
    EXPECT_TRUE(fake.engine.webViews.empty());
    EXPECT_FALSE(AppTestAccess::updating(*app));
}

// A system whose installer must accept the package before the page hears "installing" (Linux),
// on an arm64 machine whose list offers an amd64 package first.
class UpdateHandOverFirst : public UpdateTest {
protected:
    const std::string debName = "HX-Vantel-2-5-0-arm64.deb";

    void SetUp() override {
        // The base set-up comes first, then the changes to the flavour, and verify() creates the
        // application only after both.
        UpdateTest::SetUp();
        fake.flavourValue.packages = platform::PackageFormat::DebianPackage;
        fake.flavourValue.architecture = "arm64";
        fake.flavourValue.handOver = platform::InstallerHandOver::BeforeReply;
        fake.flavourValue.texts.installerOpening = "Installing.";
        // The first placeholder is replaced by the bare path, the second by the path quoted for
        // use in a command.
        fake.flavourValue.texts.installerMissing = "Kept at {package}; run: install {quotedPackage}";
    }

    fs::path keptDeb() const { return updates() / debName; }

    // Takes the update up to the checked package. The amd64 entry comes first and has the higher
    // version, 2.6.0 against 2.5.0, so choosing by position or by version alone would ask for the
    // wrong file. Both have the same digest, which means only the requested address can give a
    // wrong choice away.
    void verify() {
        Json amd64 = {{"os", "linux"},
                      {"arch", "amd64"},
                      {"name", "HX-Vantel-2-6-0-amd64.deb"},
                      {"version", "2.6.0"},
                      {"sha256", digestOf(packageContents)},
                      {"url", "/downloads/apps/HX-Vantel-2-6-0-amd64.deb"}};
        Json arm64 = {{"os", "linux"},
                      {"arch", "arm64"},
                      {"name", debName},
                      {"version", "2.5.0"},
                      {"sha256", digestOf(packageContents)},
                      {"url", "/downloads/apps/" + debName}};
        showConsole();
        app->installUpdate();
        answerList(Json{{"packages", Json::array({amd64, arm64})}}.dump());
        ASSERT_EQ(fake.session.downloadRequests.size(), 1u);
        EXPECT_EQ(fake.session.downloadRequests[0].url.text(),
                  "https://console.vantel.test/downloads/apps/" + debName);
        finishDownload(packageContents);
    }
};

TEST_F(UpdateHandOverFirst, AcceptedPackageIsAnnouncedThenTheApplicationQuits) {
    verify();
    // Opened without the clock having moved: here the delay lies between the reply and quitting,
    // not before the installer.
    EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{Url::fromFilePath(keptDeb())});
    EXPECT_EQ(replies(),
              (std::vector<Json>{reply("downloading", "Downloading HX Vantel 2.5.0\u2026", "2.5.0"),
                                 reply("installing", "Installing.", "2.5.0")}));
    EXPECT_TRUE(logged("installing 2.5.0"));
    fake.queue.advance(1499ms);
    EXPECT_EQ(fake.app.terminations, 0);
    fake.queue.advance(1ms);
    EXPECT_EQ(fake.app.terminations, 1);
}

TEST_F(UpdateHandOverFirst, PackageNoInstallerTookStaysAndThePageSaysWhereAndHow) {
    // The cache folder "HX Vantel" has a space, which the command must keep inside one word.
    fake.app.openUrlResult = false;
    verify();
    // Well past the 1500 ms after which an accepted package would end the application; with a
    // refused one it must keep running.
    fake.queue.advance(2s);
    const std::string path = keptDeb().string();
    // The path appears twice, bare for reading and in single quotes for the command.
    const std::string message = "Kept at " + path + "; run: install '" + path + "'";
    EXPECT_EQ(replies(),
              (std::vector<Json>{reply("downloading", "Downloading HX Vantel 2.5.0\u2026", "2.5.0"),
                                 reply("failed", message)}));
    EXPECT_EQ(readText(keptDeb()), packageContents);
    EXPECT_FALSE(seen.back().updating);
    EXPECT_TRUE(logged("an update didn't finish: " + message));
    // The line that marks a started installation must be missing, since no installer took the
    // package.
    EXPECT_FALSE(logged("installing 2.5.0"));
    EXPECT_EQ(fake.app.terminations, 0);
}

} // namespace
} // namespace vantel::testing
