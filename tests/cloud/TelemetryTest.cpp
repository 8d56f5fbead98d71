// Usage telemetry against the loopback stand-in: the capture JSON, the identity file shared by
// processes (read back with jq), the event budget, the queue limit, the pause after failures on a
// shortened clock, a fork child's own run directory, the aggregate ping and the switches.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "cloud/CloudFixture.hpp"
#include "support/Oracle.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::CloudAnswer;
using utility::Telemetry;

// Whether every thread of this process but the calling one is asleep (waiting on a lock, a
// condition or a socket), read from the kernel's task states.
bool otherThreadsAsleep() {
    const std::string self = std::to_string(gettid());
    for(const auto& task : fs::directory_iterator("/proc/self/task")) {
        if(task.path().filename() == self) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        if(end == std::string::npos || end + 2 >= line.size()) continue;
        const char state = line[end + 2];
        if(state != 'S' && state != 't' && state != 'T') return false;
    }
    return true;
}

nlohmann::json bodyOf(const test::CloudRequest& request) {
    return nlohmann::json::parse(request.body);
}

// "2024-01-02T03:04:05.006Z": digits where the shape has "d".
bool isoMillis(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if(text.size() != shape.size()) return false;
    for(std::size_t i = 0; i < shape.size(); ++i) {
        if(shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

std::string headerOf(const test::CloudRequest& request, const std::string& name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
}

class TelemetryTest : public test::CloudTest {
   protected:
    void SetUp() override {
        CloudTest::SetUp();
        standIn->script("/capture/", {}, {200, "{}"});
        setenv("ZELVIO_TELEMETRY_URL", standIn->base().c_str(), 1);
        unsetenv("ZELVIO_TELEMETRY");
        // One telemetry second lasts 10 ms: a flush every 300 ms, pauses of 50 to 300 ms.
        setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "10", 1);
    }

    fs::path telemetryDir() const {
        return cache / "telemetry";
    }
    /// The events the stand-in received, in order.
    std::vector<nlohmann::json> captured() const {
        std::vector<nlohmann::json> out;
        for(const auto& request : standIn->requests("/capture/")) out.push_back(bodyOf(request));
        return out;
    }
    std::vector<nlohmann::json> capturedNamed(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for(auto& event : captured()) {
            if(event.value("event", "") == name) out.push_back(std::move(event));
        }
        return out;
    }
    bool waitForEvent(const std::string& name, std::size_t count = 1) const {
        return test::waitUntil([&] { return capturedNamed(name).size() >= count; });
    }
    /// A field of "tmpIds.json" as jq reads it.
    std::string jq(const std::string& filter) const {
        auto text = test::run("jq -r " + test::quoted(filter) + " " + test::quoted(telemetryDir() / "tmpIds.json"));
        while(!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::vector<fs::path> runDirectories() const {
        std::vector<fs::path> out;
        for(const auto& entry : fs::directory_iterator(telemetryDir())) {
            if(entry.is_directory()) out.push_back(entry.path());
        }
        return out;
    }
    static std::size_t filesIn(const fs::path& folder) {
        std::size_t n = 0;
        for(const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
};

TEST_F(TelemetryTest, TheCaptureRequestCarriesTheQueuedEventWithItsDefaultsAndTheSharedHostId) {
    setenv("ZELVIO_TELEMETRY_API_KEY", "  zkt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH ", 1);
    Telemetry::getInstance().event("  zelvio_probe \t", {{"count", 3}, {"$lib", "mine"}, {"source_product", "other"}});
    ASSERT_TRUE(waitForEvent("zelvio_probe"));
    const auto request = standIn->requests("/capture/").front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(headerOf(request, "Content-Type"), "application/json");
    EXPECT_EQ(headerOf(request, "User-Agent"), std::string("zelvio-core/") + LIBRARY_VERSION);

    const auto body = bodyOf(request);
    // The stored "uuid" stays on disk; only these members are sent.
    std::set<std::string> keys;
    for(const auto& item : body.items()) keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"api_key", "distinct_id", "event", "properties", "timestamp"}));
    EXPECT_EQ(body["api_key"], "zkt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH");
    EXPECT_EQ(body["event"], "zelvio_probe");
    EXPECT_TRUE(isoMillis(body["timestamp"].get<std::string>())) << body["timestamp"];

    const auto& properties = body["properties"];
    EXPECT_EQ(properties["count"], 3);
    EXPECT_EQ(properties["$lib"], "mine") << "a caller's own value is kept";
    EXPECT_EQ(properties["$lib_version"], LIBRARY_VERSION);
    EXPECT_EQ(properties["$process_person_profile"], false);
    EXPECT_EQ(properties["source_product"], "zelvio") << "always replaced";
    EXPECT_EQ(properties["source_component"], "zelvio-core");

    // The identity file, read by jq: the host id sent, a window of 24 hours counting this event.
    EXPECT_EQ(jq(".tmp_host_id.value"), body["distinct_id"].get<std::string>());
    EXPECT_EQ(jq(".rate_limit.value"), "1");
    EXPECT_EQ(jq(".rate_limit.triggered"), "false");
    const auto now = utility::telemetry::nowMs();
    const auto windowEnd = std::stoll(jq(".rate_limit.expires_at_ms"));
    EXPECT_GT(windowEnd, now + 86400000LL - 60000);
    EXPECT_LE(windowEnd, now + 86400000LL);

    // The session id names this process's run directory, which is emptied once the event is sent.
    const auto runs = runDirectories();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().filename().string(), properties["$session_id"].get<std::string>());
    EXPECT_TRUE(test::waitUntil([&] { return filesIn(runs.front()) == 0; }));
}

TEST_F(TelemetryTest, TheBuiltInKeyIsAPlaceholderOfItsShapeAndNoKeyIsEverLogged) {
    unsetenv("ZELVIO_TELEMETRY_API_KEY");
    test::LogCapture log;
    // A refusal that may recover, then the delivery: both attempts are logged.
    standIn->script("/capture/", {{503, "busy"}}, {200, "{}"});
    Telemetry::getInstance().event("zelvio_key_probe");
    ASSERT_TRUE(waitForEvent("zelvio_key_probe", 2));
    const std::string key = bodyOf(standIn->requests("/capture/").back())["api_key"];
    // Four characters ending in "_", then 44 letters and digits; the committed value is all zeros.
    ASSERT_EQ(key.size(), 48u) << key;
    EXPECT_EQ(key[3], '_');
    EXPECT_TRUE(std::all_of(key.begin() + 4, key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) << key;
    EXPECT_EQ(key.substr(4), std::string(44, '0')) << "a placeholder, not a real project key";
    EXPECT_FALSE(log.lines("Telemetry capture upload failed with status 503").empty());
    EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
}

TEST_F(TelemetryTest, TheCaptureAddressGetsThePathOnlyWhenItHasNone) {
    struct Case {
        const char* configured;
        const char* builtIn;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"", "", ""},  // nothing configured and nothing built in: off
        {"  \t", "https://c.example", "https://c.example/capture/"},
        {"https://h.example", "", "https://h.example/capture/"},
        {"https://h.example/", "", "https://h.example/capture/"},
        {"https://h.example/v1/in", "", "https://h.example/v1/in"},
        {"h.example", "", "h.example/capture/"},  // without a scheme the first "/" starts the path
        {"h.example/", "", "h.example/capture/"},
    };
    for(const auto& c : cases) EXPECT_EQ(utility::telemetry::captureUrlFrom(c.configured, c.builtIn), c.expected) << "'" << c.configured << "'";
}

TEST_F(TelemetryTest, StatusesThatMayRecoverAreRetriedAndRefusalsAreDropped) {
    test::LogCapture log;
    struct Case {
        int status;
        bool retried;
    };
    // 3xx, 429 and 5xx may recover; any other refusal is final.
    const std::vector<Case> cases{{404, false}, {400, false}, {429, true}, {500, true}, {503, true}, {302, true}};
    auto& telemetry = Telemetry::getInstance();
    for(std::size_t i = 0; i < cases.size(); ++i) {
        standIn->script("/capture/", {{cases[i].status, "no"}}, {200, "{}"});
        const std::string name = "zelvio_case_" + std::to_string(i);
        telemetry.event(name);
        const std::size_t expected = cases[i].retried ? 2 : 1;
        ASSERT_TRUE(waitForEvent(name, expected)) << cases[i].status;
        // Sent until it was delivered or refused for good, and then no more.
        ASSERT_TRUE(test::waitUntil([&] { return filesIn(runDirectories().front()) == 0; })) << cases[i].status;
        EXPECT_EQ(capturedNamed(name).size(), expected) << cases[i].status;
    }
    EXPECT_EQ(log.lines("Telemetry capture upload failed with status 404: no").size(), 1u);
}

TEST_F(TelemetryTest, RetryableFailuresPauseUploadsLongerEachTimeUntilOneSucceeds) {
    test::LogCapture log;
    standIn->script("/capture/", {}, {503, "busy"});
    auto& telemetry = Telemetry::getInstance();
    telemetry.event("zelvio_backoff");
    const auto pauses = [&] { return log.lines("Pausing telemetry uploads for"); };
    ASSERT_TRUE(test::waitUntil([&] { return pauses().size() >= 7; }));
    const std::vector<std::string> expected{"5", "10", "15", "20", "25", "30", "30"};
    for(std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(pauses()[i].find("for " + expected[i] + " seconds after retryable failure"), std::string::npos) << pauses()[i];
    }
    // A failed batch costs one request per flush: the event is never lost, only resent.
    EXPECT_GE(capturedNamed("zelvio_backoff").size(), 7u);

    // One delivery resets the count: the next failure pauses for 5 again.
    standIn->script("/capture/", {}, {200, "{}"});
    ASSERT_TRUE(test::waitUntil([&] { return filesIn(runDirectories().front()) == 0; }));
    const auto before = pauses().size();
    standIn->script("/capture/", {}, {503, "busy"});
    telemetry.event("zelvio_after_success");
    ASSERT_TRUE(test::waitUntil([&] { return pauses().size() > before; }));
    EXPECT_NE(pauses()[before].find("for 5 seconds"), std::string::npos) << pauses()[before];
}

TEST_F(TelemetryTest, TheBudgetLetsThirtyThousandAndOneEventsPassAndThenQueuesOneRateLimitEvent) {
    // A window that has counted 29999 events: two more pass, the third is refused.
    fs::create_directories(telemetryDir());
    const auto windowEnd = utility::telemetry::nowMs() + 3600000;
    {
        std::ofstream out(telemetryDir() / "tmpIds.json");
        out << nlohmann::json{{"rate_limit", {{"expires_at_ms", windowEnd}, {"triggered", false}, {"value", 29999}}}}.dump();
    }
    auto& telemetry = Telemetry::getInstance();
    for(const char* name : {"zelvio_30000", "zelvio_30001", "zelvio_refused", "zelvio_dropped", "zelvio_rate_limit"}) telemetry.event(name);
    ASSERT_TRUE(waitForEvent("zelvio_rate_limit", 2));
    ASSERT_TRUE(test::waitUntil([&] { return filesIn(runDirectories().front()) == 0; }));

    std::vector<std::string> names;
    for(const auto& event : captured()) names.push_back(event["event"]);
    // The refused event is replaced by one rate-limit event; later ones are dropped, while a
    // caller's own rate-limit event still passes.
    EXPECT_EQ(names, (std::vector<std::string>{"zelvio_30000", "zelvio_30001", "zelvio_rate_limit", "zelvio_rate_limit"}));
    const auto remaining = capturedNamed("zelvio_rate_limit").front()["properties"]["time_till_reset"].get<std::int64_t>();
    EXPECT_GT(remaining, 3600000 - 60000);
    EXPECT_LE(remaining, 3600000);
    EXPECT_EQ(jq(".rate_limit.value"), "30003");
    EXPECT_EQ(jq(".rate_limit.triggered"), "true");
    EXPECT_EQ(jq(".rate_limit.expires_at_ms"), std::to_string(windowEnd));
}

TEST_F(TelemetryTest, TheIdentityFileIsRepairedWhereItHoldsNonsense) {
    // Each case is one more event in this process; the window value tells what was read.
    fs::create_directories(telemetryDir());
    const auto later = std::to_string(utility::telemetry::nowMs() + 3600000);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\"rate_limit\":{\"expires_at_ms\":" + later + ",\"triggered\":false,\"value\":-5}}", "1"},   // a negative count is read as 0
        {"{\"rate_limit\":{\"expires_at_ms\":1,\"triggered\":true,\"value\":40000}}", "1"},             // an expired window starts anew
        {"not json at all", "1"},                                                                      // unreadable: a new window
        {"{\"rate_limit\":{\"expires_at_ms\":" + later + ",\"triggered\":false,\"value\":7}} trailing", "8"},  // text after the value is ignored
        // A count rewrite cut short before the file was shortened: the new document, then the old one's tail.
        {"{\"rate_limit\":{\"expires_at_ms\":" + later + ",\"triggered\":false,\"value\":7}}\n}ue\": 123456\n  }\n}", "8"},
        // A file longer than the count's rewrite: cut to the new document's length (jq reads the whole file).
        {"{\"padding\":\"" + std::string(600, 'p') + "\",\"rate_limit\":{\"expires_at_ms\":" + later + ",\"triggered\":false,\"value\":7}}", "8"},
        {"{\"rate_limit\":{\"expires_at_ms\":" + later + ",\"triggered\":false,\"value\":1e300}}", "1"},  // a count no integer holds is no count
        {"{\"rate_limit\":{\"expires_at_ms\":1e300,\"triggered\":false,\"value\":7}}", "1"},  // nor is such a time: a new window
        {"{\"rate_limit\":{\"expires_at_ms\":" + later + ".0,\"triggered\":false,\"value\":7.0}}", "8"},  // whole numbers written as floats are read
    };
    auto& telemetry = Telemetry::getInstance();
    for(std::size_t i = 0; i < cases.size(); ++i) {
        {
            std::ofstream out(telemetryDir() / "tmpIds.json", std::ios::trunc);
            out << cases[i].first;
        }
        telemetry.event("zelvio_repair_" + std::to_string(i));
        EXPECT_EQ(jq(".rate_limit.value"), cases[i].second) << cases[i].first;
        EXPECT_EQ(jq(".rate_limit.triggered"), "false") << cases[i].first;
    }
    for(std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(waitForEvent("zelvio_repair_" + std::to_string(i)));
}

// The identity file an event leaves is the document pretty-printed in full, whatever was printed
// or read before: Python's json module prints it again from what it parses (two spaces, keys in
// order, text as is), and the bytes must be the same. The count crosses lengths of its digits, the
// file holds device ids with text that needs escapes, and one count is edited by hand between events.
TEST_F(TelemetryTest, TheIdentityFileIsTheFullDocumentAfterEveryEvent) {
    fs::create_directories(telemetryDir());
    const auto later = utility::telemetry::nowMs() + 3600000;
    {
        std::ofstream out(telemetryDir() / "tmpIds.json");
        out << nlohmann::json{{"rate_limit", {{"expires_at_ms", later}, {"triggered", false}, {"value", 7}}}}.dump();
    }
    const std::string canonical = R"(import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
printed = json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False)
print("same" if text == printed else "differs:\n" + text + "\nagainst:\n" + printed)
)";
    const auto check = [&](const std::string& when, const std::string& count) {
        const auto verdict = test::runPythonScript(canonical, {}, test::quoted(telemetryDir() / "tmpIds.json"));
        EXPECT_EQ(verdict, "same\n") << when;
        EXPECT_EQ(jq(".rate_limit.value"), count) << when;
    };
    auto& telemetry = Telemetry::getInstance();
    std::int64_t count = 7;
    for(; count < 12; ++count) {
        telemetry.event("zelvio_count");
        check("after count " + std::to_string(count), std::to_string(count + 1));
    }
    // New device ids print the file in full; the events after them move only the count.
    const std::string odd = std::string("serial \"quoted\" \\ back\tslash \xC3\xBC ") + '\x01';
    const auto oddId = Telemetry::getTemporaryTelemetryDeviceId(odd);
    const auto plainId = Telemetry::getTemporaryTelemetryDeviceId("14442C10D13EABCE00");
    check("after the device ids", std::to_string(count));
    EXPECT_EQ(jq(".tmp_device_ids | map(.tmp_device_id) | sort | join(\",\")"), std::min(oddId, plainId) + "," + std::max(oddId, plainId));
    for(; count < 101; ++count) {
        telemetry.event("zelvio_count");
        if(count % 10 == 9 || count > 97) check("after count " + std::to_string(count), std::to_string(count + 1));
    }
    // A hand edit of the count alone, in the file's own layout: read as it stands.
    {
        std::ifstream in(telemetryDir() / "tmpIds.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "\"value\": " + std::to_string(count);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "\"value\": 5000");
        std::ofstream(telemetryDir() / "tmpIds.json", std::ios::trunc) << text;
    }
    telemetry.event("zelvio_count");
    check("after the hand edit", "5001");
    EXPECT_EQ(jq(".tmp_device_ids | length"), "2");
    EXPECT_EQ(Telemetry::getTemporaryTelemetryDeviceId(odd), oddId) << "the escaped serial reads back as itself";
}

