// A stand-in for the cloud services on loopback HTTPS (certificate made by openssl for the run): it
// records every request and answers each path with what the test scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zel {
namespace test {

struct TestCertificate;

struct CloudAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    /// The answer leaves after this much time.
    std::chrono::milliseconds delay{0};
};

struct CloudRequest {
    std::string method;
    std::string path;
    /// The request target as sent, query included.
    std::string target;
    std::multimap<std::string, std::string> headers;
    /// The body as it arrived, multipart forms included (read them with an independent parser).
    std::string body;
    /// The Content-Type header as sent.
    std::string contentType;
    /// When the request arrived, on the steady clock.
    std::chrono::steady_clock::time_point at;
};

class CloudStandIn {
   public:
    explicit CloudStandIn(const TestCertificate& certificate);
    /// Plain http on 127.0.0.1, for clients that allow plain http to a loopback base.
    CloudStandIn();
    ~CloudStandIn();
    CloudStandIn(const CloudStandIn&) = delete;
    CloudStandIn& operator=(const CloudStandIn&) = delete;

    /// "https://localhost:<port>", or "http://127.0.0.1:<port>" when plain.
    std::string base() const;

    /// Every method on `path` answers with the scripted answers in order, then with `fallback`.
    void script(const std::string& path, std::vector<CloudAnswer> answers, CloudAnswer fallback = {});

    std::vector<CloudRequest> requests() const;
    std::vector<CloudRequest> requests(const std::string& path) const;
    std::size_t count(const std::string& path) const;
    /// Forgets the requests recorded so far (a long fuzz run would keep them all).
    void clearRequests();

   private:
    void serve();
    CloudAnswer next(const std::string& path);
    void record(CloudRequest request);

    struct Script {
        std::deque<CloudAnswer> answers;
        CloudAnswer fallback;
    };
    std::unique_ptr<httplib::Server> server_;
    bool plain_ = false;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<CloudRequest> requests_;
    // Ends the scripted delays early when the stand-in goes.
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace test
}  // namespace zel
