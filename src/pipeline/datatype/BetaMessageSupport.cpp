// What the beta result messages share.
#include "pipeline/datatype/BetaMessageSupport.hpp"

namespace zel {
namespace beta {
namespace detail {

// Checks and wraps data for the beta messages; the returned transformation is a reference into the
// message and must not outlive it.
const ImgTransformation& requireTransformation(const Transformable& message, const char* missing) {
    if(!message.transformation) throw std::runtime_error(missing);
    return *message.transformation;
}

// The source's device and system timestamps are not carried over.
std::shared_ptr<ImgAnnotations> annotationsOf(const Buffer& source, ImgAnnotation annotation) {
    auto result = std::make_shared<ImgAnnotations>();
    result->annotations.push_back(std::move(annotation));
    result->setTimestamp(source.getTimestamp());
    result->setSequenceNum(source.getSequenceNum());
    return result;
}

}  // namespace detail
}  // namespace beta
}  // namespace zel
