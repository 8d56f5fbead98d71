// NN archives packed by GNU tar (plain, gzip, xz), bsdtar and Python's tarfile read back into their
// configuration and model; the configuration rules as a table of JSON cases.
#include <gtest/gtest.h>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::Packer;
using Compression = NNArchiveEntry::Compression;

// A configuration with one NCHW image input, one output and a YOLO head, naming `modelPath`.
std::string configText(const std::string& modelPath) {
    // Other tests edit this text by searching for exact pieces of it, so a changed space, key or
    // value here can break their replacements. The path is inserted without JSON escaping and must
    // not contain quotes or backslashes.
    return R"({"config_version": "1.0", "model": {
        "metadata": {"name": "net", "path": ")"
           + modelPath + R"(", "precision": "uint8"},
        "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 224, 416],
                    "preprocessing": {"mean": [0, 0, 0], "scale": [255, 255, 255], "resize_mode": "LETTERBOX", "zel_type": "BGR888p"}}],
        "outputs": [{"name": "out", "dtype": "float16", "layout": "NCD"}],
        "heads": [{"parser": "YOLO", "outputs": ["out"], "metadata": {"n_classes": 80, "max_det": 100.9, "iou_threshold": 0.5, "classes": ["a"], "anchor_free": true}}]}})";
}

// With RAW_FS the bytes are the JSON text itself, with no tar around it. The text still goes
// through NNArchiveVersionedConfig, so these cases meet the same reader as a packed configuration.
nn_archive::v1::Config readJson(const std::string& text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return NNArchiveVersionedConfig(bytes, Compression::RAW_FS).getConfig<nn_archive::v1::Config>();
}

std::string readError(const std::string& text) {
    return errorOf([&] { readJson(text); });
}

TEST(NNArchiveConfig, ReadsEveryMemberOfVersionOne) {
    const auto config = readJson(configText("net.dlc"));
    EXPECT_EQ(config.configVersion, "1.0");
    EXPECT_EQ(config.model.metadata.path, "net.dlc");
    EXPECT_EQ(config.model.metadata.precision, nn_archive::v1::DataType::UINT8);
    ASSERT_EQ(config.model.inputs.size(), 1u);
    const auto& input = config.model.inputs[0];
    EXPECT_EQ(input.shape, (std::vector<std::int64_t>{1, 3, 224, 416}));
    EXPECT_EQ(input.preprocessing.resizeMode, "LETTERBOX");
    EXPECT_EQ(input.preprocessing.zelType, "BGR888p");
    // The text has no key for reversed channels, so the member stays unset.
    EXPECT_FALSE(input.preprocessing.reverseChannels);
    EXPECT_FALSE(config.model.outputs[0].shape) << "an output's shape is optional";
    ASSERT_TRUE(config.model.heads);
    const auto& metadata = (*config.model.heads)[0].metadata;
    // The text gives max_det as 100.9, so 100 shows truncation where rounding would give 101.
    EXPECT_EQ(metadata.maxDet, 100) << "a fractional integer truncates toward zero";
    EXPECT_EQ(metadata.nClasses, 80);
    EXPECT_EQ(metadata.extraParams.at("anchor_free"), true) << "unknown keys stay in extraParams";
    // The head's metadata has five keys: n_classes, max_det, iou_threshold, classes and
    // anchor_free. A size of 5 means that extraParams holds the whole object, including the keys
    // that also have members of their own, and not just the unknown one.
    EXPECT_EQ(metadata.extraParams.size(), 5u);
}

// Text order puts int4 before uint4 and uint4 before uint8, as the numbers 6, 12 and 14 do. An
// enumerator added ahead of one of them shifts its number, and this test then fails.
TEST(NNArchiveConfig, EnumerationNumbersFollowTheSortedNames) {
    EXPECT_EQ(static_cast<int>(nlohmann::json("int4").get<nn_archive::v1::DataType>()), 6);
    EXPECT_EQ(static_cast<int>(nlohmann::json("uint4").get<nn_archive::v1::DataType>()), 12);
    EXPECT_EQ(static_cast<int>(nlohmann::json("uint8").get<nn_archive::v1::DataType>()), 14);
    EXPECT_EQ(nlohmann::json("raw").get<nn_archive::v1::InputType>(), nn_archive::v1::InputType::RAW);
}

