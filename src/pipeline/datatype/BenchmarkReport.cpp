// Link form of the benchmark report.
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Packs the whole report into the metadata bytes, replacing their earlier contents, and reports
// the type tag that goes with them.
BenchmarkReport::~BenchmarkReport() = default;

void BenchmarkReport::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum BenchmarkReport::getDatatype() const {
    return DatatypeEnum::BenchmarkReport;
}

}  // namespace zel
