// Equality, value check and JSON form of a requested camera image output.
#include "zelvio/properties/ImgFrameCapability.hpp"

#include <variant>

namespace zel {

namespace {

// Compares a requested image output, checks that its ranges can be read and writes it as JSON. The
// check is separate from the encoding, so a caller can run checkValues over several requests and
// have a bad one throw before any output is produced.
template <typename T>
void checkRange(const CapabilityRange<T>& range) {
    // Visiting a valueless variant throws std::bad_variant_access with the library's own text.
    if(range.value) std::visit([](const auto&) {}, *range.value);
}

}  // namespace

bool ImgFrameCapability::operator==(const ImgFrameCapability& other) const {
    return size == other.size && fps == other.fps && type == other.type && resizeMode == other.resizeMode
           && enableUndistortion == other.enableUndistortion && alphaScaling == other.alphaScaling && ispOutput == other.ispOutput;
}

// Only size and fps are held as CapabilityRange; a range with no value passes.
void ImgFrameCapability::checkValues() const {
    checkRange(size);
    checkRange(fps);
}

void to_json(nlohmann::json& j, const ImgFrameCapability& capability) {
    j = nlohmann::json::object();
    j["size"] = capability.size;
    j["fps"] = capability.fps;
    // An unset optional is written as null instead of being left out, so the object has the same
    // keys for every request.
    if(capability.type)
        j["type"] = static_cast<std::int32_t>(*capability.type);
    else
        j["type"] = nullptr;
    j["resizeMode"] = static_cast<std::int32_t>(capability.resizeMode);
    if(capability.enableUndistortion)
        j["enableUndistortion"] = *capability.enableUndistortion;
    else
        j["enableUndistortion"] = nullptr;
    if(capability.alphaScaling)
        j["alphaScaling"] = *capability.alphaScaling;
    else
        j["alphaScaling"] = nullptr;
    j["ispOutput"] = capability.ispOutput;
}

}  // namespace zel