// The identity file is found in the cache folder of the moment, on every event: a folder named by
// another variable, or by the same one changed, takes the count from then on, and going back finds
// the first file where it was left.
TEST_F(TelemetryTest, EachEventCountsInTheIdentityFileOfTheCacheFolderItFinds) {
    auto& telemetry = Telemetry::getInstance();
    const auto countIn = [](const fs::path& folder) {
        auto text = test::run("jq -r .rate_limit.value " + test::quoted(folder / "telemetry" / "tmpIds.json"));
        while(!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    telemetry.event("zelvio_count");
    telemetry.event("zelvio_count");
    EXPECT_EQ(countIn(cache), "2");

    const auto other = dir.path() / "other";
    setenv("ZELVIO_CACHE_DIR", other.c_str(), 1);
    telemetry.event("zelvio_count");
    EXPECT_EQ(countIn(other), "1") << "a changed variable names a new folder";

    const auto xdg = dir.path() / "xdg";
    unsetenv("ZELVIO_CACHE_DIR");
    setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    telemetry.event("zelvio_count");
    EXPECT_EQ(countIn(xdg / "zelvio"), "1") << "the next variable in line chooses once the first is gone";

    setenv("ZELVIO_CACHE_DIR", cache.c_str(), 1);
    telemetry.event("zelvio_count");
    EXPECT_EQ(countIn(cache), "3");
    EXPECT_EQ(countIn(other), "1");
    EXPECT_EQ(countIn(xdg / "zelvio"), "1");
}

// A queued event file that was changed on disk before it was sent: one that cannot make a capture
// request is dropped with a warning, and the events queued after it still go out. Each case edits
// the one file of an event held back by a busy service.
TEST_F(TelemetryTest, AnEditedQueueFileThatCannotBeSentNeverHoldsBackTheEventsAfterIt) {
    const auto repeated = [](const std::string& part, int times) {
        std::string text;
        for(int i = 0; i < times; ++i) text += part;
        return text;
    };
    struct Case {
        const char* why;
        std::string stored;
        bool sent;
    };
    const std::vector<Case> cases{
        {"an event name that is a number", R"({"event":7,"properties":{}})", false},
        {"an event name that is an object", R"({"event":{"name":"x"}})", false},
        {"an event name that is null", R"({"event":null})", false},
        {"no object at all", R"(["zelvio_edited"])", false},
        {"not JSON", "{\"event\":", false},
        {"properties of the wrong kind are sent as none", R"({"event":"zelvio_edited_sent","properties":[1,2]})", true},
        {"a file beyond the queue's size cap", R"({"event":"zelvio_edited_sent","properties":{"pad":")" + std::string(1100 * 1024, 'x') + "\"}}", false},
        {"nesting deeper than any event's properties", R"({"event":"zelvio_edited_sent","properties":{"deep":)" + std::string(300, '[') + std::string(300, ']') + "}}", false},
        // Within the size cap, yet a parse whose work grows with the square of the array (each
        // object's end scanning the array) held the upload for minutes.
        {"an array of three hundred thousand objects", R"({"event":"zelvio_edited_sent","properties":{"list":[{})" + repeated(",{}", 300000) + "]}}", true},
    };
    test::LogCapture log;
    auto& telemetry = Telemetry::getInstance();
    for(std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        standIn->script("/capture/", {}, {503, "busy"});
        telemetry.event("zelvio_edited");
        const auto run = runDirectories().front();
        ASSERT_EQ(filesIn(run), 1u) << c.why;
        for(const auto& entry : fs::directory_iterator(run)) std::ofstream(entry.path(), std::ios::trunc) << c.stored;
        standIn->clearRequests();
        standIn->script("/capture/", {}, {200, "{}"});
        const std::string after = "zelvio_after_" + std::to_string(i);
        telemetry.event(after);
        ASSERT_TRUE(waitForEvent(after)) << c.why;
        ASSERT_TRUE(test::waitUntil([&] { return filesIn(run) == 0; })) << c.why;
        EXPECT_EQ(capturedNamed("zelvio_edited_sent").size(), c.sent ? 1u : 0u) << c.why;
    }
    EXPECT_GE(log.lines("Failed to parse telemetry queue file").size(), 7u);
}

// A queued event's file is its document printed compact with every member in key order: Python's
// json module prints it again from what it parses and the bytes must be the same. The caller's
// members fall before, between and after the defaults, one keeps its own "$lib", one loses its
// "source_product", and keys and texts need escapes or are not ASCII.
TEST_F(TelemetryTest, AQueuedEventFileIsItsDocumentPrintedCompactInKeyOrder) {
    // Nothing is delivered, so the file stays in the queue.
    standIn->script("/capture/", {}, {503, "busy"});
    const nlohmann::json properties = {{"$aaa", -7},
                                       {"$lib", "mine"},
                                       {"$m", {{"b", true}, {"a", nullptr}}},
                                       {"quote \" back \\ \xC3\xBC", std::string("tab\t ") + '\x01'},
                                       {"source_product", "other"},
                                       {"zeta", {1, 2, "three"}}};
    Telemetry::getInstance().event("zelvio_bytes", properties);
    const auto runs = runDirectories();
    ASSERT_EQ(runs.size(), 1u);
    const std::string canonical = R"(import json, os, sys
texts = [open(os.path.join(sys.argv[1], f), encoding="utf-8").read() for f in sorted(os.listdir(sys.argv[1]))]
texts = [t for t in texts if json.loads(t)["event"] == "zelvio_bytes"]
if len(texts) != 1: sys.exit("queued zelvio_bytes files: %d" % len(texts))
text = texts[0]
document = json.loads(text)
printed = json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
p = document["properties"]
expected = {"$lib": "mine", "source_product": "zelvio", "source_component": "zelvio-core",
            "$process_person_profile": False, "$aaa": -7, "zeta": [1, 2, "three"]}
wrong = [k for k, v in expected.items() if p.get(k) != v]
print("same" if text == printed and not wrong else "differs: " + repr(wrong) + "\n" + text + "\nagainst:\n" + printed)
)";
    EXPECT_EQ(test::runPythonScript(canonical, {}, test::quoted(runs.front())), "same\n");
}

