/*
 * Sorts the arguments into options and links in one pass, and separately overwrites link tails in
 * the process's own argument strings. The two share no state, but whatever is parsed must be
 * copied before the overwrite.
 */
#include "platform/gtk/desktop/command_line.hpp"

#include <cstring>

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
            // A refusal ends the pass at once, so it wins over a --help or --version met earlier.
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

void hideLinkQueries(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (argument == nullptr || argument[0] == '-' || std::strstr(argument, "://") == nullptr) {
            continue;
        }
        if (char* rest = std::strpbrk(argument, "?#"); rest != nullptr) {
            std::memset(rest, 0, std::strlen(rest));
        }
    }
}

} // namespace vantel::gtk
