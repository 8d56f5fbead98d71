// Rendering of the synthetic world. Every pixel is a function of (camera, time, u, v) alone: the
// mean of the texture over the pixel's footprint, as a sensor integrates the light over its pixel
// area, so a stereo pair carries the sub-pixel shifts of its geometry. Both layouts render the same
// way: their objects, then the wall and (in the room) the floor behind them. The footprints are
// computed once per column and row for a camera that looks straight ahead; a pixel then costs a
// few integer hashes (one per texture cell it overlaps, about two to four).
#include "scene/Scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace emulator {
namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double RigAmplitude = 0.05;  // metres
constexpr double RigPeriod = 5.0;      // seconds
constexpr double CardAmplitude = 0.3;
constexpr double CardPeriod = 4.0;
constexpr double WallCell = 0.04;  // texture cell edges, metres
constexpr double CardCell = 0.025;
constexpr double DefaultHfovDeg = 72.0;
constexpr double RoomCell = 0.03;   // the box's and the poster's cells
// Floor tiles, in x and in depth: small enough that a tile near the wall spans a few pixels across,
// so the floor keeps texture for the stereo matcher all the way back.
constexpr double FloorCell = 0.03;

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t cellHash(std::int64_t cx, std::int64_t cy, std::uint32_t seed) {
    return mix(static_cast<std::uint32_t>(cx) * 0x9E3779B1U ^ mix(static_cast<std::uint32_t>(cy) + seed));
}

std::int64_t cellIndex(double coordinate, double cell) {
    return static_cast<std::int64_t>(std::floor(coordinate / cell));
}

// A two-tone surface: each cell one of two base colours, with a little noise per cell.
void paintTwoTone(std::uint32_t h, bool dark, const std::array<int, 3>& darkBase, const std::array<int, 3>& lightBase, std::uint8_t* out) {
    const std::array<int, 3>& base = dark ? darkBase : lightBase;
    out[0] = static_cast<std::uint8_t>(base[0] + static_cast<int>(h & 31));
    out[1] = static_cast<std::uint8_t>(base[1] + static_cast<int>((h >> 5) & 31));
    out[2] = static_cast<std::uint8_t>(base[2] + static_cast<int>((h >> 10) & 31));
}

// The two surfaces' colours: the card a warm two-tone checker with a little noise, easy to tell
// from the wall.
void paintCard(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    paintTwoTone(cellHash(column, row, 0xC0FFEEU), ((column + row) & 1) != 0, {20, 60, 140}, {60, 150, 220}, out);
}

// The bare wall's one colour.
constexpr double BareWallGrey = 128.0;

void paintWall(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    const std::uint32_t h = cellHash(column, row, 0x5EED5U);
    out[0] = static_cast<std::uint8_t>(h);
    out[1] = static_cast<std::uint8_t>(h >> 8);
    out[2] = static_cast<std::uint8_t>(h >> 16);
}

// The box: a cool blue two-tone checker; the poster: yellow-green bands with a little noise; the
// floor: grey tiles. Each keeps a noise per cell, so the stereo matcher finds texture everywhere, and
// none shares the card's colours.
void paintBox(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    paintTwoTone(cellHash(column, row, 0xB0C5U), ((column + row) & 1) != 0, {120, 80, 10}, {200, 160, 40}, out);
}

void paintPoster(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    paintTwoTone(cellHash(column, row, 0x9057U), (row & 1) != 0, {30, 110, 60}, {40, 200, 150}, out);
}

void paintFloor(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    const std::uint32_t h = cellHash(column, row, 0xF1002U);
    const auto grey = static_cast<std::uint8_t>(70 + (h & 127));
    out[0] = grey;
    out[1] = static_cast<std::uint8_t>(grey + 10);
    out[2] = static_cast<std::uint8_t>(grey + 20);
}

