// libcurl behind the small HTTP client: one easy handle per session, verified TLS, https only.
#include "zelvio/utility/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "utility/Descriptor.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace http {
namespace {

// Sends GET, POST and PUT requests through libcurl and returns status, body text, final address
// and error code in a Response. A Session's setters only store values; perform resets the easy
// handle, applies the stored values again and blocks until the transfer ends. During that call
// libcurl calls back into appendBody, progressTrampoline and debugTrampoline, which pass data on
// to the caller's functions and keep their exceptions away from libcurl. The request counter and
// the CA bundle path are shared by all sessions of the process, the first atomic, the second under
// a mutex.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libcurl needs its global set-up before other use. Both the Session constructor and schemeAndHost
// may come first, so both call this, and call_once makes a second thread wait until the set-up is
// done.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A program the application starts holds none of the session's connections.
int closeOnExec(void*, curl_socket_t socket, curlsocktype) {
    utility::setCloseOnExec(socket);
    // Returned whether or not the flag was set, so the connection goes ahead either way.
    return CURL_SOCKOPT_OK;
}

std::atomic<std::uint64_t>& requestCounter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// Guards the string behind caBundleSetting, which takes no lock itself: whoever uses its reference
// holds this mutex meanwhile.
std::mutex& caMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& caBundleSetting() {
    // Read from the environment once, before any setter runs.
    static std::string bundle = utility::getEnvAs<std::string>("ZELVIO_CA_BUNDLE", "", Logging::getInstance().logger, false);
    return bundle;
}

// Returns a copy, so a request can go on using the path after the lock is released while another
// thread sets a new one.
std::string caBundle() {
    const std::lock_guard<std::mutex> lock(caMutex());
    return caBundleSetting();
}

// Maps libcurl's result to the client's own codes. Several results may share one code, and those
// not listed become UNKNOWN_ERROR.
ErrorCode errorCodeOf(CURLcode code) {
    switch(code) {
        case CURLE_OK:
            return ErrorCode::OK;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorCode::UNSUPPORTED_PROTOCOL;
        case CURLE_COULDNT_CONNECT:
            return ErrorCode::CONNECTION_FAILURE;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorCode::PROXY_RESOLUTION_FAILURE;
        case CURLE_COULDNT_RESOLVE_HOST:
            return ErrorCode::HOST_RESOLUTION_FAILURE;
        case CURLE_GOT_NOTHING:
            return ErrorCode::EMPTY_RESPONSE;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorCode::OPERATION_TIMEDOUT;
        case CURLE_SEND_ERROR:
            return ErrorCode::NETWORK_SEND_FAILURE;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return ErrorCode::NETWORK_RECEIVE_ERROR;
        case CURLE_SSL_CONNECT_ERROR:
            return ErrorCode::SSL_CONNECT_ERROR;
        case CURLE_SSL_CERTPROBLEM:
            return ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR;
        case CURLE_PEER_FAILED_VERIFICATION:
            return ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR;
        case CURLE_SSL_CACERT_BADFILE:
            return ErrorCode::SSL_CACERT_ERROR;
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            return ErrorCode::GENERIC_SSL_ERROR;
        // Results from progressTrampoline returning 1, whether the caller's callback asked to stop
        // or threw.
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorCode::REQUEST_CANCELLED;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorCode::TOO_MANY_REDIRECTS;
        // Results from appendBody reporting fewer bytes than it was given, as when the sink
        // returns false or throws.
        case CURLE_WRITE_ERROR:
            return ErrorCode::WRITE_FAILURE;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
            return ErrorCode::INTERNAL_ERROR;
        default:
            return ErrorCode::UNKNOWN_ERROR;
    }
}

// This and the next three types tie libcurl's objects to a scope, so they are freed on early
// returns and exceptions too, each with the free function that belongs to it.
struct CurlDeleter {
    void operator()(CURL* handle) const {
        curl_easy_cleanup(handle);
    }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        curl_slist_free_all(list);
    }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const {
        curl_mime_free(mime);
    }
};
struct UrlDeleter {
    void operator()(CURLU* url) const {
        curl_url_cleanup(url);
    }
};
// Receives text that libcurl allocates through the address of `text`. curl_free accepts null, so a
// query that failed needs no special case.
struct CurlString {
    char* text = nullptr;
    ~CurlString() {
        curl_free(text);
    }
};

