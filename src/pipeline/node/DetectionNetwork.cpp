// The detection network group: forwarding to its two children and their wiring.
#include "zelvio/pipeline/node/DetectionNetwork.hpp"

namespace zel {
namespace node {

DetectionNetwork::DetectionNetwork(const std::shared_ptr<Device>& device)
    : DeviceNodeGroup(device),
      out(detectionParser->out),
      outNetwork(neuralNetwork->out),
      input(neuralNetwork->input),
      passthrough(neuralNetwork->passthrough) {}

DetectionNetwork::~DetectionNetwork() = default;

void DetectionNetwork::buildInternal() {
    detectionParser->setConfidenceThreshold(0.5f);
    neuralNetwork->out.link(detectionParser->input);
    detectionParser->input.setBlocking(true);
    detectionParser->input.setMaxSize(1);
}

void DetectionNetwork::setConfidenceThreshold(float threshold) {
    detectionParser->setConfidenceThreshold(threshold);
}
float DetectionNetwork::getConfidenceThreshold() const {
    return detectionParser->getConfidenceThreshold();
}
std::optional<std::vector<std::string>> DetectionNetwork::getClasses() const {
    return detectionParser->getClasses();
}
void DetectionNetwork::setNumPoolFrames(int numFrames) {
    neuralNetwork->setNumPoolFrames(numFrames);
}
void DetectionNetwork::setNumInferenceThreads(int numThreads) {
    neuralNetwork->setNumInferenceThreads(numThreads);
}
void DetectionNetwork::setNumNCEPerInferenceThread(int numNCEPerThread) {
    neuralNetwork->setNumNCEPerInferenceThread(numNCEPerThread);
}
void DetectionNetwork::setNumShavesPerInferenceThread(int numShavesPerThread) {
    neuralNetwork->setNumShavesPerInferenceThread(numShavesPerThread);
}
void DetectionNetwork::setBackend(const std::string& backend) {
    neuralNetwork->setBackend(backend);
}
void DetectionNetwork::setBackendProperties(const std::map<std::string, std::string>& properties) {
    neuralNetwork->setBackendProperties(properties);
}
int DetectionNetwork::getNumInferenceThreads() const {
    return neuralNetwork->getNumInferenceThreads();
}

void DetectionNetwork::setBlob(const OpenVINO::Blob& blob) {
    neuralNetwork->setBlob(OpenVINO::Blob(blob));
    detectionParser->setBlob(blob);
}
void DetectionNetwork::setBlob(const std::filesystem::path& path) {
    neuralNetwork->setBlob(path);
    detectionParser->setBlob(path);
}
void DetectionNetwork::setBlobPath(const std::filesystem::path& path) {
    neuralNetwork->setBlobPath(path);
    detectionParser->setBlobPath(path);
}

}  // namespace node
}  // namespace zel
