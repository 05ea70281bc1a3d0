/*
 * Checks which permission requests the application grants and what it logs about them. The shared
 * setup launches the application, then each test calls decidePermission() directly with the
 * current web view, a permission and an origin, so no page has to ask. One test compares answers
 * over a table, the other compares the log lines.
 */
#include "app_fixture.hpp"

namespace vantel::testing {
namespace {

using platform::Permission;
using platform::PermissionAnswer;
using platform::SecurityOrigin;

class Permissions : public AppTest {
protected:
    void SetUp() override { launch(); }
};

TEST_F(Permissions, NotificationsOnlyForTheDoorsOriginEverythingElseDenied) {
    // The fixture's door is https://console.vantel.test.
    const SecurityOrigin door{"https", "console.vantel.test", 0};
    // Port 0 stands for an origin without an explicit port, so the door matches with 0 but not
    // with 8443. Letter case in scheme and host makes no difference.
    const struct {
        const char* name;
        Permission permission;
        SecurityOrigin origin;
        PermissionAnswer answer;
    } cases[] = {
        {"notifications, door", Permission::Notifications, door, PermissionAnswer::Allow},
        {"notifications, door in capitals",
         Permission::Notifications,
         {"HTTPS", "Console.Vantel.Test", 0},
         PermissionAnswer::Allow},
        {"notifications, other port",
         Permission::Notifications,
         {"https", "console.vantel.test", 8443},
         PermissionAnswer::Deny},
        {"notifications, plain http",
         Permission::Notifications,
         {"http", "console.vantel.test", 0},
         PermissionAnswer::Deny},
        {"notifications, sign-in host",
         Permission::Notifications,
         {"https", "login.microsoftonline.com", 0},
         PermissionAnswer::Deny},
        {"notifications, opaque origin", Permission::Notifications, {"", "", 0}, PermissionAnswer::Deny},
        {"clipboard, door", Permission::Clipboard, door, PermissionAnswer::Deny},
        {"media, door", Permission::Media, door, PermissionAnswer::Deny},
        {"geolocation, door", Permission::Geolocation, door, PermissionAnswer::Deny},
        {"other, door", Permission::Other, door, PermissionAnswer::Deny},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name
        // tells which row failed.
        EXPECT_EQ(app->decidePermission(web(), c.permission, c.origin), c.answer) << c.name;
    }
}

TEST_F(Permissions, EachAnswerIsLogged) {
    // The whole vector is compared below, so anything logged up to here has to go first.
    lines.clear();
    app->decidePermission(web(), Permission::Notifications, {"https", "console.vantel.test", 0});
    app->decidePermission(web(), Permission::Geolocation, {"https", "console.vantel.test", 0});
    // One line per decision, in request order. Port 0 leaves no port in the logged origin.
    EXPECT_EQ(lines, (std::vector<std::string>{"allowed notifications to https://console.vantel.test",
                                               "denied the location to https://console.vantel.test"}));
}

} // namespace
} // namespace vantel::testing
