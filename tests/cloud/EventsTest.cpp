// The events client against the loopback stand-in: every body read and every answer written by
// Debian's python3 protobuf over the schema (protoc), checksums against sha256sum, the validation
// limits as tables, the offline cache on disk (what it writes, reads back, and never touches), upload
// addresses that are refused, and logs without signed queries or the key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "Event.pb.h"
#include "cloud/CloudFixture.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/EventsManager.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using utility::EventsManager;
using utility::FileGroup;
using utility::SendSnapCallbackResult;
using utility::SnapResultStatus;

// Every request to the service's own paths must carry this value, and the captured log is searched
// for it, so it has to be distinctive enough not to turn up by chance.
constexpr const char* Key = "zk_live_0123456789abcdefKEY";
constexpr const char* Secret = "X-Signature=s3cr3tQUERY";

// A missing file yields an empty string, so a failed encode or an absent cache file shows up later
// as a decoding error or a mismatch, not here.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream is closed on return, so an external program started next
// sees all the bytes.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The independent reader and writer of the service's messages.
class Proto {
   public:
    explicit Proto(fs::path scratch) : scratch_(std::move(scratch)) {
        fs::create_directories(scratch_);
    }
    // The JSON value travels as a quoted command-line argument and the encoded message comes back
    // through a file, because the bytes may contain zeros and are no text.
    std::string encode(const std::string& message, const json& value) {
        const fs::path out = scratch_ / ("out" + std::to_string(n_++));
        test::run(std::string("/usr/bin/python3 ") + ZELVIO_EVENT_PROTO_SCRIPT + " " + ZELVIO_PROTO_SOURCE_DIR + " encode " + message + " " + test::quoted(value.dump()) + " " + test::quoted(out));
        return readFile(out);
    }
    // The reverse path: the bytes go in through a file and the JSON comes back on standard output.
    // 64-bit integers arrive as strings, as in protobuf's JSON mapping, which is why sizes and
    // creation times are compared with strings in the tests.
    json decode(const std::string& message, const std::string& bytes) {
        const fs::path in = scratch_ / ("in" + std::to_string(n_++));
        writeFile(in, bytes);
        return json::parse(test::run(std::string("/usr/bin/python3 ") + ZELVIO_EVENT_PROTO_SCRIPT + " " + ZELVIO_PROTO_SOURCE_DIR + " decode " + message + " " + test::quoted(in)));
    }

   private:
    fs::path scratch_;
    // Shared by both directions, so that each call gets a file name of its own and never reads the
    // leftovers of an earlier one. It has no lock; the tests call the class from their own thread
    // only.
    int n_ = 0;
};

std::string sha256sum(const fs::path& file) {
    return test::run("sha256sum " + test::quoted(file)).substr(0, 64);
}

// Wraps encoded bytes as an answer of the service. An empty body with an error status stands for a
// refusal, while an empty body with 200 is a valid message whose fields all have their defaults.
test::CloudAnswer binary(std::string body, int status = 200) {
    return {status, std::move(body), "application/octet-stream"};
}

// Callbacks that record each outcome.
struct Outcomes {
    // Guards the results: the client delivers outcomes while the test's thread polls size().
    std::mutex mutex;
    std::vector<SendSnapCallbackResult> results;
    // The returned function keeps a pointer to this object, so the object must outlive the client
    // that holds the callback. The tests declare their Outcomes before the client, which makes the
    // client go first. One recorder serves as both the success and the failure callback, so a snap
    // that reported twice would show as two results.
    EventsManager::Callback callback() {
        return [this](SendSnapCallbackResult result) {
            const std::lock_guard<std::mutex> lock(mutex);
            results.push_back(std::move(result));
        };
    }
    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    // Returns a copy made under the lock; a reference could dangle when a later outcome makes the
    // vector grow. An index beyond the recorded outcomes throws.
    SendSnapCallbackResult at(std::size_t i) {
        const std::lock_guard<std::mutex> lock(mutex);
        return results.at(i);
    }
};

class Events : public test::CloudTest {
   protected:
    void SetUp() override {
        CloudTest::SetUp();
        proto = std::make_unique<Proto>(dir.path() / "proto");
        setenv("ZELVIO_HUB_EVENTS_BASE_URL", standIn->base().c_str(), 1);
        setenv("ZELVIO_HUB_API_KEY", Key, 1);
        // One second of the client's clock is 5 ms: a cycle takes 150 ms, ten retries half a second.
        setenv("ZELVIO_EVENTS_TIME_UNIT_MS", "5", 1);
        // With the application id unset the container id set next is what events carry as their
        // source application, and a value from the developer's own environment cannot get in.
        unsetenv("VEKAGENT_APP_ID");
        setenv("VEKAGENT_CONTAINER_ID", "container-7", 1);
        // The tests count on these numbers: 10485760 bytes (10240 kB) for a file, three files in a
        // group and ten events in a request. The 64-bit values are written as strings, the form
        // protobuf's JSON mapping gives them.
        limits(json{{"files", {{"max_file_size_bytes", "10485760"}, {"remaining_storage_bytes", "1000000000"}, {"groups_per_allocation", 5}, {"files_per_group_in_allocation", 3}}},
                    {"events", {{"events_per_request", 10}}}});
        // Only the path is chosen here. The directory is not created, so a test can tell from its
        // existence whether the client cached anything.
        cacheDir = dir.path() / "events-cache";
    }

    // The encoded bytes are kept in limitsBody because several tests script further answers with
    // the same limits, for example delayed ones, or a fixed number of good ones before the service
    // fails.
    void limits(const json& usage) {
        limitsBody = proto->encode("ApiUsage", usage);
        standIn->script("/v2/api-usage", {}, binary(limitsBody));
    }

    // A client that has its limits (its first fetch answered and the first cycle begun).
    std::unique_ptr<EventsManager> connectedClient() {
        // Counted from the present total, so a test may create several clients in turn. The first
        // new request is the fetch at start; the second opens the first cycle, which shows that
        // the first answer was taken in. A request counts on arrival, so with a delayed second
        // answer this returns while the cycle is still waiting, and the test can fill the buffer
        // before a batch is formed.
        const auto before = standIn->count("/v2/api-usage");
        auto client = std::make_unique<EventsManager>("", true);
        client->setCacheDir(cacheDir.string());
        EXPECT_TRUE(test::waitUntil([&] { return standIn->count("/v2/api-usage") >= before + 2; }));
        return client;
    }

    // Answers a prepare-batch with one accepted file per entry of `files` (upload path, id).
    std::string prepared(const std::vector<std::vector<std::pair<std::string, std::string>>>& groups) {
        // Answers are matched by position: group i and file k here belong to group i and file k of
        // the request. The ids reach the event's associate files in the same order.
        json answer{{"groups", json::array()}};
        for(const auto& files : groups) {
            json group{{"files", json::array()}};
            for(const auto& [address, id] : files) group["files"].push_back({{"accepted", {{"upload_url", address}, {"id", id}}}});
            answer["groups"].push_back(group);
        }
        return proto->encode("BatchFileUploadResult", answer);
    }

    // The number of results is independent of how many events the request holds. Tests use this to
    // answer too few (one for three events) or more than were sent (ten for two).
    std::string acceptedEvents(std::size_t n) {
        json answer{{"events", json::array()}};
        for(std::size_t i = 0; i < n; ++i) answer["events"].push_back({{"accepted", {{"id", "svc-" + std::to_string(i)}}}});
        return proto->encode("BatchUploadEventsResult", answer);
    }

    std::unique_ptr<Proto> proto;
    std::string limitsBody;
    fs::path cacheDir;
};

