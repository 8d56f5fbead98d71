// Cameras over a floor for the planar projection tests: pinholes given by intrinsics, axes and centre
// (centimetres, relative to CAM_A), their transformations, and the numpy rendering of a textured
// floor as they see it (planar_reference.py).
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/stitching/PlanarStitcher.hpp"

namespace zel::test::planar {

struct Cam {
    float fx = 60.0f;
    float fy = 60.0f;
    float cx = 39.5f;
    float cy = 29.5f;
    unsigned width = 80;
    unsigned height = 60;
    /// Columns: the camera's axes in the origin's coordinates.
    cv::Matx33d rotation = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
    cv::Vec3d center;
    CameraBoardSocket origin = CameraBoardSocket::CAM_A;
};

/// A camera at (x, y, z) cm looking straight down (-z), its image x along the origin's x.
inline Cam downward(double x, double y, double z, unsigned width = 80, unsigned height = 60, float focal = 60.0f) {
    Cam c;
    c.fx = c.fy = focal;
    c.width = width;
    c.height = height;
    c.cx = (static_cast<float>(width) - 1.0f) * 0.5f;
    c.cy = (static_cast<float>(height) - 1.0f) * 0.5f;
    c.center = cv::Vec3d(x, y, z);
    return c;
}

/// The same camera turned by `yaw` degrees about the vertical and tilted by `tilt` degrees about its
/// own x axis.
inline Cam turned(Cam c, double yaw, double tilt) {
    const double a = yaw * CV_PI / 180.0;
    const double b = tilt * CV_PI / 180.0;
    const cv::Matx33d z(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    const cv::Matx33d x(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
    c.rotation = z * c.rotation * x;
    return c;
}

inline ImgTransformation transformationOf(const Cam& c) {
    ImgTransformation t;
    t.setSourceSize(c.width, c.height).setSize(c.width, c.height).setIntrinsicMatrix({{{c.fx, 0.0f, c.cx}, {0.0f, c.fy, c.cy}, {0.0f, 0.0f, 1.0f}}});
    std::vector<std::vector<float>> rows(3, std::vector<float>(3));
    for(int r = 0; r < 3; ++r) {
        for(int k = 0; k < 3; ++k) rows[r][k] = static_cast<float>(c.rotation(r, k));
    }
    t.setExtrinsics(Extrinsics(rows, Point3f(static_cast<float>(c.center[0]), static_cast<float>(c.center[1]), static_cast<float>(c.center[2])), c.origin,
                               LengthUnit::CENTIMETER));
    return t;
}

inline std::vector<ImgTransformation> transformations(const std::vector<Cam>& cameras) {
    std::vector<ImgTransformation> out;
    for(const auto& c : cameras) out.push_back(transformationOf(c));
    return out;
}

inline StitchingProperties::VirtualCamera virtualCamera(const Cam& c) {
    StitchingProperties::VirtualCamera view;
    for(int r = 0; r < 3; ++r) {
        for(int k = 0; k < 3; ++k) view.pose[r][k] = static_cast<float>(c.rotation(r, k));
        view.pose[r][3] = static_cast<float>(c.center[r]);
    }
    view.pose[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    view.unit = LengthUnit::CENTIMETER;
    view.intrinsics = {{{c.fx, 0.0f, c.cx}, {0.0f, c.fy, c.cy}, {0.0f, 0.0f, 1.0f}}};
    view.width = c.width;
    view.height = c.height;
    return view;
}

/// The floor z = 0, normal up, in centimetres; other settings at their defaults.
inline utilities::PlanarStitcher::Config config() {
    utilities::PlanarStitcher::Config c;
    c.plane = StitchingProperties::Plane{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, LengthUnit::CENTIMETER};
    return c;
}

struct Rendered {
    std::vector<cv::Mat> images;
    cv::Mat view;
    /// 255 where some camera sees the view's floor point.
    cv::Mat seen;
};

inline nlohmann::json cameraJson(const Cam& c) {
    nlohmann::json r = nlohmann::json::array();
    for(int i = 0; i < 9; ++i) r.push_back(c.rotation(i / 3, i % 3));
    return {{"K", {c.fx, 0.0, c.cx, 0.0, c.fy, c.cy, 0.0, 0.0, 1.0}}, {"R", r}, {"C", {c.center[0], c.center[1], c.center[2]}}, {"w", c.width}, {"h", c.height}};
}

inline cv::Mat fromHex(const std::string& hex, int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    if(hex.size() != m.total() * m.elemSize() * 2) throw std::runtime_error("the reference's image has another size");
    for(std::size_t i = 0; i < hex.size() / 2; ++i) m.data[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return m;
}

inline Rendered render(const std::vector<Cam>& cameras, const Cam& view) {
    nlohmann::json request = {{"cameras", nlohmann::json::array()}, {"view", cameraJson(view)}};
    for(const auto& c : cameras) request["cameras"].push_back(cameraJson(c));
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/tests/stitching/planar_reference.py");
    std::stringstream script;
    script << file.rdbuf();
    const auto text = request.dump();
    const auto answer = nlohmann::json::parse(runPython(script.str(), std::vector<std::uint8_t>(text.begin(), text.end())));
    Rendered out;
    for(std::size_t i = 0; i < cameras.size(); ++i) {
        out.images.push_back(fromHex(answer["cameras"][i].get<std::string>(), static_cast<int>(cameras[i].height), static_cast<int>(cameras[i].width), CV_8UC3));
    }
    out.view = fromHex(answer["view"].get<std::string>(), static_cast<int>(view.height), static_cast<int>(view.width), CV_8UC3);
    out.seen = fromHex(answer["seen"].get<std::string>(), static_cast<int>(view.height), static_cast<int>(view.width), CV_8U);
    return out;
}

}  // namespace zel::test::planar
