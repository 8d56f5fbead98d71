// Startup notices: the five filter lists as a table of patterns, and the fetch against the stand-in
// (a document, a refusal, a body that is no JSON, an abandoned request) with what reaches standard
// error and the log.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "cloud/CloudFixture.hpp"
#include "zelvio/utility/StartupNotifications.hpp"

namespace zel {
namespace {

using test::CloudAnswer;
using utility::collectMessages;

// A notice that matches everything but what a case changes.
nlohmann::json notice(const std::string& message, nlohmann::json changes = nlohmann::json::object()) {
    // Empty lists accept every value, so without changes the notice applies to any device and a
    // case has to state only the list it is about.
    nlohmann::json n = {{"message", message},
                        {"zelvioVersions", nlohmann::json::array()},
                        {"platforms", nlohmann::json::array()},
                        {"protocols", nlohmann::json::array()},
                        {"osVersions", nlohmann::json::array()},
                        {"deviceSKUs", nlohmann::json::array()}};
    // A null removes the key, which is how the "missing list" case is built; any other value
    // replaces the default, whatever its type, so malformed lists and messages can be made too.
    for(const auto& item : changes.items()) {
        if(item.value().is_null()) {
            n.erase(item.key());
        } else {
            n[item.key()] = item.value();
        }
    }
    return n;
}

// What the lists are matched against. Rows that pass a plain Device{} rest on these defaults:
// "QEL*" fits because the platform is QEL4, and "qs-4p" differs from the product name in letter
// case alone.
struct Device {
    std::string version = "3.12.1";
    Platform platform = Platform::QEL4;
    XLinkProtocol_t protocol = X_LINK_USB_VSC;
    std::string os = "1.14.0";
    std::string sku = "QS-4P";
};

// Wraps the one notice in a document and runs the whole of collectMessages, so an empty result
// means that the notice was filtered out or rejected.
bool applies(const nlohmann::json& n, const Device& d) {
    return !collectMessages({{"messages", {n}}}, d.version, d.platform, d.protocol, d.os, d.sku).empty();
}

TEST(StartupNoticeFilters, EachListMatchesByPrefixPatternOrExactlyAndEveryListMustBeThere) {
    using nlohmann::json;
    struct Case {
        json changes;
        Device device;
        bool printed;
        const char* reason;
    };
    const auto version = [](const char* v) {
        Device d;
        d.version = v;
        return d;
    };
    const auto protocol = [](XLinkProtocol_t p) {
        Device d;
        d.protocol = p;
        return d;
    };
    // With "*" the text before the asterisk is empty, and even an empty value starts with that.
    Device noOs;
    noOs.os = "";
    // Only an asterisk at the end makes a pattern a prefix: "3.12*" asks for a value starting with
    // "3.12", which "3.120" does and "3.1" does not, while "3.*2" is compared as it stands. In the
    // two rows that spoil the notice, "*" comes first and would match alone, so they show that a
    // bad entry outweighs a match.
    const std::vector<Case> cases{
        {{{"zelvioVersions", {"3.12*"}}}, version("3.12"), true, "a prefix pattern matches the prefix itself"},
        {{{"zelvioVersions", {"3.12*"}}}, version("3.12.1"), true, "and what follows it"},
        {{{"zelvioVersions", {"3.12*"}}}, version("3.120"), true, "the prefix is plain text, not a version range"},
        {{{"zelvioVersions", {"3.12*"}}}, version("3.1"), false, "a shorter value does not match"},
        {{{"zelvioVersions", {"3.12"}}}, version("3.12.1"), false, "without the asterisk only the same text matches"},
        {{{"zelvioVersions", {"3.12"}}}, version("3.12"), true, "the same text"},
        {{{"zelvioVersions", {"3.*2"}}}, version("3.12"), false, "an asterisk inside is an ordinary character"},
        {{{"osVersions", {"*"}}}, noOs, true, "\"*\" matches even an empty value"},
        {{{"protocols", json::array()}}, protocol(X_LINK_PCIE), true, "an empty list accepts every value"},
        {{{"protocols", {"usb"}}}, protocol(X_LINK_USB_EP), true, "every USB link is \"usb\""},
        {{{"protocols", {"usb"}}}, protocol(X_LINK_TCP_IP), false, "a TCP/IP link is \"tcpip\""},
        {{{"protocols", {"tcpip"}}}, protocol(X_LINK_TCP_IP), true, "tcpip"},
        {{{"protocols", {"usb", "tcpip"}}}, protocol(X_LINK_PCIE), false, "a PCIe link matches only \"*\" or an empty list"},
        {{{"protocols", {"*"}}}, protocol(X_LINK_PCIE), true, "\"*\" for PCIe"},
        {{{"platforms", {"QEL2"}}}, Device{}, false, "another platform"},
        {{{"platforms", {"QEL*"}}}, Device{}, true, "platform prefix"},
        {{{"deviceSKUs", {"QS-4P"}}}, Device{}, true, "the product name"},
        {{{"deviceSKUs", {"qs-4p"}}}, Device{}, false, "case counts"},
        {{{"deviceSKUs", nullptr}}, Device{}, false, "a missing list is never printed"},
        {{{"platforms", "QEL4"}}, Device{}, false, "a list that is no array"},
        {{{"osVersions", {"*", ""}}}, Device{}, false, "an empty pattern spoils the notice"},
        {{{"osVersions", {"*", 3}}}, Device{}, false, "a pattern that is no string spoils the notice"},
        {{{"message", ""}}, Device{}, false, "an empty message"},
        {{{"message", 7}}, Device{}, false, "a message that is no string"},
    };
    for(const auto& c : cases) EXPECT_EQ(applies(notice("n", c.changes), c.device), c.printed) << c.reason << " " << c.changes.dump();
}

// The second notice has its message replaced by an empty one and drops out alone. The result is
// neither sorted nor freed of duplicates: "one", "two", "one".
TEST(StartupNoticeFilters, TheDocumentKeepsItsOrderAndDuplicatesAndSkipsOnlyTheBadNotices) {
    const Device d;
    const nlohmann::json document = {{"messages", {notice("one"), notice("bad", {{"message", ""}}), notice("two"), notice("one")}}, {"other", 1}};
    EXPECT_EQ(collectMessages(document, d.version, d.platform, d.protocol, d.os, d.sku), (std::vector<std::string>{"one", "two", "one"}));
    // Documents of the wrong shape, and one with an empty list, must give no messages; an
    // exception would fail the test as well.
    for(const auto& empty : {nlohmann::json::array({1}), nlohmann::json{{"note", "no messages"}}, nlohmann::json{{"messages", "text"}}, nlohmann::json{{"messages", nlohmann::json::array()}}}) {
        EXPECT_TRUE(collectMessages(empty, d.version, d.platform, d.protocol, d.os, d.sku).empty()) << empty.dump();
    }
}

// Sends standard error to a file for the life of the object.
class StderrToFile {
   public:
    explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        // The duplicate keeps the original target open, since dup2 below makes descriptor 2 refer
        // to the file.
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        restore();
    }
    // Puts the original standard error back and returns the text caught so far. The flush has to
    // come before dup2, or buffered text would go to the original target. A second call, such as
    // the destructor's after an explicit one, finds saved_ at -1 and just reads the file again.
    std::string restore() {
        if(saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

   private:
    std::filesystem::path path_;
    int saved_ = -1;
};

class StartupNotices : public test::CloudTest {};

// Of the three notices the first has no filter, the second wants QEL2 while the device is QEL4,
// and the third's "3.12*" fits version 3.12.1.
TEST_F(StartupNotices, TheMatchingNoticesArePrintedToStandardErrorAsTheyAre) {
    const Device d;
    const nlohmann::json document = {
        {"messages", {notice("Update your firmware"), notice("only for QEL2", {{"platforms", {"QEL2"}}}), notice("Version 3.12 notice", {{"zelvioVersions", {"3.12*"}}})}}};
    standIn->script("/startup_notifications.json", {}, {200, document.dump()});
    setenv("ZELVIO_STARTUP_NOTIFICATIONS_URL", (standIn->base() + "/startup_notifications.json").c_str(), 1);
    StderrToFile capture(dir.path() / "stderr.txt");
    utility::printStartupNotifications(d.version, d.platform, d.protocol, d.os, d.sku, nullptr);
    // An exact comparison: one line per message, in document order, and no other output while the
    // capture is on.
    EXPECT_EQ(capture.restore(), "Update your firmware\nVersion 3.12 notice\n");
    ASSERT_EQ(standIn->count("/startup_notifications.json"), 1u);
    EXPECT_EQ(standIn->requests().front().method, "GET");
}

TEST_F(StartupNotices, FailedFetchesGiveAnEmptyDocumentAndOneDebugLine) {
    test::LogCapture log;
    struct Case {
        CloudAnswer answer;
        // Text the one new log line must contain, or null when no line may be added.
        const char* logged;
    };
    const std::vector<Case> cases{
        {{200, "{\"messages\": []}"}, nullptr},
        {{200, "[1, 2]"}, nullptr},  // not an object: nothing, and nothing logged
        {{404, "gone"}, "Startup notification request failed: HTTP 404, "},
        {{200, "{\"messages\": [] } trailing"}, "Startup notification request failed: [json.exception.parse_error"},
        {{200, "{\"messages\": [] /* note */}"}, "Startup notification request failed: [json.exception.parse_error"},
    };
    for(const auto& c : cases) {
        standIn->script("/n.json", {c.answer});
        // The capture spans all rows, so each row is judged by how many lines it adds, not by the
        // total.
        const auto before = log.lines("Startup notification request failed").size();
        const auto document = utility::getStartupNotifications(standIn->base() + "/n.json", nullptr);
        EXPECT_TRUE(document.is_object()) << c.answer.body;
        if(c.answer.status == 200 && c.answer.body == "{\"messages\": []}") {
            EXPECT_EQ(document, (nlohmann::json{{"messages", nlohmann::json::array()}}));
        } else {
            // For JSON, empty() also holds for null, so only together with the is_object check
            // above does this prove an empty object.
            EXPECT_TRUE(document.empty()) << c.answer.body;
        }
        const auto lines = log.lines("Startup notification request failed");
        if(c.logged == nullptr) {
            EXPECT_EQ(lines.size(), before) << c.answer.body;
        } else {
            ASSERT_EQ(lines.size(), before + 1) << c.answer.body;
            EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
        }
    }
    // One request per row: a failed fetch, the 404 included, is not repeated.
    EXPECT_EQ(standIn->count("/n.json"), cases.size());
}

TEST_F(StartupNotices, AStoppedRunSendsNothingOrAbandonsTheRequestAtOnce) {
    std::atomic<bool> stop{true};
    EXPECT_TRUE(utility::getStartupNotifications(standIn->base() + "/slow.json", &stop).empty());
    EXPECT_TRUE(utility::getStartupNotifications("", nullptr).empty());
    EXPECT_EQ(standIn->count("/slow.json"), 0u) << "a set flag or an empty address sends nothing";

    // A server that takes far longer than the deadline: setting the flag ends the wait.
    standIn->script("/slow.json", {}, {200, "{}", "application/json", std::chrono::minutes(5)});
    // Must be cleared before the next fetch; with the flag still set no request would go out, and
    // the stopper would wait for one in vain.
    stop = false;
    std::thread stopper([&] {
        test::waitUntil([&] { return standIn->count("/slow.json") == 1; });
        stop = true;
    });
    const auto document = utility::getStartupNotifications(standIn->base() + "/slow.json", &stop);
    // Joined before the test ends, because the thread uses the local flag by reference and
    // destroying a joinable std::thread terminates the process.
    stopper.join();
    EXPECT_TRUE(document.empty());
    EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace zel
