// Configuration of image manipulation: an ordered list of geometric operations with the output
// settings (size and fitting, centring, background, colour map, undistortion, output format).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/Colormap.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// One geometric operation; `toStr` gives its one-line text form.
class OpBase {
   public:
    virtual ~OpBase();
    virtual std::string toStr() const = 0;
};

class Translate final : public OpBase {
   public:
    Translate() = default;
    Translate(float offsetX, float offsetY, bool normalized = false) : offsetX(offsetX), offsetY(offsetY), normalized(normalized) {}
    std::string toStr() const override;

    float offsetX = 0.0f;
    float offsetY = 0.0f;
    bool normalized = false;
    NOP_STRUCTURE(Translate, offsetX, offsetY, normalized);
};

class Rotate final : public OpBase {
   public:
    Rotate() = default;
    /// `angle` in radians; with `center` about the image centre moved by the offsets.
    Rotate(float angle, bool center = true, float offsetX = 0.0f, float offsetY = 0.0f, bool normalized = false)
        : angle(angle), center(center), offsetX(offsetX), offsetY(offsetY), normalized(normalized) {}
    std::string toStr() const override;

    float angle = 0.0f;
    bool center = true;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
    bool normalized = false;
    NOP_STRUCTURE(Rotate, angle, center, offsetX, offsetY, normalized);
};

class Resize final : public OpBase {
   public:
    enum class Mode : std::uint32_t { VALUE = 0, FIT = 1, FILL = 2 };

    Resize() = default;
    Resize(float width, float height, bool normalized = false, Mode mode = Mode::VALUE) : width(width), height(height), normalized(normalized), mode(mode) {}
    std::string toStr() const override;

    float width = 0.0f;
    float height = 0.0f;
    bool normalized = false;
    Mode mode = Mode::VALUE;
    NOP_STRUCTURE(Resize, width, height, normalized, mode);
};

class Flip final : public OpBase {
   public:
    enum class Direction : std::uint32_t { HORIZONTAL = 0, VERTICAL = 1 };

    Flip() = default;
    Flip(Direction direction, bool center = true) : direction(direction), center(center) {}
    std::string toStr() const override;

    Direction direction = Direction::HORIZONTAL;
    bool center = true;
    NOP_STRUCTURE(Flip, direction, center);
};

class Affine final : public OpBase {
   public:
    Affine() = default;
    /// The 2x2 linear part, row-major.
    explicit Affine(std::array<float, 4> matrix) : matrix(matrix) {}
    std::string toStr() const override;

    std::array<float, 4> matrix{1.0f, 0.0f, 0.0f, 1.0f};
    NOP_STRUCTURE(Affine, matrix);
};

class Perspective final : public OpBase {
   public:
    Perspective() = default;
    /// A 3x3 homography, row-major.
    explicit Perspective(std::array<float, 9> matrix) : matrix(matrix) {}
    std::string toStr() const override;

    std::array<float, 9> matrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    NOP_STRUCTURE(Perspective, matrix);
};

class FourPoints final : public OpBase {
   public:
    FourPoints() = default;
    FourPoints(std::array<Point2f, 4> src, std::array<Point2f, 4> dst, bool normalized = false) : src(src), dst(dst), normalized(normalized) {}
    std::string toStr() const override;

    std::array<Point2f, 4> src{};
    std::array<Point2f, 4> dst{};
    bool normalized = false;
    NOP_STRUCTURE(FourPoints, src, dst, normalized);
};

class Crop final : public OpBase {
   public:
    Crop() = default;
    Crop(float width, float height, bool normalized = false, bool center = false) : width(width), height(height), normalized(normalized), center(center) {}
    std::string toStr() const override;

    float width = 0.0f;
    float height = 0.0f;
    bool normalized = false;
    bool center = false;
    NOP_STRUCTURE(Crop, width, height, normalized, center);
};

class CropRotated final : public OpBase {
   public:
    CropRotated() = default;
    /// `angle` in degrees.
    CropRotated(float width, float height, float angle, bool normalized = false) : width(width), height(height), angle(angle), normalized(normalized) {}
    std::string toStr() const override;

    float width = 0.0f;
    float height = 0.0f;
    float angle = 0.0f;
    bool normalized = false;
    NOP_STRUCTURE(CropRotated, width, height, angle, normalized);
};

