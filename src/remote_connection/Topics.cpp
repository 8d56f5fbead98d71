// Topics: one protobuf channel per topic, fed by a publish thread that reads the topic's queue.
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include "pipeline/datatype/ProtoSerialize.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "visualizer/SharedBroadcast.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/visualizer/Base64.hpp"

namespace zel {

namespace {

// The message's drawable form when it has one (a held null pointer included), else the message.
std::shared_ptr<ADatatype> visualizationOf(const std::shared_ptr<Buffer>& message) {
    auto form = message->getVisualizationMessage();
    if(auto* annotations = std::get_if<std::shared_ptr<ImgAnnotations>>(&form)) return *annotations;
    if(auto* frame = std::get_if<std::shared_ptr<ImgFrame>>(&form)) return *frame;
    return message;
}

std::uint64_t wallClockNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Whether later messages of a topic fit the schema its channel was advertised with. Messages of the
// first message's kind do; for another kind the schema name is asked once per kind.
class SchemaCheck {
   public:
    SchemaCheck(DatatypeEnum firstKind, std::string channelSchema) : firstKind_(firstKind), channelSchema_(std::move(channelSchema)) {}

    bool fits(DatatypeEnum kind, const ProtoSerializable& message, std::string& schemaName) {
        if(kind == firstKind_) return true;
        if(!checkedKind_ || *checkedKind_ != kind) {
            checkedKind_ = kind;
            checkedName_ = message.serializeSchema().schemaName;
        }
        schemaName = checkedName_;
        return checkedName_ == channelSchema_;
    }

