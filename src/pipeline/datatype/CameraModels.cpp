// Lens models: perspective (radial, tangential, thin prism, tilt), fisheye and two angle projections.
#include "zelvio/pipeline/datatype/CameraModels.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace {

using Mat3 = std::array<std::array<float, 3>, 3>;

// Converts between rays in camera space and pixels. rayToPixel distorts a ray and then applies the
// intrinsic matrix; pixelToRay applies the inverse matrix and then removes the distortion.
// Equirectangular and cylindrical images are handled inside those two functions through angles,
// while the other models go through distortPoint and undistortPoint, which share their checks in
// passesUnchanged. Distortion is a closed formula, but its removal is iterative, so a round trip
// is approximate. This constant is the threshold below which denominators, steps and errors count
// as zero.
constexpr float kTiny = 1e-8f;

// Matrices are stored row first and the product is a times b, so b acts first on a column vector.
Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

Vec3f mul(const Mat3& m, const Vec3f& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Scales the point so that z is 1, as the distortion formulas need. A z within 1e-6 of zero
// throws, since the quotient would be meaningless.
Vec3f dehomogenize(const Vec3f& p) {
    if(std::fabs(p[2]) < 1e-6f) throw std::runtime_error("Cannot dehomogenize point with z close to zero.");
    return {p[0] / p[2], p[1] / p[2], 1.0f};
}

// The 14 perspective coefficients, missing ones read as 0; copied once per call so the per-point
// loops touch no heap.
struct PerspectiveCoeffs {
    float k1, k2, p1, p2, k3, k4, k5, k6, s1, s2, s3, s4, tauX, tauY;
    // The order matters: k3 comes after p1 and p2. A five-element vector fills k1, k2, p1, p2 and
    // k3, and entries past the fourteenth are ignored.
    explicit PerspectiveCoeffs(const std::vector<float>& c) {
        float v[14] = {};
        for(std::size_t i = 0; i < 14 && i < c.size(); ++i) v[i] = c[i];
        k1 = v[0], k2 = v[1], p1 = v[2], p2 = v[3], k3 = v[4], k4 = v[5], k5 = v[6], k6 = v[7];
        s1 = v[8], s2 = v[9], s3 = v[10], s4 = v[11], tauX = v[12], tauY = v[13];
    }
};

struct FisheyeCoeffs {
    float k1, k2, k3, k4;
    explicit FisheyeCoeffs(const std::vector<float>& c) {
        float v[4] = {};
        for(std::size_t i = 0; i < 4 && i < c.size(); ++i) v[i] = c[i];
        k1 = v[0], k2 = v[1], k3 = v[2], k4 = v[3];
    }
};

// Yields the two factors separately because undistortPerspective inverts them one by one. The
// projection is built from the rotation's third column: cx * cy on the diagonal, with the other
// two entries negated as offsets.
void tiltParts(float tauX, float tauY, Mat3& rotation, Mat3& projection) {
    const float cx = std::cos(tauX), sx = std::sin(tauX), cy = std::cos(tauY), sy = std::sin(tauY);
    rotation = {{{cy, sx * sy, -sy * cx}, {0.0f, cx, sx}, {sy, -sx * cy, cx * cy}}};
    projection = {{{cx * cy, 0.0f, sy * cx}, {0.0f, cx * cy, -sx}, {0.0f, 0.0f, 1.0f}}};
}

Mat3 buildTiltMatrix(float tauX, float tauY) {
    Mat3 r, p;
    tiltParts(tauX, tauY, r, p);
    return mul(p, r);
}

// With both angles zero the matrix would be the identity, so the work is skipped. When the tilted
// z is nearly zero the division is left out and x and y are returned undivided.
Vec3f applyTilt(float x, float y, float tauX, float tauY) {
    if(tauX == 0.0f && tauY == 0.0f) return {x, y, 1.0f};
    const Vec3f t = mul(buildTiltMatrix(tauX, tauY), Vec3f{x, y, 1.0f});
    if(std::fabs(t[2]) >= kTiny) return {t[0] / t[2], t[1] / t[2], 1.0f};
    return {t[0], t[1], 1.0f};
}

// The distorted, untilted coordinates; `guard` keeps the rational denominator away from zero.
void distortRaw(const PerspectiveCoeffs& c, float x, float y, bool guard, float& xd, float& yd) {
    // Worked case with k1 = 0.1 and the rest 0: the point (0.5, 0) has r2 = 0.25 and n = 1.025, so
    // xd = 0.5125 and yd = 0.
    const float r2 = x * x + y * y;
    const float r4 = r2 * r2;
    const float r6 = r2 * r4;
    const float n = 1.0f + c.k1 * r2 + c.k2 * r4 + c.k3 * r6;
    float d = 1.0f + c.k4 * r2 + c.k5 * r4 + c.k6 * r6;
    // The replacement keeps the sign of d, so the point does not jump to the opposite side of the
    // axis.
    if(guard && std::fabs(d) < kTiny) d = d < 0.0f ? -kTiny : kTiny;
    xd = x * n / d + 2.0f * c.p1 * x * y + c.p2 * (r2 + 2.0f * x * x) + c.s1 * r2 + c.s2 * r4;
    yd = y * n / d + c.p1 * (r2 + 2.0f * y * y) + 2.0f * c.p2 * x * y + c.s3 * r2 + c.s4 * r4;
}

[[noreturn]] void failPinhole(CameraModel model) {
    throw std::invalid_argument("Unsupported camera model for pinhole projection: " + toString(model));
}

// Shared checks of both directions: true when the point passes through unchanged.
bool passesUnchanged(CameraModel model, const std::vector<float>& coeffs, const char* unsupportedText) {
    // The range test comes first, so the named comparisons below see only values from 0 to 4. The
    // angle models throw even with empty coefficients, whereas RADIALDIVISION throws only when
    // some coefficient is non-zero.
    if(static_cast<int>(model) > 4 || static_cast<int>(model) < 0) throw std::invalid_argument(unsupportedText);
    if(model == CameraModel::EQUIRECTANGULAR || model == CameraModel::CYLINDRICAL) failPinhole(model);
    if(!hasNonZeroDistortion(coeffs)) return true;
    if(model == CameraModel::RADIALDIVISION) throw std::invalid_argument("Unsupported distortion model: RadialDivision");
    return false;
}

}  // namespace

