// How a cloud is laid out from the depth frames of its streams: the size the PointCloud node and the
// emulated device give it (organised rows stacked only under one width, a count that never wraps)
// and the metadata and transformation of one stream against several.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/node/host/pointcloud/CloudLayout.hpp"
#include "pipeline/node/host/pointcloud/PointCloudTransform.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::Extrinsics;
using zel::ImgFrame;
using zel::LengthUnit;
using zel::PointCloudData;

struct Frames {
    std::shared_ptr<ImgFrame> depth;
};

std::shared_ptr<ImgFrame> frameOf(std::uint32_t width, std::uint32_t height, std::int64_t sequence = 0) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setSize(width, height);
    frame->setSequenceNum(sequence);
    return frame;
}

TEST(CloudLayout, SizeTable) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;
        std::uint64_t count;
        bool organized;
        std::uint32_t width;
        std::uint32_t height;
        bool asAsked;
    };
    const Case cases[] = {
        {"unorganised: one row of the points", {{4, 3}}, 9, false, 9, 1, true},
        {"organised: the frame's own grid", {{4, 3}}, 12, true, 4, 3, true},
        {"organised streams of one width stack their rows in stream order", {{4, 3}, {4, 2}}, 20, true, 4, 5, true},
        {"organised streams of two widths cannot stack: one row, and the caller is told", {{4, 3}, {5, 3}}, 27, true, 27, 1, false},
        {"a count beyond 32 bits stops at the widest row instead of wrapping", {{4, 3}}, std::uint64_t{1} << 32 | 5, false, UINT32_MAX, 1, true},
    };
    for(const Case& c : cases) {
        std::vector<Frames> streams;
        for(const auto& [width, height] : c.frames) streams.push_back({frameOf(width, height)});
        PointCloudData cloud;
        EXPECT_EQ(zel::engine::setCloudSize(cloud, streams, c.count, c.organized), c.asAsked) << c.why;
        EXPECT_EQ(cloud.getWidth(), c.width) << c.why;
        EXPECT_EQ(cloud.getHeight(), c.height) << c.why;
    }
}

TEST(CloudLayout, OneStreamKeepsItsFrameAndSeveralTakeTheGroupAndAnIdentityCamera) {
    auto depth = frameOf(4, 3, 7);
    Extrinsics own(zel::engine::identityMatrix(), CameraBoardSocket::CAM_B, LengthUnit::MILLIMETER);
    own.toDeviceId = "device-1";
    depth->transformation.setExtrinsics(own);
    zel::MessageGroup group;
    group.setSequenceNum(42);

    // One stream: the frame's metadata and transformation, its extrinsics replaced by the target's.
    Extrinsics target(zel::engine::identityMatrix(), CameraBoardSocket::CAM_C, LengthUnit::METER);
    PointCloudData single;
    single.setSize(4, 3);
    zel::engine::setCloudTransformation(single, *depth, group, 1, target, LengthUnit::METER);
    EXPECT_EQ(single.getSequenceNum(), 7);
    EXPECT_EQ(single.getTransformation().getExtrinsics().toCameraSocket, CameraBoardSocket::CAM_C);
    zel::engine::setCloudTransformation(single, *depth, group, 1, std::nullopt, LengthUnit::METER);
    EXPECT_EQ(single.getTransformation().getExtrinsics().toCameraSocket, CameraBoardSocket::CAM_B) << "without a target the frame's own extrinsics stay";

    // Several streams: the group's metadata, a camera of the cloud's size, and without a target an
    // identity at the first frame's socket and device, in the configured unit.
    PointCloudData merged;
    merged.setSize(4, 6);
    zel::engine::setCloudTransformation(merged, *depth, group, 2, std::nullopt, LengthUnit::INCH);
    EXPECT_EQ(merged.getSequenceNum(), 42);
    const auto transformation = merged.getTransformation();
    EXPECT_EQ(transformation.getSize(), (std::pair<std::size_t, std::size_t>{4, 6}));
    EXPECT_EQ(transformation.getSourceSize(), (std::pair<std::size_t, std::size_t>{4, 6}));
    const Extrinsics extrinsics = transformation.getExtrinsics();
    EXPECT_EQ(extrinsics.toCameraSocket, CameraBoardSocket::CAM_B);
    EXPECT_EQ(extrinsics.toDeviceId, "device-1");
    EXPECT_EQ(extrinsics.lengthUnit, LengthUnit::INCH);
    EXPECT_EQ(extrinsics.getTransformationMatrix(false, LengthUnit::INCH), zel::engine::identityMatrix());
    zel::engine::setCloudTransformation(merged, *depth, group, 2, target, LengthUnit::INCH);
    EXPECT_EQ(merged.getTransformation().getExtrinsics().toCameraSocket, CameraBoardSocket::CAM_C) << "a target replaces the identity";
}

}  // namespace
