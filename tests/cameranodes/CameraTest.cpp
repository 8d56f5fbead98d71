// Camera node: binding to one of the connected sensors, the full-resolution mode choice, output
// requests and their capabilities, the requested maxima and the check for unconsumed outputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nodes/TestPipeline.hpp"
#include "pipeline/node/CameraImpl.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace node {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Builds Camera nodes against made-up sensor descriptions and checks what they store, return and
// refuse, with no device attached. Helpers describe modes and sensors, and a fixture supplies a
// pipeline holding one unbuilt camera. A node has to be built, which binds it to a socket, before
// outputs can be requested or sizes read. Each accepted request then gets the next number as its
// output name and an entry in the node's properties, and the maxima and the unconsumed-output
// check work from those requests. Refusals are compared by message text.
CameraSensorConfig mode(int width, int height, Rect fov, float minFps = 1.0f, float maxFps = 60.0f) {
    CameraSensorConfig config;
    config.width = width;
    config.height = height;
    config.fov = fov;
    config.minFps = minFps;
    config.maxFps = maxFps;
    return config;
}

// The three modes are the whole sensor, a 1352x1012 mode that still covers the whole field, and a
// 1080p mode that sees just a centred 3840x2160 window: (4056 - 3840) / 2 = 108 and (3040 - 2160)
// / 2 = 440. The width and height arguments change the reported sensor size but not these modes.
CameraFeatures sensor(CameraBoardSocket socket, int width = 4056, int height = 3040) {
    CameraFeatures features;
    features.socket = socket;
    features.width = width;
    features.height = height;
    features.configs = {mode(4056, 3040, Rect(0, 0, 4056, 3040)), mode(1352, 1012, Rect(0, 0, 4056, 3040)), mode(1920, 1080, Rect(108, 440, 3840, 2160))};
    return features;
}

// Turns a throw into its message so that a test can compare text in one expression. The exception
// type is lost, and a call that does not throw gives "no error", so an unexpected success shows up
// as a mismatch.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A capability that is not an ImgFrameCapability, needed to reach the branch of requestOutput that
// returns null.
struct OtherCapability : CapabilityCRTP<Capability, OtherCapability> {
    static constexpr const char* NAME = "zel/other";
};

// GoogleTest constructs this anew for each test, so the request numbers and the built state never
// carry over between tests.
struct Fixture : ::testing::Test {
    std::shared_ptr<test::TestPipeline> pipeline = std::make_shared<test::TestPipeline>();
    std::shared_ptr<Camera> camera = std::make_shared<Camera>();

    void SetUp() override {
        pipeline->add(camera);
    }
    // Binds without a resolution or a rate, so the maxima are those of the full 4056x3040 sensor.
    // The single sensor sits on CAM_A; asking for another socket would make the build throw.
    void build(CameraBoardSocket socket = CameraBoardSocket::CAM_A) {
        Camera::Impl::build(*camera, {sensor(CameraBoardSocket::CAM_A)}, socket, std::nullopt, std::nullopt);
    }
};

using CameraBuild = Fixture;

