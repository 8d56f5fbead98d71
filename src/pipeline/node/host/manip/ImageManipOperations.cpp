// The image manipulation engine: rebuild on change, then colour conversion, warp, colour map and
// output conversion over the engine's buffers.
#include "pipeline/node/host/manip/ImageManipOperations.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/async_logger.h>

#include "zelvio/pipeline/datatype/OuterRect.hpp"
#include "zelvio/utility/JsonDisplay.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace impl {
namespace {

using Type = ImgFrame::Type;

// Turns a configuration and a frame's layout into a chain of image steps and runs it over raw
// bytes. build compares both with what the chain was last made for, calls rebuild on a difference,
// refreshes the undistortion and answers the output size; apply then picks its steps from the bits
// in mode_. A warp works in the input's type, the colour map follows it and the output conversion
// comes last, with two scratch buffers carrying the image between steps. build must come before
// apply, setOutputMetadata and the size queries, which read the specs, matrix and sizes it leaves.
bool isGrey(Type type) {
    return type == Type::GRAY8 || type == Type::RAW8;
}

// Row-major order, the form in which buildUndistort receives both camera matrices.
std::array<float, 9> flatten(const ManipMatrix& m) {
    return {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
}

// One past the last byte a plane touches. The last row counts only its own bytes, not a full
// stride, so a frame without trailing padding still passes: 3 rows of 100 bytes at stride 128 end
// at 2 * 128 + 100 = 356. A plane without rows or bytes ends at its offset, which also keeps rows
// - 1 from wrapping.
std::uint64_t planeEnd(std::uint64_t offset, std::uint64_t stride, std::uint64_t rows, std::uint64_t rowBytes) {
    if(rows == 0 || rowBytes == 0) return offset;
    return offset + (rows - 1) * stride + std::max(rowBytes, std::uint64_t{0});
}

}  // namespace

// The furthest plane end counts, so planes may lie in any order. A 1920x1080 NV12 frame with both
// strides 1920 and its second plane at 2073600 reaches 2073600 + 539 * 1920 + 1920 = 3110400. A
// type without a case gives 0, which leaves the decision to the other size test in apply.
std::uint64_t requiredFrameBytes(ImgFrame::Type type, const FrameSpecs& s) {
    // Widened before use, so products such as 3 * w are computed in 64 bits.
    const std::uint64_t w = s.width, h = s.height;
    switch(type) {
        case Type::YUV420p:
            return std::max({planeEnd(s.p1Offset, s.p1Stride, h, w), planeEnd(s.p2Offset, s.p2Stride, h / 2, w / 2), planeEnd(s.p3Offset, s.p3Stride, h / 2, w / 2)});
        case Type::NV12:
            // U and V share a row here, so it holds 2 * (w / 2) bytes: 640 for a width of 641.
            return std::max(planeEnd(s.p1Offset, s.p1Stride, h, w), planeEnd(s.p2Offset, s.p2Stride, h / 2, 2 * (w / 2)));
        case Type::RGB888p:
        case Type::BGR888p:
            return std::max({planeEnd(s.p1Offset, s.p1Stride, h, w), planeEnd(s.p2Offset, s.p2Stride, h, w), planeEnd(s.p3Offset, s.p3Stride, h, w)});
        case Type::RGB888i:
        case Type::BGR888i:
            return planeEnd(s.p1Offset, s.p1Stride, h, 3 * w);
        case Type::RAW16:
            return planeEnd(s.p1Offset, s.p1Stride, h, 2 * w);
        case Type::RAW8:
        case Type::GRAY8:
            return planeEnd(s.p1Offset, s.p1Stride, h, w);
        default:
            return 0;
    }
}

// The logger is copied rather than moved because four members take it. It may be null: the warning
// and the trace in rebuild test it first.
template <typename M, typename C, typename W>
ImageManipOperations<M, C, W>::ImageManipOperations(ImageManipProperties properties, std::shared_ptr<spdlog::async_logger> logger)
    : properties_(std::move(properties)), logger_(logger), inputConversion_(logger), warp_(logger), outputConversion_(logger) {}

// Call it for each frame before apply. An unchanged configuration and layout skip rebuild and keep
// the matrix and buffers, but the undistortion is refreshed each time.
template <typename M, typename C, typename W>
std::uint64_t ImageManipOperations<M, C, W>::build(const ImageManipConfig& config, const ImgFrame& frame) {
    const FrameSpecs newSrc = getSrcFrameSpecs(frame.fb);
    const Type inputType = frame.fb.type;
    Type outputType = config.outputFrameType;
    const nlohmann::json configJson = config.base;
    // The text covers config.base alone, which is why the output type is compared separately
    // below.
    const std::string configText = utility::jsonDisplay(configJson, 0, 4);
    // With no output type asked for, a colour-mapped grey frame becomes RGB888i, the type the
    // colour map writes; other frames keep their own type.
    if(outputType == Type::NONE) outputType = config.base.colormap != Colormap::NONE && isGrey(inputType) ? Type::RGB888i : inputType;
    // A new row stride or plane offset rebuilds too: a chain kept for the old layout would read the
    // new frame's rows at the old positions.
    const bool sameLayout = newSrc.p1Offset == srcSpecs_.p1Offset && newSrc.p2Offset == srcSpecs_.p2Offset && newSrc.p3Offset == srcSpecs_.p3Offset
                            && newSrc.p1Stride == srcSpecs_.p1Stride && newSrc.p2Stride == srcSpecs_.p2Stride && newSrc.p3Stride == srcSpecs_.p3Stride;
    const bool changed = configText != previousConfig_ || outputType != outputFrameType_ || newSrc.width != srcSpecs_.width || newSrc.height != srcSpecs_.height
                         || inputType != inputFrameType_ || !sameLayout;
    if(changed) {
        try {
            rebuild(config, newSrc, inputType, outputType, configText);
        } catch(...) {
            // A refused chain is never kept half-built: the next frame with the same settings
            // rebuilds and is refused in the same words, instead of running what was left.
            previousConfig_.clear();
            throw;
        }
    }

    const auto& transformation = frame.transformation;
    // Camera matrix and distortion come with the frame, not the configuration, so they can change
    // without a rebuild.
    const ManipMatrix k = transformation.getIntrinsicMatrix();
    // Camera matrix of the output picture: matrix_ acts after the projection. A matrix_ that
    // halves both axes turns a focal length of 800 into 400 and a centre of 640 into 320.
    const ManipMatrix kNew = matrix::matMul(matrix_, k);
    warp_.buildUndistort(config.base.undistort,
                         flatten(k),
                         flatten(kNew),
                         transformation.getDistortionCoefficients(),
                         std::nullopt,
                         inputType,
                         frame.fb.width,
                         frame.fb.height,
                         base_.outputWidth,
                         base_.outputHeight);
    return getOutputSize();
}

// Decides the steps, then prepares just those. The order matters: the type check comes before any
// stage is built, and the warp branch settles the output size that the conversion and the buffers
// below depend on.
template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::rebuild(const ImageManipConfig& config, const FrameSpecs& srcSpecs, Type inputType, Type outputType, const std::string& configText) {
    // Stored first; when a later line throws, build clears it again.
    previousConfig_ = configText;
    outputOps_.clear();
    srcCorners_.clear();
    // Cleared before the first check that can throw, so the bits of the former chain do not
    // survive a refused one.
    mode_ = 0;
    if(srcSpecs.width <= 1 || srcSpecs.height <= 1) throw std::runtime_error("Input image is one dimensional");
    const auto& b = config.base;
    // With a colour map the last conversion starts from its RGB, not from the grey input, so that
    // is the pair to test.
    checkConversion(isGrey(inputType) && b.colormap != Colormap::NONE ? Type::RGB888i : inputType, outputType);
    // An output side of 0 means not set, and one equal to the source needs no work. A fitting mode
    // or centring alone does not ask for a warp: with the window equal to the source both would
    // leave the image in place.
    if(!b.operations.empty() || (b.outputWidth != 0 && b.outputWidth != srcSpecs.width) || (b.outputHeight != 0 && b.outputHeight != srcSpecs.height) || b.undistort) {
        mode_ |= kWarp;
    }
    if(b.colormap != Colormap::NONE && isGrey(inputType)) mode_ |= kColormap;
    // Compares with the input type even when a colour map runs. Grey to RGB888i with a map but no
    // warp gives mode_ 3, yet no output conversion is built, since the map already writes that
    // type.
    if(outputType != inputType) mode_ |= kConvert;
    // A copy, because the colour map and the output size are overwritten below while the caller's
    // configuration stays as it was.
    base_ = b;
    outputFrameType_ = outputType;
    srcSpecs_ = srcSpecs;
    inputFrameType_ = inputType;
    if(!isGrey(inputType) && base_.colormap != Colormap::NONE) {
        // Logged on a rebuild only, so a steady stream of frames does not repeat it.
        if(logger_) logger_->warn("ImageManip | Colormap can only be applied to single channel images, ignoring colormap");
        base_.colormap = Colormap::NONE;
    }
    // Reset before the early return, so an empty chain reports the identity instead of the last
    // chain's matrix.
    matrix_ = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    matrixInv_ = matrix_;
    if(mode_ == 0) return;
    // A conversion on its own reads the source layout directly and needs no scratch buffer.
    if(mode_ == kConvert) {
        inputConversion_.build(srcSpecs_, getCcDstFrameSpecs(srcSpecs_, inputType, outputType), inputType, outputType);
    }
    if(mode_ & kWarp) {
        // Also writes the resolved width and height back into base_, so it must run before the
        // layouts below are made from them.
        auto [m, corners, quads] = getFullTransform(base_, srcSpecs_.width, srcSpecs_.height, inputType, outputType, outputOps_);
        matrix_ = m;
        matrixInv_ = matrix::getMatrixInverse(matrix_);
        srcCorners_ = std::move(quads);
        if(logger_) traceTransform(corners);
        // The warp's destination keeps the input type; a change of type is left to the step after
        // it.
        warp_.build(srcSpecs_, getDstFrameSpecs(base_.outputWidth, base_.outputHeight, inputType), inputType, matrix_, srcCorners_);
        warp_.setBackgroundColor(base_.backgroundR, base_.backgroundG, base_.backgroundB);
    } else {
        // Without a warp the picture keeps its size, and the later steps and size queries read
        // that size from base_.
        base_.outputWidth = srcSpecs_.width;
        base_.outputHeight = srcSpecs_.height;
    }
    const std::uint32_t w = base_.outputWidth, h = base_.outputHeight;
    // The output conversion starts from what the step before it leaves: the colour-mapped image
    // (interleaved RGB) or the warped one (the input type).
    if((mode_ & kColormap) && outputType != Type::RGB888i) {
        outputConversion_.build(getDstFrameSpecs(w, h, Type::RGB888i), getDstFrameSpecs(w, h, outputType), Type::RGB888i, outputType);
    } else if((mode_ & kWarp) && !(mode_ & kColormap) && outputType != inputType) {
        outputConversion_.build(getDstFrameSpecs(w, h, inputType), getDstFrameSpecs(w, h, outputType), inputType, outputType);
    }
    ensureBuffer(warpBuffer_, getAlignedOutputFrameSize(inputType, w, h));
    // The colour map triples the bytes per pixel, so this buffer is sized for RGB888i when a map
    // runs, and for the warped input type otherwise.
    const Type intermediateType = isGrey(inputType) && base_.colormap != Colormap::NONE ? Type::RGB888i : inputType;
    ensureBuffer(intermediateBuffer_, getAlignedOutputFrameSize(intermediateType, w, h));
}

// The conversion that ends the chain (from the input, or from the colour map's RGB) must make a
// picture: the stage's fallback for a pair it lacks would send the source's bytes under the output
// type. Types the engine does not take at all are refused by the layouts, in their own words.
template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::checkConversion(Type from, Type to) const {
    if(from == to || !isTypeSupported(from) || !isTypeSupported(to) || isColorConversionSupported(from, to)) return;
    throw std::runtime_error(fmt::format("Convert color from {} to {} not supported or failed.", static_cast<int>(from), static_cast<int>(to)));
}

// Replaces the buffer only when it is missing or too small, so a smaller output later reuses the
// larger one. The old contents are dropped, which is fine for scratch space that a step fills
// before the next one reads it.
template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::ensureBuffer(std::shared_ptr<M>& buffer, std::uint64_t size) {
    if(!buffer || buffer->getOffsetData().size() < size) buffer = std::make_shared<M>(size);
}

template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::traceTransform(const Quad& corners) const {
    // The transformed image's corners (top row, then bottom row) and both matrices, for diagnosis.
    logger_->trace("Image corners: ");
    logger_->trace("|{} {}|{} {}|", corners[0][0], corners[0][1], corners[1][0], corners[1][1]);
    logger_->trace("-------------");
    // Corners run around the rectangle, so the bottom row prints index 3 before 2 to put left
    // below left.
    logger_->trace("|{} {}|{} {}|", corners[3][0], corners[3][1], corners[2][0], corners[2][1]);
    const auto row = [](const std::array<float, 3>& r) { return fmt::format("|{} {} {}|", r[0], r[1], r[2]); };
    logger_->trace("Transformation matrix: ");
    for(int i = 0; i < 3; ++i) {
        if(i > 0) logger_->trace("-------------");
        logger_->trace(row(matrix_[static_cast<std::size_t>(i)]));
    }
    logger_->trace("Transformation matrix inverse: ");
    for(int i = 0; i < 3; ++i) {
        if(i > 0) logger_->trace("-------------");
        logger_->trace(row(matrixInv_[static_cast<std::size_t>(i)]));
    }
}

// Each branch must end with the picture in dst. The scratch buffers are members, so calls on one
// engine share them and must not overlap.
template <typename M, typename C, typename W>
bool ImageManipOperations<M, C, W>::apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) {
    const std::uint64_t available = src->getOffsetData().size();
    // Tests the source against the layout the chain was built for, by the layout's frame size and
    // by the last byte its offsets and strides reach. A shorter frame is refused before a stage
    // reads from it.
    if(available < getFrameSize(inputFrameType_, srcSpecs_) || available < requiredFrameBytes(inputFrameType_, srcSpecs_)) {
        throw std::runtime_error("ImageManip not built for the source image specs. Consider rebuilding with the new configuration.");
    }
    if(mode_ == 0) {
        const auto in = src->getOffsetData();
        auto out = dst->getOffsetData();
        // Copies no more than the smaller side holds, and skips memcpy for 0 bytes, where the
        // pointers might be null.
        const std::size_t n = std::min(in.size(), out.size());
        if(n > 0) std::memcpy(out.data(), in.data(), n);
        return true;
    }
    if(mode_ == kConvert) {
        inputConversion_.apply(src, dst);
        return true;
    }
    const bool colormap = (mode_ & kColormap) != 0;
    if(mode_ & kWarp) {
        // The warp writes straight to dst when it is the last step. Before a colour map it writes
        // to warpBuffer_, because intermediateBuffer_ may be the map's own destination; before a
        // conversion it writes to intermediateBuffer_.
        std::shared_ptr<OffsetMemory> target = colormap ? warpBuffer_ : inputFrameType_ == outputFrameType_ ? dst : intermediateBuffer_;
        warp_.apply(src, target);
    }
    if(colormap) {
        applyColormap((mode_ & kWarp) ? warpBuffer_ : src, outputFrameType_ == Type::RGB888i ? dst : intermediateBuffer_);
        // The conversion reads the RGB that the map has just left in intermediateBuffer_.
        if(outputFrameType_ != Type::RGB888i) outputConversion_.apply(intermediateBuffer_, dst);
    } else if(inputFrameType_ != outputFrameType_) {
        // Reached only with a warp in the chain, since a lone conversion returned above, so
        // intermediateBuffer_ holds this frame.
        outputConversion_.apply(intermediateBuffer_, dst);
    }
    return true;
}

