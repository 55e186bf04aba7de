/*
 * Performs an HTTP request over a libcurl handle made for that call, and turns a status code into
 * text. The request is checked for line breaks, then given its options, body and header list, and
 * performed, while callbacks feed multipart data out and take received bytes in. The callbacks
 * work through raw pointers to state owned by the sending function, so that state and the caller's
 * part data must last until the transfer returns.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace corvane_lib::platform {
namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    std::string body;
    bool started = false;
    bool stopped = false;  // the sink asked to stop
};

// libcurl's write callback: returning 0 for a chunk that holds bytes ends the transfer with
// CURLE_WRITE_ERROR. An empty std::function tests false, and the bytes then gather in body.
size_t take_body(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    if (!*t->sink) {
        t->body.append(data, n);
        return n;
    }
    // Later chunks pass -1, since the length is looked up for the first one only. The started flag
    // also tells send that the sink has been called.
    curl_off_t announced = -1;
    if (!t->started) curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    t->started = true;
    if (!(*t->sink)(std::string_view(data, n), static_cast<long long>(announced))) {
        t->stopped = true;
        return 0;  // the library ends the transfer with a write error
    }
    return n;
}

// Streams one part's bytes from the caller's buffer (which outlives the transfer), so a whole
// file is not copied a second time.
struct PartReader {
    const std::string* data;
    std::size_t at = 0;
};

// Copies the smaller of the room offered and the bytes left: with 10 bytes of data and at 8 it
// gives 2, and the next call gives 0, which libcurl takes as the end of the part.
size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    std::size_t n = std::min(size * count, r->data->size() - r->at);
    r->data->copy(buffer, n, r->at);
    r->at += n;
    return n;
}

// Lets libcurl rewind a part when it has to send the body again. Only absolute offsets from 0 up
// to and including the size are taken, which keeps at within the data, so the subtraction in
// read_part cannot wrap.
int seek_part(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->data->size())
        return CURL_SEEKFUNC_FAIL;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

HttpFailure build_failure(std::string text) { return HttpFailure{HttpFailure::Step::client_build, std::move(text)}; }

bool holds_line_break(std::string_view line) { return line.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::variant<HttpAnswer, HttpFailure> send(const HttpRequest& request, const BodySink& sink) {
    // The library's global set-up has to come before the first handle; call_once makes concurrent
    // first calls wait for it.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // A line break inside a header would start a header of its own on the wire.
    for (const auto& h : request.headers)
        if (holds_line_break(h)) return build_failure("a request header holds a line break");

    // Declared before mime and list, so those are freed first and the handle last on each way out.
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return build_failure("could not create an HTTP handle");
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    Transfer transfer{c, &sink, {}, false, false};

    CURLcode rc = CURLE_OK;
    // The first failing option stays in rc and the later ones are skipped, so one check after the
    // last option covers them all.
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "https,http");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    // When unset, libcurl's own connect limit applies, still inside the whole limit above.
    if (request.connect_limit) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit->count()));
    // With this on, a 404 makes curl_easy_perform fail, and the caller gets an HttpFailure instead
    // of an answer with status 404.
    if (request.fail_on_error_status) set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_WRITEFUNCTION, take_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (rc != CURLE_OK) return build_failure(curl_easy_strerror(rc));

    std::vector<std::string> headers = request.headers;
    headers.push_back("Expect:");  // no pause before the body
    std::unique_ptr<curl_mime, CurlFree> mime;
    std::vector<PartReader> readers;
    if (const auto* form = std::get_if<FormBody>(&request.body)) {
        const std::string encoded = form_body(form->fields);
        // The size goes first because CURLOPT_COPYPOSTFIELDS copies that many bytes; the copy lets
        // encoded go at the end of this block.
        if (curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded.size())) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, encoded.c_str()) != CURLE_OK)
            return build_failure("could not set the request body");
        headers.insert(headers.begin(), "Content-Type: application/x-www-form-urlencoded");
    } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
        // No Content-Type line is added for this body: libcurl writes one with the boundary it
        // chose.
        mime.reset(curl_mime_init(c));
        if (!mime) return build_failure("could not create a multipart body");
        readers.reserve(multipart->parts.size());  // never reallocated: the library holds pointers into it
        for (const auto& p : multipart->parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            readers.push_back(PartReader{&p.data});
            if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
                curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), read_part, seek_part, nullptr,
                                  &readers.back()) != CURLE_OK)
                return build_failure("could not build the multipart body");
            if (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK)
                return build_failure("could not set the file name");
            if (p.content_type) {
                CURLcode type_rc = curl_mime_type(part, p.content_type->c_str());
                if (type_rc != CURLE_OK) return HttpFailure{HttpFailure::Step::mime, curl_easy_strerror(type_rc)};
            }
        }
        if (curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get()) != CURLE_OK)
            return build_failure("could not set the multipart body");
    }

    std::unique_ptr<curl_slist, CurlFree> list;
    for (const auto& h : headers) {
        // Appending to a null list makes the head; later appends return that same head. It is
        // released before the reset, which would otherwise free the list it is about to hold. If
        // the append fails, list still owns the earlier lines.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) return build_failure("out of memory");
        (void)list.release();
        list.reset(next);
    }
    if (curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) != CURLE_OK)
        return build_failure("could not set the request headers");

    rc = curl_easy_perform(c);
    // A stop asked for by the sink also shows as CURLE_WRITE_ERROR; the stopped flag tells the two
    // apart, and the status is still read. The buffer is empty when libcurl gave no detail, and
    // the general text for the code is used then.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped))
        return HttpFailure{HttpFailure::Step::transfer, error[0] ? error : curl_easy_strerror(rc)};
    HttpAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    // No chunk arrived, so the sink gets its one empty call here; its result is ignored because
    // nothing is left to stop.
    if (sink && !transfer.started) {
        curl_off_t announced = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        sink(std::string_view(), static_cast<long long>(announced));
    }
    answer.body = std::move(transfer.body);
    return answer;
}

std::string status_text(long status) {
    // Built on the first call and shared afterwards; being const, it can be read by several
    // threads at once.
    static const std::map<long, const char*> kReasons = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = kReasons.find(status);
    return std::to_string(status) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

}  // namespace corvane_lib::platform
