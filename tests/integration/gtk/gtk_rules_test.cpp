// The GTK backend's pure parts: download names, the error page's texts and schedule, and how
// engine errors are sorted.

#include "platform/gtk/downloads.hpp"
#include "platform/gtk/error_page.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <set>
#include <webkit2/webkit2.h>

namespace vantel::gtk {
namespace {

TEST(DownloadNames, SuggestedNamesCannotLeaveTheFolderOrHide) {
    const struct {
        const char* suggested;
        const char* safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"Q3 report (final).xlsx", "Q3 report (final).xlsx"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"  .hidden", "hidden"},
        {"name.", "name"},
        {"tab\tand\nline.txt", "tabandline.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeFileName(c.suggested), c.safe) << c.suggested;
    }
}

TEST(DownloadNames, LongNamesAreCutWithoutSplittingACharacter) {
    std::string name;
    for (int i = 0; i < 150; ++i) {
        name += "\xC3\xA9"; // 2 bytes each
    }
    const std::string safe = safeFileName(name);
    EXPECT_EQ(safe.size(), 200u);
    EXPECT_TRUE(g_utf8_validate(safe.data(), static_cast<gssize>(safe.size()), nullptr));
}

TEST(DownloadNames, TakenNamesGetTheFirstFreeNumber) {
    const std::filesystem::path folder = "/d";
    std::set<std::filesystem::path> taken;
    const auto isTaken = [&](const std::filesystem::path& path) { return taken.contains(path); };
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report.pdf");
    taken = {"/d/report.pdf"};
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report (1).pdf");
    taken = {"/d/report.pdf", "/d/report (1).pdf", "/d/report (2).pdf"};
    EXPECT_EQ(freeName(folder, "report.pdf", isTaken), "/d/report (3).pdf");
    taken = {"/d/archive.tar.gz"};
    EXPECT_EQ(freeName(folder, "archive.tar.gz", isTaken), "/d/archive.tar (1).gz");
    taken = {"/d/README"};
    EXPECT_EQ(freeName(folder, "README", isTaken), "/d/README (1)");
}

TEST(ErrorPage, NamesTheAddressWithoutQueryFragmentOrUser) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"https://console.vantel.test/app", "https://console.vantel.test/app"},
        {"https://console.vantel.test:8443/app/projects?token=secret#top",
         "https://console.vantel.test:8443/app/projects"},
        {"https://user:pw@console.vantel.test/app", "https://console.vantel.test/app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shownAddress(*Url::parse(c.address)), c.shown) << c.address;
    }
}

TEST(ErrorPage, RetriesAfter5Then10Then30ThenEvery60Seconds) {
    const int expected[] = {5, 10, 30, 60, 60, 60};
    for (int attempt = 1; attempt <= 6; ++attempt) {
        EXPECT_EQ(retryDelay(attempt).count(), expected[attempt - 1]) << attempt;
    }
}

TEST(ErrorPage, FillsTheTemplateWithEscapedTextsInOnePass) {
    ErrorPageFacts facts{LoadFailure::NotPrivate, "https://h/<script>@DETAIL@", "h", 0, "a \"b\" & 'c'",
                         "in 5 seconds"};
    const std::string page =
        renderErrorPage("<style>@STYLE@</style><b class=@KIND@>@TITLE@</b>@ADDRESS@|@DETAIL@|@RETRY@|@ one @",
                        "b{color:red}", facts);
    EXPECT_EQ(page,
              "<style>b{color:red}</style><b class=not-private>Your connection is not private</b>"
              "https://h/&lt;script&gt;@DETAIL@|a &quot;b&quot; &amp; &#39;c&#39;|"
              "HX Vantel tries again by itself in 5 seconds, or as soon as the network changes.|@ one @");
}

TEST(ErrorPage, ServerErrorsNameTheHostAndStatus) {
    ErrorPageFacts facts{
        LoadFailure::ServerError, "https://console.vantel.test/app", "console.vantel.test", 503, "", ""};
    const std::string page = renderErrorPage("@EXPLANATION@|@RETRY@", "", facts);
    EXPECT_EQ(page,
              "console.vantel.test answered with a server error (HTTP 503), so there is no console page to "
              "show.|");
}

TEST(LoadErrors, AreSortedIntoWhatThePageSays) {
    const struct {
        const char* name;
        GQuark domain;
        int code;
        FailureWeight weight;
        LoadFailure failure;
    } cases[] = {
        {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, FailureWeight::Show, LoadFailure::Refused},
        {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, FailureWeight::Show, LoadFailure::Reset},
        {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, FailureWeight::Show, LoadFailure::TimedOut},
        {"no route", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, FailureWeight::Show, LoadFailure::Offline},
        {"unknown host", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, FailureWeight::Show,
         LoadFailure::HostNotFound},
        {"lookup failed", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, FailureWeight::Show,
         LoadFailure::HostNotFound},
        {"bad certificate", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, FailureWeight::Show,
         LoadFailure::NotPrivate},
        {"replaced by another load", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED,
         FailureWeight::Ignore, LoadFailure::Other},
        {"stopped by the policy or a download", WEBKIT_POLICY_ERROR,
         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, FailureWeight::Ignore,
         LoadFailure::Other},
        {"anything else", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, FailureWeight::Show,
         LoadFailure::Other},
    };
    for (const auto& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        const FailureKind kind = classifyLoadError(error);
        g_error_free(error);
        EXPECT_EQ(kind.weight, c.weight) << c.name;
        if (c.weight == FailureWeight::Show) {
            EXPECT_EQ(kind.failure, c.failure) << c.name;
        }
    }
}

} // namespace
} // namespace vantel::gtk
