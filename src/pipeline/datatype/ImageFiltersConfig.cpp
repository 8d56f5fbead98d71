// Image filters configuration: chain editing, presets, link form and JSON form.
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {
// Builds a filter configuration in one of two forms that must not be mixed: a new pipeline, where
// filterIndices stays empty, or an update of an existing one, where filterIndices and filterParams
// run in parallel. insertFilter() and updateFilterAtIndex() tell the forms apart by the state of
// these lists and throw this text on a mix. A known preset replaces both lists with a new
// pipeline, and to_json() writes them side by side.
constexpr const char* kMixedForms = "ImageFiltersConfig can either be used to create a new filter pipeline or update an existing one, not both";
}

ImageFiltersConfig::~ImageFiltersConfig() = default;

void ImageFiltersConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ImageFiltersConfig::getDatatype() const {
    return DatatypeEnum::ImageFiltersConfig;
}

ImageFiltersConfig& ImageFiltersConfig::insertFilter(const filters::FilterParams& filter) {
    // An index in the list means that updates were already queued, so the insert is refused before
    // anything changes.
    if(!filterIndices.empty()) throw std::runtime_error(kMixedForms);
    filterParams.push_back(filter);
    return *this;
}

ImageFiltersConfig& ImageFiltersConfig::updateFilterAtIndex(std::int32_t index, const filters::FilterParams& filter) {
    // Unequal lengths mean that filters were inserted without indices. Two empty lists pass, so a
    // first update is accepted; after one insertFilter() the sizes are 1 and 0 and the call
    // throws.
    if(filterParams.size() != filterIndices.size()) throw std::runtime_error(kMixedForms);
    // Reserve first so that a failed allocation cannot leave the two lists of different lengths.
    filterIndices.reserve(filterIndices.size() + 1);
    filterParams.reserve(filterParams.size() + 1);
    filterIndices.push_back(index);
    filterParams.push_back(filter);
    return *this;
}

void ImageFiltersConfig::setProfilePreset(ImageFiltersPresetMode mode) {
    using namespace filters::params;
    using Persistency = TemporalFilter::PersistencyMode;

    TemporalFilter temporal;
    SpeckleFilter speckle;
    SpatialFilter spatial;
    // The median entry is part of the list even when it is OFF; only PRESET_2 gives it a kernel.
    MedianFilter median = MedianFilter::OFF;
    temporal.enable = true;
    speckle.enable = true;
    spatial.enable = true;
    switch(mode) {
        case ImageFiltersPresetMode::PRESET_0:
            temporal.persistencyMode = Persistency::VALID_1_OF_LAST_8;
            temporal.alpha = 0.2f;
            temporal.delta = 60;
            speckle.speckleRange = 14;
            speckle.differenceThreshold = 11;
            spatial.holeFillingRadius = 0;
            spatial.alpha = 0.5f;
            spatial.delta = 20;
            spatial.numIterations = 2;
            break;
        case ImageFiltersPresetMode::PRESET_1:
            temporal.persistencyMode = Persistency::VALID_1_OF_LAST_5;
            temporal.alpha = 0.1f;
            temporal.delta = 40;
            speckle.speckleRange = 6;
            speckle.differenceThreshold = 130;
            spatial.holeFillingRadius = 2;
            spatial.alpha = 0.5f;
            spatial.delta = 20;
            spatial.numIterations = 1;
            break;
        case ImageFiltersPresetMode::PRESET_2:
            temporal.persistencyMode = Persistency::ALWAYS;
            temporal.alpha = 0.2f;
            temporal.delta = 60;
            speckle.speckleRange = 4;
            speckle.differenceThreshold = 130;
            spatial.holeFillingRadius = 0;
            spatial.alpha = 0.5f;
            spatial.delta = 50;
            spatial.numIterations = 2;
            median = MedianFilter::KERNEL_5X5;
            break;
        default:
            // An unknown mode leaves before the assignment below, so the current lists stay as
            // they are.
            return;
    }
    // Clearing the indices along with this assignment makes the preset count as a new pipeline, so
    // insertFilter() can append to it even after earlier updates.
    filterParams = {temporal, speckle, spatial, median};
    filterIndices.clear();
}

void to_json(nlohmann::json& j, const ImageFiltersConfig& config) {
    // Created as an array up front, so that an empty filter list is written as [] and not as null.
    auto params = nlohmann::json::array();
    for(const auto& filter : config.filterParams) {
        nlohmann::json value;
        // The visitor converts whichever alternative is active; the index written beside the value
        // records which one that was.
        std::visit([&value](const auto& alternative) { value = alternative; }, filter);
        params.push_back(nlohmann::json{{"index", static_cast<std::uint32_t>(filter.index())}, {"value", std::move(value)}});
    }
    j = nlohmann::json{{"filterIndices", config.filterIndices}, {"filterParams", std::move(params)}};
}

}  // namespace zel
