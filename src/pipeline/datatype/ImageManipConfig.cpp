// Image manipulation configuration: builders, the link form, the JSON form and the operations' text.
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"

#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zel {
namespace {

// Single-precision degrees to radians: the constant and the division stay in float.
constexpr float kPi = 3.1415927f;

// Lets both addRotateDeg() overloads take degrees while Rotate stores radians: 90 degrees becomes
// about 1.5708.
float radians(float degrees) {
    return degrees * kPi / 180.0f;
}

// A text stream in the locale the process environment names (the classic one when that name is
// unusable), floats in the default six-digit general notation.
std::ostringstream textStream() {
    std::ostringstream out;
    try {
        // The environment's locale may change the decimal mark and digit grouping, so 0.5 can
        // appear as 0,5 in the operations' text. Nothing should parse these strings as if their
        // format were fixed.
        out.imbue(std::locale(""));
    } catch(const std::runtime_error&) {
        out.imbue(std::locale::classic());
    }
    return out;
}

// Throws std::invalid_argument with the caller's text at the first point that has an infinite or
// NaN coordinate.
void checkFinite(const std::array<Point2f, 4>& points, const char* message) {
    for(const auto& p : points) {
        // The limit is the largest finite float. The comparisons are negated because NaN fails
        // every ordered comparison: NaN <= limit is false, so the negation catches it together
        // with both infinities.
        if(!(std::fabs(p.x) <= 3.4028235e38f) || !(std::fabs(p.y) <= 3.4028235e38f)) throw std::invalid_argument(message);
    }
}

// Collinear within float resolution of the largest offset in the triple.
bool collinear(const Point2f& p1, const Point2f& p2, const Point2f& p3) {
    // Widening to double before subtracting keeps the arithmetic below from overflowing. Finite
    // floats reach about 3.4e38, and the product of two such values fits in a double but not in a
    // float.
    const double ux = static_cast<double>(p2.x) - p1.x, uy = static_cast<double>(p2.y) - p1.y;
    const double vx = static_cast<double>(p3.x) - p1.x, vy = static_cast<double>(p3.y) - p1.y;
    // The floor of 1.0 turns the tolerance into an absolute one for small triples. Normalized
    // points that lie very close together therefore count as collinear: (0,0), (0.0003,0),
    // (0,0.0003) give a cross product of 9e-8, below the limit of about 1.2e-7.
    const double m = std::max({1.0, std::fabs(ux), std::fabs(uy), std::fabs(vx), std::fabs(vy)});
    // The cross product is twice the triangle's area and grows with the square of the offsets,
    // hence m * m. For (0,0), (100,0), (0,100) it is 10000 against a limit of about 0.0012, so the
    // points are not collinear. Two equal points in a triple give 0 and count as collinear.
    return std::fabs(ux * vy - uy * vx) <= m * m * 1.1920928955078125e-7;
}

// Covers the four triples that four points can form. A perspective mapping is fixed by four point
// pairs only if no three points on either side lie on a line, and this test also rejects repeated
// points.
void checkNoThreeCollinear(const std::array<Point2f, 4>& p, const char* message) {
    if(collinear(p[0], p[1], p[2]) || collinear(p[0], p[1], p[3]) || collinear(p[0], p[2], p[3]) || collinear(p[1], p[2], p[3])) {
        throw std::invalid_argument(message);
    }
}

nlohmann::json pointJson(const Point2f& p) {
    return nlohmann::json{{"x", p.x}, {"y", p.y}, {"normalized", p.normalized}, {"hasNormalized", p.hasNormalized}};
}

// The opValueJson() overloads are chosen by the visitor in to_json() for ManipOp, according to the
// active alternative. A new operation type needs an overload here as well.
nlohmann::json opValueJson(const Translate& op) {
    return {{"offsetX", op.offsetX}, {"offsetY", op.offsetY}, {"normalized", op.normalized}};
}
nlohmann::json opValueJson(const Rotate& op) {
    return {{"angle", op.angle}, {"center", op.center}, {"offsetX", op.offsetX}, {"offsetY", op.offsetY}, {"normalized", op.normalized}};
}
nlohmann::json opValueJson(const Resize& op) {
    // Enums go out as their numeric values, so renumbering the modes would change the meaning of
    // JSON already written.
    return {{"width", op.width}, {"height", op.height}, {"normalized", op.normalized}, {"mode", static_cast<std::uint32_t>(op.mode)}};
}
nlohmann::json opValueJson(const Flip& op) {
    return {{"direction", static_cast<std::uint32_t>(op.direction)}, {"center", op.center}};
}
nlohmann::json opValueJson(const Affine& op) {
    return {{"matrix", op.matrix}};
}
nlohmann::json opValueJson(const Perspective& op) {
    return {{"matrix", op.matrix}};
}
nlohmann::json opValueJson(const FourPoints& op) {
    nlohmann::json src = nlohmann::json::array(), dst = nlohmann::json::array();
    for(const auto& p : op.src) src.push_back(pointJson(p));
    for(const auto& p : op.dst) dst.push_back(pointJson(p));
    return {{"src", src}, {"dst", dst}, {"normalized", op.normalized}};
}
nlohmann::json opValueJson(const Crop& op) {
    return {{"width", op.width}, {"height", op.height}, {"normalized", op.normalized}, {"center", op.center}};
}
nlohmann::json opValueJson(const CropRotated& op) {
    return {{"width", op.width}, {"height", op.height}, {"angle", op.angle}, {"normalized", op.normalized}};
}

}  // namespace