// Where a body goes: the response text, or the caller's sink once the answer is a 200.
struct BodyTarget {
    // Lets appendBody ask for the status while the body is still arriving.
    CURL* curl = nullptr;
    std::string* text = nullptr;
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
};

// Called once per piece of the body, so possibly many times for one response. libcurl takes a
// return value other than the number of bytes offered as a failure and ends the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
    auto* target = static_cast<BodyTarget*>(userdata);
    const size_t bytes = size * count;
    // Two checks: the pointer, and whether the function it points at holds anything, since a
    // session without a sink still passes the address of its empty one.
    if(target->sink != nullptr && *target->sink) {
        long status = 0;
        curl_easy_getinfo(target->curl, CURLINFO_RESPONSE_CODE, &status);
        // The headers come before the body, so the status is known here. Only a 200 feeds the
        // sink; the body of a 404, for instance, goes to the response text, where the caller can
        // read the explanation without it mixing into the output.
        if(status == 200) {
            // An exception must not unwind through libcurl; it fails the transfer instead.
            try {
                return (*target->sink)(data, bytes) ? bytes : 0;
            } catch(...) {
                return 0;
            }
        }
    }
    target->text->append(data, bytes);
    return bytes;
}

// The meanings are opposite: the caller's callback returns true to go on, while libcurl wants 0 to
// go on and another value to abort.
int progressTrampoline(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    const auto* progress = static_cast<const ProgressCallback*>(userdata);
    if(progress == nullptr || !progress->callback) return 0;
    // An exception must not unwind through libcurl; a throwing callback cancels the transfer.
    try {
        return progress->callback(dlTotal, dlNow, ulTotal, ulNow, progress->userdata) ? 0 : 1;
    } catch(...) {
        return 1;
    }
}

// The headers whose values are secrets: bearer keys, basic credentials, session cookies.
bool isCredentialHeader(const std::string& name) {
    // Entries must be in lower case, because they are compared with the lowered header name.
    static const char* const names[] = {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"};
    const auto key = lowered(name);
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return key == n; });
}

struct DebugTarget {
    const DebugCallback* callback = nullptr;
};

// libcurl hands text and incoming headers a line at a time and the outgoing headers as one block;
// either way the callback gets single lines, ends stripped, credentials masked.
int debugTrampoline(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
    const auto* target = static_cast<const DebugTarget*>(userdata);
    if(target == nullptr || target->callback == nullptr || !*target->callback) return 0;
    DebugKind kind = DebugKind::Text;
    switch(type) {
        case CURLINFO_TEXT:
            kind = DebugKind::Text;
            break;
        case CURLINFO_HEADER_IN:
            kind = DebugKind::HeaderIn;
            break;
        case CURLINFO_HEADER_OUT:
            kind = DebugKind::HeaderOut;
            break;
        default:
            // Bodies and TLS records stay out of every log.
            return 0;
    }
    // An exception must not unwind through libcurl; a throwing callback only loses its line.
    try {
        const std::string block(data, size);
        std::size_t start = 0;
        // For "A: 1\r\nB: 2\r\n\r\n" this gives "A: 1" and "B: 2"; the last piece is a bare "\r",
        // empty once stripped, and is skipped. A final line without a newline runs to the end of
        // the block.
        while(start < block.size()) {
            auto end = block.find('\n', start);
            if(end == std::string::npos) end = block.size();
            std::string line = block.substr(start, end - start);
            if(!line.empty() && line.back() == '\r') line.pop_back();
            start = end + 1;
            if(line.empty()) continue;
            (*target->callback)(kind, maskedDebugLine(line));
        }
    } catch(...) {
    }
    return 0;
}

}  // namespace