TEST_F(CameraBuild, SocketChoiceAndRefusals) {
    struct Case {
        const char* why;
        std::vector<CameraFeatures> connected;
        CameraBoardSocket asked;
        std::optional<Size> resolution;
        std::optional<float> fps;
        std::string error;
        CameraBoardSocket bound;
    };
    using S = CameraBoardSocket;
    const std::string check = "Invalid sensor resolution specified - check the supported resolutions for the connected device with device.getConnectedCameraFeatures()";
    // The rows also fix the order of the checks: socket first, then the sensor maximum, then an
    // exact mode match, then that mode's rate range. 4057x3040 fails on the maximum, while
    // 1280x800 passes it and fails on the match. 1000 fps is refused with 1352x1012 but accepted
    // without a resolution.
    const std::vector<Case> cases = {
        {"AUTO takes CAM_B before CAM_C", {sensor(S::CAM_C), sensor(S::CAM_B)}, S::AUTO, {}, {}, "", S::CAM_B},
        {"AUTO with only CAM_D", {sensor(S::CAM_D)}, S::AUTO, {}, {}, "Camera socket not found on the connected device", S::AUTO},
        {"missing socket wins over a bad resolution", {sensor(S::CAM_A)}, S::CAM_E, Size{640, 480}, {}, "Camera socket not found on the connected device", S::AUTO},
        {"one pixel wider than the sensor", {sensor(S::CAM_A)}, S::CAM_A, Size{4057, 3040}, {}, "Invalid sensor resolution specified, maximum supported resolution is 4056x3040", S::AUTO},
        {"within the maximum but no such mode", {sensor(S::CAM_A)}, S::CAM_A, Size{1280, 800}, {}, check, S::AUTO},
        {"rate above the mode's range", {sensor(S::CAM_A)}, S::CAM_A, Size{1352, 1012}, 1000.0f, "Invalid sensor FPS specified, supported range is 1.000000 - 60.000000", S::AUTO},
        {"rate below the mode's range", {sensor(S::CAM_A)}, S::CAM_A, Size{1352, 1012}, 0.5f, "Invalid sensor FPS specified, supported range is 1.000000 - 60.000000", S::AUTO},
        {"NaN rate", {sensor(S::CAM_A)}, S::CAM_A, Size{1352, 1012}, std::nanf(""), "Invalid sensor FPS specified, supported range is 1.000000 - 60.000000", S::AUTO},
        {"-1 is the same as no rate", {sensor(S::CAM_A)}, S::CAM_A, Size{1352, 1012}, -1.0f, "", S::CAM_A},
        {"no resolution: any rate is stored", {sensor(S::CAM_A)}, S::CAM_A, {}, 1000.0f, "", S::CAM_A},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A successful build cannot be repeated on the same node, so each row needs its own.
        auto node = std::make_shared<Camera>();
        EXPECT_EQ(errorOf([&] { Camera::Impl::build(*node, c.connected, c.asked, c.resolution, c.fps); }), c.error.empty() ? "no error" : c.error);
        // Read from the properties because getBoardSocket() throws on an unbuilt node. The failing
        // rows expect AUTO even where CAM_A was asked for: a refused build must not leave a socket
        // behind.
        EXPECT_EQ(node->properties.boardSocket, c.bound);
        if(c.error.empty()) {
            EXPECT_EQ(node->getBoardSocket(), c.bound);
        }
    }
}

TEST_F(CameraBuild, StoredValuesMaximaAndSecondBuild) {
    EXPECT_EQ(errorOf([&] { camera->getMaxWidth(); }), "Camera node must be built before calling getMaxWidth()");
    EXPECT_EQ(errorOf([&] { camera->getBoardSocket(); }), "Camera node must be built before calling getBoardSocket()");
    // A failed build leaves the node unbuilt, so it may be tried again.
    EXPECT_THROW(Camera::Impl::build(*camera, {sensor(CameraBoardSocket::CAM_A)}, CameraBoardSocket::CAM_A, Size{1, 1}, std::nullopt), std::runtime_error);
    Camera::Impl::build(*camera, {sensor(CameraBoardSocket::CAM_A)}, CameraBoardSocket::CAM_A, Size{1352, 1012}, 25.0f);
    // The resolution given to build becomes the maximum, not the sensor's 4056x3040.
    EXPECT_EQ(camera->getMaxWidth(), 1352);
    EXPECT_EQ(camera->getMaxHeight(), 1012);
    EXPECT_EQ(camera->properties.fps, 25.0f);
    // The arguments are valid, so the refusal comes from the earlier build alone.
    EXPECT_EQ(errorOf([&] { build(); }), "Camera node is already built");

    auto plain = std::make_shared<Camera>();
    Camera::Impl::build(*plain, {sensor(CameraBoardSocket::CAM_A)}, CameraBoardSocket::CAM_A, std::nullopt, std::nullopt);
    EXPECT_EQ(plain->getMaxWidth(), 4056);
    // An absent rate is stored as -1, which is why passing -1 explicitly counts as no rate.
    EXPECT_EQ(plain->properties.fps, -1.0f);
}

