// Beta parsers built from a model description or a model name through the model zoo, served by the
// loopback stand-in hub: the archive's head configures the parser; a description with its platform
// set never asks for a device; a zoo model that is not an archive is refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "betanodes/BetaFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "zelvio/beta/node/ClassificationParser.hpp"
#include "zelvio/beta/node/EmbeddingsParser.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace {

TEST(BetaZoo, DescriptionThroughTheHub) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
    test::TempDir dir;
    const test::TestCertificate certificate(dir.path() / "tls");
    test::HubStandIn hub(certificate);
    const auto archive = test::archive(dir.path() / "net",
                                       nlohmann::json::array({{{"parser", "ClassificationParser"}, {"outputs", {"logits"}}, {"metadata", {{"classes", {"cat", "dog"}}}}}}));
    hub.serveFile("net.tar", test::readText(archive));
    hub.serveFile("net.blob", "not an archive");
    modelzoo::setHealthEndpoint(hub.healthEndpoint());
    modelzoo::setDownloadEndpoint(hub.downloadEndpoint());
    http::setCaBundle(certificate.certificate.string());
    setenv("ZELVIO_ZOO_CACHE_PATH", (dir.path() / "cache").c_str(), 1);

    Pipeline pipeline(false);
    auto network = pipeline.create<beta::node::EmbeddingsParser>();
    auto parser = pipeline.create<beta::node::ClassificationParser>();
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "h1"}, {"download_links", {hub.fileUrl("net.tar")}}}.dump()});
    NNModelDescription description;
    description.model = "team/classifier";
    description.platform = "QEL4";
    parser->build(network->out, description);
    EXPECT_EQ(parser->getClasses(), (std::vector<std::string>{"cat", "dog"}));
    EXPECT_EQ(description.platform, "QEL4") << "the caller's description is not changed";

    auto other = pipeline.create<beta::node::ClassificationParser>();
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "h2"}, {"download_links", {hub.fileUrl("net.blob")}}}.dump()});
    NNModelDescription blob;
    blob.model = "team/blob";
    blob.platform = "QEL2";
    try {
        other->build(network->out, blob);
        ADD_FAILURE() << "a blob was accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model from zoo must be an NNArchive to use the build function");
    }
}

}  // namespace
}  // namespace zel