// What a ray from (originX, originY) on the rig meets first: the nearest object, else the floor
// (when the layout has one) when it comes before the wall, else the wall. `distance` is how far
// along the ray (of unit camera z) the surface lies, which is the depth the camera measures.
struct RayHit {
    SceneSurface surface = SceneSurface::Wall;
    std::size_t object = 0;
    double distance = 0.0;
};

RayHit rayHit(const std::vector<SceneObject>& objects, bool floor, double originX, double originY, const cv::Vec3d& ray) {
    RayHit hit;
    hit.distance = Scene::WallDepth / ray[2];
    if(floor && ray[1] > 0.0) {
        const double s = (Scene::FloorHeight - originY) / ray[1];
        if(s * ray[2] < Scene::WallDepth) {
            hit.surface = SceneSurface::Floor;
            hit.distance = s;
        }
    }
    for(std::size_t i = 0; i < objects.size(); ++i) {
        const SceneObject& o = objects[i];
        const double s = o.depth / ray[2];
        if(s >= hit.distance) continue;
        const double x = originX + ray[0] * s;
        const double y = originY + ray[1] * s;
        if(x >= o.left && x < o.right && y >= o.top && y < o.bottom) {
            hit.surface = SceneSurface::Object;
            hit.object = i;
            hit.distance = s;
        }
    }
    return hit;
}

