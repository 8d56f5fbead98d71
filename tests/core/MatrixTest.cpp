// Matrix helpers and the four-point homography, checked against OpenCV where it has the same operation.
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zelvio/utility/Matrix.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

namespace m = zel::matrix;
using VectorMatrix = std::vector<std::vector<float>>;
using Matrix3 = std::array<std::array<float, 3>, 3>;
using Matrix4 = std::array<std::array<float, 4>, 4>;

namespace {

// Checks the `zel::matrix` helpers against OpenCV, against their own fixed-size or vector
// counterparts, and against numbers worked by hand. This helper copies float rows into a double
// matrix, so the OpenCV reference carries less rounding than the result under test; it takes the
// width from row 0 and therefore needs a non-empty, rectangular input. `rigid` supplies the
// motions for the product, inverse and conversion tests. Random inputs come from fixed seeds, so a
// failing round can be repeated. Refusals are compared by their full text through `errorOf`.
cv::Mat toMat(const VectorMatrix& v) {
    cv::Mat out(static_cast<int>(v.size()), static_cast<int>(v[0].size()), CV_64F);
    for(int r = 0; r < out.rows; ++r)
        for(int c = 0; c < out.cols; ++c) out.at<double>(r, c) = v[r][c];
    return out;
}

// The direction of `rvec` is the rotation axis and its length the angle in radians; `t` fills the
// last column.
Matrix4 rigid(const std::array<double, 3>& rvec, const std::array<float, 3>& t) {
    const auto r = m::rvecToRotationMatrix(rvec.data());
    return m::createTransformationMatrix(r, zel::Point3f(t[0], t[1], t[2]));
}

}  // namespace

