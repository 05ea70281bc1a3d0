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
// Owns exactly one reference. It fits the values JavaScriptCore hands over to the caller; the
// exception read from a context stays the context's own and is kept as a plain pointer.
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// The door the relay is built for in most tests, and the kind of address it takes over; sockets to
// other addresses go to the page's own WebSocket.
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
    // The fake page is evaluated first because it creates the objects that are then changed:
    // location gets the wanted origin, and the message channel gets a native postMessage. The
    // engine keeps this pointer as the callback's user data, so a Page must stay at its address
    // while its context lives.
    explicit Page(std::string_view origin) : context_(jsc_context_new()) {
        run(embedded::fakePageJs);
        GObjectPtr<JSCValue> location(jsc_context_get_value(context_.get(), "location"));
        GObjectPtr<JSCValue> originValue(
            jsc_value_new_string_from_bytes(context_.get(), bytes(origin).get()));
        jsc_value_object_set_property(location.get(), "origin", originValue.get());

        // Takes one argument as an unconverted JSCValue and returns nothing. The null destroy
        // notifier fits a Page that the engine does not own.
        GObjectPtr<JSCValue> post(jsc_value_new_function(context_.get(), "postMessage",
                                                         reinterpret_cast<GCallback>(&Page::onPost), this,
                                                         nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
        GObjectPtr<JSCValue> channel(run("webkit.messageHandlers.vantelHelper"));
        jsc_value_object_set_property(channel.get(), "postMessage", post.get());
    }

    // Evaluates `code` as a script; an exception fails the test.
    GObjectPtr<JSCValue> run(std::string_view code) {
        // The length is passed explicitly, so the view needs no terminating NUL.
        GObjectPtr<JSCValue> result(jsc_context_evaluate(context_.get(), code.data(), gssize(code.size())));
        // The context remembers an exception until it is cleared; left there, it would be reported
        // again by the next script. Its message belongs to it, so it is read before the clear.
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception) << "\nin: " << code;
            jsc_context_clear_exception(context_.get());
        }
        return result;
    }

    // The JSON text of an expression's value ("undefined" when it has none).
    std::string json(std::string_view expression) {
        // Strings come back with their JSON quotes: an expression giving abc yields "abc" in
        // quotes. Use string() where the bare text or its exact bytes matter.
        GObjectPtr<JSCValue> value = run(expression);
        if (!value || jsc_value_is_undefined(value.get())) {
            return "undefined";
        }
        std::unique_ptr<char, GFree> text(jsc_value_to_json(value.get(), 0));
        return text ? text.get() : "undefined";
    }

    // The value of an expression that must give a string, as UTF-8.
    std::optional<std::string> string(std::string_view expression) {
        // A value of another type gives nullopt instead of its text, so a number or undefined
        // cannot pass for a string.
        GObjectPtr<JSCValue> value = run(expression);
        if (!value || !jsc_value_is_string(value.get())) {
            return std::nullopt;
        }
        // Fetched as sized bytes because the text may contain U+0000, at which a C string would
        // end.
        const std::unique_ptr<GBytes, void (*)(GBytes*)> utf8(jsc_value_to_string_as_bytes(value.get()),
                                                              g_bytes_unref);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(utf8.get(), &size));
        return std::string(data, size);
    }

    // Strict: only the boolean true has the JSON text "true"; a truthy 1 or a non-empty string
    // does not pass.
    bool isTrue(std::string_view expression) { return json(expression) == "true"; }

    // What the extension does for each answer: calls window.__vantelRelay, if there is one, with
    // three strings.
    void deliver(std::string_view id, std::string_view kind, std::string_view data) {
        // The function is looked up for each delivery and called with values, so the data is never
        // parsed as script source. Nothing queued by the page is run here.
        GObjectPtr<JSCValue> global(jsc_context_get_global_object(context_.get()));
        GObjectPtr<JSCValue> relay(jsc_value_object_get_property(global.get(), "__vantelRelay"));
        if (!relay || !jsc_value_is_function(relay.get())) {
            return;
        }
        GObjectPtr<JSCValue> arguments[] = {
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(id).get())),
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(kind).get())),
            GObjectPtr<JSCValue>(jsc_value_new_string_from_bytes(context_.get(), bytes(data).get()))};
        // Borrowed pointers in the form the call expects; the array above keeps the references
        // until the call has returned.
        JSCValue* values[] = {arguments[0].get(), arguments[1].get(), arguments[2].get()};
        GObjectPtr<JSCValue> result(jsc_value_function_callv(relay.get(), 3, values));
        // This call does not go through run, so it needs its own check, or a throwing relay would
        // be blamed on the next script.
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
    // Copies the text into a sized buffer, which lets embedded NUL bytes through and does not
    // depend on the lifetime of the view.
    static std::unique_ptr<GBytes, void (*)(GBytes*)> bytes(std::string_view text) {
        return {g_bytes_new(text.data(), text.size()), g_bytes_unref};
    }

    static void onPost(JSCValue* message, gpointer self) {
        // Called from the engine: record what a native receiver would see, throw nothing.
        std::unique_ptr<char, GFree> text(jsc_value_to_json(message, 0));
        std::optional<Json> parsed = text ? parseJson(text.get()) : std::nullopt;
        // A C++ exception must not unwind through the engine's frames that called this function.
        try {
            auto* page = static_cast<Page*>(self);
            // A message that cannot be written or parsed as JSON still leaves an entry, so a test
            // comparing posts sees it instead of missing it.
            const Json posted = parsed ? *parsed : Json("not JSON");
            page->rawPosts_.push_back(posted);
            // A batch is unpacked into posts_, so tests of content need not know how requests were
            // grouped; rawPosts_ keeps the grouping.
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

// Without data the object has no "data" member at all, which differs from one with an empty
// string: a plain close and a close with data "1000" compare unequal.
Json request(const std::string& op, const std::string& id, std::optional<std::string> data = std::nullopt) {
    Json made{{"op", op}, {"id", id}};
    if (data) {
        made["data"] = *data;
    }
    return made;
}

// A console document of the door with the relay installed.
class RelayTest : public ::testing::Test {
protected:
    // The page member is built before this body runs. The recorder turns messages into JSON, which
    // cannot show an ArrayBuffer's bytes, so a wrapper replaces them with a "bytes" list first. It
    // goes in after the relay and therefore works only if the relay looks postMessage up when it
    // posts.
    RelayTest() {
        page.run(relayScript(door(doorText)));
        // Binary data is posted as an ArrayBuffer: recorded as the list of its bytes.
        page.run("(function () { var channel = webkit.messageHandlers.vantelHelper; "
                 "var native = channel.postMessage; function plain(r) { "
                 "return r.data instanceof ArrayBuffer ? "
                 "{ op: r.op, id: r.id, bytes: Array.from(new Uint8Array(r.data)) } : r; }"
                 "channel.postMessage = function (v) { native(Array.isArray(v) ? v.map(plain) : plain(v)); };"
                 "})()");
    }

    // Opens a relayed socket under `name` with recording handlers; gives its id.
    std::string openSocket(const std::string& name) {
        // Declared with var at the top level, so later scripts find the socket under its name. No
        // answer is delivered yet, so it is still connecting.
        page.run("var " + name + " = new WebSocket('" + std::string(loopback) + "');" + name +
                 ".onopen = record('open');" + name + ".onmessage = record('message');" + name +
                 ".onerror = record('error');" + name + ".onclose = record('close');");
        // The id is a property the relay gives its own sockets; an object without a string there
        // yields an empty text, which matches no connection.
        return page.string(name + ".id").value_or("");
    }

    // Opens a socket and lets the application's "open" arrive.
    std::string openedSocket(const std::string& name) {
        const std::string id = openSocket(name);
        answer(id, "open");
        // Forgets the recorded "open", so a test starting here sees only the events it causes
        // itself.
        page.run("seen = []");
        return id;
    }

    // An answer of the application, then the tasks it queued.
    void answer(const std::string& id, const std::string& kind, const std::string& data = "") {
        // Delivers and then drains the page's task queue. Tests that need to look between the two
        // steps call page.deliver directly.
        page.deliver(id, kind, data);
        page.run("runTasks()");
    }

    Json seen() { return Json::parse(page.json("seen")); }

    Page page{doorText};
};

TEST_F(RelayTest, NumbersTheConnectionsOfAFrameAndPostsOpen) {
    const std::string first = openSocket("a");
    const std::string second = openSocket("b");

    // One to 40 lower-case letters or digits, a hyphen, then the number. The part before the
    // hyphen is shared by the sockets of one document: "k3f-1" is followed by "k3f-2".
    const std::regex connectionId("^[a-z0-9]{1,40}-[0-9]{1,9}$");
    EXPECT_TRUE(std::regex_match(first, connectionId)) << first;
    EXPECT_TRUE(std::regex_match(second, connectionId)) << second;
    const std::string who = first.substr(0, first.find('-'));
    EXPECT_EQ(first, who + "-1");
    EXPECT_EQ(second, who + "-2");

    EXPECT_EQ(page.posts(), (std::vector<Json>{openRequest(first), openRequest(second)}));
    EXPECT_EQ(page.json("a.readyState"), "0");
    EXPECT_EQ(page.string("a.url"), std::string(loopback));
    EXPECT_TRUE(page.isTrue("a instanceof WebSocket && a instanceof EventTarget"));
    EXPECT_EQ(page.json("[a.protocol, a.extensions, a.bufferedAmount, a.binaryType]"), R"(["","",0,"blob"])");
}

// The application's answers come in tasks of their own and are dispatched in them; a close,
// which the page's own calls can bring about too, always goes in a task of its own.
TEST_F(RelayTest, EventsFollowTheAnswers) {
    const std::string id = openSocket("s");

    page.deliver(id, "open", "");
    EXPECT_EQ(page.json("s.readyState"), "1");
    page.deliver(id, "message", "hello");
    page.deliver(id, "close", "4321 bye");
    // Before the queue runs, two events are recorded and the state is still open: "open" and
    // "message" were dispatched inside their deliveries, and only the close is waiting.
    EXPECT_EQ(page.json("[s.readyState, seen.length]"), "[1,2]");
    page.run("runTasks()");
    EXPECT_EQ(page.json("s.readyState"), "3");

    // Answers after the close find no connection.
    answer(id, "message", "late");
    answer(id, "open");
    EXPECT_EQ(page.json("s.readyState"), "3");

    EXPECT_EQ(seen(), Json::parse(R"([
        {"handler": "open", "type": "open"},
        {"handler": "message", "type": "message", "data": "hello"},
        {"handler": "close", "type": "close", "code": 4321, "reason": "bye", "wasClean": true}])"));
    // The open alone: a close that came from the application is not posted back to it.
    EXPECT_EQ(page.posts().size(), 1u);
}

TEST_F(RelayTest, AFailedConnectionGivesErrorThenAnAbnormalClose) {
    struct Case {
        const char* name;
        bool openedFirst;
    };
    for (const Case& c : {Case{"refused", false}, Case{"dropped", true}}) {
        SCOPED_TRACE(c.name);
        page.run("seen = []");
        const std::string id = c.openedFirst ? openedSocket("s") : openSocket("s");
        // A close with empty data means the connection failed, whether it had opened or not. The
        // page then gets an error event followed by code 1006 and wasClean false.
        answer(id, "close");
        EXPECT_EQ(seen(), Json::parse(R"([
            {"handler": "error", "type": "error"},
            {"handler": "close", "type": "close", "code": 1006, "reason": "", "wasClean": false}])"));
        EXPECT_EQ(page.json("s.readyState"), "3");
    }
    // The helper's own close without a code is clean.
    const std::string id = openedSocket("t");
    // Here the data is not empty, so no error event comes first, although 1005 itself stands for a
    // close that carried no code.
    answer(id, "close", "1005");
    EXPECT_EQ(seen(), Json::parse(R"([{"handler": "close", "type": "close", "code": 1005, "reason": "",
        "wasClean": true}])"));
}

TEST_F(RelayTest, ListenersAddUpBesideTheHandlerProperties) {
    const std::string id = openedSocket("s");
    // The same function added twice counts once, the once listener goes after its first event, and
    // the removed one never runs.
    page.run("var twice = record('twice'); s.addEventListener('message', record('first'));"
             "s.addEventListener('message', twice); s.addEventListener('message', twice);"
             "s.addEventListener('message', record('once'), { once: true });"
             "var gone = record('gone'); s.addEventListener('message', gone);"
             "s.removeEventListener('message', gone);");
    answer(id, "message", "x");
    answer(id, "message", "y");

    // The handler property was set before the listeners were added and runs first. Message x
    // reaches four recorders and y three, since "once" is used up.
    EXPECT_EQ(
        Json::parse(page.json("seen.map(function (e) { return e.handler + ' ' + e.data; })")),
        Json::parse(R"(["message x", "first x", "twice x", "once x", "message y", "first y", "twice y"])"));
    // Replacing the property replaces its handler only; null removes it.
    page.run("seen = []; s.onmessage = record('new'); s.onmessage = null; s.onclose = record('end')");
    EXPECT_TRUE(page.isTrue("s.onmessage === null && typeof s.onclose === 'function'"));
    answer(id, "message", "z");
    // With the property set to null, message z goes to the two remaining listeners only; "new" was
    // replaced before an event could reach it.
    EXPECT_EQ(Json::parse(page.json("seen.map(function (e) { return e.handler; })")),
              Json::parse(R"(["first", "twice"])"));
}

TEST_F(RelayTest, ClosePassesCodeAndReasonAndReportsAfterTheCall) {
    const std::string id = openedSocket("s");
    // The variable during captures how many events had been seen when close() returned. It must be
    // 0 with the state at 2 (closing): the close event may not run inside the page's own call.
    page.run("s.send('before'); s.close(4000, 'done'); var during = seen.length");
    EXPECT_EQ(page.json("[s.readyState, during]"), "[2,0]");
    page.run("runTasks()");
    EXPECT_EQ(page.json("s.readyState"), "3");
    // Nothing more after the close: no second close, no send.
    answer(id, "close", "1000");
    page.run("s.send('after'); s.close()");

    EXPECT_EQ(seen(), Json::parse(R"([{"handler": "close", "type": "close", "code": 4000, "reason": "done",
        "wasClean": true}])"));
    // Code and reason travel as one text with a space between them, "4000 done". The "after" send
    // and the second close leave no request.
    const std::vector<Json> expected = {openRequest(id), request("send", id, "before"),
                                        request("close", id, "4000 done")};
    EXPECT_EQ(page.posts(), expected);

    // Without a code: 1000 to the helper (no data), 1005 to the page, as the browser reports it.
    const std::string other = openedSocket("t");
    page.run("t.close(); runTasks()");
    EXPECT_EQ(page.posts().back(), request("close", other));
    EXPECT_EQ(page.json("seen[0].code"), "1005");
}