Vec3f distortPerspective(const Vec3f& p, const std::vector<float>& coeffs) {
    const PerspectiveCoeffs c(coeffs);
    float xd, yd;
    distortRaw(c, p[0], p[1], true, xd, yd);
    return applyTilt(xd, yd, c.tauX, c.tauY);
}

// Looks for the point whose distortion gives p: the tilt is undone directly, then a damped
// fixed-point iteration removes the rest. Since p is divided by its z here, z must not be zero.
Vec3f undistortPerspective(const Vec3f& p, const std::vector<float>& coeffs) {
    const PerspectiveCoeffs c(coeffs);
    const float xd = p[0] / p[2];
    const float yd = p[1] / p[2];

    Mat3 tilt{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Mat3 inverseTilt = tilt;
    if(c.tauX != 0.0f || c.tauY != 0.0f) {
        Mat3 r, proj;
        tiltParts(c.tauX, c.tauY, r, proj);
        tilt = mul(proj, r);
        const float cx = std::cos(c.tauX), sx = std::sin(c.tauX), cy = std::cos(c.tauY), sy = std::sin(c.tauY);
        const float cxy = cx * cy;
        if(std::fabs(cxy) >= kTiny) {
            // The inverse of projection times rotation is the transposed rotation times the
            // inverse projection. If cx * cy is nearly zero the projection cannot be inverted, and
            // inverseTilt stays the identity.
            const Mat3 projInv{{{1.0f / cxy, 0.0f, -sy * cx / cxy}, {0.0f, 1.0f / cxy, sx / cxy}, {0.0f, 0.0f, 1.0f}}};
            Mat3 rT{};
            for(int i = 0; i < 3; ++i)
                for(int j = 0; j < 3; ++j) rT[i][j] = r[j][i];
            inverseTilt = mul(rT, projInv);
        }
    }
    const Vec3f u = mul(inverseTilt, Vec3f{xd, yd, 1.0f});
    float x0 = u[0], y0 = u[1];
    if(std::fabs(u[2]) > kTiny) {
        x0 = u[0] / u[2];
        y0 = u[1] / u[2];
    }

    float bx = x0, by = y0;
    float lambda = 1.0f;
    float bestError = std::numeric_limits<float>::max();
    for(int iteration = 0; iteration < 50; ++iteration) {
        const float r2 = bx * bx + by * by;
        const float r4 = r2 * r2;
        // This is the inverse of the radial factor, d / n. For the distorted point (0.5125, 0)
        // with k1 = 0.1, the first pass gives 0.5125 / 1.02627 = 0.49938, already close to the
        // true 0.5.
        const float q = (1.0f + r2 * (c.k4 + r2 * (c.k5 + r2 * c.k6))) / (1.0f + r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3)));
        // A negative ratio would flip the point through the centre, so the search stops and
        // returns the input, still distorted.
        if(q < 0.0f) return {xd, yd, 1.0f};
        const float dx = 2.0f * c.p1 * bx * by + c.p2 * (r2 + 2.0f * bx * bx) + c.s1 * r2 + c.s2 * r4;
        const float dy = c.p1 * (r2 + 2.0f * by * by) + 2.0f * c.p2 * bx * by + c.s3 * r2 + c.s4 * r4;
        const float nx = lambda * q * (x0 - dx) + (1.0f - lambda) * bx;
        const float ny = lambda * q * (y0 - dy) + (1.0f - lambda) * by;

        float px, py;
        // Each candidate is distorted and tilted again, so the error is measured in the same plane
        // as the input.
        distortRaw(c, nx, ny, false, px, py);
        const Vec3f t = mul(tilt, Vec3f{px, py, 1.0f});
        if(std::fabs(t[2]) > kTiny) {
            px = t[0] / t[2];
            py = t[1] / t[2];
        } else {
            px = t[0];
            py = t[1];
        }
        const float error = std::hypot(px - xd, py - yd);
        if(error > bestError) {
            // A worse candidate is dropped and the next pass retries from the same best point with
            // half the step. The factor is not raised again later.
            lambda *= 0.5f;
        } else {
            bx = nx;
            by = ny;
            bestError = error;
        }
        if(error < kTiny) break;
    }
    return {bx, by, 1.0f};
}

