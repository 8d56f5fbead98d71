// Toolkit versions, blob compatibility, the network blob reader and super blobs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "zelvio/device/OpenVINO.hpp"

using zel::OpenVINO;

namespace {

template <typename E>
void expectThrowText(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch(const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// A compiled-network blob as the reader expects it: header fields at fixed offsets, then the
// input and output descriptor runs, then the constant section with the dimension arrays.
struct TensorSpec {
    std::uint32_t index;
    std::string name;
    std::uint32_t nameField;  // length of the padded name field
    std::vector<std::uint32_t> dims;
};

struct BlobBuilder {
    std::uint32_t major = 6, minor = 0;
    std::uint32_t shaves = 4, slices = 4, stages = 7;
    std::vector<TensorSpec> inputs, outputs;
    std::int64_t declaredSizeDelta = 0;
    std::uint32_t magic = 9709;

    static void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        if(b.size() < at + 4) b.resize(at + 4);
        for(int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> b(132, 0);
        std::vector<std::uint32_t> constants;
        auto section = [&](const std::vector<TensorSpec>& list) {
            std::vector<std::uint8_t> s;
            for(const auto& t : list) {
                const std::size_t at = s.size();
                const std::uint32_t dimsOffset = static_cast<std::uint32_t>(constants.size() * 4);
                constants.insert(constants.end(), t.dims.begin(), t.dims.end());
                put(s, at, t.index);
                put(s, at + 4, 64 * t.index);
                put(s, at + 8, t.nameField);
                s.resize(at + 12 + t.nameField, 0);
                std::copy(t.name.begin(), t.name.end(), s.begin() + static_cast<long>(at + 12));
                const std::size_t after = at + 12 + t.nameField;
                put(s, after, 3);         // data type FP32
                put(s, after + 4, 0x321);  // CHW
                put(s, after + 8, static_cast<std::uint32_t>(t.dims.size()));
                put(s, after + 12, 0);
                put(s, after + 16, dimsOffset);
                s.resize(after + 28, 0);
            }
            return s;
        };
        const auto in = section(inputs);
        const auto out = section(outputs);
        const std::uint32_t inOffset = 132, outOffset = inOffset + static_cast<std::uint32_t>(in.size());
        const std::uint32_t constOffset = outOffset + static_cast<std::uint32_t>(out.size());
        b.insert(b.end(), in.begin(), in.end());
        b.insert(b.end(), out.begin(), out.end());
        for(auto c : constants) put(b, b.size(), c);
        put(b, 52, magic);
        put(b, 56, static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size()) + declaredSizeDelta));
        put(b, 60, major);
        put(b, 64, minor);
        put(b, 68, static_cast<std::uint32_t>(inputs.size()));
        put(b, 72, static_cast<std::uint32_t>(outputs.size()));
        put(b, 76, stages);
        put(b, 96, slices);
        put(b, 100, shaves);
        put(b, 116, inOffset);
        put(b, 120, outOffset);
        put(b, 128, constOffset);
        return b;
    }
};

}  // namespace

TEST(OpenVINO, VersionNames) {
    const auto versions = OpenVINO::getVersions();
    ASSERT_EQ(versions.size(), 7u);
    const char* names[] = {"2020.3", "2020.4", "2021.1", "2021.2", "2021.3", "2021.4", "2022.1"};
    for(std::size_t i = 0; i < versions.size(); ++i) {
        EXPECT_EQ(versions[i], static_cast<OpenVINO::Version>(i));
        EXPECT_EQ(OpenVINO::getVersionName(versions[i]), names[i]);
        EXPECT_EQ(OpenVINO::parseVersionName(names[i]), versions[i]);
    }
    EXPECT_EQ(OpenVINO::getVersionName(OpenVINO::VERSION_UNIVERSAL), "universal");
    EXPECT_EQ(OpenVINO::DEFAULT_VERSION, OpenVINO::VERSION_2022_1);
    expectThrowText<std::logic_error>([] { OpenVINO::getVersionName(static_cast<OpenVINO::Version>(8)); }, "OpenVINO - Unknown version enum specified");
    for(const char* bad : {"2021.04", "universal", ""}) {
        expectThrowText<std::logic_error>([bad] { OpenVINO::parseVersionName(bad); }, std::string("OpenVINO - Cannot parse version name: ") + bad);
    }
}