TEST_F(RelayTest, CloseChecksCodeAndReasonAsTheBrowserDoes) {
    // thrown names the expected exception. When both thrown and posted are null, the call must be
    // accepted but the posted data is not compared.
    struct Case {
        const char* arguments;
        const char* thrown; // none: accepted, with this posted data
        const char* posted;
    };
    const std::string long123(123, 'r');
    // The accepted codes are 1000 and 3000 to 4999, tested on both sides of the limits. The reason
    // is measured in UTF-8 bytes: 122 letters plus one two-byte character make 124 and fail,
    // though they are only 123 characters.
    const Case cases[] = {
        {"1000", nullptr, "1000"},
        {"3000, 'a b'", nullptr, "3000 a b"},
        {"4999", nullptr, "4999"},
        {"1001", "InvalidAccessError", nullptr},
        {"2999", "InvalidAccessError", nullptr},
        {"5000", "InvalidAccessError", nullptr},
        {"0", "InvalidAccessError", nullptr},
        {"1000, 'x'.repeat(124)", "SyntaxError", nullptr},
        // 123 bytes of UTF-8 pass, one two-byte character more does not.
        {"1000, 'x'.repeat(123)", nullptr, nullptr},
        {"1000, 'x'.repeat(122) + '\\u00e9'", "SyntaxError", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // A new socket for each case, because an accepted close uses up the previous one.
        const std::string id = openedSocket("s");
        // The script turns the outcome into a string: empty when close() returned, the exception's
        // name when it threw. The "?" shows only if no string came back at all.
        const std::string thrown = page.string("(function () { try { s.close(" + std::string(c.arguments) +
                                               "); return ''; } catch (e) { return e.name; } })()")
                                       .value_or("?");
        EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
        page.run("runTasks()");
        if (c.thrown) {
            // A rejected close must leave the socket open and post nothing, so the newest request
            // is still this socket's open.
            EXPECT_EQ(page.json("s.readyState"), "1");
            EXPECT_NE(page.posts().back().value("op", ""), "close");
        } else if (c.posted) {
            EXPECT_EQ(page.posts().back(), request("close", id, std::string(c.posted)));
        }
    }
}

TEST_F(RelayTest, ClosingBeforeTheOpenFailsTheConnection) {
    const std::string id = openSocket("s");
    // The page asked for code 1000 but no connection existed yet, so it sees an error and then
    // 1006. The application still gets the close request with "1000", so that it can give up its
    // attempt.
    page.run("s.send('never'); s.close(1000); runTasks()");
    EXPECT_EQ(Json::parse(page.json("seen.map(function (e) { return e.type + ' ' + e.code; })")),
              Json::parse(R"(["error undefined", "close 1006"])"));
    // The late open changes nothing; the held send never went.
    answer(id, "open");
    EXPECT_EQ(page.json("s.readyState"), "3");
    EXPECT_EQ(page.posts(), (std::vector<Json>{openRequest(id), request("close", id, "1000")}));
}

TEST_F(RelayTest, SendsBeforeTheOpenWaitAndCountAsBuffered) {
    const std::string id = openSocket("s");
    // Counted before the open: "ab" is 2 bytes, the second text is 2 + 3, and the array is 3,
    // which makes 10.
    page.run("s.send('ab'); s.send('\\u00e9\\u20ac'); s.send(new Uint8Array([1, 2, 3]));");
    EXPECT_EQ(page.posts(), std::vector<Json>{openRequest(id)});
    // UTF-8 bytes for texts, bytes for binary.
    EXPECT_EQ(page.json("s.bufferedAmount"), "10");
    answer(id, "open", "");
    // Posted, but counted until the application tells that they left.
    EXPECT_EQ(page.json("s.bufferedAmount"), "10");
    // The number in a "sent" answer counts messages, not bytes. Two messages account for 2 + 5
    // bytes, leaving 3; one more takes the binary's 3 away.
    answer(id, "sent", "2");
    EXPECT_EQ(page.json("s.bufferedAmount"), "3");
    answer(id, "sent", "1");
    EXPECT_EQ(page.json("s.bufferedAmount"), "0");
    const std::vector<Json> expected = {openRequest(id),
                                        request("send", id, "ab"),
                                        request("send", id, "\u00e9\u20ac"),
                                        {{"op", "binary"}, {"id", id}, {"bytes", {1, 2, 3}}}};
    EXPECT_EQ(page.posts(), expected);
}

TEST_F(RelayTest, SendsTextsWellFormedAndBinaryByteForByte) {
    const std::string id = openedSocket("s");
    // A lone surrogate, high or low, becomes U+FFFD while a proper pair stays one character; other
    // values are sent as their string form. Views send only their own window: subarray(1, 3) is
    // bytes 1 and 2, and the DataView covers 2 bytes from offset 3.
    page.run("var bytes = new Uint8Array([0, 255, 128, 7, 9]);"
             "s.send('a\\uD800b'); s.send('\\uDC00x\\uD83D\\uDE00'); s.send(42); s.send({});"
             "s.send(bytes.buffer); s.send(bytes.subarray(1, 3)); s.send(new DataView(bytes.buffer, 3, 2));"
             "bytes[1] = 1;"); // a change after the send is not sent
    const std::vector<Json> expected = {
        openRequest(id),
        request("send", id, "a\uFFFDb"),
        request("send", id, "\uFFFDx\U0001F600"),
        request("send", id, "42"),
        request("send", id, "[object Object]"),
        {{"op", "binary"}, {"id", id}, {"bytes", {0, 255, 128, 7, 9}}},
        {{"op", "binary"}, {"id", id}, {"bytes", {255, 128}}},
        {{"op", "binary"}, {"id", id}, {"bytes", {7, 9}}},
    };
    EXPECT_EQ(page.posts(), expected);
}

TEST_F(RelayTest, BinaryArrivesAsTextUntilThePageSetsBinaryType) {
    const std::string id = openedSocket("s");
    page.run("s.onmessage = function (e) { seen.push(e.data instanceof ArrayBuffer ? "
             "Array.from(new Uint8Array(e.data)) : e.data); }");
    // The message path brings binary as base64; 'AP9B' is 00 ff 41.
    page.run("atob = function () { return '\\u0000\\u00ffA'; }");
    answer(id, "binary", "AP9B");
    // An unknown type is ignored and leaves the old value, as the browser's own setter does.
    page.run("s.binaryType = 'nonsense'");
    EXPECT_EQ(page.string("s.binaryType"), "blob");
    page.run("s.binaryType = 'arraybuffer'");
    answer(id, "binary", "AP9B");
    // Binary may also come as an ArrayBuffer instead of base64; it then reaches the handler as the
    // bytes 5 and 6.
    page.run("__vantelRelay('" + id + "', 'binary', new Uint8Array([5, 6]).buffer); runTasks()");
    EXPECT_EQ(seen(), Json::parse("[\"\\u0000\\u00ffA\", [0, 255, 65], [5, 6]]"));
}

TEST_F(RelayTest, ProtocolsGoWithTheOpenAndTheHelpersChoiceIsKept) {
    page.run("var s = new WebSocket('" + std::string(loopback) + "', ['chat', 'v2.chat']);");
    const std::string id = page.string("s.id").value_or("");
    // A list of protocols travels as the open request's data, joined with a comma and a space; a
    // single string goes as it is.
    EXPECT_EQ(page.posts(), std::vector<Json>{request("open", id, "chat, v2.chat")});
    // The data of the "open" answer is the protocol that was chosen, and the socket then reports
    // it.
    answer(id, "open", "v2.chat");
    EXPECT_EQ(page.string("s.protocol"), "v2.chat");

    page.run("var one = new WebSocket('" + std::string(loopback) + "', 'solo');");
    EXPECT_EQ(page.posts().back(), request("open", page.string("one.id").value_or(""), "solo"));
    // A duplicate, a space, an empty name and a comma are each refused by the constructor. The
    // count below shows that a refused socket posts no open.
    for (const char* bad : {"['a', 'a']", "'two words'", "['']", "['a,b']"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(page.string("(function () { try { new WebSocket('" + std::string(loopback) + "', " + bad +
                              "); return ''; } catch (e) { return e.name; } })()"),
                  "SyntaxError");
    }
    EXPECT_EQ(page.posts().size(), 2u);
}

TEST_F(RelayTest, RequestsOfOneTaskArePostedTogetherAndLargeTextsAlone) {
    const std::string id = openedSocket("s");
    const std::string large(65536, 'L');
    // The two small sends wait for the end of the task, but the large text forces them out first,
    // so batching never changes the order. The close shares the final post with "c".
    page.run("s.send('a'); s.send('b'); s.send('" + large + "'); s.send('c'); s.close();");
    auto with = [&](const std::string& data) { return request("send", id, data); };
    // The open of its own task alone; then what came before the large text, the large text
    // alone, and the rest at the end of the task.
    EXPECT_EQ(page.rawPosts(),
              (std::vector<Json>{openRequest(id), Json::array({with("a"), with("b")}), with(large),
                                 Json::array({with("c"), request("close", id)})}));
}

// Large texts go as well-formed texts, which the extension encodes, and the helper's come as
// their UTF-8 bytes; the page sees the same texts, sizes and events as with small ones.
TEST_F(RelayTest, LargeTextsGoAsTextsComeAsBytesAndArriveExactlyAsTheyWere) {
    const std::string id = openedSocket("s");
    // The second text pairs a two-byte character with a lone surrogate, so its size in characters,
    // in bytes and after repair all differ.
    page.run("var ascii = 'a'.repeat(70000); var other = '\\u00e9\\uD800'.repeat(40000);"
             "s.send(ascii); s.send(other); s.send('small');");
    std::string wellFormed;
    for (int i = 0; i < 40000; ++i) {
        // The lone surrogate is expected as U+FFFD, 3 bytes in UTF-8. Each round adds 5 bytes,
        // 200000 in all; with the 70000 letters and the 5 of "small" that gives the 270005 checked
        // below.
        wellFormed += "\u00e9\uFFFD";
    }
    EXPECT_EQ(page.posts(),
              (std::vector<Json>{openRequest(id), request("send", id, std::string(70000, 'a')),
                                 request("send", id, wellFormed), request("send", id, "small")}));
    // Counted in bytes, as they went.
    EXPECT_EQ(page.json("s.bufferedAmount"), "270005");
    // Acknowledges the two large messages, which leaves the 5 bytes of "small".
    answer(id, "sent", "2");
    EXPECT_EQ(page.json("s.bufferedAmount"), "5");

    // The helper's large texts come as a Uint8Array; a leading U+FEFF and U+0000 stay.
    page.run("s.onmessage = function (e) { seen.push(e.data); };"
             "__vantelRelay('" +
             id +
             "', 'message', new TextEncoder().encode('\\uFEFFnul \\u0000 \\u00e9'));"
             "runTasks()");
    EXPECT_EQ(seen(), Json::parse(R"(["\ufeffnul \u0000 \u00e9"])"));
}

TEST_F(RelayTest, ALongBurstGoesInPostsOfSixtyFour) {
    openedSocket("s");
    // All the sends happen in one task: 150 requests fill two posts of 64, and the remaining 22 go
    // at its end.
    page.run("for (let i = 0; i < 150; i++) s.send(String(i));");
    std::vector<std::size_t> sizes;
    std::vector<std::string> texts;
    for (const Json& post : page.rawPosts()) {
        // The open went alone as a single object, so looking at lists only leaves it out of the
        // count.
        if (post.is_array()) {
            sizes.push_back(post.size());
            for (const Json& request : post) {
                texts.push_back(request.value("data", ""));
            }
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 22}));
    ASSERT_EQ(texts.size(), 150u);
    // The numbers sent must come back in sequence across the borders of the posts, not only within
    // one.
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
    page.run("runTasks()");
    // The document's one real socket must be untouched: still connecting, with no events.
    EXPECT_EQ(page.json("s.readyState"), "0");
    EXPECT_EQ(page.json("seen"), "[]");
}

TEST_F(RelayTest, OnlyTheFirstCopyInstallsItself) {
    page.run("var firstRelay = __vantelRelay");
    // Runs the same script a second time in the same document, as if it had been injected twice.
    page.run(relayScript(door(doorText)));

    EXPECT_TRUE(page.isTrue("__vantelRelay === firstRelay"));
    const std::string id = openSocket("s");
    // Numbering starts at 1 and only one open is posted, so a second copy neither shares nor
    // repeats the work of the first.
    EXPECT_EQ(id.substr(id.find('-')), "-1");
    EXPECT_EQ(page.posts(), std::vector<Json>{openRequest(id)});
    page.run("new WebSocket('wss://elsewhere.test/')");
    // One call means the address passed through a single wrapper on its way to the page's own
    // class.
    EXPECT_EQ(page.json("PageWebSocket.calls.length"), "1");
}

TEST_F(RelayTest, OtherAddressesUseThePageWebSocketWithTheirProtocols) {
    // Near misses of the relayed address: another host name, another scheme, an address that
    // merely begins with the same digits, a host name with the loopback address as its prefix, and
    // an upper-case scheme. Each must fall through with its text unchanged.
    for (const char* url : {"ws://localhost:8123/", "wss://127.0.0.1:8123/", "ws://127.0.0.10:8123/",
                            "ws://127.0.0.1.example.test:80/", "WS://127.0.0.1:8123/"}) {
        SCOPED_TRACE(url);
        page.run(std::string("var other = new WebSocket('") + url + "', ['chat']);");
        EXPECT_TRUE(page.isTrue("other instanceof PageWebSocket"));
        // pop() takes the recorded call away, so each round checks its own.
        EXPECT_EQ(Json::parse(page.json("PageWebSocket.calls.pop()")),
                  (Json{{"url", url}, {"protocols", Json::array({"chat"})}}));
    }
    EXPECT_TRUE(page.posts().empty());
}

TEST_F(RelayTest, SetsTheWebSocketConstants) {
    EXPECT_EQ(page.json("[WebSocket.CONNECTING, WebSocket.OPEN, WebSocket.CLOSING, WebSocket.CLOSED]"),
              "[0,1,2,3]");
    // The constants must be readable from an instance as well as from the constructor, since page
    // code uses both forms.
    page.run("var s = new WebSocket('" + std::string(loopback) + "')");
    EXPECT_EQ(page.json("[s.CONNECTING, s.OPEN, s.CLOSING, s.CLOSED]"), "[0,1,2,3]");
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
        // Both signs of installation must be missing: the replaced constructor and the answer
        // function.
        EXPECT_TRUE(page.isTrue("WebSocket === PageWebSocket && window.__vantelRelay === undefined"));
        // The hand-over makes the same origin check, so port and token are not stored in a
        // document of another origin.
        page.run(handOverScript(door(c.door), "8123", "token"));
        EXPECT_EQ(page.json("sessionStorage.items"), "{}");
    }
}