TEST(Matrix, ShapeErrorsCarryTheirTexts) {
    const VectorMatrix a23{{1, 2, 3}, {4, 5, 6}};
    struct Case {
        const char* why;
        std::function<void()> call;
        std::string text;
    };
    // These refusals are `std::runtime_error`, the ones in the next table `std::invalid_argument`.
    // Where two faults meet, the text fixes the order of the checks: with both arguments empty,
    // the matrix is reported. `a23` has three columns, so a second factor with two rows does not
    // fit.
    const std::vector<Case> runtimeCases{
        {"empty matrix is checked before the vector", [] { m::matVecMul(VectorMatrix{}, std::vector<float>{}); }, "Matrix should not be empty"},
        {"empty vector", [] { m::matVecMul(VectorMatrix{{1}}, std::vector<float>{}); }, "Vector should not be empty"},
        {"row longer than vector", [&] { m::matVecMul(a23, {1, 2}); }, "All matrix rows dimensions need to match the vector size."},
        {"first factor empty", [] { m::matMul(VectorMatrix{}, VectorMatrix{{1}}); }, "First matrix should not be empty"},
        {"second factor empty", [] { m::matMul(VectorMatrix{{1}}, VectorMatrix{}); }, "Second matrix should not be empty"},
        {"inner sizes differ", [&] { m::matMul(a23, VectorMatrix{{1, 2}, {3, 4}}); }, "Number of columns of A need to match number of rows of B for multiplication."},
        {"ragged A", [] { m::matMul(VectorMatrix{{1, 2}, {3}}, VectorMatrix{{1}, {2}}); }, "All rows of the matrix A need to have the same number of columns."},
        {"ragged B", [] { m::matMul(VectorMatrix{{1, 2}}, VectorMatrix{{1, 2}, {3}}); }, "All rows of the matrix B need to have the same number of columns."},
        {"2x3 has no inverse", [&] { VectorMatrix out; m::matInv(a23, out); }, "Not a Square Matrix "},
        {"ragged square", [] { VectorMatrix out; m::matInv(VectorMatrix{{1, 2}, {3}}, out); }, "Not a Square Matrix "},
        {"singular 2x2", [] { m::getMatrixInverse(std::array<std::array<float, 2>, 2>{{{1, 2}, {2, 4}}}); }, "Determinant is zero"},
        {"singular 3x3", [] { m::getMatrixInverse(Matrix3{{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}); }, "Matrix is singular and cannot be inverted."},
        {"w too small", [] { m::dehomogenizePoint4({1, 1, 1, 1e-7f}); }, "Cannot dehomogenize point with w close to zero."},
        {"z too small", [] { m::dehomogenizePoint3({1, 1, -1e-7f}); }, "Cannot dehomogenize point with z close to zero."},
    };
    for(const auto& c : runtimeCases) EXPECT_EQ(errorOf<std::runtime_error>(c.call), c.text) << c.why;

    // The converters and transform builders refuse a wrong shape as a bad argument. The channel
    // count belongs to the shape: a 4x4 `cv::Mat` with three channels gets the same text as one of
    // the wrong size.
    const std::vector<Case> argumentCases{
        {"rotation 2 rows", [] { m::createTransformationMatrix(VectorMatrix{{1, 0, 0}, {0, 1, 0}}, {}); }, "Expected a 3x3 rotation matrix."},
        {"extract from 2 rows", [] { m::extractRotationMatrix(VectorMatrix{{1, 0, 0, 0}, {0, 1, 0, 0}}); }, "Expected at least 3 rows in transform matrix."},
        {"short row", [] { m::extractRotationMatrix(VectorMatrix{{1, 0, 0}, {0, 1}, {0, 0, 1}}); }, "Expected at least 3 columns in transform matrix."},
        {"no translation column", [] { m::extractTranslationVector(VectorMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}); }, "Expected at least 4 columns in transform matrix."},
        {"vector matrix 2 rows", [] { m::vectorMatrixToMatrix3x3(VectorMatrix{{1, 2, 3}, {4, 5, 6}}); }, "Expected a 3x3 vector matrix to convert to 3x3 matrix."},
        {"cv 3x4", [] { m::cvMatToMatrix3x3(cv::Mat::zeros(3, 4, CV_32F)); }, "Expected a 3x3 cv::Mat to convert to 3x3 matrix."},
        {"cv 3 channels", [] { m::cvMatToMatrix4x4(cv::Mat::zeros(4, 4, CV_32FC3)); }, "Expected a 4x4 cv::Mat to convert to 4x4 matrix."},
        {"in place 3x4", [] { VectorMatrix t(3, std::vector<float>(4)); m::invertSe3Matrix4x4InPlace(t); }, "Expected a 4x4 matrix."},
        {"se3 short t", [] { m::invertSe3(VectorMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 2}); }, "Expected a 3x3 rotation matrix and 3x1 translation vector."},
        {"rvec of 3x4", [] { m::matrixToVector(VectorMatrix(3, std::vector<float>(4))); }, "Expected a 3x3 rotation matrix."},
    };
    for(const auto& c : argumentCases) EXPECT_EQ(errorOf<std::invalid_argument>(c.call), c.text) << c.why;
}

