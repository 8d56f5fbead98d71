// The internal-error report names the build and the firmware the library carries.
#include <gtest/gtest.h>

#include "utility/EmbeddedFiles.hpp"
#include "zelvio/utility/InternalError.hpp"

// Builds an internal error for a given file and line and searches its text for the embedded
// firmware versions and the place. `rfind` from position 0 matches only at the start, so the
// opening words must come first.
TEST(InternalError, NamesCarriedFirmwareAndPlace) {
    const std::string text = zel::utility::internalError("Node.cpp", 42).what();
    EXPECT_EQ(text.rfind("Internal error occurred. Please report. commit: ", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("| dev_v: ") + zel::embedded::DeviceFirmwareCommit + " |"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("| boot_v: ") + zel::embedded::BootloaderVersion + " |"), std::string::npos) << text;
    EXPECT_NE(text.find("| file: Node.cpp:42"), std::string::npos) << text;
}
