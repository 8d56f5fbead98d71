// The 8-bit picture of a frame whose samples are wider.
#include "WidePicture.hpp"

#include <opencv2/imgproc.hpp>

namespace zel {
namespace utility {

cv::Mat bgrOfRgb161616(ImgFrame& frame) {
    cv::Mat rgb;
    frame.getFrame().convertTo(rgb, CV_8U, 1.0 / 257.0);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

}  // namespace utility
}  // namespace zel
