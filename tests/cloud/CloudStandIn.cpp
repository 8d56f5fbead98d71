// The cloud stand-in over cpp-httplib.
#include "cloud/CloudStandIn.hpp"

#include <httplib.h>

#include <stdexcept>

#include "nnarchive/HubStandIn.hpp"
#include "support/Wait.hpp"

namespace zel {
namespace test {

// SSLServer reports an unreadable certificate or key only through is_valid(), so the check comes
// before serve() binds a port and starts the thread.
CloudStandIn::CloudStandIn(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(), certificate.key.c_str())) {
    if(!server_->is_valid()) throw std::runtime_error("the cloud stand-in cannot load its certificate");
    serve();
}

CloudStandIn::CloudStandIn() : server_(std::make_unique<httplib::Server>()), plain_(true) {
    serve();
}

void CloudStandIn::serve() {
    // One handler serves all three methods and runs on the server's worker threads. It reaches the
    // shared state through record() and next(), which lock mutex_ themselves, so it must not hold
    // that lock when calling them.
    const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
        const auto original = request.headers.find("X-Stand-In-Content-Type");
        CloudRequest seen{request.method, request.path, request.target, {request.headers.begin(), request.headers.end()}, request.body,
                          original != request.headers.end() ? original->second : request.get_header_value("Content-Type"), std::chrono::steady_clock::now()};
        // The recorded copy gets its real Content-Type back, so a test sees the headers as the
        // client sent them. Without a set-aside type this erase does nothing.
        seen.headers.erase("X-Stand-In-Content-Type");
        if(original != request.headers.end()) {
            seen.headers.erase("Content-Type");
            seen.headers.emplace("Content-Type", original->second);
        }
        // Recording comes before the delay, so a test can count a request whose answer is still
        // held back.
        record(std::move(seen));
        const CloudAnswer chosen = next(request.path);
        if(chosen.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait releases mutex_, so other requests are still recorded meanwhile. The
            // predicate handles spurious wake-ups and a stop set before the wait began.
            stopping_.wait_for(lock, chosen.delay, [this] { return stopped_; });
        }
        response.status = chosen.status;
        response.set_content(chosen.body, chosen.contentType.c_str());
    };
    // A multipart form is kept as the bytes sent: its content type is set aside before the body is
    // read, so that the server does not take the form apart itself.
    server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        if(request.is_multipart_form_data()) {
            // The server owns the request object; only the handler's view of it is const.
            auto& headers = const_cast<httplib::Headers&>(request.headers);
            const std::string type = request.get_header_value("Content-Type");
            headers.erase("Content-Type");
            headers.emplace("Content-Type", "application/octet-stream");
            headers.emplace("X-Stand-In-Content-Type", type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get(".*", answer);
    server_->Post(".*", answer);
    server_->Put(".*", answer);
    // Binding here, before the thread starts, means port_ is known and fixed once the constructor
    // returns. The system picks a free port.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if(port_ <= 0) throw std::runtime_error("the cloud stand-in cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the loop would never end.
    if(!waitUntil([this] { return server_->is_running(); })) throw std::runtime_error("the cloud stand-in does not start");
}

CloudStandIn::~CloudStandIn() {
    {
        // Setting the flag under the lock keeps a handler that has just tested it from missing the
        // notification. Delayed handlers must be woken before the join, because the listening
        // thread finishes only after its workers do.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    if(thread_.joinable()) thread_.join();
}

std::string CloudStandIn::base() const {
    return plain_ ? "http://127.0.0.1:" + std::to_string(port_) : "https://localhost:" + std::to_string(port_);
}

void CloudStandIn::script(const std::string& path, std::vector<CloudAnswer> answers, CloudAnswer fallback) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The whole entry is replaced, leftover answers included. With answers {201} and the default
    // fallback, the first request gets 201 and later ones 200.
    scripts_[path] = {{answers.begin(), answers.end()}, std::move(fallback)};
}

CloudAnswer CloudStandIn::next(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = scripts_.find(path);
    // An unscripted path gets a 404 and is still recorded, so a stray request shows up in
    // requests().
    if(it == scripts_.end()) return {404, "", "text/plain"};
    if(it->second.answers.empty()) return it->second.fallback;
    CloudAnswer answer = it->second.answers.front();
    it->second.answers.pop_front();
    return answer;
}

void CloudStandIn::record(CloudRequest request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<CloudRequest> CloudStandIn::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<CloudRequest> CloudStandIn::requests(const std::string& path) const {
    std::vector<CloudRequest> out;
    // requests() hands back a copy made under the lock, so its elements can be moved out without
    // touching the record.
    for(auto& request : requests()) {
        if(request.path == path) out.push_back(std::move(request));
    }
    return out;
}

std::size_t CloudStandIn::count(const std::string& path) const {
    return requests(path).size();
}

void CloudStandIn::clearRequests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

}  // namespace test
}  // namespace zel