TEST(OpenVINO, BlobVersions) {
    EXPECT_TRUE(OpenVINO::getBlobSupportedVersions(7, 0).empty());
    EXPECT_EQ(OpenVINO::getBlobSupportedVersions(6, 0).size(), 7u);
    EXPECT_EQ(OpenVINO::getBlobSupportedVersions(2021, 2), (std::vector<OpenVINO::Version>{OpenVINO::VERSION_2021_2, OpenVINO::VERSION_UNIVERSAL}));
    EXPECT_EQ(OpenVINO::getBlobVersion(6, 0), OpenVINO::VERSION_2022_1);
    EXPECT_EQ(OpenVINO::getBlobVersion(5, 0), OpenVINO::VERSION_2020_3);
    EXPECT_EQ(OpenVINO::getBlobVersion(2021, 4), OpenVINO::VERSION_2021_4);
    expectThrowText<std::out_of_range>([] { OpenVINO::getBlobVersion(7, 0); }, "map::at");
    EXPECT_EQ(OpenVINO::getBlobLatestSupportedVersion(5, 0), OpenVINO::VERSION_UNIVERSAL);
}

TEST(OpenVINO, BlobCompatibility) {
    using V = OpenVINO::Version;
    struct Case {
        V a, b;
        bool compatible;
    };
    const Case cases[] = {
        {OpenVINO::VERSION_2020_3, OpenVINO::VERSION_2021_4, false},   // 2020.3 runs only its own blobs
        {OpenVINO::VERSION_2021_1, OpenVINO::VERSION_2022_1, true},    // both run blob version 6.0
        {OpenVINO::VERSION_2020_3, OpenVINO::VERSION_UNIVERSAL, true},  // universal runs everything
        {OpenVINO::VERSION_2020_3, OpenVINO::VERSION_2020_3, true},
        {static_cast<V>(9), OpenVINO::VERSION_2021_1, false},           // 6.0 lists 2021.1 alone
        {static_cast<V>(9), static_cast<V>(9), false},                  // unknown to every entry
    };
    for(const auto& c : cases) {
        EXPECT_EQ(OpenVINO::areVersionsBlobCompatible(c.a, c.b), c.compatible) << c.a << " " << c.b;
        EXPECT_EQ(OpenVINO::areVersionsBlobCompatible(c.b, c.a), c.compatible) << c.b << " " << c.a;
    }
}

TEST(Blob, ParsesHeaderAndTensors) {
    BlobBuilder builder;
    builder.inputs = {{0, "image", 8, {1, 3, 224, 224}}, {1, "image@shape", 12, {4}}};
    builder.outputs = {{0, std::string("pr"), 16, {1, 1000}}};  // name padded with fourteen zero bytes
    const OpenVINO::Blob blob(builder.build());
    EXPECT_EQ(blob.device, zel::Platform::QEL2);
    EXPECT_EQ(blob.version, OpenVINO::VERSION_2022_1);
    EXPECT_EQ(blob.numShaves, 4u);
    EXPECT_EQ(blob.numSlices, 4u);
    EXPECT_EQ(blob.stageCount, 7u);
    ASSERT_EQ(blob.networkInputs.size(), 1u);  // "@shape" tensors are left out
    const auto& image = blob.networkInputs.at("image");
    EXPECT_EQ(image.dims, (std::vector<std::uint32_t>{1, 3, 224, 224}));
    EXPECT_EQ(image.numDimensions, 4u);
    EXPECT_EQ(image.order, zel::TensorInfo::StorageOrder::CHW);
    EXPECT_EQ(image.dataType, zel::TensorInfo::DataType::FP32);
    EXPECT_TRUE(image.strides.empty());
    ASSERT_EQ(blob.networkOutputs.count("pr"), 1u);
    EXPECT_EQ(blob.networkOutputs.at("pr").dims, (std::vector<std::uint32_t>{1, 1000}));
    EXPECT_EQ(blob.networkOutputs.at("pr").offset, 0u);

    BlobBuilder minimal;  // 132 bytes, no tensors
    const auto bytes = minimal.build();
    ASSERT_EQ(bytes.size(), 132u);
    const OpenVINO::Blob empty(bytes);
    EXPECT_TRUE(empty.networkInputs.empty());
    EXPECT_EQ(empty.data, bytes);
}

