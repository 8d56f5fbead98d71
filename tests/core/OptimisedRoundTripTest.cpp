// Round trips of optional and variant members of every kind that travels (enumerations of each width
// and sign, flags, numbers, text, lists, nested structures), built optimised and without sanitizers
// (see CMakeLists.txt): a decoder that writes a value through a pointer of another type reads back
// the default here, while an unoptimised or instrumented build still reads the value.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zelvio/device/BoardConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Values chosen to need every integer width of the encoding, and a negative one.
enum class Narrow : std::uint8_t { Zero = 0, Wide = 200 };
// 70000 and -70000 lie outside the 16-bit range and need four bytes, while 5 fits in one.
enum class Signed : std::int32_t { Negative = -70000, Small = 5, Positive = 70000 };
// The value is 2^32 + 1. Cut to 32 bits it would read 1, which differs from both the real value
// and a zero default.
enum class Unsigned64 : std::uint64_t { Big = 0x1'0000'0001ULL };

// A structure with an enumeration, an optional and text of its own, used below inside an optional
// and as a variant alternative.
struct Inner {
    Signed kind = Signed::Small;
    std::optional<Narrow> narrow;
    std::string name;
    // Lists the members that are encoded. One left out would come back with its default.
    NOP_STRUCTURE(Inner, kind, narrow, name);
    // The comparisons of std::optional<Inner> and of Choice need this operator, so a new member
    // has to be added here too, or its loss would go unnoticed.
    bool operator==(const Inner& o) const {
        return std::tie(kind, narrow, name) == std::tie(o.kind, o.narrow, o.name);
    }
};

using Choice = std::variant<Narrow, Signed, Inner, std::pair<Unsigned64, float>, std::vector<Signed>, std::string>;

// One optional member for each kind of value, plus a plain variant and a list of optionals. Apart
// from choice, a default object is empty throughout.
struct EveryKind {
    std::optional<Narrow> narrow;
    std::optional<Signed> wide;
    std::optional<Unsigned64> big;
    std::optional<bool> flag;
    std::optional<std::uint16_t> number;
    std::optional<float> real;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> texts;
    std::optional<std::vector<Signed>> kinds;
    std::optional<Inner> inner;
    std::optional<std::pair<Signed, Narrow>> pair;
    std::optional<std::array<Narrow, 2>> array;
    std::optional<Choice> optionalChoice;
    // A default variant holds its first alternative, so an untouched choice is Narrow::Zero and
    // not an empty state.
    Choice choice;
    std::vector<std::optional<Signed>> optionals;
    // This list and the one in tied() must name the same members: one missing here is lost in the
    // round trip, and one missing there is not compared.
    NOP_STRUCTURE(EveryKind, narrow, wide, big, flag, number, real, text, texts, kinds, inner, pair, array, optionalChoice, choice, optionals);

    // Returns references to the members, not copies, so the result must not outlive the object.
    // Calling it on a temporary is fine within a single expression, as the checks below do.
    auto tied() const {
        return std::tie(narrow, wide, big, flag, number, real, text, texts, kinds, inner, pair, array, optionalChoice, choice, optionals);
    }
};

// Encodes the value and decodes the bytes into a new object, so whatever the decoder fails to
// write shows up as a default.
template <typename T>
T roundTrip(const T& value) {
    const Bytes bytes = zel::utility::serializeNop(value);
    return zel::utility::deserializeNop<T>(bytes.data(), bytes.size());
}

// Decodes into a target that already holds other values, as a reused message or settings object does.
template <typename T>
void decodeOver(const T& value, T& target) {
    zel::utility::deserializeNop(zel::utility::serializeNop(value), target);
}

}  // namespace