TEST_F(Events, TheFixedLimitsRefuseTheFirstViolationOnlyWithItsMessage) {
    // One capture for the whole test: adding a sink while the worker logs would race.
    test::LogCapture log;
    auto client = connectedClient();
    struct Case {
        const char* what;
        std::function<void(proto::event::Event&)> build;
        const char* message;  // empty: accepted
    };
    // 56 bytes is the longest name or tag that passes, so one more character makes the shortest
    // that fails.
    const std::string s56(56, 'n');
    // Most limits appear as a pair, the largest accepted value and the next one: 20 and 21 tags,
    // 25 and 26 extras. The case with an empty name and 30 tags breaks two rules at once and
    // expects the name's message alone, which fixes the order of the checks.
    const std::vector<Case> cases{
        {"a name of 56 bytes", [&](auto& e) { e.set_name(s56); }, ""},
        {"a name of 57 bytes", [&](auto& e) { e.set_name(s56 + "n"); }, "Invalid event name: length 57 exceeds 56"},
        {"an empty name and 30 tags", [](auto& e) { for(int i = 0; i < 30; ++i) e.add_tags("t"); }, "Invalid event name: empty string"},
        {"20 tags", [](auto& e) { e.set_name("n"); for(int i = 0; i < 20; ++i) e.add_tags("t"); }, ""},
        {"21 tags", [](auto& e) { e.set_name("n"); for(int i = 0; i < 21; ++i) e.add_tags("t"); }, "Invalid event tags: number of tags 21 exceeds 20"},
        {"an empty second tag", [](auto& e) { e.set_name("n"); e.add_tags("a"); e.add_tags(""); e.add_tags("c"); }, "Invalid event tags: tag[1] empty string"},
        {"a tag of 57 bytes", [&](auto& e) { e.set_name("n"); e.add_tags(s56 + "x"); }, "Invalid event tags: tag[0] length 57 exceeds 56"},
        {"25 extras", [](auto& e) { e.set_name("n"); for(int i = 0; i < 25; ++i) (*e.mutable_extras())["k" + std::to_string(i)] = "v"; }, ""},
        {"26 extras", [](auto& e) { e.set_name("n"); for(int i = 0; i < 26; ++i) (*e.mutable_extras())["k" + std::to_string(i)] = "v"; }, "Invalid event extras: number of extras 26 exceeds 25"},
        {"a key of 40 bytes, a value of 100, an empty value", [](auto& e) { e.set_name("n"); (*e.mutable_extras())[std::string(40, 'k')] = std::string(100, 'v'); (*e.mutable_extras())["e"] = ""; }, ""},
        {"a key of 41 bytes", [](auto& e) { e.set_name("n"); (*e.mutable_extras())[std::string(41, 'k')] = "v"; }, "Invalid event extras: extra[0] key length 41 exceeds 40"},
        {"a value of 101 bytes", [](auto& e) { e.set_name("n"); (*e.mutable_extras())["k"] = std::string(101, 'v'); }, "Invalid event extras: extra[0] value length 101 exceeds 100"},
        {"an empty key", [](auto& e) { e.set_name("n"); (*e.mutable_extras())[""] = "v"; }, "Invalid event extras: extra[0] key empty string"},
        {"20 associate files, one id empty", [](auto& e) { e.set_name("n"); for(int i = 0; i < 20; ++i) e.add_associate_files()->set_id(i ? "f" : ""); }, ""},
        {"21 associate files", [](auto& e) { e.set_name("n"); for(int i = 0; i < 21; ++i) e.add_associate_files()->set_id("f"); }, "Invalid associate files: number of associate files 21 exceeds 20"},
    };
    for(const auto& c : cases) {
        // The capture only grows during the test. Cutting off the errors already there leaves
        // those of this one validation, so both a missing and a second message are noticed.
        const auto before = log.lines("error ").size();
        proto::event::Event event;
        c.build(event);
        const bool valid = client->validateEvent(event);
        EXPECT_EQ(valid, std::string(c.message).empty()) << c.what;
        auto errors = log.lines("error ");
        errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
        if(std::string(c.message).empty()) {
            EXPECT_TRUE(errors.empty()) << c.what;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_EQ(errors[0], std::string("error ") + c.message) << c.what;
        }
    }
}

TEST_F(Events, SnapsAreCheckedAgainstTheAccountsLimitsAndEverySnapConsumesAnId) {
    test::LogCapture log;
    auto client = connectedClient();
    // Takes the number after the first underscore of a local id. An id whose tail does not start
    // with a digit would make stoull throw and fail the test.
    const auto counterOf = [](const std::string& id) { return std::stoull(id.substr(id.find('_') + 1)); };
    // Makes one file per entry with that many bytes, named f0, f1 and so on; the message about an
    // oversized file below names f0.
    const auto groupOf = [](std::vector<std::size_t> sizes) {
        auto group = std::make_shared<FileGroup>();
        for(std::size_t i = 0; i < sizes.size(); ++i) group->addFile("f" + std::to_string(i), std::string(sizes[i], 'x'), "text/plain");
        return group;
    };
    struct Case {
        const char* what;
        std::shared_ptr<FileGroup> group;
        std::vector<std::string> tags;
        const char* message;  // empty: accepted
    };
    // 10485760 bytes pass and 10485761 do not; the message gives the limit as 10485760 / 1024 =
    // 10240 kB. The client adds the tag "snap" by itself, so 19 tags of the caller make the
    // permitted 20, and 20 make 21.
    const std::vector<Case> cases{
        {"three files, the limit", groupOf({1, 2, 3}), {}, ""},
        {"four files", groupOf({1, 2, 3, 4}), {}, "Failed to send snap, the number of files in a file group 4 exceeds 3"},
        {"an empty group", groupOf({}), {}, "Failed to send snap, the file group is empty"},
        {"a file of the largest size", groupOf({10485760}), {}, ""},
        {"a file one byte larger", groupOf({10485761}), {},
         "Failed to send snap, file: f0 is bigger than the current maximum file size limit: 10240 kB. To increase your maximum file size, contact support."},
        {"19 tags of its own", groupOf({1}), std::vector<std::string>(19, "t"), ""},
        {"20 tags of its own (snap makes 21)", groupOf({1}), std::vector<std::string>(20, "t"), "Invalid event tags: number of tags 21 exceeds 20"},
    };
    // Every snap that got past the limits test takes a counter value, refused or not; a refused
    // event takes none.
    auto previous = counterOf(*client->sendEvent("before"));
    for(const auto& c : cases) {
        // The messages accumulate over the loop, so a refusal is recognised by one more line than
        // before. An accepted case has no text to look for and keeps zero.
        const auto before = std::string(c.message).empty() ? 0 : log.lines(c.message).size();
        const auto id = client->sendSnap("door", c.group, c.tags);
        EXPECT_EQ(id.has_value(), std::string(c.message).empty()) << c.what;
        if(!std::string(c.message).empty()) {
            EXPECT_EQ(log.lines(c.message).size(), before + 1) << c.what << "\n" << log.text();
        }
        // Placed between the snap and the probe on purpose: if a refused event took a counter
        // value, the probe would come out at previous + 3.
        EXPECT_FALSE(client->sendEvent(""));
        const auto next = counterOf(*client->sendEvent("probe"));
        // If the last probe got 7, the snap of this case takes 8 even when it is refused, and the
        // next probe gets 9.
        EXPECT_EQ(next, previous + 2) << c.what << ": the snap took one value, the probe the next";
        previous = next;
    }
}

TEST_F(Events, ASnapTravelsThroughPrepareUploadAndEventsWithItsChecksumsAndNoSecretInTheLog) {
    // The length is given because the second text begins with a zero byte, at which a constructor
    // from a plain C string would stop. Twelve counts the eleven written bytes and the literal's
    // terminating zero, so the content has a zero at both ends.
    const std::string a = "first file\n", b = std::string("\x00\x01 binary \xff", 12);
    // The answer comes with 201 instead of 200, so the client has to accept both as success.
    standIn->script("/v2/files/prepare-batch", {binary(prepared({{{standIn->base() + "/upload/a?" + Secret, "file-a"}, {standIn->base() + "/upload/b?" + Secret, "file-b"}}}), 201)});
    standIn->script("/upload/a", {}, {200, "", "text/plain"});
    // The first PUT of b fails and says so with the signed address; the retry succeeds.
    standIn->script("/upload/b", {{500, std::string("denied for /upload/b?") + Secret, "text/plain"}}, {201, "", "text/plain"});
    standIn->script("/v2/events", {}, binary(acceptedEvents(1)));
    test::LogCapture log;
    Outcomes outcomes;
    {
        auto client = connectedClient();
        // With responses logged, the failed upload's body, which repeats the signed address,
        // reaches the log too. That gives the search at the end of the test a text in which the
        // query has to be cut.
        client->setLogResponse(true);
        auto group = std::make_shared<FileGroup>();
        group->addFile("notes", a, "text/plain");
        group->addFile("blob", b, "application/octet-stream");
        const auto id = client->sendSnap("door", group, {"front"}, {{"zone", "3"}}, outcomes.callback(), outcomes.callback());
        ASSERT_TRUE(id);
        ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; }));
        EXPECT_TRUE(client->waitForPendingUploads(0));
        const auto result = outcomes.at(0);
        EXPECT_EQ(result.status, SnapResultStatus::SNAP_SENT);
        EXPECT_EQ(result.serviceEventId, std::optional<std::string>("svc-0"));
        EXPECT_EQ(result.localId, *id);
        EXPECT_EQ(result.name, "door");
    }

    // Every request carries the bearer key and nothing else of ours.
    for(const auto& request : standIn->requests()) {
        // Uploads go to the signed addresses and not to the service's own paths, so the bearer
        // check leaves them out.
        if(request.path.rfind("/upload/", 0) == 0) continue;
        const auto auth = request.headers.find("Authorization");
        ASSERT_NE(auth, request.headers.end()) << request.path;
        EXPECT_EQ(auth->second, std::string("Bearer ") + Key);
    }
    const auto prepare = standIn->requests("/v2/files/prepare-batch");
    ASSERT_EQ(prepare.size(), 1u);
    // The checksums are computed by sha256sum from the test's own copies, so an error shared by
    // the client's hashing and its sending would still show.
    writeFile(dir.path() / "a", a);
    writeFile(dir.path() / "b", b);
    const json files = proto->decode("BatchPrepareFileUpload", prepare[0].body)["groups"][0]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["checksum"], sha256sum(dir.path() / "a"));
    EXPECT_EQ(files[0]["mime_type"], "text/plain");
    EXPECT_EQ(files[0]["size"], std::to_string(a.size()));
    EXPECT_EQ(files[0]["filename"], "notes");
    EXPECT_EQ(files[1]["checksum"], sha256sum(dir.path() / "b"));
    EXPECT_EQ(files[1]["filename"], "blob");

    // The bytes go as they are, typed by their MIME type; b twice.
    const auto putA = standIn->requests("/upload/a");
    const auto putB = standIn->requests("/upload/b");
    ASSERT_EQ(putA.size(), 1u);
    // One failed attempt and one retry. The second body is compared in full below, because a retry
    // has to start again from the first byte.
    ASSERT_EQ(putB.size(), 2u);
    EXPECT_EQ(putA[0].method, "PUT");
    EXPECT_EQ(putA[0].body, a);
    EXPECT_EQ(putA[0].contentType, "text/plain");
    EXPECT_EQ(putB[1].body, b);
    // The query must arrive complete, or a signed address would not work; the cutting applies to
    // the log alone.
    EXPECT_EQ(putA[0].target, std::string("/upload/a?") + Secret);

    const auto events = standIn->requests("/v2/events");
    ASSERT_FALSE(events.empty());
    const json event = proto->decode("BatchUploadEvents", events[0].body)["events"][0];
    EXPECT_EQ(event["name"], "door");
    // The client's own tag comes before the caller's.
    EXPECT_EQ(event["tags"], json::array({"snap", "front"}));
    EXPECT_EQ(event["extras"], json({{"zone", "3"}}));
    EXPECT_EQ(event["associate_files"], json::array({{{"id", "file-a"}}, {{"id", "file-b"}}}));
    EXPECT_EQ(event["source_serial_number"], "") << "present although empty";
    EXPECT_EQ(event["source_app_id"], "container-7");

    const std::string text = log.text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find(Key), std::string::npos) << text;
    // The logged address ends at the path, without a question mark. In the response body logged
    // below, the query is replaced by "..." after the question mark.
    EXPECT_EQ(log.lines("Uploading file notes to: " + standIn->base() + "/upload/a").size(), 1u) << text;
    EXPECT_EQ(log.lines("Response denied for /upload/b?...").size(), 1u) << text;
    EXPECT_FALSE(log.lines("BatchFileUploadResult response:").empty());
}