TEST_F(TelemetryTest, AFullQueueDropsItsOldestEventFileForEachNewOne) {
    test::LogCapture log;
    // Nothing is delivered, so nothing leaves the queue but the dropped files.
    standIn->script("/capture/", {}, {503, "busy"});
    auto& telemetry = Telemetry::getInstance();
    constexpr int Total = 1004;
    for(int i = 0; i < Total; ++i) telemetry.event("zelvio_q" + std::to_string(i));
    const auto run = runDirectories().front();
    ASSERT_EQ(filesIn(run), 1000u);
    std::set<std::string> kept;
    for(const auto& entry : fs::directory_iterator(run)) {
        std::ifstream in(entry.path());
        kept.insert(nlohmann::json::parse(in)["event"].get<std::string>());
    }
    std::set<std::string> expected;
    for(int i = Total - 1000; i < Total; ++i) expected.insert("zelvio_q" + std::to_string(i));
    EXPECT_EQ(kept, expected) << "the four oldest events go";
    EXPECT_EQ(log.lines("Telemetry queue is full, dropping oldest event").size(), 4u);
}

TEST_F(TelemetryTest, TwoProcessesShareTheHostIdAndTheBudgetThroughTheCacheFolder) {
    Telemetry::getInstance().event("zelvio_parent");
    ASSERT_TRUE(waitForEvent("zelvio_parent"));
    // The helper exits at once; its last flush on the way out sends the event.
    test::run(std::string(ZELVIO_TELEMETRY_HELPER) + " zelvio_helper 2>&1");
    ASSERT_TRUE(waitForEvent("zelvio_helper"));
    const auto parent = capturedNamed("zelvio_parent").front();
    const auto helper = capturedNamed("zelvio_helper").front();
    EXPECT_EQ(parent["distinct_id"], helper["distinct_id"]);
    EXPECT_EQ(parent["distinct_id"].get<std::string>(), jq(".tmp_host_id.value"));
    EXPECT_NE(parent["properties"]["$session_id"], helper["properties"]["$session_id"]);
    EXPECT_EQ(helper["properties"]["from"], "helper");
    EXPECT_EQ(jq(".rate_limit.value"), "2") << "one budget for both processes";
    // The helper removed its run directory on exit; this process's stays.
    EXPECT_EQ(runDirectories().size(), 1u);
}