TEST(OptimisedRoundTrip, OptionalAndVariantMembersOfEveryKind) {
    // Every optional is engaged here. The loop below varies only the two variants, and the last
    // part uses this object as the target to be emptied.
    EveryKind full;
    full.narrow = Narrow::Wide;
    full.wide = Signed::Negative;
    full.big = Unsigned64::Big;
    full.flag = false;  // an engaged false must not come back empty
    full.number = 65535;
    full.real = -2.5f;
    full.text = std::string("ab");
    // The empty string must survive as a second element, so the list comes back with two entries
    // and not one.
    full.texts = std::vector<std::string>{"x", ""};
    full.kinds = std::vector<Signed>{Signed::Positive, Signed::Negative};
    full.inner = Inner{Signed::Positive, Narrow::Wide, "in"};
    full.pair = std::make_pair(Signed::Negative, Narrow::Wide);
    full.array = std::array<Narrow, 2>{Narrow::Wide, Narrow::Zero};
    full.optionalChoice = Choice{Signed::Positive};
    full.choice = Choice{Narrow::Wide};
    // The empty entry sits between two engaged ones, so its position has to be kept as well as the
    // number of entries.
    full.optionals = {Signed::Negative, std::nullopt, Signed::Positive};

    // One row for each alternative of Choice, in the order of its declaration. A new alternative
    // needs a row here, or it is not covered.
    const struct {
        const char* reason;
        Choice choice;
    } choices[] = {
        {"enumeration of one byte", Narrow::Wide},
        {"negative enumeration", Signed::Negative},
        {"nested structure with an optional enumeration", Inner{Signed::Negative, Narrow::Wide, "nested"}},
        {"pair of a 64-bit enumeration and a number", std::make_pair(Unsigned64::Big, 1.5f)},
        {"list of enumerations", std::vector<Signed>{Signed::Positive, Signed::Small}},
        {"text", std::string("text")},
    };
    for(const auto& c : choices) {
        SCOPED_TRACE(c.reason);
        EveryKind value = full;
        // The same value goes into the plain variant and the optional one, so both ways of
        // decoding it are checked in each row.
        value.choice = c.choice;
        value.optionalChoice = c.choice;
        EXPECT_TRUE(roundTrip(value).tied() == value.tied());
        // Decoding over a value holding other alternatives and values replaces them all.
        EveryKind target;
        // The old values cover both cases. In the first row choice changes from text to Narrow,
        // while optionalChoice keeps its alternative and changes from Zero to Wide; in the last
        // row choice stays text and "stale" must become "text".
        target.choice = std::string("stale");
        target.optionalChoice = Choice{Narrow::Zero};
        decodeOver(value, target);
        EXPECT_TRUE(target.tied() == value.tied());
    }

    // Empty optionals stay empty, also when decoded over engaged ones.
    EveryKind empty;
    // The target begins with everything set. Besides the optionals, its choice must go back from
    // Wide to Zero and its list from three entries to none.
    EveryKind target = full;
    decodeOver(empty, target);
    EXPECT_TRUE(target.tied() == empty.tied());
}

TEST(OptimisedRoundTrip, CameraRequestsKeepTheirFrameTypeAndOptions) {
    using Type = zel::ImgFrame::Type;
    for(const auto type : {Type::NV12, Type::BGR888i, Type::GRAY8, Type::RAW8, Type::YUV422i}) {
        SCOPED_TRACE(static_cast<int>(type));
        zel::ImgFrameCapability request;
        request.size.value = std::make_pair(std::uint32_t{640}, std::uint32_t{400});
        request.fps.value = std::make_pair(5.0f, 30.0f);
        request.type = type;
        request.resizeMode = zel::ImgResizeMode::LETTERBOX;
        // Set to false on purpose: it must come back as a value that was given, as must the other
        // options of this request.
        request.enableUndistortion = false;
        request.alphaScaling = 0.25f;
        zel::CameraProperties properties;
        // A default request follows the filled one, so values carried over from the first element
        // to the second would be noticed.
        properties.outputRequests = {request, zel::ImgFrameCapability{}};
        properties.imageOrientation = zel::CameraImageOrientation::ROTATE_180_DEG;
        properties.numFramesPoolOutputs = 7;

        const auto back = roundTrip(properties);
        // ASSERT ends the test here if the count is wrong, since the lines below index both
        // elements.
        ASSERT_EQ(back.outputRequests.size(), 2u);
        EXPECT_EQ(back.outputRequests[0].type, type);
        EXPECT_EQ(back.outputRequests[0], request);
        EXPECT_EQ(back.outputRequests[1], zel::ImgFrameCapability{});
        EXPECT_EQ(back.imageOrientation, zel::CameraImageOrientation::ROTATE_180_DEG);
        EXPECT_EQ(back.numFramesPoolOutputs, 7);
        // This member was not set above, so it has to come back empty, next to
        // numFramesPoolOutputs, which was set.
        EXPECT_FALSE(back.maxSizePoolOutputs.has_value());
    }
}