// Replaces `from` in the good configuration by `to` (the first occurrence).
std::string edited(const std::string& from, const std::string& to) {
    std::string text = configText("net.dlc");
    const auto at = text.find(from);
    // Without this check, a search text that no longer matches would hand back the good
    // configuration unchanged, and the case would test something other than what its name says.
    if(at == std::string::npos) throw std::logic_error("no " + from);
    return text.replace(at, from.size(), to);
}

TEST(NNArchiveConfig, RefusalsNameTheKeyOrValue) {
    // Each row changes one spot in the good configuration, so the expected message can be traced
    // to that spot. The last row is a complete text of its own.
    struct Case {
        const char* why;
        std::string json;
        std::string error;
    };
    // Since the first occurrence is replaced, the dtype edits reach the input: the earlier "uint8"
    // belongs to the precision key and does not match. Rows that replace n_classes drop that key
    // and put the bad one in its place. In the anchors row, [[1, 2]] has a number at the third
    // level, where an array is expected. In "{} {}" the second brace is the fourth character,
    // hence column 4.
    const Case cases[] = {
        {"version of the wrong kind", edited("\"1.0\"", "2"), "[json.exception.type_error.302] type must be string, but is number"},
        {"outputs missing", edited("\"outputs\": [{\"name\": \"out\", \"dtype\": \"float16\", \"layout\": \"NCD\"}],", ""),
         "[json.exception.out_of_range.403] key 'outputs' not found"},
        {"preprocessing key missing", edited("\"preprocessing\"", "\"prep\""), "[json.exception.out_of_range.403] key 'preprocessing' not found"},
        {"resize mode in lower case", edited("LETTERBOX", "stretch"), "Invalid preprocessing resize_mode: stretch"},
        {"dtype in upper case", edited("\"dtype\": \"uint8\"", "\"dtype\": \"UINT8\""), "Input JSON does not conform to schema!"},
        {"dtype as a number", edited("\"dtype\": \"uint8\"", "\"dtype\": 14"), "Input JSON does not conform to schema!"},
        {"input type in upper case", edited("\"input_type\": \"image\"", "\"input_type\": \"RAW\""), "Input JSON does not conform to schema!"},
        {"input shape missing", edited("\"shape\": [1, 3, 224, 416]", "\"size\": 1"), "[json.exception.out_of_range.403] key 'shape' not found"},
        {"boolean max_det", edited("100.9", "true"), "[json.exception.type_error.302] type must be number, but is boolean"},
        {"integer out of range", edited("100.9", "1e300"), "[json.exception.out_of_range.406] number 1e+300 does not fit a 64-bit integer"},
        {"boxes_outputs as array", edited("\"n_classes\": 80", "\"boxes_outputs\": []"), "[json.exception.type_error.302] type must be string, but is array"},
        {"yolo_outputs as string", edited("\"n_classes\": 80", "\"yolo_outputs\": \"a\""), "[json.exception.type_error.302] type must be array, but is string"},
        {"anchors one level shallow", edited("\"n_classes\": 80", "\"anchors\": [[1, 2]]"), "[json.exception.type_error.302] type must be array, but is number"},
        {"parser missing", edited("\"parser\"", "\"parsr\""), "[json.exception.out_of_range.403] key 'parser' not found"},
        {"input that is a number", edited("\"inputs\": [{", "\"inputs\": [7, {"), "[json.exception.type_error.304] cannot use at() with number"},
        {"second value after the object", "{} {}", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The whole message is compared, so the exception number and the wording are part of what
        // is checked.
        EXPECT_EQ(readError(c.json), c.error);
    }
}

TEST(NNArchiveConfig, NullAndMissingOptionalValues) {
    // Renaming the key removes the heads and leaves an unknown key in the model object, which the
    // reader ignores.
    const auto noHeads = readJson(edited("\"heads\"", "\"unused\""));
    EXPECT_FALSE(noHeads.model.heads);
    // The original array moves under the key x, so the brackets still match and the text stays
    // valid JSON. The edits for preprocessing and metadata below work the same way.
    EXPECT_FALSE(readJson(edited("\"heads\": [", "\"heads\": null, \"x\": [")).model.heads);
    // An explicit null is accepted as a block with nothing set, whereas a missing preprocessing
    // key is refused in the table above.
    const auto nullBlock = readJson(edited("\"preprocessing\": {", "\"preprocessing\": null, \"p\": {"));
    EXPECT_FALSE(nullBlock.model.inputs[0].preprocessing.resizeMode);
    EXPECT_FALSE(nullBlock.model.inputs[0].preprocessing.mean);
    // The search text includes n_classes because the model has a metadata object too, and it comes
    // first. A shorter text would change that one instead of the head's.
    const auto nullMetadata = readJson(edited("\"metadata\": {\"n_classes\"", "\"metadata\": null, \"m\": {\"n_classes\""));
    EXPECT_FALSE((*nullMetadata.model.heads)[0].metadata.nClasses);
    // extraParams keeps the null itself and does not turn it into an empty object.
    EXPECT_TRUE((*nullMetadata.model.heads)[0].metadata.extraParams.is_null());
    // The version may be left out, but if it is present it must be a string, as the first refusal
    // case shows.
    EXPECT_FALSE(readJson(edited("\"config_version\": \"1.0\",", "")).configVersion);
}

// Folder with config.json and a model file, packed by each writer in both orders.
TEST(NNArchive, ArchivesFromEveryWriterOpen) {
    const test::TempDir dir;
    // The zero byte in the middle would expose a reader that handles the model as a C string, and
    // 255 one that mishandles bytes above 127.
    const std::vector<std::uint8_t> model{'D', 'L', 'C', 0, 1, 2, 255};
    test::writeText(dir.path() / "src" / "config.json", configText("net.dlc"));
    test::writeFile(dir.path() / "src" / "net.dlc", model);
    struct Case {
        Packer packer;
        const char* file;
        std::vector<std::string> order;
        Compression compression;
    };
    // Two rows pack the model ahead of the configuration. The model's name is known only once
    // config.json has been read, so the reader must cope with having passed the model already. The
    // AUTO rows leave the format to be detected.
    const Case cases[] = {
        {Packer::GnuTar, "a.tar", {"config.json", "net.dlc"}, Compression::TAR},
        {Packer::GnuTarGz, "b.tar.gz", {"net.dlc", "config.json"}, Compression::TAR_GZ},
        {Packer::GnuTarXz, "c.tar.xz", {"config.json", "net.dlc"}, Compression::TAR_XZ},
        {Packer::BsdTar, "d.tar.gz", {"net.dlc", "config.json"}, Compression::AUTO},
        {Packer::PythonTarfile, "e.tar.xz", {"config.json", "net.dlc"}, Compression::AUTO},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir.path() / c.file;
        test::pack(c.packer, dir.path() / "src", c.order, path);
        const NNArchive archive(path, NNArchiveOptions{c.compression});
        EXPECT_EQ(archive.getModelType(), model::ModelType::DLC);
        // A DLC model comes back through getOtherModelFormat(); the blob and superblob getters
        // stay empty for it.
        EXPECT_EQ(archive.getOtherModelFormat(), model);
        EXPECT_FALSE(archive.getBlob());
        EXPECT_FALSE(archive.getSuperBlob());
        EXPECT_EQ(archive.getSupportedPlatforms(), std::vector<Platform>{Platform::QEL4});
        // The size is width first, then height: the NCHW shape [1, 3, 224, 416] gives (416, 224).
        EXPECT_EQ(archive.getInputSize(0), std::make_pair(416, 224));
        EXPECT_EQ(archive.getInputResizeMode(0), ImgResizeMode::LETTERBOX);
        EXPECT_EQ(archive.getHeadConfig(0).parser, "YOLO");
        // Default options detect the format too.
        EXPECT_EQ(NNArchive(path).getVersionedConfig().getVersion(), NNArchiveConfigVersion::V1);
    }
}

TEST(NNArchive, EntriesMustBeNamedExactly) {
    const test::TempDir dir;
    const auto src = dir.path() / "src";
    test::writeText(src / "config.json", configText("model.blob"));
    test::writeFile(src / "model.blob", {1, 2});
    // "tar -C d ." stores "./config.json" and "./model.blob": neither matches.
    const auto dotted = dir.path() / "dotted.tar";
    // The folder itself is packed as ".", which makes tar store each name with "./" in front.
    test::run("tar -C " + test::quoted(src) + " -cf " + test::quoted(dotted) + " .");
    EXPECT_EQ(errorOf([&] { NNArchive{dotted}; }), "Didn't find the config.json file inside the " + dotted.string() + " archive.");
    // A folder in front of the name does not match either.
    const auto nested = dir.path() / "nested.tar.gz";
    test::run("tar -C " + test::quoted(dir.path()) + " -czf " + test::quoted(nested) + " src/config.json");
    EXPECT_EQ(errorOf([&] { NNArchive{nested}; }), "Didn't find the config.json file inside the " + nested.string() + " archive.");
    // The configuration at the top, the model only as ./model.blob.
    const auto mixed = dir.path() / "mixed.tar";
    // Here the configuration is found, so the failure moves on to the model, and the message
    // quotes the name that the configuration gives.
    test::run("tar -C " + test::quoted(src) + " -cf " + test::quoted(mixed) + " config.json ./model.blob");
    EXPECT_EQ(errorOf([&] { NNArchive{mixed}; }), "No model model.blob found in NNArchive " + mixed.string() + " | Please check your NNArchive.");
    // A configuration naming an inner archive is refused before any model read.
    test::writeText(src / "config.json", configText("inner.tar.gz"));
    const auto inner = dir.path() / "inner.tar";
    // Just config.json is packed, without the inner archive it names. The error is still about
    // nesting and not about a missing model, so the name alone decides.
    test::pack(Packer::GnuTar, src, {"config.json"}, inner);
    EXPECT_EQ(errorOf([&] { NNArchive{inner}; }), "NNArchive inside NNArchive is not supported. Please unpack the inner archive first.");
    EXPECT_EQ(errorOf([&] { NNArchive{dir.path() / "none.tar"}; }), "Archive file does not exist: " + (dir.path() / "none.tar").string());
}

TEST(NNArchive, PlainJsonPathsAndRawFs) {
    const test::TempDir dir;
    test::writeText(dir.path() / "net.json", configText("m.dlc"));
    test::writeText(dir.path() / "net.JSON", configText("m.dlc"));
    // With AUTO, the .json ending makes the file be read directly as the configuration, without
    // looking for a config.json entry.
    EXPECT_EQ(NNArchiveVersionedConfig(dir.path() / "net.json", Compression::AUTO).getConfig<nn_archive::v1::Config>().model.metadata.path, "m.dlc");
    // The extension test is case-sensitive: net.JSON is opened as an archive, which it is not.
    EXPECT_NE(errorOf([&] { NNArchiveVersionedConfig(dir.path() / "net.JSON", Compression::AUTO); }), test::NoError);
    // RAW_FS overrides the ending, so the same file that failed as an archive is now read as JSON.
    EXPECT_EQ(NNArchiveVersionedConfig(dir.path() / "net.JSON", Compression::RAW_FS).getVersion(), NNArchiveConfigVersion::V1);
    // RAW_FS on a missing path is empty input for the JSON parser.
    EXPECT_EQ(errorOf([&] { NNArchiveVersionedConfig(dir.path() / "missing", Compression::RAW_FS); }),
              "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
    // Empty bytes in memory end in the same parser error as the missing path above.
    EXPECT_EQ(errorOf([&] { NNArchiveVersionedConfig(std::vector<std::uint8_t>{}, Compression::RAW_FS); }),
              "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
}

TEST(NNArchive, ConfigFromMemoryAndCallbacks) {
    const test::TempDir dir;
    test::writeText(dir.path() / "config.json", configText("m.dlc"));
    test::writeText(dir.path() / "other.txt", "x");
    // The unrelated file comes first, so the reader has to pass over an entry before it reaches
    // config.json.
    test::pack(Packer::GnuTarXz, dir.path(), {"other.txt", "config.json"}, dir.path() / "a.tar.xz");
    test::pack(Packer::GnuTarXz, dir.path(), {"other.txt"}, dir.path() / "empty.tar.xz");
    const auto bytes = test::readFile(dir.path() / "a.tar.xz");
    EXPECT_EQ(NNArchiveVersionedConfig(bytes, Compression::TAR_XZ).getConfig<nn_archive::v1::Config>().model.metadata.path, "m.dlc");
    // This archive is valid but holds no configuration. There is no path to quote, so the message
    // says that the data came from memory.
    EXPECT_EQ(errorOf([&] { NNArchiveVersionedConfig(test::readFile(dir.path() / "empty.tar.xz"), Compression::AUTO); }),
              "Didn't find the config.json file inside the NNArchive read from memory.");

    // Blocks of 1000 bytes handed out by the read callback.
    std::size_t offset = 0;
    int opened = 0;
    const auto openCb = [&] {
        ++opened;
        return 0;
    };
    const auto readCb = [&] {
        // The last block is shorter, and every later call returns an empty one, which is the only
        // sign of the end. With 2500 bytes the sizes would be 1000, 1000, 500 and then 0.
        const std::size_t n = std::min<std::size_t>(1000, bytes.size() - offset);
        // Each call allocates a new block, so one handed out earlier stays unchanged while the
        // next is read.
        auto block = std::make_shared<std::vector<std::uint8_t>>(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + n));
        offset += n;
        return block;
    };
    // Seeking answers -1 and skipping answers 0, and neither moves the offset. The reader
    // therefore has to get past unwanted data by reading it through readCb.
    const auto seekCb = [](std::int64_t, NNArchiveEntry::Seek) { return std::int64_t{-1}; };
    const auto skipCb = [](std::int64_t) { return std::int64_t{0}; };
    const auto closeCb = [] { return 0; };
    // There is no file name here, so AUTO has to recognise the xz format from the bytes alone.
    const NNArchiveVersionedConfig viaCallbacks(openCb, readCb, seekCb, skipCb, closeCb, Compression::AUTO);
    EXPECT_EQ(viaCallbacks.getConfig<nn_archive::v1::Config>().configVersion, "1.0");
    // One opening must do for both detecting the format and reading the entry, since the callbacks
    // cannot start the data again from the beginning.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(errorOf([&] { NNArchiveVersionedConfig(openCb, readCb, seekCb, skipCb, closeCb, Compression::RAW_FS); }),
              "RAW_FS with callbacks NOT IMPLEMENTED YET for NNArchiveVersionedConfig");
    EXPECT_EQ(opened, 1) << "no callback runs for RAW_FS";
}

TEST(NNArchive, BlobAndSuperBlobModels) {
    const test::TempDir dir;
    test::SyntheticBlob synthetic;
    synthetic.outputs = {{"out", {1, 4}}};
    synthetic.body = {7};
    const auto blob = synthetic.build();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        model::ModelType type;
        std::vector<Platform> platforms;
    };
    // The first two rows share a name and differ in their bytes, so the platform must come from
    // the blob's content. The ONNX model has no known platform and gives an empty list.
    const Case cases[] = {
        {"m.blob", blob, model::ModelType::BLOB, {Platform::QEL2}},
        {"m.blob", test::taggedBlob({1, 2, 3}), model::ModelType::BLOB, {Platform::QEL3}},
        {"m.superblob", test::superBlob(blob), model::ModelType::SUPERBLOB, {Platform::QEL2}},
        {"m.onnx", {1, 2}, model::ModelType::OTHER, {}},
    };
    int n = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders are numbered because two rows use the same model name. The counter goes up only
        // when the archive path is formed, so the first row uses folder 0 and 0.tar.gz.
        const auto src = dir.path() / std::to_string(n);
        test::writeText(src / "config.json", configText(c.name));
        test::writeFile(src / c.name, c.bytes);
        const auto path = dir.path() / (std::to_string(n++) + ".tar.gz");
        test::pack(Packer::GnuTarGz, src, {c.name, "config.json"}, path);
        const NNArchive archive(path);
        EXPECT_EQ(archive.getModelType(), c.type);
        EXPECT_EQ(archive.getSupportedPlatforms(), c.platforms);
        if(c.type == model::ModelType::BLOB) {
            // Copies of the archive share the model; every returned blob is a copy of its own.
            const NNArchive copy = archive;
            auto first = archive.getBlob();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->data, c.bytes);
            // Clearing the returned blob must not empty the model that the archive and its copy
            // share. The next check reads it again through the copy.
            first->data.clear();
            EXPECT_EQ(copy.getBlob()->data, c.bytes);
            EXPECT_FALSE(archive.getOtherModelFormat());
        }
        if(c.type == model::ModelType::SUPERBLOB) {
            // The superblob was built around this blob, and asking for 8 shaves must give back
            // exactly its bytes.
            EXPECT_EQ(archive.getSuperBlob()->getBlobWithNumShaves(8).data, blob);
        }
    }
}

