// The front-end's HTTP server of a remote connection: the embedded front-end archive, and how to
// reach it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "remote_connection/FrontendServer.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Resources.hpp"

namespace zel {

// The lookup key runs from the last dot to the end, dot included: "app.min.js" is looked up as
// ".js". A dot in a folder name counts too, so "v1.2/readme" gives ".2/readme", which matches
// nothing and falls through to the default.
std::string getMimeType(const std::string& path) {
    // Built once, at the first call, and only read afterwards.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".txt", "text/plain"},
    };
    const auto dot = path.rfind('.');
    if(dot != std::string::npos) {
        const auto found = types.find(path.substr(dot));
        if(found != types.end()) return found->second;
    }
    return "application/octet-stream";
}

namespace {

void printInstructions(const std::string& host, std::uint16_t port) {
    const auto shown = host == "0.0.0.0" ? platform::getLocalIpAddress() : host;
    std::cout << "To connect to the VEK visualizer use the following:\n";
    std::cout << "If you are opening the visualizer locally, open http://localhost:" << port << " in your browser\n";
    if(port == 8082) {
        std::cout << "If you are using peripheral mode and viewing from another machine, open http://" << shown << ":" << 8082 << " in your browser\n";
        std::cout << "If you are using vekapp base image, open https://" << shown << ":" << "9000" << " in your browser" << std::endl;
    } else {
        std::cout << "If you are using peripheral mode and viewing from another machine, set the http port to 8082. Your current port setting is: " << port
                  << "\n";
        std::cout << "If you are using vekapp base image, set the http port to 8082. Your current port setting is: " << port << std::endl;
    }
}

}  // namespace

// Repeats the failed bind on a short-lived socket to learn the system's reason, which the caller
// lacks. The answer describes the moment of the probe, not that of the failure.
std::string listenFailureAdvice(const std::string& host, std::uint16_t port, const char* portName) {
    const auto otherAddress = [&](const std::string& why) {
        return fmt::format("{} ({}; pass 127.0.0.1 for this machine alone, 0.0.0.0 for every interface, or one of its own addresses)", why, host);
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton reads dotted IPv4 addresses and resolves no names, hence the translation of
    // "localhost". Any other host name, or an IPv6 address, ends here.
    if(::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1) {
        return otherAddress("not an IPv4 address of this machine");
    }
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(probe < 0) return std::strerror(errno);
    // Without SO_REUSEADDR, connections still winding down on the port could fail the probe
    // although nobody listens there.
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Linux can let two such sockets bind one port while neither listens, so a conflict may only
    // show at listen.
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(probe, 1) == 0;
    // Saved before close, which may overwrite errno.
    const int error = bound ? 0 : errno;
    ::close(probe);
    // Handled apart because another port would not help here.
    if(error == EADDRNOTAVAIL) return otherAddress(fmt::format("{}: the address is not one of this machine's", std::strerror(error)));
    const std::string reason = bound ? std::string("it was taken for a moment") : std::strerror(error);
    return fmt::format("{} (another program, or another RemoteConnection, may serve there; pass another {})", reason, portName);
}

// Needs the WebSocket server already running, since its port goes into a header. After false the
// constructor throws.
bool RemoteConnectionImpl::initHttpServer(const std::string& host, std::uint16_t port) {
    httpServer = std::make_unique<FrontendServer>(Resources::getInstance().getEmbeddedVisualizer());
    // The page asks its own server which port the WebSocket server of this connection has: one
    // started on another port than the default is reached without the user naming it.
    httpServer->addHeader("X-Zelvio-WebSocket-Port", std::to_string(server->getPort()));
    if(!httpServer->bind(host, port)) {
        logger::error("Failed to bind the http server to port {}", port);
        logger::error("The visualizer page cannot be served at {}:{}: {}", host, port, listenFailureAdvice(host, port, "http port"));
        // Leaves a null pointer, so the constructor's cleanup skips a server that never started.
        httpServer.reset();
        return false;
    }
    printInstructions(host, port);
    httpServer->start();
    return true;
}

}  // namespace zel