// Maps one grey byte per pixel to three colour bytes, in rows without padding. Throws rather than
// let OpenCV run past either buffer.
template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::applyColormap(const std::shared_ptr<OffsetMemory>& src, const std::shared_ptr<OffsetMemory>& dst) {
    const int w = static_cast<int>(base_.outputWidth), h = static_cast<int>(base_.outputHeight);
    // Warped rows are spaced at the width rounded up to 128, such as 384 for a width of 300; an
    // unwarped source keeps the stride it came with.
    const std::size_t inStride = (mode_ & kWarp) ? static_cast<std::size_t>(alignUp(base_.outputWidth, 128)) : srcSpecs_.p1Stride;
    auto in = src->getOffsetData();
    auto out = dst->getOffsetData();
    const std::size_t outStride = 3 * static_cast<std::size_t>(w);
    // The last input row needs only w bytes, while the output needs h full rows. The sign test
    // comes first, so h - 1 is not computed for an empty picture.
    if(w <= 0 || h <= 0 || static_cast<std::uint64_t>(h - 1) * inStride + static_cast<std::uint64_t>(w) > in.size()
       || static_cast<std::uint64_t>(h) * outStride > out.size()) {
        throw std::runtime_error("ImageManip: the colour map does not fit its buffers");
    }
    // Both headers wrap the spans without copying.
    const cv::Mat grey(h, w, CV_8UC1, in.data(), inStride);
    cv::Mat colour(h, w, CV_8UC3, out.data(), outStride);
    // Colormap values other than the two turbo ones use the jet map.
    const int map = base_.colormap == Colormap::TURBO || base_.colormap == Colormap::STEREO_TURBO ? cv::COLORMAP_TURBO : cv::COLORMAP_JET;
    // OpenCV's colour maps come out blue first; the output holds red first.
    cv::Mat mapped;
    cv::applyColorMap(grey, mapped, map);
    // colour already has the size and type of the result, so OpenCV keeps its memory and the
    // pixels land in dst.
    cv::cvtColor(mapped, colour, cv::COLOR_BGR2RGB);
}

