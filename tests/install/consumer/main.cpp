// An application outside the tree: the umbrella header, the version, an OpenCV frame and the
// library's start-up, compiled only against what the installed tree offers.
#include <iostream>

#include <opencv2/core.hpp>

#include "zelvio/zelvio.hpp"

int main() {
    std::cout << "header " << zel::LIBRARY_VERSION << " = " << zel::build::VERSION_MAJOR << '.' << zel::build::VERSION_MINOR << '.'
              << zel::build::VERSION_PATCH << '\n';
    std::cout << "library " << zel::version() << " commit '" << zel::build::commitHash() << "'\n";

    zel::ImgFrame frame;
    frame.setCvFrame(cv::Mat(3, 4, CV_8UC1, cv::Scalar(7)), zel::ImgFrame::Type::GRAY8);
    const cv::Mat back = frame.getCvFrame();
    std::cout << "frame " << back.cols << 'x' << back.rows << " value " << static_cast<int>(back.at<unsigned char>(2, 3)) << '\n';

    zel::Pipeline pipeline(false);
    auto camera = pipeline.create<zel::node::Camera>();
    std::cout << "nodes " << pipeline.getAllNodes().size() << std::endl;
    return 0;
}
