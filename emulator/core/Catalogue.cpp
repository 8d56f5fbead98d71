// The device calls the emulated firmware answers, with the reply shapes the host reads.
#include <cmath>
#include <limits>

#include "Emulator.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;

namespace {

constexpr std::uint64_t kAssetPacketLimit = 5 * 1024 * 1024;
// Far more than any real pipeline carries; a bigger request is a host fault, not a reason to
// allocate without bound.
constexpr std::uint64_t kAssetStorageLimit = 2ull * 1024 * 1024 * 1024;

json ok(json value) {
    return json::array({true, "", std::move(value)});
}
json ok() {
    return json::array({true, ""});
}
json failed(const std::string& text) {
    return json::array({false, text});
}

// The EEPROM triple: [success, message, record]; a missing area still carries a (default) record
// so that the host's typed read of the triple never trips over a null.
json eepromTriple(const std::optional<EepromData>& data, const std::string& missing) {
    if(data) return json::array({true, "", *data});
    return json::array({false, missing, EepromData{}});
}

json rawTriple(const std::optional<EepromData>& data, const std::string& missing) {
    if(data) return json::array({true, "", utility::serializeNop(*data)});
    return json::array({false, missing, json::array()});
}

template <typename T>
T arg(const json& args, std::size_t i) {
    return args.at(i).get<T>();
}

std::string socketText(CameraBoardSocket socket) {
    return std::to_string(static_cast<int>(socket));
}

}  // namespace

void Emulator::method(const std::string& name, ReplyKind kind, std::size_t arity, std::function<json(const json&)> handler) {
    methods_[nanorpc::core::hash_id(name)] = Method{name, kind};
    server_.handleRaw(name, [name, arity, handler = std::move(handler)](const json& args) -> json {
        if(args.size() != arity) throw std::invalid_argument(name + ": expected " + std::to_string(arity) + " arguments, got " + std::to_string(args.size()));
        return handler(args);
    });
}

json Emulator::readAssetStorage(const std::string& streamName, std::uint64_t size) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = session_;
    }
    if(!session) return failed("no link");
    if(size > kAssetStorageLimit) return failed("Asset storage of " + std::to_string(size) + " bytes is larger than the device accepts");
    if(streamName.empty() || streamName.size() > 51) return failed("Invalid asset stream name");
    const streamId_t stream = XLinkOpenStream(session->link, streamName.c_str(), 64);
    if(stream == INVALID_STREAM_ID) return failed("Could not open stream " + streamName);
    auto storage = std::make_shared<std::vector<std::uint8_t>>();
    storage->reserve(static_cast<std::size_t>(size));
    std::vector<std::uint64_t> packets;
    std::string error;
    while(storage->size() < size) {
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(stream, &packet) != X_LINK_SUCCESS) {
            error = "Link lost while reading the asset storage";
            break;
        }
        const std::uint64_t length = packet->length;
        if(length > kAssetPacketLimit || storage->size() + length > size) {
            XLinkReleaseData(stream);
            error = "Asset storage packet of " + std::to_string(length) + " bytes does not fit";
            break;
        }
        storage->insert(storage->end(), packet->data, packet->data + length);
        packets.push_back(length);
        XLinkReleaseData(stream);
    }
    XLinkCloseStream(stream);
    std::lock_guard<std::mutex> lock(mutex_);
    assetPackets_ = std::move(packets);
    if(!error.empty()) return failed(error);
    assetStorage_ = std::move(storage);
    return ok();
}