TEST_F(Events, UploadAddressesThatAreNotHttpsCauseNoRequest) {
    const auto port = standIn->base().substr(standIn->base().rfind(':') + 1);
    struct Case {
        std::string address;
        const char* why;
    };
    const std::vector<Case> cases{
        {"file:///etc/passwd", "a local file"},
        {"http://127.0.0.1:" + port + "/upload/plain", "plain http while the service is https"},
        {"ftp://localhost:" + port + "/upload/ftp", "another scheme"},
        {"/upload/relative", "no scheme"},
    };
    test::LogCapture log;
    for(const auto& c : cases) {
        // Scripted anew for each case, and without a list of first answers, so every prepare
        // request of this round gets the address under test.
        standIn->script("/v2/files/prepare-batch", {}, binary(prepared({{{c.address, "f"}}})));
        standIn->script("/upload/plain", {}, {200, "", "text/plain"});
        Outcomes outcomes;
        auto client = connectedClient();
        auto group = std::make_shared<FileGroup>();
        group->addFile("x", "bytes", "text/plain");
        // Only requests that arrive after this point are searched for uploads. The limits and
        // prepare requests among them are expected, so the test looks at paths and not at the
        // total.
        const auto before = standIn->requests().size();
        const auto refusals = log.lines("neither https nor on the events service's own loopback host").size();
        ASSERT_TRUE(client->sendSnap("door", group, {}, {}, outcomes.callback(), outcomes.callback()));
        ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; })) << c.why;
        EXPECT_EQ(outcomes.at(0).status, SnapResultStatus::UPLOAD_FAILED) << c.why;
        // Refused before any request: no failed attempt and no retry.
        EXPECT_EQ(log.lines("neither https nor on the events service's own loopback host").size(), refusals + 1) << c.why << "\n" << log.text();
        EXPECT_TRUE(log.lines("Failed to upload file x, status code").empty()) << c.why;
        EXPECT_TRUE(log.lines("Retrying upload of file x").empty()) << c.why;
        for(std::size_t i = before; i < standIn->requests().size(); ++i) {
            EXPECT_EQ(standIn->requests()[i].path.rfind("/upload", 0), std::string::npos) << c.why << ": " << standIn->requests()[i].target;
        }
    }
}

TEST_F(Events, AnAnswerWithFewerResultsKeepsTheUnansweredEventsBuffered) {
    // The first answer speaks of one event of three; the others leave with the next batch.
    standIn->script("/v2/events", {binary(acceptedEvents(1))}, binary(acceptedEvents(10)));
    // The cycle's limits answer lingers, so that the three events join one batch.
    auto slow = binary(limitsBody);
    // The client reaches its first cycle and waits there for 300 ms, scaled. In that time all
    // three events are queued; without the delay the first could leave alone.
    slow.delay = test::scaled(std::chrono::milliseconds(300));
    standIn->script("/v2/api-usage", {binary(limitsBody)}, slow);
    auto client = connectedClient();
    for(const char* name : {"one", "two", "three"}) ASSERT_TRUE(client->sendEvent(name));
    ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
    const auto batches = standIn->requests("/v2/events");
    ASSERT_GE(batches.size(), 2u);
    const auto namesOf = [&](const test::CloudRequest& request) {
        std::vector<std::string> names;
        const json batch = proto->decode("BatchUploadEvents", request.body);
        for(const auto& event : batch["events"]) names.push_back(event["name"]);
        return names;
    };
    EXPECT_EQ(namesOf(batches[0]), (std::vector<std::string>{"one", "two", "three"}));
    // Results belong to events by position: the single accepted one removes "one", and the rest
    // keep their order.
    EXPECT_EQ(namesOf(batches[1]), (std::vector<std::string>{"two", "three"}));
}

TEST_F(Events, AFailedSendCachesTheBufferOnlyOnceItHoldsThreeHundredEvents) {
    standIn->script("/v2/events", {}, binary("", 503));
    struct Case {
        std::size_t events;
        bool cached;
    };
    // The two sides of the threshold: 299 buffered events stay in memory after a failed send, 300
    // go to disk.
    for(const auto& c : std::vector<Case>{{299, false}, {300, true}}) {
        // Set before connectedClient(), which hands this path to the client. Each case has a
        // directory of its own, so what the other one writes cannot be mistaken for its result.
        cacheDir = dir.path() / ("cache-" + std::to_string(c.events));
        // The first cycle's limits answer lingers while the events are sent; later cycles find the
        // service gone, so nothing is read back from the cache.
        auto slow = binary(limitsBody);
        slow.delay = test::scaled(std::chrono::milliseconds(300));
        // The first answer serves the fetch at start and the slow one the first cycle, during
        // which the events are queued. From the third request on the service refuses.
        standIn->script("/v2/api-usage", {binary(limitsBody), slow}, binary("", 500));
        const auto before = standIn->count("/v2/events");
        auto client = connectedClient();
        client->setCacheIfCannotSend(true);
        for(std::size_t i = 0; i < c.events; ++i) ASSERT_TRUE(client->sendEvent("e/.."));
        ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") > before; }));
        // The request that fails holds only ten events, yet the whole buffer of 300 is cached
        // afterwards, not just the batch that was tried.
        EXPECT_EQ(proto->decode("BatchUploadEvents", standIn->requests("/v2/events").back().body)["events"].size(), 10u) << "one batch of the account's size";
        if(c.cached) {
            // Writing the events to disk empties the buffer, so nothing counts as pending any more
            // although nothing was delivered.
            ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
            std::set<std::string> names;
            for(const auto& entry : fs::directory_iterator(cacheDir)) names.insert(entry.path().filename().string());
            ASSERT_EQ(names.size(), 300u);
            const std::string first = *names.begin();
            // In the directory name the slash and the pair of dots of "e/.." become one underscore
            // each, which gives event_e__ before the rest of the name. The stored event keeps the
            // name as it was sent.
            EXPECT_EQ(first.rfind("event_e__", 0), 0u) << first;
            EXPECT_EQ(proto->decode("Event", readFile(cacheDir / first / "event.pb"))["name"], "e/..");
        } else {
            EXPECT_FALSE(client->checkPendingUploadsFinished()) << "all kept for the next cycle";
            EXPECT_FALSE(fs::exists(cacheDir));
        }
    }
}