// Reads only x and y, so the point must already lie on the plane z = 1. Newton's method recovers
// the angle theta from the distorted radius.
Vec3f undistortFisheye(const Vec3f& p, const std::vector<float>& coeffs) {
    const FisheyeCoeffs c(coeffs);
    const float thetaD = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    if(thetaD < kTiny) return {p[0], p[1], 1.0f};
    float theta = thetaD;
    for(int iteration = 0; iteration < 40; ++iteration) {
        const float t2 = theta * theta;
        const float t4 = t2 * t2;
        const float t6 = t4 * t2;
        const float t8 = t4 * t4;
        // With k1 = 0.1 and thetaD = 0.5, the first pass has f = 0.0125 and derivative 1.075, so
        // theta moves from 0.5 to about 0.4884.
        const float f = theta * (1.0f + c.k1 * t2 + c.k2 * t4 + c.k3 * t6 + c.k4 * t8) - thetaD;
        const float derivative = 1.0f + 3.0f * c.k1 * t2 + 5.0f * c.k2 * t4 + 7.0f * c.k3 * t6 + 9.0f * c.k4 * t8;
        if(std::fabs(derivative) < kTiny) break;
        const float step = f / derivative;
        theta -= step;
        if(std::fabs(step) < kTiny) break;
    }
    // The tangent turns the recovered angle back into a radius on the plane z = 1. Near the centre
    // this line is not reached, which avoids dividing by a thetaD of about zero.
    const float scale = std::tan(theta) / thetaD;
    return {p[0] * scale, p[1] * scale, 1.0f};
}

bool hasNonZeroDistortion(const std::vector<float>& coeffs) {
    for(float c : coeffs)
        if(std::fabs(c) > 0.0f) return true;
    return false;
}