OpBase::~OpBase() = default;

// The toStr() texts start with a short tag for the operation, followed by its values.
// Translate(-10, -20, false) gives "T:x=-10,y=-20,n=0" in the classic locale, because a stream
// prints bools as 0 or 1 by default.
std::string Translate::toStr() const {
    auto out = textStream();
    out << "T:x=" << offsetX << ",y=" << offsetY << ",n=" << normalized;
    return out.str();
}

std::string Rotate::toStr() const {
    auto out = textStream();
    out << "Rot:a=" << angle << ",c=" << center << ",x=" << offsetX << ",y=" << offsetY << ",n=" << normalized;
    return out.str();
}

std::string Resize::toStr() const {
    auto out = textStream();
    out << "Res:w=" << width << ",h=" << height << ",n=" << normalized << ",m=" << static_cast<std::uint32_t>(mode);
    return out.str();
}

std::string Flip::toStr() const {
    auto out = textStream();
    out << "F:d=" << static_cast<std::uint32_t>(direction) << ",c=" << center;
    return out.str();
}

std::string Affine::toStr() const {
    auto out = textStream();
    out << "A:m=" << matrix[0] << "," << matrix[1] << "," << matrix[2] << "," << matrix[3];
    return out.str();
}

std::string Perspective::toStr() const {
    auto out = textStream();
    out << "P:m=";
    for(std::size_t i = 0; i < matrix.size(); ++i) out << (i == 0 ? "" : ",") << matrix[i];
    return out.str();
}

std::string FourPoints::toStr() const {
    auto out = textStream();
    out << "4P:";
    // Points are numbered from 1, so the text begins "4P:s1=x,y,s2=x,y". The unnumbered "d=" at
    // the very end is the normalized flag and not a destination point.
    for(std::size_t i = 0; i < 4; ++i) out << (i == 0 ? "s" : ",s") << i + 1 << "=" << src[i].x << "," << src[i].y;
    for(std::size_t i = 0; i < 4; ++i) out << ",d" << i + 1 << "=" << dst[i].x << "," << dst[i].y;
    out << ",d=" << normalized;
    return out.str();
}

std::string Crop::toStr() const {
    auto out = textStream();
    out << "C:w=" << width << ",h=" << height << ",n=" << normalized << ",c=" << center;
    return out.str();
}

std::string CropRotated::toStr() const {
    auto out = textStream();
    out << "CR:w=" << width << ",h=" << height << ",a=" << angle << ",n=" << normalized;
    return out.str();
}

ImageManipConfig::~ImageManipConfig() = default;

// Finds operations whose union lost its value, which happens when an exception interrupts a change
// of alternative. Visiting such an entry throws std::bad_variant_access; the empty visitor does
// nothing else.
void ImageManipConfig::checkOperations() const {
    // std::visit on a valueless union raises the standard error with its standard text.
    for(const auto& op : base.operations) {
        if(op.op.valueless_by_exception()) std::visit([](const auto&) {}, op.op);
    }
}

void ImageManipConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    // Has to come first: if it throws, the caller's metadata and datatype are still untouched.
    checkOperations();
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ImageManipConfig::getDatatype() const {
    return DatatypeEnum::ImageManipConfig;
}

// Drops only the queued operations. Output size, background, colormap and the other settings keep
// their values.
ImageManipConfig& ImageManipConfig::clearOps() {
    base.operations.clear();
    return *this;
}

// A crop is stored as two operations whose order matters: a translation that brings the corner (x,
// y) to the origin, then a window of the wanted size. addCrop(10, 20, 100, 50) appends
// Translate(-10, -20) and Crop(100, 50), both in pixels.
ImageManipConfig& ImageManipConfig::addCrop(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    // The conversion to float must happen before the negation. Negating the unsigned value 10
    // directly would wrap around to 4294967286.
    base.operations.push_back({Translate(-static_cast<float>(x), -static_cast<float>(y), false)});
    base.operations.push_back({Crop(static_cast<float>(width), static_cast<float>(height), false, false)});
    return *this;
}

// Works like the integer overload, but one flag covers both operations, so the rectangle's
// position and size must be in the same units. The values are stored without a range check.
ImageManipConfig& ImageManipConfig::addCrop(const Rect& rect, bool normalizedCoords) {
    base.operations.push_back({Translate(-rect.x, -rect.y, normalizedCoords)});
    base.operations.push_back({Crop(rect.width, rect.height, normalizedCoords, false)});
    return *this;
}

// For a 100 by 50 rectangle centred at (200, 100), the translation is (50 - 200, 25 - 100) =
// (-150, -75). That moves the centre to (50, 25), the middle of a 100 by 50 window, before
// CropRotated applies the size and angle.
ImageManipConfig& ImageManipConfig::addCropRotatedRect(const RotatedRect& rect, bool normalizedCoords) {
    // The translation puts the rectangle's centre at the centre of the output window.
    base.operations.push_back({Translate(0.5f * rect.size.width - rect.center.x, 0.5f * rect.size.height - rect.center.y, normalizedCoords)});
    base.operations.push_back({CropRotated(rect.size.width, rect.size.height, rect.angle, normalizedCoords)});
    return *this;
}

// The factors are stored in the width and height of a Resize. The normalized flag marks them as
// relative to the image, so 0.5 stands for half the size and not for half a pixel.
ImageManipConfig& ImageManipConfig::addScale(float scaleX, float scaleY) {
    base.operations.push_back({Resize(scaleX, scaleY, true, Resize::Mode::VALUE)});
    return *this;
}

ImageManipConfig& ImageManipConfig::addRotateDeg(float angleDeg) {
    base.operations.push_back({Rotate(radians(angleDeg), true, 0.0f, 0.0f, false)});
    return *this;
}

// The offset is stored as normalized, unlike the zero offset of the overload above. The point's
// own normalized and hasNormalized flags are not read, so pixel offsets must be converted by the
// caller.
ImageManipConfig& ImageManipConfig::addRotateDeg(float angleDeg, Point2f offset) {
    base.operations.push_back({Rotate(radians(angleDeg), true, offset.x, offset.y, true)});
    return *this;
}

ImageManipConfig& ImageManipConfig::addFlipHorizontal() {
    base.operations.push_back({Flip(Flip::Direction::HORIZONTAL, true)});
    return *this;
}

ImageManipConfig& ImageManipConfig::addFlipVertical() {
    base.operations.push_back({Flip(Flip::Direction::VERTICAL, true)});
    return *this;
}

ImageManipConfig& ImageManipConfig::addTransformAffine(std::array<float, 4> matrix) {
    base.operations.push_back({Affine(matrix)});
    return *this;
}

ImageManipConfig& ImageManipConfig::addTransformPerspective(const std::array<float, 9> matrix) {
    base.operations.push_back({Perspective(matrix)});
    return *this;
}

// The checks all run before the push, so a rejected call leaves the operation list unchanged.
// Finiteness must be tested before collinearity: a NaN makes the comparison in collinear() false,
// and the triple would pass as a good one.
ImageManipConfig& ImageManipConfig::addTransformFourPoints(const std::array<Point2f, 4> src, const std::array<Point2f, 4> dst, bool normalizedCoords) {
    checkFinite(src, "Source points must have finite coordinates.");
    checkNoThreeCollinear(src, "No three Source points may be collinear.");
    checkFinite(dst, "Destination points must have finite coordinates.");
    checkNoThreeCollinear(dst, "No three Destination points may be collinear.");
    base.operations.push_back({FourPoints(src, dst, normalizedCoords)});
    return *this;
}