TEST_F(Events, AFailedBatchIsCachedWithSafeNamesAndComesBackWithoutItsPlantedLink) {
    // Ten refusals of the prepare request: the batch is given up and cached. The first client's later
    // cycles find the service gone, so it does not read its own entry back before the checks below.
    standIn->script("/v2/files/prepare-batch", {}, binary("", 500));
    // Two good answers are just enough for connectedClient(): the fetch at start and the first
    // cycle, in which the snap is tried.
    standIn->script("/v2/api-usage", {binary(limitsBody), binary(limitsBody)}, binary("", 500));
    Outcomes outcomes;
    {
        auto client = connectedClient();
        client->setCacheIfCannotSend(true);
        auto group = std::make_shared<FileGroup>();
        group->addFile("Image", std::string("\xff\xd8 jpeg bytes", 12), "image/jpeg");
        group->addFile("/etc/x", "escape", "text/plain");
        ASSERT_TRUE(client->sendSnap("../x", group, {}, {}, outcomes.callback(), outcomes.callback()));
        ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; }));
        EXPECT_EQ(outcomes.at(0).status, SnapResultStatus::PREPARE_BATCH_FAILED);
        ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
    }
    EXPECT_EQ(standIn->count("/v2/files/prepare-batch"), 10u);
    // One entry, directly in the cache directory, holding all three files; nothing outside it.
    std::vector<fs::path> entries{fs::directory_iterator(cacheDir), fs::directory_iterator()};
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = entries[0];
    // The name "../x" turns into __x, set between "snap_" and "_" with the creation second after
    // it.
    EXPECT_EQ(entry.filename().string().rfind("snap___x_", 0), 0u) << entry;
    // Owner-only permissions, exactly 0700: no other user may list or read the cached snaps.
    EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(entry / "snap.pb"));
    EXPECT_TRUE(fs::is_regular_file(entry / "Image.jpg"));
    EXPECT_TRUE(fs::is_regular_file(entry / "_etc_x.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "x")) << "nothing beside the cache";
    EXPECT_EQ(proto->decode("Event", readFile(entry / "snap.pb"))["name"], "../x");

    // A link planted in the entry points at a secret; a later client sends the entry without it.
    writeFile(dir.path() / "secret.txt", "do not send");
    fs::create_symlink(dir.path() / "secret.txt", entry / "secret.txt");
    // Taken now, because the second client deletes the entry once it has loaded it.
    const std::string imageSum = sha256sum(entry / "Image.jpg");
    standIn->script("/v2/files/prepare-batch", {}, binary(proto->encode("BatchFileUploadResult", json::object())));
    standIn->script("/v2/api-usage", {}, binary(limitsBody));
    auto client = connectedClient();
    // Ten requests came from the first client's attempts, so the eleventh is the second client's
    // and carries the reloaded snap.
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/files/prepare-batch") == 11; }));
    ASSERT_TRUE(test::waitUntil([&] { return !fs::exists(entry); })) << "the entry goes once it is buffered";
    const json group = proto->decode("BatchPrepareFileUpload", standIn->requests("/v2/files/prepare-batch").back().body)["groups"][0];
    std::map<std::string, json> byName;
    for(const auto& file : group["files"]) byName[file["filename"]] = file;
    // Exactly two: neither the link nor snap.pb, which holds the event itself, is sent as a file
    // of the snap.
    ASSERT_EQ(byName.size(), 2u) << group.dump();
    EXPECT_EQ(byName["Image"]["mime_type"], "image/jpeg");
    // Name, type and class are rebuilt from the file on disk: Image.jpg gives the name "Image"
    // and, through its extension, the JPEG type and the colour image class.
    EXPECT_EQ(byName["Image"]["classification"], "IMAGE_COLOR");
    EXPECT_EQ(byName["Image"]["checksum"], imageSum);
    // The changed name is what survives the cache; the original "/etc/x" is not restored.
    EXPECT_EQ(byName["_etc_x"]["mime_type"], "text/plain");
    EXPECT_TRUE(fs::exists(dir.path() / "secret.txt"));
    EXPECT_EQ(outcomes.size(), 1u) << "a reloaded snap reports nothing";
}

TEST_F(Events, TheCacheRoundTripsASnapUnderItsNameAndCreationSecond) {
    // No service: the client only writes and reads its cache here.
    unsetenv("ZELVIO_HUB_EVENTS_BASE_URL");
    EventsManager client("", true);
    client.setCacheDir(cacheDir.string());
    auto snap = std::make_shared<EventsManager::SnapData>();
    snap->eventData = std::make_shared<EventsManager::EventData>();
    snap->eventData->event = std::make_shared<proto::event::Event>();
    snap->eventData->event->set_name("door");
    snap->eventData->event->set_created_at(1700000000);
    snap->fileGroup = std::make_shared<FileGroup>();
    // The length keeps all four bytes. The blank after the second escape matters: a hex escape
    // takes every hex digit that follows, so an 'a' directly behind it would become part of the
    // number.
    snap->fileGroup->addFile("Image", std::string("\xff\xd8 a", 4), "image/jpeg");
    snap->fileGroup->addFile("Image", std::string("\xff\xd8 b", 4), "image/jpeg");
    snap->fileGroup->addFile("clip", "video", "video/mp4");
    // The same snap twice gives two entries with equal name and second, and so forces the numbered
    // directory name.
    std::deque<std::shared_ptr<EventsManager::SnapData>> batch{snap, snap};
    client.cacheSnapData(batch);
    const auto entry = cacheDir / "snap_door_1700000000";
    EXPECT_TRUE(fs::is_regular_file(entry / "snap.pb"));
    EXPECT_EQ(readFile(entry / "Image.jpg"), std::string("\xff\xd8 a", 4));
    EXPECT_EQ(readFile(entry / "Image_1.jpg"), std::string("\xff\xd8 b", 4));
    EXPECT_EQ(readFile(entry / "clip"), "video") << "a type without an extension";
    EXPECT_TRUE(fs::is_directory(cacheDir / "snap_door_1700000000_1")) << "the second snap of the same name and second";
    const json stored = proto->decode("Event", readFile(entry / "snap.pb"));
    EXPECT_EQ(stored["name"], "door");
    EXPECT_EQ(stored["created_at"], "1700000000");
}

// A client that cannot reach the service for days caches every batch it gives up: the cache keeps at
// most 1000 entries and 100 MiB, dropping the entries of the oldest events (by their creation second,
// not by when they were cached), and what it keeps is what a later client sends. Before, it grew
// without end.
TEST_F(Events, TheCacheDropsItsOldestEntriesBeyondItsBoundsAndSendsTheRest) {
    // Builds a snap directly, without sendSnap(), so that the creation second is chosen by the
    // test and not taken from the clock.
    const auto snapOf = [](const std::string& name, std::int64_t createdAt, const std::string& fileName, std::string bytes) {
        auto snap = std::make_shared<EventsManager::SnapData>();
        snap->eventData = std::make_shared<EventsManager::EventData>();
        snap->eventData->event = std::make_shared<proto::event::Event>();
        snap->eventData->event->set_name(name);
        snap->eventData->event->set_created_at(createdAt);
        snap->fileGroup = std::make_shared<FileGroup>();
        snap->fileGroup->addFile(fileName, std::move(bytes), "text/plain");
        return snap;
    };
    const auto entriesIn = [](const fs::path& cache) {
        std::set<std::string> names;
        for(const auto& entry : fs::directory_iterator(cache)) names.insert(entry.path().filename().string());
        return names;
    };
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct Case {
        const char* why;
        std::vector<std::shared_ptr<EventsManager::SnapData>> snaps;  // cached in this order
        std::set<std::string> dropped;
        std::size_t kept;
    };
    std::vector<Case> cases;
    {
        // The count: 999 snaps of their own seconds, cached newest first, and two of one name and
        // second cached after them; of those two the first cached is the older.
        Case c{"1001 entries", {}, {"snap_door_1000"}, 1000};
        // Counts down from 2998 to 2000, which makes 999 snaps. With the two named "door" that is
        // 1001, one above the bound. The newest is cached first, so a cache that dropped by order
        // of writing would remove snap_s_2998 in place of the oldest.
        for(std::int64_t second = 2998; second >= 2000; --second) c.snaps.push_back(snapOf("s", second, "f", "x"));
        c.snaps.push_back(snapOf("door", 1000, "f", "first"));
        // Gets the directory snap_door_1000_1. Name and second tie with the entry before it, so
        // the number decides which of the two is older.
        c.snaps.push_back(snapOf("door", 1000, "f", "second"));
        cases.push_back(std::move(c));
    }
    // Three times 40 MiB is 120 MiB. Dropping the entry of second 10 leaves 80 MiB, below the
    // bound of 100, so no further entry may go. It is cached in the middle, so neither the first
    // nor the last written is the right one to drop.
    cases.push_back({"120 MiB in three entries",
                     {snapOf("big", 30, "created-30", std::string(40 * MiB, 'c')),
                      snapOf("big", 10, "created-10", std::string(40 * MiB, 'a')),
                      snapOf("big", 20, "created-20", std::string(40 * MiB, 'b'))},
                     {"snap_big_10"},
                     2});

    // No service while the cache fills: the client only writes it.
    unsetenv("ZELVIO_HUB_EVENTS_BASE_URL");
    for(auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The directory is named after the number of entries kept, cache-1000 and cache-2; the
        // checks after the loop find them again by these names.
        cacheDir = dir.path() / ("cache-" + std::to_string(c.kept));
        test::LogCapture log;
        EventsManager client("", true);
        client.setCacheDir(cacheDir.string());
        std::deque<std::shared_ptr<EventsManager::SnapData>> batch(c.snaps.begin(), c.snaps.end());
        // The whole list goes in with one call, so the single warning expected below covers all
        // entries dropped by that call.
        client.cacheSnapData(batch);
        const auto left = entriesIn(cacheDir);
        EXPECT_EQ(left.size(), c.kept);
        for(const auto& gone : c.dropped) EXPECT_EQ(left.count(gone), 0u) << gone;
        EXPECT_EQ(log.lines("warning The events cache").size(), 1u) << "one warning for the whole drop";
    }
    EXPECT_EQ(entriesIn(dir.path() / "cache-1000").count("snap_door_1000_1"), 1u) << "the later of the two same-second entries stays";

    // The service is back: a new client sends the two newest big snaps, each with its whole file.
    setenv("ZELVIO_HUB_EVENTS_BASE_URL", standIn->base().c_str(), 1);
    cacheDir = dir.path() / "cache-2";
    standIn->script("/v2/files/prepare-batch", {}, binary(proto->encode("BatchFileUploadResult", json::object())));
    // The account's limit of 10485760 bytes applies when a snap is sent. The reloaded files of
    // 41943040 bytes each are still announced to the service, as the expectation below shows.
    auto client = connectedClient();
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/files/prepare-batch") >= 1; }));
    std::map<std::string, std::string> sent;
    const json prepare = proto->decode("BatchPrepareFileUpload", standIn->requests("/v2/files/prepare-batch").front().body);
    for(const auto& group : prepare["groups"]) {
        // Accepts the size as a string or as a number, so the comparison does not depend on how
        // the decoder prints 64-bit values.
        for(const auto& file : group["files"]) sent[file["filename"]] = file["size"].is_string() ? file["size"].get<std::string>() : file["size"].dump();
    }
    const std::string size = std::to_string(40 * MiB);
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"created-20", size}, {"created-30", size}}));
}

