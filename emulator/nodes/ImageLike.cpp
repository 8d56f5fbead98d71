// A frame the emulated device makes from another.
#include "nodes/ImageLike.hpp"

namespace zel {
namespace emulator {

// Builds frames that carry another frame's metadata over new pixels, the same pixels or none;
// sharingPixels() starts from withoutPixels() and then attaches the data.
std::shared_ptr<ImgFrame> imageLike(const ImgFrame& reference, const cv::Mat& pixels, ImgFrame::Type type) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(pixels, type);
    frame->setSequenceNum(reference.getSequenceNum());
    frame->setTimestamp(reference.getTimestamp());
    frame->setTimestampDevice(reference.getTimestampDevice());
    frame->setInstanceNum(reference.getInstanceNum());
    frame->cam = reference.cam;
    frame->sourceFb = reference.sourceFb;
    frame->transformation = reference.transformation;
    return frame;
}

std::shared_ptr<ImgFrame> sharingPixels(const ImgFrame& frame) {
    auto own = withoutPixels(frame);
    // Both frame objects now refer to the same pixels, so a write through one shows in the other.
    own->data = frame.data;
    return own;
}

std::shared_ptr<ImgFrame> withoutPixels(const ImgFrame& frame) {
    auto kept = std::make_shared<ImgFrame>();
    kept->setMetadata(frame);
    return kept;
}

}  // namespace emulator
}  // namespace zel
