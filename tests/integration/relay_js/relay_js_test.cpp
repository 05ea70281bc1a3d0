// The page-side scripts run in a real JavaScriptCore, in a small stand-in for a console
// document (fake_page.js): what the relay posts, what the page's sockets see, what the
// hand-over stores, and that hostile door addresses cannot run code in the page.

#include "base/json.hpp"
#include "base/url.hpp"
#include "relay/page_scripts.hpp"
#include "relay_js_test/fake_page_js.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vantel {
namespace {

using namespace std::string_literals;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

constexpr std::string_view doorText = "https://console.vantel.test";
constexpr std::string_view loopback = "ws://127.0.0.1:8123/session";

Url door(std::string_view text) {
    std::optional<Url> url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : *Url::parse("https://unparsable.invalid");
}

// One console document in its own JavaScript context.
class Page {
public:
    explicit Page(std::string_view origin) : context_(jsc_context_new()) {
        run(embedded::fakePageJs);
        GObjectPtr<JSCValue> location(jsc_context_get_value(context_.get(), "location"));
        GObjectPtr<JSCValue> originValue(
            jsc_value_new_string_from_bytes(context_.get(), bytes(origin).get()));
        jsc_value_object_set_property(location.get(), "origin", originValue.get());

        GObjectPtr<JSCValue> post(jsc_value_new_function(context_.get(), "postMessage",
                                                         reinterpret_cast<GCallback>(&Page::onPost), this,
                                                         nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
        GObjectPtr<JSCValue> channel(run("webkit.messageHandlers.vantelHelper"));
        jsc_value_object_set_property(channel.get(), "postMessage", post.get());
    }

    // Evaluates `code` as a script; an exception fails the test.
    GObjectPtr<JSCValue> run(std::string_view code) {
        GObjectPtr<JSCValue> result(jsc_context_evaluate(context_.get(), code.data(), gssize(code.size())));
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception) << "\nin: " << code;
            jsc_context_clear_exception(context_.get());
        }
        return result;
    }

    // The JSON text of an expression's value ("undefined" when it has none).
    std::string json(std::string_view expression) {
        GObjectPtr<JSCValue> value = run(expression);
        if (!value || jsc_value_is_undefined(value.get())) {
            return "undefined";
        }
        std::unique_ptr<char, GFree> text(jsc_value_to_json(value.get(), 0));
        return text ? text.get() : "undefined";
    }

    // The value of an expression that must give a string, as UTF-8.
    std::optional<std::string> string(std::string_view expression) {
        GObjectPtr<JSCValue> value = run(expression);
        if (!value || !jsc_value_is_string(value.get())) {
            return std::nullopt;
        }
        const std::unique_ptr<GBytes, void (*)(GBytes*)> utf8(jsc_value_to_string_as_bytes(value.get()),
                                                              g_bytes_unref);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(utf8.get(), &size));
        return std::string(data, size);
    }

    bool isTrue(std::string_view expression) { return json(expression) == "true"; }

    // What the extension does for each answer: calls window.__vantelRelay, if there is one, with
    // three strings.
    void deliver(std::string_view id, std::string_view kind, std::string_view data) {
        GObjectPtr<JSCValue> global(jsc_context_get_global_object(context_.get()));
        GObjectPtr<JSCValue> relay(jsc_value_object_get_property(global.get(), "__vantelRelay"));
        if (!relay || !jsc_value_is_function(relay.get())) {
            return;
        }
        GObjectPtr<JSCValue> arguments[] = {
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(id).get())),
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(kind).get())),
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(data).get()))};
        JSCValue* values[] = {arguments[0].get(), arguments[1].get(), arguments[2].get()};
        GObjectPtr<JSCValue> result(jsc_value_function_callv(relay.get(), 3, values));
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            ADD_FAILURE() << "the relay threw: " << jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_.get());
        }
    }

    // The requests posted to "vantelHelper", in order, each on its own.
    const std::vector<Json>& posts() const { return posts_; }
    // The posts as they were made: one request, or a list of them.
    const std::vector<Json>& rawPosts() const { return rawPosts_; }

private:
    static std::unique_ptr<GBytes, void (*)(GBytes*)> bytes(std::string_view text) {
        return {g_bytes_new(text.data(), text.size()), g_bytes_unref};
    }

    static void onPost(JSCValue* message, gpointer self) {
        // Called from the engine: record what a native receiver would see, throw nothing.
        std::unique_ptr<char, GFree> text(jsc_value_to_json(message, 0));
        std::optional<Json> parsed = text ? parseJson(text.get()) : std::nullopt;
        try {
            auto* page = static_cast<Page*>(self);
            const Json posted = parsed ? *parsed : Json("not JSON");
            page->rawPosts_.push_back(posted);
            if (posted.is_array()) {
                page->posts_.insert(page->posts_.end(), posted.begin(), posted.end());
            } else {
                page->posts_.push_back(posted);
            }
        } catch (...) {
        }
    }

    GObjectPtr<JSCContext> context_;
    std::vector<Json> posts_;
    std::vector<Json> rawPosts_;
};

