#include "platform/gtk/desktop/command_line.hpp"

namespace vantel::gtk {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool help = false;
    bool version = false;
    bool options = true;
    for (const std::string& argument : arguments) {
        if (options && argument == "--") {
            options = false;
        } else if (options && argument == "--help") {
            help = true;
        } else if (options && argument == "--version") {
            version = true;
        } else if (!argument.empty() && argument.front() == '-') {
            // After "--" too: GApplication would read it as one of its own options.
            line.request = CommandLine::Request::Refuse;
            line.refused = argument;
            return line;
        } else {
            line.links.push_back(argument);
        }
    }
    if (help) {
        line.request = CommandLine::Request::Help;
    } else if (version) {
        line.request = CommandLine::Request::Version;
    }
    return line;
}

} // namespace vantel::gtk