// Describes the frame that apply writes, so it must see the same build. An empty chain copies the
// bytes as they are and therefore keeps the source layout; it adds no crops, and its matrix is the
// identity.
template <typename M, typename C, typename W>
void ImageManipOperations<M, C, W>::setOutputMetadata(const ImgFrame& input, ImgFrame& output) const {
    const FrameSpecs layout = mode_ == 0 ? srcSpecs_ : getDstFrameSpecs(base_.outputWidth, base_.outputHeight, outputFrameType_);
    output.setBufferMetadataFrom(&input);
    output.sourceFb = input.sourceFb;
    output.cam = input.cam;
    output.category = input.category;
    output.instanceNum = input.instanceNum;
    output.transformation = input.transformation;
    output.fb.width = layout.width;
    output.fb.height = layout.height;
    output.fb.stride = layout.p1Stride;
    output.fb.p1Offset = layout.p1Offset;
    output.fb.p2Offset = layout.p2Offset;
    output.fb.p3Offset = layout.p3Offset;
    output.setType(outputFrameType_);
    auto& transformation = output.transformation;
    // The warp has already removed the lens distortion, so keeping the coefficients would describe
    // it a second time.
    if(warp_.isUndistortEnabled()) transformation.setDistortionCoefficients({});
    transformation.addSrcCrops(getSrcCrops());
    transformation.addTransformation(matrix_);
    transformation.setSize(layout.width, layout.height);
}