// A process that ends without its exit-time destructors (killed, or Ctrl+C without a handler)
// leaves its run directory with the events it had not sent. Such folders would pile up run after
// run and their events would never leave: the next process to start telemetry in the cache folder
// takes them over (a live process's folder is never touched) and removes the folders, keeps the
// newest of them up to the queue's limit and sends them once the service answers.
TEST_F(TelemetryTest, EventsLeftByProcessesThatDiedAreTakenOverBoundedAndSent) {
    standIn->script("/capture/", {}, {503, "down"});
    constexpr int Runs = 3;
    constexpr int PerRun = 400;
    for(int run = 0; run < Runs; ++run) {
        std::string names;
        for(int i = 0; i < PerRun; ++i) names += " zelvio_left_" + std::to_string(run);
        // Nothing listens on port 1: every upload of the helper fails and its events stay queued.
        test::run("ZELVIO_TELEMETRY_URL=https://127.0.0.1:1 " + std::string(ZELVIO_TELEMETRY_HELPER) + " --killed" + names + " 2>&1");
    }
    // Each helper took over the folders of the ones before: one folder is left, holding the newest
    // 1000 of the 1200 events.
    ASSERT_EQ(runDirectories().size(), 1u) << "the died processes' folders pile up";
    EXPECT_EQ(filesIn(runDirectories().front()), 1000u) << "never more than one queue's worth on disk";

    // This process takes them over as its telemetry starts; the service still refuses, so the
    // queue stays whole. Python's json reads what is queued: the oldest 200 went when the third
    // helper queued, one more for this process's own event.
    Telemetry::getInstance().event("zelvio_here");
    const auto folders = runDirectories();
    ASSERT_EQ(folders.size(), 1u) << "the last helper's folder is gone";
    const auto folder = folders.front();
    EXPECT_EQ(filesIn(folder), 1000u);
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import json, glob, collections; c = collections.Counter(json.load(open(f))['event'] for f in glob.glob('" + folder.string()
                        + "/*')); print(sorted(c.items()))\""),
              "[('zelvio_here', 1), ('zelvio_left_0', 199), ('zelvio_left_1', 400), ('zelvio_left_2', 400)]\n");

    // Once the service answers, the events taken over leave, oldest first.
    standIn->script("/capture/", {}, {200, "{}"});
    ASSERT_TRUE(test::waitUntil([&] { return filesIn(folder) <= 950u; }, 3 * test::patience())) << "no batch was sent";
    EXPECT_FALSE(capturedNamed("zelvio_left_0").empty());
}