TEST_F(Events, ClearingRemovesOnlyTheEntriesTheCacheWroteAndNeverThroughALink) {
    unsetenv("ZELVIO_HUB_EVENTS_BASE_URL");
    fs::create_directories(cacheDir);
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "snap_kept_5");
    writeFile(outside / "snap_kept_5" / "precious", "keep");
    // The first three have the form of an entry: a prefix, a name, a second and perhaps a number.
    // One of them has an underscore in its name and a negative second. The last three come close
    // at most: "eventually_more" and "snapshots" start with the same letters but lack the
    // underscore after the prefix.
    for(const char* name : {"event_a_1", "event_a_1_2", "snap_b_c_-3", "eventually_more", "snapshots", "other"}) fs::create_directories(cacheDir / name);
    writeFile(cacheDir / "event_a_1" / "event.pb", "");
    // The link's name has the form of an entry, so only a look at the kind of file tells it apart.
    // Following it would delete the directory outside.
    fs::create_symlink(outside / "snap_kept_5", cacheDir / "snap_linked_4");
    // This link lies inside an entry that is to be removed. The removal has to delete the link
    // itself and not descend into its target.
    fs::create_symlink(outside, cacheDir / "event_a_1" / "link");
    writeFile(cacheDir / "notes.txt", "mine");
    test::LogCapture log;
    EventsManager client("", true);
    client.setCacheDir(cacheDir.string());
    EXPECT_TRUE(client.checkForCachedData());

    struct Case {
        fs::path path;
        const char* why;
    };
    // The third path begins with the cache directory when read as text and leaves it only when
    // ".." is resolved, so comparing prefixes would not be enough to refuse it.
    const std::vector<Case> refused{
        {cacheDir / "other", "not an entry of the cache"},
        {cacheDir / "snap_linked_4", "a link, not an entry"},
        {cacheDir / ".." / "outside", "outside the cache"},
        {"/", "the root"},
    };
    for(const auto& c : refused) {
        const auto before = log.lines("error Refusing to remove").size();
        client.clearCachedData(c.path);
        EXPECT_EQ(log.lines("error Refusing to remove").size(), before + 1) << c.why;
    }
    // Given the cache directory itself, the call removes the entries inside it, not the directory.
    client.clearCachedData(cacheDir);
    std::set<std::string> left;
    for(const auto& entry : fs::directory_iterator(cacheDir)) left.insert(entry.path().filename().string());
    // event_a_1, event_a_1_2 and snap_b_c_-3 are gone; the look-alikes, the link and the plain
    // file remain.
    EXPECT_EQ(left, (std::set<std::string>{"eventually_more", "snapshots", "other", "snap_linked_4", "notes.txt"}));
    EXPECT_EQ(readFile(outside / "snap_kept_5" / "precious"), "keep");
    EXPECT_FALSE(client.checkForCachedData()) << "what is left was not written by the cache";
    // An empty entry list: nothing more is removed, the directory itself stays.
    client.clearCachedData(cacheDir);
    EXPECT_TRUE(fs::is_directory(cacheDir));
}

TEST_F(Events, WithoutAKeyOrAnAddressNothingIsSentAndSendsAreRefused) {
    struct Case {
        bool key;
        bool address;
        const char* line;
    };
    const std::vector<Case> cases{
        {false, true, "Missing API Key, please set ZELVIO_HUB_API_KEY environment variable or set the key when creating the EventsManager"},
        {true, false, "The events service has no address; nothing is sent"},
    };
    // Both variables are set or removed in each round, because the environment keeps what the
    // round before left in it.
    for(const auto& c : cases) {
        if(c.key) {
            setenv("ZELVIO_HUB_API_KEY", Key, 1);
        } else {
            unsetenv("ZELVIO_HUB_API_KEY");
        }
        if(c.address) {
            setenv("ZELVIO_HUB_EVENTS_BASE_URL", standIn->base().c_str(), 1);
        } else {
            unsetenv("ZELVIO_HUB_EVENTS_BASE_URL");
        }
        test::LogCapture log;
        // The counter covers the whole process, so only its difference counts. It is read again
        // after the client is destroyed and thus includes anything sent on the way out.
        const auto before = http::requestsStarted();
        {
            EventsManager client("", true);
            ASSERT_TRUE(test::waitUntil([&] { return !log.lines(c.line).empty(); })) << log.text();
            EXPECT_FALSE(client.sendEvent("e"));
            EXPECT_EQ(log.lines("The configuration and limits have not been successfully fetched, event not sent").size(), 1u);
        }
        EXPECT_EQ(http::requestsStarted(), before);
    }
    EXPECT_TRUE(standIn->requests().empty());
}

TEST_F(Events, DestroyingTheClientEndsEveryRetryAtOnce) {
    // The service refuses the limits for good: the client waits 200, 400, 800 ms ... between tries,
    // on the real clock here, and its destruction must not wait for them.
    unsetenv("ZELVIO_EVENTS_TIME_UNIT_MS");
    standIn->script("/v2/api-usage", {}, binary("", 401));
    auto client = std::make_unique<EventsManager>("", true);
    // The fourth try comes after waits of 200, 400 and 800 ms. The next wait is 1600 ms, so the
    // client is most likely inside it when the destruction starts.
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/api-usage") >= 4; }));
    // Run on another thread so that the time can be measured. The future of std::async waits in
    // its own destructor, so even after a failed expectation the client is gone before the test's
    // objects are.
    auto gone = std::async(std::launch::async, [&] { client.reset(); });
    EXPECT_EQ(gone.wait_for(test::patience()), std::future_status::ready);
}

// The limits request, and only it, is traced line by line at debug level; the bearer key never shows.
TEST_F(Events, TheLimitsRequestIsTracedWithTheKeyMasked) {
    standIn->script("/v2/events", {}, binary(acceptedEvents(10)));
    test::LogCapture log;
    {
        auto client = connectedClient();
        ASSERT_TRUE(client->sendEvent("traced"));
        ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
    }
    // The client was destroyed before these counts are taken, so no request can be half traced
    // when the request lines are compared with the masked key lines.
    const auto requests = log.lines("debug libcurl debug: HEADER_OUT: GET /v2/api-usage HTTP/1.1");
    EXPECT_GE(requests.size(), 2u) << log.text();
    // One masked line per traced request. The whole value is replaced, scheme included, which is
    // why the word "Bearer" must not appear either.
    EXPECT_EQ(log.lines("debug libcurl debug: HEADER_OUT: Authorization: ***").size(), requests.size());
    EXPECT_FALSE(log.lines("debug libcurl debug: HEADER_IN: HTTP/1.1 200 OK").empty());
    EXPECT_FALSE(log.lines("debug libcurl debug: TEXT: ").empty());
    EXPECT_TRUE(log.lines("HEADER_OUT: POST").empty()) << "the events and prepare requests are not traced";
    EXPECT_EQ(log.text().find(Key), std::string::npos);
    EXPECT_EQ(log.text().find("Bearer"), std::string::npos);
}

