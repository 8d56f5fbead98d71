// The services of a registered pipeline: its device schema, its whole schema and its live state.
#include "pipeline/PipelineStateChannel.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "zelvio/device/PipelineSchema.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/PipelineStateApi.hpp"

namespace zel {

namespace {

// The service thread serves every client one request at a time: a state query that gets no
// answer (a pipeline that no longer runs) must not hold it for long.
constexpr std::chrono::milliseconds StateAnswerTimeout{2000};

foxglove::ServiceWithoutId sameDefinitionBothWays(const std::string& name) {
    foxglove::ServiceWithoutId service;
    service.name = name;
    service.type = "json";
    service.request = foxglove::ServiceRequestDefinition{"json", name, "", ""};
    service.response = service.request;
    return service;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

foxglove::ServiceResponse answer(const std::string& text) {
    foxglove::ServiceResponse response;
    response.data.assign(text.begin(), text.end());
    return response;
}

std::string errorAnswer(const std::string& message) {
    return "{\"error\": " + nlohmann::json(message).dump() + "}";
}

std::string schemaText(const PipelineSchema& schema, bool propertiesAsJson) {
    nlohmann::json body{{"pipeline", schema}};
    if(propertiesAsJson) {
        for(auto& node : body["pipeline"]["nodes"]) {
            auto& properties = node.at(1).at("properties");
            const auto bytes = properties.get<std::vector<std::uint8_t>>();
            properties = nlohmann::json::parse(bytes.begin(), bytes.end());
        }
    }
    return compact(body);
}

}  // namespace

void RemoteConnectionImpl::registerPipeline(const Pipeline& pipeline) {
    exposePipelineService(pipeline);
}

void RemoteConnectionImpl::exposePipelineService(const Pipeline& pipeline) {
    if(!pipeline.isBuilt()) throw std::runtime_error("Pipeline is not built. Call Pipeline::build first!");

    // Computed before anything is advertised, so a failure leaves no service without a handler.
    const auto deviceSchema = schemaText(pipeline.getDevicePipelineSchema(SerializationType::JSON, false), true);
    const auto fullSchema = schemaText(pipeline.getPipelineSchema(SerializationType::JSON, false), false);

    ServiceHandler stateHandler;
    if(pipeline.isPipelineDebuggingEnabled()) {
        std::vector<std::int64_t> nodeIds;
        for(const auto& node : pipeline.getAllNodes()) nodeIds.push_back(node->id);
        auto channel = std::make_shared<PipelineStateChannel>(pipeline.getPipelineStateOut(), pipeline.getPipelineStateRequest(), StateAnswerTimeout);
        PipelineStateApi api(std::move(channel), std::move(nodeIds));
        stateHandler = [api](foxglove::ServiceResponse) mutable {
            try {
                return answer(compact(api.detailed().toJson()));
            } catch(const MessageQueue::QueueException&) {
                return answer(errorAnswer("Message queue closed."));
            } catch(const std::runtime_error& e) {
                if(std::string(e.what()) == "Failed to get PipelineState") throw;
                // No answer within the bound: the pipeline is not running (or too busy to answer).
                return answer(errorAnswer(e.what()));
            }
        };
    } else {
        stateHandler = [](foxglove::ServiceResponse) { return answer(errorAnswer("Pipeline debugging disabled. Cannot get pipeline state.")); };
    }

    addServices({sameDefinitionBothWays("pipelineSchema"), sameDefinitionBothWays("fullPipelineSchema"), sameDefinitionBothWays("pipelineState")},
                {[deviceSchema](foxglove::ServiceResponse) { return answer(deviceSchema); },
                 [fullSchema](foxglove::ServiceResponse) { return answer(fullSchema); },
                 std::move(stateHandler)});
}

}  // namespace zel
