// Which decoder reads which datatype. Each message's member list lives with the message itself.
#include "pipeline/datatype/DatatypeDecoders.hpp"

#include "pipeline/datatype/EventWire.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ConfigMetadata.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MapData.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
// Beta parser results and configurations.
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"
#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"
#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"

namespace zel {
namespace {

// An operation whose alternative index is unknown is reported as the device's decoder words it.
std::shared_ptr<ADatatype> decodeImageManipConfig(const std::uint8_t* metadata, std::size_t size) {
    // The table uses this function for ImageManipConfig, where the other checked configurations
    // use decodeConfigMetadata<T>, because one of its errors needs a wording of its own. The
    // signature must stay that of the other decoders, metadata pointer and size in and a shared
    // ADatatype out, or its address no longer fits a DecoderRow. The handler catches
    // utility::NopDecodeError alone, so an exception outside that class passes through to the
    // caller with its type and text unchanged.
    try {
        // The read has to stay inside the try block, since a malformed message shows itself only
        // while the bytes are being decoded. Going through readConfigMetadata rather than
        // utility::deserializeNop directly keeps this message under the same value checks as the
        // other configurations. On success the function leaves here and none of the error handling
        // below runs. There is no path that returns a null or half-read message after a decode
        // error, as both branches of the handler throw.
        return readConfigMetadata<ImageManipConfig>(metadata, size);
    } catch(const utility::NopDecodeError& e) {
        // The status is recognised by its text. libnop is asked for its own message for
        // UnexpectedVariantType, so the wording is not repeated here and follows the library if it
        // changes. Building a std::string makes == compare characters and not pointers. The match
        // is exact: a prefix or detail added to the text carried by NopDecodeError would make this
        // test false and send the error to the general throw below. For example, index 5 in a
        // variant of three alternatives matches, while input that ends too early carries another
        // status text and does not.
        if(std::string(e.what()) == nop::Status<void>(nop::ErrorStatus::UnexpectedVariantType).GetErrorMessage()) {
            // This text is a fixed string and carries nothing from the caught error, so the
            // alternative index that was read does not appear in it. It has to stay character for
            // character as it is if it is to agree with the device's decoder. The throw also ends
            // the handler, which is why the general case below needs no else.
            throw std::runtime_error("converting libnop object to variant failed: nop::Encoding::Read failed");
        }
        // Other decode errors keep their text but change their type: a new std::runtime_error is
        // built from the message, as decodeNopMetadata and decodeWireMetadata do. A plain rethrow
        // would let NopDecodeError itself out, and this row would then behave differently from
        // those decoders. The new exception holds its own copy of the text, so the message stays
        // valid after the caught error is destroyed.
        throw std::runtime_error(e.what());
    }
}

}  // namespace

// Gives the pairing of message tag and decoder. A tag that serialize writes for a message should
// have its row here with the matching reader, so a new message kind needs its include, its row and
// its enumerator together. The compiler cannot check that the tag and the template argument of a
// row agree, because the decoders share one signature: a row pairing Keypoints with the Clusters
// reader would still compile and would produce the wrong message class. ADatatype and
// TransformableBuffer have no row.
const std::vector<DecoderRow>& builtinDecoders() {
    // Built once, on the first call; C++ makes that initialisation thread-safe, and later calls
    // find the finished table. The choice of reader does not follow from the name:
    // AutoCalibrationConfig, ImgDetectionsFilterConfig and the beta parser configurations use
    // decodeNopMetadata although they end in Config, while PipelineEventAggregationConfig goes
    // through a wire structure. In the decodeWireMetadata rows the message class comes first and
    // the wire structure second. Those bytes are read into wire::Event, wire::State or
    // wire::Request, and fromWire then builds the message from it.
    static const std::vector<DecoderRow> rows = {
        {DatatypeEnum::Buffer, &decodeNopMetadata<Buffer>},
        {DatatypeEnum::SystemInformation, &decodeNopMetadata<SystemInformation>},
        {DatatypeEnum::SystemInformationQEL4, &decodeNopMetadata<SystemInformationQEL4>},
        {DatatypeEnum::TrackedFeatures, &decodeNopMetadata<TrackedFeatures>},
        {DatatypeEnum::BenchmarkReport, &decodeNopMetadata<BenchmarkReport>},
        {DatatypeEnum::MessageGroup, &decodeNopMetadata<MessageGroup>},
        {DatatypeEnum::TransformData, &decodeNopMetadata<TransformData>},
        {DatatypeEnum::PacketizedData, &decodeNopMetadata<PacketizedData>},
        {DatatypeEnum::Odometry, &decodeNopMetadata<Odometry>},
        {DatatypeEnum::SegmentationMask, &decodeNopMetadata<SegmentationMask>},
        {DatatypeEnum::NNData, &decodeNopMetadata<NNData>},
        {DatatypeEnum::ImgDetections, &decodeNopMetadata<ImgDetections>},
        {DatatypeEnum::AprilTags, &decodeNopMetadata<AprilTags>},
        {DatatypeEnum::IMUData, &decodeNopMetadata<IMUData>},
        {DatatypeEnum::PointCloudData, &decodeNopMetadata<PointCloudData>},
        {DatatypeEnum::SpatialImgDetections, &decodeNopMetadata<SpatialImgDetections>},
        {DatatypeEnum::SpatialLocationCalculatorData, &decodeNopMetadata<SpatialLocationCalculatorData>},
        {DatatypeEnum::Tracklets, &decodeNopMetadata<Tracklets>},
        {DatatypeEnum::MapData, &decodeNopMetadata<MapData>},
        {DatatypeEnum::RGBDData, &decodeNopMetadata<RGBDData>},
        {DatatypeEnum::AutoCalibrationConfig, &decodeNopMetadata<AutoCalibrationConfig>},
        // Calibration messages; a control read back has its Buffer fields and no command.
        {DatatypeEnum::DynamicCalibrationControl, &decodeNopMetadata<DynamicCalibrationControl>},
        {DatatypeEnum::DynamicCalibrationResult, &decodeNopMetadata<DynamicCalibrationResult>},
        {DatatypeEnum::AutoCalibrationResult, &decodeNopMetadata<AutoCalibrationResult>},
        {DatatypeEnum::CalibrationQuality, &decodeNopMetadata<CalibrationQuality>},
        {DatatypeEnum::CalibrationMetrics, &decodeNopMetadata<CalibrationMetrics>},
        {DatatypeEnum::CoverageData, &decodeNopMetadata<CoverageData>},
        {DatatypeEnum::MultiDeviceCalibrationControl, &decodeNopMetadata<beta::MultiDeviceCalibrationControl>},
        {DatatypeEnum::MultiDeviceCalibrationResult, &decodeNopMetadata<beta::MultiDeviceCalibrationResult>},
        // Configuration messages; their reader also refuses values the consumer cannot use.
        {DatatypeEnum::GateControl, &decodeConfigMetadata<GateControl>},
        {DatatypeEnum::CameraControl, &decodeConfigMetadata<CameraControl>},
        {DatatypeEnum::SpatialLocationCalculatorConfig, &decodeConfigMetadata<SpatialLocationCalculatorConfig>},
        {DatatypeEnum::EdgeDetectorConfig, &decodeConfigMetadata<EdgeDetectorConfig>},
        {DatatypeEnum::AprilTagConfig, &decodeConfigMetadata<AprilTagConfig>},
        {DatatypeEnum::StereoDepthConfig, &decodeConfigMetadata<StereoDepthConfig>},
        {DatatypeEnum::NeuralDepthConfig, &decodeConfigMetadata<NeuralDepthConfig>},
        {DatatypeEnum::GPUStereoConfig, &decodeConfigMetadata<GPUStereoConfig>},
        {DatatypeEnum::FeatureTrackerConfig, &decodeConfigMetadata<FeatureTrackerConfig>},
        {DatatypeEnum::ThermalConfig, &decodeConfigMetadata<ThermalConfig>},
        {DatatypeEnum::ToFConfig, &decodeConfigMetadata<ToFConfig>},
        {DatatypeEnum::PointCloudConfig, &decodeConfigMetadata<PointCloudConfig>},
        {DatatypeEnum::ImageAlignConfig, &decodeConfigMetadata<ImageAlignConfig>},
        {DatatypeEnum::ImageFiltersConfig, &decodeConfigMetadata<ImageFiltersConfig>},
        {DatatypeEnum::ImageManipConfig, &decodeImageManipConfig},
        {DatatypeEnum::ToFDepthConfidenceFilterConfig, &decodeConfigMetadata<ToFDepthConfidenceFilterConfig>},
        {DatatypeEnum::ObjectTrackerConfig, &decodeConfigMetadata<ObjectTrackerConfig>},
        {DatatypeEnum::SegmentationParserConfig, &decodeConfigMetadata<SegmentationParserConfig>},
        {DatatypeEnum::VppConfig, &decodeConfigMetadata<VppConfig>},
        {DatatypeEnum::AlignConfig, &decodeConfigMetadata<AlignConfig>},
        {DatatypeEnum::DetectionParserConfig, &decodeConfigMetadata<DetectionParserConfig>},
        // Read as sent: the filter node validates it and keeps its previous configuration when it is unusable.
        {DatatypeEnum::ImgDetectionsFilterConfig, &decodeNopMetadata<ImgDetectionsFilterConfig>},
        {DatatypeEnum::ImgFrame, &decodeImgFrameMetadata},
        {DatatypeEnum::EncodedFrame, &decodeNopMetadata<EncodedFrame>},
        {DatatypeEnum::ImgAnnotations, &decodeNopMetadata<ImgAnnotations>},
        {DatatypeEnum::PipelineEvent, &decodeWireMetadata<PipelineEvent, wire::Event>},
        {DatatypeEnum::PipelineState, &decodeWireMetadata<PipelineState, wire::State>},
        {DatatypeEnum::PipelineEventAggregationConfig, &decodeWireMetadata<PipelineEventAggregationConfig, wire::Request>},
        // Beta parser results, then their configurations: read as sent, the parser node validates them.
        {DatatypeEnum::Classifications, &decodeNopMetadata<beta::Classifications>},
        {DatatypeEnum::Keypoints, &decodeNopMetadata<beta::Keypoints>},
        {DatatypeEnum::Clusters, &decodeNopMetadata<beta::Clusters>},
        {DatatypeEnum::Map2D, &decodeNopMetadata<beta::Map2D>},
        {DatatypeEnum::Lines, &decodeNopMetadata<beta::Lines>},
        {DatatypeEnum::Predictions, &decodeNopMetadata<beta::Predictions>},
        {DatatypeEnum::FastSAMParserConfig, &decodeNopMetadata<beta::FastSAMParserConfig>},
        {DatatypeEnum::HRNetParserConfig, &decodeNopMetadata<beta::HRNetParserConfig>},
        {DatatypeEnum::MLSDParserConfig, &decodeNopMetadata<beta::MLSDParserConfig>},
        {DatatypeEnum::MPPalmDetectionParserConfig, &decodeNopMetadata<beta::MPPalmDetectionParserConfig>},
        {DatatypeEnum::PPTextDetectionParserConfig, &decodeNopMetadata<beta::PPTextDetectionParserConfig>},
        {DatatypeEnum::RFDETRParserConfig, &decodeNopMetadata<beta::RFDETRParserConfig>},
        {DatatypeEnum::SCRFDParserConfig, &decodeNopMetadata<beta::SCRFDParserConfig>},
        {DatatypeEnum::SuperAnimalParserConfig, &decodeNopMetadata<beta::SuperAnimalParserConfig>},
        {DatatypeEnum::YuNetParserConfig, &decodeNopMetadata<beta::YuNetParserConfig>},
        {DatatypeEnum::ClassificationSequenceParserConfig, &decodeNopMetadata<beta::ClassificationSequenceParserConfig>},
        {DatatypeEnum::MapOutputParserConfig, &decodeNopMetadata<beta::MapOutputParserConfig>},
        {DatatypeEnum::XFeatMonoParserConfig, &decodeNopMetadata<beta::XFeatMonoParserConfig>},
        {DatatypeEnum::XFeatStereoParserConfig, &decodeNopMetadata<beta::XFeatStereoParserConfig>},
    };
    // Returns a reference to the one static table, so no rows are copied and repeated calls give
    // the same object. The reference outlives the call because the vector has static storage, but
    // it should not be used from code that runs after static objects have been destroyed. It is
    // const, so a caller that wants to add or replace decoders has to do so in a container of its
    // own.
    return rows;
}

}  // namespace zel