TEST(OptimisedRoundTrip, BoardConfigOptionalsAndCameraEntries) {
    zel::BoardConfig config;
    config.logVerbosity = zel::LogLevel::ERR;
    config.watchdogTimeoutMs = 4000;
    config.emmc = false;
    config.logPath = std::string("/tmp/log");
    // Indexing creates the entry for the socket; the braces fill name, sensor type and orientation
    // in that order.
    config.camera[zel::CameraBoardSocket::CAM_B] = {"left", zel::CameraSensorType::MONO, zel::CameraImageOrientation::VERTICAL_FLIP};
    zel::BoardConfig::UVC uvc;
    uvc.cameraName = "color";
    uvc.width = 1920;
    uvc.frameType = zel::ImgFrame::Type::NV12;
    config.uvc = uvc;
    // The optional has to be engaged before a member can be set through the arrow on the next
    // line.
    config.imu = zel::BoardConfig::IMU{};
    // A negative number checks that the sign survives the encoding.
    config.imu->interrupt = -3;

    const auto back = roundTrip(config);
    // Where a member is an optional, comparing it with a plain value fails if it is empty. An emmc
    // that was lost would therefore not pass as false.
    EXPECT_EQ(back.logVerbosity, zel::LogLevel::ERR);
    EXPECT_EQ(back.watchdogTimeoutMs, 4000u);
    EXPECT_EQ(back.emmc, false);
    EXPECT_EQ(back.logPath, "/tmp/log");
    // at() throws if the socket is missing, so a lost entry fails the test instead of being read
    // as a default.
    const auto& camera = back.camera.at(zel::CameraBoardSocket::CAM_B);
    EXPECT_EQ(camera.name, "left");
    EXPECT_EQ(camera.sensorType, zel::CameraSensorType::MONO);
    EXPECT_EQ(camera.orientation, zel::CameraImageOrientation::VERTICAL_FLIP);
    // Presence is asserted first, because using the arrow on an empty optional is undefined
    // behaviour. The same goes for imu below.
    ASSERT_TRUE(back.uvc.has_value());
    EXPECT_EQ(back.uvc->frameType, zel::ImgFrame::Type::NV12);
    EXPECT_EQ(back.uvc->width, 1920);
    ASSERT_TRUE(back.imu.has_value());
    EXPECT_EQ(back.imu->interrupt, -3);
    EXPECT_FALSE(back.logSizeMax.has_value());
}

TEST(OptimisedRoundTrip, FilterChainKeepsEveryAlternative) {
    namespace params = zel::filters::params;
    params::TemporalFilter temporal;
    temporal.persistencyMode = params::TemporalFilter::PersistencyMode::ALWAYS;
    params::SpatialFilter spatial;
    spatial.holeFillingRadius = 9;
    zel::ImageFiltersConfig config;
    // insertFilter() can be chained, and the calls fix the order: median 0, spatial 1, speckle 2,
    // temporal 3. The checks below index by these positions.
    config.insertFilter(params::MedianFilter::KERNEL_7X7).insertFilter(spatial).insertFilter(params::SpeckleFilter{true, 12, 3}).insertFilter(temporal);

    const auto back = roundTrip(config);
    ASSERT_EQ(back.filterParams.size(), 4u);
    // std::get throws when the variant holds another alternative, so each of these lines checks
    // the filter's type and position as well as one of its values.
    EXPECT_EQ(std::get<params::MedianFilter>(back.filterParams[0]), params::MedianFilter::KERNEL_7X7);
    EXPECT_EQ(std::get<params::SpatialFilter>(back.filterParams[1]).holeFillingRadius, 9);
    // 12 is the second value in the braces of the speckle filter above.
    EXPECT_EQ(std::get<params::SpeckleFilter>(back.filterParams[2]).speckleRange, 12u);
    EXPECT_EQ(std::get<params::TemporalFilter>(back.filterParams[3]).persistencyMode, params::TemporalFilter::PersistencyMode::ALWAYS);
}