TEST(CameraFullResolution, ModeChoice) {
    struct Case {
        const char* why;
        std::vector<CameraSensorConfig> modes;
        bool highest;
        // Empty when the choice must fail with an exception.
        std::optional<Size> size;
    };
    // In the last row 2000x3000 is the best mode until 3000x1000 arrives. Its width is larger,
    // 3000 against 2000, and that is enough to replace the best although its area is half, 3
    // against 6 million pixels. The result therefore depends on the order of the modes.
    const std::vector<Case> cases = {
        {"largest full-field mode; the cropped 1080p mode does not count",
         {mode(1352, 1012, Rect(0, 0, 4056, 3040)), mode(4056, 3040, Rect(0, 0, 4056, 3040)), mode(1920, 1080, Rect(108, 440, 3840, 2160))}, false, Size{4056, 3040}},
        {"a normalized full field counts", {mode(2028, 1520, Rect(0, 0, 1, 1))}, false, Size{2028, 1520}},
        {"above 5000 x 4000 is skipped", {mode(6000, 4000, Rect(0, 0, 4056, 3040))}, false, std::nullopt},
        {"no modes", {}, false, std::nullopt},
        {"highest resolution ignores the modes", {}, true, Size{4056, 3040}},
        {"either side larger replaces the best", {mode(2000, 3000, Rect(0, 0, 4056, 3040)), mode(3000, 1000, Rect(0, 0, 4056, 3040))}, false, Size{3000, 1000}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto features = sensor(CameraBoardSocket::CAM_A);
        // Swaps the modes but keeps the reported 4056x3040, which is the answer when the highest
        // resolution is asked for and the mode list is empty.
        features.configs = c.modes;
        if(c.size) {
            EXPECT_EQ(Camera::Impl::fullResolutionSize(features, c.highest), *c.size);
        } else {
            EXPECT_EQ(errorOf([&] { Camera::Impl::fullResolutionSize(features, c.highest); }), "No valid full resolution configuration found for the connected camera");
        }
    }
}

using CameraRequests = Fixture;

TEST_F(CameraRequests, CapabilitiesKeysAndOrder) {
    EXPECT_EQ(errorOf([&] { camera->requestIspOutput(); }), "Camera node must be built before requesting outputs from it");
    // The alpha check comes first, even on an unbuilt node.
    EXPECT_EQ(errorOf([&] { camera->requestOutput(Size{640, 480}, std::nullopt, ImgResizeMode::CROP, std::nullopt, std::nullopt, 1.0001f); }),
              "alphaScaling must be between 0.0 and 1.0");
    build();

    // Gives an alpha but no undistortion choice; the stored request below has undistortion
    // switched on.
    auto* first = camera->requestOutput(Size{1280, 720}, std::nullopt, ImgResizeMode::CROP, std::nullopt, std::nullopt, 0.5f);
    auto* second = camera->requestOutput(Size{1280, 720}, ImgFrame::Type::NV12, ImgResizeMode::LETTERBOX, 15.0f, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getName(), "0");
    EXPECT_EQ(first->getGroup(), "dynamicOutputs");
    EXPECT_EQ(second->getName(), "1");
    // Asking for the same size twice makes two outputs; requests are not merged.
    EXPECT_NE(first, second);

    // Another kind of capability gets no output and uses no request number.
    EXPECT_EQ(camera->requestOutput(OtherCapability{}, true), nullptr);
    ImgFrameCapability given;
    // Tops out at 25, below the 60 requested next, so it does not decide the maximum rate checked
    // at the end.
    given.fps.value = std::pair<float, float>{10.0f, 25.0f};
    EXPECT_EQ(camera->requestOutput(given, true)->getName(), "2");
    EXPECT_EQ(camera->requestIspOutput(60.0f)->getName(), "3");
    // Zero is inside the accepted alpha range, whereas 1.0001 was refused above.
    EXPECT_EQ(camera->requestOutput(Size{1, 1}, std::nullopt, ImgResizeMode::CROP, std::nullopt, std::nullopt, 0.0f)->getName(), "4");
    // The refused call must leave no request behind: the list below holds five entries, for
    // outputs "0" to "4".
    EXPECT_EQ(errorOf([&] { camera->requestFullResolutionOutput(); }), "Invalid device pointer");

    const auto& stored = camera->properties.outputRequests;
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0].enableUndistortion, std::optional<bool>(true));
    EXPECT_EQ(stored[0].alphaScaling, std::optional<float>(0.5f));
    EXPECT_FALSE(stored[0].fps.value.has_value());
    EXPECT_EQ(stored[1].enableUndistortion, std::optional<bool>(false));
    EXPECT_FALSE(stored[1].alphaScaling.has_value());
    EXPECT_EQ(stored[1].type, std::optional<ImgFrame::Type>(ImgFrame::Type::NV12));
    EXPECT_EQ(stored[1].resizeMode, ImgResizeMode::LETTERBOX);
    // A caller's own capability is stored unchanged, whole value compared.
    EXPECT_EQ(stored[2], given);
    EXPECT_TRUE(stored[3].ispOutput);
    EXPECT_FALSE(stored[3].size.value.has_value());
    // An ISP request carries no size and turns undistortion off explicitly instead of leaving it
    // unset.
    EXPECT_EQ(stored[3].enableUndistortion, std::optional<bool>(false));

    // The rates asked for are 15, the range 10 to 25, and 60. The requests without a rate do not
    // raise the result.
    EXPECT_EQ(camera->getMaxRequestedFps(), 60.0f);
    // The ISP request has no size and does not pull the maximum up to the sensor's 4056.
    EXPECT_EQ(camera->getMaxRequestedWidth(), 1280u);
    EXPECT_EQ(camera->getMaxRequestedHeight(), 720u);
}

