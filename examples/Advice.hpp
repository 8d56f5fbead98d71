// What an example says when it ends on an error: the library's message, and for the failures met
// first with a camera or the emulator, what to do about them.
#pragma once

#include <string>

namespace example {

// The library's message with a hint for the failures of finding and opening a device: no device
// answered, every device found is held by another program, a running device at the name's address
// takes no link at its port (held, or serving another port), no device answered at the name given,
// or nothing takes a link at that name's port. Other messages are returned as they are.
inline std::string withAdvice(const std::string& message) {
    const auto startsWith = [&](const char* text) { return message.rfind(text, 0) == 0; };
    if(message == "No available devices") {
        // An emulator serving another port than the standard one answers no search, only its name.
        return message + ": no camera and no emulator answered; start the emulator (zelvio-emulator, built in build/<flavour>/emulator/) or "
                         "plug in a camera, then run this again (an emulator started with --tcp on another port than 11490 is found by the name "
                         "its ready line gives, which device_info and camera_stereo_live take)";
    }
    if(message.find("it is used by another process or no device serves port") != std::string::npos) {
        return message + "; a camera serves one program at a time: let the other one end, then run this again, or check the name's port "
                         "against the emulator's ready line";
    }
    if(startsWith("No available devices (") || message.find("it is used by another process") != std::string::npos) {
        return message + "; a camera serves one program at a time: let the other one end, then run this again";
    }
    if(startsWith("Cannot find any device with given deviceInfo")) {
        return message + "; the emulator's ready line names what to open it by";
    }
    if(startsWith("Failed to connect to device with name")) {
        return message + "; nothing took a link there: check the name's port against the emulator's ready line";
    }
    return message;
}

}  // namespace example
