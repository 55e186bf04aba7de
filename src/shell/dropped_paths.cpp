/*
 * Splits the list at newlines, trims trailing carriage returns and spaces, and keeps the lines
 * GLib can turn into a local path.
 */
#include "shell/dropped_paths.hpp"

#include <glib.h>

namespace corvane_shell {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while (pos < uri_list.size()) {
        std::size_t end = uri_list.find('\n', pos);
        // The last line may lack its newline; pos then lands past the end and the loop stops.
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(pos, end - pos));
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
        if (!path) continue;
        paths.emplace_back(path);
        g_free(path);
    }
    return paths;
}

}  // namespace corvane_shell
