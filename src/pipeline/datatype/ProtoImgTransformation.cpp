// The image transformation in protobuf form: written from the getters, read back through the
// transformation's own operations so that inverses and derived data are recomputed.
#include <climits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace utility {
namespace {

using Matrix3x3 = ImgTransformation::Matrix3x3;

// Writes an image transformation from its getters and rebuilds it by replaying operations on a
// fresh one. Reading first checks and decodes the matrices, extrinsics and crops, so malformed
// input throws before anything is built. It then sets the source size and camera data, applies the
// matrix, and finally applies the stored crops or a single full-size crop. The rectangle reader
// defined here also serves the detection converter.
void writeMatrix(proto::common::TransformationMatrix* out, const Matrix3x3& matrix) {
    for(const auto& row : matrix) {
        auto* values = out->add_arrays();
        for(const float value : row) values->add_values(value);
    }
}

/// At least three rows of at least three values; later rows and values are not examined.
void checkMatrix(const proto::common::TransformationMatrix& matrix, const std::string& name) {
    if(matrix.arrays_size() < 3) throw std::runtime_error(name + " must contain at least three rows");
    // Stops at three rows, so a 4 x 4 matrix passes and readMatrix takes its upper left 3 x 3
    // part.
    for(int row = 0; row < 3; ++row) {
        if(matrix.arrays(row).values_size() < 3) throw std::runtime_error(name + " must contain at least three columns per row");
    }
}

// Indexes rows and columns 0 to 2 without looking at the sizes, so checkMatrix must have accepted
// the matrix first.
Matrix3x3 readMatrix(const proto::common::TransformationMatrix& matrix) {
    Matrix3x3 out{};
    for(int row = 0; row < 3; ++row) {
        for(int column = 0; column < 3; ++column) out[row][column] = matrix.arrays(row).values(column);
    }
    return out;
}

void writePoint3f(proto::common::Point3f* out, const Point3f& in) {
    out->set_x(in.x);
    out->set_y(in.y);
    out->set_z(in.z);
}

// The rotation is written row by row in whatever shape it has, so an empty rotation gives a matrix
// without rows.
void writeExtrinsics(proto::common::Extrinsics* out, const Extrinsics& in) {
    auto* rotation = out->mutable_rotationmatrix();
    for(const auto& row : in.rotationMatrix) {
        auto* values = rotation->add_arrays();
        for(const float value : row) values->add_values(value);
    }
    writePoint3f(out->mutable_translation(), in.translation);
    writePoint3f(out->mutable_spectranslation(), in.specTranslation);
    out->set_tocamerasocket(static_cast<proto::common::CameraBoardSocket>(static_cast<std::int32_t>(in.toCameraSocket)));
    out->set_lengthunit(static_cast<proto::common::LengthUnit>(static_cast<std::int32_t>(in.lengthUnit)));
    out->set_todeviceid(in.toDeviceId);
}

Extrinsics readExtrinsics(const proto::common::Extrinsics& in) {
    Extrinsics out;
    // Rows are appended as they come, without the 3 x 3 check that the two main matrices get.
    for(const auto& row : in.rotationmatrix().arrays()) out.rotationMatrix.emplace_back(row.values().begin(), row.values().end());
    // An absent translation leaves the default of a new Extrinsics in place; the same holds for
    // specTranslation.
    if(in.has_translation()) out.translation = Point3f(in.translation().x(), in.translation().y(), in.translation().z());
    if(in.has_spectranslation()) {
        out.specTranslation = Point3f(in.spectranslation().x(), in.spectranslation().y(), in.spectranslation().z());
    }
    out.toCameraSocket = static_cast<CameraBoardSocket>(static_cast<std::int32_t>(in.tocamerasocket()));
    out.toDeviceId = in.todeviceid();
    // The presence check matters: without it, a message that carries no unit would yield the
    // enumeration's generated default.
    out.lengthUnit = in.has_lengthunit() ? static_cast<LengthUnit>(static_cast<std::int32_t>(in.lengthunit())) : LengthUnit::CENTIMETER;
    return out;
}

}  // namespace

namespace detail {

// Absent parts become default-constructed ones. An explicit normalized flag is passed on;
// otherwise the constructor gets only the numbers.
RotatedRect readRotatedRect(const proto::common::RotatedRect& in) {
    const Point2f center = in.has_center() ? readPoint2f(in.center()) : Point2f();
    Size2f size;
    if(in.has_size()) {
        const auto& s = in.size();
        size = s.has_normalized() ? Size2f(s.width(), s.height(), s.normalized()) : Size2f(s.width(), s.height());
    }
    // Compares the effective state of both parts, whether or not a flag was sent. A center flagged
    // as normalized with a size of 640 x 480 flagged as not normalized is refused.
    if(center.isNormalized() != size.isNormalized()) throw std::runtime_error("Cannot create RotatedRect with mixed normalization");
    return RotatedRect(center, size, in.angle());
}

}  // namespace detail