// Bytes of one output plane, padding included. The plane index matters only for NV12 and YUV420p;
// an index they lack, such as 2 for NV12, leaves 0 and throws.
template <typename M, typename C, typename W>
std::uint64_t ImageManipOperations<M, C, W>::getOutputPlaneSize(std::uint8_t plane) const {
    if(mode_ == 0) return 0;
    const std::uint64_t h = base_.outputHeight;
    const Type t = outputFrameType_;
    if(!isTypeSupported(t)) throw std::runtime_error("Output frame type not supported");
    const FrameSpecs l = getDstFrameSpecs(base_.outputWidth, base_.outputHeight, t);
    std::uint64_t size = 0;
    switch(t) {
        case Type::RGB888p:
        case Type::BGR888p:
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::RAW16:
            size = static_cast<std::uint64_t>(l.p1Stride) * h;
            break;
        case Type::RAW8:
        case Type::GRAY8:
            // Rows are padded to a multiple of 32: 1080 rows count as 1088.
            size = static_cast<std::uint64_t>(l.p1Stride) * alignUp(h, 32);
            break;
        case Type::NV12:
        case Type::YUV420p:
            if(plane == 0) {
                size = static_cast<std::uint64_t>(l.p1Stride) * alignUp(h, 32);
            } else if(plane == 1) {
                // Half the rows, padded to 16, then the whole plane to 4096. With 1080 rows and a
                // stride of 960 that is 544 * 960 = 522240, rounded up to 524288.
                size = alignUp(alignUp(h / 2, 16) * l.p2Stride, 4096);
            } else if(plane == 2 && t == Type::YUV420p) {
                size = alignUp(alignUp(h / 2, 16) * l.p3Stride, 4096);
            }
            break;
        default:
            break;
    }
    if(size == 0) throw std::runtime_error("Output size is 0 for plane " + std::to_string(plane));
    return size;
}