// Also turns centring on, which undoes an earlier setOutputCenter(false).
ImageManipConfig& ImageManipConfig::setOutputSize(std::uint32_t width, std::uint32_t height, ResizeMode mode) {
    base.outputWidth = width;
    base.outputHeight = height;
    base.resizeMode = mode;
    base.center = true;
    return *this;
}

// Resets the size and resize mode, so calling this after setOutputSize() discards the requested
// size. The two setters write the same four fields, and the last call wins.
ImageManipConfig& ImageManipConfig::setOutputCenter(bool c) {
    base.outputWidth = 0;
    base.outputHeight = 0;
    base.resizeMode = ResizeMode::NONE;
    base.center = c;
    return *this;
}

ImageManipConfig& ImageManipConfig::setColormap(Colormap colormap) {
    base.colormap = colormap;
    return *this;
}

// Selects the COLOR background mode together with the channels, so no separate call is needed for
// it. The channel values are stored as given, without a range check.
ImageManipConfig& ImageManipConfig::setBackgroundColor(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    base.background = ImageManipOpsEnums::Background::COLOR;
    base.backgroundR = red;
    base.backgroundG = green;
    base.backgroundB = blue;
    return *this;
}

ImageManipConfig& ImageManipConfig::setBackgroundColor(std::uint32_t value) {
    return setBackgroundColor(value, value, value);
}

ImageManipConfig& ImageManipConfig::setFrameType(ImgFrame::Type type) {
    outputFrameType = type;
    return *this;
}

ImageManipConfig& ImageManipConfig::setUndistort(bool undistort) {
    base.undistort = undistort;
    return *this;
}

bool ImageManipConfig::getUndistort() const {
    return base.undistort;
}

ImageManipConfig& ImageManipConfig::setReusePreviousImage(bool reuse) {
    reusePreviousImage = reuse;
    return *this;
}

bool ImageManipConfig::getReusePreviousImage() const {
    return reusePreviousImage;
}

ImageManipConfig& ImageManipConfig::setSkipCurrentImage(bool skip) {
    skipCurrentImage = skip;
    return *this;
}

bool ImageManipConfig::getSkipCurrentImage() const {
    return skipCurrentImage;
}

// The index is the alternative's position in the union, so reordering the alternatives would
// change what existing JSON means.
void to_json(nlohmann::json& j, const ManipOp& op) {
    nlohmann::json value = std::visit([](const auto& alternative) { return opValueJson(alternative); }, op.op);
    j = nlohmann::json{{"op", {{"index", static_cast<std::uint64_t>(op.op.index())}, {"value", std::move(value)}}}};
}

void to_json(nlohmann::json& j, const ImageManipOps& base) {
    nlohmann::json operations = nlohmann::json::array();
    // Each push converts the operation through the ManipOp overload above.
    for(const auto& op : base.operations) operations.push_back(op);
    j = nlohmann::json{{"operations", std::move(operations)},
                       {"outputWidth", base.outputWidth},
                       {"outputHeight", base.outputHeight},
                       {"center", base.center},
                       {"resizeMode", static_cast<std::uint64_t>(base.resizeMode)},
                       {"background", static_cast<std::uint64_t>(base.background)},
                       {"backgroundR", base.backgroundR},
                       {"backgroundG", base.backgroundG},
                       {"backgroundB", base.backgroundB},
                       {"colormap", static_cast<std::int32_t>(base.colormap)},
                       {"undistort", base.undistort}};
}

void to_json(nlohmann::json& j, const ImageManipConfig& config) {
    // Runs before j is assigned, so a valueless operation throws while the caller's JSON is still
    // as it was.
    config.checkOperations();
    j = nlohmann::json{{"base", config.base},
                       {"outputFrameType", static_cast<std::int32_t>(config.outputFrameType)},
                       {"reusePreviousImage", config.reusePreviousImage},
                       {"skipCurrentImage", config.skipCurrentImage}};
}

}  // namespace zel
