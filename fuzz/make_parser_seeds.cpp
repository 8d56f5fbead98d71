// Writes one well-formed packet per message kind into a directory: the fuzzer's starting corpus.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

// Builds a default-constructed message of each listed type and turns it into bytes the way a
// stream packet is laid out, payload first and metadata trailer after it. Each packet goes to its
// own file, named from the table entry, in the directory given as the only argument. That
// directory must already exist, because an ofstream creates files but not directories.
int main(int argc, char** argv) {
    if(argc != 2) {
        std::cerr << "usage: make_parser_seeds <directory>\n";
        return 2;
    }
    // Names become file names, so they must stay unique or a later seed overwrites an earlier one.
    const std::vector<std::pair<std::string, std::shared_ptr<zel::ADatatype>>> seeds = {
        {"buffer", std::make_shared<zel::Buffer>(std::size_t{16})},
        {"benchmark", std::make_shared<zel::BenchmarkReport>()},
        {"group", std::make_shared<zel::MessageGroup>()},
        {"odometry", std::make_shared<zel::Odometry>()},
        {"packetized", std::make_shared<zel::PacketizedData>()},
        {"sysinfo", std::make_shared<zel::SystemInformation>()},
        {"features", std::make_shared<zel::TrackedFeatures>()},
        {"transform", std::make_shared<zel::TransformData>()},
        {"imgframe", std::make_shared<zel::ImgFrame>()},
        {"event", std::make_shared<zel::PipelineEvent>()},
        {"state", std::make_shared<zel::PipelineState>()},
    };
    for(const auto& [name, message] : seeds) {
        auto payload = message->data->getData();
        // Copied into an own vector so the trailer can be appended without altering the message.
        std::vector<std::uint8_t> packet(payload.begin(), payload.end());
        const auto trailer = zel::StreamMessageParser::serializeMetadata(*message);
        // The trailer starts at offset payload.size().
        packet.insert(packet.end(), trailer.begin(), trailer.end());
        // Binary mode keeps a 0x0A byte from being expanded on Windows; the temporary stream
        // flushes and closes when this statement ends.
        std::ofstream(std::string(argv[1]) + "/" + name + ".bin", std::ios::binary).write(reinterpret_cast<const char*>(packet.data()), packet.size());
    }
    return 0;
}