// Returns 0 for an empty chain alone; a size that cannot be worked out throws, so a caller can
// tell the two apart.
template <typename M, typename C, typename W>
std::uint64_t ImageManipOperations<M, C, W>::getOutputSize() const {
    if(mode_ == 0) return 0;
    std::uint64_t size = 0;
    switch(outputFrameType_) {
        case Type::YUV420p:
            size = getOutputPlaneSize(0) + getOutputPlaneSize(1) + getOutputPlaneSize(2);
            break;
        case Type::NV12:
            size = getOutputPlaneSize(0) + getOutputPlaneSize(1);
            break;
        case Type::RGB888p:
        case Type::BGR888p:
            // Three planes of equal size, so the first stands for all.
            size = 3 * getOutputPlaneSize(0);
            break;
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::RAW16:
        case Type::RAW8:
        case Type::GRAY8:
            size = getOutputPlaneSize(0);
            break;
        default:
            if(static_cast<int>(outputFrameType_) >= 0 && outputFrameType_ <= Type::NONE) throw std::runtime_error("Output frame type not supported");
            break;
    }
    if(size == 0) throw std::runtime_error("Output size is 0");
    return size;
}

// Keeps the order of srcCorners_, whose last entry after a warp is the whole output window mapped
// back to the source.
template <typename M, typename C, typename W>
std::vector<RotatedRect> ImageManipOperations<M, C, W>::getSrcCrops() const {
    std::vector<RotatedRect> crops;
    crops.reserve(srcCorners_.size());
    for(const auto& quad : srcCorners_) crops.push_back(getOuterRotatedRect(std::vector<std::array<float, 2>>(quad.begin(), quad.end())));
    return crops;
}

// The member bodies live in this source file, so the engine's one set of stage types is
// instantiated here for other files to link against.
template class ImageManipOperations<_ImageManipMemory, ColorChangeH, WarpH>;

}  // namespace impl
}  // namespace zel
