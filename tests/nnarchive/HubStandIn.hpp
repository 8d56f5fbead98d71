// A stand-in model hub on loopback HTTPS (certificate made by openssl for the run): health check,
// download-link query (parameters in order and headers recorded), model details and files, each
// answer steered by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace zel {
namespace test {

struct HubAnswer {
    int status = 200;
    std::string body;
    /// The answer leaves after this much time.
    std::chrono::milliseconds delay{0};
};

struct HubRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::multimap<std::string, std::string> headers;
};

/// A throw-away certificate authority and a server key for "localhost" and 127.0.0.1, in `folder`.
struct TestCertificate {
    explicit TestCertificate(const std::filesystem::path& folder);
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class HubStandIn {
   public:
    explicit HubStandIn(const TestCertificate& certificate);
    ~HubStandIn();
    HubStandIn(const HubStandIn&) = delete;
    HubStandIn& operator=(const HubStandIn&) = delete;

    /// "https://localhost:<port>".
    std::string base() const;
    std::string healthEndpoint() const;
    std::string downloadEndpoint() const;
    /// The address of a served file.
    std::string fileUrl(const std::string& name) const;

    void setHealth(HubAnswer answer);
    void setDownloadLinks(HubAnswer answer);
    void setDetails(HubAnswer answer);
    /// Served at /files/<name>; `chunkDelay` between 64 KiB chunks serves it slowly. With `cutAfter`
    /// below the size, the answer announces the whole size and the connection ends after that many bytes.
    /// With `stallAfter` below the size, the answer stops after that many bytes until the stand-in goes.
    void serveFile(const std::string& name,
                   std::string bytes,
                   std::chrono::milliseconds chunkDelay = std::chrono::milliseconds(0),
                   std::size_t cutAfter = static_cast<std::size_t>(-1),
                   std::size_t stallAfter = static_cast<std::size_t>(-1));

    std::vector<HubRequest> requests() const;
    std::size_t count(const std::string& pathPrefix) const;

   private:
    struct File {
        std::string bytes;
        std::chrono::milliseconds chunkDelay{0};
        std::size_t cutAfter = static_cast<std::size_t>(-1);
        std::size_t stallAfter = static_cast<std::size_t>(-1);
    };
    void record(HubRequest request);

    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    // Ends the stalls when the stand-in goes.
    std::condition_variable stopping_;
    bool stopped_ = false;
    HubAnswer health_;
    HubAnswer downloadLinks_;
    HubAnswer details_;
    std::map<std::string, std::shared_ptr<const File>> files_;
    std::vector<HubRequest> requests_;
    std::thread thread_;
};

}  // namespace test
}  // namespace zel