// Keeps the name and replaces the whole value, so "Authorization: Bearer abc" becomes
// "Authorization: ***". A line without a colon, or with a name not on the list, comes back
// unchanged.
std::string maskedHeaderLine(const std::string& line) {
    const auto colon = line.find(':');
    if(colon == std::string::npos || !isCredentialHeader(line.substr(0, colon))) return line;
    return line.substr(0, colon) + ": ***";
}

std::string maskedDebugLine(const std::string& line) {
    // A query may carry a signature (pre-signed addresses): it shows in the request line, in a
    // Location header and in libcurl's text about redirects.
    std::string out = maskedHeaderLine(line);
    // "GET /a?sig=1 HTTP/1.1" has its '?' at 6 and the next space at 12, so the 5 characters from
    // 7 are replaced, giving "GET /a?*** HTTP/1.1". The search resumes after the '?', and as the
    // mask holds none, the loop always moves forward.
    for(auto at = out.find('?'); at != std::string::npos; at = out.find('?', at + 1)) {
        const auto end = out.find_first_of(" \t'\"", at + 1);
        const auto length = (end == std::string::npos ? out.size() : end) - (at + 1);
        if(length > 0) out.replace(at + 1, length, "***");
    }
    return out;
}

// Goes through set, so a name listed twice, in whatever case, keeps its last value.
Header::Header(std::initializer_list<std::pair<std::string, std::string>> fields) {
    for(const auto& [name, value] : fields) set(name, value);
}

// Names match without regard to case. A match replaces the value but keeps the field's place and
// first spelling, so "accept" after "Accept" still sends "Accept".
void Header::set(const std::string& name, const std::string& value) {
    const auto key = lowered(name);
    for(auto& field : fields_) {
        if(lowered(field.first) == key) {
            field.second = value;
            return;
        }
    }
    fields_.emplace_back(name, value);
}

// Empty text means either a missing field or one with an empty value; contains tells the two
// apart.
std::string Header::get(const std::string& name) const {
    const auto key = lowered(name);
    for(const auto& field : fields_) {
        if(lowered(field.first) == key) return field.second;
    }
    return {};
}

bool Header::contains(const std::string& name) const {
    const auto key = lowered(name);
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& field) { return lowered(field.first) == key; });
}

// Counts calls of perform from their start, so requests refused for their address and failed
// transfers are included.
std::uint64_t requestsStarted() {
    return requestCounter().load();
}

// Applies to requests started afterwards; one already under way has its own copy. The call
// replaces a value taken from the environment.
void setCaBundle(const std::string& path) {
    const std::lock_guard<std::mutex> lock(caMutex());
    caBundleSetting() = path;
}