   private:
    DatatypeEnum firstKind_;
    std::string channelSchema_;
    std::optional<DatatypeEnum> checkedKind_;
    std::string checkedName_;
};

}  // namespace

void RemoteConnectionImpl::addTopic(const std::string& topicName, Node::Output& output, const std::string& group, bool useVisualization) {
    // Refused before the output gets a queue that no publish thread would read.
    refuseTakenName(topicName);
    // Non-blocking: a publisher that falls behind loses the oldest messages, never stalls the pipeline.
    addPublishThread(topicName, output.createOutputQueue(16, false), group, useVisualization);
}

void RemoteConnectionImpl::refuseTakenName(const std::string& topicName) {
    std::lock_guard<std::mutex> lock(topicsMutex);
    if(topics.count(topicName) == 0) return;
    // A second queue under a taken name would never be read: refuse it instead.
    logger::error("Topic named {} is already present", topicName);
    throw std::runtime_error(fmt::format("Topic named {} is already present", topicName));
}

std::shared_ptr<MessageQueue> RemoteConnectionImpl::addTopic(
    const std::string& topicName, const std::string& group, unsigned maxSize, bool blocking, bool useVisualization) {
    auto queue = std::make_shared<MessageQueue>(maxSize, blocking);
    addPublishThread(topicName, queue, group, useVisualization);
    return queue;
}

void RemoteConnectionImpl::addPublishThread(const std::string& topicName,
                                            const std::shared_ptr<MessageQueue>& queue,
                                            const std::string& group,
                                            bool useVisualization) {
    auto topic = std::make_shared<TopicData>();
    topic->group = group;
    topic->queue = queue;
    refuseTakenName(topicName);
    std::lock_guard<std::mutex> lock(topicsMutex);
    // Checked again under the same lock as the insertion: another thread may have added the name.
    if(topics.count(topicName) != 0) throw std::runtime_error(fmt::format("Topic named {} is already present", topicName));
    topic->thread = std::thread([this, topicName, topic, useVisualization] { publishLoop(topicName, topic, useVisualization); });
    topics.emplace(topicName, std::move(topic));
}

void RemoteConnectionImpl::publishLoop(const std::string& topicName, const std::shared_ptr<TopicData>& topic, bool useVisualization) {
    // A message the topic cannot turn into its form costs that message only: the thread goes on, and
    // nothing of it may end the application.
    try {
        publishMessages(topicName, topic, useVisualization);
    } catch(const MessageQueue::QueueException&) {
    } catch(const std::exception& e) {
        logger::error("Topic {} stopped publishing: {}", topicName, e.what());
    }
}

void RemoteConnectionImpl::publishMessages(const std::string& topicName, const std::shared_ptr<TopicData>& topic, bool useVisualization) {
    MessageQueue& queue = *topic->queue;

    // The first message only defines the channel's schema; it is not sent. One whose form cannot be
    // made leaves the choice to the next.
    std::shared_ptr<ADatatype> first;
    ProtoSerializable::SchemaPair schema;
    while(true) {
        try {
            first = queue.get<ADatatype>();
        } catch(const MessageQueue::QueueException&) {
            return;
        } catch(const std::exception& e) {
            logger::error("Error while getting message from output queue for topic: {} - exception {}", topicName, e.what());
        }
        auto firstBuffer = std::dynamic_pointer_cast<Buffer>(first);
        if(!firstBuffer) {
            logger::error("No message received from the output for topic: {}", topicName);
            return;
        }
        try {
            if(useVisualization) first = visualizationOf(firstBuffer);
            auto* firstProto = dynamic_cast<ProtoSerializable*>(first.get());
            if(!firstProto) {
                logger::error("First message is not a ProtoSerializable message for topic: {}", topicName);
                return;
            }
            schema = firstProto->serializeSchema();
            break;
        } catch(const std::exception& e) {
            logger::error("Message skipped on topic {}: {}", topicName, e.what());
        }
    }
    foxglove::ChannelWithoutId channel;
    channel.topic = topicName;
    channel.encoding = "protobuf";
    channel.schemaName = schema.schemaName;
    channel.schema = foxglove::base64Encode(schema.schema);
    const auto ids = server->addChannels({channel});
    if(ids.empty()) return;
    topic->channelId = ids.front();
    SchemaCheck schemaCheck(first->getDatatype(), schema.schemaName);
    foxglove::SharedPayloads buffers;
    // Sends one message in the channel's form; throws what making that form throws.
    const auto publish = [&](const std::shared_ptr<Buffer>& buffer) {
        std::shared_ptr<ADatatype> message = buffer;
        if(useVisualization) message = visualizationOf(buffer);
        auto* proto = dynamic_cast<ProtoSerializable*>(message.get());
        if(!proto) {
            logger::error("Message is not a ProtoSerializable message for topic: {}", topicName);
            return;
        }
        const auto kind = message->getDatatype();
        std::string schemaName;
        if(!schemaCheck.fits(kind, *proto, schemaName)) {
            // A client decodes every message of a channel with the advertised schema.
            logger::error("Message of schema {} skipped on topic {}, whose channel carries {}", schemaName, topicName, schema.schemaName);
            return;
        }
        const std::uint8_t priority = isHighPriority(kind) ? 1 : 0;
        auto payload = buffers.take();
        utility::detail::serializeProtoInto(*proto, *payload);
        foxglove::broadcastShared(*server, topic->channelId, wallClockNs(), std::move(payload), priority);
    };

    while(true) {
        std::shared_ptr<ADatatype> message;
        try {
            message = queue.get<ADatatype>();
        } catch(const MessageQueue::QueueException&) {
            return;
        } catch(const std::exception&) {
            logger::error("Error while getting message from output queue for topic: {}", topicName);
            return;
        }
        if(!message) continue;
        auto buffer = std::dynamic_pointer_cast<Buffer>(message);
        if(!buffer) {
            logger::error("First message is not a Buffer message for topic: {}", topicName);
            return;
        }
        try {
            publish(buffer);
        } catch(const std::exception& e) {
            logger::error("Message skipped on topic {}: {}", topicName, e.what());
        }
    }
}

bool RemoteConnectionImpl::removeTopic(const std::string& topicName) {
    std::shared_ptr<TopicData> topic;
    {
        std::lock_guard<std::mutex> lock(topicsMutex);
        const auto found = topics.find(topicName);
        if(found == topics.end()) {
            logger::error("Topic named {} not found", topicName);
            return false;
        }
        topic = std::move(found->second);
        topics.erase(found);
    }
    topic->queue->close();
    if(topic->thread.joinable()) topic->thread.join();
    // Only after the join is the id final; 0 means the channel was never advertised.
    const auto channelId = topic->channelId.load();
    if(channelId != 0) server->removeChannels({channelId});
    return true;
}

}  // namespace zel