TEST(Matrix, ProductsMatchOpenCV) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for(int round = 0; round < 20; ++round) {
        // `n` changes every round and `p` every four, so 16 rounds cover all pairs of sizes from 1
        // to 4 and the last four repeat. Round 5 gives n = 2 and p = 2.
        const int n = 1 + round % 4, p = 1 + (round / 4) % 4;
        VectorMatrix a(n, std::vector<float>(3)), b(3, std::vector<float>(p));
        for(auto& row : a)
            for(auto& x : row) x = value(rng);
        for(auto& row : b)
            for(auto& x : row) x = value(rng);
        const cv::Mat expected = toMat(a) * toMat(b);
        const auto got = m::matMul(a, b);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
        for(int r = 0; r < n; ++r)
            for(int c = 0; c < p; ++c) EXPECT_NEAR(got[r][c], expected.at<double>(r, c), 1e-4);
        // `a` has three columns, so the vector needs three entries; a row of `b` has that length
        // only when p is 3. Only the length of the result is checked here.
        const auto mv = m::matVecMul(a, b[0].size() == 3 ? b[0] : std::vector<float>{1, 2, 3});
        EXPECT_EQ(mv.size(), static_cast<std::size_t>(n));
    }
    // A B whose row 0 is empty gives rows without columns and checks nothing more.
    EXPECT_EQ(m::matMul(VectorMatrix{{1, 2, 3}, {4, 5, 6}}, VectorMatrix{{}, {1}}), (VectorMatrix{{}, {}}));

    const Matrix3 a3{{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};
    const Matrix3 b3{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 2}}};
    // The zero tolerance demands that the fixed-size and the vector product agree exactly, which
    // these small whole numbers allow in float.
    EXPECT_TRUE(m::mateq(m::matrix3x3ToVectorMatrix(m::matMul(a3, b3)), m::matMul(m::matrix3x3ToVectorMatrix(a3), m::matrix3x3ToVectorMatrix(b3)), 0.0f));
    // Row 0 gives 1 - 3 = -2 and row 2 gives 7 - 10 = -3.
    EXPECT_EQ(m::matVecMul(a3, {1, 0, -1}), (std::array<float, 3>{-2, -2, -3}));

    const Matrix4 t = rigid({0.1, 0.2, 0.3}, {1, 2, 3});
    const Matrix4 base = rigid({-0.4, 0.0, 0.5}, {0, -1, 4});
    EXPECT_EQ(m::rebaseTransformation(t, base), m::matMul(base, t)) << "the base multiplies from the left";
    // The two rotation axes are not parallel, so the products differ and swapped operands would
    // show.
    EXPECT_NE(m::rebaseTransformation(t, base), m::matMul(t, base));
}

