/*
 * Carries out one HTTP GET with libsoup under optional limits on size, time and redirects,
 * collecting the body in memory or in a temporary file. SoupTask passes resume and cancel through
 * the core to an HttpTask, which enlists with the core, sends the message and reads chunk by chunk
 * until an empty chunk marks the end. The first outcome counts: finished_ is set before the
 * completion is handed to the core, and later callbacks return early. A size or redirect limit
 * ends the task through stop; an expired timer cancels the pending call, and fail reports the
 * timeout.
 */
#include "platform/gtk/net/http_task.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vantel::gtk {

namespace {

using platform::DataCompletion;
using platform::DownloadCompletion;
using platform::Error;
using platform::Response;
using platform::TaskLimits;

constexpr gsize readSize = 64 * 1024;
// Limits the silence, not the whole length: each read starts the 60 seconds afresh, while
// deadline_ covers the total.
constexpr std::chrono::seconds stallTime{60};

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

enum class Sink { Memory, File };

// GLib gives -1 when the address names no port; then https means 443 and another scheme 80. An
// https address with :443 and one without it thus have equal ports.
int effectivePort(GUri* uri) {
    const int port = g_uri_get_port(uri);
    if (port > 0) {
        return port;
    }
    return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
}

// Scheme, host and port must all match, so a redirect from http to https on the same host counts
// as another origin. An address without a host matches nothing, not even itself.
bool sameOrigin(GUri* a, GUri* b) {
    const char* hostA = g_uri_get_host(a);
    const char* hostB = g_uri_get_host(b);
    return g_ascii_strcasecmp(g_uri_get_scheme(a), g_uri_get_scheme(b)) == 0 && hostA != nullptr &&
           hostB != nullptr && g_ascii_strcasecmp(hostA, hostB) == 0 && effectivePort(a) == effectivePort(b);
}

// A shared_ptr must own the task before it starts, because start and readNext call
// shared_from_this to keep it alive during libsoup's calls.
class HttpTask final : public SessionWork, public std::enable_shared_from_this<HttpTask> {
public:
    HttpTask(CorePtr core, std::string url, TaskLimits limits, DataCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), limits_(limits), sink_(Sink::Memory),
          dataDone_(std::move(completion)) {}
    HttpTask(CorePtr core, std::string url, std::filesystem::path folder, TaskLimits limits,
             DownloadCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), limits_(limits), sink_(Sink::File),
          folder_(std::move(folder)), downloadDone_(std::move(completion)) {}
    ~HttpTask() { discardFile(); }
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    const CorePtr& core() const { return core_; }

    void start() {
        checkHome();
        // Nothing happens on a second resume, or on a resume after a cancel.
        if (started_ || finished_) {
            return;
        }
        started_ = true;
        // If the core refuses the task, it ends as cancelled before a message or a file exists.
        if (!core_->enlist(shared_from_this())) {
            finish(cancelledError());
            return;
        }
        message_ = GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, url_.c_str()));
        if (!message_) {
            finish(Error{"The address " + url_ + " is not valid."});
            return;
        }
        if (sink_ == Sink::File) {
            if (auto error = openFile()) {
                finish(*error);
                return;
            }
        }
        cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        if (limits_.redirects == TaskLimits::Redirects::SameOrigin) {
            // The handler gets a plain pointer to the task, which the pending send keeps alive.
            // restartedSignal_ is declared after message_ and is therefore destroyed before it.
            restartedSignal_ = connectSignal(message_.get(), "restarted", onRestarted, this);
        }
        if (limits_.deadline) {
            // The deadline counts from the request and isn't renewed by reads. startedAt_ lets
            // stretchDeadline subtract the time already used.
            startedAt_ = std::chrono::steady_clock::now();
            deadline_.arm(core_->context(), *limits_.deadline);
        }
        stall_.arm(core_->context(), stallTime);
        soup_session_send_async(core_->session(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                onSent, box(shared_from_this()));
    }

    void cancel() {
        checkHome();
        stop(cancelledError());
    }
    // Lets the core end the task through SessionWork; the completion still gets the cancelled
    // error.
    void abandon() override { cancel(); }

private:
    // Everything runs on the core's home thread, as libsoup's callbacks do.
    void checkHome() const { assert(core_->home().isCurrent() && "called off the session's home thread"); }