// Uses libcurl's own address parser, so that the checks built on this split an address as the
// transfer does. Both parts are lowered for plain comparison, and the port is left out. An address
// that does not parse, such as one without a scheme, gives two empty strings.
std::pair<std::string, std::string> schemeAndHost(const std::string& url) {
    globalInit();
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if(!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    CurlString scheme;
    CurlString host;
    std::pair<std::string, std::string> out;
    if(curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK && scheme.text) out.first = lowered(scheme.text);
    if(curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text) out.second = lowered(host.text);
    return out;
}

// Compares exactly, so the host must already be in lower case. The IPv6 loopback is accepted with
// and without brackets.
bool isLoopbackHost(const std::string& host) {
    if(host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.a.b.c with four decimal parts.
    if(host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t start = 0;
    // The <= makes a trailing dot count: in "127.0.0.1." the last round starts at size 10 and
    // finds an empty part, which is refused. Without the dot, `start` ends one past the size and
    // the loop stops after four parts.
    while(start <= host.size()) {
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, end - start);
        // The length and digit checks come before std::stoi, which would otherwise throw on a word
        // or a very long number.
        if(part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) || std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    // Short forms such as "127.1" have too few parts and are refused.
    return parts == 4;
}

bool isAllowedUrl(const std::string& url, const std::string& trustedHttpEndpoint) {
    const auto [scheme, host] = schemeAndHost(url);
    if(host.empty()) return false;
    if(scheme == "https") return true;
    if(scheme != "http") return false;
    const auto [trustedScheme, trustedHost] = schemeAndHost(trustedHttpEndpoint);
    return trustedScheme == "http" && isLoopbackHost(trustedHost) && host == trustedHost;
}

// A session's settings, kept from one request to the next until a setter replaces them. Nothing
// here is locked and the easy handle must not be used by two threads at once, so a session serves
// one thread at a time.
struct Session::Impl {
    std::unique_ptr<CURL, CurlDeleter> handle;
    std::string url;
    Header header;
    Parameters parameters;
    std::string body;
    bool hasBody = false;
    std::vector<Part> parts;
    // Zero, here and in the stall limit below, means that perform leaves the option alone.
    std::chrono::milliseconds timeout{0};
    std::chrono::seconds stallTimeout{0};
    // Not owned: the caller keeps the object alive for as long as requests run with it.
    const ProgressCallback* progress = nullptr;
    std::function<bool(const char*, std::size_t)> sink;
    // In lower case and always a loopback host, or empty when plain http is not allowed.
    std::string httpHost;
    DebugCallback debug;

    std::string fullUrl() const {
        if(parameters.empty()) return url;
        // An address that already has a query is continued: "/a?x=1" with b set to "c d" ends as
        // "/a?x=1&b=c%20d".
        std::string out = url + (url.find('?') == std::string::npos ? "?" : "&");
        bool first = true;
        for(const auto& [name, value] : parameters) {
            char* escapedName = curl_easy_escape(handle.get(), name.c_str(), static_cast<int>(name.size()));
            char* escapedValue = curl_easy_escape(handle.get(), value.c_str(), static_cast<int>(value.size()));
            if(!first) out += "&";
            first = false;
            out += std::string(escapedName ? escapedName : "") + "=" + (escapedValue ? escapedValue : "");
            curl_free(escapedName);
            curl_free(escapedValue);
        }
        return out;
    }

    // A refused address or a failed transfer is reported in the response's error, not thrown.
    Response perform(const char* method) {
        requestCounter().fetch_add(1);
        Response response;
        CURL* curl = handle.get();
        // Clears the options of the previous request, including its pointers to locals that are
        // gone, but keeps open connections for reuse. Options must therefore be set after this
        // line, on each request.
        curl_easy_reset(curl);
        const std::string target = fullUrl();
        // Plain http only to the one loopback host the caller allowed; redirects only to https.
        const auto [scheme, host] = schemeAndHost(target);
        const bool httpAllowed = !httpHost.empty() && scheme == "http" && host == httpHost;
        if(scheme != "https" && !httpAllowed) {
            response.error = {ErrorCode::UNSUPPORTED_PROTOCOL, "only https addresses are allowed"};
            return response;
        }
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        // Holds libcurl to the scheme that passed the check above.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, httpAllowed ? "http" : "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate names the host; the option above checks its
        // chain of issuers.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &closeOnExec);
        DebugTarget debugTarget{&debug};
        if(debug) {
            // Verbose talk goes to the callback only, never to standard error.
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &debugTrampoline);
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &debugTarget);
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        }
        const std::string ca = caBundle();
        // Without a path libcurl keeps its default certificate store.
        if(!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // Limits the whole request, from connecting to the last byte. The stall limit below suits
        // long downloads better, since it ends only those that stop moving.
        if(timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        if(stallTimeout.count() > 0) {
            // Below one byte a second over the whole period counts as stalled.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout.count()));
        }
        BodyTarget bodyTarget{curl, &response.text, &sink};
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyTarget);
        if(progress != nullptr) {
            // libcurl calls the progress function only when this option is switched to 0.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &progressTrampoline);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress);
        }

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        for(const auto& [name, value] : header.fields()) {
            // libcurl reads "Name:" without a value as an order to drop that header; the form
            // "Name;" sends it empty.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if(grown == nullptr) throw std::bad_alloc();
            // An append to a non-empty list returns the same head, so reset without release would
            // free the list just extended. Releasing only after the null check leaves the old list
            // owned, and freed, when the append fails.
            headers.release();
            headers.reset(grown);
        }
        // libcurl does not copy the list, so `headers` has to live until the transfer is over; the
        // same goes for `mime` below.
        if(headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

        std::unique_ptr<curl_mime, MimeDeleter> mime;
        const std::string verb = method;
        // Parts take precedence over a body, and a GET sends neither, even if they are still set
        // from an earlier request.
        if(!parts.empty() && verb != "GET") {
            mime.reset(curl_mime_init(curl));
            for(const auto& part : parts) {
                curl_mimepart* field = curl_mime_addpart(mime.get());
                curl_mime_name(field, part.name.c_str());
                // The explicit size lets a value contain zero bytes.
                curl_mime_data(field, part.value.data(), part.value.size());
                // A part marked as a file gets the file name attribute even when the name is
                // empty.
                if(part.file || !part.fileName.empty()) curl_mime_filename(field, part.fileName.c_str());
                if(!part.contentType.empty()) curl_mime_type(field, part.contentType.c_str());
            }
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
        } else if(verb != "GET") {
            // Only the pointer is kept, so `body` must stay unchanged during the transfer. This
            // option also turns the request into a POST, which is why POST has no branch below.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        if(verb == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if(verb == "PUT") {
            // Changes just the verb; the body still travels through the POST options set above.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        }

        const CURLcode code = curl_easy_perform(curl);
        response.error.code = errorCodeOf(code);
        // Covers failed transfers only: a 404 is CURLE_OK here and shows in status_code. On
        // failure the partial text is dropped, but pieces already given to a sink cannot be taken
        // back.
        if(code != CURLE_OK) {
            response.error.message = curl_easy_strerror(code);
            response.status_code = 0;
            response.text.clear();
            return response;
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status_code = status;
        char* effective = nullptr;
        // The address after redirects. The text belongs to the handle, so it is copied into the
        // response.
        if(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
        return response;
    }
};

Session::Session() : pimpl(Pimpl<Impl>::make()) {
    globalInit();
    pimpl->handle.reset(curl_easy_init());
    if(!pimpl->handle) throw std::runtime_error("Failed to create an HTTP session");
}

Session::~Session() = default;

// Accepts any text; the address is checked when a request starts, after the parameters were added.
void Session::setUrl(const std::string& url) {
    pimpl->url = url;
}
// Replaces all fields set before instead of merging with them.
void Session::setHeader(const Header& header) {
    pimpl->header = header;
}
void Session::setParameters(const Parameters& parameters) {
    pimpl->parameters = parameters;
}
void Session::setBody(std::string body) {
    pimpl->body = std::move(body);
    pimpl->hasBody = true;
}
// A later setBody has no effect while parts are set; an empty vector brings the plain body back.
void Session::setMultipart(std::vector<Part> parts) {
    pimpl->parts = std::move(parts);
}
void Session::setTimeout(std::chrono::milliseconds timeout) {
    pimpl->timeout = timeout;
}
void Session::setStallTimeout(std::chrono::seconds timeout) {
    pimpl->stallTimeout = timeout;
}
// Keeps the pointer itself; null turns progress reports off.
void Session::setProgressCallback(const ProgressCallback* callback) {
    pimpl->progress = callback;
}
// With a sink, the text of a 200 response stays empty, as its body went to the sink. Returning
// false from the sink fails the transfer.
void Session::setOutput(std::function<bool(const char*, std::size_t)> sink) {
    pimpl->sink = std::move(sink);
}
void Session::allowHttpHost(const std::string& host) {
    const auto host_ = lowered(host);
    // A host that is not loopback is stored as empty, which also withdraws a host allowed earlier.
    // Give the bare name without a port, since perform compares it with a host that has none.
    pimpl->httpHost = isLoopbackHost(host_) ? host_ : std::string();
}
void Session::setDebugCallback(DebugCallback callback) {
    pimpl->debug = std::move(callback);
}
Response Session::Get() {
    return pimpl->perform("GET");
}
Response Session::Post() {
    return pimpl->perform("POST");
}
Response Session::Put() {
    return pimpl->perform("PUT");
}

}  // namespace http
}  // namespace zel