// The current size and the matrix are stored beside the source data, since the reader starts from
// the source and needs both to get back to the present state. A distortion model of -1 goes out as
// -1; the reader keeps its low 8 bits, 255, and the cast to a signed 8-bit number gives -1 again.
void serializeImgTransformation(proto::common::ImgTransformation* out, const ImgTransformation& in) {
    // Sizes travel as their low 32 bits.
    const auto [srcWidth, srcHeight] = in.getSourceSize();
    const auto [width, height] = in.getSize();
    out->set_srcwidth(static_cast<std::uint32_t>(srcWidth));
    out->set_srcheight(static_cast<std::uint32_t>(srcHeight));
    out->set_width(static_cast<std::uint32_t>(width));
    out->set_height(static_cast<std::uint32_t>(height));
    writeMatrix(out->mutable_transformationmatrix(), in.getMatrix());
    writeMatrix(out->mutable_sourceintrinsicmatrix(), in.getSourceIntrinsicMatrix());
    // The library's 8-bit model number, sign-extended.
    out->set_distortionmodel(static_cast<proto::common::CameraModel>(static_cast<std::int32_t>(in.getDistortionModel())));
    auto* coefficients = out->mutable_distortioncoefficients();
    for(const float value : in.getDistortionCoefficients()) coefficients->add_values(value);
    writeExtrinsics(out->mutable_extrinsics(), in.getExtrinsics());
    // Crops are written in order. An empty list is meaningful too, as it makes the reader apply
    // one crop of the full current size.
    for(const auto& crop : in.getSrcCrops()) detail::writeRotatedRect(out->add_srccrops(), crop);
}

// Both matrices are mandatory, while extrinsics and crops may be absent.
ImgTransformation deserializeImgTransformation(const proto::common::ImgTransformation& in) {
    checkMatrix(in.transformationmatrix(), "Transformation matrix");
    checkMatrix(in.sourceintrinsicmatrix(), "Source intrinsic matrix");
    std::vector<float> coefficients(in.distortioncoefficients().values().begin(), in.distortioncoefficients().values().end());
    const Matrix3x3 matrix = readMatrix(in.transformationmatrix());
    const Matrix3x3 intrinsics = readMatrix(in.sourceintrinsicmatrix());
    const Extrinsics extrinsics = in.has_extrinsics() ? readExtrinsics(in.extrinsics()) : Extrinsics();
    std::vector<RotatedRect> crops;
    crops.reserve(static_cast<std::size_t>(in.srccrops_size()));
    // One crop with mixed normalization is enough to refuse the whole transformation.
    for(const auto& crop : in.srccrops()) crops.push_back(detail::readRotatedRect(crop));

    // A fresh transformation of the source: identity chain, current size = source size, no crops.
    ImgTransformation out;
    out.setSourceSize(in.srcwidth(), in.srcheight());
    // The current size starts out as the source size; the message's own width and height are
    // applied only after the matrix.
    out.setSize(in.srcwidth(), in.srcheight());
    out.setIntrinsicMatrix(intrinsics);
    // The low 8 bits of the model number.
    out.setDistortionModel(static_cast<CameraModel>(static_cast<std::int8_t>(static_cast<std::uint8_t>(in.distortionmodel() & 0xFF))));
    out.setDistortionCoefficients(std::move(coefficients));
    out.setExtrinsics(extrinsics);
    // If isValid() rejects the source data, the result carries just that data. The message's
    // matrix, current size and crops are not applied, although the matrix and crops had to be well
    // formed to get this far.
    if(!out.isValid()) return out;
    // The matrix must be in place before the crop step, which works on the transformed image.
    out.addTransformation(matrix);
    if(crops.empty()) {
        // The crop's size is an int: larger sizes cannot describe an image and are refused.
        if(in.width() > static_cast<std::uint32_t>(INT_MAX) || in.height() > static_cast<std::uint32_t>(INT_MAX)) {
            // A side of 2147483647 still passes; 2147483648 would not fit the int parameters of
            // addCrop.
            throw std::runtime_error(fmt::format("Transformation size {} x {} out of range", in.width(), in.height()));
        }
        out.addCrop(0, 0, static_cast<int>(in.width()), static_cast<int>(in.height()));
    } else {
        // With recorded crops no full-size crop is added, so the size is set directly and has no
        // int limit to respect.
        out.setSize(in.width(), in.height());
        out.addSrcCrops(crops);
    }
    return out;
}

}  // namespace utility
}  // namespace zel
