// Oracles for what the nodes a user feeds depth to make of it, shared by the depth journeys: a
// cloud against the back-projection of its depth frame, and the results of a node on the host and
// of its twin on the device compared, found by the sequence number of the frame they are of.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"

namespace zel {
namespace test {

/// What a PointCloud of default settings made of `depth` (millimetres) must hold: every point with
/// depth the pinhole back-projection of its pixel through the intrinsics the depth states, carried
/// by the depth's extrinsics to their camera, in millimetres, row after row. A cloud of a point per
/// pixel holds the pixels without depth at the origin; any other holds only the pixels with depth.
/// The largest distance between the two, and the number of points with depth.
inline std::pair<double, std::size_t> backProjectionError(PointCloudData& cloud, ImgFrame& depth) {
    const auto points = cloud.getPoints();
    const cv::Mat values = depth.getCvFrame();
    const auto k = depth.transformation.getIntrinsicMatrix();
    const auto toCamera = depth.transformation.getExtrinsics().getTransformationMatrix(false, LengthUnit::MILLIMETER);
    const bool everyPixel = points.size() == static_cast<std::size_t>(values.rows) * static_cast<std::size_t>(values.cols);
    if(!everyPixel && points.size() != static_cast<std::size_t>(cv::countNonZero(values))) return {1e9, 0};
    double worst = 0.0;
    std::size_t withDepth = 0;
    std::size_t next = 0;
    for(int v = 0; v < values.rows; ++v) {
        for(int u = 0; u < values.cols; ++u) {
            const double z = values.at<std::uint16_t>(v, u);
            if(z <= 0 && !everyPixel) continue;
            const auto& p = points[next++];
            double expected[3] = {0.0, 0.0, 0.0};
            if(z > 0) {
                ++withDepth;
                const double local[3] = {(u - k[0][2]) / k[0][0] * z, (v - k[1][2]) / k[1][1] * z, z};
                for(int i = 0; i < 3; ++i) {
                    expected[i] = toCamera[i][3];
                    for(int j = 0; j < 3; ++j) expected[i] += toCamera[i][j] * local[j];
                }
            }
            worst = std::max({worst, std::abs(p.x - expected[0]), std::abs(p.y - expected[1]), std::abs(p.z - expected[2])});
        }
    }
    return {worst, withDepth};
}

inline bool sameCloud(PointCloudData& one, PointCloudData& two) {
    const auto a = one.getPoints(), b = two.getPoints();
    if(a.size() != b.size()) return false;
    for(std::size_t i = 0; i < a.size(); ++i) {
        if(a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    }
    return true;
}

inline bool samePixels(ImgFrame& one, ImgFrame& two) {
    const cv::Mat a = one.getCvFrame(), b = two.getCvFrame();
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

/// The next message of `queue` with sequence number `sequence`, older ones dropped; null when a
/// later one comes first or none in time.
template <typename T>
std::shared_ptr<T> numbered(MessageQueue& queue, std::int64_t sequence) {
    for(;;) {
        auto message = expectMessage<T>(queue, "message " + std::to_string(sequence));
        if(message->getSequenceNum() == sequence) return message;
        if(message->getSequenceNum() > sequence) return nullptr;
    }
}

/// The frames of a depth stream by sequence number, read as they are asked for: results of other
/// nodes are paired with the frame they were made of.
class NumberedFrames {
   public:
    explicit NumberedFrames(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {}
    /// The frame of `sequence`, null when it did not reach the host.
    std::shared_ptr<ImgFrame> of(std::int64_t sequence) {
        while(frames_.empty() || frames_.rbegin()->first < sequence) {
            const auto frame = expectMessage<ImgFrame>(*queue_, "frame " + std::to_string(sequence));
            frames_[frame->getSequenceNum()] = frame;
        }
        const auto found = frames_.find(sequence);
        return found == frames_.end() ? nullptr : found->second;
    }

   private:
    std::shared_ptr<MessageQueue> queue_;
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> frames_;
};

/// Nodes fed one depth stream, each made on the host and, where the device runs it, on the device.
class NodePairs {
   public:
    struct Pair {
        const char* node;
        std::shared_ptr<MessageQueue> host;
        std::shared_ptr<MessageQueue> device;  // null where the device runs none
    };
    /// `make(onHost)` makes the node on the host or on the device and returns its results' output.
    template <typename Make>
    void add(const char* node, Make make, bool deviceToo = true) {
        auto host = make(true)->createOutputQueue(8, false);
        pairs_.push_back({node, host, deviceToo ? make(false)->createOutputQueue(8, false) : nullptr});
    }
    /// For each node in turn: `check(node, host result, device result, depth frame)` with the host
    /// node's first result, the device node's of the same frame and that frame of `frames`.
    template <typename Check>
    void checkEach(NumberedFrames& frames, Check check) const {
        for(const auto& pair : pairs_) {
            SCOPED_TRACE(pair.node);
            const auto [host, device] = firstResults(pair);
            const auto sequence = host->getSequenceNum();
            ASSERT_TRUE(device) << "the device node gave no result of frame " << sequence;
            const auto frame = frames.of(sequence);
            ASSERT_TRUE(frame) << "the depth frame " << sequence << " did not reach the host";
            check(std::string(pair.node), host, device, frame);
        }
    }
    /// The host node's first result and the device node's of the same frame, null when the device
    /// gave none of it; where the device runs no such node, the host's result stands for both.
    static std::pair<std::shared_ptr<Buffer>, std::shared_ptr<Buffer>> firstResults(const Pair& pair) {
        auto host = expectMessage<Buffer>(*pair.host, "the host node's result", 3 * patience());
        auto device = pair.device ? numbered<Buffer>(*pair.device, host->getSequenceNum()) : host;
        return {host, device};
    }

   private:
    std::vector<Pair> pairs_;
};

/// The nodes the depth journeys feed `depth` to, each on the host and on the device: ImageAlign into
/// the view of `target`'s frames, PointCloud (on the host alone unless `cloudOnDevice`) and a
/// SpatialLocationCalculator of the middle tenth of the view, added in this order.
inline void feedAlignCloudAndSpatial(NodePairs& pairs, Pipeline& pipeline, Node::Output& depth, Node::Output& target, bool cloudOnDevice = true) {
    pairs.add("ImageAlign", [&](bool onHost) {
        auto align = pipeline.create<node::ImageAlign>();
        align->setRunOnHost(onHost);
        depth.link(align->input);
        target.link(align->inputAlignTo);
        return &align->outputAligned;
    });
    pairs.add(
        "PointCloud",
        [&](bool onHost) {
            auto cloud = pipeline.create<node::PointCloud>();
            cloud->setRunOnHost(onHost);
            depth.link(cloud->inputDepth);
            return &cloud->outputPointCloud;
        },
        cloudOnDevice);
    SpatialLocationCalculatorConfigData middle;
    middle.roi = Rect(0.45f, 0.45f, 0.1f, 0.1f);
    pairs.add("SpatialLocationCalculator", [&](bool onHost) {
        auto spatial = pipeline.create<node::SpatialLocationCalculator>();
        spatial->setRunOnHost(onHost);
        spatial->initialConfig->setROIs({middle});
        depth.link(spatial->inputDepth);
        return &spatial->out;
    });
}

/// The one location of a host calculator's result, which the device's of the same frame equals to
/// the last bit (the two run one engine).
inline SpatialLocations sameLocation(SpatialLocationCalculatorData& host, SpatialLocationCalculatorData& device) {
    const auto h = host.getSpatialLocations(), d = device.getSpatialLocations();
    if(h.size() != 1 || d.size() != 1) {
        ADD_FAILURE() << "locations: " << h.size() << " on the host, " << d.size() << " on the device, one region asked";
        return SpatialLocations();
    }
    EXPECT_EQ(h[0].spatialCoordinates.x, d[0].spatialCoordinates.x);
    EXPECT_EQ(h[0].spatialCoordinates.y, d[0].spatialCoordinates.y);
    EXPECT_EQ(h[0].spatialCoordinates.z, d[0].spatialCoordinates.z);
    EXPECT_EQ(h[0].depthMedian, d[0].depthMedian);
    return h[0];
}

}  // namespace test
}  // namespace zel