// The ray of pixel (u, v) in the rig frame: the camera's ray (z = 1) turned by its rotation.
cv::Vec3d rigRay(const PinholeCamera& camera, double u, double v) {
    return camera.rotation * cv::Vec3d((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0);
}

// A camera takes in the light of the pixel's whole footprint, not of one point: a pixel is the mean
// of the texture over the part of a surface it sees. Along one axis that part is an interval.
struct Span {
    double from;
    double to;
};

// Calls f(cell, weight) for every texture cell the span overlaps, the weights its share of the span
// (together 1). A span of no length takes the cell it lies in.
template <typename F>
void forEachCell(Span span, double cell, F&& f) {
    const double length = span.to - span.from;
    const std::int64_t first = cellIndex(span.from, cell);
    if(!(length > 0.0)) {
        f(first, 1.0);
        return;
    }
    const std::int64_t last = cellIndex(span.to, cell);
    for(std::int64_t k = first; k <= last; ++k) {
        const double weight = (std::min(span.to, static_cast<double>(k + 1) * cell) - std::max(span.from, static_cast<double>(k) * cell)) / length;
        if(weight > 0.0) f(k, weight);
    }
}

// A surface's texture: the colour of cell (column, row).
using Paint = void (*)(std::int64_t, std::int64_t, std::uint8_t*);

// Adds `weight` times the mean colour of a texture over the rectangle x by y to `sum`.
void addMean(Span x, Span y, double cell, Paint paint, double weight, double* sum) {
    forEachCell(x, cell, [&](std::int64_t column, double wx) {
        forEachCell(y, cell, [&](std::int64_t row, double wy) {
            std::uint8_t colour[3];
            paint(column, row, colour);
            const double w = weight * wx * wy;
            for(int c = 0; c < 3; ++c) sum[c] += w * colour[c];
        });
    });
}

// The share of a span inside [0, size), and that part of it.
double shareInside(Span span, double size, Span& inside) {
    inside = {std::max(span.from, 0.0), std::min(span.to, size)};
    const double length = span.to - span.from;
    if(!(length > 0.0)) return span.from >= 0.0 && span.from < size ? 1.0 : 0.0;
    return inside.to > inside.from ? (inside.to - inside.from) / length : 0.0;
}

// Most footprints lie within one texture cell (a pixel sees a few millimetres, a cell is centimetres
// wide): that cell's colour is the mean, painted without weighing. False when the footprint
// reaches into another cell.
bool paintOneCell(Span x, Span y, double cell, Paint paint, std::uint8_t* out) {
    const std::int64_t column = cellIndex(x.from, cell);
    if(cellIndex(x.to, cell) != column) return false;
    const std::int64_t row = cellIndex(y.from, cell);
    if(cellIndex(y.to, cell) != row) return false;
    paint(column, row, out);
    return true;
}

// An object of the layout as the renderer sees it: its rectangle relative to the camera's centre
// and the texture it shows.
struct Layer {
    double depth;
    double left;
    double top;
    double width;
    double height;
    double cell;
    Paint paint;
};

Layer layerOf(const SceneObject& object, double originX, double originY) {
    Layer layer{object.depth, object.left - originX, object.top - originY, object.right - object.left, object.bottom - object.top, RoomCell, paintPoster};
    if(object.label == 1) {
        layer.cell = CardCell;
        layer.paint = paintCard;
    } else if(object.label == 2) {
        layer.paint = paintBox;
    }
    return layer;
}

// What one camera sees at one moment: the objects nearest first, and the floor when the layout has
// one (its height below the camera's centre, and the slope of the rays that meet it at the wall).
struct View {
    std::vector<Layer> layers;
    double originX = 0.0;
    double originY = 0.0;
    bool floor = false;
    double floorBelow = 0.0;
    double horizon = 0.0;
};

View viewOf(SceneLayout layout, const PinholeCamera& camera, double t) {
    View view;
    view.originX = Scene::rigX(t) + camera.positionX;
    view.originY = camera.positionY;
    for(const SceneObject& object : Scene::objects(layout, t)) view.layers.push_back(layerOf(object, view.originX, camera.positionY));
    std::sort(view.layers.begin(), view.layers.end(), [](const Layer& a, const Layer& b) { return a.depth < b.depth; });
    view.floor = layout == SceneLayout::Room;
    view.floorBelow = Scene::FloorHeight - camera.positionY;
    view.horizon = view.floorBelow / Scene::WallDepth;
    return view;
}

// A pixel's footprint as the rays through its edges: per metre of rig depth, how far right (x) and
// down (y) of the camera's centre they pass. On a plane of constant depth z the footprint is that
// rectangle times z (the tilts are small, so a turned camera's footprint is taken as a rectangle
// along the plane's axes too).
struct Footprint {
    Span x;
    Span y;
};

Span scaled(Span span, double z, double offset) {
    return {span.from * z - offset, span.to * z - offset};
}

// The wall and the floor behind the objects: the part of the footprint above the horizon sees the
// wall, the part below it the floor, whose texture runs across (x) and along (depth) it. Adds the
// mean times `weight` to `sum`, or paints `out` straight away when `alone` (nothing else in the
// footprint) and the footprint lies within one cell.
bool shadeBackground(const View& view, const Footprint& footprint, double weight, bool alone, double* sum, std::uint8_t* out) {
    double wallShare = 1.0;
    if(view.floor && footprint.y.to > view.horizon) {
        const double length = footprint.y.to - footprint.y.from;
        wallShare = length > 0.0 ? std::max(0.0, view.horizon - footprint.y.from) / length : 0.0;
    }
    if(wallShare > 0.0) {
        const Span x = scaled(footprint.x, Scene::WallDepth, -view.originX);
        const Span y = scaled({footprint.y.from, wallShare < 1.0 ? view.horizon : footprint.y.to}, Scene::WallDepth, -view.originY);
        if(alone && wallShare >= 1.0 && paintOneCell(x, y, WallCell, paintWall, out)) return true;
        addMean(x, y, WallCell, paintWall, weight * wallShare, sum);
    }
    if(wallShare < 1.0) {
        // The rays through the footprint's lower part meet the floor from the wall's foot (or the
        // footprint's top edge) down to its bottom edge; the across span is taken at the middle ray.
        const double top = std::max(footprint.y.from, view.horizon);
        const Span along{view.floorBelow / footprint.y.to, view.floorBelow / top};
        const double middle = view.floorBelow / ((top + footprint.y.to) / 2.0);
        const Span across = scaled(footprint.x, middle, -view.originX);
        if(alone && wallShare <= 0.0 && paintOneCell(across, along, FloorCell, paintFloor, out)) return true;
        addMean(across, along, FloorCell, paintFloor, weight * (1.0 - wallShare), sum);
    }
    return false;
}

// One pixel: per object, the share of the footprint it covers shows that object, nearest first;
// the rest shows the wall and the floor behind. The layouts place their objects so that none hides
// another, so the shares of different objects do not overlap.
void shade(const View& view, const Footprint& footprint, std::uint8_t* out) {
    double sum[3] = {0.0, 0.0, 0.0};
    double covered = 0.0;
    for(const Layer& layer : view.layers) {
        Span x{}, y{};
        double share = shareInside(scaled(footprint.x, layer.depth, layer.left), layer.width, x);
        if(share <= 0.0) continue;
        share *= shareInside(scaled(footprint.y, layer.depth, layer.top), layer.height, y);
        if(share <= 0.0) continue;
        if(covered <= 0.0 && share >= 1.0 && paintOneCell(x, y, layer.cell, layer.paint, out)) return;
        share = std::min(share, 1.0 - covered);
        addMean(x, y, layer.cell, layer.paint, share, sum);
        covered += share;
        if(covered >= 1.0) break;
    }
    if(covered < 1.0 && shadeBackground(view, footprint, 1.0 - covered, covered <= 0.0, sum, out)) return;
    for(int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::min(255.0, sum[c] + 0.5));
}

// The footprint of a pixel of a turned camera: the rays through the middles of its four edges,
// each over its rig z.
Footprint turnedFootprint(const cv::Vec3d& ray, const cv::Vec3d& halfColumn, const cv::Vec3d& halfRow) {
    const cv::Vec3d left = ray - halfColumn, right = ray + halfColumn, top = ray - halfRow, bottom = ray + halfRow;
    const double fromX = left[0] / left[2], toX = right[0] / right[2];
    const double fromY = top[1] / top[2], toY = bottom[1] / bottom[2];
    return {{std::min(fromX, toX), std::max(fromX, toX)}, {std::min(fromY, toY), std::max(fromY, toY)}};
}

}  // namespace

