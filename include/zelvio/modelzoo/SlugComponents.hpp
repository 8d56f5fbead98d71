// The parts of a model slug: team/model:variant:ref.
#pragma once

#include <string>

namespace zel {

struct SlugComponents {
    std::string team;
    std::string model;
    std::string variant;
    std::string ref;

    /// Never fails; segments after the third are dropped.
    static SlugComponents split(const std::string& slug);
    std::string merge() const;
};

}  // namespace zel