    // Ends the task with `error` now, and stops what libsoup still does for it.
    void stop(Error error) {
        if (finished_) {
            return;
        }
        // The order matters: finish delivers this error and sets finished_, so the callback caused
        // by the cancellation finds the task done and can't report a plain cancel instead.
        finish(std::move(error));
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

    // A redirect (or an authentication retry) is about to send the message again, to its new address.
    static void onRestarted(SoupMessage* message, gpointer data) {
        auto* self = static_cast<HttpTask*>(data);
        self->checkHome();
        GUri* requested =
            g_uri_parse(self->url_.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
        // Compares with the address first requested, not with the previous hop. An authentication
        // retry keeps the address and passes; a requested address that can't be parsed counts as
        // leaving.
        const bool stays = requested != nullptr && sameOrigin(requested, soup_message_get_uri(message));
        if (requested != nullptr) {
            g_uri_unref(requested);
        }
        if (!stays) {
            try {
                self->stop(Error{"The server sent the request to another site.", Error::Kind::Redirected});
            } catch (...) {
                self->finishQuietly();
            }
        }
    }

    std::optional<Error> openFile() {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        std::string pattern = (folder_ / "download-XXXXXX.tmp").string();
        // The 4 is the length of .tmp, which follows the six X that mkostemps replaces in place;
        // afterwards pattern holds the name of the created file.
        fd_ = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd_ < 0) {
            return Error{"The download couldn't be saved in " + folder_.string() + ": " + errorText(errno) +
                             ".",
                         Error::Kind::NotSaved};
        }
        filePath_ = pattern;
        return std::nullopt;
    }

    std::optional<Error> writeChunk(const char* data, gsize size) {
        if (!writeAll(fd_, std::string_view(data, size))) {
            return Error{"The download couldn't be saved: " + errorText(errno) + ".", Error::Kind::NotSaved};
        }
        return std::nullopt;
    }

    // Closes and removes the partial file. Both fields are reset, so calling it again, as the
    // destructor does after finish, has no effect.
    void discardFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!filePath_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(filePath_, ignored);
            filePath_.clear();
        }
    }

    static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
        auto self = unbox<HttpTask>(data);
        GErrorPtr error;
        auto* stream = soup_session_send_finish(SOUP_SESSION(source), result, error.out());
        // Adopted before the finished_ test so that the early return releases the stream as well.
        auto body = GObjectPtr<GInputStream>::adopt(stream);
        self->checkHome();
        try {
            if (self->finished_) {
                return;
            }
            if (!body) {
                self->fail(error.get());
                return;
            }
            self->body_ = std::move(body);
            // An announced excess is refused before the first read; for a download, stop also
            // removes the file that is still empty.
            if (self->announcedTooLarge()) {
                self->stop(tooLargeError());
                return;
            }
            self->stretchDeadline();
            self->readNext();
        } catch (...) {
            self->finishQuietly();
        }
    }

    void readNext() {
        stall_.arm(core_->context(), stallTime);
        g_input_stream_read_bytes_async(body_.get(), readSize, G_PRIORITY_DEFAULT, cancellable_.get(), onRead,
                                        box(shared_from_this()));
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
        auto self = unbox<HttpTask>(data);
        GErrorPtr error;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
        try {
            self->received(bytes, error.get());
        } catch (...) {
            self->finishQuietly();
        }
        if (bytes != nullptr) {
            g_bytes_unref(bytes);
        }
    }

    void received(GBytes* bytes, GError* error) {
        checkHome();
        if (finished_) {
            return;
        }
        if (bytes == nullptr) {
            fail(error);
            return;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // An empty GBytes is the end of the body; errors come as null and were handled above.
        if (size == 0) {
            succeed();
            return;
        }
        received_ += size;
        // Tested before storing, so the chunk that crosses the limit is dropped. With maxBytes at
        // 100000, chunks of 65536 and 34464 bytes pass, and one byte more ends the task. This also
        // covers bodies that announced no length.
        if (limits_.maxBytes && received_ > *limits_.maxBytes) {
            stop(tooLargeError());
            return;
        }
        if (sink_ == Sink::Memory) {
            body_bytes_.append(data, size);
        } else if (auto failure = writeChunk(data, size)) {
            finish(*failure);
            return;
        }
        readNext();
    }

    std::optional<Response> response() const {
        // Before a response has arrived the status is SOUP_STATUS_NONE, so errors such as a failed
        // connection carry no response.
        const auto status = message_ ? soup_message_get_status(message_.get()) : SOUP_STATUS_NONE;
        if (status == SOUP_STATUS_NONE) {
            return std::nullopt;
        }
        return Response{static_cast<int>(status)};
    }

    static Error tooLargeError() {
        return Error{"The answer is larger than expected.", Error::Kind::TooLarge};
    }

    // The length the response announced for its body as sent, when it announced one.
    std::optional<goffset> announcedLength() const {
        SoupMessageHeaders* headers = soup_message_get_response_headers(message_.get());
        // A chunked answer, for one, announces no length.
        if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
            return std::nullopt;
        }
        // A coded body is counted after decoding, so its announced length says nothing here.
        const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
        if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) {
            return std::nullopt;
        }
        return soup_message_headers_get_content_length(headers);
    }

    bool announcedTooLarge() const {
        const auto length = announcedLength();
        // A body exactly as long as the limit passes: with maxBytes at 1000, 1000 is read and 1001
        // is refused. Without a limit or a usable length the result is false, and received does
        // the counting.
        return limits_.maxBytes && length && static_cast<std::uint64_t>(*length) > *limits_.maxBytes;
    }

    // A large body announced at a slow rate gets the time that rate needs, counted from the start.
    void stretchDeadline() {
        const auto length = announcedLength();
        // A rate of zero would divide by zero below. An expired deadline is left as it is, because
        // fail has yet to read it to report a timeout.
        if (!limits_.deadline || !limits_.slowestRate || *limits_.slowestRate == 0 || !length ||
            *length <= 0 || deadline_.expired()) {
            return;
        }
        constexpr std::uint64_t week = 7 * 24 * 3600;
        // The added second makes up for the division rounding down. At 50000 bytes a second,
        // 10000000 bytes need 200 + 1 = 201 seconds; with a deadline of 60 seconds and 3 spent,
        // the timer is set to the remaining 198. However large the announced length, the result
        // stays within a week.
        const std::chrono::seconds needed{static_cast<std::chrono::seconds::rep>(
            std::min(static_cast<std::uint64_t>(*length) / *limits_.slowestRate + 1, week))};
        // The deadline is only ever lengthened: a small body keeps the timer already running.
        if (needed <= *limits_.deadline) {
            return;
        }
        const auto spent =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_);
        // The comparison keeps the delay from becoming negative when the time is already used up.
        deadline_.arm(core_->context(), needed > spent ? needed - spent : std::chrono::seconds{0});
    }

    void fail(GError* error) {
        // stop finishes the task before it cancels, so its cancellations don't get here. The
        // timers are asked first because finish disarms both.
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            finish(stall_.expired() || deadline_.expired() ? timedOutError() : cancelledError());
            return;
        }
        finish(Error{error != nullptr && error->message != nullptr ? error->message : "The request failed."});
    }

    void succeed() {
        // The connection closed early: what arrived is not the whole body.
        const auto length = announcedLength();
        // For example, 600 bytes of an announced 1000 end as an error, and a download loses its
        // file. Chunked and coded bodies have no usable length and skip this test.
        if (length && static_cast<std::uint64_t>(*length) != received_) {
            finish(Error{"The connection closed before the whole answer arrived."});
            return;
        }
        if (sink_ == Sink::File) {
            // fd_ is cleared first so that discardFile can't close the descriptor twice. filePath_
            // is still set, so a failed close, which may report a delayed write error, removes the
            // file.
            const int fd = std::exchange(fd_, -1);
            if (::close(fd) != 0) {
                fd_ = -1;
                finish(Error{"The download couldn't be saved: " + errorText(errno) + ".",
                             Error::Kind::NotSaved});
                return;
            }
        }
        finished_ = true;
        stall_.disarm();
        deadline_.disarm();
        body_.reset();
        const auto response = this->response();
        if (sink_ == Sink::Memory) {
            // The lambda is mutable so that the body can be moved on to the completion without a
            // copy.
            core_->complete([done = std::move(dataDone_), body = std::move(body_bytes_), response]() mutable {
                if (done) {
                    done(std::move(body), response, std::nullopt);
                }
            });
            return;
        }
        // From here the file belongs to the completion; whatever it leaves behind is removed.
        core_->complete([done = std::move(downloadDone_), path = std::exchange(filePath_, {}), response] {
            try {
                if (done) {
                    done(path, response, std::nullopt);
                }
            } catch (...) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
                throw;
            }
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        });
    }

    // Callers test finished_ first, since this moves the completion out and can deliver it just
    // once. The file is gone before the completion is handed over.
    void finish(Error error) {
        finished_ = true;
        stall_.disarm();
        deadline_.disarm();
        body_.reset();
        discardFile();
        const auto response = this->response();
        if (sink_ == Sink::Memory) {
            core_->complete([done = std::move(dataDone_), response, error = std::move(error)] {
                if (done) {
                    done(std::nullopt, response, error);
                }
            });
        } else {
            core_->complete([done = std::move(downloadDone_), response, error = std::move(error)] {
                if (done) {
                    done(std::nullopt, response, error);
                }
            });
        }
    }

    // Last resort when memory runs out inside a GLib callback: end without a completion rather
    // than unwind through C code. Called in a catch block, whose failure it logs.
    void finishQuietly() noexcept {
        logCaught("URL session: a request ended without its completion");
        finished_ = true;
        stall_.disarm();
        deadline_.disarm();
        body_.reset();
        discardFile();
    }

    CorePtr core_;
    std::string url_;
    TaskLimits limits_;
    Sink sink_;
    std::filesystem::path folder_;
    DataCompletion dataDone_;
    DownloadCompletion downloadDone_;

    bool started_ = false;
    bool finished_ = false;
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GInputStream> body_;
    // Fails the task when no data arrives for a while: armed for the request and every read,
    // each of which holds the task until it completes.
    Timeout stall_{[this] {
        // Only cancels: the pending libsoup call then ends with G_IO_ERROR_CANCELLED, and fail
        // finds the timer expired and reports a timeout.
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }};
    // The whole task, however steadily data arrives; held like the stall timer.
    Timeout deadline_{[this] {
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }};
    // Set only when there is a deadline, which is also the one case in which it is read.
    std::chrono::steady_clock::time_point startedAt_;
    SignalConnection restartedSignal_;
    // Counts the bytes as read from the stream, for comparison with maxBytes and with the
    // announced length.
    std::uint64_t received_ = 0;
    Bytes body_bytes_;
    int fd_ = -1;
    std::filesystem::path filePath_;
};

class SoupTask final : public platform::Task {
public:
    explicit SoupTask(std::shared_ptr<HttpTask> state) : state_(std::move(state)) {}
    void resume() override {
        // The block shares ownership of the HttpTask, so it can still run after this SoupTask is
        // gone.
        state_->core()->run([state = state_] { state->start(); });
    }
    void cancel() override {
        state_->core()->run([state = state_] { state->cancel(); });
    }

private:
    std::shared_ptr<HttpTask> state_;
};

} // namespace

std::shared_ptr<platform::Task> makeDataTask(const CorePtr& core, const Url& url, const TaskLimits& limits,
                                             DataCompletion completion) {
    return std::make_shared<SoupTask>(
        core->bound(new HttpTask(core, url.text(), limits, std::move(completion))));
}

std::shared_ptr<platform::Task> makeDownloadTask(const CorePtr& core, const Url& url,
                                                 const std::filesystem::path& temporaryFolder,
                                                 const TaskLimits& limits, DownloadCompletion completion) {
    return std::make_shared<SoupTask>(
        core->bound(new HttpTask(core, url.text(), temporaryFolder, limits, std::move(completion))));
}

} // namespace vantel::gtk