std::vector<SceneObject> Scene::objects(SceneLayout layout, double t) {
    std::vector<SceneObject> objects;
    if(layout == SceneLayout::BareWall) return objects;
    objects.push_back({1, "card", CardDepth, cardX(t) - CardWidth / 2, -CardHeight / 2, cardX(t) + CardWidth / 2, CardHeight / 2});
    if(layout == SceneLayout::Room) {
        // Placed above and below the card's band of rows, so the card never hides them: the box
        // stands on the floor low on the left, the poster hangs high on the right.
        objects.push_back({2, "box", 1.6, -0.96, 0.32, -0.45, FloorHeight});
        objects.push_back({3, "poster", 2.3, 0.64, -0.87, 1.43, -0.46});
    }
    return objects;
}

double Scene::frameTime(std::int64_t sequenceNum, double fps) {
    if(!(fps > 0.0)) throw std::invalid_argument("frame rate must be positive");
    return static_cast<double>(sequenceNum) / fps;
}

double Scene::rigX(double t) {
    return RigAmplitude * std::sin(2.0 * Pi * t / RigPeriod);
}

double Scene::rigVelocityX(double t) {
    const double w = 2.0 * Pi / RigPeriod;
    return RigAmplitude * w * std::cos(w * t);
}

double Scene::rigAccelerationX(double t) {
    const double w = 2.0 * Pi / RigPeriod;
    return -RigAmplitude * w * w * std::sin(w * t);
}

double Scene::cardX(double t) {
    return CardAmplitude * std::sin(2.0 * Pi * t / CardPeriod);
}