// The storage warning fires every cycle up to 50 MiB remaining, and not one byte above.
TEST_F(Events, LowRemainingStorageIsWarnedEveryCycle) {
    struct Case {
        const char* remaining;
        const char* line;  // empty: no warning
    };
    // 50 MiB is 50 * 1048576 = 52428800 bytes, the last value that still warns; 52428801 is the
    // first that does not.
    const Case cases[] = {
        {"52428800", "warning Current remaining storage is running low: 50 MB"},
        {"52428801", ""},
        {"0", "warning Current remaining storage is running low: 0 MB"},
    };
    test::LogCapture log;
    for(const auto& c : cases) {
        limits(json{{"files", {{"remaining_storage_bytes", c.remaining}, {"groups_per_allocation", 5}, {"files_per_group_in_allocation", 3}}}, {"events", {{"events_per_request", 10}}}});
        const auto warnings = log.lines("running low").size();
        {
            auto client = connectedClient();
            const auto fetched = standIn->count("/v2/api-usage");
            // Two further fetches after those connectedClient() waited for, so at least two
            // complete cycles have had the chance to warn.
            ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/api-usage") >= fetched + 2; }));
        }
        // Read after the client's scope has ended, so the list cannot grow between the count and
        // the comparison of its lines.
        const auto now = log.lines("running low");
        if(std::string(c.line).empty()) {
            EXPECT_EQ(now.size(), warnings) << c.remaining;
        } else {
            ASSERT_GE(now.size(), warnings + 2) << c.remaining << ": one per cycle";
            for(std::size_t i = warnings; i < now.size(); ++i) EXPECT_EQ(now[i], c.line);
        }
    }
}

// An empty limits answer stores zeros: events are posted in empty batches and stay buffered, no snap
// fits a group of zero files, and no snap batch starts.
TEST_F(Events, AnEmptyLimitsAnswerStoresZeros) {
    // No bytes at all is a valid protobuf message in which every number reads as zero. The fetch
    // therefore succeeds, and the client works with limits of zero instead of treating the answer
    // as a failure.
    standIn->script("/v2/api-usage", {}, binary(""));
    // The answer accepts one event although the batch holds none. The buffered event must not be
    // removed on the strength of it.
    standIn->script("/v2/events", {}, binary(acceptedEvents(1)));
    test::LogCapture log;
    auto client = connectedClient();
    ASSERT_TRUE(client->sendEvent("kept")) << "the fixed limits alone judge an event";
    auto group = std::make_shared<FileGroup>();
    group->addFile("f", "x", "text/plain");
    EXPECT_FALSE(client->sendSnap("door", group));
    EXPECT_EQ(log.lines("Failed to send snap, the number of files in a file group 1 exceeds 0").size(), 1u);
    const auto before = standIn->count("/v2/events");
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") >= before + 2; }));
    for(const auto& request : standIn->requests("/v2/events")) {
        // The decoded JSON may leave out an empty list, so a missing key counts as an empty batch.
        EXPECT_TRUE(proto->decode("BatchUploadEvents", request.body).value("events", json::array()).empty()) << "a batch of zero events";
    }
    EXPECT_FALSE(client->checkPendingUploadsFinished()) << "none removed";
    EXPECT_FALSE(log.lines("warning Current remaining storage is running low: 0 MB").empty());
    EXPECT_EQ(standIn->count("/v2/files/prepare-batch"), 0u);
}

// A batch of three snaps whose second and third groups the service refuses: those two get
// FILES_REJECTED with the reason named (or numbered, when the enum has no name for it), the first
// uploads and is sent.
TEST_F(Events, ARefusedGroupFailsOnlyItsOwnSnap) {
    // The groups answer the three snaps by position. The second names its reason; the third gives
    // the bare number 7, for which the schema has no name, to exercise the numbered message.
    json answer{{"groups",
                 {{{"files", {{{"accepted", {{"upload_url", standIn->base() + "/upload/g0"}, {"id", "file-0"}}}}}}},
                  {{"rejected", {{"reason", "STORAGE_QUOTA_EXCEEDED"}}}},
                  {{"rejected", {{"reason", 7}}}}}}};
    standIn->script("/v2/files/prepare-batch", {}, binary(proto->encode("BatchFileUploadResult", answer)));
    standIn->script("/upload/g0", {}, {200, "", "text/plain"});
    standIn->script("/v2/events", {}, binary(acceptedEvents(1)));
    // The cycle's limits answer lingers, so that the three snaps join one batch.
    auto slow = binary(limitsBody);
    // Without this delay the first snap could be prepared before the others are queued, and the
    // three-group answer would no longer fit the request.
    slow.delay = test::scaled(std::chrono::milliseconds(300));
    standIn->script("/v2/api-usage", {binary(limitsBody)}, slow);
    test::LogCapture log;
    Outcomes outcomes;
    auto client = connectedClient();
    std::vector<std::string> ids;
    for(int i = 0; i < 3; ++i) {
        auto group = std::make_shared<FileGroup>();
        group->addFile("f" + std::to_string(i), "bytes", "text/plain");
        const auto id = client->sendSnap("door", group, {}, {}, outcomes.callback(), outcomes.callback());
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 3; })) << log.text();
    ASSERT_EQ(standIn->count("/v2/files/prepare-batch"), 1u) << "one batch";
    std::map<std::string, SnapResultStatus> byId;
    // The order in which the outcomes arrive is not part of the check, so they are matched to the
    // snaps by local id.
    for(std::size_t i = 0; i < 3; ++i) byId[outcomes.at(i).localId] = outcomes.at(i).status;
    EXPECT_EQ(byId[ids[0]], SnapResultStatus::SNAP_SENT);
    EXPECT_EQ(byId[ids[1]], SnapResultStatus::FILES_REJECTED);
    EXPECT_EQ(byId[ids[2]], SnapResultStatus::FILES_REJECTED);
    EXPECT_EQ(log.lines("error A group has been rejected because of STORAGE_QUOTA_EXCEEDED").size(), 1u);
    EXPECT_EQ(log.lines("error A group has been rejected because of unknown reason 7").size(), 1u);
    EXPECT_EQ(standIn->count("/upload/g0"), 1u);
    EXPECT_TRUE(log.lines("Failed to upload all of the groups in the given batch").empty()) << "a refused group does not fail its batch";
}

// Every retried request waits 200 ms, then twice as long each time, and gives up after its tenth
// failure without an eleventh wait. The client's second is 5 ms here, so each gap between two
// attempts is at least the logged wait times 5 µs.
TEST_F(Events, RetriesWaitTwoHundredMillisecondsDoublingEachTime) {
    struct Case {
        const char* what;
        const char* path;
        const char* retryLine;  // with {n} and {d}
        std::size_t attempts;
    };
    const Case cases[] = {
        {"prepare", "/v2/files/prepare-batch", "info Retrying to prepare a batch of file groups (attempt {n} in {d} ms)", 10},
        {"upload", "/upload/r", "info Retrying upload of file f, (attempt {n}/10) in {d} ms", 10},
        {"limits", "/v2/api-usage", "info Retrying to fetch configuration limits, (attempt {n} in {d} ms)", 4},
    };
    // Fills in the attempt and the wait. For the first retry of the prepare request it gives
    // "attempt 1 in 200 ms".
    const auto spelled = [](std::string line, std::size_t n, std::int64_t d) {
        line.replace(line.find("{n}"), 3, std::to_string(n));
        line.replace(line.find("{d}"), 3, std::to_string(d));
        return line;
    };
    test::LogCapture log;
    for(const auto& c : cases) {
        const std::string path = c.path;
        // The limits path has already been asked by the clients of the first two cases, so each
        // case looks only at requests after this count.
        const auto start = standIn->count(path);
        Outcomes outcomes;
        // Declared after outcomes, so that on an early return from a failed assertion the client
        // is destroyed before the recorder its callbacks point to.
        std::unique_ptr<EventsManager> client;
        if(path == "/v2/api-usage") {
            // Three refusals at start, then the limits.
            standIn->script(path, {binary("", 401), binary("", 401), binary("", 401)}, binary(limitsBody));
            client = std::make_unique<EventsManager>("", true);
            ASSERT_TRUE(test::waitUntil([&] { return standIn->count(path) >= start + c.attempts; }));
            ASSERT_TRUE(test::waitUntil([&] { return !log.lines("Configuration limits fetched successfully").empty(); }));
        } else {
            // For the upload case the prepare step succeeds and names the path that keeps failing;
            // for the prepare case it fails itself.
            standIn->script("/v2/files/prepare-batch", {}, path == "/upload/r" ? binary(prepared({{{standIn->base() + "/upload/r", "r"}}})) : binary("", 500));
            standIn->script("/upload/r", {}, {500, "", "text/plain"});
            client = connectedClient();
            auto group = std::make_shared<FileGroup>();
            group->addFile("f", "bytes", "text/plain");
            ASSERT_TRUE(client->sendSnap("door", group, {}, {}, outcomes.callback(), outcomes.callback()));
            ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; })) << c.what;
            EXPECT_EQ(outcomes.at(0).status, path == "/upload/r" ? SnapResultStatus::UPLOAD_FAILED : SnapResultStatus::PREPARE_BATCH_FAILED) << c.what;
        }
        // With the client gone the list of requests is final, and the exact count below cannot be
        // upset by a late one.
        client.reset();
        auto requests = standIn->requests(path);
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(start));
        ASSERT_GE(requests.size(), c.attempts) << c.what;
        // After its three failures the limits request goes on once per cycle. Only the first four
        // requests belong to the retries, so the rest is cut off.
        const std::vector<test::CloudRequest> tries(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(c.attempts));
        if(path != "/v2/api-usage") {
            EXPECT_EQ(requests.size(), c.attempts) << c.what << ": no eleventh attempt";
        }
        for(std::size_t n = 1; n < c.attempts; ++n) {
            // The wait after failure n is 100 shifted left by n: 200 ms for n = 1 and 51200 ms for
            // n = 9.
            const std::int64_t d = 100LL << n;
            EXPECT_EQ(log.lines(spelled(c.retryLine, n, d)).size(), 1u) << c.what << " " << n << "\n" << log.text();
            // A lower bound only, as a busy machine may add any delay. The first gap has to be at
            // least 200 * 5 = 1000 µs, the ninth 256 ms.
            EXPECT_GE(tries[n].at - tries[n - 1].at, std::chrono::microseconds(d * 5)) << c.what << ": the wait after failure " << n;
        }
        if(path != "/v2/api-usage") {
            // An eleventh try would be announced with 100 * 2^10 = 102400 ms.
            EXPECT_TRUE(log.lines(spelled(c.retryLine, 10, 102400)).empty()) << c.what << ": the tenth failure is final";
        }
    }
}