TEST(Delivery, DataReachesThePageUnchanged) {
    struct Case {
        const char* name;
        // Sized strings on both sides, because the control-character case contains a NUL.
        std::string data;
        std::string received;
    };
    // Collects what could break a script literal or an inline script: both quotes, backslashes,
    // line ends, the two Unicode line separators and a closing script tag.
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
    page.deliver(id, "open", "");
    page.run("runTasks()");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One socket serves the whole table. Each message is popped from seen when it is compared,
        // so a missing event cannot be hidden by an earlier one.
        page.deliver(id, "message", c.data);
        page.run("runTasks()");
        // Read through string(), which compares exact bytes; JSON text would show the control
        // characters in escaped form.
        EXPECT_EQ(page.string("seen.pop().data"), c.received);
    }
}

TEST(Delivery, OpenAndCloseDriveTheRelayAndNeedNoRelay) {
    Page page(doorText);
    page.run(relayScript(door(doorText)));
    page.run("var s = new WebSocket('" + std::string(loopback) + "');");
    const std::string id = page.string("s.id").value_or("");

    page.deliver(id, "open", "");
    page.run("runTasks()");
    EXPECT_EQ(page.json("s.readyState"), "1");
    page.deliver(id, "close", "");
    page.run("runTasks()");
    EXPECT_EQ(page.json("s.readyState"), "3");

    // A document without the relay (a sign-in page, say) runs it without effect or error.
    Page other("https://login.identity.example");
    // No expectation is needed: deliver returns early without a relay, and a thrown exception
    // would be recorded as a failure.
    other.deliver(id, "message", "x");
}

