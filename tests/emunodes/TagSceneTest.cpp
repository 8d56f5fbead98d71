// The still scene's AprilTags: descriptions it must refuse (each with the reason it names), and what
// a camera sees of tags in front of it, behind it and over one another. Where the tags land is
// checked end to end against cv::projectPoints and OpenCV's aruco module in the AprilTag node's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "scene/BoardScene.hpp"

namespace {

using nlohmann::json;
using zel::emulator::BoardScene;

json identityPose() {
    return {{"rotation", {0, 0, 0}}, {"translation", {0, 0, 0}}};
}

json tag(const char* family, double id, double size, double z, double x = 0.0) {
    return {{"family", family}, {"id", id}, {"size", size}, {"pose", {{"rotation", {0, 0, 0}}, {"translation", {x, 0, z}}}}};
}

json tagScene(const std::vector<json>& tags) {
    return {{"tags", json(tags)}, {"devicePose", identityPose()}};
}

TEST(TagScene, RefusesWhatItCannotShow) {
    struct Case {
        const char* reason;
        json scene;
        const char* error;
    };
    json noPose = tag("tag36h11", 1, 0.1, 1.0);
    noPose.erase("pose");
    const std::vector<Case> cases = {
        {"neither a board nor tags", {{"devicePose", identityPose()}}, "board scene: needs a board or tags"},
        {"a family the library does not draw", tagScene({tag("tag36h12", 1, 0.1, 1.0)}),
         "board scene: tags[0].family must be one of tag36h11, tag36h10, tag25h9, tag16h5, tagCircle21h7, tagStandard41h12"},
        {"36h11 has codes 0 to 586", tagScene({tag("tag36h11", 1, 0.1, 1.0), tag("tag36h11", 587, 0.1, 1.0)}),
         "board scene: tags[1].id must be a code of its family, 0 to 586"},
        {"an id between two codes", tagScene({tag("tag16h5", 2.5, 0.1, 1.0)}), "board scene: tags[0].id must be a code of its family, 0 to 29"},
        {"a negative id", tagScene({tag("tag25h9", -1, 0.1, 1.0)}), "board scene: tags[0].id must be a code of its family, 0 to 34"},
        {"a tag of no size", tagScene({tag("tag36h11", 1, 0.0, 1.0)}), "board scene: tags[0].size must be positive"},
        {"a tag without a pose", tagScene({noPose}), "board scene: tags[0].pose must be an object"},
        {"tags that are no list", {{"tags", json::object()}, {"devicePose", identityPose()}}, "board scene: tags must be a list of at most 64"},
        {"more tags than a scene holds", tagScene(std::vector<json>(65, tag("tag36h11", 1, 0.1, 1.0))), "board scene: tags must be a list of at most 64"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            BoardScene::fromJson(c.scene);
            ADD_FAILURE() << "accepted";
        } catch(const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(TagScene, TagsInFrontBehindAndOverOneAnother) {
    zel::emulator::PinholeCamera camera;
    camera.width = 320;
    camera.height = 200;
    camera.fx = camera.fy = 300.0;
    camera.cx = 159.5;
    camera.cy = 99.5;
    const zel::CalibrationHandler none;
    const auto grey = [&](const std::vector<json>& tags) {
        cv::Mat bgr = BoardScene::fromJson(tagScene(tags))->render(none, zel::CameraBoardSocket::CAM_A, camera);
        cv::Mat channels[3];
        cv::split(bgr, channels);
        return channels[0];
    };

    // Behind the camera: nothing but the background.
    const cv::Mat behind = grey({tag("tag36h11", 3, 0.2, -1.0)});
    EXPECT_EQ(cv::countNonZero(behind != BoardScene::Background), 0);

    // In front: the square at its border, 0.2 m at 1 m, is 60 pixels wide about the centre; the
    // border's black ring and the white card around it are there.
    const cv::Mat front = grey({tag("tag36h11", 3, 0.2, 1.0)});
    EXPECT_EQ(front.at<std::uint8_t>(100, 132), 0) << "black ring, left of the centre";
    EXPECT_EQ(front.at<std::uint8_t>(100, 187), 0) << "black ring, right of the centre";
    EXPECT_EQ(front.at<std::uint8_t>(100, 125), 255) << "white border of the tag";
    EXPECT_EQ(front.at<std::uint8_t>(100, 118), 255) << "white card";
    EXPECT_EQ(front.at<std::uint8_t>(100, 105), BoardScene::Background);

    // A nearer tag covers a farther one wherever both fall, whichever comes first in the list.
    const json nearer = tag("tag36h11", 3, 0.2, 1.0);
    const json farther = tag("tag36h11", 4, 0.8, 2.0);  // twice as wide in the picture
    const cv::Mat both = grey({farther, nearer});
    EXPECT_EQ(cv::norm(both, grey({nearer, farther}), cv::NORM_INF), 0.0);
    const cv::Rect near(130, 70, 60, 60);
    EXPECT_EQ(cv::norm(both(near), front(near), cv::NORM_INF), 0.0) << "the nearer tag whole";
    EXPECT_GT(cv::countNonZero(both != front), 0) << "the farther tag shows around it";
}

}  // namespace
