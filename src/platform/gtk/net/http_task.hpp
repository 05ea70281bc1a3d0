/*
 * Declares the makers of the two HTTP task kinds, which take the session core they run on, the
 * limits to keep to and the completion that gets the result.
 */
#pragma once

#include "platform/gtk/net/session_core.hpp"
#include "platform/net.hpp"

#include <filesystem>
#include <memory>

namespace vantel::gtk {

// Data and download tasks of a session (see soup_session.hpp for what they promise).
std::shared_ptr<platform::Task> makeDataTask(const CorePtr& core, const Url& url,
                                             const platform::TaskLimits& limits,
                                             platform::DataCompletion completion);
// Unlike a data task it needs a folder, as its result is a file.
std::shared_ptr<platform::Task> makeDownloadTask(const CorePtr& core, const Url& url,
                                                 const std::filesystem::path& temporaryFolder,
                                                 const platform::TaskLimits& limits,
                                                 platform::DownloadCompletion completion);

} // namespace vantel::gtk
