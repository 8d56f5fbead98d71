// The model cache and resolution against the stand-in hub on loopback HTTPS: the decision table,
// hub answers, refused links, checked writes, the model lock across processes, a read-only cache,
// progress output (read by jq), the folder name (sha1sum) and the batch download.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/modelzoo/HubClient.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/YamlHelpers.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::HubAnswer;

// The lock test spells this pair out as "team/yolo QEL4" on the helper's command line. Folder and
// lock are named from the description's text, so both places must change together or the two
// processes no longer meet on one lock.
const NNModelDescription Description = test::md({"team/yolo", "QEL4"});

// Builds the body of a 200 answer. An empty link list still gives a "download_links" array, so
// both required keys are there, while model_id is left out when empty; the key test passes "42" to
// bring about the request for the model's details.
std::string linksBody(const std::string& hash, const std::vector<std::string>& links, const std::string& modelId = "") {
    nlohmann::json body = {{"hash", hash}, {"download_links", links}};
    if(!modelId.empty()) body["model_id"] = modelId;
    return body.dump();
}

// Gives each test its own directory, certificate, hub and cache. The endpoints and the CA bundle
// are settings of the process, not of the fixture, so SetUp points them at the new hub before any
// test body runs; a test that changes one does so after that.
class Zoo : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 0 keeps a value that is already in the environment, so telemetry can
        // be switched from outside. A test that needs a certain value passes 1 instead.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        // Generous for the health check under sanitizers; the time-out test sets its own first.
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
        certificate = std::make_unique<test::TestCertificate>(dir.path() / "tls");
        hub = std::make_unique<test::HubStandIn>(*certificate);
        modelzoo::setHealthEndpoint(hub->healthEndpoint());
        modelzoo::setDownloadEndpoint(hub->downloadEndpoint());
        http::setCaBundle(certificate->certificate.string());
        cache = dir.path() / "cache";
        // Resolution hands back a path and does not open the file as an archive, so 3000 plain
        // bytes can stand for a model here. Tests that need a failing write or several progress
        // reports serve a larger file.
        model = std::string(3000, 'm');
        hub->serveFile("net.tar.xz", model);
        hub->setDownloadLinks({200, linksBody("h1", {hub->fileUrl("net.tar.xz")})});
    }
    // Asks a temporary manager for the name, so the test does not repeat the hash rule.
    // Constructing a manager also takes the model's lock: while another process holds that lock,
    // this call may have to wait for it.
    fs::path folderOf(const NNModelDescription& description) const {
        return cache / ZooManager(description, cache, "").getModelCacheFolderName();
    }
    // The redirection is added after the arguments. When these end in a pipe, it belongs to the
    // last command of the pipe and not to the helper, whose standard error then stays out of the
    // returned text.
    std::string helper(const std::string& arguments) const {
        return test::run(std::string(ZELVIO_ZOO_HELPER) + " " + arguments + " 2>&1");
    }
    // The order must match the positions the helper reads from argv. The optional file size limit
    // comes last there, so a caller can append it to this text. Model and platform are put between
    // plain single quotes and must not contain one.
    std::string resolveArguments(const fs::path& cacheDir, const NNModelDescription& description) const {
        return "resolve " + test::quoted(cacheDir) + " '" + description.model + "' '" + description.platform + "' " + hub->healthEndpoint() + " "
               + hub->downloadEndpoint() + " " + test::quoted(certificate->certificate);
    }

    // Members are destroyed in reverse order: the hub goes before the certificate it was built
    // from, and the directory that holds the certificate files and the cache goes last.
    test::TempDir dir;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::HubStandIn> hub;
    fs::path cache;
    std::string model;
};

