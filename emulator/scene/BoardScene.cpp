// Rendering of the board scene: the board's plane seen through a pinhole is a homography of the
// drawn board, rendered at three times the output size and averaged down so edges carry sub-pixel
// information as a real sensor's would.
#include "scene/BoardScene.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace emulator {
namespace {

constexpr int Supersampling = 3;
constexpr int SquarePixels = 120;
constexpr int MarginSquares = 1;  // white border around the squares, in squares

double number(const nlohmann::json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if(it == object.end() || !it->is_number()) throw std::invalid_argument(std::string("board scene: ") + where + "." + key + " must be a number");
    const double value = it->get<double>();
    if(!std::isfinite(value)) throw std::invalid_argument(std::string("board scene: ") + where + "." + key + " must be finite");
    return value;
}

cv::Vec3d triple(const nlohmann::json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if(it == object.end() || !it->is_array() || it->size() != 3) throw std::invalid_argument(std::string("board scene: ") + where + "." + key + " must be 3 numbers");
    cv::Vec3d v;
    for(int i = 0; i < 3; ++i) {
        const auto& e = (*it)[static_cast<std::size_t>(i)];
        if(!e.is_number() || !std::isfinite(e.get<double>())) throw std::invalid_argument(std::string("board scene: ") + where + "." + key + " must be 3 finite numbers");
        v[i] = e.get<double>();
    }
    return v;
}

RigidPose poseOf(const nlohmann::json& scene, const char* key) {
    const auto it = scene.find(key);
    if(it == scene.end() || !it->is_object()) throw std::invalid_argument(std::string("board scene: ") + key + " must be an object");
    RigidPose pose;
    cv::Rodrigues(triple(*it, "rotation", key), pose.rotation);
    pose.translation = triple(*it, "translation", key);
    return pose;
}

RigidPose compose(const RigidPose& a, const RigidPose& b) {
    return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

RigidPose inverse(const RigidPose& p) {
    const cv::Matx33d rt = p.rotation.t();
    return {rt, -(rt * p.translation)};
}

// The camera in its device's origin-camera frame, from the calibration (camera to origin).
RigidPose cameraToOrigin(const CalibrationHandler& calibration, CameraBoardSocket socket) {
    RigidPose pose;
    if(!calibration.hasCameraCalibration(socket)) return pose;
    CameraBoardSocket origin = CameraBoardSocket::AUTO;
    const auto m = calibration.getExtrinsicsToOrigin(socket, false, origin);
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) pose.rotation(i, j) = m.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j));
        pose.translation[i] = m.at(static_cast<std::size_t>(i)).at(3) / 100.0;  // centimetres
    }
    return pose;
}

}  // namespace

std::shared_ptr<const BoardScene> BoardScene::fromJson(const nlohmann::json& scene) {
    if(!scene.is_object()) throw std::invalid_argument("board scene: must be an object");
    const auto boardIt = scene.find("board");
    if(boardIt == scene.end() || !boardIt->is_object()) throw std::invalid_argument("board scene: board must be an object");
    const auto& b = *boardIt;
    const double squaresX = number(b, "squaresX", "board");
    const double squaresY = number(b, "squaresY", "board");
    const double squareLength = number(b, "squareLength", "board");
    const double markerLength = number(b, "markerLength", "board");
    const double dictionary = number(b, "dictionary", "board");
    if(squaresX < 2 || squaresX > 40 || squaresY < 2 || squaresY > 40 || squaresX != std::floor(squaresX) || squaresY != std::floor(squaresY)) {
        throw std::invalid_argument("board scene: board.squaresX and board.squaresY must be whole numbers from 2 to 40");
    }
    if(!(squareLength > 0.0) || !(markerLength > 0.0) || markerLength >= squareLength) {
        throw std::invalid_argument("board scene: board.markerLength must be positive and shorter than board.squareLength");
    }
    if(dictionary < 0 || dictionary > 20 || dictionary != std::floor(dictionary)) throw std::invalid_argument("board scene: board.dictionary must be an aruco dictionary number");

    auto out = std::make_shared<BoardScene>();
    out->squarePixels_ = SquarePixels;
    out->marginPixels_ = MarginSquares * SquarePixels;
    out->squareLength_ = squareLength;
    out->boardToWorld_ = poseOf(scene, "boardPose");
    out->deviceToWorld_ = poseOf(scene, "devicePose");
    const int nx = static_cast<int>(squaresX);
    const int ny = static_cast<int>(squaresY);
    const auto board = cv::aruco::CharucoBoard::create(nx, ny, static_cast<float>(squareLength), static_cast<float>(markerLength),
                                                       cv::aruco::getPredefinedDictionary(static_cast<int>(dictionary)));
    // Exactly SquarePixels per square, so that the squares' edges fall on pixel boundaries.
    board->draw(cv::Size(nx * SquarePixels + 2 * out->marginPixels_, ny * SquarePixels + 2 * out->marginPixels_), out->board_, out->marginPixels_, 1);
    return out;
}

cv::Mat BoardScene::render(const CalibrationHandler& calibration, CameraBoardSocket socket, const PinholeCamera& camera) const {
    const auto key = std::make_tuple(static_cast<int>(socket), camera.width, camera.height, camera.fx, camera.fy, camera.cx, camera.cy);
    std::lock_guard<std::mutex> lock(mutex_);
    if(const auto it = rendered_.find(key); it != rendered_.end()) return it->second.clone();

    // Board to camera: world to camera after board to world.
    const RigidPose cameraToWorld = compose(deviceToWorld_, cameraToOrigin(calibration, socket));
    const RigidPose boardToCamera = compose(inverse(cameraToWorld), boardToWorld_);
    cv::Mat grey(camera.height, camera.width, CV_8UC1, cv::Scalar(Background));
    const double s = squareLength_ / squarePixels_;
    const cv::Vec3d centre = boardToCamera.rotation * cv::Vec3d(0.5 * (board_.cols - 2 * marginPixels_) * s, 0.5 * (board_.rows - 2 * marginPixels_) * s, 0.0) +
                             boardToCamera.translation;
    if(centre[2] > 0.05) {
        // Drawn pixel (u, v) -> board plane (x, y) in metres; the squares start at the margin.
        const cv::Matx33d planeOfPixel(s, 0, (0.5 - marginPixels_) * s, 0, s, (0.5 - marginPixels_) * s, 0, 0, 1);
        const auto& r = boardToCamera.rotation;
        const auto& t = boardToCamera.translation;
        const cv::Matx33d plane(r(0, 0), r(0, 1), t[0], r(1, 0), r(1, 1), t[1], r(2, 0), r(2, 1), t[2]);
        // Intrinsics of the supersampled picture: pixel centres stay centres.
        const double f = Supersampling;
        const cv::Matx33d k(camera.fx * f, 0, (camera.cx + 0.5) * f - 0.5, 0, camera.fy * f, (camera.cy + 0.5) * f - 0.5, 0, 0, 1);
        const cv::Matx33d homography = k * plane * planeOfPixel;
        cv::Mat big;
        cv::warpPerspective(board_, big, cv::Mat(homography), cv::Size(camera.width * Supersampling, camera.height * Supersampling), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(Background));
        cv::resize(big, grey, grey.size(), 0, 0, cv::INTER_AREA);
    }
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    rendered_.emplace(key, bgr);
    return bgr.clone();
}

}  // namespace emulator
}  // namespace zel
