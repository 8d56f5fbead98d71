// An oracle for the colour of black-body light: Planck's law integrated against an analytic fit of
// the CIE 1931 colour-matching functions (the multi-lobe Gaussians of Wyman, Sloan and Shirley,
// 2013), then XYZ to linear sRGB. It shares nothing with a locus approximation but the sRGB matrix.
#pragma once

#include <cmath>

namespace zel::test {

/// A colour in linear sRGB, over its green.
struct BlackBodyColour {
    double blue = 0.0;
    double red = 0.0;
};

namespace blackbody_detail {

// A Gaussian lobe with one width below its centre and another above.
inline double lobe(double lambda, double centre, double below, double above) {
    const double t = (lambda - centre) / (lambda < centre ? below : above);
    return std::exp(-0.5 * t * t);
}

// Spectral radiance up to a constant factor, the wavelength in nanometres.
inline double planck(double lambdaNm, double kelvin) {
    constexpr double SecondRadiationConstant = 1.438776877e-2;  // metre kelvin
    const double lambda = lambdaNm * 1e-9;
    return 1.0 / (std::pow(lambda, 5) * (std::exp(SecondRadiationConstant / (lambda * kelvin)) - 1.0));
}

}  // namespace blackbody_detail

inline BlackBodyColour blackBodyLight(double kelvin) {
    using blackbody_detail::lobe;
    double x = 0.0, y = 0.0, z = 0.0;
    for(double l = 360.0; l <= 830.0; l += 0.5) {
        const double e = blackbody_detail::planck(l, kelvin);
        x += e * (1.056 * lobe(l, 599.8, 37.9, 31.0) + 0.362 * lobe(l, 442.0, 16.0, 26.7) - 0.065 * lobe(l, 501.1, 20.4, 26.2));
        y += e * (0.821 * lobe(l, 568.8, 46.9, 40.5) + 0.286 * lobe(l, 530.9, 16.3, 31.1));
        z += e * (1.217 * lobe(l, 437.0, 11.8, 36.0) + 0.681 * lobe(l, 459.0, 26.0, 13.8));
    }
    const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    const double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
    return {b / g, r / g};
}

/// The gains of a camera balanced for `balancedKelvin` that takes light of `lightKelvin`, over green.
inline BlackBodyColour balanceGains(double balancedKelvin, double lightKelvin) {
    const BlackBodyColour light = blackBodyLight(lightKelvin), balanced = blackBodyLight(balancedKelvin);
    return {light.blue / balanced.blue, light.red / balanced.red};
}

}  // namespace zel::test
