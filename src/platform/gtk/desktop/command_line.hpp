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

// Blanks the query and fragment of every link among `argv[1..argc)`, in place, once the
// arguments have been copied: the process's command line (/proc/PID/cmdline, which ps and the
// journal's _CMDLINE field show) keeps only scheme, host and path. The strings keep their
// length; the blanked bytes become NULs.
void hideLinkQueries(int argc, char** argv);

} // namespace vantel::gtk
