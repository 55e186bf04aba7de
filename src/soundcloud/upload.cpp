/*
 * Sends one audio file with its descriptive fields to the service and returns the parsed answer.
 * upload_track checks the token before it touches the file, reads the file into memory, derives
 * the part's name and content type from the path, and posts everything as multipart form data.
 * Each stage that fails throws CommandError with its own prefix, so the text tells how far the
 * upload came. Nothing is retried here and no state outlives a call.
 */
#include "soundcloud/upload.hpp"

#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"
#include "soundcloud/tokens.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane_lib::soundcloud {

using corvane_shell::CommandError;
namespace {

using corvane_shell::Json;

using platform::os_error_text;

// The whole file, or CommandError "read file failed: {}" (a FIFO or a device is refused, never
// waited on).
std::string read_whole_file(const std::string& path) {
    auto opened = platform::open_regular_file(path);
    if (auto* no = std::get_if<platform::OpenRefusal>(&opened)) throw CommandError("read file failed: " + no->text);
    const platform::Fd fd = std::move(std::get<platform::Fd>(opened));
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read before any byte arrived is no failure; the same read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CommandError("read file failed: " + os_error_text(errno));
        if (n == 0) break;
        // A read may return fewer bytes than asked for, so only n bytes are added, and only a
        // result of 0 ends the loop.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

std::string upload_file_name(std::string_view path) {
    // Trailing separators and "." components name nothing of their own; ".." or a bare root
    // leaves no name at all.
    for (;;) {
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
        auto cut = path.find_last_of("/\\");
        std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
        // Drops a trailing "." component and looks again: "a/b/./" becomes "a/b/." and then "a/b",
        // which gives "b". For "/." the path shrinks to nothing and the default name is used. A
        // lone "." has no separator to cut at and goes straight to the default.
        if (last == "." && cut != std::string_view::npos) {
            path = path.substr(0, cut);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return "track.wav";
        return std::string(last);
    }
}

std::string_view upload_content_type(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // Only the text after the last dot counts, so "mix.final.mp3" gives "mp3". A name whose only
    // dot comes first, such as ".mp3", has no extension and gets the default type.
    std::string_view ext = (dot == std::string_view::npos || dot == 0) ? std::string_view{} : file_name.substr(dot + 1);
    if (ext == "aif" || ext == "aiff" || ext == "aifc") return "audio/aiff";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "flac") return "audio/flac";
    return "audio/wav";
}

Json upload_track(const std::string& endpoint, const UploadRequest& request, std::chrono::milliseconds limit) {
    std::fprintf(stderr, "[soundcloud] upload: file_path=%s\n", request.file_path.c_str());
    std::fflush(stderr);

    // The token goes into a header line as it is: anything but a token's own characters could
    // add headers of its own.
    if (!holds_only_token_characters(request.access_token))
        throw CommandError("upload refused: the access token holds characters that a token may not hold");

    struct stat info {};
    // Asked first so that a path that cannot be looked up gets its own text; problems with opening
    // or reading come from read_whole_file.
    if (stat(request.file_path.c_str(), &info) != 0) throw CommandError("file not found: " + request.file_path);
    std::string bytes = read_whole_file(request.file_path);

    std::string file_name = upload_file_name(request.file_path);
    using platform::MultipartPart;
    // These three parts are sent even when the title or the sharing value is empty. Only the file
    // part carries a file name and a content type, and the bytes are moved because they may be
    // large.
    std::vector<MultipartPart> parts = {
        {"track[title]", request.title, std::nullopt, std::nullopt},
        {"track[sharing]", request.sharing, std::nullopt, std::nullopt},
        {"track[asset_data]", std::move(bytes), file_name, std::string(upload_content_type(file_name))},
    };
    if (!request.genre.empty()) parts.push_back({"track[genre]", request.genre, std::nullopt, std::nullopt});
    if (!request.description.empty())
        parts.push_back({"track[description]", request.description, std::nullopt, std::nullopt});
    if (!request.tags.empty()) parts.push_back({"track[tag_list]", request.tags, std::nullopt, std::nullopt});

    platform::HttpRequest http;
    http.url = endpoint;
    http.body = platform::MultipartBody{std::move(parts)};
    http.headers = {"Authorization: OAuth " + request.access_token};
    http.limit = limit;
    auto result = platform::send(http);
    using platform::HttpFailure;
    if (auto* f = std::get_if<HttpFailure>(&result)) {
        // Each step throws, so the std::get below is reached only when an answer exists.
        switch (f->step) {
            case HttpFailure::Step::client_build:
                throw CommandError("client build failed: " + f->text);
            case HttpFailure::Step::mime:
                throw CommandError("mime failed: " + f->text);
            case HttpFailure::Step::transfer:
                throw CommandError("upload failed: " + f->text);
        }
    }
    const auto& answer = std::get<platform::HttpAnswer>(result);
    if (answer.status < 200 || answer.status > 299)
        throw CommandError("upload failed (" + platform::status_text(answer.status) +
                           "): " + platform::utf8_lossy(answer.body));
    // A 2xx answer with an empty or non-JSON body also throws. This error therefore does not show
    // that the service turned the track down, and a blind retry could publish it twice.
    try {
        return Json::parse(answer.body);
    } catch (const Json::parse_error& e) {
        throw CommandError(std::string("parse response failed: ") + e.what());
    }
}

}  // namespace corvane_lib::soundcloud
