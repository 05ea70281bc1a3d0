#pragma once

#include <string>
#include <vector>

namespace vantel::gtk {

// What the process was asked on its command line. The application takes links as arguments and
// knows two options; GApplication's own options are never passed on.
struct CommandLine {
    enum class Request { Run, Help, Version, Refuse };

    Request request = Request::Run;
    // The arguments to open, in order (Run).
    std::vector<std::string> links;
    // The first argument that is no known option (Refuse).
    std::string refused;
};

// `arguments` without the program's own path. "--" ends the options; every other argument that
// begins with "-" is an option.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

} // namespace vantel::gtk
