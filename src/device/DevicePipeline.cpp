// Starting a pipeline on the device: schema and asset map over RPC, the asset storage on its own
// stream while the device reads it, then the device's ready, build and start steps.
#include <condition_variable>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceImpl.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

constexpr std::size_t kAssetChunk = 5 * 1024 * 1024;
constexpr const char* kAssetStream = "__stream_asset_storage";

// Sets this thread's RPC read time-out for one scope and puts the previous value back.
class ReadTimeoutOverride {
   public:
    explicit ReadTimeoutOverride(std::uint32_t ms) : previous_(rpcReadTimeoutOverride) {
        rpcReadTimeoutOverride = ms;
    }
    ~ReadTimeoutOverride() {
        rpcReadTimeoutOverride = previous_;
    }
    ReadTimeoutOverride(const ReadTimeoutOverride&) = delete;
    ReadTimeoutOverride& operator=(const ReadTimeoutOverride&) = delete;

   private:
    std::optional<std::uint32_t> previous_;
};

// The thread that streams the asset storage while the device reads it. Joining it is always safe:
// a writer that the device no longer drains is cut loose by closing the link first.
class AssetWriter {
   public:
    AssetWriter(std::shared_ptr<XLinkConnection> link, const std::vector<std::uint8_t>& storage) : link_(std::move(link)) {
        thread_ = std::thread([this, &storage] { run(storage); });
    }
    ~AssetWriter() {
        if(thread_.joinable()) thread_.join();
    }

    /// Waits for the writer; when the device has stopped reading (it refused the transfer), the
    /// writer could block for ever in a write or in closing its stream, so the link is closed under
    /// it after a short grace period.
    void finishAfterRefusal(spdlog::logger& logger) {
        std::unique_lock<std::mutex> lock(mtx_);
        if(!doneCv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
            lock.unlock();
            logger.debug("Asset storage writer still blocked after the refused transfer, closing the link");
            link_->close();
        } else {
            lock.unlock();
        }
        thread_.join();
    }
    void join() {
        thread_.join();
    }
    std::exception_ptr error() const {
        return error_;
    }

   private:
    void run(const std::vector<std::uint8_t>& storage) {
        try {
            XLinkStream stream(link_, kAssetStream, kAssetChunk);
            std::size_t offset = 0;
            while(offset < storage.size()) {
                const std::size_t size = std::min(storage.size() - offset, kAssetChunk);
                stream.write(span<const std::uint8_t>(storage.data() + offset, size));
                offset += size;
            }
        } catch(const std::exception& e) {
            logger::debug("Asset storage write failed: {}", e.what());
            error_ = std::current_exception();
        } catch(...) {
            error_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mtx_);
        done_ = true;
        doneCv_.notify_all();
    }

    std::shared_ptr<XLinkConnection> link_;
    std::mutex mtx_;
    std::condition_variable doneCv_;
    bool done_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace

bool DeviceBase::startPipeline(const DevicePipeline& pipeline) {
    if(isPipelineRunning()) throw std::runtime_error("Pipeline is already running");
    PipelineSchema schema;
    AssetsMutable assets;
    std::vector<std::uint8_t> storage;
    pipeline.serialize(schema, assets, storage, SerializationType::LIBNOP, getDeviceInfo().getDeviceId());
    return startPipelineImpl(schema, assets, storage);
}

bool DeviceBase::startPipeline(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage) {
    if(isPipelineRunning()) throw std::runtime_error("Pipeline is already running");
    return startPipelineImpl(schema, assets, assetStorage);
}

bool DeviceBase::tryStartPipeline(const DevicePipeline& pipeline) {
    try {
        if(!startPipeline(pipeline)) throw std::runtime_error("Couldn't start the pipeline");
        return true;
    } catch(const std::exception&) {
        close();
        throw;
    }
}

bool DeviceBase::isPipelineRunning() {
    return pimpl->rpcCallChecked<bool>("isPipelineRunning");
}

void DeviceBase::setMultiDeviceCalibration(const std::optional<std::vector<MultiDeviceExtrinsics>>& extrinsics) {
    const auto reply = pimpl->rpcCall("setMultiDeviceCalibration", extrinsics).as<std::tuple<bool, std::string>>();
    if(!std::get<0>(reply)) throw std::runtime_error(std::get<1>(reply));
}

bool DeviceBase::startPipelineImpl(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage) {
    auto& d = *pimpl;
    if(getLogOutputLevel() <= LogLevel::DEBUG) {
        d.logger->debug("Schema dump: {}", nlohmann::json(schema).dump());
        d.logger->debug("Asset map dump: {}", nlohmann::json(assets).dump());
    }

    logger::trace("Setting pipeline schema.");
    try {
        d.rpcCallCheckedVoid("setPipelineSchema", schema);
    } catch(const std::exception& e) {
        logger::error("Exception during setting pipeline schema: {}", e.what());
        throw;
    }

    if(!assetStorage.empty()) {
        logger::trace("Setting assets.");
        try {
            d.rpcCallCheckedVoid("setAssets", assets);
        } catch(const std::exception& e) {
            logger::error("Exception during setting assets: {}", e.what());
            throw;
        }
        auto link = std::atomic_load(&d.connection);
        if(!link) rpc::throwDeviceClosed();
        AssetWriter writer(link, assetStorage);
        logger::trace("Transfering assets of size {} with no timeout.", assetStorage.size());
        try {
            ReadTimeoutOverride noLimit(0);
            d.rpcCallCheckedVoid("readAssetStorageFromXLink", std::string(kAssetStream), static_cast<std::uint64_t>(assetStorage.size()));
        } catch(const std::system_error& e) {
            writer.finishAfterRefusal(Logging::getInstance().logger);
            logger::debug("Asset storage transfer RPC failed: {}", e.what());
            const std::string id = getDeviceInfo().getDeviceId();
            const double mib = static_cast<double>(assetStorage.size()) / 1048576.0;
            const std::string message = e.code() == std::errc::io_error
                                            ? fmt::format("Connection to device {} was lost during the asset storage transfer ({:.1f} MiB). Pipeline start aborted.", id, mib)
                                            : fmt::format("Asset storage transfer to device {} failed ({:.1f} MiB): {}. Pipeline start aborted.", id, mib, e.what());
            logger::error("{}", message);
            throw std::runtime_error(message);
        } catch(const std::exception& e) {
            writer.finishAfterRefusal(Logging::getInstance().logger);
            logger::error("Exception during asset transfer: {}", e.what());
            throw;
        }
        writer.join();
        if(writer.error()) std::rethrow_exception(writer.error());
    }

    {
        std::lock_guard<std::mutex> lock(d.lastPipelineSchemaMtx);
        d.lastPipelineSchema = schema;
    }

    std::tuple<bool, std::string> ready;
    {
        ReadTimeoutOverride sixtySeconds(60000);
        ready = d.rpcCallChecked<std::tuple<bool, std::string>>("waitForDeviceReady");
    }
    if(!std::get<0>(ready)) throw std::runtime_error("Device " + getDeviceId() + " not ready: " + std::get<1>(ready));
    const auto built = d.rpcCallChecked<std::tuple<bool, std::string>>("buildPipeline");
    if(!std::get<0>(built)) throw std::runtime_error("Device " + getDeviceId() + " error: " + std::get<1>(built));
    d.rpcCallCheckedVoid("startPipeline");
    return true;
}

}  // namespace zel
