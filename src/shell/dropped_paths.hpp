#pragma once
// Native paths from a dropped "text/uri-list".
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell {

/// The local file paths of the list's `file:` URIs, in order; comments ("#") and other schemes
/// are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace corvane_shell
