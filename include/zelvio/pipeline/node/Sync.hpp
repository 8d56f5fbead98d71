// Groups messages whose timestamps lie within a threshold into one MessageGroup.
#pragma once

#include <chrono>
#include <stdexcept>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/properties/SyncProperties.hpp"

namespace zel {
namespace node {

class InvalidTimestampException : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

/// The message's timestamp on `source` in milliseconds.
double getTimestampMs(SyncProperties::TimestampSource source, const Buffer& buffer);
/// The later of two messages on `source`; `b` on a tie.
Buffer* getNewerBuffer(SyncProperties::TimestampSource source, Buffer* a, Buffer* b);

class Sync : public DeviceNodeCRTP<DeviceNode, Sync, SyncProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Sync";

    Sync() = default;
    explicit Sync(std::unique_ptr<SyncProperties> props);
    ~Sync() override;

    InputMap inputs{*this, "inputs", {"", "", false, 10, {{DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::MessageGroup, false}}}};

    void setSyncThreshold(std::chrono::nanoseconds threshold);
    std::chrono::nanoseconds getSyncThreshold() const;
    void setSyncAttempts(int attempts);
    int getSyncAttempts() const;
    void setProcessor(ProcessorType processor);
    ProcessorType getProcessor() const;
    void setTimestampSource(SyncProperties::TimestampSource source);
    SyncProperties::TimestampSource getTimestampSource() const;
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    virtual SyncProperties::TimestampSource getDefaultTimestampSource() const {
        return SyncProperties::TimestampSource::HOST;
    }

    /// Refuses device timestamps, or the device default, across more than one source device.
    void buildStage1() override;
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
