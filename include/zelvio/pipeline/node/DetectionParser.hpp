// Turns the output tensors of a detection network into detections, on the device or on the host.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/properties/DetectionParserProperties.hpp"

namespace zel {
namespace node {

class DetectionParser : public DeviceNodeCRTP<DeviceNode, DetectionParser, DetectionParserProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "DetectionParser";

    DetectionParser();
    explicit DetectionParser(std::unique_ptr<DetectionParserProperties> props);
    ~DetectionParser() override;

    /// The thresholds the node starts with; kept in step with the properties.
    std::shared_ptr<DetectionParserConfig> initialConfig;
    /// Threshold updates while the pipeline runs.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::DetectionParserConfig, false}}, false}};
    /// Network output tensors.
    Input input{*this, {"in", "", true, 5, {{DatatypeEnum::NNData, true}}, true}};
    /// Decoded detections.
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    void setNumFramesPool(int numFramesPool);
    int getNumFramesPool() const;
    void setNNFamily(DetectionNetworkType type);
    DetectionNetworkType getNNFamily() const;
    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;
    void setNumClasses(int numClasses);
    int getNumClasses() const;
    /// Sets the class count to the number of names too.
    void setClasses(const std::vector<std::string>& classes);
    std::optional<std::vector<std::string>> getClasses() const;
    void setCoordinateSize(int coordinates);
    int getCoordinateSize() const;
    void setAnchors(const std::vector<float>& anchors);
    std::vector<float> getAnchors() const;
    /// Per output layer, per anchor: width and height.
    void setAnchors(std::vector<std::vector<std::vector<float>>> anchors);
    void setAnchorMasks(const std::map<std::string, std::vector<int>>& anchorMasks);
    std::map<std::string, std::vector<int>> getAnchorMasks() const;
    void setStrides(const std::vector<int>& strides);
    std::vector<int> getStrides() const;
    void setKeypointEdges(const std::vector<std::array<std::uint32_t, 2>>& edges);
    /// Also turns keypoint decoding on.
    void setNumKeypoints(int numKeypoints);
    int getNKeypoints() const;
    /// Throws std::runtime_error when turned on while the number of keypoints is unset.
    void setDecodeKeypoints(bool decode);
    bool getDecodeKeypoints() const;
    void setDecodeSegmentation(bool decode);
    bool getDecodeSegmentation() const;
    /// Stores the text and selects its decoding family.
    void setSubtype(const std::string& subtype);
    std::string getSubtype() const;

    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    /// Copies the network inputs of a compiled model.
    void setBlob(const OpenVINO::Blob& blob);
    void setBlob(const std::filesystem::path& path);
    void setBlobPath(const std::filesystem::path& path);
    /// Declares the input size (as dimensions [a, b]) when no model gives it.
    void setInputImageSize(int width, int height);
    void setInputImageSize(const std::tuple<int, int>& size);

    // Set-up from a packaged model: the detection head of an archive's configuration becomes the
    // parser options; a blob's network inputs are copied.
    void setNNArchive(const NNArchive& archive);
    void setNNArchiveBlob(const NNArchive& archive);
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
    void setNNArchiveOther(const NNArchive& archive);
    /// Archives (.tar, .tar.gz, .tar.xz) are opened and applied; other model files change nothing.
    void setModelPath(const std::filesystem::path& modelPath);
    /// Keeps the configuration, then picks its one kind of detection head (the last of that kind).
    void setConfig(const NNArchiveVersionedConfig& config);
    void setConfig(const nn_archive::v1::Head& head);
    void setNNArchiveHead(const nn_archive::v1::Head& head);
    /// Configures from `head` (or from `archive` as setNNArchive does), then links `input` to "in".
    /// Throws std::bad_weak_ptr when no shared pointer owns the node.
    std::shared_ptr<DetectionParser> build(Node::Output& input, const nn_archive::v1::Head& head);
    std::shared_ptr<DetectionParser> build(Node::Output& input, const NNArchive& archive);
    /// The configuration of the last setConfig(config); throws when there is none.
    const NNArchiveVersionedConfig& getNNArchiveVersionedConfig() const;
    void configureYOLONetworkParser(DetectionParserOptions& options, const nn_archive::v1::Head& head);
    void checkKptExtraParams(DetectionParserOptions& options, const nlohmann::json& extraParams);

    /// The decoding family of a subtype; an unknown one logs an error and gives TLBR.
    YoloDecodingFamily yoloDecodingFamilyResolver(const std::string& subtype);
    /// True when an output name contains "_masks".
    static bool decodeSegmentationResolver(const std::vector<std::string>& outputs);

    /// The properties with the thresholds of `initialConfig` copied in, as the device receives them.
    DetectionParserProperties& getProperties() override;
    void buildStage1() override;
    void run() override;

    /// Decodes YOLO outputs with the decoder of the node's current decoding family.
    void decodeYolo(NNData& nnData, ImgDetections& detections, DetectionParserProperties& properties);
    /// Decodes SSD-style rows.
    void decodeMobilenet(NNData& nnData, ImgDetections& detections, float confidenceThreshold);

   private:
    std::optional<NNArchiveVersionedConfig> nnArchiveConfig;
    bool runOnHostFlag_ = false;
    bool runOnHostExplicit_ = false;
    std::vector<TensorInfo> inputTensorInfos_;
    std::int32_t imageWidth_ = 0;
    std::int32_t imageHeight_ = 0;
    bool imageSizeKnown_ = false;
};

/// Returns decoding options to their defaults before a new model head is applied; the network family,
/// the coordinate size and the IoU threshold keep their values.
void resetParser(DetectionParserOptions& options);

}  // namespace node
}  // namespace zel