void Scene::render(const PinholeCamera& camera, double t, cv::Mat& bgr, SceneLayout layout) {
    if(camera.width <= 0 || camera.height <= 0 || !(camera.fx > 0.0) || !(camera.fy > 0.0)) {
        throw std::invalid_argument("camera needs a positive size and focal length");
    }
    bgr.create(camera.height, camera.width, CV_8UC3);
    if(layout == SceneLayout::BareWall) {
        bgr.setTo(cv::Scalar(BareWallGrey, BareWallGrey, BareWallGrey));
        return;
    }
    const View view = viewOf(layout, camera, t);
    const bool straight = camera.rotation == cv::Matx33d::eye();
    // Straight ahead, a pixel's footprint spans columns and rows alike: its extent in x depends on
    // the column alone, in y on the row alone. A turned camera's ray is the sum of a per-column and
    // a per-row part.
    const cv::Vec3d xAxis(camera.rotation(0, 0), camera.rotation(1, 0), camera.rotation(2, 0));
    const cv::Vec3d yAxis(camera.rotation(0, 1), camera.rotation(1, 1), camera.rotation(2, 1));
    const cv::Vec3d zAxis(camera.rotation(0, 2), camera.rotation(1, 2), camera.rotation(2, 2));
    const cv::Vec3d halfColumn = xAxis * (0.5 / camera.fx);
    const cv::Vec3d halfRow = yAxis * (0.5 / camera.fy);
    std::vector<Span> columnSpan(camera.width);
    std::vector<cv::Vec3d> columnPart(camera.width);
    for(int u = 0; u < camera.width; ++u) {
        columnSpan[u] = {(u - 0.5 - camera.cx) / camera.fx, (u + 0.5 - camera.cx) / camera.fx};
        columnPart[u] = xAxis * ((u - camera.cx) / camera.fx);
    }
    // Rows are independent: large frames render on OpenCV's worker threads.
    zel::utility::parallelFor(cv::Range(0, camera.height), [&](const cv::Range& rows) {
        for(int v = rows.start; v < rows.end; ++v) {
            auto* out = bgr.ptr<std::uint8_t>(v);
            if(straight) {
                const Span rowSpan{(v - 0.5 - camera.cy) / camera.fy, (v + 0.5 - camera.cy) / camera.fy};
                for(int u = 0; u < camera.width; ++u, out += 3) shade(view, {columnSpan[u], rowSpan}, out);
            } else {
                const cv::Vec3d rowPart = yAxis * ((v - camera.cy) / camera.fy) + zAxis;
                for(int u = 0; u < camera.width; ++u, out += 3) shade(view, turnedFootprint(columnPart[u] + rowPart, halfColumn, halfRow), out);
            }
        }
    });
}

