// Registration of the beta parsers the emulated device runs: one line per parser engine.
#include "beta/engine/ClassificationEngine.hpp"
#include "beta/engine/MPPalmDetectionEngine.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "nodes/BetaRunner.hpp"

namespace zel {
namespace emulator {

void addBetaRunners(std::map<std::string, RunnerFactory>& factories) {
    using namespace beta::engine;
    addBetaRunner<ClassificationEngine>(factories);
    addBetaRunner<ClassificationSequenceEngine>(factories);
    addBetaRunner<EmbeddingsEngine>(factories);
    addBetaRunner<FastSAMEngine>(factories);
    addBetaRunner<HRNetEngine>(factories);
    addBetaRunner<ImageOutputEngine>(factories);
    addBetaRunner<KeypointEngine>(factories);
    addBetaRunner<LaneDetectionEngine>(factories);
    addBetaRunner<MapOutputEngine>(factories);
    addBetaRunner<MLSDEngine>(factories);
    addBetaRunner<MPPalmDetectionEngine>(factories);
}

}  // namespace emulator
}  // namespace zel
