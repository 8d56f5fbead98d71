// zelvio-emulator: one emulated camera per process.
//   zelvio-emulator [--tcp IP:PORT] [--shm PATH] [--control PATH] [--description FILE]
//                   [--unbooted] [--discovery] [--print-description]
// Without --tcp and --shm it listens on TCP 127.0.0.1:11490.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/ControlServer.hpp"
#include "core/Emulator.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "zelvio-emulator: %s\nusage: zelvio-emulator [--tcp IP:PORT] [--shm PATH] [--control PATH] [--description FILE] "
                 "[--unbooted] [--discovery] [--print-description]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zel::emulator;
    Options options;
    std::string controlPath;
    std::string descriptionPath;
    for(int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if(a == "--tcp") {
            options.tcpAddress = value();
        } else if(a == "--shm") {
            options.shmPath = value();
        } else if(a == "--control") {
            controlPath = value();
        } else if(a == "--description") {
            descriptionPath = value();
        } else if(a == "--unbooted") {
            options.unbooted = true;
        } else if(a == "--discovery") {
            options.discovery = true;
        } else if(a == "--print-description") {
            std::printf("%s\n", defaultDescriptionJson().dump(2).c_str());
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if(options.tcpAddress.empty() && options.shmPath.empty()) options.tcpAddress = "127.0.0.1:11490";
#ifdef ZELVIO_EMULATOR_NODES
    options.runnerFactory = makeNodePipelineRunner;
#endif

    nlohmann::json overrides;
    if(!descriptionPath.empty()) {
        std::ifstream file(descriptionPath);
        if(!file) return usage("cannot read the description file");
        try {
            overrides = nlohmann::json::parse(file);
        } catch(const std::exception& e) {
            return usage(e.what());
        }
    }
    std::unique_ptr<Emulator> emulator;
    try {
        emulator = std::make_unique<Emulator>(loadDescription(overrides), options);
    } catch(const std::exception& e) {
        return usage(e.what());
    }

    // The shared-memory server takes its socket path from the environment of this process.
    if(!options.shmPath.empty()) setenv("XLINK_SHDMEM_SOCKET", options.shmPath.c_str(), 1);
    static XLinkGlobalHandler_t handler{};
    if(XLinkInitialize(&handler) != X_LINK_SUCCESS) {
        std::fprintf(stderr, "zelvio-emulator: link layer start-up failed\n");
        return 3;
    }

    std::unique_ptr<ControlServer> control;
    if(!controlPath.empty()) {
        try {
            control = std::make_unique<ControlServer>(controlPath, [&emulator](const nlohmann::json& request) {
                auto reply = emulator->control(request);
                if(request.value("cmd", "") == "quit") {
                    // Links and stream threads may be blocked inside the link layer; the process
                    // ends right after the reply has gone out.
                    std::thread([] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        std::fflush(stderr);
                        _exit(0);
                    }).detach();
                }
                return reply;
            });
        } catch(const std::exception& e) {
            std::fprintf(stderr, "zelvio-emulator: %s\n", e.what());
            return 4;
        }
    }
    emulator->run();
    std::fflush(stderr);
    _exit(0);
}