TEST_F(CameraRequests, MaximaOverRequestedRates) {
    build();
    // With nothing requested, the rate falls back to 30 and the width to that of the sensor.
    EXPECT_EQ(camera->getMaxRequestedFps(), 30.0f);
    EXPECT_EQ(camera->getMaxRequestedWidth(), 4056u);

    ImgFrameCapability list;
    list.fps.value = std::vector<float>{12.0f, 40.0f};
    camera->requestOutput(list, false);
    // The first entry of a list counts, not the largest: 12, not 40. It also shows that the
    // fallback of 30 is no lower limit once a rate has been requested.
    EXPECT_EQ(camera->getMaxRequestedFps(), 12.0f);

    ImgFrameCapability empty;
    empty.fps.value = std::vector<float>{};
    // Accepted here without complaint; the empty list is reported when the maximum is read.
    camera->requestOutput(empty, false);
    EXPECT_EQ(errorOf([&] { camera->getMaxRequestedFps(); }), "When passing a vector to ImgFrameCapability->fps, please pass a non empty vector!");

    auto other = std::make_shared<Camera>();
    Camera::Impl::build(*other, {sensor(CameraBoardSocket::CAM_A)}, CameraBoardSocket::CAM_A, std::nullopt, std::nullopt);
    ImgFrameCapability range;
    // A size range can be stored as a request, but the maximum width cannot be worked out from it
    // and the getter throws. The test matches a part of that message.
    range.size.value = std::pair<Size, Size>{{1, 1}, {2, 2}};
    other->requestOutput(range, false);
    EXPECT_NE(errorOf([&] { other->getMaxRequestedWidth(); }).find("Internal error occurred. Please report."), std::string::npos);
}

