// Client processes and log capture for the visualizer server tests.
#include "VisualizerFixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace zel::test::vis {

// Reads until end of file before pclose, so a command with much output can't stall on a full pipe.
// A non-zero status fails the test, yet the output gathered so far is still returned.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

// The text travels through a scratch file, not the command line, so quotes or dollar signs in it
// never meet the shell.
std::string pythonSortedDump(const std::string& text) {
    const ScratchDir scratch("vis_json");
    const std::string path = scratch.write("text.json", text);
    return runCommand("/usr/bin/python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
                      "sort_keys=True, separators=(',', ':'), ensure_ascii=False))\" '" + path + "'");
}

// The paths build on each other in member declaration order: scratch, dir, cert, key. Reordering
// the members would read dir before it is set.
TestCertificate::TestCertificate()
    : dir(scratch.path().string()), cert(dir + "/cert.pem"), key(dir + "/key.pem") {
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert
               + "' -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null");
}

foxglove::LogCallback LogCapture::callback() {
    // The handler holds its own reference to the state, so a line logged after the LogCapture is
    // gone still has somewhere to go.
    auto shared = state;
    return [shared](foxglove::WebSocketLogLevel level, const char* text) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->lines.emplace_back(level, text);
        }
        shared->changed.notify_all();
    };
}

bool LogCapture::contains(const std::string& fragment) const {
    return count(fragment) > 0;
}

// Counts lines, not occurrences: a line holding the fragment twice adds 1.
std::size_t LogCapture::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::size_t n = 0;
    for(const auto& [level, line] : state->lines) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

// Lines already captured are checked before any waiting, so a message logged earlier returns true
// at once.
bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] {
        for(const auto& [level, line] : state->lines) {
            if(line.find(fragment) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<std::pair<foxglove::WebSocketLogLevel, std::string>> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lines;
}

ClientProcess::ClientProcess(const std::vector<std::string>& argv) {
    // Process-wide: writing to a child that has exited then makes write return an error in send
    // instead of killing the test program.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of this and later children; a stray copy of
    // the stdin writer would hide end of file. dup2 clears the flag on the child's two standard
    // descriptors.
    if(pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for(const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if(pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, readLoop would never see end of file and joining it
    // would hang.
    close(out[1]);
    stdinFd = in[1];
    stdoutFd = out[0];
    reader = std::thread(&ClientProcess::readLoop, this);
}

ClientProcess::~ClientProcess() {
    if(pid > 0) {
        // finish sets pid to -1, so a process already reaped is not signalled again under a reused
        // number.
        kill(pid, SIGKILL);
        finish();
    }
    if(reader.joinable()) reader.join();
    if(stdoutFd >= 0) close(stdoutFd);
}

void ClientProcess::readLoop() {
    std::string pending;
    char buffer[65536];
    for(;;) {
        const ssize_t n = read(stdoutFd, buffer, sizeof buffer);
        if(n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline = 0;
        // One read may carry several lines or part of one: after `{"a":1}\n{"b` one event is
        // stored and `{"b` waits for the next read.
        while((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            auto event = nlohmann::json::parse(line, nullptr, false);
            if(event.is_discarded()) event = {{"event", "unparsed"}, {"line", line}};
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(std::move(event));
            }
            changed.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    changed.notify_all();
}

void ClientProcess::send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    std::size_t done = 0;
    // A pipe may take only part of the line, so writing resumes at the first unsent byte.
    while(done < line.size()) {
        const ssize_t n = write(stdinFd, line.data() + done, line.size() - done);
        if(n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The matcher runs with the mutex held, so it must not call events or another wait on this object.
// Stored events are scanned before ended is checked, so one that arrived just before the child
// closed its output is still found.
nlohmann::json ClientProcess::waitFor(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    nlohmann::json found;
    changed.wait_for(lock, timeout, [&] {
        for(const auto& event : received) {
            if(match(event)) {
                found = event;
                return true;
            }
        }
        return ended;
    });
    return found;
}

nlohmann::json ClientProcess::waitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
    return waitFor([&](const nlohmann::json& e) { return e.value("event", "") == event; }, timeout);
}

std::vector<nlohmann::json> ClientProcess::events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// Standard input closes first, since a child reading commands until end of file would otherwise
// keep waitpid blocked. The result is the raw wait status, so on Linux exit code 3 comes back as
// 768; a repeated call returns 0.
int ClientProcess::finish() {
    if(stdinFd >= 0) {
        close(stdinFd);
        stdinFd = -1;
    }
    int status = 0;
    if(pid > 0) {
        waitpid(pid, &status, 0);
        pid = -1;
    }
    if(reader.joinable()) reader.join();
    return status;
}

std::unique_ptr<ClientProcess> startNodeClient(const std::string& url, const std::string& mode, const nlohmann::json& settings) {
    const std::string dir = ZELVIO_VISUALIZER_NODE_DIR;
    // The arguments reach execvp without a shell, so the JSON settings need no quoting.
    return std::make_unique<ClientProcess>(std::vector<std::string>{"node", dir + "/client.js", url, mode, settings.dump()});
}

}  // namespace zel::test::vis
