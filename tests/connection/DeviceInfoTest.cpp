// Device descriptions: construction from one text, descriptors, printing, platforms and allow-lists.
#include <cstring>

#include <gtest/gtest.h>

#include "zelvio/device/DeviceInfo.hpp"

using zel::DeviceInfo;

TEST(DeviceInfo, FromOneText) {
    struct Case {
        const char* text;
        const char* name;
        const char* id;
        XLinkProtocol_t protocol;
    };
    const Case cases[] = {
        {"192.168.1.44", "192.168.1.44", "", X_LINK_TCP_IP},           // an address selects TCP/IP
        {"1.3", "1.3", "", X_LINK_ANY_PROTOCOL},                        // a USB port path
        {"1.2.3.4", "1.2.3.4", "", X_LINK_TCP_IP},                      // a deep port path reads as an address
        {"127.0.0.1:11500", "127.0.0.1:11500", "", X_LINK_TCP_IP},      // an address with the port of its link
        {"127.0.0.1:70000", "127.0.0.1:70000", "", X_LINK_ANY_PROTOCOL},  // no port: out of range
        {"1.3:5", "1.3:5", "", X_LINK_ANY_PROTOCOL},                    // no address before the port
        {"18443010D1C4A41200", "", "18443010D1C4A41200", X_LINK_ANY_PROTOCOL},
        {"", "", "", X_LINK_ANY_PROTOCOL},                              // matches any device
    };
    for(const auto& c : cases) {
        const DeviceInfo info(std::string(c.text));
        EXPECT_EQ(info.name, c.name) << c.text;
        EXPECT_EQ(info.deviceId, c.id) << c.text;
        EXPECT_EQ(info.protocol, c.protocol) << c.text;
        EXPECT_EQ(info.state, X_LINK_ANY_STATE);
        EXPECT_EQ(info.platform, X_LINK_ANY_PLATFORM);
        EXPECT_EQ(info.status, X_LINK_SUCCESS);
    }
}

TEST(DeviceInfo, DescriptorRoundTrip) {
    const DeviceInfo info(std::string(70, 'n'), std::string(40, 'i'), X_LINK_UNBOOTED, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_INSUFFICIENT_PERMISSIONS);
    const auto desc = info.getXLinkDeviceDesc();
    EXPECT_EQ(std::string(desc.name), std::string(63, 'n'));  // cut, still terminated
    EXPECT_EQ(std::string(desc.mxid), std::string(31, 'i'));
    EXPECT_EQ(desc.state, X_LINK_UNBOOTED);
    EXPECT_EQ(desc.protocol, X_LINK_USB_VSC);
    EXPECT_EQ(desc.platform, X_LINK_MYRIAD_X);
    EXPECT_EQ(desc.status, X_LINK_INSUFFICIENT_PERMISSIONS);
    EXPECT_FALSE(desc.nameHintOnly);
    const DeviceInfo back(desc);
    EXPECT_EQ(back.name, std::string(63, 'n'));
    EXPECT_EQ(back.getDeviceId(), std::string(31, 'i'));
    EXPECT_EQ(back.getMxId(), back.getDeviceId());

    // A descriptor whose fields fill their arrays without a terminator is read only up to their end.
    deviceDesc_t full;
    std::memset(&full, 'x', sizeof(full));
    full.state = X_LINK_BOOTED;
    full.protocol = X_LINK_TCP_IP;
    full.platform = X_LINK_QEL4;
    full.status = X_LINK_SUCCESS;
    const DeviceInfo fromFull(full);
    EXPECT_EQ(fromFull.name.size(), sizeof(full.name));
    EXPECT_EQ(fromFull.deviceId.size(), sizeof(full.mxid));
}

TEST(DeviceInfo, Printing) {
    EXPECT_EQ(DeviceInfo().toString(), "DeviceInfo(name=, deviceId=, X_LINK_ANY_STATE, X_LINK_ANY_PROTOCOL, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS)");
    const auto local = DeviceInfo::local();
    EXPECT_EQ(local.state, X_LINK_BOOTED);
    EXPECT_EQ(local.protocol, X_LINK_LOCAL_SHDMEM);
    EXPECT_EQ(local.toString(), "DeviceInfo(name=, deviceId=, X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS)");
}

TEST(DeviceInfo, Platforms) {
    for(const char* text : {"qel2", "QEL2", "Qel2"}) EXPECT_EQ(zel::string2platform(text), zel::Platform::QEL2);
    EXPECT_EQ(zel::string2platform("qEl4"), zel::Platform::QEL4);
    EXPECT_EQ(zel::platform2string(zel::Platform::QEL3), "QEL3");
    try {
        zel::string2platform("QeL5");
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown platform: QeL5");  // the text as given
    }
    try {
        zel::platform2string(static_cast<zel::Platform>(3));
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown platform");
    }
}

TEST(DeviceInfo, AllowLists) {
    struct Case {
        const char* list;
        const char* value;
        bool admitted;
    };
    const Case cases[] = {
        {"A,B", "B", true},   {"A, B", "B", true},  // items are trimmed
        {"A,B", "b", false},                         // case-sensitive
        {"", "", false},                             // an empty list admits nothing
        {"A,,B", "", true},                          // an empty item admits the empty value
        {"A,B", " B", false},                        // the value itself is not trimmed
        {"AB", "A", false},
    };
    for(const auto& c : cases) EXPECT_EQ(zel::isInCommaSeparatedVar(c.list, c.value), c.admitted) << "'" << c.list << "' '" << c.value << "'";
}
