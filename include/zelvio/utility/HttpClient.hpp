// A small HTTP client over libcurl: ordered headers and query parameters, a body or a multipart
// form, a time-out, an abortable progress callback. TLS is always verified, and only https is
// spoken, except plain http to one loopback host the caller names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/utility/Pimpl.hpp"

namespace zel {
namespace http {

/// Why a transfer failed; 0 when it completed (whatever its HTTP status).
enum class ErrorCode : std::int32_t {
    OK = 0,
    CONNECTION_FAILURE = 1,
    EMPTY_RESPONSE = 2,
    HOST_RESOLUTION_FAILURE = 3,
    INTERNAL_ERROR = 4,
    NETWORK_RECEIVE_ERROR = 5,
    NETWORK_SEND_FAILURE = 6,
    OPERATION_TIMEDOUT = 7,
    PROXY_RESOLUTION_FAILURE = 8,
    SSL_CONNECT_ERROR = 9,
    SSL_LOCAL_CERTIFICATE_ERROR = 10,
    SSL_REMOTE_CERTIFICATE_ERROR = 11,
    SSL_CACERT_ERROR = 12,
    GENERIC_SSL_ERROR = 13,
    UNSUPPORTED_PROTOCOL = 14,
    REQUEST_CANCELLED = 15,
    TOO_MANY_REDIRECTS = 16,
    WRITE_FAILURE = 17,
    UNKNOWN_ERROR = 1000,
};

struct Error {
    ErrorCode code = ErrorCode::OK;
    /// libcurl's description; never holds request headers.
    std::string message;
};

/// Header fields in the order given; names compare without regard to letter case.
class Header {
   public:
    Header() = default;
    Header(std::initializer_list<std::pair<std::string, std::string>> fields);
    /// Replaces a field of the same name, else appends.
    void set(const std::string& name, const std::string& value);
    /// Empty when missing.
    std::string get(const std::string& name) const;
    bool contains(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const {
        return fields_;
    }

   private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// Query parameters in the order given; names and values are escaped when the URL is built.
using Parameters = std::vector<std::pair<std::string, std::string>>;

/// One part of a multipart form: a text value, or file content with a file name.
struct Part {
    std::string name;
    std::string value;
    std::string fileName;
    std::string contentType;
    /// Sent as a file part even when `fileName` is empty (filename="").
    bool file = false;
};

struct Response {
    /// 0 when the transfer failed.
    long status_code = 0;
    std::string text;
    Error error;
    /// The final URL after redirects.
    std::string url;
};

/// Called with the download total, downloaded, upload total, uploaded and the user data; returning
/// false cancels the transfer (REQUEST_CANCELLED).
struct ProgressCallback {
    using Function = std::function<bool(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t)>;
    ProgressCallback() = default;
    explicit ProgressCallback(Function function, std::intptr_t userdata = 0) : callback(std::move(function)), userdata(userdata) {}
    Function callback;
    std::intptr_t userdata = 0;
};

/// What a debug callback is handed: libcurl's informational text, or one header line sent or received.
enum class DebugKind : std::int32_t { Text, HeaderIn, HeaderOut };

/// Called on the transfer's thread, one line at a time without its line end, masked as
/// `maskedDebugLine` says; bodies and TLS data are never passed on.
using DebugCallback = std::function<void(DebugKind, const std::string&)>;

/// `line` with the value of a credential header (Authorization, Proxy-Authorization, Cookie,
/// Set-Cookie, X-Api-Key) replaced by "***"; other lines unchanged.
std::string maskedHeaderLine(const std::string& line);
/// `maskedHeaderLine`, and every query ("?" up to a blank or quote) replaced by "***".
std::string maskedDebugLine(const std::string& line);

/// One request at a time, on the calling thread.
class Session {
   public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setUrl(const std::string& url);
    void setHeader(const Header& header);
    void setParameters(const Parameters& parameters);
    void setBody(std::string body);
    void setMultipart(std::vector<Part> parts);
    /// Zero means no limit.
    void setTimeout(std::chrono::milliseconds timeout);
    /// Ends the transfer (OPERATION_TIMEDOUT) once nothing has arrived for this long, however long
    /// it has run before; zero means no limit.
    void setStallTimeout(std::chrono::seconds timeout);
    /// The callback must outlive the requests of this session.
    void setProgressCallback(const ProgressCallback* callback);
    /// The body of a 200 answer goes to `sink` as it arrives instead of into the response text (other
    /// answers keep their body as text); a sink returning false ends the transfer (WRITE_FAILURE).
    void setOutput(std::function<bool(const char*, std::size_t)> sink);
    /// Allows plain http to this loopback host ("localhost", 127.x.x.x or ::1) only; others are ignored.
    void allowHttpHost(const std::string& host);
    /// Follows the transfer's protocol talk line by line (see `DebugCallback`); empty turns it off.
    void setDebugCallback(DebugCallback callback);

    Response Get();
    Response Post();
    Response Put();

   private:
    struct Impl;
    Pimpl<Impl> pimpl;
};

/// The CA bundle every later request verifies servers with; empty restores the system store.
/// ZELVIO_CA_BUNDLE in the environment sets it for processes that do not call this.
void setCaBundle(const std::string& path);

/// How many requests this process has started through the client (refused addresses included).
std::uint64_t requestsStarted();

/// Lower-case scheme and host of `url` ("" for each part it lacks or when it does not parse).
std::pair<std::string, std::string> schemeAndHost(const std::string& url);
/// "localhost", an address in 127.0.0.0/8, or ::1.
bool isLoopbackHost(const std::string& host);
/// https, or http to a loopback host equal to the host of `trustedHttpEndpoint` when that is an
/// http address itself.
bool isAllowedUrl(const std::string& url, const std::string& trustedHttpEndpoint);

}  // namespace http
}  // namespace zel