TEST(HandOverScript, StoresPortAndTokenAsJson) {
    Page page(doorText);
    page.run(handOverScript(door(doorText), "8123", "abc_DEF-9"));
    // Both members are JSON strings, the port included, and the order of the keys is part of the
    // comparison.
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"8123","token":"abc_DEF-9"})");

    // A later hand-over replaces the pair.
    page.run(handOverScript(door(doorText), "9000", "second"));
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"9000","token":"second"})");

    // Quotes and backslashes stay inside their literals.
    page.run(handOverScript(door(doorText), "1'", "\\"));
    // The token is a single backslash. It passes through the script literal and is then written by
    // JSON as two, which is what the raw string shows.
    EXPECT_EQ(page.string("sessionStorage.items['vantel.helper']"), R"({"port":"1'","token":"\\"})");
}

TEST(HandOverScript, SwallowsStorageFailures) {
    Page page(doorText);
    // A setItem that throws imitates a browser with storage turned off. run reports an uncaught
    // exception as a failure, so reaching the end quietly is the whole check.
    page.run("sessionStorage = { setItem: function () { throw new Error('storage is off'); } }");
    page.run(handOverScript(door(doorText), "8123", "token"));

    Page withoutStorage(doorText);
    // Here the object itself is missing, so even reading its setItem throws; the script has to
    // catch that too.
    withoutStorage.run("sessionStorage = undefined");
    withoutStorage.run(handOverScript(door(doorText), "8123", "token"));
}