Json openRequest(const std::string& id) {
    return {{"op", "open"}, {"id", id}};
}

// A console document of the door with the relay installed.
class RelayTest : public ::testing::Test {
protected:
    RelayTest() { page.run(relayScript(door(doorText))); }

    // Opens a relayed socket under `name` with recording handlers; gives its id.
    std::string openSocket(const std::string& name) {
        page.run("var " + name + " = new WebSocket('" + std::string(loopback) + "');" + name +
                 ".onopen = record('open');" + name + ".onmessage = record('message');" + name +
                 ".onclose = record('close');");
        return page.string(name + ".id").value_or("");
    }

    Page page{doorText};
};

TEST_F(RelayTest, NumbersTheConnectionsOfAFrameAndPostsOpen) {
    const std::string first = openSocket("a");
    const std::string second = openSocket("b");

    const std::regex connectionId("^[a-z0-9]{1,40}-[0-9]{1,9}$");
    EXPECT_TRUE(std::regex_match(first, connectionId)) << first;
    EXPECT_TRUE(std::regex_match(second, connectionId)) << second;
    const std::string who = first.substr(0, first.find('-'));
    EXPECT_EQ(first, who + "-1");
    EXPECT_EQ(second, who + "-2");

    EXPECT_EQ(page.posts(), (std::vector<Json>{openRequest(first), openRequest(second)}));
    EXPECT_EQ(page.json("a.readyState"), "0");
    EXPECT_EQ(page.string("a.url"), std::string(loopback));
}

TEST_F(RelayTest, FollowsTheApplicationsAnswers) {
    const std::string id = openSocket("s");

    // A message leaves the state alone, even before the open.
    page.run("__vantelRelay('" + id + "', 'message', 'early')");
    EXPECT_EQ(page.json("s.readyState"), "0");
    page.run("__vantelRelay('" + id + "', 'open')");
    EXPECT_EQ(page.json("s.readyState"), "1");
    page.run("__vantelRelay('" + id + "', 'message', 'hello')");
    EXPECT_EQ(page.json("s.readyState"), "1");
    page.run("__vantelRelay('" + id + "', 'close')");
    EXPECT_EQ(page.json("s.readyState"), "3");

    // Answers after the close find no connection.
    page.run("__vantelRelay('" + id + "', 'message', 'late'); __vantelRelay('" + id + "', 'open')");
    EXPECT_EQ(page.json("s.readyState"), "3");

    EXPECT_EQ(Json::parse(page.json("seen")), Json::parse(R"([
        {"handler": "message", "event": {"data": "early"}},
        {"handler": "open", "event": {}},
        {"handler": "message", "event": {"data": "hello"}},
        {"handler": "close", "event": {"code": 1000}}])"));
    EXPECT_EQ(page.posts().size(), 1u);
}

TEST_F(RelayTest, AddEventListenerReplacesTheHandler) {
    const std::string id = openSocket("s");
    page.run(
        "s.addEventListener('message', record('first')); s.addEventListener('message', record('second'));"
        "s.addEventListener('close', record('closed'));");
    page.run("__vantelRelay('" + id + "', 'message', 'x'); __vantelRelay('" + id + "', 'close')");

    EXPECT_EQ(Json::parse(page.json("seen")), Json::parse(R"([
        {"handler": "second", "event": {"data": "x"}},
        {"handler": "closed", "event": {"code": 1000}}])"));
}

TEST_F(RelayTest, CloseIsLocalAndImmediateButSendStillPosts) {
    const std::string id = openSocket("s");
    page.run("__vantelRelay('" + id + "', 'open'); s.close()");
    EXPECT_EQ(page.json("s.readyState"), "3");
    // The close the application may still deliver finds nothing.
    page.run("__vantelRelay('" + id + "', 'close')");
    page.run("s.send('after'); s.send(42); s.send({})");

    EXPECT_EQ(Json::parse(page.json("seen.map(function (s) { return s.handler; })")),
              Json::parse(R"(["open", "close"])"));
    const std::vector<Json> expected = {
        openRequest(id),
        {{"op", "close"}, {"id", id}},
        {{"op", "send"}, {"id", id}, {"data", "after"}},
        {{"op", "send"}, {"id", id}, {"data", "42"}},
        {{"op", "send"}, {"id", id}, {"data", "[object Object]"}},
    };
    EXPECT_EQ(page.posts(), expected);
}

