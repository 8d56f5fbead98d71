// The stand-in hub over cpp-httplib.
#include "nnarchive/HubStandIn.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Wait.hpp"

namespace zel {
namespace test {
namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

// The query of the raw request target, in the order sent.
std::vector<std::pair<std::string, std::string>> orderedQuery(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto question = target.find('?');
    if(question == std::string::npos) return out;
    const std::string query = target.substr(question + 1);
    std::size_t start = 0;
    while(start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string field = query.substr(start, end - start);
        const auto equals = field.find('=');
        if(!field.empty()) {
            out.emplace_back(httplib::detail::decode_url(field.substr(0, equals), true),
                             equals == std::string::npos ? "" : httplib::detail::decode_url(field.substr(equals + 1), true));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

TestCertificate::TestCertificate(const std::filesystem::path& folder) : certificate(folder / "hub-cert.pem"), key(folder / "hub-key.pem") {
    std::filesystem::create_directories(folder);
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " + quoted(key)
        + " -out " + quoted(certificate) + " 2>/dev/null");
}

HubStandIn::HubStandIn(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(), certificate.key.c_str())) {
    if(!server_->is_valid()) throw std::runtime_error("the stand-in hub cannot load its certificate");
    const auto answer = [this](const HubAnswer HubStandIn::*which) {
        return [this, which](const httplib::Request& request, httplib::Response& response) {
            HubAnswer chosen;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                chosen = this->*which;
            }
            record({request.path, orderedQuery(request.target), {request.headers.begin(), request.headers.end()}});
            if(chosen.delay.count() > 0) std::this_thread::sleep_for(chosen.delay);
            response.status = chosen.status;
            response.set_content(chosen.body, "application/json");
        };
    };
    server_->Get("/models/api/v1/health/", answer(&HubStandIn::health_));
    server_->Get("/models/api/v1/models/download", answer(&HubStandIn::downloadLinks_));
    server_->Get(R"(/models/api/v1/models/([^/]+))", answer(&HubStandIn::details_));
    server_->Get(R"(/files/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        record({request.path, orderedQuery(request.target), {request.headers.begin(), request.headers.end()}});
        std::shared_ptr<const File> file;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = files_.find(request.matches[1]);
            if(it != files_.end()) file = it->second;
        }
        if(!file) {
            response.status = 404;
            return;
        }
        // cpp-httplib takes a provider of length 0 for one of unknown length and would call it forever.
        if(file->bytes.empty()) {
            response.set_content("", "application/octet-stream");
            return;
        }
        response.set_content_provider(file->bytes.size(), "application/octet-stream", [this, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if(file->chunkDelay.count() > 0) std::this_thread::sleep_for(file->chunkDelay);
            if(offset >= file->stallAfter) {
                std::unique_lock<std::mutex> lock(mutex_);
                stopping_.wait(lock, [this] { return stopped_; });
                return false;
            }
            // Returning false ends the connection short of the announced length.
            if(offset >= file->cutAfter) return false;
            sink.write(file->bytes.data() + offset, std::min({length, ChunkSize, file->cutAfter - offset, file->stallAfter - offset}));
            return true;
        });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if(port_ <= 0) throw std::runtime_error("the stand-in hub cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the loop would never end.
    if(!waitUntil([this] { return server_->is_running(); })) throw std::runtime_error("the stand-in hub does not start");
}

HubStandIn::~HubStandIn() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    if(thread_.joinable()) thread_.join();
}

std::string HubStandIn::base() const {
    return "https://localhost:" + std::to_string(port_);
}
std::string HubStandIn::healthEndpoint() const {
    return base() + "/models/api/v1/health/";
}
std::string HubStandIn::downloadEndpoint() const {
    return base() + "/models/api/v1/models/download";
}
std::string HubStandIn::fileUrl(const std::string& name) const {
    return base() + "/files/" + name;
}

void HubStandIn::setHealth(HubAnswer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    health_ = std::move(answer);
}
void HubStandIn::setDownloadLinks(HubAnswer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    downloadLinks_ = std::move(answer);
}
void HubStandIn::setDetails(HubAnswer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    details_ = std::move(answer);
}
void HubStandIn::serveFile(const std::string& name, std::string bytes, std::chrono::milliseconds chunkDelay, std::size_t cutAfter, std::size_t stallAfter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = std::make_shared<const File>(File{std::move(bytes), chunkDelay, cutAfter, stallAfter});
}

void HubStandIn::record(HubRequest request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<HubRequest> HubStandIn::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HubStandIn::count(const std::string& pathPrefix) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for(const auto& request : requests_) n += request.path.rfind(pathPrefix, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace test
}  // namespace zel