TEST_F(TelemetryTest, AForkChildQueuesIntoARunDirectoryOfItsOwn) {
    auto& telemetry = Telemetry::getInstance();
    telemetry.event("zelvio_before_fork");
    ASSERT_TRUE(waitForEvent("zelvio_before_fork"));
    const auto parentRun = runDirectories().front();

    // A fork copies only the calling thread: a lock another thread held at that instant stays held
    // in the child. The product's own locks are made for that; the address sanitizer's allocator
    // (in the test build) is not, and a child forked while another thread allocated hangs on its
    // first allocation. The parent forks once its other threads (the upload thread, the stand-in
    // server) have gone to sleep.
    ASSERT_TRUE(test::waitUntil([] { return otherThreadsAsleep() && otherThreadsAsleep(); }, test::patience(), std::chrono::milliseconds(1)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if(child == 0) {
        // The child's first call builds a state of its own; it waits until its upload thread sent
        // the event (its queue file gone) and leaves without exit-time destructors.
        telemetry.event("zelvio_in_child");
        fs::path own;
        const bool sent = test::waitUntil([&] {
            for(const auto& entry : fs::directory_iterator(telemetryDir())) {
                if(entry.is_directory() && entry.path() != parentRun) own = entry.path();
            }
            return !own.empty() && filesIn(own) == 0;
        });
        _exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(waitForEvent("zelvio_in_child"));
    const auto childEvent = capturedNamed("zelvio_in_child").front();
    EXPECT_NE(childEvent["properties"]["$session_id"], capturedNamed("zelvio_before_fork").front()["properties"]["$session_id"]);
    EXPECT_EQ(runDirectories().size(), 2u);
    EXPECT_TRUE(fs::is_directory(parentRun)) << "the child never removes its parent's run directory";

    // The parent's state still works after the fork.
    telemetry.event("zelvio_after_fork");
    EXPECT_TRUE(waitForEvent("zelvio_after_fork"));
    EXPECT_EQ(capturedNamed("zelvio_after_fork").front()["properties"]["$session_id"], capturedNamed("zelvio_before_fork").front()["properties"]["$session_id"]);
}

TEST_F(TelemetryTest, ThePingCarriesTheAggregateMetricsAndTheLoadEventIsSentOnce) {
    test::LogCapture log;
    // A ping every 300 ms.
    setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "1", 1);
    setenv("VEKAGENT_APP_IDENTIFIER", "some-app", 1);
    unsetenv("VEKAGENT_APP_ID");
    setenv("VEKAGENT_PRIVATE_HTTP_PWD", "", 1);
    setenv("MAROVAN_TELEMETRY_CORRELATION_ID", "corr-7", 1);
    auto& telemetry = Telemetry::getInstance();
    Telemetry::setTelemetryUsesPython(true);

    EXPECT_EQ(telemetry.addAggregateMetrics({}), 0u);
    const auto first = telemetry.addAggregateMetrics([](nlohmann::json& p) { p["first"] = 1; });
    const auto thrower = telemetry.addAggregateMetrics([](nlohmann::json&) { throw std::runtime_error("metrics broke"); });
    const auto gone = telemetry.addAggregateMetrics([](nlohmann::json& p) { p["gone"] = true; });
    const auto last = telemetry.addAggregateMetrics([](nlohmann::json& p) {
        p["last"] = 2;
        p["source_product"] = "mine";
    });
    EXPECT_EQ(std::vector<std::uint64_t>({first, thrower, gone, last}), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    telemetry.removeAggregateMetrics(gone);
    telemetry.removeAggregateMetrics(0);
    telemetry.removeAggregateMetrics(77);

    telemetry.init();
    telemetry.init();
    ASSERT_TRUE(waitForEvent("zelvio_ping", 2));
    EXPECT_EQ(capturedNamed("zelvio_load").size(), 1u) << "a second init sends no second load event";
    const auto load = capturedNamed("zelvio_load").front()["properties"];
    EXPECT_EQ(load["host_os"], "zeveve");
    EXPECT_EQ(load["is_vek_app"], false) << "an empty password counts as unset";
    EXPECT_EQ(load["uses_python"], true);
    EXPECT_EQ(load["correlation_id"], "corr-7");
    EXPECT_FALSE(load["host_os_version"].get<std::string>().empty());

    const auto ping = capturedNamed("zelvio_ping").front()["properties"];
    EXPECT_EQ(ping["first"], 1);
    EXPECT_EQ(ping["last"], 2) << "a throwing callback does not stop the next one";
    EXPECT_FALSE(ping.contains("gone"));
    EXPECT_EQ(ping["source_product"], "zelvio");
    EXPECT_FALSE(log.lines("Telemetry aggregate metrics callback failed: metrics broke").empty());

    // Properties that are not an object: one warning, and the event still goes with the defaults.
    telemetry.event("zelvio_array", nlohmann::json::array({1, 2}));
    ASSERT_TRUE(waitForEvent("zelvio_array"));
    EXPECT_EQ(capturedNamed("zelvio_array").front()["properties"]["$process_person_profile"], false);
    EXPECT_EQ(log.lines("Telemetry properties must be a JSON object. Dropping invalid properties.").size(), 1u);
}

TEST_F(TelemetryTest, NothingIsWrittenOrSentWhenSwitchedOffOrWithoutAnAddress) {
    struct Case {
        const char* telemetry;
        bool address;
        bool sent;
        const char* reason;
    };
    const std::vector<Case> cases{
        {" OFF ", true, false, "switched off"},
        {"false", true, false, "switched off"},
        {nullptr, false, false, "no capture address (the default build)"},
        {nullptr, true, true, "the control: on with an address"},
    };
    for(const auto& c : cases) {
        std::string env = "env -u ZELVIO_TELEMETRY_URL -u ZELVIO_TELEMETRY ";
        if(c.address) env += "ZELVIO_TELEMETRY_URL=" + standIn->base() + " ";
        if(c.telemetry) env += std::string("ZELVIO_TELEMETRY='") + c.telemetry + "' ";
        fs::remove_all(cache);
        const auto before = standIn->count("/capture/");
        test::run(env + ZELVIO_TELEMETRY_HELPER + " zelvio_switch 2>&1");
        // The helper is gone: whatever it was going to send has been sent.
        EXPECT_EQ(standIn->count("/capture/") - before, c.sent ? 1u : 0u) << c.reason;
        if(!c.sent) {
            EXPECT_FALSE(fs::exists(cache / "telemetry")) << c.reason << ": nothing is recorded either";
        }
    }
}

}  // namespace
}  // namespace zel