TEST_F(RelayTest, RequestsOfOneTaskArePostedTogetherAndLargeTextsAlone) {
    const std::string id = openSocket("s");
    const std::string large(65536, 'L');
    page.run("s.send('a'); s.send('b'); s.send('" + large + "'); s.send('c'); s.close();");
    const Json send = {{"op", "send"}, {"id", id}};
    auto with = [&](const std::string& data) {
        Json request = send;
        request["data"] = data;
        return request;
    };
    // The open of its own task alone; then what came before the large text, the large text
    // alone, and the rest at the end of the task.
    EXPECT_EQ(page.rawPosts(),
              (std::vector<Json>{openRequest(id), Json::array({with("a"), with("b")}), with(large),
                                 Json::array({with("c"), {{"op", "close"}, {"id", id}}})}));
}

TEST_F(RelayTest, ALongBurstGoesInPostsOfSixtyFour) {
    const std::string id = openSocket("s");
    page.run("for (let i = 0; i < 150; i++) s.send(String(i));");
    std::vector<std::size_t> sizes;
    std::vector<std::string> texts;
    for (const Json& post : page.rawPosts()) {
        if (post.is_array()) {
            sizes.push_back(post.size());
            for (const Json& request : post) {
                texts.push_back(request.value("data", ""));
            }
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 22}));
    ASSERT_EQ(texts.size(), 150u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], std::to_string(i));
    }
}

TEST_F(RelayTest, IgnoresAnswersForUnknownIds) {
    const std::string id = openSocket("s");
    const std::string who = id.substr(0, id.find('-'));
    // Another frame's connection, a connection not yet made, and names that are no id.
    for (const std::string& unknown : {"zz0other-1"s, who + "-2", "toString"s, "__proto__"s}) {
        page.run("__vantelRelay('" + unknown + "', 'open'); __vantelRelay('" + unknown + "', 'close')");
    }
    EXPECT_EQ(page.json("s.readyState"), "0");
    EXPECT_EQ(page.json("seen"), "[]");
}

TEST_F(RelayTest, OnlyTheFirstCopyInstallsItself) {
    page.run("var firstRelay = __vantelRelay");
    page.run(relayScript(door(doorText)));

    EXPECT_TRUE(page.isTrue("__vantelRelay === firstRelay"));
    const std::string id = openSocket("s");
    EXPECT_EQ(id.substr(id.find('-')), "-1");
    EXPECT_EQ(page.posts(), std::vector<Json>{openRequest(id)});
    page.run("new WebSocket('wss://elsewhere.test/')");
    EXPECT_EQ(page.json("PageWebSocket.calls.length"), "1");
}

TEST_F(RelayTest, OtherAddressesUseThePageWebSocketWithTheirProtocols) {
    for (const char* url : {"ws://localhost:8123/", "wss://127.0.0.1:8123/", "ws://127.0.0.10:8123/",
                            "ws://127.0.0.1.example.test:80/", "WS://127.0.0.1:8123/"}) {
        SCOPED_TRACE(url);
        page.run(std::string("var other = new WebSocket('") + url + "', ['chat']);");
        EXPECT_TRUE(page.isTrue("other instanceof PageWebSocket"));
        EXPECT_EQ(Json::parse(page.json("PageWebSocket.calls.pop()")),
                  (Json{{"url", url}, {"protocols", Json::array({"chat"})}}));
    }
    EXPECT_TRUE(page.posts().empty());
}

TEST_F(RelayTest, SetsTheWebSocketConstants) {
    EXPECT_EQ(page.json("[WebSocket.CONNECTING, WebSocket.OPEN, WebSocket.CLOSED]"), "[0,1,3]");
    EXPECT_EQ(page.json("WebSocket.CLOSING"), "undefined");
}

TEST(RelayInstall, DocumentsOfAnotherOriginKeepThePageWebSocket) {
    struct Case {
        const char* door;
        const char* documentOrigin;
    };
    const Case cases[] = {
        {"https://console.vantel.test", "https://login.identity.example"},
        {"https://console.vantel.test", "http://console.vantel.test"},
        // A door that names its port is another origin than the same host without it.
        {"https://console.vantel.test:8443/app", "https://console.vantel.test"},
        {"https://console.vantel.test", "https://console.vantel.test:8443"},
        // Engines lower-case the origin; the bare origin keeps the door's case.
        {"https://Console.Vantel.test", "https://console.vantel.test"},
        {"mailto:someone@vantel.test", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.door) + " in " + c.documentOrigin);
        Page page(c.documentOrigin);
        page.run(relayScript(door(c.door)));
        EXPECT_TRUE(page.isTrue("WebSocket === PageWebSocket && window.__vantelRelay === undefined"));
        page.run(handOverScript(door(c.door), "8123", "token"));
        EXPECT_EQ(page.json("sessionStorage.items"), "{}");
    }
}

