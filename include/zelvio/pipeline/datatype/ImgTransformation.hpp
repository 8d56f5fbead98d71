// How an image relates to the sensor image it was derived from, and how geometry moves between images.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/RotatedRect.hpp"

namespace zel {

class ImgTransformation {
   public:
    using Matrix3x3 = std::array<std::array<float, 3>, 3>;
    using Matrix4x4 = std::array<std::array<float, 4>, 4>;

    ImgTransformation() = default;

    std::pair<std::size_t, std::size_t> getSize() const;
    std::pair<std::size_t, std::size_t> getSourceSize() const;
    Matrix3x3 getMatrix() const;
    Matrix3x3 getMatrixInv() const;
    Matrix3x3 getSourceIntrinsicMatrix() const;
    Matrix3x3 getSourceIntrinsicMatrixInv() const;
    /// transformationMatrix * sourceIntrinsicMatrix: the intrinsics of this image.
    Matrix3x3 getIntrinsicMatrix() const;
    Matrix3x3 getIntrinsicMatrixInv() const;
    CameraModel getDistortionModel() const;
    std::vector<float> getDistortionCoefficients() const;
    std::vector<RotatedRect> getSrcCrops() const;
    Extrinsics getExtrinsics() const;
    /// Fields of view in degrees, of the source image (`source`) or of this image.
    float getHFov(bool source = false) const;
    float getVFov(bool source = false) const;
    float getDFov(bool source = false) const;

    ImgTransformation& setSize(std::size_t width, std::size_t height);
    ImgTransformation& setSourceSize(std::size_t width, std::size_t height);
    ImgTransformation& setIntrinsicMatrix(const Matrix3x3& intrinsicMatrix);
    ImgTransformation& setDistortionModel(CameraModel model);
    ImgTransformation& setDistortionCoefficients(std::vector<float> coefficients);
    ImgTransformation& setExtrinsics(const Extrinsics& extrinsics);

    /// Applies `matrix` after every earlier step (matrix * current).
    ImgTransformation& addTransformation(const Matrix3x3& matrix);
    ImgTransformation& addCrop(int x, int y, int width, int height);
    ImgTransformation& addPadding(int top, int bottom, int left, int right);
    ImgTransformation& addFlipVertical();
    ImgTransformation& addFlipHorizontal();
    /// Degrees about `center`, which may be normalized.
    ImgTransformation& addRotation(float angle, Point2f center);
    ImgTransformation& addScale(float scaleX, float scaleY);
    ImgTransformation& addSrcCrops(const std::vector<RotatedRect>& crops);

    /// Source pixel to pixel of this image.
    Point2f transformPoint(Point2f point) const;
    /// Pixel of this image to source pixel.
    Point2f invTransformPoint(Point2f point) const;
    RotatedRect transformRect(const RotatedRect& rect) const;
    RotatedRect invTransformRect(const RotatedRect& rect) const;

    /// Intersects the source crops once; kept until a builder changes the chain.
    void calcCrops();
    bool getSrcMaskPt(std::size_t x, std::size_t y);
    bool getDstMaskPt(std::size_t x, std::size_t y);

    bool isValid() const;
    bool isEqualTransformation(const ImgTransformation& other) const;
    bool isAlignedTo(const ImgTransformation& other) const;

    Point2f remapPointTo(const ImgTransformation& to, Point2f point) const;
    Point2f remapPointFrom(const ImgTransformation& from, Point2f point) const;
    RotatedRect remapRectTo(const ImgTransformation& to, RotatedRect rect) const;
    RotatedRect remapRectFrom(const ImgTransformation& from, RotatedRect rect) const;
    Matrix4x4 getExtrinsicsTransformationMatrixTo(const ImgTransformation& to,
                                                  bool useSpecTranslation = false,
                                                  LengthUnit unit = LengthUnit::CENTIMETER) const;
    Matrix3x3 getRotationMatrixTo(const ImgTransformation& to) const;
    std::array<float, 3> getTranslationVectorTo(const ImgTransformation& to,
                                                bool useSpecTranslation = false,
                                                LengthUnit unit = LengthUnit::CENTIMETER) const;
    /// `depth` is the z distance in millimetres.
    Point2f projectPointTo(const ImgTransformation& to, const Point2f& point, float depth) const;
    RotatedRect projectRectTo(const ImgTransformation& to, RotatedRect rect, float depth) const;
    Point2f project3DPoint(const Point3f& point) const;
    /// 3D points in centimetres.
    Point3f remap3DPointTo(const ImgTransformation& to, const Point3f& point) const;
    Point3f remap3DPointFrom(const ImgTransformation& from, const Point3f& point) const;
    Point2f project3DPointTo(const ImgTransformation& to, const Point3f& point) const;
    Point2f project3DPointFrom(const ImgTransformation& from, const Point3f& point) const;
    /// Extrinsics towards camera X, rebased with X's extrinsics towards Y, become extrinsics towards Y.
    ImgTransformation& rebaseExtrinsics(const Extrinsics& extrinsics);

    Matrix3x3 transformationMatrix = identity();
    Matrix3x3 transformationMatrixInv = identity();
    Matrix3x3 sourceIntrinsicMatrix = identity();
    Matrix3x3 sourceIntrinsicMatrixInv = identity();
    CameraModel distortionModel = CameraModel::PERSPECTIVE;
    std::vector<float> distortionCoefficients;
    Extrinsics extrinsics;
    std::size_t srcWidth = 0;
    std::size_t srcHeight = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<RotatedRect> srcCrops;
    // Crop cache; never travels, so a received transformation starts invalid.
    RotatedRect srcCrop;
    RotatedRect dstCrop;
    bool cropsValid = false;

    NOP_STRUCTURE(ImgTransformation,
                  extrinsics,
                  transformationMatrix,
                  transformationMatrixInv,
                  sourceIntrinsicMatrix,
                  sourceIntrinsicMatrixInv,
                  distortionModel,
                  distortionCoefficients,
                  srcWidth,
                  srcHeight,
                  width,
                  height,
                  srcCrops);

   private:
    static constexpr Matrix3x3 identity() {
        return {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    }
};

/// A source pixel of `from` carried to a source pixel of `to` through a ray and the rotation between
/// the cameras (the translation is ignored).
Point2f interSourceFrameTransform(Point2f sourcePixel, const ImgTransformation& from, const ImgTransformation& to);
RotatedRect interSourceFrameTransform(RotatedRect sourceRect, const ImgTransformation& from, const ImgTransformation& to);

}  // namespace zel