/// One operation of the list; the alternative index is part of the link and JSON forms.
struct ManipOp {
    std::variant<Translate, Rotate, Resize, Flip, Affine, Perspective, FourPoints, Crop, CropRotated> op;
    NOP_STRUCTURE(ManipOp, op);
};

struct ImageManipOpsEnums {
    enum class ResizeMode : std::uint8_t { NONE = 0, STRETCH = 1, LETTERBOX = 2, CENTER_CROP = 3 };
    enum class Background : std::uint8_t { COLOR = 0 };
};

/// The output settings and the operation list. The link and JSON forms put `operations` first.
template <typename Container>
class ImageManipOpsBase {
   public:
    std::uint32_t outputWidth = 0;
    std::uint32_t outputHeight = 0;
    bool center = true;
    ImageManipOpsEnums::ResizeMode resizeMode = ImageManipOpsEnums::ResizeMode::NONE;
    ImageManipOpsEnums::Background background = ImageManipOpsEnums::Background::COLOR;
    std::uint32_t backgroundR = 0;
    std::uint32_t backgroundG = 0;
    std::uint32_t backgroundB = 0;
    Colormap colormap = Colormap::NONE;
    bool undistort = false;
    Container operations{};

    NOP_STRUCTURE(ImageManipOpsBase, operations, outputWidth, outputHeight, center, resizeMode, background, backgroundR, backgroundG, backgroundB, colormap, undistort);
};

using ImageManipOps = ImageManipOpsBase<std::vector<ManipOp>>;

class ImageManipConfig : public Buffer {
   public:
    using ResizeMode = ImageManipOpsEnums::ResizeMode;

    ImageManipConfig() = default;
    ~ImageManipConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    // Builders append operations and never touch the output settings.
    ImageManipConfig& clearOps();
    /// A translation by (-x, -y), then a crop of width x height.
    ImageManipConfig& addCrop(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
    ImageManipConfig& addCrop(const Rect& rect, bool normalizedCoords);
    ImageManipConfig& addCropRotatedRect(const RotatedRect& rect, bool normalizedCoords);
    ImageManipConfig& addScale(float scaleX, float scaleY);
    ImageManipConfig& addRotateDeg(float angleDeg);
    /// `offset`: the shift of the rotation centre from the image centre, in fractions of the image size.
    ImageManipConfig& addRotateDeg(float angleDeg, Point2f offset);
    ImageManipConfig& addFlipHorizontal();
    ImageManipConfig& addFlipVertical();
    ImageManipConfig& addTransformAffine(std::array<float, 4> matrix);
    ImageManipConfig& addTransformPerspective(const std::array<float, 9> matrix);
    /// Throws std::invalid_argument for non-finite points or three collinear points on either side.
    ImageManipConfig& addTransformFourPoints(const std::array<Point2f, 4> src, const std::array<Point2f, 4> dst, bool normalizedCoords);

    ImageManipConfig& setOutputSize(std::uint32_t width, std::uint32_t height, ResizeMode mode = ResizeMode::STRETCH);
    ImageManipConfig& setOutputCenter(bool c);
    ImageManipConfig& setColormap(Colormap colormap);
    ImageManipConfig& setBackgroundColor(std::uint32_t red, std::uint32_t green, std::uint32_t blue);
    ImageManipConfig& setBackgroundColor(std::uint32_t value);
    ImageManipConfig& setFrameType(ImgFrame::Type type);
    ImageManipConfig& setUndistort(bool undistort);
    bool getUndistort() const;
    ImageManipConfig& setReusePreviousImage(bool reuse);
    bool getReusePreviousImage() const;
    ImageManipConfig& setSkipCurrentImage(bool skip);
    bool getSkipCurrentImage() const;

    /// Throws std::bad_variant_access when an operation holds no value; every writer calls it first.
    void checkOperations() const;

    ImageManipOps base;
    ImgFrame::Type outputFrameType = ImgFrame::Type::NONE;
    bool reusePreviousImage = false;
    bool skipCurrentImage = false;

    NOP_STRUCTURE(ImageManipConfig, base, outputFrameType, reusePreviousImage, skipCurrentImage);
};

void to_json(nlohmann::json& j, const ManipOp& op);
void to_json(nlohmann::json& j, const ImageManipOps& base);
/// The form inside node properties: "base", "outputFrameType", "reusePreviousImage", "skipCurrentImage".
void to_json(nlohmann::json& j, const ImageManipConfig& config);

}  // namespace zel
