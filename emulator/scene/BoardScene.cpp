// Rendering of the board scene: the plane of the board and of each tag seen through a pinhole is a
// homography of its drawing, rendered at three times the output size and averaged down so edges carry
// sub-pixel information as a real sensor's would.
#include "scene/BoardScene.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <memory>
#include <string>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h10.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagStandard41h12.h>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace emulator {
namespace {

// Output pixels are the mean of 3 by 3 rendered ones, so the cost of each warp grows with the
// square of this factor.
constexpr int Supersampling = 3;
constexpr int SquarePixels = 120;
constexpr int MarginSquares = 1;  // white border around the squares, in squares
constexpr int TagModulePixels = 40;  // drawn pixels per module of a tag
constexpr int TagCardModules = 1;    // white card around a tag, in modules
constexpr int MaxTags = 64;

// Reads a required number or throws an exception naming the full path, such as "board.squaresX".
// The finite check matters because a JSON value built in code can hold NaN or infinity and still
// count as a number.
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

// The rotation is a Rodrigues vector: its direction is the axis and its length the angle in
// radians. For example (0, 0, 1.5708) turns x onto y, and (0, 0, 0) gives the identity.
RigidPose poseOf(const nlohmann::json& scene, const char* key) {
    const auto it = scene.find(key);
    if(it == scene.end() || !it->is_object()) throw std::invalid_argument(std::string("board scene: ") + key + " must be an object");
    RigidPose pose;
    cv::Rodrigues(triple(*it, "rotation", key), pose.rotation);
    pose.translation = triple(*it, "translation", key);
    return pose;
}

// Applies b first and then a, so the inner frames must match: worldToCamera composed with
// boardToWorld gives boardToCamera. Swapping the arguments gives a different pose.
RigidPose compose(const RigidPose& a, const RigidPose& b) {
    return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

// The transpose stands in for the matrix inverse, which holds only while the rotation is
// orthonormal.
RigidPose inverse(const RigidPose& p) {
    const cv::Matx33d rt = p.rotation.t();
    return {rt, -(rt * p.translation)};
}

// The camera in its device's origin-camera frame, from the calibration (camera to origin).
RigidPose cameraToOrigin(const CalibrationHandler& calibration, CameraBoardSocket socket) {
    RigidPose pose;
    // A socket without calibration is not an error: it keeps the default-constructed pose.
    if(!calibration.hasCameraCalibration(socket)) return pose;
    CameraBoardSocket origin = CameraBoardSocket::AUTO;
    const auto m = calibration.getExtrinsicsToOrigin(socket, false, origin);
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) pose.rotation(i, j) = m.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j));
        // The fourth column holds the translation. Scene lengths are in metres, so 7.5 from the
        // calibration becomes 0.075.
        pose.translation[i] = m.at(static_cast<std::size_t>(i)).at(3) / 100.0;  // centimetres
    }
    return pose;
}

// Like poseOf, but for a pose nested in a list entry: errors inside the pose carry the entry's
// name, as in "tags[2].rotation must be 3 numbers".
RigidPose poseIn(const nlohmann::json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if(it == object.end() || !it->is_object()) throw std::invalid_argument(std::string("board scene: ") + where + "." + key + " must be an object");
    RigidPose pose;
    cv::Rodrigues(triple(*it, "rotation", where), pose.rotation);
    pose.translation = triple(*it, "translation", where);
    return pose;
}

// The AprilTag families a scene can show, by the library's names.
struct TagFamily {
    const char* name;
    // A family must be released by the destroy function that belongs to its create function, so
    // the two are kept side by side.
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};

