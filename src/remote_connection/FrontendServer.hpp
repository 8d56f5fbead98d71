// The front-end's HTTP server: the files of the embedded front-end archive, answered from one
// event loop so that idle or slow connections cost a descriptor and a small buffer, never a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "zelvio/utility/TarXzAccessor.hpp"

namespace zel {

/// Answers GET and HEAD from the "index/" folder of an archive ("index.html" for the root), 404
/// "File not found" for a name the archive does not hold. Every connection must deliver a request
/// head within `headerTimeout` of opening or of its previous answer and drain an answer within
/// `writeTimeout`; past `maxConnections` the longest-waiting idle connection is closed to make room.
class FrontendServer {
   public:
    struct Limits {
        std::size_t maxConnections = 512;
        std::size_t maxHeaderBytes = 16 * 1024;
        std::chrono::milliseconds headerTimeout{5000};
        std::chrono::milliseconds writeTimeout{10000};
    };

    explicit FrontendServer(const TarXzAccessor& archive);
    FrontendServer(const TarXzAccessor& archive, Limits limits);
    ~FrontendServer();
    FrontendServer(const FrontendServer&) = delete;
    FrontendServer& operator=(const FrontendServer&) = delete;

    /// Sends the header line "`name`: `value`" with every answer; called before start.
    void addHeader(const std::string& name, const std::string& value);
    /// Binds and listens on `host`:`port` (0 picks a free port); false when the address is taken or
    /// invalid.
    bool bind(const std::string& host, std::uint16_t port);
    /// The port bound, 0 before bind.
    std::uint16_t port() const;
    /// Serves on a thread of its own until stop or destruction.
    void start();
    /// Closes every connection and the listening socket; returns once the loop has ended.
    void stop();

    struct Impl;

   private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace zel
