#pragma once

#include <functional>
#include <glib.h>
#include <vector>

namespace vantel::gtk {

// Turns SIGTERM, SIGINT and SIGHUP (logout, shutdown, kill, Ctrl+C) into a call of `onSignal`
// on the main loop, where the application can end in order, for as long as the object lives.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::function<void()> onSignal_;
    std::vector<guint> sources_;
};

} // namespace vantel::gtk