TEST(Matrix, ComparisonsAndIdentity) {
    EXPECT_TRUE(m::mateq(VectorMatrix{}, VectorMatrix{}, 0.0f));
    EXPECT_FALSE(m::mateq(VectorMatrix(3, std::vector<float>(3)), VectorMatrix(2, std::vector<float>(3)), 1.0f));
    EXPECT_FALSE(m::mateq(VectorMatrix{{1, 2}, {3, 4}}, VectorMatrix{{1, 2}, {3}}, 1.0f)) << "ragged rows are never equal";
    EXPECT_TRUE(m::mateq(VectorMatrix{{1.0f}}, VectorMatrix{{1.05f}}, 0.1f));
    EXPECT_FALSE(m::mateq(VectorMatrix{{1.0f}}, VectorMatrix{{1.2f}}, 0.1f));
    // The comparison asks whether the difference exceeds the tolerance, which is false for NaN.
    // Turning the test round to "within the tolerance" would change this result, and a caller
    // cannot use `mateq` to find NaN.
    EXPECT_TRUE(m::mateq(VectorMatrix{{NAN}}, VectorMatrix{{1.0f}}, 0.1f)) << "a NaN difference is not an ordered excess";
    Matrix3 nanMatrix{};
    nanMatrix[1][1] = NAN;
    EXPECT_TRUE(m::mateq(nanMatrix, Matrix3{}, 0.0f));

    const auto identity = m::toVecMatrix4x4(rigid({0, 0, 0}, {0, 0, 0}));
    EXPECT_TRUE(m::isIdentity4x4(identity, 0.0f));
    EXPECT_FALSE(m::isIdentity4x4(m::toVecMatrix4x4(rigid({0, 0, 0}, {0, 0, 0.01f})), 0.001f));
    // With tolerance 1 the zeros on the diagonal would pass as ones, so only the shape can cause
    // the refusal. The next case does the same for a single short row.
    EXPECT_FALSE(m::isIdentity4x4(VectorMatrix(3, std::vector<float>(3)), 1.0f)) << "a smaller matrix is not read past its end";
    EXPECT_FALSE(m::isIdentity4x4(VectorMatrix{{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, 1.0f));
}

TEST(Matrix, InversesMatchOpenCV) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for(int round = 0; round < 20; ++round) {
        const int n = 1 + round % 4;
        VectorMatrix a(n, std::vector<float>(n));
        for(auto& row : a)
            for(auto& x : row) x = value(rng);
        for(int i = 0; i < n; ++i) a[i][i] += 3.0f;  // keeps the random matrices well conditioned
        VectorMatrix out;
        ASSERT_TRUE(m::matInv(a, out));
        const cv::Mat expected = toMat(a).inv();
        ASSERT_EQ(out.size(), static_cast<std::size_t>(n));
        // The tolerance is absolute for entries up to 1 and grows with larger ones: an expected 5
        // allows 5e-4.
        for(int r = 0; r < n; ++r)
            for(int c = 0; c < n; ++c) EXPECT_NEAR(out[r][c], expected.at<double>(r, c), 1e-4 * std::max(1.0, std::fabs(expected.at<double>(r, c))));
        // The fixed-size inverse exists apart from `matInv` and is held to a bound ten times
        // tighter.
        if(n == 3) {
            const auto fixed = m::getMatrixInverse(m::vectorMatrixToMatrix3x3(a));
            for(int r = 0; r < 3; ++r)
                for(int c = 0; c < 3; ++c) EXPECT_NEAR(fixed[r][c], expected.at<double>(r, c), 1e-5 * std::max(1.0, std::fabs(expected.at<double>(r, c))));
        }
    }
    VectorMatrix out;
    EXPECT_TRUE(m::matInv(VectorMatrix{{2}}, out));
    EXPECT_EQ(out, (VectorMatrix{{0.5f}}));
    // Emptied first, so that the check after the failed call proves nothing was written. Row 1 is
    // twice row 0; `matInv` reports such a singular matrix by returning false, while
    // `getMatrixInverse` throws.
    out.clear();
    EXPECT_FALSE(m::matInv(VectorMatrix{{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}, out));
    EXPECT_TRUE(out.empty());
    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7}, {-2, 4} divided by 10.
    const auto inv2 = m::getMatrixInverse(std::array<std::array<float, 2>, 2>{{{4, 7}, {2, 6}}});
    EXPECT_NEAR(inv2[0][0], 0.6f, 1e-6);
    EXPECT_NEAR(inv2[0][1], -0.7f, 1e-6);
    EXPECT_NEAR(inv2[1][0], -0.2f, 1e-6);
    EXPECT_NEAR(inv2[1][1], 0.4f, 1e-6);
}

TEST(Matrix, RigidInversesUndoTheMotion) {
    const Matrix4 t = rigid({0.3, -0.2, 1.1}, {5, -6, 7});
    const Matrix4 inverse = m::invertSe3Matrix4x4(t);
    EXPECT_TRUE(m::isIdentity4x4(m::toVecMatrix4x4(m::matMul(inverse, t)), 1e-5f));
    const zel::Point3f p(1, 2, 3);
    const auto back = m::transformPoint3f(inverse, m::transformPoint3f(t, p));
    EXPECT_NEAR(back.x, 1, 1e-5);
    EXPECT_NEAR(back.y, 2, 1e-5);
    EXPECT_NEAR(back.z, 3, 1e-5);

    auto inPlace = m::toVecMatrix4x4(t);
    // The bottom row is spoiled on purpose: the in-place inverse must write {0, 0, 0, 1} there and
    // must not let the old values into the rest, which has to equal the other inverse exactly.
    inPlace[3] = {1, 2, 3, 4};
    m::invertSe3Matrix4x4InPlace(inPlace);
    EXPECT_EQ(inPlace[3], (std::vector<float>{0, 0, 0, 1}));
    EXPECT_TRUE(m::mateq(inPlace, m::toVecMatrix4x4(inverse), 0.0f));

    // The separate form returns the transposed rotation and the translation turned by it and
    // negated.
    const auto [rt, negated] = m::invertSe3(m::extractRotationMatrix(m::toVecMatrix4x4(t)), m::extractTranslationVector(m::toVecMatrix4x4(t)));
    for(int i = 0; i < 3; ++i) {
        // The translation is computed, so a few units in the last place are allowed; the rotation
        // entries are only moved and must match exactly.
        EXPECT_FLOAT_EQ(negated[i], inverse[i][3]);
        for(int j = 0; j < 3; ++j) EXPECT_EQ(rt[i][j], t[j][i]);
    }
}

TEST(Matrix, RodriguesMatchesOpenCV) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> component(-2.0, 2.0);
    for(int round = 0; round < 50; ++round) {
        const std::array<double, 3> rvec{component(rng), component(rng), component(rng)};
        cv::Mat expected;
        // `cv::Mat` wraps the array without copying and takes a non-const pointer, hence the cast;
        // `Rodrigues` only reads its source.
        cv::Rodrigues(cv::Mat(3, 1, CV_64F, const_cast<double*>(rvec.data())), expected);
        const auto r = m::rvecToRotationMatrix(rvec.data());
        for(int i = 0; i < 3; ++i)
            for(int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], expected.at<double>(i, j), 1e-6);
        EXPECT_NO_THROW(m::validateRotationMatrix3x3(r));

        cv::Mat back;
        cv::Rodrigues(toMat(r), back);
        // The vector is compared with OpenCV's answer and not with `rvec`, since components up to
        // 2 allow lengths up to about 3.46, beyond a half turn. A rotation by 3.4 comes back as 2
        // pi - 3.4, about 2.88, around the opposite axis.
        const auto v = m::rotationMatrixToVector(r);
        for(int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], back.at<double>(i), 1e-4) << "round " << round;
    }
    // A zero vector has no axis, and dividing by its length would give NaN; the result must be the
    // exact identity.
    const double zero[3] = {0, 0, 0};
    EXPECT_EQ(m::rvecToRotationMatrix(zero), (VectorMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(m::matrixToVector(VectorMatrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), (std::vector<float>{0, 0, 0}));
    // At a half turn the matrix is symmetric, so the off-diagonal differences that normally give
    // the axis vanish. Both signs of the axis describe this rotation; the test expects the
    // positive one.
    const auto halfTurn = m::matrix3x3ToVector(Matrix3{{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
    EXPECT_NEAR(halfTurn[0], 0, 1e-7);
    EXPECT_NEAR(halfTurn[1], 0, 1e-7);
    EXPECT_NEAR(halfTurn[2], M_PI, 1e-6);
}

TEST(Matrix, RotationAndIntrinsicsValidation) {
    // `errorOf` returns "<no error>" when the call does not throw, so a valid matrix can be
    // checked in the same way as the refused ones.
    const auto textOf = [](const VectorMatrix& r) { return errorOf<std::runtime_error>([&] { m::validateRotationMatrix3x3(r); }); };
    EXPECT_EQ(textOf({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), "<no error>");
    // The determinant here is -1 while the rows are still unit length and perpendicular, so
    // orthonormality alone would let a mirror image through.
    EXPECT_EQ(textOf({{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}), "Rotation Matrix determinant should be 1.") << "a reflection is orthonormal";
    EXPECT_EQ(textOf({{1.01f, 0, 0}, {0, 1, 0}, {0, 0, 1}}), "Rotation Matrix must be orthonormal.");
    EXPECT_EQ(textOf({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}), "Rotation Matrix size should always be 3x3 ");
    EXPECT_EQ(textOf({{1, 0, 0}, {0, NAN, 0}, {0, 0, 1}}), "Rotation Matrix values should be finite.");

    struct Case {
        const char* why;
        VectorMatrix k;
        bool valid;
    };
    // The fixed entries are compared without tolerance: 1.0000001f is the next float above 1, and
    // even 1e-9 below the diagonal is refused. The skew at row 0, column 1 is free as long as it
    // is finite.
    const std::vector<Case> cases{
        {"plain pinhole", {{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}, true},
        {"any finite skew", {{500, 12.5f, 320}, {0, 500, 240}, {0, 0, 1}}, true},
        {"K22 not exactly 1", {{500, 0, 320}, {0, 500, 240}, {0, 0, 1.0000001f}}, false},
        {"zero focal length", {{0, 0, 320}, {0, 500, 240}, {0, 0, 1}}, false},
        {"lower triangle set", {{500, 0, 320}, {1e-9f, 500, 240}, {0, 0, 1}}, false},
        {"infinite centre", {{500, 0, INFINITY}, {0, 500, 240}, {0, 0, 1}}, false},
        {"2x3", {{500, 0, 320}, {0, 500, 240}}, false},
    };
    for(const auto& c : cases) EXPECT_EQ(m::isValidIntrinsicsMatrix(c.k), c.valid) << c.why;
}

TEST(Matrix, ConstructionConversionAndPoints) {
    const auto rotation = m::createRotationMatrix(90);
    // In float, 90 degrees does not become exactly half of pi, so the cosine is tiny but not 0.
    // Repeating the calculation in float lets the whole matrix be compared exactly.
    const float expectedCos = std::cos(90.0f * 3.1415927f / 180.0f);
    EXPECT_EQ(rotation, (VectorMatrix{{expectedCos, -1, 0}, {1, expectedCos, 0}, {0, 0, 1}}));
    EXPECT_NE(expectedCos, 0.0f);
    EXPECT_EQ(m::createScalingMatrix(2, 3), (VectorMatrix{{2, 0, 0}, {0, 3, 0}, {0, 0, 1}}));
    // The offsets stand in the last column, so these matrices act on column vectors.
    EXPECT_EQ(m::createTranslationMatrix(2, 3), (VectorMatrix{{1, 0, 2}, {0, 1, 3}, {0, 0, 1}}));

    // An empty input gives the zero matrix, whereas any other wrong shape, such as 2x3, throws.
    EXPECT_EQ(m::vectorMatrixToMatrix3x3({}), Matrix3{});
    const Matrix3 a{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    EXPECT_EQ(m::vectorMatrixToMatrix3x3(m::matrix3x3ToVectorMatrix(a)), a);
    EXPECT_EQ(m::cvMatToMatrix3x3(m::matrix3x3ToCvMat(a)), a);
    // The elements are eight bytes wide, so reading them in place as floats would give wrong
    // numbers.
    cv::Mat doubles = (cv::Mat_<double>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(m::cvMatToMatrix3x3(doubles), a) << "other depths are converted, not reinterpreted";
    const Matrix4 t = rigid({0.5, 0, 0}, {1, 2, 3});
    EXPECT_EQ(m::cvMatToMatrix4x4(m::matrix4x4ToCvMat(t)), t);
    EXPECT_EQ(m::matrix4x4ToCvMat(t).type(), CV_32FC1);
    const auto rot3 = m::getRotationMatrixFromProjection4x4(t);
    // Taking the rotation out and putting it back with the same translation must rebuild `t`
    // without any rounding.
    EXPECT_EQ(m::createTransformationMatrix(rot3, zel::Point3f(1, 2, 3)), t);
    EXPECT_EQ(m::extractTranslationVector(m::toVecMatrix4x4(t)), (std::vector<float>{1, 2, 3}));

    EXPECT_EQ(m::dehomogenizePoint4({2, 4, 6, 2}), (std::array<float, 4>{1, 2, 3, 1}));
    // Only magnitudes below 1e-6 are refused; 1e-7 fails in the table of the first test.
    EXPECT_NO_THROW(m::dehomogenizePoint4({1, 1, 1, 1e-6f})) << "the limit itself is accepted";
    // A negative last component is valid, since the limit applies to its magnitude: dividing by -2
    // gives {-1, -2, 1}.
    EXPECT_EQ(m::dehomogenizePoint3({2, 4, -2}), (std::array<float, 3>{-1, -2, 1}));
    // 3e38 is close to the float maximum of about 3.4e38, so a check that squared the coordinates
    // in float would overflow and reject it.
    EXPECT_TRUE(m::isFinitePoint3f({1, -2, 3e38f}));
    EXPECT_FALSE(m::isFinitePoint3f({1, NAN, 3}));
    EXPECT_FALSE(m::isFinitePoint3f({1, 2, -INFINITY}));
    // An all-zero matrix sends every point to w = 0, which the final division refuses.
    Matrix4 zeroW{};
    EXPECT_THROW(m::transformPoint3f(zeroW, {1, 2, 3}), std::runtime_error);

    // Capturing has to be ended by `GetCapturedStdout`, which also restores the stream. A blank
    // follows each number, the last one in a row included.
    testing::internal::CaptureStdout();
    m::printMatrix({{1, 2.5f}, {3}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 2.5 \n3 \n") << "a shorter row prints only what it holds";
}

TEST(Homography, MatchesOpenCVPerspectiveTransform) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    int compared = 0;
    for(int round = 0; round < 30; ++round) {
        std::array<zel::Point2f, 4> src, dst;
        cv::Point2f cvSrc[4], cvDst[4];
        for(int i = 0; i < 4; ++i) {
            src[i] = {coordinate(rng), coordinate(rng)};
            dst[i] = {coordinate(rng), coordinate(rng)};
            cvSrc[i] = {src[i].x, src[i].y};
            cvDst[i] = {dst[i].x, dst[i].y};
        }
        const cv::Mat expected = cv::getPerspectiveTransform(cvSrc, cvDst);
        std::array<std::array<float, 3>, 3> h{};
        try {
            h = m::getHomographyMatrix(src, dst);
        } catch(const std::runtime_error&) {
            continue;  // a random quadruple may be nearly degenerate; the table below covers refusals
        }
        ++compared;
        // A homography is defined only up to scale. Fixing the last entry at 1, as OpenCV does,
        // makes the other eight comparable one by one.
        EXPECT_EQ(h[2][2], 1.0f);
        for(int r = 0; r < 3; ++r)
            for(int c = 0; c < 3; ++c) EXPECT_NEAR(h[r][c], expected.at<double>(r, c), 1e-4 * std::max(1.0, std::fabs(expected.at<double>(r, c))));
    }
    // Refused rounds are skipped, so without this floor a function that always threw would pass
    // the loop.
    EXPECT_GE(compared, 25);

    const std::array<zel::Point2f, 4> square{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    const std::array<zel::Point2f, 4> doubled{{{0, 0}, {2, 0}, {2, 2}, {0, 2}}};
    EXPECT_EQ(m::getHomographyMatrix(square, square), (Matrix3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
    const auto scale = m::getHomographyMatrix(square, doubled);
    EXPECT_TRUE(m::mateq(scale, Matrix3{{{2, 0, 0}, {0, 2, 0}, {0, 0, 1}}}, 1e-6f));
    const std::array<zel::Point2f, 4> general{{{1, 2}, {7, 3}, {6, 9}, {0, 8}}};
    std::array<zel::Point2f, 4> moved = general;
    // The shift must appear in the last column: (1, 2) moves to (6, -1), giving 5 and -3 there.
    for(auto& p : moved) p = {p.x + 5, p.y - 3};
    EXPECT_TRUE(m::mateq(m::getHomographyMatrix(general, moved), Matrix3{{{1, 0, 5}, {0, 1, -3}, {0, 0, 1}}}, 1e-5f));

    const char* text = "Cannot compute homography matrix from the provided point pairs.";
    // Four pairs give eight equations for eight unknowns. A source point used twice for different
    // targets, or three source points in line whose targets are not, leaves them without a usable
    // solution.
    const std::array<zel::Point2f, 4> repeated{{{0, 0}, {0, 0}, {1, 1}, {0, 1}}};
    const std::array<zel::Point2f, 4> collinear{{{0, 0}, {1, 1}, {2, 2}, {0, 1}}};
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m::getHomographyMatrix(repeated, square); }), text);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m::getHomographyMatrix(collinear, square); }), text);
}
