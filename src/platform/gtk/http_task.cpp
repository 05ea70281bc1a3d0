/*
 * Carries out one HTTP GET with libsoup, collecting the body in memory or in a temporary file, and
 * hands the outcome to the core as a call of the completion. SoupTask passes resume and cancel on
 * to an HttpTask, which sends the message and then reads in a chain: onRead calls received, which
 * stores a chunk and calls readNext until an empty chunk marks the end. The chain ends in succeed,
 * finish or finishQuietly, and finished_ makes later callbacks do nothing. Pending libsoup calls
 * hold the HttpTask, so it can outlive its SoupTask.
 */
#include "platform/gtk/http_task.hpp"

#include "base/files.hpp"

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

constexpr gsize readSize = 64 * 1024;
// Counted anew for the request and for each read, so a download of ten minutes goes through as
// long as no wait for data reaches 60 seconds.
constexpr std::chrono::seconds stallTime{60};

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

enum class Sink { Memory, File };

// A shared_ptr must own the task before it starts, because start and readNext call
// shared_from_this to keep it alive.
class HttpTask : public std::enable_shared_from_this<HttpTask> {
public:
    HttpTask(CorePtr core, std::string url, DataCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), sink_(Sink::Memory),
          dataDone_(std::move(completion)) {}
    HttpTask(CorePtr core, std::string url, std::filesystem::path folder, DownloadCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), sink_(Sink::File), folder_(std::move(folder)),
          downloadDone_(std::move(completion)) {}
    // Removes a partial file if the task dies without an ending. After succeed the path is empty,
    // and the file is left to the completion.
    ~HttpTask() { discardFile(); }
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    const CorePtr& core() const { return core_; }

    void start() {
        // A second resume does nothing, and a task cancelled before its first resume sends
        // nothing.
        if (started_ || finished_) {
            return;
        }
        started_ = true;
        message_ = GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, url_.c_str()));
        if (!message_) {
            finish(Error{"The address " + url_ + " is not valid."});
            return;
        }
        // The file is opened before the request is sent, so a folder that can't be written to
        // fails the task without network traffic.
        if (sink_ == Sink::File) {
            if (auto error = openFile()) {
                finish(*error);
                return;
            }
        }
        cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        stall_.arm(core_->context(), stallTime);
        soup_session_send_async(core_->session(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                onSent, box(shared_from_this()));
    }

    void cancel() {
        if (finished_) {
            return;
        }
        // finish must come before the cancellation: it sets finished_, so the callback that the
        // cancellation brings about returns early and the completion isn't called twice.
        // cancellable_ is still null if the task was never started.
        finish(cancelledError());
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

private:
    std::optional<Error> openFile() {
        std::error_code ignored;
        // A failure here shows up in the next step: without the folder mkostemps fails too, and
        // that error is returned.
        std::filesystem::create_directories(folder_, ignored);
        std::string pattern = (folder_ / "download-XXXXXX.tmp").string();
        // The 4 is the length of the suffix .tmp. mkostemps replaces the six X before it in place,
        // so pattern then holds the real name; O_CLOEXEC keeps the descriptor out of programs this
        // process executes.
        fd_ = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd_ < 0) {
            return Error{"The download couldn't be saved in " + folder_.string() + ": " + errorText(errno) +
                         "."};
        }
        filePath_ = pattern;
        return std::nullopt;
    }

    std::optional<Error> writeChunk(const char* data, gsize size) {
        if (!writeAll(fd_, std::string_view(data, size))) {
            return Error{"The download couldn't be saved: " + errorText(errno) + "."};
        }
        return std::nullopt;
    }

    // Closes and removes what was downloaded so far. Both fields are reset, so a further call,
    // such as the destructor's, does nothing.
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
        // Adopted before the finished_ test so that the stream is released on the early return
        // too.
        auto body = GObjectPtr<GInputStream>::adopt(stream);
        try {
            if (self->finished_) {
                return;
            }
            // A missing stream means the request itself failed. The HTTP status isn't looked at: a
            // 404 with a body is read like any other and reaches the completion through succeed,
            // with 404 in its response.
            if (!body) {
                self->fail(error.get());
                return;
            }
            self->body_ = std::move(body);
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
        if (finished_) {
            return;
        }
        if (bytes == nullptr) {
            fail(error);
            return;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // At the end of the stream GLib returns an empty GBytes, not null.
        if (size == 0) {
            succeed();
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
        // The status stays SOUP_STATUS_NONE until a response has arrived, so an earlier error,
        // such as a failed name lookup, is reported without a response.
        const auto status = message_ ? soup_message_get_status(message_.get()) : SOUP_STATUS_NONE;
        if (status == SOUP_STATUS_NONE) {
            return std::nullopt;
        }
        return Response{static_cast<int>(status)};
    }

    void fail(GError* error) {
        // cancel finishes the task before it cancels, so a cancellation that gets here has another
        // source, such as the stall timer. The timer is asked before finish disarms it.
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            finish(stall_.expired() ? timedOutError() : cancelledError());
            return;
        }
        finish(Error{error != nullptr && error->message != nullptr ? error->message : "The request failed."});
    }

    void succeed() {
        if (sink_ == Sink::File) {
            // Taken out of fd_ first so that discardFile can't close it again. filePath_ is still
            // set, so a failed close, which may report a delayed write error, also removes the
            // file.
            const int fd = std::exchange(fd_, -1);
            if (::close(fd) != 0) {
                fd_ = -1;
                finish(Error{"The download couldn't be saved: " + errorText(errno) + "."});
                return;
            }
        }
        finished_ = true;
        stall_.disarm();
        body_.reset();
        const auto response = this->response();
        if (sink_ == Sink::Memory) {
            // The lambda is mutable so that the body can be moved into the completion instead of
            // copied.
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

    // Doesn't test finished_ itself, so callers do that first: the completion is moved out here
    // and can be delivered just once.
    void finish(Error error) {
        finished_ = true;
        stall_.disarm();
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
    // than unwind through C code.
    void finishQuietly() noexcept {
        finished_ = true;
        stall_.disarm();
        body_.reset();
        discardFile();
    }

    CorePtr core_;
    std::string url_;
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
        // Cancelling makes the pending libsoup call end with G_IO_ERROR_CANCELLED, which fail then
        // reports as a timeout.
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }};
    Bytes body_bytes_;
    int fd_ = -1;
    std::filesystem::path filePath_;
};

class SoupTask final : public platform::Task {
public:
    explicit SoupTask(std::shared_ptr<HttpTask> state) : state_(std::move(state)) {}
    void resume() override {
        // The block holds the HttpTask itself, so it can still run after this SoupTask is gone.
        state_->core()->run([state = state_] { state->start(); });
    }
    void cancel() override {
        state_->core()->run([state = state_] { state->cancel(); });
    }

private:
    std::shared_ptr<HttpTask> state_;
};

} // namespace

std::shared_ptr<platform::Task> makeDataTask(const CorePtr& core, const Url& url, DataCompletion completion) {
    return std::make_shared<SoupTask>(core->bound(new HttpTask(core, url.text(), std::move(completion))));
}

std::shared_ptr<platform::Task> makeDownloadTask(const CorePtr& core, const Url& url,
                                                 const std::filesystem::path& temporaryFolder,
                                                 DownloadCompletion completion) {
    return std::make_shared<SoupTask>(
        core->bound(new HttpTask(core, url.text(), temporaryFolder, std::move(completion))));
}

} // namespace vantel::gtk
