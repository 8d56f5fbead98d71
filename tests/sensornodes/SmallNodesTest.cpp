// The system logger, SPI input and UVC nodes: ports, defaults set on creation, and setters.
#include <gtest/gtest.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/SPIIn.hpp"
#include "zelvio/pipeline/node/SystemLogger.hpp"
#include "zelvio/pipeline/node/UVC.hpp"

using zel::DatatypeEnum;

TEST(SmallNodes, SystemLoggerReportsOnceASecondUntilSet) {
    auto logger = std::make_shared<zel::node::SystemLogger>();
    // Set before buildInternal on purpose: creation overwrites it, so the 3.0 must not show up in
    // the bytes below.
    logger->setRate(3.0f);
    logger->buildInternal();  // as the pipeline does right after creating the node
    EXPECT_STREQ(logger->getName(), "SystemLogger");
    // The last four bytes are 1.0f in little-endian order (0x3F800000), the rate that creation
    // puts in place of 3.0.
    EXPECT_EQ(zel::test::propertiesHex(*logger), "B9 01 88 00 00 80 3F");
    // After creation the setter has the last word.
    logger->setRate(0.5f);
    EXPECT_FLOAT_EQ(logger->getRate(), 0.5f);
    EXPECT_EQ(zel::test::propertiesJson(*logger), R"({"rateHz":0.5})");
    EXPECT_NE(logger->getOutputRef("out"), nullptr);
}

TEST(SmallNodes, SPIInStoresWhatItIsGiven) {
    zel::node::SPIIn spi;
    // Like the logger's rate, a bus chosen before creation is lost; the setters that count come
    // after buildInternal.
    spi.setBusId(3);
    spi.buildInternal();
    EXPECT_EQ(spi.getBusId(), 0) << "creation selects bus 0";
    spi.setBusId(-1);
    spi.setStreamName("spimetaout");
    spi.setMaxDataSize(200);
    spi.setNumFrames(3);
    EXPECT_STREQ(spi.getName(), "SPIIn");
    EXPECT_EQ(spi.getBusId(), -1);
    EXPECT_EQ(spi.getStreamName(), "spimetaout");
    EXPECT_EQ(spi.getMaxDataSize(), 200u);
    EXPECT_EQ(spi.getNumFrames(), 3u);
    // The values appear in the order name, bus, size, frames: 0A is the length of the
    // ten-character name, FF is -1, C8 is 200 and 03 is 3. LIBNOP writes 200 behind the prefix 80
    // because it is above 127.
    EXPECT_EQ(zel::test::propertiesHex(spi), "B9 04 BD 0A 73 70 69 6D 65 74 61 6F 75 74 FF 80 C8 03");
}

TEST(SmallNodes, UVCTakesEveryMessageAndReplacesGpioMaps) {
    zel::node::UVC uvc;
    EXPECT_STREQ(uvc.getName(), "UVC");
    zel::test::expectInput(uvc.input, {"in", true, 8, true, {{DatatypeEnum::Buffer, true}}});
    EXPECT_EQ(zel::test::propertiesHex(uvc), "B9 03 BB 00 BB 00 BB 00") << "no defaults of its own";

    uvc.setGpiosOnInit({{58, 1}, {37, 0}});
    // Replaces the whole map and does not merge: pin 37 from the call before is gone, and 58 now
    // maps to 0.
    uvc.setGpiosOnInit({{58, 0}});
    uvc.setGpiosOnStreamOn({{58, 1}});
    uvc.setGpiosOnStreamOff({{1, 1}});
    // An empty map is a valid argument and clears what was set, which leaves the third map empty
    // in the bytes below.
    uvc.setGpiosOnStreamOff({});
    EXPECT_EQ(uvc.properties.gpioInit, (zel::UVCProperties::GpioMap{{58, 0}}));
    // Pin 58 is 3A. The maps follow each other as init, stream on, stream off.
    EXPECT_EQ(zel::test::propertiesHex(uvc), "B9 03 BB 01 3A 00 BB 01 3A 01 BB 00");
}

TEST(SmallNodes, FromReadySettings) {
    auto settings = std::make_unique<zel::UVCProperties>();
    settings->gpioStreamOn = {{5, 1}};
    // The node takes ownership, so settings is null from here on and must not be used again.
    zel::node::UVC uvc(std::move(settings));
    EXPECT_TRUE(uvc.isCreatedFromProperties());
    // The given map arrives in the second place, and the other two stay empty.
    EXPECT_EQ(zel::test::propertiesHex(uvc), "B9 03 BB 00 BB 01 05 01 BB 00");
}