// A door from the settings file whose host carries quotes and script: the text is only ever
// compared with the document's origin, never run.
TEST(ScriptInjection, HostileDoorHostsRunNoCode) {
    // Each host tries another way out of a quoted literal: ending the call, joining an expression
    // with plus signs, and starting a new statement. Success would set pwned.
    const char* doors[] = {
        "https://x');pwned=(1);('",
        "https://x'+(pwned=1)+'",
        "https://x';pwned=1;'",
    };
    for (const char* text : doors) {
        SCOPED_TRACE(text);
        const Url hostile = door(text);
        const std::string origin = bareOrigin(hostile);
        // The origin must carry the hostile text unchanged. If parsing had altered or refused it,
        // the checks below would pass without testing the escaping.
        ASSERT_EQ(origin, text);

        // In the console's own document, and in one whose origin is that very text.
        for (const std::string& documentOrigin : {std::string(doorText), origin}) {
            Page page(documentOrigin);
            page.run(relayScript(hostile));
            page.run(handOverScript(hostile, "8123", "token"));
            page.deliver("a-1", "message", "x");
            // typeof does not throw for a name that was never declared. The result is itself a
            // string, hence the quotes within the JSON text.
            EXPECT_EQ(page.json("typeof pwned"), R"("undefined")");

            // In the document whose origin is the hostile text, both scripts must take effect.
            // That proves the escaped literal still equals the original, not merely that it does
            // no harm.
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
        // Wraps the escaped text in single quotes and lets the engine evaluate it, so the escapes
        // are judged by a real parser instead of by their spelling.
        EXPECT_EQ(page.string("'" + javaScriptString(text) + "'"), text);
    }
    // Invalid UTF-8 becomes U+FFFD, one for each bad byte.
    EXPECT_EQ(page.string("'" + javaScriptString("a\xff\xc3(b\xed\xa0\x80") + "'"),
              "a\ufffd\ufffd(b\ufffd\ufffd\ufffd");
}

} // namespace
} // namespace vantel
