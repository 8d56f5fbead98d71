// Test support: a private network namespace per test and the small device process.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace conntest {

// Each test gets a network namespace of its own with only loopback up, so that the fixed discovery
// and link ports of several tests running side by side never meet. Must run before any thread starts.
inline bool isolateNetwork() {
    if(unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if(s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// The device process of connection_device.cpp; killed and reaped when the object goes.
class Device {
   public:
    Device(const std::string& transport, const std::string& address, const std::string& deviceId, int links = 1) {
        int fds[2];
        if(pipe(fds) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            const std::string exe = std::string(ZELVIO_BINARY_DIR) + "/tests/connection/connection_device";
            const std::string n = std::to_string(links);
            execl(exe.c_str(), exe.c_str(), transport.c_str(), address.c_str(), deviceId.c_str(), n.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char line[16] = {};
        ready_ = read(fds[0], line, 5) == 5 && std::string(line, 5) == "ready";
        close(fds[0]);
    }
    ~Device() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const {
        return ready_;
    }

   private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace conntest
