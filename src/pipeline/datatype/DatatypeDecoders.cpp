// Which decoder reads which datatype. Each message's member list lives with the message itself.
#include "pipeline/datatype/DatatypeDecoders.hpp"

#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {

const std::vector<DecoderRow>& builtinDecoders() {
    static const std::vector<DecoderRow> rows = {
        {DatatypeEnum::Buffer, &decodeNopMetadata<Buffer>},
        {DatatypeEnum::SystemInformation, &decodeNopMetadata<SystemInformation>},
        {DatatypeEnum::SystemInformationQEL4, &decodeNopMetadata<SystemInformationQEL4>},
        {DatatypeEnum::TrackedFeatures, &decodeNopMetadata<TrackedFeatures>},
        {DatatypeEnum::BenchmarkReport, &decodeNopMetadata<BenchmarkReport>},
        {DatatypeEnum::MessageGroup, &decodeNopMetadata<MessageGroup>},
        {DatatypeEnum::TransformData, &decodeNopMetadata<TransformData>},
        {DatatypeEnum::PacketizedData, &decodeNopMetadata<PacketizedData>},
        {DatatypeEnum::Odometry, &decodeNopMetadata<Odometry>},
    };
    return rows;
}

}  // namespace zel