SceneTexture Scene::texture(SceneSurface surface, int label, const cv::Rect& cells) {
    if(cells.width < 0 || cells.height < 0) throw std::invalid_argument("texture cells need a size of zero or more");
    double cell = WallCell;
    Paint paint = paintWall;
    if(surface == SceneSurface::Floor) {
        cell = FloorCell;
        paint = paintFloor;
    } else if(surface == SceneSurface::Object) {
        // The same choice as layerOf makes for an object of that label.
        const Layer layer = layerOf({label, "", 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.0);
        cell = layer.cell;
        paint = layer.paint;
    }
    SceneTexture texture{cell, cv::Mat(cells.height, cells.width, CV_8UC3)};
    for(int j = 0; j < cells.height; ++j) {
        auto* out = texture.colours.ptr<std::uint8_t>(j);
        for(int i = 0; i < cells.width; ++i, out += 3) paint(static_cast<std::int64_t>(cells.x) + i, static_cast<std::int64_t>(cells.y) + j, out);
    }
    return texture;
}

cv::Mat Scene::render(const PinholeCamera& camera, double t, SceneLayout layout) {
    cv::Mat bgr;
    render(camera, t, bgr, layout);
    return bgr;
}

namespace {
// `rigX` is the rig's sideways position at the moment (Scene::rigX), worked out once per picture.
SceneHit sceneHit(const std::vector<SceneObject>& inView, SceneLayout layout, const PinholeCamera& camera, double rigX, int u, int v) {
    // The camera's depth of a point on a plane z = Z of the rig is Z over the ray's z (1 straight ahead).
    const RayHit hit = rayHit(inView, layout == SceneLayout::Room, rigX + camera.positionX, camera.positionY, rigRay(camera, u, v));
    return {hit.surface, hit.surface == SceneSurface::Object ? inView[hit.object].label : 0, hit.distance};
}
}  // namespace

SceneHit Scene::surfaceAt(const PinholeCamera& camera, double t, int u, int v, SceneLayout layout) {
    return sceneHit(objects(layout, t), layout, camera, rigX(t), u, v);
}

void Scene::surfaces(const PinholeCamera& camera, double t, SceneLayout layout, std::vector<SceneHit>& hits) {
    const std::vector<SceneObject> inView = objects(layout, t);
    const double sideways = rigX(t);
    hits.resize(static_cast<std::size_t>(std::max(camera.width, 0)) * static_cast<std::size_t>(std::max(camera.height, 0)));
    zel::utility::parallelFor(cv::Range(0, std::max(camera.height, 0)), [&](const cv::Range& rows) {
        for(int v = rows.start; v < rows.end; ++v) {
            SceneHit* row = hits.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(camera.width);
            for(int u = 0; u < camera.width; ++u) row[u] = sceneHit(inView, layout, camera, sideways, u, v);
        }
    });
}

double Scene::depthAt(const PinholeCamera& camera, double t, int u, int v, SceneLayout layout) {
    return surfaceAt(camera, t, u, v, layout).depth;
}

PinholeCamera cameraFromCalibration(const CalibrationHandler& calibration, CameraBoardSocket socket, int width, int height) {
    if(width <= 0 || height <= 0) throw std::invalid_argument("camera size must be positive");
    PinholeCamera camera;
    camera.width = width;
    camera.height = height;
    bool calibrated = false;
    try {
        if(calibration.hasCameraCalibration(socket)) {
            const CalibrationHandler::Matrix k = calibration.getCameraIntrinsics(socket, width, height);
            camera.fx = k.at(0).at(0);
            camera.fy = k.at(1).at(1);
            camera.cx = k.at(0).at(2);
            camera.cy = k.at(1).at(2);
            const CameraBoardSocket reference = calibration.getCameraWithLowestId();
            if(reference != socket) {
                // The extrinsics map this camera's frame into the reference camera's: the rotation
                // turns its rays, the last column is its centre there, in centimetres.
                const CalibrationHandler::Matrix e = calibration.getCameraExtrinsics(socket, reference, false, LengthUnit::CENTIMETER);
                for(int i = 0; i < 3; ++i) {
                    for(int j = 0; j < 3; ++j) camera.rotation(i, j) = e.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j));
                }
                camera.positionX = e.at(0).at(3) / 100.0;
                camera.positionY = e.at(1).at(3) / 100.0;
            }
            calibrated = camera.fx > 0.0 && camera.fy > 0.0;
        }
    } catch(const std::exception&) {
        calibrated = false;
    }
    if(!calibrated) {
        camera.fx = camera.fy = width / 2.0 / std::tan(DefaultHfovDeg / 2.0 * Pi / 180.0);
        camera.cx = (width - 1) / 2.0;
        camera.cy = (height - 1) / 2.0;
        camera.positionY = 0.0;
        camera.rotation = cv::Matx33d::eye();
        camera.positionX = socket == CameraBoardSocket::CAM_B ? -0.0375 : socket == CameraBoardSocket::CAM_C ? 0.0375 : 0.0;
    }
    return camera;
}

}  // namespace emulator
}  // namespace zel