// Waiting for pending uploads ends with the uploads, with the time-out, or with the connection.
TEST_F(Events, WaitingForPendingUploadsEndsWithTheUploadsTheTimeOutOrTheConnection) {
    struct Case {
        const char* why;
        test::CloudAnswer events;
        bool loseConnection;
        // Zero sets no time-out: the third case passes it and still waits until the connection is
        // lost.
        std::uint64_t timeoutMs;
        bool finished;
        bool lostWarning;
    };
    const Case cases[] = {
        {"the event is accepted", binary(acceptedEvents(1)), false, 0, true, false},
        {"the service never takes it: the time-out ends the wait", binary("", 503), false, 300, false, false},
        {"the limits fail: the wait ends with the connection", binary("", 503), true, 0, false, true},
    };
    constexpr const char* Lost = "warning waitForPendingUploads() exited because connection was lost before pending uploads were finished";
    test::LogCapture log;
    for(const auto& c : cases) {
        // The limits must work at the start of each case, since connectedClient() waits for them;
        // the third case makes them fail only once its client is connected.
        standIn->script("/v2/api-usage", {}, binary(limitsBody));
        standIn->script("/v2/events", {}, c.events);
        auto client = connectedClient();
        const auto before = standIn->count("/v2/events");
        ASSERT_TRUE(client->sendEvent("pending"));
        // Once an events request went out, the cycle has found the service connected.
        ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") > before; })) << c.why;
        if(c.loseConnection) standIn->script("/v2/api-usage", {}, binary("", 500));
        const auto warnings = log.lines(Lost).size();
        // The wait runs on another thread, so one that never ended is reported after the test's
        // patience as a failed assertion.
        auto waited = std::async(std::launch::async, [&] { return client->waitForPendingUploads(c.timeoutMs); });
        ASSERT_EQ(waited.wait_for(test::patience()), std::future_status::ready) << c.why;
        EXPECT_EQ(waited.get(), c.finished) << c.why;
        EXPECT_EQ(log.lines(Lost).size(), warnings + (c.lostWarning ? 1 : 0)) << c.why;
    }
}

// A service that takes the events request and then sends nothing: after 30 s without a byte (real
// time, whatever the client's clock) the request fails as a refused one does, and the next cycle sends
// the event again. Before, the worker waited on the first request for as long as the service held it,
// sending nothing more and keeping every event sent meanwhile in memory.
TEST_F(Events, ARequestTheServiceHoldsWithoutAnsweringFailsAfterThirtySecondsAndIsSentAgain) {
    auto held = binary(acceptedEvents(1));
    held.delay = std::chrono::minutes(10);  // until the stand-in goes
    standIn->script("/v2/events", {held}, binary(acceptedEvents(10)));
    auto client = connectedClient();
    ASSERT_TRUE(client->sendEvent("held"));
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") >= 1; }));
    // The allowance is the 30 s of real time plus the usual patience. Both conditions are needed:
    // a second request shows the retry, the empty buffer shows that its answer was taken.
    EXPECT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") >= 2 && client->checkPendingUploadsFinished(); }, std::chrono::seconds(30) + test::patience()))
        << "the held request was never given up";
}

// The destructor warns once when it discards work, and stays silent otherwise.
TEST_F(Events, DestroyingTheClientWarnsOnlyWhenWorkIsDiscarded) {
    struct Case {
        const char* why;
        test::CloudAnswer events;
        bool warned;
    };
    const Case cases[] = {
        {"everything was sent", binary(acceptedEvents(1)), false},
        {"an event the service will not take", binary("", 503), true},
    };
    constexpr const char* Discarded =
        "warning EventsManager stopped. Pending snaps were discarded. To avoid data loss, use waitForPendingUploads() before destructing the EventsManager";
    test::LogCapture log;
    for(const auto& c : cases) {
        standIn->script("/v2/events", {}, c.events);
        const auto warnings = log.lines(Discarded).size();
        {
            auto client = connectedClient();
            const auto before = standIn->count("/v2/events");
            ASSERT_TRUE(client->sendEvent("last"));
            ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/v2/events") > before; })) << c.why;
            // Only the first case can wait for an empty buffer. In the second the service keeps
            // refusing, so the event is still buffered when the client goes.
            if(!c.warned) {
                ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); })) << c.why;
            }
        }
        EXPECT_EQ(log.lines(Discarded).size(), warnings + (c.warned ? 1 : 0)) << c.why;
    }
}

// The frame form of a snap: the frame becomes a JPEG (named "Image" unless named), and with
// detections the pair shares one name and the annotation follows the image. Oracles: OpenCV decodes
// the uploaded bytes, sha256sum checks the checksum the client announced for them.
TEST_F(Events, AFrameSnapUploadsAJpegAndItsAnnotation) {
    struct Case {
        const char* why;
        std::optional<std::string> name;
        bool detections;
        std::vector<std::pair<std::string, std::string>> files;  // name, MIME type
    };
    const Case cases[] = {
        {"a frame alone", std::nullopt, false, {{"Image", "image/jpeg"}}},
        {"a named frame and its detections", std::string("door"), true, {{"door", "image/jpeg"}, {"door", "application/x-protobuf; proto=SnapAnnotation"}}},
    };
    const cv::Mat image(40, 56, CV_8UC3, cv::Scalar(20, 120, 220));
    int round = 0;
    for(const auto& c : cases) {
        // Each case has upload paths of its own, so its uploads are counted from zero. The counter
        // is raised here already, which makes the files written below start at put-1-0.
        const std::string prefix = "/upload/frame" + std::to_string(round++) + "-";
        std::vector<std::pair<std::string, std::string>> answers;
        for(std::size_t i = 0; i < c.files.size(); ++i) {
            answers.emplace_back(standIn->base() + prefix + std::to_string(i), "id-" + std::to_string(i));
            standIn->script(prefix + std::to_string(i), {}, {200, "", "text/plain"});
        }
        standIn->script("/v2/files/prepare-batch", {}, binary(prepared({answers})));
        standIn->script("/v2/events", {}, binary(acceptedEvents(1)));
        const auto preparedBefore = standIn->count("/v2/files/prepare-batch");
        Outcomes outcomes;
        auto client = connectedClient();
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(image, ImgFrame::Type::BGR888i);
        // Left empty for the frame alone. An engaged optional adds a second file, and the expected
        // list grows from one to two.
        std::optional<std::shared_ptr<ImgDetections>> detections;
        if(c.detections) {
            auto found = std::make_shared<ImgDetections>();
            ImgDetection detection;
            detection.label = 2;
            detection.confidence = 0.5f;
            detection.setOuterBoundingBox(0.1f, 0.1f, 0.4f, 0.6f);
            found->detections.push_back(detection);
            detections = found;
        }
        ASSERT_TRUE(client->sendSnap("frame", c.name, frame, detections, {}, {}, outcomes.callback(), outcomes.callback())) << c.why;
        ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; })) << c.why;
        EXPECT_EQ(outcomes.at(0).status, SnapResultStatus::SNAP_SENT) << c.why;
        const auto prepare = standIn->requests("/v2/files/prepare-batch");
        // Exactly one more prepare request than before: image and annotation travel as two files
        // of one group, not as two snaps.
        ASSERT_EQ(prepare.size(), preparedBefore + 1) << c.why;
        const json files = proto->decode("BatchPrepareFileUpload", prepare.back().body)["groups"][0]["files"];
        ASSERT_EQ(files.size(), c.files.size()) << c.why << files.dump();
        for(std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(files[i]["filename"], c.files[i].first) << c.why;
            EXPECT_EQ(files[i]["mime_type"], c.files[i].second) << c.why;
            const auto put = standIn->requests(prefix + std::to_string(i));
            ASSERT_EQ(put.size(), 1u) << c.why;
            const fs::path bytes = dir.path() / ("put-" + std::to_string(round) + "-" + std::to_string(i));
            writeFile(bytes, put[0].body);
            // The announced checksum is compared with a hash of the bytes that were uploaded, so a
            // frame encoded once for the announcement and again with another result for the upload
            // would be noticed.
            EXPECT_EQ(files[i]["checksum"], sha256sum(bytes)) << c.why;
            EXPECT_EQ(files[i]["size"], std::to_string(put[0].body.size())) << c.why;
        }
        // The image is the first file in both cases. Only its dimensions are compared, as JPEG
        // does not preserve the pixels exactly.
        const std::string jpeg = standIn->requests(prefix + "0").at(0).body;
        const cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty()) << c.why;
        EXPECT_EQ(decoded.size(), image.size()) << c.why;
        EXPECT_EQ(proto->decode("BatchUploadEvents", standIn->requests("/v2/events").back().body)["events"][0]["tags"], json::array({"snap"})) << c.why;
    }
}