Vec3f distortPoint(const Vec3f& p, CameraModel model, const std::vector<float>& coeffs) {
    // A point that passes unchanged keeps its own z and is not scaled to z = 1, so callers must
    // still divide by it.
    if(passesUnchanged(model, coeffs, "Unsupported distortion model.")) return p;
    const Vec3f n = dehomogenize(p);
    if(model == CameraModel::PERSPECTIVE) return distortPerspective(n, coeffs);
    // Fisheye: the angle to the axis goes through the odd polynomial.
    const FisheyeCoeffs c(coeffs);
    const float r = std::sqrt(n[0] * n[0] + n[1] * n[1]);
    if(r == 0.0f) return {n[0], n[1], 1.0f};
    // With z = 1 the radius is the tangent of the angle. For (1, 0) and k1 = 0.1, theta is 0.7854
    // and thetaD about 0.834, so the point moves to (0.834, 0).
    const float theta = std::atan(r);
    const float t2 = theta * theta;
    const float t4 = t2 * t2;
    const float thetaD = theta * (1.0f + c.k1 * t2 + c.k2 * t4 + c.k3 * t4 * t2 + c.k4 * t4 * t4);
    return {n[0] * thetaD / r, n[1] * thetaD / r, 1.0f};
}

Vec3f undistortPoint(const Vec3f& p, CameraModel model, const std::vector<float>& coeffs) {
    if(passesUnchanged(model, coeffs, "Unsupported distortion model")) return p;
    if(model == CameraModel::PERSPECTIVE) return undistortPerspective(p, coeffs);
    return undistortFisheye(p, coeffs);
}

Point2f rayToPixel(const Vec3f& ray, const ImgTransformation& t) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const CameraModel model = t.getDistortionModel();
    const auto k = t.getSourceIntrinsicMatrix();
    if(model == CameraModel::EQUIRECTANGULAR || model == CameraModel::CYLINDRICAL) {
        const float rho = std::hypot(ray[0], ray[2]);
        // A ray straight along the y axis has no horizontal direction, hence no angle alpha, and
        // is reported as NaN coordinates.
        if(rho == 0.0f) return Point2f(nan, nan, false);
        const float alpha = std::atan2(ray[0], ray[2]);
        // Equirectangular rows follow the elevation angle, cylindrical rows the height on a
        // cylinder of radius 1.
        const float beta = model == CameraModel::EQUIRECTANGULAR ? std::atan2(ray[1], rho) : ray[1] / rho;
        const Vec3f uvw = mul(k, Vec3f{alpha, beta, 1.0f});
        return Point2f(uvw[0] / uvw[2], uvw[1] / uvw[2], false);
    }
    // Points on or behind the camera plane have no pinhole image. Callers get NaN here, not an
    // exception.
    if(ray[2] <= 0.0f) return Point2f(nan, nan, false);
    const Vec3f d = distortPoint(ray, model, t.getDistortionCoefficients());
    const Vec3f uvw = mul(k, Vec3f{d[0] / d[2], d[1] / d[2], 1.0f});
    return Point2f(uvw[0] / uvw[2], uvw[1] / uvw[2]);
}

// The length of the result depends on the model: equirectangular rays are unit vectors,
// cylindrical ones have a horizontal part of length 1, and the others have z = 1.
Vec3f pixelToRay(Point2f pixel, const ImgTransformation& t) {
    const Vec3f n = mul(t.getSourceIntrinsicMatrixInv(), Vec3f{pixel.x, pixel.y, 1.0f});
    const CameraModel model = t.getDistortionModel();
    if(model == CameraModel::EQUIRECTANGULAR) {
        const float alpha = n[0] / n[2];
        const float beta = n[1] / n[2];
        return {std::sin(alpha) * std::cos(beta), std::sin(beta), std::cos(alpha) * std::cos(beta)};
    }
    if(model == CameraModel::CYLINDRICAL) {
        const float alpha = n[0] / n[2];
        return {std::sin(alpha), n[1] / n[2], std::cos(alpha)};
    }
    const Vec3f d = undistortPoint(n, model, t.getDistortionCoefficients());
    return {d[0] / d[2], d[1] / d[2], 1.0f};
}

}  // namespace zel