TEST(NNArchive, InputSizesAndHeads) {
    const test::TempDir dir;
    struct Case {
        const char* why;
        std::string layout;
        std::string shape;
        std::optional<std::pair<int, int>> size;
    };
    // An unusable layout or shape gives no size instead of an error. In NHWC the height and width
    // are the second and third entries, so [1, 224, 416, 3] also gives (416, 224). Zeros are
    // returned as they are. In the last row the three-letter layout is turned down first, so its
    // negative numbers raise no error.
    const Case cases[] = {
        {"NCHW", "\"NCHW\"", "[1, 3, 224, 416]", std::make_pair(416, 224)},
        {"NHWC", "\"NHWC\"", "[1, 224, 416, 3]", std::make_pair(416, 224)},
        {"lower case layout", "\"nchw\"", "[1, 3, 224, 416]", std::nullopt},
        {"three letters", "\"CHW\"", "[1, 3, 224, 416]", std::nullopt},
        {"three entries", "\"NCHW\"", "[3, 224, 416]", std::nullopt},
        {"no layout", "null", "[1, 3, 224, 416]", std::nullopt},
        {"zero sizes", "\"NCHW\"", "[1, 3, 0, 0]", std::make_pair(0, 0)},
        {"negative sizes in an unusable shape pass", "\"NCH\"", "[1, -3, -1, -1]", std::nullopt},
    };
    int n = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto src = dir.path() / std::to_string(n);
        // Layout and shape are neighbours in the text and are replaced in one edit. The layout
        // column brings its own quotes, so that null can be written without them.
        test::writeText(src / "config.json", edited("\"NCHW\", \"shape\": [1, 3, 224, 416]", "" + c.layout + ", \"shape\": " + c.shape));
        // One byte is enough, since these cases look only at the configuration, but an archive
        // without the named model would not open.
        test::writeFile(src / "net.dlc", {0});
        const auto path = dir.path() / (std::to_string(n++) + ".tar");
        test::pack(Packer::GnuTar, src, {"config.json", "net.dlc"}, path);
        const NNArchive archive(path);
        EXPECT_EQ(archive.getInputSize(0), c.size);
        EXPECT_EQ(archive.getInputWidth(0), c.size ? std::optional<int>(c.size->first) : std::nullopt);
        EXPECT_EQ(archive.getInputHeight(0), c.size ? std::optional<int>(c.size->second) : std::nullopt);
        // The configuration has one input and one head, so 1 is the first index out of range. A
        // bad index throws even where index 0 has no usable size.
        EXPECT_EQ(errorOf([&] { archive.getInputSize(1); }), "Input index in NNArchive is out of bounds");
        EXPECT_EQ(errorOf([&] { archive.getInputResizeMode(1); }), "Input index in NNArchive is out of bounds");
        EXPECT_EQ(errorOf([&] { archive.getHeadConfig(1); }), "Head index out of bounds in NNArchive config.");
    }
    const auto src = dir.path() / "neg";
    // This is a full NCHW layout with four entries, so the negative sizes are reached and raise an
    // error, unlike in the last table row.
    test::writeText(src / "config.json", edited("[1, 3, 224, 416]", "[1, 3, -1, -1]"));
    test::writeFile(src / "net.dlc", {0});
    test::pack(Packer::GnuTar, src, {"config.json", "net.dlc"}, dir.path() / "neg.tar");
    EXPECT_EQ(errorOf([&] { NNArchive(dir.path() / "neg.tar").getInputWidth(0); }), "Input shape must be positive in NNArchive");

    // An empty list and a missing key are told apart: the first reports an index out of bounds,
    // the second that no heads are defined. The model file written above stays in the folder, and
    // just the configuration changes before each packing.
    test::writeText(src / "config.json", edited("\"heads\": [", "\"heads\": [], \"h\": ["));
    test::pack(Packer::GnuTar, src, {"config.json", "net.dlc"}, dir.path() / "empty-heads.tar");
    EXPECT_EQ(errorOf([&] { NNArchive(dir.path() / "empty-heads.tar").getHeadConfig(0); }), "Head index out of bounds in NNArchive config.");
    test::writeText(src / "config.json", edited("\"heads\"", "\"h\""));
    test::pack(Packer::GnuTar, src, {"config.json", "net.dlc"}, dir.path() / "no-heads.tar");
    EXPECT_EQ(errorOf([&] { NNArchive(dir.path() / "no-heads.tar").getHeadConfig(0); }), "No heads defined in NNArchive config.");
    // Questions about inputs still work in an archive without heads.
    EXPECT_EQ(NNArchive(dir.path() / "no-heads.tar").getInputResizeMode(0), ImgResizeMode::LETTERBOX);
}

TEST(NNArchive, ModelTypeByEnding) {
    // The type comes from the end of the text alone, and none of these files exist. The dot is
    // part of the ending, so net.superblob is not taken for a blob. The name ".blob" counts as
    // one, although std::filesystem sees no extension in it, while a trailing slash hides the
    // ending.
    const std::pair<const char*, model::ModelType> cases[] = {
        {"a/b/net.superblob", model::ModelType::SUPERBLOB}, {"net.blob", model::ModelType::BLOB},
        {"net.BLOB", model::ModelType::OTHER},              {"net.dlc", model::ModelType::DLC},
        {"net.tar.xz", model::ModelType::NNARCHIVE},        {"net.tar", model::ModelType::NNARCHIVE},
        {"net.tgz", model::ModelType::OTHER},               {"net.tar.bz2", model::ModelType::OTHER},
        {"net.onnx", model::ModelType::OTHER},              {".blob", model::ModelType::BLOB},
        {"net.blob/", model::ModelType::OTHER},
    };
    for(const auto& [path, type] : cases) EXPECT_EQ(model::readModelType(path), type) << path;
}

}  // namespace
}  // namespace zel