// Calls the node's own build stage directly, without building the pipeline. Of three equal
// requests one is linked and one has a queue, which leaves 1 for the message.
TEST_F(CameraRequests, UnconsumedOutputsStopThePipelineBuild) {
    build();
    auto* linked = camera->requestOutput(Size{640, 480});
    auto* queued = camera->requestOutput(Size{640, 480});
    camera->requestOutput(Size{640, 480});
    auto sink = std::make_shared<Camera>();
    pipeline->add(sink);
    linked->link(sink->mockIsp);
    queued->createOutputQueue();
    EXPECT_EQ(errorOf([&] { camera->buildStage1(); }),
              "Always call output->createOutputQueue() or output->link(*) after calling zel::node::Camera::requestOutput(). There is(are) 1 requested "
              "Camera output(s) with no connected inputs or created output queues.");
    // Outputs are keyed by request number, so "2" is the third request, whose pointer was not
    // kept. Once it has a queue the same check passes, so a failed stage can be run again.
    camera->dynamicOutputs["2"].createOutputQueue();
    EXPECT_NO_THROW(camera->buildStage1());
}

TEST(CameraNode, PoolsPropertiesAndPorts) {
    auto props = std::make_unique<CameraProperties>();
    props->initialControl.setBrightness(2);
    // One request present beforehand, to show later that new requests are appended after it.
    props->outputRequests = {ImgFrameCapability{}};
    auto camera = std::make_shared<Camera>(std::move(props));
    EXPECT_TRUE(camera->isCreatedFromProperties());
    // The constructor copies the control out of the given properties into the node's public
    // member.
    EXPECT_EQ(camera->initialControl.brightness, 2);
    EXPECT_FALSE(camera->getOutputsNumFramesPool().has_value());
    // The second call overwrites the 5 with its third argument, so the outputs pool ends at 3. The
    // grouped setters take raw, ISP and outputs in that order.
    camera->setOutputsNumFramesPool(5)->setNumFramesPools(1, 2, 3)->setMaxSizePools(10, 20, 30)->setImageOrientation(CameraImageOrientation::VERTICAL_FLIP);
    EXPECT_EQ(camera->getOutputsNumFramesPool(), std::optional<int>(3));
    EXPECT_EQ(camera->getRawNumFramesPool(), 1);
    EXPECT_EQ(camera->getIspNumFramesPool(), 2);
    EXPECT_EQ(camera->getMaxSizePoolRaw(), 10);
    EXPECT_EQ(camera->getMaxSizePoolIsp(), 20);
    EXPECT_EQ(camera->getOutputsMaxSizePool(), std::optional<int>(30));
    EXPECT_EQ(camera->getImageOrientation(), CameraImageOrientation::VERTICAL_FLIP);

    // Request numbers start at 0 even when the given properties already hold requests.
    Camera::Impl::build(*camera, {sensor(CameraBoardSocket::CAM_B)}, CameraBoardSocket::AUTO, std::nullopt, std::nullopt);
    EXPECT_EQ(camera->requestIspOutput()->getName(), "0");
    EXPECT_EQ(camera->properties.outputRequests.size(), 2u);

    camera->initialControl.setContrast(-3);
    // Edits to the public member reach the properties when getProperties() is called, even those
    // made after the build.
    EXPECT_EQ(camera->getProperties().initialControl.contrast, -3);
    // The name uses the socket that AUTO was resolved to, here CAM_B.
    EXPECT_EQ(camera->getNodeRecordParams().name, "CameraCAM_B");
    EXPECT_STREQ(camera->getName(), "Camera");
    ASSERT_EQ(camera->getInputRefs().size(), 2u);
    EXPECT_EQ(camera->getInputRefs()[0]->getName(), "inputControl");
    EXPECT_EQ(camera->getInputRefs()[1]->getMaxSize(), 8u);

    // Setters hand back the node itself, which needs a shared owner.
    Camera unowned;
    EXPECT_THROW(unowned.setRawNumFramesPool(1), std::bad_weak_ptr);
}

}  // namespace
}  // namespace node
}  // namespace zel
