// The emulator's control channel: a Unix-domain socket where each line is one JSON request and
// gets one JSON line back.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace zel {
namespace emulator {

class ControlServer {
   public:
    using Handler = std::function<nlohmann::json(const nlohmann::json&)>;

    /// Binds and listens at `path` (an existing socket file there is replaced); throws
    /// std::runtime_error when it cannot.
    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

   private:
    // One connected client; its thread closes `fd` and sets `done` under `clientsMutex_` when it ends.
    struct Client {
        int fd;
        bool done = false;
        std::thread thread;
    };

    void acceptLoop();
    void serveClient(Client& client);

    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex clientsMutex_;
    std::list<Client> clients_;
};

}  // namespace emulator
}  // namespace zel
