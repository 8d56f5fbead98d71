// Services of the remote connection: the table and its dispatcher, the built-in services, the
// application's JSON and binary services, and the key presses that reach waitKey.
#include <chrono>

#include "remote_connection/RemoteConnectionImpl.hpp"
#include "visualizer/JsonAccess.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

// The two schema names differ by suffix: "keyPressed" gives "keyPressedRequest" and
// "keyPressedResponse". The schema texts stay empty, and the encoding doubles as the service type.
foxglove::ServiceWithoutId standardDefinition(const std::string& name, const std::string& encoding) {
    foxglove::ServiceWithoutId service;
    service.name = name;
    service.type = encoding;
    service.request = foxglove::ServiceRequestDefinition{encoding, name + "Request", "", ""};
    service.response = foxglove::ServiceRequestDefinition{encoding, name + "Response", "", ""};
    return service;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A call's payload comes from the client: its nesting is bounded as the server bounds its requests,
// before the value reaches a callback that may copy or write it.
nlohmann::json parseJson(const std::vector<std::uint8_t>& data) {
    return foxglove::json_access::parseClientJson(data.begin(), data.end());
}

// Compact, characters beyond ASCII written as they are.
std::string compact(const nlohmann::json& value) {
    // With the strict handler, a string that is not valid UTF-8 throws instead of being altered;
    // inside a service handler that fails the call.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Leaves the service and call ids unset; dispatchServiceRequest fills them in.
foxglove::ServiceResponse answer(const std::string& text) {
    foxglove::ServiceResponse response;
    response.data = bytesOf(text);
    return response;
}

// The connection whose service handler the calling thread runs, if any.
thread_local const RemoteConnectionImpl* handlerOwner = nullptr;

// Marks the current thread as running a handler of `owner` for the guard's lifetime, also when the
// handler throws. Restoring the previous owner, not null, keeps nested guards on one thread
// correct.
class RunningHandler {
   public:
    explicit RunningHandler(const RemoteConnectionImpl* owner) : previous_(handlerOwner) {
        handlerOwner = owner;
    }
    ~RunningHandler() {
        handlerOwner = previous_;
    }
    RunningHandler(const RunningHandler&) = delete;
    RunningHandler& operator=(const RunningHandler&) = delete;

   private:
    const RemoteConnectionImpl* previous_;
};

}  // namespace

// The mark is per thread: another thread asking while a handler runs gets false. ~RemoteConnection
// relies on this to avoid stopping the server from the very thread that stop would join.
bool RemoteConnectionImpl::inOwnServiceHandler() const {
    return handlerOwner == this;
}

// Ids and handlers are paired by position, so handlers must be given in the order of their
// definitions.
void RemoteConnectionImpl::addServices(const std::vector<foxglove::ServiceWithoutId>& definitions, std::vector<ServiceHandler> handlers) {
    const auto ids = server->addServices(definitions);
    std::lock_guard<std::mutex> lock(servicesMutex);
    for(std::size_t i = 0; i < ids.size() && i < handlers.size(); ++i) serviceHandlers[ids[i]] = std::move(handlers[i]);
}

void RemoteConnectionImpl::dispatchServiceRequest(const foxglove::ServiceResponse& request, foxglove::ConnHandle client) {
    logger::info("Received service request from client {}", server->remoteEndpointString(client));
    ServiceHandler handler;
    {
        std::lock_guard<std::mutex> lock(servicesMutex);
        const auto found = serviceHandlers.find(request.serviceId);
        // Copied so that the handler runs without the lock: it may then register further services,
        // which takes the same mutex. Changes a mutable handler makes to its by-value captures are
        // lost with the copy.
        if(found != serviceHandlers.end()) handler = found->second;
    }
    // Covers both an unknown id and an empty function stored under a known one.
    if(!handler) {
        server->sendServiceFailure(client, request.serviceId, request.callId, "Service not found");
        return;
    }
    // An exception leaving the handler becomes a call failure with its text (the server's doing).
    auto response = [&] {
        const RunningHandler running(this);
        return handler(request);
    }();
    // The client matches the reply to its call by these ids, so they come from the request
    // whatever the handler set.
    response.serviceId = request.serviceId;
    response.callId = request.callId;
    server->sendServiceResponse(client, response);
}

void RemoteConnectionImpl::exposeKeyPressedService() {
    addServices({standardDefinition("keyPressed", "json")}, {[this](foxglove::ServiceResponse request) {
                    auto body = parseJson(request.data);
                    // A missing "key" yields null here, and get then throws, which fails the call.
                    const auto key = body["key"].get<std::string>();
                    // Counts bytes, not characters: "é" takes two in UTF-8 and is refused, as are
                    // "" and "Enter".
                    if(key.size() != 1) return answer("{\"error\": \"Invalid key pressed. Expected a single character\"}");
                    // An ASCII key arrives as its code, "q" as 113, and so stays clear of -1,
                    // which stands for no key.
                    keyPressedCallback(static_cast<int>(static_cast<std::int8_t>(key[0])));
                    return answer("{\"status\": \"Received key\"}");
                }});
}

void RemoteConnectionImpl::exposeTopicGroupsService() {
    foxglove::ServiceWithoutId service;
    service.name = "topicGroups";
    service.type = "json";
    service.request = foxglove::ServiceRequestDefinition{"json", "topicGroups", "", ""};
    service.response = service.request;
    addServices({service}, {[this](foxglove::ServiceResponse) {
                    // Starts as an object so that a connection without topics answers {} and not
                    // null.
                    auto groups = nlohmann::json::object();
                    std::lock_guard<std::mutex> lock(topicsMutex);
                    for(const auto& [name, topic] : topics) groups[name] = topic->group;
                    return answer(compact(groups));
                }});
}

void RemoteConnectionImpl::exposeLibraryVersionService() {
    addServices({standardDefinition("libraryVersion", "json")}, {[](foxglove::ServiceResponse request) {
                    parseJson(request.data);
                    return answer(version());
                }});
}

// The callback runs on the server's thread, so data it shares with the application needs its own
// locking, and a slow callback delays other requests. What it throws becomes a call failure.
void RemoteConnectionImpl::registerService(const std::string& serviceName, std::function<nlohmann::json(const nlohmann::json&)> callback) {
    addServices({standardDefinition(serviceName, "json")},
                {[callback = std::move(callback)](foxglove::ServiceResponse request) { return answer(compact(callback(parseJson(request.data)))); }});
}

// Bytes pass through unparsed in both directions; checking their length and content is up to the
// callback.
void RemoteConnectionImpl::registerBinaryService(const std::string& serviceName,
                                                 std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> callback) {
    addServices({standardDefinition(serviceName, "binary")}, {[callback = std::move(callback)](foxglove::ServiceResponse request) {
                    foxglove::ServiceResponse response;
                    response.data = callback(request.data);
                    return response;
                }});
}

// One slot, no queue: "a" followed by "b" before any waitKey leaves only 98, the code of "b".
void RemoteConnectionImpl::keyPressedCallback(int key) {
    std::lock_guard<std::mutex> lock(keyMutex);
    lastKey = key;
    keyCondition.notify_all();
}

// Returns the key's code, or -1 when the delay runs out; zero or a negative delay waits without
// limit. A key pressed before the call is returned at once.
int RemoteConnectionImpl::waitKey(int delayMs) {
    std::unique_lock<std::mutex> lock(keyMutex);
    // Checked under the lock before and after each wait, so an earlier press is not missed and a
    // spurious wakeup does not end the wait.
    const auto arrived = [this] { return lastKey != -1; };
    if(delayMs <= 0) {
        keyCondition.wait(lock, arrived);
    } else {
        keyCondition.wait_for(lock, std::chrono::milliseconds(delayMs), arrived);
    }
    const int key = lastKey;
    // Consumed under the same lock: with several waiters, one gets the key and the others find -1
    // again and keep waiting.
    lastKey = -1;
    return key;
}

}  // namespace zel