TEST(Delivery, DataReachesThePageUnchanged) {
    struct Case {
        const char* name;
        std::string data;
        std::string received;
    };
    const std::string awkward = "it's \"quoted\" \\ back\\slashed\nline\r\nbreaks\u2028\u2029</script>";
    const Case cases[] = {
        {"awkward", awkward, awkward},
        {"helper answer", R"({"t": "hello", "v": [1, "\u00e9"]})", R"({"t": "hello", "v": [1, "\u00e9"]})"},
        {"non-ASCII", "caf\u00e9 \U0001F600 \u4e2d", "caf\u00e9 \U0001F600 \u4e2d"},
        {"control characters", "nul\0 esc\x1b del\x7f"s, "nul\0 esc\x1b del\x7f"s},
        {"script-looking", "'), alert(1), ('", "'), alert(1), ('"},
        {"empty", "", ""},
    };
    Page page(doorText);
    page.run(relayScript(door(doorText)));
    page.run("var s = new WebSocket('" + std::string(loopback) + "'); s.onmessage = record('message');");
    const std::string id = page.string("s.id").value_or("");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.deliver(id, "message", c.data);
        EXPECT_EQ(page.string("seen.pop().event.data"), c.received);
    }
}

TEST(Delivery, OpenAndCloseDriveTheRelayAndNeedNoRelay) {
    Page page(doorText);
    page.run(relayScript(door(doorText)));
    page.run("var s = new WebSocket('" + std::string(loopback) + "');");
    const std::string id = page.string("s.id").value_or("");

    page.deliver(id, "open", "");
    EXPECT_EQ(page.json("s.readyState"), "1");
    page.deliver(id, "close", "");
    EXPECT_EQ(page.json("s.readyState"), "3");

    // A document without the relay (a sign-in page, say) runs it without effect or error.
    Page other("https://login.identity.example");
    other.deliver(id, "message", "x");
}

TEST(HandOverScript, StoresPortAndTokenAsJson) {
    Page page(doorText);
    page.run(handOverScript(door(doorText), "8123", "abc_DEF-9"));
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"8123","token":"abc_DEF-9"})");

    // A later hand-over replaces the pair.
    page.run(handOverScript(door(doorText), "9000", "second"));
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"9000","token":"second"})");

    // Quotes and backslashes stay inside their literals.
    page.run(handOverScript(door(doorText), "1'", "\\"));
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"1'","token":"\\"})");
}

TEST(HandOverScript, SwallowsStorageFailures) {
    Page page(doorText);
    page.run("sessionStorage = { setItem: function () { throw new Error('storage is off'); } }");
    page.run(handOverScript(door(doorText), "8123", "token"));

    Page withoutStorage(doorText);
    withoutStorage.run("sessionStorage = undefined");
    withoutStorage.run(handOverScript(door(doorText), "8123", "token"));
}

// A door from the settings file whose host carries quotes and script: the text is only ever
// compared with the document's origin, never run.
TEST(ScriptInjection, HostileDoorHostsRunNoCode) {
    const char* doors[] = {
        "https://x');pwned=(1);('",
        "https://x'+(pwned=1)+'",
        "https://x';pwned=1;'",
    };
    for (const char* text : doors) {
        SCOPED_TRACE(text);
        const Url hostile = door(text);
        const std::string origin = bareOrigin(hostile);
        ASSERT_EQ(origin, text);

        // In the console's own document, and in one whose origin is that very text.
        for (const std::string& documentOrigin : {std::string(doorText), origin}) {
            Page page(documentOrigin);
            page.run(relayScript(hostile));
            page.run(handOverScript(hostile, "8123", "token"));
            page.deliver("a-1", "message", "x");
            EXPECT_EQ(page.json("typeof pwned"), R"("undefined")");

            const bool sameOrigin = documentOrigin == origin;
            EXPECT_EQ(page.isTrue("typeof __vantelRelay === 'function'"), sameOrigin);
            EXPECT_EQ(page.json("sessionStorage.items['vantel.helper'] !== undefined"),
                      sameOrigin ? "true" : "false");
        }
    }
}

TEST(JavaScriptString, TheEngineReadsBackTheSameText) {
    const std::string texts[] = {
        "plain https://console.vantel.test",
        R"(quote ' double " backslash \ \' \\')",
        "line\nfeed\rreturn\ttab\u2028sep\u2029para",
        "nul\0 bell\x07 esc\x1b del\x7f c1\u0085 end"s,
        "caf\u00e9 \U0001F600 \ufffd </script> ${x} `tick`",
    };
    Page page(doorText);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(page.string("'" + javaScriptString(text) + "'"), text);
    }
    // Invalid UTF-8 becomes U+FFFD, one for each bad byte.
    EXPECT_EQ(page.string("'" + javaScriptString("a\xff\xc3(b\xed\xa0\x80") + "'"),
              "a\ufffd\ufffd(b\ufffd\ufffd\ufffd");
}

} // namespace
} // namespace vantel
