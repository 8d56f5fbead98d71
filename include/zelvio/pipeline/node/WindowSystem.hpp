// The desktop windows the display nodes draw into, behind a narrow interface so that a stand-in
// can replace them.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace zel {
namespace node {

class WindowSystem {
   public:
    virtual ~WindowSystem();
    /// Shows the image in the window of that name (made on first use).
    virtual void show(const std::string& window, const cv::Mat& image) = 0;
    /// Handles window events for up to `delayMs` and returns the key pressed, or -1.
    virtual int pollKey(int delayMs) = 0;
};

/// Whether a desktop display can be reached (an X server at DISPLAY, or a window back-end that
/// needs none). The window back-end ends the process when it cannot connect, so ask first.
bool desktopDisplayAvailable();

/// The desktop's windows (OpenCV HighGUI). Throws std::runtime_error when no display can be reached.
std::shared_ptr<WindowSystem> desktopWindowSystem();

}  // namespace node
}  // namespace zel
