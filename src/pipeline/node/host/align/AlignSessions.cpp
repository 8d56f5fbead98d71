// The per-message work of ImageAlign and Align with the state they keep between messages.
#include "pipeline/node/host/align/AlignSessions.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/datatype/TransformableBuffer.hpp"

namespace zel {
namespace align {

namespace {

constexpr std::array<std::uint8_t, 3> ImageBorder{0, 0, 0};
// A mask's border names no detection.
constexpr std::array<std::uint8_t, 3> MaskBorder{255, 255, 255};

ImgTransformation transformationOf(const std::shared_ptr<ADatatype>& message, DatatypeEnum type, spdlog::logger& logger) {
    if(!message) throw std::runtime_error("Message is nullptr, cannot extract transformation");
    if(type == DatatypeEnum::ImgFrame) return std::static_pointer_cast<ImgFrame>(message)->transformation;
    const auto* transformable = dynamic_cast<const Transformable*>(message.get());
    if(transformable != nullptr && transformable->transformation) return *transformable->transformation;
    logger.error("Input message does not have an ImgTransformation set, cannot align it.");
    throw std::runtime_error("Missing ImgTransformation on Align input");
}

bool usesMaps(DatatypeEnum type) {
    return type == DatatypeEnum::ImgFrame || type == DatatypeEnum::SegmentationMask || type == DatatypeEnum::ImgDetections || type == DatatypeEnum::SpatialImgDetections;
}

// What one alignment uses of the session's state.
struct AlignState {
    RectificationMaps& maps;
    DepthShifter& shifter;
    bool& warned;
};

ImgTransformation undistorted(const ImgTransformation& target) {
    ImgTransformation copy = target;
    auto coefficients = copy.getDistortionCoefficients();
    std::fill(coefficients.begin(), coefficients.end(), 0.0f);
    copy.setDistortionCoefficients(coefficients);
    return copy;
}

bool isDistorted(const ImgTransformation& target) {
    for(const float c : target.getDistortionCoefficients()) {
        if(std::fabs(c) != 0.0f) return true;
    }
    return false;
}

void warnOnce(const ImgTransformation& target, AlignState& state, spdlog::logger& logger) {
    if(!isDistorted(target) || state.warned) return;
    logger.warn("The input connected to inputAlignTo is distorted. The aligned image / segmentation mask will still be undistorted, meaning it won't be perfectly aligned.");
    state.warned = true;
}

std::shared_ptr<ImgFrame> alignMask(ImgFrame mask, AlignState& state) {
    return alignFrame(mask, state.maps, true, MaskBorder, Interpolation::AUTO, state.shifter);
}

template <typename Detections>
std::shared_ptr<ADatatype> alignDetections(const Detections& message, const ImgTransformation& target, AlignState& state, spdlog::logger& logger) {
    const bool withMask = !message.getData().empty();
    auto result = std::make_shared<Detections>(message.transformTo(withMask ? undistorted(target) : target));
    if(withMask) {
        warnOnce(target, state, logger);
        auto frame = message.getSegmentationMask();
        if(frame) {
            auto aligned = alignMask(*frame, state);
            result->setSegmentationMask(*aligned);
        }
    }
    return result;
}

std::shared_ptr<ADatatype> alignMessage(const std::shared_ptr<ADatatype>& message,
                                        DatatypeEnum type,
                                        const ImgTransformation& target,
                                        AlignState& state,
                                        spdlog::logger& logger,
                                        Interpolation interpolation) {
    switch(type) {
        case DatatypeEnum::ImgFrame: {
            warnOnce(target, state, logger);
            auto aligned = alignFrame(*std::static_pointer_cast<ImgFrame>(message), state.maps, false, ImageBorder, interpolation, state.shifter);
            const auto clean = undistorted(target);
            const auto source = clean.getSourceSize();
            aligned->sourceFb.width = static_cast<std::uint32_t>(source.first);
            aligned->sourceFb.height = static_cast<std::uint32_t>(source.second);
            aligned->transformation = clean;
            return aligned;
        }
        case DatatypeEnum::SegmentationMask: {
            warnOnce(target, state, logger);
            const auto& mask = *std::static_pointer_cast<SegmentationMask>(message);
            auto aligned = alignMask(mask.getFrame(), state);
            auto result = std::make_shared<SegmentationMask>();
            result->setMask(*aligned);
            result->setTimestamp(mask.getTimestamp());
            result->setTimestampDevice(mask.getTimestampDevice());
            result->setSequenceNum(mask.getSequenceNum());
            result->setTransformation(undistorted(target));
            result->setLabels(mask.getLabels());
            return result;
        }
        case DatatypeEnum::ImgDetections:
            return alignDetections(*std::static_pointer_cast<ImgDetections>(message), target, state, logger);
        case DatatypeEnum::SpatialImgDetections:
            return alignDetections(*std::static_pointer_cast<SpatialImgDetections>(message), target, state, logger);
        case DatatypeEnum::AprilTags:
            return std::make_shared<AprilTags>(std::static_pointer_cast<AprilTags>(message)->transformTo(target));
        case DatatypeEnum::Tracklets:
            return std::make_shared<Tracklets>(std::static_pointer_cast<Tracklets>(message)->transformTo(target));
        case DatatypeEnum::TransformableBuffer:
            if(const auto* buffer = dynamic_cast<const TransformableBuffer*>(message.get())) return buffer->transformTo(target);
            break;
        default:
            break;
    }
    throw std::runtime_error("Unsupported datatype for alignment: " + std::to_string(static_cast<int>(type)));
}

}  // namespace

namespace {

bool imageAlignSupports(ImgFrame::Type type) {
    return type == ImgFrame::Type::YUV420p || type == ImgFrame::Type::NV12 || type == ImgFrame::Type::GRAY8 || type == ImgFrame::Type::RAW8
           || type == ImgFrame::Type::RAW16;
}

}  // namespace

std::shared_ptr<ImgFrame> ImageAlignSession::process(
    ImgFrame& frame, const ImgFrame& target, std::uint16_t staticDepthPlane, int alignWidth, int alignHeight, spdlog::logger& logger) {
    const auto geometry = std::make_tuple(frame.getWidth(), frame.getHeight(), target.getWidth(), target.getHeight(), frame.getType());
    if(!recorded_ || geometry != geometry_ || !frame.transformation.isEqualTransformation(lastInput_) || !target.transformation.isEqualTransformation(lastTarget_)) {
        maps_.invalidate();
        if(isDistorted(target.transformation)) {
            logger.warn("The input connected to inputAlignTo is distorted. The aligned image will still be undistorted, meaning it won't be perfectly aligned.");
        }
        outputWidth_ = alignWidth;
        outputHeight_ = alignHeight;
        if(outputWidth_ == 0 || outputHeight_ == 0) {
            outputWidth_ = static_cast<int>(target.getWidth());
            outputHeight_ = static_cast<int>(target.getHeight());
        } else if(outputWidth_ < 0 || outputHeight_ < 0) {
            recorded_ = false;
            throw std::runtime_error(fmt::format(
                "ImageAlign output size {}x{} is not usable: give both sides in pixels, or 0 for the size of the frames on inputAlignTo", alignWidth, alignHeight));
        }
        output_ = target.transformation;
        const auto size = output_.getSize();
        if(size.first != static_cast<std::size_t>(outputWidth_) || size.second != static_cast<std::size_t>(outputHeight_)) {
            output_.addScale(static_cast<float>(outputWidth_) / static_cast<float>(size.first), static_cast<float>(outputHeight_) / static_cast<float>(size.second));
            output_.setSize(static_cast<std::size_t>(outputWidth_), static_cast<std::size_t>(outputHeight_));
        }
        geometry_ = geometry;
        lastInput_ = frame.transformation;
        lastTarget_ = target.transformation;
        recorded_ = true;
    }
    if(frame.instanceNum == target.instanceNum) {
        logger.error("Cannot align image to itself (camera socket {}), possible misconfiguration, skipping frame!", frame.instanceNum);
        return nullptr;
    }
    if(!imageAlignSupports(frame.getType())) {
        logger.error("Frame type '{}' is not supported in ImageAlign.", static_cast<int>(frame.getType()));
        return nullptr;
    }
    if(!maps_.valid()) {
        try {
            maps_.build(frame.transformation, output_, frame.getType(), static_cast<int>(frame.getWidth()), static_cast<int>(frame.getHeight()), &logger);
        } catch(const std::exception& e) {
            throw std::runtime_error(e.what());
        }
        ++rebuilds_;
    }
    maps_.setStaticDepthPlane(staticDepthPlane);

    const auto payload = maps_.warpWritesEveryByte(frame.getType()) ? AlignedPayload::Overwritten : AlignedPayload::Zeroed;
    auto aligned = createAlignedFrame(frame, outputWidth_, outputHeight_, payload);
    aligned->sourceFb = target.sourceFb;
    aligned->instanceNum = target.instanceNum;
    maps_.warp(frame, *aligned, shifter_);
    aligned->transformation = undistorted(output_);
    return aligned;
}

DatatypeEnum AlignSession::checkInput(const std::shared_ptr<ADatatype>& message) {
    if(!message) throw std::runtime_error("Message is nullptr, cannot align");
    const auto type = message->getDatatype();
    if(type == DatatypeEnum::PointCloudData) {
        throw std::runtime_error("PointCloudData should be aligned before PointCloud node creates the message. Align node does not support PointCloudData alignment.");
    }
    if(type == DatatypeEnum::ImgFrame || type == DatatypeEnum::TransformableBuffer || isDatatypeSubclassOf(DatatypeEnum::TransformableBuffer, type)) return type;
    throw std::runtime_error("Unsupported datatype on Align input");
}

std::shared_ptr<ADatatype> AlignSession::process(const std::shared_ptr<ADatatype>& message,
                                                 const std::shared_ptr<ADatatype>& alignTo,
                                                 std::uint16_t staticDepthPlane,
                                                 Interpolation interpolation,
                                                 spdlog::logger& logger) {
    ImgTransformation target = cachedTarget_;
    if(alignTo) target = transformationOf(alignTo, checkInput(alignTo), logger);
    const auto type = checkInput(message);
    const auto inputTransformation = transformationOf(message, type, logger);
    if(usesMaps(type)) {
        const bool changed = !first_ && (!cachedTarget_.isEqualTransformation(target) || !cachedInput_.isEqualTransformation(inputTransformation));
        if(!mapsBuilt_ || changed) {
            if(mapsBuilt_) logger.info("Input or alignTo transformation changed, updating rectification maps.");
            maps_ = prepareRectificationMaps(inputTransformation, target, &logger);
            warned_ = false;
        }
        applyStaticDepthPlane(maps_, staticDepthPlane);
        mapsBuilt_ = true;
    }
    cachedTarget_ = target;
    cachedInput_ = inputTransformation;
    first_ = false;
    AlignState state{maps_, shifter_, warned_};
    return alignMessage(message, type, cachedTarget_, state, logger, interpolation);
}

}  // namespace align
}  // namespace zel
