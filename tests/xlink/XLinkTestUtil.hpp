// Helpers shared by the link-layer tests: start-up, free ports, socket paths and a child peer.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/Wait.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace xlinktest {

// Polls until the condition holds; false when the time-out passes first.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds timeout = zel::test::patience()) {
    return zel::test::waitUntil(condition, timeout, std::chrono::milliseconds(1));
}

inline XLinkGlobalHandler_t& globalHandler() {
    static XLinkGlobalHandler_t handler{};
    return handler;
}

// Initializes the link layer once per process. The first ping of a new link may take as long as the
// run's deadline: a peer process that is still starting on a busy machine is not a hang.
inline void initialize() {
    static const XLinkError_t rc = XLinkInitialize(&globalHandler());
    (void)rc;
    xlinkSetConnectTimeoutForTesting(static_cast<unsigned>(zel::test::patience().count()));
}

// Ports per test process (ten each, below the ephemeral range), so that tests running side by side
// in one namespace do not collide.
inline int uniquePort(int offset = 0) {
    return 10000 + static_cast<int>(getpid() % 2000) * 10 + offset;
}

inline std::string uniqueSocketPath(const std::string& tag) {
    return "/tmp/xlink-test-" + std::to_string(getpid()) + "-" + tag + ".sock";
}

// A child process running the peer helper; it is killed and reaped when the object goes.
class ChildPeer {
   public:
    explicit ChildPeer(const std::vector<std::string>& args) {
        pid_ = fork();
        if(pid_ == 0) {
            std::vector<char*> argv;
            std::string exe = std::string(ZELVIO_BINARY_DIR) + "/tests/xlink/xlink_peer";
            argv.push_back(const_cast<char*>(exe.c_str()));
            for(const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }
    ~ChildPeer() {
        if(pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    // Exit status of the child, or -1 when it did not end within the time given.
    int wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while(std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t rc = waitpid(pid_, &status, WNOHANG);
            if(rc == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    pid_t pid() const {
        return pid_;
    }

   private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Connects as host, retrying while the server is still coming up.
inline XLinkError_t connectWithRetry(XLinkHandler_t& handler, std::chrono::milliseconds timeout = zel::test::patience()) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    XLinkError_t rc = X_LINK_ERROR;
    while(std::chrono::steady_clock::now() < end) {
        rc = XLinkConnect(&handler);
        if(rc == X_LINK_SUCCESS) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rc;
}

}  // namespace xlinktest
