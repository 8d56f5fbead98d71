// The SLAM and VIO bridge nodes as far as they stand without their engines: ports, queue settings,
// the Sync wiring, settings with their checks, and a clear refusal at build.
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "pipeline/node/host/slam/SlamConversions.hpp"
#include "zelvio/pipeline/node/BasaltVIO.hpp"
#include "zelvio/pipeline/node/RTABMapSLAM.hpp"
#include "zelvio/pipeline/node/RTABMapVIO.hpp"

namespace zel {
namespace node {

namespace {

// Camera axes (x right, y down, z forward) to body axes (x forward, y left, z up).
constexpr std::array<std::array<double, 4>, 4> kOpticalRotation{{{0, 0, 1, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}};
// Its inverse, the transpose.
constexpr std::array<std::array<double, 4>, 4> kOpticalRotationInverse{{{0, -1, 0, 0}, {0, 0, -1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}};
// The inverse of a rotation by +90 degrees about z.
constexpr std::array<std::array<double, 4>, 4> kBasaltDefaultLocal{{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// Shared by buildStage1() and run() of the three nodes, so their refusals read alike: the node's
// name fills the first placeholder and the engine's the second. Marked noreturn because it has no
// path back to the caller.
[[noreturn]] void refuseWithoutEngine(const char* node, const char* engine) {
    throw std::runtime_error(fmt::format("{} node: the {} engine it drives is not part of this library, so a pipeline holding it cannot be built", node, engine));
}

// The two settings work together: a size of one leaves no room for a backlog, and the non-blocking
// mode keeps a full queue from holding up its sender.
void keepNewestOnly(MessageQueue& queue) {
    queue.setBlocking(false);
    queue.setMaxSize(1);
}

// Tracked features join the synchronised group under the features input's name, with its settings.
void routeFeaturesThroughSync(Node::Input& features, Node::InputMap& syncInputs, const std::string& name) {
    // The features input is set first because the lines below read their values from it; in
    // another order the group's entry would copy the old blocking mode and size.
    keepNewestOnly(features);
    // The entry is looked up by name, so routing the same node twice, once from setUseFeatures()
    // and once from buildInternal(), ends in the same settings.
    auto& grouped = syncInputs[name];
    grouped.setBlocking(features.getBlocking());
    grouped.setMaxSize(features.getMaxSize());
    grouped.setPossibleDatatypes(features.getPossibleDatatypes());
}

// Rows 0 to 2 as the twelve floats an engine keeps, with the rigid bottom row restored.
Transform rigid(const Transform& transform) {
    // The pose form has no place for a fourth row, so an incoming 0, 0, 0, 2 there comes back as
    // 0, 0, 0, 1.
    return impl::poseToTransformData(impl::transformToPose(transform))->transform;
}

// The size must match exactly, longer vectors fail too. The setters call this before they assign,
// so a refused vector leaves the stored one as it was.
void requireSize(const std::vector<double>& values, std::size_t size, const char* message) {
    if(values.size() != size) throw std::invalid_argument(message);
}

}  // namespace

// ---- BasaltVIO

BasaltVIO::BasaltVIO() = default;
BasaltVIO::~BasaltVIO() = default;

// Replaces the whole configuration. buildInternal() loads the defaults over whatever is stored, so
// a custom configuration has to be set after it.
void BasaltVIO::setConfig(const VioConfig& config) {
    config_ = config;
}

// Starts from a fresh VioConfig rather than the stored one, so edits made earlier are dropped and
// fields not listed here take the struct's own initial values.
void BasaltVIO::setDefaultVIOConfig() {
    VioConfig c;
    c.optical_flow_type = "frame_to_frame";
    c.optical_flow_detection_grid_size = 50;
    c.optical_flow_detection_num_points_cell = 1;
    c.optical_flow_detection_min_threshold = 5;
    c.optical_flow_detection_max_threshold = 40;
    c.optical_flow_detection_nonoverlap = true;
    c.optical_flow_max_recovered_dist2 = 0.04f;
    c.optical_flow_pattern = 51;
    c.optical_flow_max_iterations = 5;
    c.optical_flow_levels = 3;
    c.optical_flow_epipolar_error = 0.005f;
    c.optical_flow_skip_frames = 1;
    c.optical_flow_matching_guess_type = VioConfig::MatchingGuessType::REPROJ_AVG_DEPTH;
    c.optical_flow_matching_default_depth = 2.0f;
    c.optical_flow_image_safe_radius = 472.0f;
    c.optical_flow_recall_enable = false;
    c.optical_flow_recall_all_cams = false;
    c.optical_flow_recall_num_points_cell = true;
    c.optical_flow_recall_over_tracking = false;
    c.optical_flow_recall_update_patch_viewpoint = false;
    c.optical_flow_recall_max_patch_dist = 3.0f;
    c.optical_flow_recall_max_patch_norms = {1.74f, 0.96f, 0.99f, 0.44f};
    c.vio_linearization_type = VioConfig::LinearizationType::ABS_QR;
    c.vio_sqrt_marg = true;
    c.vio_max_states = 3;
    c.vio_max_kfs = 7;
    c.vio_min_frames_after_kf = 5;
    c.vio_new_kf_keypoints_thresh = 0.7f;
    c.vio_debug = false;
    c.vio_extended_logging = false;
    c.vio_max_iterations = 7;
    c.vio_obs_std_dev = 0.5;
    c.vio_obs_huber_thresh = 1.0;
    c.vio_min_triangulation_dist = 0.05;
    c.vio_enforce_realtime = false;
    c.vio_use_lm = true;
    // The starting damping lies between its two limits, 1e-6 < 1e-4 < 100; a change to one of the
    // three has to keep that order.
    c.vio_lm_lambda_initial = 1e-4;
    c.vio_lm_lambda_min = 1e-6;
    c.vio_lm_lambda_max = 100;
    c.vio_scale_jacobian = false;
    c.vio_init_pose_weight = 1e8;
    c.vio_init_ba_weight = 10;
    c.vio_init_bg_weight = 100;
    c.vio_marg_lost_landmarks = true;
    c.vio_fix_long_term_keyframes = false;
    c.vio_kf_marg_feature_ratio = 0.1;
    c.vio_kf_marg_criteria = VioConfig::KeyframeMargCriteria::KF_MARG_DEFAULT;
    c.mapper_obs_std_dev = 0.25;
    c.mapper_obs_huber_thresh = 1.5;
    c.mapper_detection_num_points = 800;
    c.mapper_num_frames_to_match = 30;
    c.mapper_frames_to_match_threshold = 0.04;
    c.mapper_min_matches = 20;
    c.mapper_ransac_threshold = 5e-5;
    c.mapper_min_track_length = 5;
    c.mapper_max_hamming_distance = 70;
    c.mapper_second_best_test_ratio = 1.2;
    c.mapper_bow_num_bits = 16;
    c.mapper_min_triangulation_dist = 0.07;
    c.mapper_no_factor_weights = false;
    c.mapper_use_factors = true;
    c.mapper_use_lm = true;
    c.mapper_lm_lambda_min = 1e-32;
    c.mapper_lm_lambda_max = 1000;
    // The stored configuration changes in this one step, after the local one is complete.
    config_ = std::move(c);
}

const BasaltVIO::VioConfig& BasaltVIO::getConfig() const {
    return config_;
}

// Takes exactly 9 values; a vector of 3, the size the noise setters want, throws
// std::invalid_argument.
void BasaltVIO::setAccelBias(const std::vector<double>& bias) {
    requireSize(bias, 9, "Accelerometer bias vector must have 9 elements.");
    accelBias_ = bias;
}

void BasaltVIO::setAccelNoiseStd(const std::vector<double>& noise) {
    requireSize(noise, 3, "Accelerometer noise vector must have 3 elements.");
    accelNoiseStd_ = noise;
}

// The gyroscope takes 12 values where the accelerometer takes 9, so the two bias vectors cannot be
// swapped unnoticed.
void BasaltVIO::setGyroBias(const std::vector<double>& bias) {
    requireSize(bias, 12, "Gyroscope bias vector must have 12 elements.");
    gyroBias_ = bias;
}

void BasaltVIO::setGyroNoiseStd(const std::vector<double>& noise) {
    requireSize(noise, 3, "Gyroscope noise vector must have 3 elements.");
    gyroNoiseStd_ = noise;
}

// Stores what it is given without looking into it, so null passes here, unlike in
// setLocalTransform(), which reads through its pointer.
void BasaltVIO::setImuExtrinsics(const std::shared_ptr<TransformData>& extrinsics) {
    imuExtrinsics_ = extrinsics;
}

// The pointer must not be null. The matrix is rebuilt from translation and quaternion, so these
// seven numbers are what survives of the argument; the node does not hold on to the caller's
// object.
void BasaltVIO::setLocalTransform(const std::shared_ptr<TransformData>& transform) {
    const auto t = transform->getTranslation();
    const auto q = transform->getQuaternion();
    localTransform_ = TransformData(t.x, t.y, t.z, q.x, q.y, q.z, q.w).transform;
}

Transform BasaltVIO::getLocalTransform() const {
    return localTransform_;
}

// buildInternal() of this node leaves the Sync child's placement alone, while the two RTAB-Map
// nodes set it there, so here the child's own default holds until this call.
void BasaltVIO::runSyncOnHost(bool runOnHost) {
    sync->setRunOnHost(runOnHost);
}

void BasaltVIO::setImuUpdateRate(int rateHz) {
    imuUpdateRate_ = rateHz;
}

void BasaltVIO::setThreadNum(int threads) {
    threadNum_ = threads;
}

void BasaltVIO::setUseSpecTranslation(bool useSpecTranslation) {
    useSpecTranslation_ = useSpecTranslation;
}

void BasaltVIO::setConfigPath(std::string path) {
    configPath_ = std::move(path);
}

// Resets the local transform and the configuration, so values set before it are lost.
void BasaltVIO::buildInternal() {
    // The Sync child's output feeds the node's own input, so the images reach the node as one
    // group.
    sync->out.link(inSync);
    // With this matrix a step of (1, 0, 0) becomes (0, -1, 0), and (0, 1, 0) becomes (1, 0, 0).
    localTransform_.matrix = kBasaltDefaultLocal;
    setDefaultVIOConfig();
}

// Throws while the pipeline is being built, so the user learns of the missing engine before
// anything streams.
void BasaltVIO::buildStage1() {
    refuseWithoutEngine(NAME, "Basalt visual-inertial odometry");
}

// Repeats the refusal for a caller that gets here without having gone through buildStage1().
void BasaltVIO::run() {
    refuseWithoutEngine(NAME, "Basalt visual-inertial odometry");
}

// ---- RTABMapVIO

RTABMapVIO::RTABMapVIO() = default;
RTABMapVIO::~RTABMapVIO() = default;

// Replaces the whole map and does not merge: a key from an earlier call that is absent from the
// new map is gone.
void RTABMapVIO::setParams(const std::map<std::string, std::string>& params) {
    params_ = params;
}

// Returns a reference to the member, so it is valid as long as the node lives and shows later
// setParams() calls.
const std::map<std::string, std::string>& RTABMapVIO::getParams() const {
    return params_;
}

// The pointer must not be null. The matrix is passed through rigid() and stored by value, so later
// changes to the caller's object do not reach the node.
void RTABMapVIO::setLocalTransform(std::shared_ptr<TransformData> transform) {
    localTransform_ = rigid(transform->transform);
}

std::shared_ptr<TransformData> RTABMapVIO::getLocalTransform() const {
    return impl::poseToTransformData(impl::transformToPose(localTransform_));
}

// Switching features on routes them at once, which makes the call work after buildInternal() as
// well; a flag already set by then is picked up there.
void RTABMapVIO::setUseFeatures(bool useFeatures) {
    useFeatures_ = useFeatures;
    if(useFeatures) routeFeaturesThroughSync(features, inputs, featuresInputName);
}

bool RTABMapVIO::getUseFeatures() const {
    return useFeatures_;
}

void RTABMapVIO::setAlphaScaling(float alpha) {
    alphaScaling_ = alpha;
}

float RTABMapVIO::getAlphaScaling() const {
    return alphaScaling_;
}

void RTABMapVIO::buildInternal() {
    sync->out.link(inSync);
    // Odometry keeps its Sync child on the device, where RTABMapSLAM puts its own on the host.
    sync->setRunOnHost(false);
    // Replaces a transform set earlier. It turns body axes into camera axes: forward, (1, 0, 0),
    // becomes (0, 0, 1), the camera's viewing direction.
    localTransform_.matrix = kOpticalRotationInverse;
    // Odometry works on the latest data, so none of its four inputs may build up a backlog.
    keepNewestOnly(inSync);
    keepNewestOnly(imu);
    keepNewestOnly(rect);
    keepNewestOnly(depth);
    if(useFeatures_) routeFeaturesThroughSync(features, inputs, featuresInputName);
}

void RTABMapVIO::buildStage1() {
    refuseWithoutEngine(NAME, "RTAB-Map odometry");
}

void RTABMapVIO::run() {
    refuseWithoutEngine(NAME, "RTAB-Map odometry");
}

// ---- RTABMapSLAM

RTABMapSLAM::RTABMapSLAM() = default;
RTABMapSLAM::~RTABMapSLAM() = default;

// As in RTABMapVIO, the new map takes the place of the old one as a whole.
void RTABMapSLAM::setParams(const std::map<std::string, std::string>& params) {
    params_ = params;
}

const std::map<std::string, std::string>& RTABMapSLAM::getParams() const {
    return params_;
}

void RTABMapSLAM::setLocalTransform(std::shared_ptr<TransformData> transform) {
    localTransform_ = rigid(transform->transform);
}

std::shared_ptr<TransformData> RTABMapSLAM::getLocalTransform() const {
    return impl::poseToTransformData(impl::transformToPose(localTransform_));
}

void RTABMapSLAM::setPublishGrid(bool publish) {
    publishGrid_ = publish;
}

void RTABMapSLAM::setPublishGroundCloud(bool publish) {
    publishGroundCloud_ = publish;
}

void RTABMapSLAM::setPublishObstacleCloud(bool publish) {
    publishObstacleCloud_ = publish;
}

void RTABMapSLAM::setUseFeatures(bool useFeatures) {
    useFeatures_ = useFeatures;
    if(useFeatures) routeFeaturesThroughSync(features, inputs, featuresInputName);
}

bool RTABMapSLAM::getUseFeatures() const {
    return useFeatures_;
}

void RTABMapSLAM::setAlphaScaling(float alpha) {
    alphaScaling_ = alpha;
}

float RTABMapSLAM::getAlphaScaling() const {
    return alphaScaling_;
}

void RTABMapSLAM::setProcessingRateHz(float rateHz) {
    processingRateHz_ = rateHz;
}

float RTABMapSLAM::getProcessingRateHz() const {
    return processingRateHz_;
}

void RTABMapSLAM::setDatabasePath(std::string path) {
    databasePath_ = std::move(path);
}

std::string RTABMapSLAM::getDatabasePath() const {
    return databasePath_;
}

// The two save flags and the interval are stored independently; setting one does not change the
// others.
void RTABMapSLAM::setSaveDatabaseOnClose(bool save) {
    saveDatabaseOnClose_ = save;
}

void RTABMapSLAM::setSaveDatabasePeriodically(bool save) {
    saveDatabasePeriodically_ = save;
}

void RTABMapSLAM::setDatabaseSaveIntervalS(double seconds) {
    databaseSaveIntervalS_ = seconds;
}

void RTABMapSLAM::buildInternal() {
    sync->out.link(inSync);
    sync->setRunOnHost(true);
    // Overwrites an earlier setAlphaScaling(), so a different value has to be set after this step.
    alphaScaling_ = -1.0f;
    // The opposite direction to RTABMapVIO: a point one unit ahead of the camera, (0, 0, 1),
    // becomes (1, 0, 0), and one below it, (0, 1, 0), becomes (0, 0, -1).
    localTransform_.matrix = kOpticalRotation;
    // The same newest-only rule as in RTABMapVIO, with the odometry input in place of the IMU.
    keepNewestOnly(rect);
    keepNewestOnly(depth);
    keepNewestOnly(inSync);
    keepNewestOnly(odom);
}

// Stops the build in the same way as the other two nodes, naming mapping as the engine.
void RTABMapSLAM::buildStage1() {
    refuseWithoutEngine(NAME, "RTAB-Map mapping");
}

void RTABMapSLAM::run() {
    refuseWithoutEngine(NAME, "RTAB-Map mapping");
}

}  // namespace node
}  // namespace zel