TEST_F(Zoo, ResolutionFollowsTheDecisionTable) {
    const auto first = getModelFromZoo(Description, true, cache);
    const auto folder = folderOf(Description);
    EXPECT_EQ(first, folder / "net.tar.xz");
    EXPECT_EQ(test::readText(first), model);
    EXPECT_EQ(NNModelDescription::fromYamlFile(folder / "model.yaml").toString(), Description.toString()) << "model.yaml holds the description";
    const auto metadata = utility::loadYaml(folder / "metadata.yaml");
    EXPECT_EQ(utility::yamlGet<std::string>(metadata, "hash"), "h1");
    EXPECT_EQ(utility::yamlGet<std::vector<std::string>>(metadata, "downloaded_files"), std::vector<std::string>{"net.tar.xz"});
    EXPECT_EQ(hub->count("/files/"), 1u);

    struct Step {
        const char* why;
        std::string hash;
        bool useCached;
        int healthStatus;
        std::size_t filesFetched;
    };
    // The rows run in order on one cache, and filesFetched is a running total that starts at 1
    // from the download above. h1 matches the cached hash and leaves it at 1, h2 differs and makes
    // it 2, refusing the cache makes it 3 although h2 is unchanged, and with the hub out of reach
    // h3 is not even seen, so it stays 3. Reordering the rows changes the expected numbers.
    const Step steps[] = {
        {"same hash: the cache", "h1", true, 200, 1},
        {"changed hash: downloaded anew", "h2", true, 200, 2},
        {"the caller refuses the cache", "h2", false, 200, 3},
        {"hub out of reach (health 204): the cache, no download-link query", "h3", true, 204, 3},
    };
    for(const auto& step : steps) {
        SCOPED_TRACE(step.why);
        hub->setDownloadLinks({200, linksBody(step.hash, {hub->fileUrl("net.tar.xz")})});
        hub->setHealth({step.healthStatus, ""});
        const auto linkQueries = hub->count("/models/api/v1/models/download");
        EXPECT_EQ(getModelFromZoo(Description, step.useCached, cache), first);
        EXPECT_EQ(hub->count("/files/"), step.filesFetched);
        if(step.healthStatus != 200) {
            EXPECT_EQ(hub->count("/models/api/v1/models/download"), linkQueries);
        }
    }

    // Out of reach and incomplete: the folder goes, then the error names the health endpoint.
    fs::remove(folder / "metadata.yaml");
    // Health is still 204 from the last row, which this step relies on. Without metadata.yaml the
    // folder no longer counts as a cached model, even though net.tar.xz itself was not removed.
    EXPECT_EQ(errorOf([&] { getModelFromZoo(Description, true, cache); }),
              "Model not available. No internet connection available. Could not connect to host: " + hub->healthEndpoint());
    EXPECT_FALSE(fs::exists(folder));

    // A description without a platform is refused before the cache directory is created. The check
    // belongs to getModelFromZoo: the link query test below uses a manager directly with an empty
    // platform and gets through.
    EXPECT_EQ(errorOf([&] { getModelFromZoo(test::md({"m"}), true, dir.path() / "never"); }), "Invalid model description:\n" + test::md({"m"}).toString());
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST_F(Zoo, InternetCheckOffStaysOffline) {
    setenv("ZELVIO_ZOO_INTERNET_CHECK", "0", 1);
    // The cache is still empty, so there is nothing to fall back on. The message names the setting
    // as the cause, unlike the one for a hub that was asked and did not answer well.
    EXPECT_EQ(errorOf([&] { getModelFromZoo(Description, true, cache); }),
              "Model no available. Please set ZELVIO_ZOO_INTERNET_CHECK to 1 to download models from the model zoo.");
    EXPECT_TRUE(hub->requests().empty()) << "not even the health check";
}

TEST_F(Zoo, HubAnswers) {
    struct Case {
        const char* why;
        HubAnswer answer;
        std::string error;
        bool folderKept;
    };
    // A hub error, meaning another status or a 200 that lacks a required key, removes the model's
    // folder before it throws. A body that cannot be parsed throws from the JSON parser earlier
    // than that, so the folder stays.
    const Case cases[] = {
        {"404", {404, "no such model"}, "There was an error while sending a request to the Hub\nHTTP status code: 404\nCPR error code: 0\nResponse text: no such model\n", false},
        {"200 with only a hash", {200, R"({"hash": "x"})"}, "There was an error while sending a request to the Hub\nHTTP status code: 200\nCPR error code: 0\nResponse text: {\"hash\": \"x\"}\n", false},
        {"200 with a body that is no JSON", {200, "abc"}, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'a'", true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        hub->setDownloadLinks(c.answer);
        ZooManager manager(Description, cache, "");
        // The folder has to exist beforehand, or its absence after the error would prove nothing.
        manager.createFolder(manager.getModelCacheFolderName());
        EXPECT_EQ(errorOf([&] { manager.fetchModelDownloadLinks(); }), c.error);
        EXPECT_EQ(fs::exists(manager.getModelCacheFolderPath(cache)), c.folderKept);
    }
}

TEST_F(Zoo, DownloadLinkQuery) {
    // The slash, colon, space and ampersand check the escaping: the hub must read back the same
    // text. An unescaped "p&q" would arrive as a value "p" and a second parameter "q".
    const NNModelDescription full = test::md({"team/yolo:v8 x", "QEL2", "o", "c", "s", "p&q"});
    ZooManager manager(full, cache, "");
    manager.fetchModelDownloadLinks();
    ZooManager(Description, cache, "").fetchModelDownloadLinks();
    ZooManager(test::md({"m", ""}), cache, "").fetchModelDownloadLinks();
    const auto requests = hub->requests();
    ASSERT_EQ(requests.size(), 3u);
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    // The parameters are compared as an ordered list, so their sequence counts as well as their
    // values. The second request shows that optional fields left empty are not sent at all.
    EXPECT_EQ(requests[0].parameters,
              (Parameters{{"slug", "team/yolo:v8 x"}, {"platform", "QEL2"}, {"optimizationLevel", "o"}, {"compressionLevel", "c"}, {"snpeVersion", "s"}, {"modelPrecisionType", "p&q"}}));
    EXPECT_EQ(requests[1].parameters, (Parameters{{"slug", "team/yolo"}, {"platform", "QEL4"}}));
    EXPECT_EQ(requests[2].parameters, (Parameters{{"slug", "m"}, {"platform", ""}})) << "an empty platform is still sent";
    EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(Zoo, HealthCheck) {
    setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", "250", 1);
    hub->setHealth({200, ""});
    EXPECT_TRUE(ZooManager::connectionToZooAvailable());
    // 204 is a success code in HTTP too, but it does not count as a reachable hub. The decision
    // table uses it to play an absent hub without stopping the server.
    hub->setHealth({204, ""});
    EXPECT_FALSE(ZooManager::connectionToZooAvailable());
    // An answer slower than the 250 ms time-out counts as out of reach.
    hub->setHealth({200, "", std::chrono::milliseconds(2000)});
    EXPECT_FALSE(ZooManager::connectionToZooAvailable());
    // The earlier checks are already recorded, so the number is compared before and after instead
    // of with zero.
    const auto asked = hub->requests().size();
    modelzoo::setHealthEndpoint("");
    EXPECT_FALSE(ZooManager::connectionToZooAvailable());
    EXPECT_EQ(hub->requests().size(), asked) << "no endpoint, no request";
}

TEST_F(Zoo, RefusedAndFailedDownloads) {
    // A foreign http server would be this one, spoken to without TLS.
    const std::string plainHttp = "http://localhost:" + hub->base().substr(hub->base().rfind(':') + 1) + "/files/net.tar.xz";
    struct Case {
        const char* why;
        std::vector<std::string> links;
        std::string errorStart;
        std::size_t fileRequests;
    };
    hub->serveFile("a.bin", "first");
    // Zero requests shows that a link is refused before anything is sent for it. In the last row
    // the first file arrives and the second fails, which makes two requests, and the folder still
    // goes: a model is kept with all its files or not at all.
    const Case cases[] = {
        {"file link", {"file:///etc/passwd"}, "Refused download link file:///etc/passwd", 0},
        {"plain http to a host that is not an http hub", {plainHttp}, "Refused download link " + plainHttp, 0},
        {"no file name", {hub->base() + "/files/"}, "Refused download link", 0},
        {"dot-dot file name", {hub->base() + "/files/.."}, "Refused download link", 0},
        {"a good link, then one answering 404", {hub->fileUrl("a.bin"), hub->fileUrl("missing.bin")}, "There was an error while downloading the model\nHTTP status code: 404", 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // One hub serves all the rows and its record keeps growing, so each row looks at the
        // difference.
        const auto before = hub->count("/files/");
        ZooManager manager(Description, cache, "");
        manager.createFolder(manager.getModelCacheFolderName());
        const auto error = errorOf([&] { manager.downloadModel(nlohmann::json::parse(linksBody("h", c.links)), std::make_unique<http::ProgressCallback>()); });
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_FALSE(fs::exists(manager.getModelCacheFolderPath(cache))) << "the folder goes";
        EXPECT_EQ(hub->count("/files/") - before, c.fileRequests);
    }

    ZooManager manager(Description, cache, "");
    manager.createFolder(manager.getModelCacheFolderName());
    // The folder went with the last failed row, so it was created again above. Here any error will
    // do; its text is not fixed.
    EXPECT_NE(errorOf([&] { manager.downloadModel({{"download_links", nlohmann::json::array()}}, std::make_unique<http::ProgressCallback>()); }), test::NoError)
        << "no hash";
    hub->serveFile("b.bin", "second");
    // Two links ending in one file name: the later body, the name twice; a query is not part of the name.
    manager.downloadModel(nlohmann::json::parse(linksBody("h", {hub->fileUrl("a.bin"), hub->fileUrl("b.bin") + "?v=2"})), std::make_unique<http::ProgressCallback>());
    const auto folder = manager.getModelCacheFolderPath(cache);
    // The file names are recorded in the order of the links. Loading follows that order, which is
    // why a.bin has to be deleted before b.bin can be the answer.
    EXPECT_EQ(utility::yamlGet<std::vector<std::string>>(utility::loadYaml(folder / "metadata.yaml"), "downloaded_files"), (std::vector<std::string>{"a.bin", "b.bin"}));
    fs::remove(folder / "a.bin");
    EXPECT_EQ(manager.loadModelFromCache(), folder / "b.bin") << "a recorded file deleted by hand is skipped";
    // An empty link list is no error for the download itself. It leaves no file recorded, and the
    // later load is what reports it.
    manager.downloadModel(nlohmann::json::parse(linksBody("h", {})), std::make_unique<http::ProgressCallback>());
    EXPECT_EQ(errorOf([&] { manager.loadModelFromCache(); }), "No files found in cache folder " + folder.string());
}

TEST_F(Zoo, UntrustedCertificateFails) {
    const test::TestCertificate other(dir.path() / "other");
    // Neither round accepts the hub's certificate: the first offers a different one, the second
    // clears the bundle.
    for(const std::string& bundle : {other.certificate.string(), std::string()}) {
        SCOPED_TRACE(bundle);
        http::setCaBundle(bundle);
        EXPECT_FALSE(ZooManager::connectionToZooAvailable());
        const auto error = errorOf([&] { ZooManager(Description, cache, "").fetchModelDownloadLinks(); });
        // The connection fails during the TLS handshake, so there is no HTTP answer and the status
        // is 0; only the error code tells the cause. For the same reason the hub records no
        // request.
        EXPECT_NE(error.find("HTTP status code: 0\nCPR error code: 11\n"), std::string::npos) << error;
    }
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(Zoo, TheKeyLeavesOnlyInTheAuthorizationHeader) {
    const std::string key = "SECRET-KEY-8d1f";
    // Trace level lets every log statement through, so a key written at any level would end up in
    // the captured output.
    Logging::getInstance().logger.set_level(spdlog::level::trace);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Error texts reach the caller as exceptions and not through the captured streams, so they are
    // collected apart and searched together with the output.
    std::string errors;
    getModelFromZoo(Description, true, cache, key, "json");
    hub->setDownloadLinks({401, "bad key"});
    // useCached is false from here on, so a matching hash cannot shorten the run. The 401 takes
    // the path that quotes the hub's answer in an error.
    errors += errorOf([&] { getModelFromZoo(Description, false, cache, key, "pretty"); });
    hub->setDownloadLinks({200, linksBody("h", {hub->fileUrl("net.tar.xz")}, "42")});
    setenv("ZELVIO_TELEMETRY", "1", 1);
    // The details request only serves telemetry. Its 500 must not fail the resolution: the next
    // call is not wrapped in errorOf, so an exception would end the test.
    hub->setDetails({500, "details failed"});
    getModelFromZoo(Description, false, cache, key, "none");
    const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ((output + errors).find(key), std::string::npos) << output;
    // Proves that the log really was captured. With empty output the search for the key above
    // would pass without having checked anything.
    EXPECT_NE(output.find("API key provided"), std::string::npos);

    for(const auto& request : hub->requests()) {
        SCOPED_TRACE(request.path);
        // Only the link query and the model details may carry the key. The health check and the
        // file downloads must come without an Authorization header.
        const bool keyed = request.path == "/models/api/v1/models/download" || request.path == "/models/api/v1/models/42";
        const auto authorization = request.headers.find("Authorization");
        if(keyed) {
            ASSERT_NE(authorization, request.headers.end());
            EXPECT_EQ(authorization->second, "Bearer " + key);
        } else {
            EXPECT_EQ(authorization, request.headers.end());
        }
        for(const auto& [name, value] : request.headers) {
            if(name != "Authorization") {
                EXPECT_EQ(value.find(key), std::string::npos) << name;
            }
        }
    }
    EXPECT_EQ(hub->count("/models/api/v1/models/42"), 1u) << "telemetry on and a model id: the details are asked once";
}

// The cache's metadata file can be changed by anyone who writes the cache: a listed name that is no
// plain file name of the model's folder (a way out with "..", an absolute path, a sub-folder) is
// never handed out as the model, and the first plain name is.
TEST_F(Zoo, CachedMetadataNeverLeadsOutOfTheModelsFolder) {
    // One manager holds the model's lock for the test: the folder comes from it, not from another.
    const ZooManager manager(Description, cache, "");
    const auto folder = manager.getModelCacheFolderPath(cache);
    fs::create_directories(folder / "sub");
    // These files really exist, so a listed name is passed over for its form and not because
    // nothing is there. The model's folder is two levels below the test directory, so
    // "../../outside.bin" leads exactly to this file.
    test::writeText(dir.path() / "outside.bin", "not the model");
    test::writeText(folder / "sub" / "deep.bin", "not the model either");
    test::writeText(folder / "net.bin", "the model");
    const std::string outside = (dir.path() / "outside.bin").string();
    test::writeText(folder / "metadata.yaml", "downloaded_files: ['../../outside.bin', '" + outside + "', 'sub/deep.bin', '..', '', 'net.bin']\n");
    EXPECT_EQ(manager.getFilesInFolder(folder), std::vector<fs::path>{folder / "net.bin"});
    EXPECT_EQ(manager.loadModelFromCache(), fs::absolute(folder / "net.bin"));
    // net.bin still lies in the folder, but it is no longer listed. Loading goes by the list and
    // throws instead of picking up whatever file it finds.
    test::writeText(folder / "metadata.yaml", "downloaded_files: ['../../outside.bin']\n");
    EXPECT_THROW(manager.loadModelFromCache(), std::runtime_error) << "nothing plain is listed";
}

TEST_F(Zoo, FolderNameIsTheSha1OfTheText) {
    const NNModelDescription descriptions[] = {{}, test::md({"team/yolo:v8", "QEL4", "o", "", "2.1", "FP16"})};
    for(const auto& description : descriptions) {
        test::writeText(dir.path() / "text", description.toString());
        // sha1sum prints 40 hex digits followed by the file name, and cut keeps the digits. The
        // line break stays in the output, hence the "\n" added to the computed hash below.
        const auto oracle = test::run("sha1sum " + test::quoted(dir.path() / "text") + " | cut -c1-40");
        NNModelDescription renamed = description;
        // Changed only after the text was written: the name of a metadata entry must not influence
        // the hash, or one model would get a folder for each description file that names it.
        renamed.metadataEntryName = "another/name.yaml";
        const ZooManager manager(renamed, cache, "");
        EXPECT_EQ(manager.computeModelHash() + "\n", oracle);
        EXPECT_EQ(manager.getModelCacheFolderName(), manager.computeModelHash());
        // The lock file lies beside the model folders and not inside one, so removing a model's
        // folder does not take its lock along.
        EXPECT_TRUE(fs::exists(cache / ".locks" / (manager.computeModelHash() + ".lock")));
    }
}

TEST_F(Zoo, TheModelLockHoldsAcrossProcesses) {
    // The first process holds the lock until its input closes ("e": the second process must not
    // inherit the pipe's write end, or the input never closes).
    const auto holdLog = dir.path() / "hold.log";
    FILE* holder = popen((std::string(ZELVIO_ZOO_HELPER) + " hold " + test::quoted(cache) + " team/yolo QEL4 > " + test::quoted(holdLog)).c_str(), "we");
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(test::waitForLine(holdLog.string(), "locked"));

    const auto resolveLog = dir.path() / "resolve.log";
    // The info level is needed because the test waits for the two lock messages in the log. The
    // trailing "&" lets system return at once while the resolution is still waiting.
    const std::string command =
        "ZELVIO_LEVEL=info " + std::string(ZELVIO_ZOO_HELPER) + " " + resolveArguments(cache, Description) + " > " + test::quoted(resolveLog) + " 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(test::waitForLine(resolveLog.string(), "Locking model cache directory"));
    EXPECT_EQ(test::fileText(resolveLog.string()).find("Model cache directory locked"), std::string::npos) << "the second resolution waits";
    // No request of any kind, not even the health check, has gone out: the lock is taken before
    // the hub is asked. That way a waiting process sees the finished cache and not the state
    // before the first one's download.
    EXPECT_EQ(hub->count("/"), 0u);

    // Closes the holder's standard input, which ends its reading loop and with it the process and
    // its lock. pclose also waits until the holder has exited.
    pclose(holder);
    ASSERT_TRUE(test::waitForLine(resolveLog.string(), (folderOf(Description) / "net.tar.xz").string()));
    EXPECT_EQ(hub->count("/files/"), 1u);
}

TEST_F(Zoo, ReadOnlyCacheResolvesWithoutLock) {
    // Fills the cache while it can still be written; the read-only run can then use this model and
    // has none for the other description.
    const auto cached = getModelFromZoo(Description, true, cache);
    const auto asked = hub->requests().size();
    // A private read-only bind mount of the cache for the helper.
    const auto readOnly = [&](const NNModelDescription& description) {
        // -U and -r make the shell root in a user namespace of its own, which allows it to mount,
        // and -m keeps the mounts out of the surrounding system. A bind mount turns read-only only
        // in the second, remounting step. tail drops log lines printed before the result.
        return test::run("unshare -Urm sh -c \"mount --bind " + test::quoted(cache) + " " + test::quoted(cache) + " && mount -o remount,bind,ro " + test::quoted(cache)
                         + " && " + ZELVIO_ZOO_HELPER + " " + resolveArguments(cache, description) + " | tail -n 1\"");
    };
    EXPECT_EQ(readOnly(Description), cached.string() + "\n");
    EXPECT_EQ(readOnly(test::md({"other", "QEL4"})), "error: Model is not cached and no lock is held. Please check the cache directory permissions.\n");
    EXPECT_EQ(hub->requests().size(), asked) << "the hub is not asked";
}

TEST_F(Zoo, ShortWriteRemovesTheModel) {
    // 1048576 bytes against a limit of 200000: the write must fail partway, while the small
    // metadata files would fit. The limit applies to a whole process, which is why the helper runs
    // this and not the test itself.
    hub->serveFile("big.bin", std::string(1 << 20, 'b'));
    hub->setDownloadLinks({200, linksBody("h", {hub->fileUrl("big.bin")})});
    const auto output = helper(resolveArguments(cache, Description) + " 200000 | tail -n 1");
    // Only the start is compared, since more text may follow "write failed".
    EXPECT_EQ(output.rfind("error: Failed to write the downloaded file " + (folderOf(Description) / "big.bin").string() + ": write failed", 0), 0u) << output;
    EXPECT_FALSE(fs::exists(folderOf(Description)));
}

TEST_F(Zoo, ProgressReporters) {
    EXPECT_EQ(errorOf([] { getCprCallback("Pretty", "m"); }), "Invalid format: Pretty");
    EXPECT_EQ(errorOf([] { getCprCallback("JSON", "m"); }), "Invalid format: JSON");

    testing::internal::CaptureStdout();
    {
        auto pretty = getCprCallback("pretty", "net");
        const auto callback = pretty->getCprProgressCallback();
        // The first two arguments are the total and the amount so far. Four calls leave two bars
        // in the output, so a repeated 100 % is not drawn again. The bar is 50 characters wide,
        // and 100 bytes are too few to show in megabytes with three decimals.
        callback->callback(0, 0, 0, 0, 0);
        callback->callback(100, 0, 0, 0, 0);
        callback->callback(100, 100, 0, 0, 0);
        callback->callback(100, 100, 0, 0, 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rDownloading net [>" + std::string(49, ' ') + "] 0.000% 0.000/0.000 MB\r\rDownloading net [" + std::string(50, '=') + "] 100.000% 0.000/0.000 MB\n");

    // A real download reported as JSON lines, checked by jq.
    hub->serveFile("slow.bin", std::string(3 << 20, 's'), std::chrono::milliseconds(10));
    hub->setDownloadLinks({200, linksBody("h", {hub->fileUrl("slow.bin")})});
    testing::internal::CaptureStdout();
    getModelFromZoo(Description, true, cache, "", "json");
    test::writeText(dir.path() / "progress.jsonl", testing::internal::GetCapturedStdout());
    // grep keeps the JSON lines and drops other output; jq -s gathers them into one array. There
    // must be more than one report, all with the same type and model name, and the last must show
    // 3145728 of 3145728 bytes. The delay between chunks gives time for several reports.
    const auto summary = test::run("grep '^{' " + test::quoted(dir.path() / "progress.jsonl")
                                   + " | jq -s -c '[length > 1, (map(.log_type) | unique), (map(.model_name) | unique), .[-1].download_now, .[-1].download_total]'");
    EXPECT_EQ(summary, "[true,[\"download\"],[\"team/yolo\"]," + std::to_string(3 << 20) + "," + std::to_string(3 << 20) + "]\n");
}

TEST_F(Zoo, BatchDownload) {
    const auto models = dir.path() / "models";
    // The comma expression creates "models" together with "sub" before the description is saved
    // into it.
    test::md({"team/yolo", "QEL4"}).saveToYamlFile((fs::create_directories(models / "sub"), models / "good.yaml"));
    test::writeText(models / "sub" / "bad.yml", "platform: QEL4\n");
    test::writeText(models / "IGNORED.YAML", "model: x\n");
    testing::internal::CaptureStdout();
    // One description that cannot be read makes the result false but does not stop the batch: the
    // good one is still downloaded and entered in the cache's global metadata, as checked below.
    const bool ok = downloadModelsFromZoo(models, cache, "", "json");
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    test::writeText(dir.path() / "out.txt", output);
    const auto errorLine = test::run("grep '\"log_type\":\"error\"' " + test::quoted(dir.path() / "out.txt") + " | jq -r '.model_name, .detail'");
    EXPECT_NE(errorLine.find("sub/bad.yml\nFailed to download model ["), std::string::npos) << errorLine;
    EXPECT_NE(errorLine.find("]: sub/bad.yml in folder " + models.string() + "\nKey not found in yaml: model"), std::string::npos) << errorLine;
    const auto global = utility::loadYaml(cache / "metadata.yaml");
    EXPECT_EQ(global["good.yaml"]["folder_name"].as<std::string>(), folderOf(Description).filename().string());
    EXPECT_EQ(global["good.yaml"]["hash"].as<std::string>(), "h1");

    // The directory exists but holds no description, and having nothing to do counts as success. A
    // path that does not exist throws instead.
    EXPECT_TRUE(downloadModelsFromZoo(dir.path() / "tls", cache, "", "none")) << "no description files";
    EXPECT_EQ(errorOf([&] { downloadModelsFromZoo(dir.path() / "none", cache); }), "Path does not exist: " + (dir.path() / "none").string());
}

TEST(HubClient, AddressesHeadersAndAnswers) {
    modelzoo::setDownloadEndpoint("https://hub.test/models/api/v1/models/download");
    EXPECT_EQ(getModelDetailsEndpoint("42"), "https://hub.test/models/api/v1/models/42");
    modelzoo::setDownloadEndpoint("https://hub.test/models/api/v1/models/download///");
    // Trailing slashes are ignored, then a last segment "download" gives way to the id. An address
    // without that segment, as in the next case, simply gets the id appended.
    EXPECT_EQ(getModelDetailsEndpoint("42"), "https://hub.test/models/api/v1/models/42");
    modelzoo::setDownloadEndpoint("https://hub.test/other");
    EXPECT_EQ(getModelDetailsEndpoint("42"), "https://hub.test/other/42");

    EXPECT_EQ(makeHubHeaders("").fields().size(), 1u);
    EXPECT_EQ(makeHubHeaders("k").get("authorization"), "Bearer k") << "names compare without letter case";

    const auto response = [](long status, std::string body) {
        http::Response r;
        r.status_code = status;
        r.text = std::move(body);
        return r;
    };
    // The status comes first: a 404 is an error even with both keys present. For a 200 only the
    // presence of the keys counts, not their values, so a null hash passes here.
    EXPECT_TRUE(checkIsErrorHub(response(404, "{\"hash\": 1, \"download_links\": 2}")));
    EXPECT_TRUE(checkIsErrorHub(response(200, "{\"hash\": 1}")));
    EXPECT_FALSE(checkIsErrorHub(response(200, "{\"hash\": null, \"download_links\": 7}")));
    EXPECT_EQ(generateErrorMessageHub(response(500, "")), "There was an error while sending a request to the Hub\nHTTP status code: 500\nCPR error code: 0\nResponse text: \n");

    EXPECT_EQ(getFilenameFromUrl("https://h/files/model.tar.xz?version=2"), "model.tar.xz");
    EXPECT_EQ(getFilenameFromUrl("plain"), "plain");
    EXPECT_EQ(getFilenameFromUrl("https://h/files/"), "");
    // The query is cut off before the last slash is looked for. The other way round, this would
    // give "b".
    EXPECT_EQ(getFilenameFromUrl("name?a/b"), "name");
}

TEST(HttpClient, OnlyHttpsOrTheLoopbackHub) {
    struct Case {
        const char* url;
        const char* trusted;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/x", "", true},
        {"http://example.com/x", "http://example.com/", false},
        {"http://127.0.0.1:80/x", "http://127.0.0.1:99/", true},
        {"http://localhost/x", "http://127.0.0.1/", false},
        {"http://127.0.0.1/x", "https://127.0.0.1/", false},
        {"file:///etc/passwd", "http://127.0.0.1/", false},
        {"ftp://127.0.0.1/x", "http://127.0.0.1/", false},
        {"not a url", "", false},
    };
    for(const auto& c : cases) EXPECT_EQ(http::isAllowedUrl(c.url, c.trusted), c.allowed) << c.url << " under " << c.trusted;
    // The whole 127.x.x.x range counts, but the name must be a complete address with parts up to
    // 255; beginning with "127." is not enough.
    EXPECT_TRUE(http::isLoopbackHost("127.1.2.3"));
    EXPECT_FALSE(http::isLoopbackHost("127.0.0.1.example.com"));
    EXPECT_FALSE(http::isLoopbackHost("127.0.0.256"));

    http::Session session;
    session.setUrl("http://127.0.0.1:1/");
    const auto refused = session.Get();
    EXPECT_EQ(refused.status_code, 0);
    EXPECT_EQ(refused.error.code, http::ErrorCode::UNSUPPORTED_PROTOCOL) << "http without an allowed host is not attempted";
    // The URL set before stays in place: the permission is checked when the request is made, so it
    // can be given after setUrl.
    session.allowHttpHost("127.0.0.1");
    EXPECT_EQ(session.Get().error.code, http::ErrorCode::CONNECTION_FAILURE) << "now attempted; nothing listens on port 1";
}

}  // namespace
}  // namespace zel