const TagFamily* tagFamily(const std::string& name) {
    // Static storage keeps the returned pointer valid after the call. A family added here must
    // also be added to the error text in fromJson.
    static const TagFamily families[] = {
        {"tag36h11", tag36h11_create, tag36h11_destroy},
        {"tag36h10", tag36h10_create, tag36h10_destroy},
        {"tag25h9", tag25h9_create, tag25h9_destroy},
        {"tag16h5", tag16h5_create, tag16h5_destroy},
        {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
        {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    };
    for(const auto& family : families) {
        if(name == family.name) return &family;
    }
    return nullptr;
}

int dictionaryNumber(const nlohmann::json& object, const char* where) {
    const double dictionary = number(object, "dictionary", where);
    // The checks come before the cast to int: 3.0 passes, while 2.5, -1 and 21 are refused.
    if(dictionary < 0 || dictionary > 20 || dictionary != std::floor(dictionary)) {
        throw std::invalid_argument(std::string("board scene: ") + where + ".dictionary must be an aruco dictionary number");
    }
    return static_cast<int>(dictionary);
}

// The plane z = 0 of a frame carried into the camera by `toCamera`, as a homography of (x, y, 1).
cv::Matx33d planeToCamera(const RigidPose& toCamera) {
    const auto& r = toCamera.rotation;
    const auto& t = toCamera.translation;
    // With z = 0 the third rotation column contributes nothing, so the translation takes its
    // place. Multiplying by (x, y, 1) gives the point in camera coordinates, its third component
    // being the depth.
    return cv::Matx33d(r(0, 0), r(0, 1), t[0], r(1, 0), r(1, 1), t[1], r(2, 0), r(2, 1), t[2]);
}

}  // namespace

// Checks the description and draws the flat pictures once, so that render only has to warp them.
// The first bad value throws std::invalid_argument and the partly filled scene is discarded.
// "devicePose" is required in every scene, "boardPose" only when there is a board.
std::shared_ptr<const BoardScene> BoardScene::fromJson(const nlohmann::json& scene) {
    if(!scene.is_object()) throw std::invalid_argument("board scene: must be an object");
    const auto boardIt = scene.find("board");
    const auto tagsIt = scene.find("tags");
    // An empty tags list passes this test, and a scene with nothing else renders as plain
    // background.
    if(boardIt == scene.end() && tagsIt == scene.end()) throw std::invalid_argument("board scene: needs a board or tags");
    auto out = std::make_shared<BoardScene>();
    out->deviceToWorld_ = poseOf(scene, "devicePose");
    if(boardIt != scene.end()) {
        if(!boardIt->is_object()) throw std::invalid_argument("board scene: board must be an object");
        const auto& b = *boardIt;
        const double squaresX = number(b, "squaresX", "board");
        const double squaresY = number(b, "squaresY", "board");
        const double squareLength = number(b, "squareLength", "board");
        const double markerLength = number(b, "markerLength", "board");
        if(squaresX < 2 || squaresX > 40 || squaresY < 2 || squaresY > 40 || squaresX != std::floor(squaresX) || squaresY != std::floor(squaresY)) {
            throw std::invalid_argument("board scene: board.squaresX and board.squaresY must be whole numbers from 2 to 40");
        }
        if(!(squareLength > 0.0) || !(markerLength > 0.0) || markerLength >= squareLength) {
            throw std::invalid_argument("board scene: board.markerLength must be positive and shorter than board.squareLength");
        }
        const int dictionary = dictionaryNumber(b, "board");

        out->squarePixels_ = SquarePixels;
        out->marginPixels_ = MarginSquares * SquarePixels;
        out->squareLength_ = squareLength;
        out->boardToWorld_ = poseOf(scene, "boardPose");
        const int nx = static_cast<int>(squaresX);
        const int ny = static_cast<int>(squaresY);
        const auto board = cv::aruco::CharucoBoard::create(nx, ny, static_cast<float>(squareLength), static_cast<float>(markerLength),
                                                           cv::aruco::getPredefinedDictionary(dictionary));
        // Exactly SquarePixels per square, so that the squares' edges fall on pixel boundaries.
        board->draw(cv::Size(nx * SquarePixels + 2 * out->marginPixels_, ny * SquarePixels + 2 * out->marginPixels_), out->board_, out->marginPixels_, 1);
    }
    if(tagsIt != scene.end()) {
        if(!tagsIt->is_array() || tagsIt->size() > MaxTags) throw std::invalid_argument("board scene: tags must be a list of at most " + std::to_string(MaxTags));
        for(std::size_t i = 0; i < tagsIt->size(); ++i) {
            const auto& t = (*tagsIt)[i];
            const std::string where = "tags[" + std::to_string(i) + "]";
            if(!t.is_object()) throw std::invalid_argument("board scene: " + where + " must be an object");
            const auto familyIt = t.find("family");
            // A missing family, one that is not a string and an unknown name all end as nullptr
            // and share one error.
            const TagFamily* family = familyIt != t.end() && familyIt->is_string() ? tagFamily(familyIt->get<std::string>()) : nullptr;
            if(family == nullptr) {
                throw std::invalid_argument("board scene: " + where + ".family must be one of tag36h11, tag36h10, tag25h9, tag16h5, tagCircle21h7, tagStandard41h12");
            }
            // The family is created before the id is read because its code count bounds the id.
            // The unique_ptr frees it even when a later check throws.
            const std::unique_ptr<apriltag_family_t, void (*)(apriltag_family_t*)> codes(family->create(), family->destroy);
            const double id = number(t, "id", where.c_str());
            if(id < 0 || id >= codes->ncodes || id != std::floor(id)) {
                throw std::invalid_argument("board scene: " + where + ".id must be a code of its family, 0 to " + std::to_string(codes->ncodes - 1));
            }
            const double size = number(t, "size", where.c_str());
            if(!(size > 0.0)) throw std::invalid_argument("board scene: " + where + ".size must be positive");
            Tag tag;
            tag.tagToWorld = poseIn(t, "pose", where.c_str());
            const std::unique_ptr<image_u8_t, void (*)(image_u8_t*)> drawn(apriltag_to_image(codes.get(), static_cast<std::uint32_t>(id)), image_u8_destroy);
            // This Mat only borrows the library's buffer, whose rows may be padded to the stride,
            // so it must not outlive `drawn`. copyMakeBorder then makes a copy that owns its
            // pixels.
            const cv::Mat modules(drawn->height, drawn->width, CV_8UC1, drawn->buf, static_cast<std::size_t>(drawn->stride));
            cv::Mat carded;
            cv::copyMakeBorder(modules, carded, TagCardModules, TagCardModules, TagCardModules, TagCardModules, cv::BORDER_CONSTANT, cv::Scalar(255));
            // Nearest neighbour keeps the module edges hard; any softening is left to the warp and
            // the final averaging.
            cv::resize(carded, tag.image, cv::Size(), TagModulePixels, TagModulePixels, cv::INTER_NEAREST);
            // The given size spans width_at_border modules, not the whole drawing. With size 0.16
            // and a width of 8, a pixel is 0.16 / (8 * 40) = 0.0005 m.
            tag.metresPerPixel = size / (codes->width_at_border * TagModulePixels);
            // Half the side of the whole card, white edge included. A drawing of 10 modules plus
            // the card is 12 * 40 = 480 pixels, so at 0.0005 m per pixel this is 0.12 m.
            tag.halfExtent = 0.5 * tag.image.cols * tag.metresPerPixel;
            out->tags_.push_back(std::move(tag));
        }
    }
    return out;
}

cv::Mat BoardScene::render(const CalibrationHandler& calibration, CameraBoardSocket socket, const PinholeCamera& camera) const {
    const auto key = std::make_tuple(static_cast<int>(socket), camera.width, camera.height, camera.fx, camera.fy, camera.cx, camera.cy);
    // The lock is held for the whole rendering, so concurrent calls wait for each other and a
    // picture is not rendered twice for the same key.
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers get a clone, since a cv::Mat copy shares its pixels and drawing on it would alter
    // the stored picture.
    if(const auto it = rendered_.find(key); it != rendered_.end()) return it->second.clone();

    // Chains camera to origin camera to world, so "devicePose" places the origin camera's frame in
    // the world.
    const RigidPose cameraToWorld = compose(deviceToWorld_, cameraToOrigin(calibration, socket));
    const RigidPose worldToCamera = inverse(cameraToWorld);
    // Intrinsics of the supersampled picture: pixel centres stay centres.
    const double f = Supersampling;
    // Output pixel 0 covers big pixels 0 to 2, whose centre is 1, and (0 + 0.5) * 3 - 0.5 = 1.
    // Scaling cx by 3 alone would shift the picture by one big pixel.
    const cv::Matx33d k(camera.fx * f, 0, (camera.cx + 0.5) * f - 0.5, 0, camera.fy * f, (camera.cy + 0.5) * f - 0.5, 0, 0, 1);
    const cv::Size bigSize(camera.width * Supersampling, camera.height * Supersampling);
    cv::Mat big(bigSize, CV_8UC1, cv::Scalar(Background));
    if(!board_.empty()) {
        const RigidPose boardToCamera = compose(worldToCamera, boardToWorld_);
        const double s = squareLength_ / squarePixels_;
        // The board frame starts at the corner of the squares, so the margins are taken off before
        // halving to find the middle.
        const cv::Vec3d centre = boardToCamera.rotation * cv::Vec3d(0.5 * (board_.cols - 2 * marginPixels_) * s, 0.5 * (board_.rows - 2 * marginPixels_) * s, 0.0) +
                                 boardToCamera.translation;
        // The camera looks along +z. The board is drawn when its middle lies more than 5 cm ahead.
        if(centre[2] > 0.05) {
            // Drawn pixel (u, v) -> board plane (x, y) in metres; the squares start at the margin.
            const cv::Matx33d planeOfPixel(s, 0, (0.5 - marginPixels_) * s, 0, s, (0.5 - marginPixels_) * s, 0, 0, 1);
            // The product reads right to left: drawn pixel, board plane, camera, big picture. This
            // warp repaints the whole picture, background included, so it must come before the
            // tags.
            cv::warpPerspective(board_, big, cv::Mat(k * planeToCamera(boardToCamera) * planeOfPixel), bigSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                cv::Scalar(Background));
        }
    }
    // Tags over the board, the farther ones first so that nearer ones cover them. A tag that reaches
    // behind the camera is left out (a homography cannot show it).
    std::vector<std::pair<double, const Tag*>> visible;
    for(const auto& tag : tags_) {
        const RigidPose tagToCamera = compose(worldToCamera, tag.tagToWorld);
        bool inFront = true;
        for(const double x : {-tag.halfExtent, tag.halfExtent}) {
            // Depth varies linearly over a plane, so if all four corners are more than 5 cm ahead,
            // the whole card is.
            for(const double y : {-tag.halfExtent, tag.halfExtent}) inFront = inFront && (tagToCamera.rotation * cv::Vec3d(x, y, 0) + tagToCamera.translation)[2] > 0.05;
        }
        if(inFront) visible.emplace_back(cv::norm(tagToCamera.translation), &tag);
    }
    // Sorted by the distance to each tag's centre. Stability keeps list order on ties, so of two
    // equally distant tags the later one is painted on top.
    std::stable_sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for(const auto& entry : visible) {
        const Tag* tag = entry.second;
        const double s = tag->metresPerPixel;
        // Drawn pixel (u, v) -> tag plane (x, y) in metres, the origin at the drawing's centre.
        const cv::Matx33d planeOfPixel(s, 0, 0.5 * s - tag->halfExtent, 0, s, 0.5 * s - tag->halfExtent, 0, 0, 1);
        // The transparent border leaves pixels outside the card untouched, which keeps the board
        // and the farther tags already painted.
        cv::warpPerspective(tag->image, big, cv::Mat(k * planeToCamera(compose(worldToCamera, tag->tagToWorld)) * planeOfPixel), bigSize, cv::INTER_LINEAR,
                            cv::BORDER_TRANSPARENT);
    }
    cv::Mat grey;
    // At an exact factor of 3, INTER_AREA averages each 3 by 3 block: 3 black and 6 white (255)
    // pixels give 170, which is how an edge's position within a pixel survives.
    cv::resize(big, grey, cv::Size(camera.width, camera.height), 0, 0, cv::INTER_AREA);
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    // The stored picture shares its pixels with `bgr`, hence the clone on return here as well.
    rendered_.emplace(key, bgr);
    return bgr.clone();
}

}  // namespace emulator
}  // namespace zel
