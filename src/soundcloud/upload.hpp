#pragma once
// Publishing one audio file: the whole file and its descriptive fields as one multipart POST
// to the tracks endpoint, authorised by the page's access token.
#include "shell/json.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

inline constexpr std::chrono::milliseconds kUploadLimit = std::chrono::seconds(300);

struct UploadRequest {
    std::string access_token;
    std::string file_path;
    std::string title, genre, description, sharing, tags;  ///< genre, description, tags sent when not empty
};

/// The file part's name: the last "/" or "\\" component of `path`, "track.wav" when there is
/// none (the path ends in a separator, "..", or is empty).
std::string upload_file_name(std::string_view path);
/// The content type by the file name's extension, lower case only: aif/aiff/aifc "audio/aiff",
/// mp3 "audio/mpeg", flac "audio/flac", anything else "audio/wav".
std::string_view upload_content_type(std::string_view file_name);

/// Writes "[soundcloud] upload: file_path={}" to standard error, then uploads and returns the
/// service's JSON answer unchanged. Throws CommandError with the upload's failure texts.
corvane_shell::Json upload_track(const std::string& endpoint, const UploadRequest& request,
                                 std::chrono::milliseconds limit = kUploadLimit);

}  // namespace corvane_lib::soundcloud
