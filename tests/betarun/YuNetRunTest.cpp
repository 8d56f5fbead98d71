// YuNet run step: 5875 priors at 320 x 320, tensor names resolved by role prefix once per run, the
// reshape checks, the landmarks attached as keypoints, the first label name, and the anchor cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "beta/decoding/YuNetDecoding.hpp"
#include "betarun/RunFixtures.hpp"
#include "zelvio/beta/utilities/YuNetUtils.hpp"

namespace {

using namespace zel;
using zel::beta::YuNetParserConfig;
using zel::beta::YuNetParserProperties;
using zel::beta::decoding::YuNetDecoding;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::size_t Priors320 = 5875;

// Builds the three flat tensors for n priors: 14 loc values, 2 conf values and 1 iou value each.
// The names are taken by position, in the order loc, conf, iou. The last two arguments make a
// tensor too long or too short for whole rows.
std::shared_ptr<NNData> faces(std::size_t n, const std::vector<std::string>& names = {"loc", "conf", "iou"}, std::size_t locExtra = 0, std::size_t confShort = 0) {
    auto data = test::stampedData(3);
    // The subtraction is unsigned, so confShort must not exceed 2 * n; a larger value would wrap
    // to a huge size.
    std::vector<float> loc(14 * n + locExtra, 0.0f), conf(2 * n - confShort, 0.0f), iou(n, 0.0f);
    // The face is written at prior 100, so a call without extra or missing values needs n to be 0
    // or above 100. The calls with n = 10 spoil a length and therefore skip this block.
    if(n > 0 && locExtra == 0 && confShort == 0) {
        conf[2 * 100 + 1] = 0.81f;  // prior 100: score sqrt(1 * 0.81) = 0.9
        iou[100] = 1.0f;
    }
    test::addTensor(*data, names[0], {1, static_cast<std::uint32_t>(loc.size())}, loc);
    test::addTensor(*data, names[1], {1, static_cast<std::uint32_t>(conf.size())}, conf);
    test::addTensor(*data, names[2], {1, static_cast<std::uint32_t>(iou.size())}, iou);
    return data;
}

YuNetParserProperties sized(std::uint32_t width, std::uint32_t height) {
    YuNetParserProperties p;
    p.inputSize = std::make_pair(width, height);
    return p;
}

TEST(YuNetRun, PriorsAndOneFace) {
    // Ties the constant to the generator, because the tests size their tensors by it. If the prior
    // layout changes, this line fails first and explains the count mismatches elsewhere.
    EXPECT_EQ(beta::utilities::YuNetUtils::generateAnchors(320, 320).size(), Priors320);
    auto p = sized(320, 320);
    // There is only one class, label 0, so the first name must be used and the second ignored.
    p.labelNames = {"face", "head"};
    YuNetDecoding run(p);
    const auto out = run.decode(*faces(Priors320), p.initialConfig, p);
    ASSERT_EQ(out->detections.size(), 1u);
    const auto& d = out->detections[0];
    EXPECT_NEAR(d.confidence, 0.9f, 1e-6);
    EXPECT_EQ(d.label, 0u);
    EXPECT_EQ(d.labelName, "face");
    const auto keypoints = d.getKeypoints();
    ASSERT_EQ(keypoints.size(), 5u);
    for(const auto& k : keypoints) {
        EXPECT_EQ(k.imageCoordinates.z, 0.0f);
        EXPECT_EQ(k.confidence, -1.0f);
        EXPECT_EQ(k.label, 0u);
        EXPECT_TRUE(k.labelName.empty());
    }
    EXPECT_TRUE(d.getEdges().empty());
    EXPECT_EQ(out->getSequenceNum(), 3);

    // No names: empty label names; nothing above the threshold: an empty message still comes.
    YuNetParserProperties plain = sized(320, 320);
    // The only face scores 0.9, just below this threshold.
    plain.initialConfig.setConfidenceThreshold(0.95f);
    YuNetDecoding quiet(plain);
    EXPECT_TRUE(quiet.decode(*faces(Priors320), plain.initialConfig, plain)->detections.empty());
}

TEST(YuNetRun, NameResolution) {
    struct Case {
        const char* why;
        std::vector<std::string> layers;
        // Empty means that the layer is searched by prefix. Only the loc name is ever configured;
        // conf and iou keep their defaults.
        std::string configuredLoc;
        const char* error;
    };
    // The table also fixes some order and strictness. With "loc_8", "loc_16" and "iou" there is no
    // conf layer either, yet the loc error is the one reported. "x_iou" contains the role name but
    // does not start with it, and a configured "loc" does not accept "loc0", which a prefix search
    // would.
    const std::vector<Case> cases{
        {"found by prefix", {"loc", "conf", "iou"}, "", nullptr},
        {"prefix with suffixes", {"loc_out", "conf_out", "iou_out"}, "", nullptr},
        {"two loc candidates", {"loc_8", "loc_16", "iou"}, "", "Multiple loc layer candidates found in the model output."},
        {"no iou candidate", {"loc", "conf", "x_iou"}, "", "No iou layer candidates found in the model output."},
        {"configured names match exactly", {"loc0", "conf", "iou"}, "loc", "Layer loc not found in the model output."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto p = sized(320, 320);
        p.locOutputLayerName = c.configuredLoc;
        // Names are kept once resolved, so every case needs its own run.
        YuNetDecoding run(p);
        const auto data = faces(Priors320, c.layers);
        if(c.error) {
            EXPECT_THAT([&] { run.decode(*data, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            EXPECT_EQ(run.decode(*data, p.initialConfig, p)->detections.size(), 1u);
        }
    }
    // Resolved names are kept for the run: a later message with other names fails on the first one.
    auto p = sized(320, 320);
    YuNetDecoding run(p);
    run.decode(*faces(Priors320, {"loc_a", "conf_a", "iou_a"}), p.initialConfig, p);
    EXPECT_THAT([&] { run.decode(*faces(Priors320, {"loc_b", "conf_b", "iou_b"}), p.initialConfig, p); },
                ThrowsMessage<std::runtime_error>(StrEq("Layer loc_a not found in the model output.")));
}

TEST(YuNetRun, ShapeChecksAndInputSize) {
    struct Case {
        const char* why;
        std::shared_ptr<NNData> data;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        const char* error;
    };
    // With 10 priors the loc tensor has 14 * 10 + 1 = 141 values and the conf tensor 2 * 10 - 1 =
    // 19. Ten candidates would not fit 5875 anchors either, but the expected texts show that the
    // reshape check comes first.
    const std::vector<Case> cases{
        {"one loc value too many", faces(10, {"loc", "conf", "iou"}, 1), std::make_pair(320u, 320u),
         "YuNetParser: cannot reshape the loc tensor of size 141 into shape (10, 14)."},
        {"one conf value short", faces(10, {"loc", "conf", "iou"}, 0, 1), std::make_pair(320u, 320u),
         "YuNetParser: cannot reshape the conf tensor of size 19 into shape (10, 2)."},
        {"empty tensors meet the anchor count", faces(0), std::make_pair(320u, 320u),
         "Got 0 candidates but 5875 anchors; the tensor sizes must match the anchor count derived from the input size (320, 320)."},
        {"no input size", faces(Priors320), std::nullopt,
         "YuNetParser: the input size is not set. Configure the parser from an NNArchive or with setInputSize()."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        YuNetParserProperties p;
        p.inputSize = c.size;
        YuNetDecoding run(p);
        EXPECT_THAT([&] { run.decode(*c.data, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
    }
}

TEST(YuNetRun, AnchorCache) {
    auto p = sized(320, 320);
    YuNetDecoding run(p);
    run.decode(*faces(Priors320), p.initialConfig, p);
    run.decode(*faces(Priors320), p.initialConfig, p);
    // Two messages at the same input size share one set of anchors.
    EXPECT_EQ(run.anchorBuilds(), 1u);
    // The properties are passed with every decode, so the input size can change during a run, and
    // the anchors must then be built anew to fit the new candidate count.
    const auto other = sized(160, 160);
    // This direct call to the generator does not add to the run's own build count, which is why 2
    // is expected below.
    const std::size_t priors160 = beta::utilities::YuNetUtils::generateAnchors(160, 160).size();
    run.decode(*faces(priors160), other.initialConfig, other);
    EXPECT_EQ(run.anchorBuilds(), 2u);
}

// The largest input sizes the properties hold: priors their candidates cannot match are refused
// before they are made (4 x 2^58 of them for the largest, close to 4 GB for 65535 x 65535).
TEST(YuNetRun, PriorsBeyondTheTensorsAreRefusedUnbuilt) {
    struct Case {
        std::uint32_t width, height;
        const char* error;
    };
    // The first count, about 1.06 * 10^18, is right only if it is computed in 64 bits. The second
    // would fit in 32 bits, but its anchors would still take gigabytes.
    const std::vector<Case> cases{
        {4294967295u, 4294967295u,
         "Got 5875 candidates but 1058345912432066560 anchors; the tensor sizes must match the anchor count derived from the input size (4294967295, 4294967295)."},
        {65535u, 65535u, "Got 5875 candidates but 246415360 anchors; the tensor sizes must match the anchor count derived from the input size (65535, 65535)."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto p = sized(c.width, c.height);
        YuNetDecoding run(p);
        EXPECT_THAT([&] { run.decode(*faces(Priors320), p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        // A count of zero shows that the error came from comparing numbers, before memory was
        // spent on anchors.
        EXPECT_EQ(run.anchorBuilds(), 0u);
    }
}

}  // namespace
