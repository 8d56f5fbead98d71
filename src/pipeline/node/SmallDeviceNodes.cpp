// The device nodes whose whole host side is a settings struct with setters: system logger, SPI
// input and UVC.
#include "zelvio/pipeline/node/SPIIn.hpp"
#include "zelvio/pipeline/node/SystemLogger.hpp"
#include "zelvio/pipeline/node/UVC.hpp"

namespace zel {
namespace node {

SystemLogger::~SystemLogger() = default;

void SystemLogger::setRate(float hz) {
    properties.rateHz = hz;
}
float SystemLogger::getRate() const {
    return properties.rateHz;
}
// Sets one report a second and overwrites a rate stored before, so setRate() belongs after this
// step.
void SystemLogger::buildInternal() {
    properties.rateHz = 1.0f;
}

SPIIn::~SPIIn() = default;

void SPIIn::setStreamName(const std::string& name) {
    properties.streamName = name;
}
std::string SPIIn::getStreamName() const {
    return properties.streamName;
}
void SPIIn::setBusId(int id) {
    properties.busId = id;
}
int SPIIn::getBusId() const {
    return properties.busId;
}
void SPIIn::setMaxDataSize(std::uint32_t maxDataSize) {
    properties.maxDataSize = maxDataSize;
}
std::uint32_t SPIIn::getMaxDataSize() const {
    return properties.maxDataSize;
}
void SPIIn::setNumFrames(std::uint32_t numFrames) {
    properties.numFrames = numFrames;
}
std::uint32_t SPIIn::getNumFrames() const {
    return properties.numFrames;
}
// Gives just the bus a value here; stream name, data size and frame count keep what the properties
// struct holds until their setters are called.
void SPIIn::buildInternal() {
    properties.busId = 0;
}

UVC::~UVC() = default;

// The three GPIO maps belong to separate moments: initialisation, stream start and stream stop. A
// call replaces its whole map, so pins from an earlier call that are missing in the new one are
// dropped, and the other two maps stay untouched.
void UVC::setGpiosOnInit(const UVCProperties::GpioMap& gpios) {
    properties.gpioInit = gpios;
}
void UVC::setGpiosOnStreamOn(const UVCProperties::GpioMap& gpios) {
    properties.gpioStreamOn = gpios;
}
void UVC::setGpiosOnStreamOff(const UVCProperties::GpioMap& gpios) {
    properties.gpioStreamOff = gpios;
}

}  // namespace node
}  // namespace zel