TEST(Blob, RefusesDamagedBlobs) {
    expectThrowText<std::logic_error>([] { OpenVINO::Blob(std::vector<std::uint8_t>(131, 0)); }, "BlobReader error: Blob is empty");
    expectThrowText<std::logic_error>([] { OpenVINO::Blob(std::vector<std::uint8_t>(7, 0)); }, "BlobReader error: Blob is empty");
    BlobBuilder wrongMagic;
    wrongMagic.magic = 9708;
    expectThrowText<std::logic_error>([&] { OpenVINO::Blob(wrongMagic.build()); }, "BlobReader error: File does not seem to be a supported neural network blob");
    const std::string truncated = "BlobReader error: Filesize is less than blob specifies. Likely corrupted";
    BlobBuilder longer;
    longer.declaredSizeDelta = 1;
    expectThrowText<std::length_error>([&] { OpenVINO::Blob(longer.build()); }, truncated);
    BlobBuilder order;
    order.inputs = {{0, "a", 4, {1}}, {2, "b", 4, {1}}};
    expectThrowText<std::runtime_error>(
        [&] { OpenVINO::Blob(order.build()); },
        "BlobReader failed on I/O processing, its' ioIdx parameter (which is 2) is different from its' processing order (which is 1)");
    BlobBuilder unknownVersion;
    unknownVersion.major = 7;
    expectThrowText<std::out_of_range>([&] { OpenVINO::Blob(unknownVersion.build()); }, "map::at");

    // Offsets and lengths inside the blob that point past its end are refused, never read.
    BlobBuilder dims;
    dims.inputs = {{0, "a", 4, {1, 2}}};
    auto bytes = dims.build();
    BlobBuilder::put(bytes, 128, 0xFFFFFFF0u);  // constant section far past the end
    expectThrowText<std::length_error>([&] { OpenVINO::Blob{bytes}; }, truncated);
    bytes = dims.build();
    BlobBuilder::put(bytes, 132 + 8, 0xFFFFFFFFu);  // name length past the end
    expectThrowText<std::length_error>([&] { OpenVINO::Blob{bytes}; }, truncated);
    bytes = dims.build();
    BlobBuilder::put(bytes, 68, 1000);  // more inputs than descriptors
    EXPECT_THROW(OpenVINO::Blob{bytes}, std::exception);
}

TEST(Blob, TaggedBlobIsNotParsed) {
    std::vector<std::uint8_t> tagged = {0, 0, 0, 0, 'B', 'L', 'O', 'B', 1, 2, 3};
    const OpenVINO::Blob blob(tagged);
    EXPECT_EQ(blob.device, zel::Platform::QEL3);
    EXPECT_EQ(blob.version, OpenVINO::VERSION_2022_1);
    EXPECT_TRUE(blob.networkInputs.empty());
    EXPECT_EQ(blob.data, tagged);
    expectThrowText<std::runtime_error>([] { OpenVINO::Blob(std::filesystem::path("/nonexistent/net.blob")); },
                                        "Cannot load blob, file at path /nonexistent/net.blob doesn't exist.");
}

namespace {

struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("zel_superblob_" + std::to_string(::getpid()));
    TempDir() {
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::filesystem::remove_all(path);
    }
};

void writeFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putBigEndian(std::vector<std::uint8_t>& out, std::int64_t v) {
    for(int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

std::vector<std::uint8_t> superBlob(const std::vector<std::uint8_t>& base, const std::vector<std::vector<std::uint8_t>>& patches) {
    std::vector<std::uint8_t> out;
    putBigEndian(out, static_cast<std::int64_t>(base.size()));
    for(std::size_t i = 0; i < 16; ++i) putBigEndian(out, i < patches.size() ? static_cast<std::int64_t>(patches[i].size()) : 0);
    out.insert(out.end(), base.begin(), base.end());
    for(const auto& p : patches) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Patches come from Debian's bsdiff, the independent maker of the format.
TEST(SuperBlob, PatchedBlobsEqualWhatBsdiffEncoded) {
    TempDir dir;
    BlobBuilder baseBuilder;
    baseBuilder.inputs = {{0, "in", 4, {1, 3, 8, 8}}};
    const auto base = baseBuilder.build();
    writeFile(dir.path / "base", base);
    std::vector<std::vector<std::uint8_t>> patches(16);
    std::vector<std::vector<std::uint8_t>> expected(16);
    for(int n : {1, 3, 16}) {
        BlobBuilder variant = baseBuilder;
        variant.shaves = static_cast<std::uint32_t>(n);
        variant.slices = static_cast<std::uint32_t>(n);
        variant.outputs = {{0, "out" + std::to_string(n), 8, {1, static_cast<std::uint32_t>(n)}}};
        expected[n - 1] = variant.build();
        writeFile(dir.path / "new", expected[n - 1]);
        const auto cmd = "bsdiff " + (dir.path / "base").string() + " " + (dir.path / "new").string() + " " + (dir.path / "patch").string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        patches[n - 1] = readFile(dir.path / "patch");
    }
    const auto file = dir.path / "net.superblob";
    writeFile(file, superBlob(base, patches));
    const OpenVINO::SuperBlob sb(file);
    EXPECT_EQ(sb.getBlobDataSize(), static_cast<std::int64_t>(base.size()));
    for(int n = 1; n <= 16; ++n) {
        const auto blob = sb.getBlobWithNumShaves(n);
        if(expected[n - 1].empty()) {
            EXPECT_EQ(blob.data, base) << n;  // no patch: the base blob itself
        } else {
            EXPECT_EQ(blob.data, expected[n - 1]) << n;
            EXPECT_EQ(blob.numShaves, static_cast<std::uint32_t>(n));
            EXPECT_EQ(blob.networkOutputs.count("out" + std::to_string(n)), 1u);
        }
    }
    expectThrowText<std::out_of_range>([&] { sb.getBlobWithNumShaves(0); }, "Invalid number of shaves: 0 (expected 1 to 16)");
    expectThrowText<std::out_of_range>([&] { sb.getBlobWithNumShaves(17); }, "Invalid number of shaves: 17 (expected 1 to 16)");
}

TEST(SuperBlob, RefusesInconsistentFiles) {
    BlobBuilder b;
    const auto base = b.build();
    expectThrowText<std::invalid_argument>([] { OpenVINO::SuperBlob(std::vector<std::uint8_t>(135, 0)); },
                                           "Invalid superblob data: not enough bytes for the header: 135 Data should be at least 136 bytes long.");
    auto oneMore = superBlob(base, {});
    oneMore.push_back(0);
    expectThrowText<std::invalid_argument>([&] { OpenVINO::SuperBlob{oneMore}; },
                                           "Invalid superblob data: size mismatch. Expected 268 bytes, got 269 bytes.");
    std::vector<std::vector<std::uint8_t>> patches(3);
    patches[2] = {'B', 'S', 'D', 'I', 'F', 'X', '4', '0'};
    expectThrowText<std::invalid_argument>([&] { OpenVINO::SuperBlob{superBlob(base, patches)}; },
                                           "Invalid superblob data: patch 3 is not a valid bsdiff patch.");
    patches[2] = {'B', 'S'};  // shorter than the magic
    expectThrowText<std::invalid_argument>([&] { OpenVINO::SuperBlob{superBlob(base, patches)}; },
                                           "Invalid superblob data: patch 3 is not a valid bsdiff patch.");

    // Header sizes are big-endian: 256 is 00 00 00 00 00 00 01 00.
    std::vector<std::uint8_t> header;
    putBigEndian(header, 256);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0}));

    // A negative size cannot balance the sum: a blob of -8 bytes and a patch of +8 is refused.
    std::vector<std::uint8_t> negative;
    putBigEndian(negative, -8);
    putBigEndian(negative, 8);
    for(int i = 1; i < 16; ++i) putBigEndian(negative, 0);
    EXPECT_THROW(OpenVINO::SuperBlob{negative}, std::invalid_argument);

    expectThrowText<std::runtime_error>([] { OpenVINO::SuperBlob(std::filesystem::path("/nonexistent/x")); }, "File does not exist: /nonexistent/x");
}

// A patch with the right magic that the patcher cannot apply is reported, not turned into a blob.
TEST(SuperBlob, PatchThatDoesNotApplyIsAnError) {
    BlobBuilder b;
    const auto base = b.build();
    std::vector<std::vector<std::uint8_t>> patches(2);
    patches[1] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};  // header cut short
    const OpenVINO::SuperBlob sb(superBlob(base, patches));
    EXPECT_THROW(sb.getBlobWithNumShaves(2), std::runtime_error);
    EXPECT_EQ(sb.getBlobWithNumShaves(1).data, base);
}
