// Stereo visual-inertial odometry on the host: a Sync pairs left and right grey images, IMU packets
// come beside them, and poses would leave as odometry. This build has no odometry engine: the node
// keeps its settings and configuration, and a pipeline holding it fails at build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/Transform.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace node {

class BasaltVIO : public NodeCRTP<ThreadedHostNode, BasaltVIO, true> {
   public:
    static constexpr const char* NAME = "BasaltVIO";

    /// The engine's configuration, field for field and in the engine's order.
    struct VioConfig {
        enum class MatchingGuessType : int { SAME_PIXEL = 0, REPROJ_FIX_DEPTH = 1, REPROJ_AVG_DEPTH = 2 };
        enum class LinearizationType : int { ABS_QR = 0, ABS_SC = 1, REL_SC = 2 };
        enum class KeyframeMargCriteria : int { KF_MARG_DEFAULT = 0, KF_MARG_FORWARD_VECTOR = 1 };

        std::string optical_flow_type;
        int optical_flow_detection_grid_size = 0;
        int optical_flow_detection_num_points_cell = 0;
        int optical_flow_detection_min_threshold = 0;
        int optical_flow_detection_max_threshold = 0;
        bool optical_flow_detection_nonoverlap = false;
        float optical_flow_max_recovered_dist2 = 0.0f;
        int optical_flow_pattern = 0;
        int optical_flow_max_iterations = 0;
        int optical_flow_levels = 0;
        float optical_flow_epipolar_error = 0.0f;
        int optical_flow_skip_frames = 0;
        MatchingGuessType optical_flow_matching_guess_type = MatchingGuessType::SAME_PIXEL;
        float optical_flow_matching_default_depth = 0.0f;
        float optical_flow_image_safe_radius = 0.0f;
        bool optical_flow_recall_enable = false;
        bool optical_flow_recall_all_cams = false;
        bool optical_flow_recall_num_points_cell = false;
        bool optical_flow_recall_over_tracking = false;
        bool optical_flow_recall_update_patch_viewpoint = false;
        float optical_flow_recall_max_patch_dist = 0.0f;
        std::vector<float> optical_flow_recall_max_patch_norms;

        LinearizationType vio_linearization_type = LinearizationType::ABS_QR;
        bool vio_sqrt_marg = false;
        int vio_max_states = 0;
        int vio_max_kfs = 0;
        int vio_min_frames_after_kf = 0;
        float vio_new_kf_keypoints_thresh = 0.0f;
        bool vio_debug = false;
        bool vio_extended_logging = false;
        int vio_max_iterations = 0;
        double vio_obs_std_dev = 0.0;
        double vio_obs_huber_thresh = 0.0;
        double vio_min_triangulation_dist = 0.0;
        bool vio_enforce_realtime = false;
        bool vio_use_lm = false;
        double vio_lm_lambda_initial = 0.0;
        double vio_lm_lambda_min = 0.0;
        double vio_lm_lambda_max = 0.0;
        bool vio_scale_jacobian = false;
        double vio_init_pose_weight = 0.0;
        double vio_init_ba_weight = 0.0;
        double vio_init_bg_weight = 0.0;
        bool vio_marg_lost_landmarks = false;
        bool vio_fix_long_term_keyframes = false;
        double vio_kf_marg_feature_ratio = 0.0;
        KeyframeMargCriteria vio_kf_marg_criteria = KeyframeMargCriteria::KF_MARG_DEFAULT;

        double mapper_obs_std_dev = 0.0;
        double mapper_obs_huber_thresh = 0.0;
        int mapper_detection_num_points = 0;
        double mapper_num_frames_to_match = 0.0;
        double mapper_frames_to_match_threshold = 0.0;
        double mapper_min_matches = 0.0;
        double mapper_ransac_threshold = 0.0;
        double mapper_min_track_length = 0.0;
        double mapper_max_hamming_distance = 0.0;
        double mapper_second_best_test_ratio = 0.0;
        int mapper_bow_num_bits = 0;
        double mapper_min_triangulation_dist = 0.0;
        bool mapper_no_factor_weights = false;
        bool mapper_use_factors = false;
        bool mapper_use_lm = false;
        double mapper_lm_lambda_min = 0.0;
        double mapper_lm_lambda_max = 0.0;
    };

    BasaltVIO();
    ~BasaltVIO() override;

    // The subnode comes first: the image inputs below are its inputs.
    Subnode<Sync> sync{*this, "sync"};
    InputMap& inputs = sync->inputs;
    const std::string leftInputName = "left";
    const std::string rightInputName = "right";
    Input& left = inputs[leftInputName];
    Input& right = inputs[rightInputName];

    /// IMU packets of the same device; never blocks its sender.
    Input imu{*this, {"inIMU", "", false, 1, {{DatatypeEnum::IMUData, true}}, false}};
    /// Poses of the left camera with their velocity.
    Output transform{*this, {"transform", "", {{DatatypeEnum::Odometry, true}}}};
    /// The latest left image, beside each pose.
    Output passthrough{*this, {"imgPassthrough", "", {{DatatypeEnum::ImgFrame, true}}}};

    /// Copies every field into the configuration the engine would be given; the node's build
    /// replaces it with the defaults, so call it after the node was created.
    void setConfig(const VioConfig& config);
    /// Writes the node's default configuration.
    void setDefaultVIOConfig();
    /// The configuration the engine would be given.
    const VioConfig& getConfig() const;

    /// Three bias and six scale terms; throws std::invalid_argument unless there are 9.
    void setAccelBias(const std::vector<double>& bias);
    /// Variances per axis; throws std::invalid_argument unless there are 3.
    void setAccelNoiseStd(const std::vector<double>& noise);
    /// Three bias terms and a 3x3 scale matrix; throws std::invalid_argument unless there are 12.
    void setGyroBias(const std::vector<double>& bias);
    /// Variances per axis; throws std::invalid_argument unless there are 3.
    void setGyroNoiseStd(const std::vector<double>& noise);
    /// Replaces the calibration's camera-to-IMU transforms for every camera (shared, not copied).
    void setImuExtrinsics(const std::shared_ptr<TransformData>& extrinsics);
    /// The pose of the odometry frame in the application's frame: translation and normalised rotation
    /// of `transform`.
    void setLocalTransform(const std::shared_ptr<TransformData>& transform);
    Transform getLocalTransform() const;
    void runSyncOnHost(bool runOnHost);

    void setImuUpdateRate(int rateHz);
    void setThreadNum(int threads);
    void setUseSpecTranslation(bool useSpecTranslation);
    void setConfigPath(std::string path);

    /// Links the pairs into the node and sets the default local transform and configuration.
    void buildInternal() override;
    /// Refuses to build: the odometry engine is not part of this library.
    void buildStage1() override;
    void run() override;

   private:
    Input inSync{*this, {"inSync", "", false, 1, {{DatatypeEnum::MessageGroup, true}}, false}};

    VioConfig config_;
    Transform localTransform_;
    std::shared_ptr<TransformData> imuExtrinsics_;
    std::optional<std::vector<double>> accelBias_;
    std::optional<std::vector<double>> accelNoiseStd_;
    std::optional<std::vector<double>> gyroBias_;
    std::optional<std::vector<double>> gyroNoiseStd_;
    int imuUpdateRate_ = 200;
    int threadNum_ = 1;
    bool useSpecTranslation_ = true;
    std::string configPath_;
};

}  // namespace node
}  // namespace zel
