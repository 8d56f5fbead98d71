// What the hub requests and model downloads share: headers, answer tests, error texts, file names
// of links, and the progress reporters that print a download's progress on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "zelvio/utility/HttpClient.hpp"

namespace zel {

/// Prints the progress of one download; must outlive the requests that use its callback.
class CprCallback {
   public:
    virtual ~CprCallback() = default;
    /// Download total, downloaded, upload total, uploaded, user data.
    virtual void cprCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal, std::int64_t uploadNow, std::intptr_t userdata) = 0;
    /// A callback that reports to this object and never cancels.
    virtual std::unique_ptr<http::ProgressCallback> getCprProgressCallback();

    /// The label shown for the download.
    std::string modelName;
};

/// A one-line bar redrawn in place; shows the first transfer only.
class PrettyCprCallback : public CprCallback {
   public:
    void cprCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal, std::int64_t uploadNow, std::intptr_t userdata) override;
    bool finished = false;
};

/// One compact JSON line at most every 100 ms, at once when the total changes, and a last line
/// when destroyed.
class JsonCprCallback : public CprCallback {
   public:
    ~JsonCprCallback() override;
    void cprCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal, std::int64_t uploadNow, std::intptr_t userdata) override;
    std::int64_t lastDownloadTotal = 0;
    std::int64_t lastDownloadNow = 0;
    std::chrono::steady_clock::time_point lastPrintTime = std::chrono::steady_clock::time_point::min();
};

class NoneCprCallback : public CprCallback {
   public:
    void cprCallback(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) override {}
};

/// "pretty", "json" or "none"; std::runtime_error "Invalid format: {format}" otherwise.
std::unique_ptr<CprCallback> getCprCallback(const std::string& format, const std::string& name);

/// The download endpoint without trailing "/" and "/download", then "/" and the id.
std::string getModelDetailsEndpoint(const std::string& modelId);
/// "Content-Type: application/json", and "Authorization: Bearer {key}" when there is a key.
http::Header makeHubHeaders(const std::string& apiKey);
/// Not 200, or a JSON body without "hash" and "download_links" (a body that is no JSON throws the
/// JSON library's parse error).
bool checkIsErrorHub(const http::Response& response);
bool checkIsErrorModelDownload(const http::Response& response);
/// Four lines: what failed, the status, "CPR error code: {code}" and the body.
std::string generateErrorMessageHub(const http::Response& response);
std::string generateErrorMessageModelDownload(const http::Response& response);
/// The text after the last "/" of the address cut before its first "?"; nothing is decoded.
std::string getFilenameFromUrl(const std::string& url);

}  // namespace zel
