// Helpers of the detections filter tests: a python3 oracle run over a text file of numbers, pixel
// boxes, detections and masks built in a line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace test {

/// Runs `script` with python3 on `input` (its first argument names the input file, the second the
/// output file) and returns every number it wrote, whitespace separated. Throws when python fails.
inline std::vector<double> pythonNumbers(const std::string& script, const std::string& input) {
    char dir[] = "/tmp/detfilter-XXXXXX";
    if(!mkdtemp(dir)) throw std::runtime_error("cannot make a temporary folder");
    const std::string base(dir);
    std::ofstream(base + "/in.txt") << input;
    std::ofstream(base + "/check.py") << script;
    const std::string command = "/usr/bin/python3 " + base + "/check.py " + base + "/in.txt " + base + "/out.txt > " + base + "/log.txt 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream log;
    log << std::ifstream(base + "/log.txt").rdbuf();
    std::vector<double> numbers;
    std::ifstream out(base + "/out.txt");
    double value = 0.0;
    while(out >> value) numbers.push_back(value);
    std::system(("rm -rf " + base).c_str());
    if(status != 0) throw std::runtime_error("python3 failed: " + log.str());
    return numbers;
}

inline RotatedRect pixelBox(float cx, float cy, float w, float h, float angle = 0.0f) {
    return RotatedRect(Point2f(cx, cy, false), Size2f(w, h, false), angle);
}

inline RotatedRect normalizedBox(float cx, float cy, float w, float h, float angle = 0.0f) {
    return RotatedRect(Point2f(cx, cy, true), Size2f(w, h, true), angle);
}

inline ImgDetection detection(const RotatedRect& box, float confidence, std::uint32_t label = 0) {
    return ImgDetection(box, confidence, label);
}

/// A pinhole transformation of a width x height image whose source is the same image.
inline ImgTransformation pinhole(std::size_t width, std::size_t height, float focal = 500.0f) {
    ImgTransformation t;
    t.setSourceSize(width, height).setSize(width, height);
    t.setIntrinsicMatrix({{{focal, 0.0f, width * 0.5f}, {0.0f, focal, height * 0.5f}, {0.0f, 0.0f, 1.0f}}});
    return t;
}

inline std::shared_ptr<ImgDetections> message(const ImgTransformation& t, std::vector<ImgDetection> detections) {
    auto m = std::make_shared<ImgDetections>();
    m->detections = std::move(detections);
    m->setTransformation(t);
    return m;
}

/// A GRAY8 frame of the transformation's size, zero except where `set` says.
inline std::shared_ptr<ImgFrame> maskFrame(const ImgTransformation& t, const std::vector<std::pair<int, int>>& set = {}, std::uint8_t fill = 0) {
    auto frame = std::make_shared<ImgFrame>();
    const auto size = t.getSize();
    frame->setType(ImgFrame::Type::GRAY8).setSize(static_cast<std::uint32_t>(size.first), static_cast<std::uint32_t>(size.second));
    frame->setStride(static_cast<std::uint32_t>(size.first));
    std::vector<std::uint8_t> bytes(size.first * size.second, fill);
    for(const auto& [x, y] : set) bytes[static_cast<std::size_t>(y) * size.first + static_cast<std::size_t>(x)] = 1;
    frame->setData(std::move(bytes));
    frame->setTransformation(t);
    return frame;
}

}  // namespace test
}  // namespace zel
