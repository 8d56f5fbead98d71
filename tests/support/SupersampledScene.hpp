// The emulator's card scene rendered the way a renderer built on OpenCV makes it, for checking and
// timing the emulator's own renderer: each surface's texture (one pixel per cell) warped with
// nearest sampling into a view `factor` times finer along each axis, the card over the wall, then
// each pixel the mean of its factor x factor samples (cv::resize with INTER_AREA). Point samples
// approach the mean over a pixel's footprint as the factor grows. Needs the emulator's scene
// headers on the include path.
#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "scene/Scene.hpp"

namespace zel::test {

class SupersampledScene {
   public:
    /// Only a camera that looks straight ahead: its view of a plane facing the rig is a scaling.
    SupersampledScene(const emulator::PinholeCamera& camera, int factor) : camera_(camera), factor_(factor) {
        if(camera.rotation != cv::Matx33d::eye()) throw std::invalid_argument("the supersampled scene needs a camera that looks straight ahead");
        if(factor < 1) throw std::invalid_argument("the supersampling factor must be 1 or more");
        // The wall's cells the view can reach while the rig sways (a few centimetres; 20 allowed).
        constexpr double Sway = 0.2;
        const double cell = emulator::Scene::texture(emulator::SceneSurface::Wall, 0, {}).cell;
        const auto cells = [&](double from, double to) {
            const int first = static_cast<int>(std::floor(from / cell)) - 1;
            return std::make_pair(first, static_cast<int>(std::ceil(to / cell)) + 2 - first);
        };
        const double z = emulator::Scene::WallDepth;
        const auto [column, columns] = cells(rayX(-0.5) * z + camera.positionX - Sway, rayX(camera.width - 0.5) * z + camera.positionX + Sway);
        const auto [row, rows] = cells(rayY(-0.5) * z + camera.positionY, rayY(camera.height - 0.5) * z + camera.positionY);
        wall_ = emulator::Scene::texture(emulator::SceneSurface::Wall, 0, {column, row, columns, rows});
        wallFirst_ = {column, row};
    }

    /// The picture at scene time `t` (CV_8UC3 of the camera's size).
    void render(double t, cv::Mat& bgr) {
        const double originX = emulator::Scene::rigX(t) + camera_.positionX;
        const cv::Size fine(camera_.width * factor_, camera_.height * factor_);
        canvas_.create(fine, CV_8UC3);
        warp(wall_, emulator::Scene::WallDepth, originX - wallFirst_.x * wall_.cell, camera_.positionY - wallFirst_.y * wall_.cell, {0, 0}, canvas_);

        const emulator::SceneObject card = emulator::Scene::objects(emulator::SceneLayout::Card, t).front();
        if(card_.colours.empty()) {
            const double cell = emulator::Scene::texture(emulator::SceneSurface::Object, card.label, {}).cell;
            card_ = emulator::Scene::texture(emulator::SceneSurface::Object,
                                             card.label,
                                             {0, 0, static_cast<int>(std::ceil((card.right - card.left) / cell)), static_cast<int>(std::ceil((card.bottom - card.top) / cell))});
        }
        // The fine pixels whose centres fall on the card.
        const auto from = [&](double slope, double focal, double centre, int size) {
            return std::clamp(static_cast<int>(std::ceil((slope * focal + centre + 0.5) * factor_ - 0.5)), 0, size);
        };
        const double perMetre = 1.0 / card.depth;
        const int left = from((card.left - originX) * perMetre, camera_.fx, camera_.cx, fine.width);
        const int right = from((card.right - originX) * perMetre, camera_.fx, camera_.cx, fine.width);
        const int top = from((card.top - camera_.positionY) * perMetre, camera_.fy, camera_.cy, fine.height);
        const int bottom = from((card.bottom - camera_.positionY) * perMetre, camera_.fy, camera_.cy, fine.height);
        if(right > left && bottom > top) {
            cv::Mat onCard = canvas_(cv::Rect(left, top, right - left, bottom - top));
            warp(card_, card.depth, originX - card.left, camera_.positionY - card.top, {left, top}, onCard);
        }
        cv::resize(canvas_, bgr, cv::Size(camera_.width, camera_.height), 0, 0, cv::INTER_AREA);
    }

   private:
    double rayX(double u) const {
        return (u - camera_.cx) / camera_.fx;
    }
    double rayY(double v) const {
        return (v - camera_.cy) / camera_.fy;
    }

    // Fills `out` (the fine pixels from `corner` on) with the texture of a plane `depth` metres
    // away whose cell (0, 0) starts `offsetX`, `offsetY` metres left of and above the camera's
    // centre. Nearest sampling rounds, so the source is moved by half a cell to take the cell a
    // sample falls in.
    void warp(const emulator::SceneTexture& texture, double depth, double offsetX, double offsetY, cv::Point corner, cv::Mat& out) const {
        const double scaleX = depth / (camera_.fx * factor_ * texture.cell);
        const double scaleY = depth / (camera_.fy * factor_ * texture.cell);
        const double shiftX = (rayX((corner.x + 0.5) / factor_ - 0.5) * depth + offsetX) / texture.cell - 0.5;
        const double shiftY = (rayY((corner.y + 0.5) / factor_ - 0.5) * depth + offsetY) / texture.cell - 0.5;
        const cv::Matx23d toTexture(scaleX, 0.0, shiftX, 0.0, scaleY, shiftY);
        cv::warpAffine(texture.colours, out, toTexture, out.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    }

    emulator::PinholeCamera camera_;
    int factor_;
    emulator::SceneTexture wall_;
    cv::Point wallFirst_;
    emulator::SceneTexture card_;
    cv::Mat canvas_;
};

}  // namespace zel::test