// A plain http base on loopback: the client speaks plain http to it, and takes plain http upload
// addresses only on that same host; the https stand-in sees nothing.
TEST_F(Events, APlainLoopbackBaseTakesPlainHttpForItsOwnHostOnly) {
    // Created without a certificate, this second server speaks plain http, while the fixture's own
    // one is there only to show that it is not asked.
    test::CloudStandIn plain;
    setenv("ZELVIO_HUB_EVENTS_BASE_URL", plain.base().c_str(), 1);
    const auto port = plain.base().substr(plain.base().rfind(':') + 1);
    plain.script("/v2/api-usage", {}, binary(limitsBody));
    plain.script("/v2/events", {}, binary(acceptedEvents(1)));
    plain.script("/upload/same", {}, {200, "", "text/plain"});
    struct Case {
        std::string address;
        SnapResultStatus status;
        const char* why;
    };
    // Both addresses lead to the same path on the same server. Only the host name differs, so the
    // comparison has to be on the host as written and not on where it resolves to.
    const std::vector<Case> cases{
        {plain.base() + "/upload/same?sig=1", SnapResultStatus::SNAP_SENT, "the base's own host"},
        {"http://localhost:" + port + "/upload/same", SnapResultStatus::UPLOAD_FAILED, "the same server under another host name"},
    };
    for(const auto& c : cases) {
        plain.script("/v2/files/prepare-batch", {}, binary(prepared({{{c.address, "f"}}})));
        const auto uploads = plain.count("/upload/same");
        Outcomes outcomes;
        const auto fetched = plain.count("/v2/api-usage");
        auto client = std::make_unique<EventsManager>("", true);
        // The fixture's connectedClient() counts requests at the https server, which this client
        // never asks, so the wait for the first cycle is repeated here against the plain one.
        ASSERT_TRUE(test::waitUntil([&] { return plain.count("/v2/api-usage") >= fetched + 2; }));
        auto group = std::make_shared<FileGroup>();
        group->addFile("x", "bytes", "text/plain");
        ASSERT_TRUE(client->sendSnap("door", group, {}, {}, outcomes.callback(), outcomes.callback())) << c.why;
        ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; })) << c.why;
        EXPECT_EQ(outcomes.at(0).status, c.status) << c.why;
        EXPECT_EQ(plain.count("/upload/same"), uploads + (c.status == SnapResultStatus::SNAP_SENT ? 1 : 0)) << c.why;
    }
    EXPECT_EQ(plain.requests("/v2/events").at(0).headers.find("Authorization")->second, std::string("Bearer ") + Key);
    EXPECT_TRUE(standIn->requests().empty());
}

// A group whose second file the service refuses: the first file is uploaded and its id has joined
// the event, the snap gets FILES_REJECTED, its event is never sent, and the batch goes to the cache
// (read back with python, associate file included).
TEST_F(Events, ASecondRefusedFileFailsTheSnapAndCachesItsBatch) {
    // One group with two results: the first file is accepted and gets an id, the second is
    // rejected on its own. The refusal thus comes to light only after the first file has had its
    // turn.
    json answer{{"groups",
                 {{{"files",
                    {{{"accepted", {{"upload_url", standIn->base() + "/upload/first"}, {"id", "file-1"}}}},
                     {{"rejected", {{"reason", "INPUT_VALIDATION"}, {"message", "too odd"}}}}}}}}}};
    standIn->script("/v2/files/prepare-batch", {}, binary(proto->encode("BatchFileUploadResult", answer)));
    standIn->script("/upload/first", {}, {200, "", "text/plain"});
    standIn->script("/v2/events", {}, binary(acceptedEvents(1)));
    // Two limits answers, then the service is gone: the cached batch is not read back.
    standIn->script("/v2/api-usage", {binary(limitsBody), binary(limitsBody)}, binary("", 500));
    Outcomes outcomes;
    auto client = connectedClient();
    client->setCacheIfCannotSend(true);
    auto group = std::make_shared<FileGroup>();
    group->addFile("first", "one", "text/plain");
    group->addFile("second", "two", "text/plain");
    ASSERT_TRUE(client->sendSnap("door", group, {}, {}, outcomes.callback(), outcomes.callback()));
    ASSERT_TRUE(test::waitUntil([&] { return outcomes.size() == 1; }));
    EXPECT_EQ(outcomes.at(0).status, SnapResultStatus::FILES_REJECTED);
    ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
    EXPECT_EQ(standIn->count("/upload/first"), 1u);
    // An upload that succeeded does not help a snap that lacks one of its files.
    EXPECT_EQ(standIn->count("/v2/events"), 0u) << "the snap's event is not queued";
    std::vector<fs::path> entries;
    for(const auto& entry : fs::directory_iterator(cacheDir)) entries.push_back(entry.path());
    ASSERT_EQ(entries.size(), 1u);
    const json cached = proto->decode("Event", readFile(entries[0] / "snap.pb"));
    // The id given for the first upload was already added to the event and is stored with it,
    // while both files are kept on disk as well.
    EXPECT_EQ(cached["associate_files"], json::array({{{"id", "file-1"}}}));
    EXPECT_EQ(readFile(entries[0] / "first.txt"), "one");
    EXPECT_EQ(readFile(entries[0] / "second.txt"), "two");
}

// 250 buffered events and 100 events per request: each cycle sends the oldest 100.
TEST_F(Events, EachBatchTakesTheOldestEventsUpToTheAccountsSize) {
    // Replaces the ten events per request of the fixture. It must come before the slow answer is
    // built, which copies limitsBody.
    limits(json{{"files", {{"remaining_storage_bytes", "1000000000"}}}, {"events", {{"events_per_request", 100}}}});
    standIn->script("/v2/events", {}, binary(acceptedEvents(100)));
    // The cycle's limits answer lingers while the events are queued.
    auto slow = binary(limitsBody);
    // Half a second, scaled, to queue 250 events before the first batch is cut; a batch formed
    // earlier could hold fewer than 100.
    slow.delay = test::scaled(std::chrono::milliseconds(500));
    standIn->script("/v2/api-usage", {binary(limitsBody)}, slow);
    auto client = connectedClient();
    for(int i = 0; i < 250; ++i) ASSERT_TRUE(client->sendEvent("e" + std::to_string(i)));
    ASSERT_TRUE(test::waitUntil([&] { return client->checkPendingUploadsFinished(); }));
    const auto batches = standIn->requests("/v2/events");
    // 250 events make batches of 100, 100 and 50. Exactly three requests also means that no event
    // is sent twice.
    ASSERT_EQ(batches.size(), 3u);
    // Runs on across the batches: the first has to hold e0 to e99, the second e100 to e199 and the
    // last e200 to e249. A lost, repeated or reordered event breaks every comparison after it.
    int next = 0;
    for(std::size_t b = 0; b < batches.size(); ++b) {
        const json events = proto->decode("BatchUploadEvents", batches[b].body)["events"];
        EXPECT_EQ(events.size(), b < 2 ? 100u : 50u) << b;
        for(const auto& event : events) EXPECT_EQ(event["name"], "e" + std::to_string(next++)) << b;
    }
}

}  // namespace
}  // namespace zel