void Emulator::registerCatalogue() {
    using K = ReplyKind;
    auto locked = [this](auto f) {
        return [this, f](const json& args) -> json {
            std::lock_guard<std::mutex> lock(mutex_);
            return f(args);
        };
    };
    auto constant = [this, locked](const std::string& name, ReplyKind kind, auto value) {
        method(name, kind, 0, locked([value](const json&) { return value(); }));
    };
    // Settings a call stores and another reads back.
    constant("getLogLevel", K::Checked, [this] { return ok(static_cast<int>(logLevel_)); });
    method("setLogLevel", K::CheckedVoid, 1, locked([this](const json& a) {
               const int level = arg<int>(a, 0);
               if(level < 0 || level > 6) return failed("Invalid log level " + std::to_string(level));
               logLevel_ = static_cast<LogLevel>(level);
               return ok();
           }));
    method("setNodeLogLevel", K::CheckedVoid, 2, locked([this](const json& a) {
               const int level = arg<int>(a, 1);
               if(level < 0 || level > 6) return failed("Invalid log level " + std::to_string(level));
               nodeLogLevels_[arg<std::int64_t>(a, 0)] = static_cast<LogLevel>(level);
               return ok();
           }));
    method("getNodeLogLevel", K::Checked, 1, locked([this](const json& a) {
               const auto found = nodeLogLevels_.find(arg<std::int64_t>(a, 0));
               return ok(static_cast<int>(found == nodeLogLevels_.end() ? logLevel_ : found->second));
           }));
    method("setTimesync", K::CheckedVoid, 3, locked([this](const json& a) {
               const auto period = arg<std::int64_t>(a, 0);
               const auto samples = arg<int>(a, 1);
               if(period < 0 || samples < 0) return failed("Invalid time-sync settings");
               timesyncPeriodMs_ = period;
               timesyncSamples_ = samples;
               timesyncRandom_ = arg<bool>(a, 2);
               changed_.notify_all();
               return ok();
           }));
    method("setSystemInformationLoggingRate", K::CheckedVoid, 1, locked([this](const json& a) {
               const auto rate = arg<float>(a, 0);
               if(!std::isfinite(rate) || rate < 0.0f) return failed("Invalid logging rate");
               systemInfoRate_ = rate;
               return ok();
           }));
    constant("getSystemInformationLoggingRate", K::Checked, [this] { return ok(systemInfoRate_); });
    method("setXLinkChunkSize", K::CheckedVoid, 1, locked([this](const json& a) {
               xlinkChunkSize_ = arg<std::int32_t>(a, 0);
               return ok();
           }));
    constant("getXLinkChunkSize", K::Checked, [this] { return ok(xlinkChunkSize_); });
    method("setSippBufferSize", K::Raw, 1, [](const json&) { return json(nullptr); });
    method("setSippDmaBufferSize", K::Raw, 1, [](const json&) { return json(nullptr); });
    method("setXLinkRateLimit", K::Raw, 3, [](const json&) { return json(nullptr); });
    method("setCameraTuningBlob", K::Raw, 2, [](const json&) { return json(nullptr); });
    method("setCameraSocketTuningBlobs", K::Raw, 1, [](const json&) { return json(nullptr); });
    method("setProperties", K::Raw, 1, locked([this](const json& a) {
               properties_ = a.at(0).get<DeviceProperties>();
               return json(nullptr);
           }));
    constant("getProperties", K::Raw, [this] { return properties_ ? *properties_ : json(DeviceProperties{}); });
    method("overrideCameraFeatures", K::Raw, 2, locked([this](const json& a) {
               featureOverrides_ = a.at(0).get<std::vector<CameraFeatures>>();
               featureOverrideSource_ = arg<std::string>(a, 1);
               return json(nullptr);
           }));
    method("setExternalFrameSyncRole", K::Checked, 1, locked([this](const json& a) {
               const int role = arg<int>(a, 0);
               if(role < -1 || role > 1) return ok(failed("Unknown frame sync role " + std::to_string(role)));
               frameSyncRole_ = role;
               return ok(json::array({true, ""}));
           }));
    constant("getExternalFrameSyncRole", K::Checked, [this] { return ok(frameSyncRole_); });
    method("setExternalStrobeEnable", K::CheckedVoid, 1, locked([this](const json& a) {
               strobeEnabled_ = arg<bool>(a, 0);
               return ok();
           }));
    method("setExternalStrobeEnableExposureMaster", K::CheckedVoid, 1, locked([this](const json& a) {
               const auto socket = arg<CameraBoardSocket>(a, 0);
               for(const auto& c : description_.cameras)
                   if(c.socket == socket) return ok();
               return failed("No camera on socket " + socketText(socket));
           }));
    method("setExternalStrobeRelativeLimits", K::Checked, 2, locked([this](const json& a) {
               const auto low = arg<float>(a, 0);
               const auto high = arg<float>(a, 1);
               if(!(low >= 0.0f && low <= high && high <= 1.0f)) return ok(failed("Strobe limits must satisfy 0 <= min <= max <= 1"));
               strobeLimits_ = {low, high};
               return ok(json::array({true, ""}));
           }));
    auto irSetter = [this, locked](const std::string& name, float Emulator::*target) {
        method(name, K::Checked, 3, locked([this, target](const json& a) {
                   const auto intensity = arg<float>(a, 0);
                   arg<int>(a, 1);
                   if(description_.irDrivers.empty() || !std::isfinite(intensity) || intensity < 0.0f || intensity > 1.0f) return ok(false);
                   this->*target = intensity;
                   return ok(true);
               }));
    };
    irSetter("setIrFloodLightBrightness", &Emulator::floodIntensity_);
    irSetter("setIrLaserDotProjectorBrightness", &Emulator::dotIntensity_);
    constant("getIrDrivers", K::Checked, [this] { return ok(description_.irDrivers); });
    constant("enableDangerousIrPowerOverride", K::CheckedVoid, [this] {
        if(description_.platform != X_LINK_MYRIAD_X) return failed("IR power override is only available on QEL2");
        irPowerOverride_ = true;
        return ok();
    });
    method("enableCrashDump", K::CheckedVoid, 1, locked([this](const json& a) {
               crashDumpEnabled_ = arg<bool>(a, 0);
               return ok();
           }));
    constant("onInit", K::CheckedVoid, [this] {
        LogRecord record;
        record.source = "system";
        record.level = static_cast<int>(LogLevel::INFO);
        record.text = "Emulated device " + description_.deviceId + " initialised";
        if(logLevel_ != LogLevel::OFF && record.level >= static_cast<int>(logLevel_)) {
            pendingLogs_.push_back(std::move(record));
            changed_.notify_all();
        }
        return ok();
    });
    constant("isRunning", K::Checked, [this] { return ok(!halted_); });
    method("getEthernetLinkSpeed", K::Checked, 1, locked([this](const json& a) {
               arg<std::string>(a, 0);
               return ok(description_.ethernetLinkSpeed);
           }));

    // Information answered from the description.
    constant("getMxId", K::Checked, [this] { return ok(description_.deviceId); });
    constant("getConnectedIMU", K::Checked, [this] { return ok(description_.imu); });
    constant("getIMUFirmwareVersion", K::Checked, [this] { return ok(description_.imuFirmwareVersion); });
    constant("getEmbeddedIMUFirmwareVersion", K::Checked, [this] { return ok(description_.embeddedImuFirmwareVersion); });
    constant("getOSVersion", K::Checked, [this] { return ok(description_.osVersion); });
    constant("getAnonymousTelemetryId", K::Checked, [this] {
        return ok("emu-" + std::to_string(std::hash<std::string>{}(description_.deviceId) % 1000000007ull));
    });
    constant("isNeuralDepthSupported", K::Checked, [this] { return ok(description_.neuralDepth); });
    constant("hasGPU", K::Checked, [this] { return ok(description_.gpu); });
    constant("getUsbSpeed", K::Checked, [this] {
        // A boot configuration can hold the link below what the device could do.
        auto speed = description_.usbSpeed;
        if(bootImage_ && bootImage_->boardConfig.usb.maxSpeed < speed) speed = bootImage_->boardConfig.usb.maxSpeed;
        return ok(static_cast<int>(speed));
    });
    constant("getConnectedCameras", K::Checked, [this] {
        json sockets = json::array();
        for(const auto& c : description_.cameras) sockets.push_back(static_cast<int>(c.socket));
        return ok(sockets);
    });
    constant("getConnectedCameraFeatures", K::Checked, [this] { return ok(featureOverrides_ ? *featureOverrides_ : description_.cameras); });
    constant("getCameraSensorNames", K::Checked, [this] {
        json names = json::array();
        for(const auto& c : description_.cameras) names.push_back(json::array({static_cast<int>(c.socket), c.sensorName}));
        return ok(names);
    });
    constant("getConnectionInterfaces", K::Checked, [this] { return ok(description_.connectionInterfaces); });
    constant("getSupportedDeviceModels", K::Checked, [this] { return ok(description_.supportedModels); });
    constant("getIMUFirmwareUpdateStatus", K::Checked, [this] { return ok(json::array({imuUpdateStatus_.first, imuUpdateStatus_.second})); });
    method("startIMUFirmwareUpdate", K::Checked, 1, locked([this](const json& a) {
               arg<bool>(a, 0);
               if(description_.imu.empty()) return ok(false);
               // The emulated IMU takes its update at once.
               imuUpdateStatus_ = {true, 100.0f};
               return ok(true);
           }));
    const MemoryInfo ddr{220'000'000, 137'000'000, 357'000'000};
    const MemoryInfo cmx{430'000, 2'190'000, 2'620'000};
    const MemoryInfo css{41'000'000, 8'500'000, 49'500'000};
    const MemoryInfo mss{1'900'000, 300'000, 2'200'000};
    constant("getDdrUsage", K::Checked, [ddr] { return ok(ddr); });
    constant("getCmxUsage", K::Checked, [cmx] { return ok(cmx); });
    constant("getLeonCssHeapUsage", K::Checked, [css] { return ok(css); });
    constant("getLeonMssHeapUsage", K::Checked, [mss] { return ok(mss); });
    constant("getChipTemperature", K::Checked, [] { return ok(ChipTemperature{38.1f, 37.9f, 38.4f, 38.0f, 38.1f}); });
    constant("getLeonCssCpuUsage", K::Checked, [] { return ok(CpuUsage{0.18f, 1000}); });
    constant("getLeonMssCpuUsage", K::Checked, [] { return ok(CpuUsage{0.07f, 1000}); });
    constant("getProcessMemoryUsage", K::Checked, [] { return ok(std::int64_t{187'000'000}); });

    // Calibration areas. AUTO addresses the device's own EEPROM, a camera socket the EEPROM of
    // the module plugged in there.
    auto moduleArea = [this](CameraBoardSocket socket) { return description_.moduleEepromSize.count(socket) != 0; };
    auto noEeprom = [](CameraBoardSocket socket) { return "No EEPROM on camera socket " + socketText(socket); };
    constant("isCalibrationAvailable", K::Checked, [this] { return ok(description_.runningCalibration.has_value()); });
    constant("getCalibration", K::Checked, [this] { return ok(eepromTriple(description_.runningCalibration, "No calibration in use")); });
    method("setCalibration", K::CheckedVoid, 1, locked([this](const json& a) {
               if(a.at(0).is_null())
                   description_.runningCalibration.reset();
               else
                   description_.runningCalibration = a.at(0).get<EepromData>();
               return ok();
           }));
    method("isEepromAvailable", K::Checked, 1, locked([moduleArea](const json& a) {
               const auto socket = arg<CameraBoardSocket>(a, 0);
               return ok(socket == CameraBoardSocket::AUTO || moduleArea(socket));
           }));
    auto reader = [this, locked, moduleArea, noEeprom](const std::string& name, bool factory, bool raw) {
        method(name, K::Checked, 1, locked([this, factory, raw, moduleArea, noEeprom](const json& a) {
                   const auto socket = arg<CameraBoardSocket>(a, 0);
                   std::optional<EepromData> area;
                   if(socket == CameraBoardSocket::AUTO) {
                       area = factory ? description_.factoryCalibration : description_.userCalibration;
                   } else if(moduleArea(socket)) {
                       area = factory ? moduleFactory_[socket] : moduleUser_[socket];
                   } else {
                       return ok(raw ? rawTriple(std::nullopt, noEeprom(socket)) : eepromTriple(std::nullopt, noEeprom(socket)));
                   }
                   const std::string missing = factory ? "Factory calibration area is empty" : "User calibration area is empty";
                   return ok(raw ? rawTriple(area, missing) : eepromTriple(area, missing));
               }));
    };
    reader("readFromEeprom", false, false);
    reader("readFromEepromFactory", true, false);
    reader("readFromEepromRaw", false, true);
    reader("readFromEepromFactoryRaw", true, true);
    // Which area a store or clear may touch is the device's rule: the user area is open to
    // stores, clearing it needs the protected permission, the factory area needs the factory
    // permission (and clearing it both).
    auto store = [this, locked, moduleArea, noEeprom](const std::string& name, bool factory) {
        method(name, K::Checked, 4, locked([this, factory, moduleArea, noEeprom](const json& a) {
                   auto data = a.at(0).get<EepromData>();
                   const bool factoryPermission = arg<bool>(a, 1);
                   const auto socket = arg<CameraBoardSocket>(a, 3);
                   arg<bool>(a, 2);
                   if(factory && !factoryPermission) return ok(failed("Factory area is write protected"));
                   if(socket == CameraBoardSocket::AUTO) {
                       (factory ? description_.factoryCalibration : description_.userCalibration) = std::move(data);
                   } else if(moduleArea(socket)) {
                       (factory ? moduleFactory_ : moduleUser_)[socket] = std::move(data);
                   } else {
                       return ok(failed(noEeprom(socket)));
                   }
                   return ok(json::array({true, ""}));
               }));
    };
    store("storeToEeprom", false);
    store("storeToEepromFactory", true);
    auto clear = [this, locked, moduleArea, noEeprom](const std::string& name, bool factory) {
        method(name, K::Checked, 3, locked([this, factory, moduleArea, noEeprom](const json& a) {
                   const bool protectedPermission = arg<bool>(a, 0);
                   const bool factoryPermission = arg<bool>(a, 1);
                   const auto socket = arg<CameraBoardSocket>(a, 2);
                   if(!protectedPermission || (factory && !factoryPermission)) return ok(failed("EEPROM clear is not permitted"));
                   if(socket == CameraBoardSocket::AUTO) {
                       (factory ? description_.factoryCalibration : description_.userCalibration).reset();
                   } else if(moduleArea(socket)) {
                       (factory ? moduleFactory_ : moduleUser_)[socket].reset();
                   } else {
                       return ok(failed(noEeprom(socket)));
                   }
                   return ok(json::array({true, ""}));
               }));
    };
    clear("eepromClear", false);
    clear("eepromFactoryClear", true);
    method("eepromFactoryReset", K::Checked, 1, locked([this, moduleArea, noEeprom](const json& a) {
               const auto socket = arg<CameraBoardSocket>(a, 0);
               if(socket == CameraBoardSocket::AUTO) {
                   if(!description_.factoryCalibration) return ok(failed("Factory calibration area is empty"));
                   description_.userCalibration = description_.factoryCalibration;
               } else if(moduleArea(socket)) {
                   if(!moduleFactory_[socket]) return ok(failed("Factory calibration area is empty"));
                   moduleUser_[socket] = moduleFactory_[socket];
               } else {
                   return ok(failed(noEeprom(socket)));
               }
               return ok(json::array({true, ""}));
           }));
    method("readCcmEepromRaw", K::Checked, 3, locked([this, moduleArea, noEeprom](const json& a) {
               const auto socket = arg<CameraBoardSocket>(a, 0);
               const auto size = arg<std::int64_t>(a, 1);
               const auto offset = arg<std::int64_t>(a, 2);
               if(!moduleArea(socket)) return json::array({false, noEeprom(socket), json::array()});
               auto& raw = moduleRaw_[socket];
               raw.resize(description_.moduleEepromSize.at(socket));
               if(size < 0 || offset < 0 || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) > raw.size())
                   return json::array({false, "Read outside the EEPROM", json::array()});
               return json::array({true, "", std::vector<std::uint8_t>(raw.begin() + offset, raw.begin() + offset + size)});
           }));
    method("writeCcmEepromRaw", K::CheckedVoid, 5, locked([this, moduleArea, noEeprom](const json& a) {
               const bool protectedPermission = arg<bool>(a, 0);
               arg<bool>(a, 1);
               const auto socket = arg<CameraBoardSocket>(a, 2);
               const auto bytes = a.at(3).get<std::vector<std::uint8_t>>();
               const auto offset = arg<std::int64_t>(a, 4);
               if(!moduleArea(socket)) return failed(noEeprom(socket));
               if(!protectedPermission) return failed("Raw EEPROM writes need the protected permission");
               auto& raw = moduleRaw_[socket];
               raw.resize(description_.moduleEepromSize.at(socket));
               if(offset < 0 || static_cast<std::uint64_t>(offset) + bytes.size() > raw.size()) return failed("Write outside the EEPROM");
               std::copy(bytes.begin(), bytes.end(), raw.begin() + offset);
               return ok();
           }));
    method("setMultiDeviceCalibration", K::CheckedVoid, 1, locked([this](const json& a) {
               if(a.at(0).is_null()) {
                   multiDeviceCalibration_.reset();
               } else {
                   a.at(0).get<std::vector<MultiDeviceExtrinsics>>();
                   multiDeviceCalibration_ = a.at(0);
               }
               return ok();
           }));

    // Crash dumps.
    constant("hasCrashDump", K::Checked, [this] { return ok(heldCrash_.has_value()); });
    method("getCrashDump", K::Raw, 1, locked([this](const json& a) {
               json collection = heldCrash_ ? *heldCrash_ : json{{"crashReports", json::array()}, {"zelvioCommitHash", ""}, {"deviceId", description_.deviceId}};
               if(arg<bool>(a, 0)) heldCrash_.reset();
               return collection;
           }));
    constant("getState", K::Raw, [this] {
        json state = heldCrash_ ? *heldCrash_ : crashCollection();
        state["deviceId"] = description_.deviceId;
        return state;
    });
    constant("clearCrashDump", K::Raw, [this] {
        heldCrash_.reset();
        return json(nullptr);
    });
    // Answered by handleRequest before it gets here: the device crashes instead of replying.
    constant("crashDevice", K::CheckedVoid, [] { return ok(); });

    // Pipeline start sequence.
    constant("isPipelineRunning", K::Checked, [this] { return ok(pipelineRunning_); });
    method("setPipelineSchema", K::CheckedVoid, 1, locked([this](const json& a) {
               if(pipelineRunning_) return failed("A pipeline is already running");
               if(!a.at(0).is_object()) return failed("The pipeline schema is not an object");
               schema_ = a.at(0);
               assets_.reset();
               assetStorage_.reset();
               assetPackets_.clear();
               pipelineBuilt_ = false;
               return ok();
           }));
    method("setAssets", K::CheckedVoid, 1, locked([this](const json& a) {
               if(!a.at(0).is_object()) return failed("The asset map is not an object");
               assets_ = a.at(0);
               return ok();
           }));
    method("readAssetStorageFromXLink", K::CheckedVoid, 2,
           [this](const json& a) { return readAssetStorage(arg<std::string>(a, 0), arg<std::uint64_t>(a, 1)); });
    constant("waitForDeviceReady", K::Checked, [this] { return ok(json::array({true, ""})); });
    method("buildPipeline", K::Checked, 0, [this](const json&) {
        PipelineContext context;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!schema_) return ok(json::array({false, "No pipeline schema was set"}));
            if(!session_) return ok(json::array({false, "No link"}));
            context.link = session_->link;
            context.schema = *schema_;
            context.assets = assets_ ? *assets_ : json::object();
            context.assetStorage = assetStorage_ ? assetStorage_ : std::make_shared<const std::vector<std::uint8_t>>();
            context.description = description_;
        }
        // Building may open streams and take a while: no lock held.
        auto runner = options_.runnerFactory();
        const std::string problem = runner->build(context);
        if(!problem.empty()) return ok(json::array({false, problem}));
        std::lock_guard<std::mutex> lock(mutex_);
        runner_ = std::move(runner);
        pipelineBuilt_ = true;
        return ok(json::array({true, ""}));
    });
    method("startPipeline", K::CheckedVoid, 0, [this](const json&) {
        PipelineRunner* runner;
        std::size_t nodes = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!pipelineBuilt_ || !runner_) return failed("The pipeline was not built");
            if(pipelineRunning_) return failed("A pipeline is already running");
            runner = runner_.get();
            nodes = schema_->value("nodes", json::array()).size();
        }
        runner->start();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pipelineRunning_ = true;
        }
        queueTelemetry({{"event", "pipeline_started"}, {"properties", {{"nodes", nodes}}}});
        return ok();
    });
}

}  // namespace emulator
}  // namespace zel
