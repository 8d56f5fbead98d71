// The beta parser node pattern, shown through the ClassificationParser: head selection and head
// keys, model resolution, placement on host or device, the properties encodings (libnop against a
// mirror structure, JSON and MessagePack read by Python's json and msgpack modules) and the host loop
// end to end, its probabilities checked against numpy.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "beta/engine/ClassificationEngine.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "zelvio/beta/node/ClassificationParser.hpp"
#include "zelvio/beta/node/EmbeddingsParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace {

using beta::node::ClassificationParser;
using beta::node::EmbeddingsParser;
using Head = nn_archive::v1::Head;

// A head with one output named logits, and with a metadata object even when the caller passes
// none. Tests vary the metadata and can rely on the layer name.
nlohmann::json classificationHead(const nlohmann::json& metadata = nlohmann::json::object()) {
    return {{"parser", "ClassificationParser"}, {"outputs", {"logits"}}, {"metadata", metadata}};
}

// Gives the message of a thrown std::exception, or an empty string if the action returned
// normally, so "" in the tables below stands for success.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(BetaNodePattern, HeadSelectionByParserName) {
    test::TempDir dir;
    Pipeline pipeline(false);
    // A null heads value stands for a config without the list, which has its own message; an empty
    // list is searched and yields no match. With two matches the parser doesn't take the first but
    // asks for a specific head.
    const struct {
        const char* reason;
        nlohmann::json heads;
        std::string error;
    } cases[] = {
        {"no heads list", nullptr, "Heads array is not defined in the NN Archive config file."},
        {"an empty list is not a missing one", nlohmann::json::array(), "NNArchive does not contain a ClassificationParser head."},
        {"two matching heads", {classificationHead(), classificationHead()}, "NNArchive contains 2 ClassificationParser heads. Please build with a specific head."},
        {"the name differs in letter case only", {{{"parser", "classificationParser"}, {"outputs", {"x"}}, {"metadata", nlohmann::json::object()}}},
         "NNArchive does not contain a ClassificationParser head."},
        {"one match among other parsers", {{{"parser", "YOLO"}, {"metadata", nlohmann::json::object()}}, classificationHead({{"classes", {"a", "b"}}})}, ""},
    };
    int index = 0;
    for(const auto& c : cases) {
        // A new parser for each row, so an empty output name after an error really means that this
        // selection wrote nothing.
        auto parser = pipeline.create<ClassificationParser>();
        const NNArchive opened(test::archive(dir.path() / std::to_string(index++), c.heads));
        EXPECT_EQ(errorOf([&] { parser->setNNArchive(opened); }), c.error) << c.reason;
        if(c.error.empty()) {
            EXPECT_EQ(parser->getOutputLayerName(), "logits") << c.reason;
            EXPECT_EQ(parser->getClasses(), (std::vector<std::string>{"a", "b"})) << c.reason;
        } else {
            EXPECT_EQ(parser->getOutputLayerName(), "") << c.reason << ": a failed selection writes nothing";
        }
    }
    // The article follows the parser's name.
    auto parser = pipeline.create<ClassificationParser>();
    EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("classificationParser", {"x"})); }),
              "The provided head is not a ClassificationParser head, got 'classificationParser'.");
}

// The parser is kept through the test, so every step also shows what a new head or setter does to
// the values before it.
TEST(BetaNodePattern, ClassificationHeadKeys) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<ClassificationParser>();
    parser->setConfig(test::head("ClassificationParser", {"logits"}, {{"classes", {"cat", "dog", "bird"}}, {"is_softmax", false}}));
    EXPECT_EQ(parser->getOutputLayerName(), "logits");
    EXPECT_EQ(parser->getClasses(), (std::vector<std::string>{"cat", "dog", "bird"}));
    // The head has no n_classes, so the count follows from the three names.
    EXPECT_EQ(parser->properties.nClasses, 3);
    EXPECT_FALSE(parser->getSoftmax());
    // The names alone would give 3. The explicit 5 stands because it is written later, and reading
    // the two keys the other way round would lose it.
    parser->setConfig(test::head("ClassificationParser", {"logits"}, {{"classes", {"cat", "dog", "bird"}}, {"n_classes", 5}, {"is_softmax", true}}));
    EXPECT_EQ(parser->properties.nClasses, 5) << "n_classes is read after the classes";
    EXPECT_TRUE(parser->getSoftmax());
    parser->setClasses({"x"});
    // Setting the names by hand resets the count as well, so the 5 from the last head is gone. A
    // caller who wants a different count must set it after the names.
    EXPECT_EQ(parser->properties.nClasses, 1);

    for(const auto& [outputs, count] : std::vector<std::pair<nlohmann::json, int>>{{nullptr, 0}, {{"a", "b"}, 2}}) {
        // The head also carries classes, to show that the number of outputs is checked before the
        // metadata is touched. The name "x" from the setter above survives.
        EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("ClassificationParser", outputs, {{"classes", {"z"}}})); }),
                  "Only one output layer supported for ClassificationParser, got " + std::to_string(count) + " layers.");
        EXPECT_EQ(parser->getClasses(), (std::vector<std::string>{"x"})) << "nothing written";
    }
}

TEST(BetaNodePattern, ModelResolution) {
    Pipeline pipeline(false);
    // Any node with an output would do as the source here. The pipeline is not started, so nothing
    // passes through this one.
    auto network = pipeline.create<EmbeddingsParser>();
    auto parser = pipeline.create<ClassificationParser>();
    // A name without a platform, and no device: refused before any download.
    EXPECT_EQ(errorOf([&] { parser->build(network->out, std::string("team/model")); }),
              "Device is not set. Specify the platform in the NNModelDescription when building without a device.");

    // An archive: its head configures the parser and the output is linked to "input".
    test::TempDir dir;
    const NNArchive opened(test::archive(dir.path(), nlohmann::json::array({classificationHead({{"classes", {"a"}}})})));
    const auto built = parser->build(network->out, opened);
    // build hands back the node it was called on, which is what allows create and build to be
    // chained in one expression.
    EXPECT_EQ(built.get(), parser.get());
    EXPECT_EQ(parser->getClasses(), (std::vector<std::string>{"a"}));
    // Exactly one link also shows that the refused build above had not linked the output before it
    // failed.
    EXPECT_EQ(network->out.getConnections().size(), 1U);
}

// Placement: no device means the host; QEL2 moves the parser there once with one line; QEL4 keeps it.
TEST(BetaNodePattern, PlacementByPlatform) {
    {
        Pipeline pipeline(false);
        auto parser = pipeline.create<ClassificationParser>();
        EXPECT_TRUE(parser->runOnHost()) << "no device";
    }
    for(const std::string platform : {"QEL2", "QEL4"}) {
        test::EmulatorOptions options;
        options.description = {{"platform", platform}};
        test::Emulator emulator(options);
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        Pipeline pipeline(device);
        // Two parsers on the same device: one left to the automatic placement, one put on the host
        // by hand. The second shows that an explicit choice produces no message about a move.
        auto parser = pipeline.create<test::Probed<ClassificationParser>>();
        auto kept = pipeline.create<test::Probed<ClassificationParser>>();
        parser->probe();
        kept->probe();
        kept->setRunOnHost(true);
        // Creation alone moves nothing, not even on QEL2. The placement changes in buildStage1, so
        // code that asks earlier gets the old answer.
        EXPECT_FALSE(parser->runOnHost()) << platform;
        parser->buildStage1();
        kept->buildStage1();
        const bool qel2 = platform == "QEL2";
        EXPECT_EQ(parser->runOnHost(), qel2) << platform;
        // The second call finds the parser already on the host and must not report the move again;
        // the count of 1 below depends on that.
        parser->buildStage1();
        parser->mark();
        kept->mark();
        EXPECT_EQ(parser->count("Beta node '"), qel2 ? 1U : 0U) << platform << ": once, and only for a parser not yet on the host";
        EXPECT_EQ(kept->count("Beta node '"), 0U) << platform;
    }
}

// The mirror of the libnop member list: the bytes must be those of the fields in declaration order.
struct ClassificationMirror {
    std::string outputLayerName;
    std::vector<std::string> classes;
    std::int64_t nClasses = 0;
    bool isSoftmax = false;
    // The order in this list fixes the order of the bytes, and the types count too. A field that
    // is added, moved or retyped in the properties has to be changed here in the same way, or the
    // comparison fails.
    NOP_STRUCTURE(ClassificationMirror, outputLayerName, classes, nClasses, isSoftmax);
};

// The encodings treat the target vector differently: the libnop bytes are appended to it, while
// the JSON text takes the place of what it held. The vectors start with filler bytes to make that
// visible.
TEST(BetaNodePattern, PropertiesEncodings) {
    beta::ClassificationParserProperties properties;
    properties.outputLayerName = "logits";
    // The umlaut takes two bytes in UTF-8, so a string length counted in characters, or an escaped
    // form in the JSON text, would show up.
    properties.classes = {"cat", "dög"};
    properties.nClasses = 2;
    properties.isSoftmax = true;

    std::vector<std::uint8_t> nop{0xEE};
    properties.serialize(nop, SerializationType::LIBNOP);
    ClassificationMirror mirror{"logits", {"cat", "dög"}, 2, true};
    auto expected = utility::serializeNop(mirror);
    expected.insert(expected.begin(), 0xEE);
    EXPECT_EQ(nop, expected) << "appended behind what the vector held";

    std::vector<std::uint8_t> json{1, 2, 3};
    properties.serialize(json, SerializationType::JSON);
    const std::string text(json.begin(), json.end());
    EXPECT_EQ(text, R"({"classes":["cat","dög"],"isSoftmax":true,"nClasses":2,"outputLayerName":"logits"})") << "replaced, keys sorted, no spaces";
    std::vector<std::uint8_t> packed;
    properties.serialize(packed, SerializationType::JSON_MSGPACK);
    // Both encodings travel to Python in one file with a zero byte between them. The JSON text
    // contains no raw zero byte, so the first one found is the separator. The packed part may
    // contain more, which is why the script splits once.
    std::vector<std::uint8_t> both(json);
    both.push_back(0);
    both.insert(both.end(), packed.begin(), packed.end());
    const auto answer = test::runPython(R"(
import json, msgpack, sys
data = open(sys.argv[1], 'rb').read()
text, packed = data.split(b'\0', 1)
a = json.loads(text.decode('utf-8'))
b = msgpack.unpackb(packed, raw=False)
print(a == b, list(a.keys()) == sorted(a.keys()), a['classes'][1] == 'd\u00f6g', type(a['nClasses']).__name__)
)",
                                        both);
    // The three truths are: equal content, sorted keys, and an intact umlaut. The type int shows
    // that the count was not packed as a float.
    EXPECT_EQ(answer, "True True True int\n");

    std::vector<std::uint8_t> untouched{7};
    // The value 3 is not a supported encoding here. The throw must come before the vector is
    // written, and the 7 inside proves it.
    EXPECT_THROW(properties.serialize(untouched, static_cast<SerializationType>(3)), std::invalid_argument);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
    const auto copy = properties.clone();
    // The original is emptied after cloning. A clone that shared its list would now have no
    // classes, instead of the two it was made with.
    properties.classes.clear();
    EXPECT_EQ(static_cast<beta::ClassificationParserProperties&>(*copy).classes.size(), 2U) << "a deep copy";
}

// Fixture tensors through a host input queue into a parser without a device; numpy is the oracle.
TEST(BetaNodePattern, HostLoopAgainstNumpy) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<test::Probed<ClassificationParser>>();
    parser->probe();
    // The names are set but no output layer, so the first message decides which layer is read.
    parser->setClasses({"a", "b", "c", "d"});
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue(8, false);
    pipeline.start();
    // These values survive all three forms without loss. With scale 0.25 and zero point 8 they are
    // stored as 14, 7, 20 and 10, and FP16 holds them exactly too, so differences between the
    // results can't come from rounding of the input.
    const std::vector<float> logits{1.5f, -0.25f, 3.0f, 0.5f};
    const std::vector<test::Tensor> forms = {
        {"scores", {1, 4}, logits, TensorInfo::DataType::FP32, TensorInfo::StorageOrder::NC},
        {"scores", {1, 4}, logits, TensorInfo::DataType::FP16, TensorInfo::StorageOrder::NC},
        {"scores", {1, 4}, logits, TensorInfo::DataType::U8F, TensorInfo::StorageOrder::NC, 0.25f, 8.0f},
    };
    // The tensor messages are numbered 10 to 13, and the results must carry the same numbers,
    // which ties every output to its input.
    std::int64_t sequence = 10;
    for(const auto& form : forms) in->send(test::message({form}, sequence++));
    // A later message with two layers is read by the name the first fixed.
    in->send(test::message({forms[0], {"other", {1, 1}, {0.0f}}}, sequence++));
    in->send(std::make_shared<ImgFrame>()) ;  // not a tensor message: skipped without a trace
    // The script computes the softmax for each form. It subtracts the maximum first to keep the
    // exponentials small, and sorts the negated probabilities with a stable sort, so the result is
    // descending and ties keep the tensor order.
    const auto numpy = test::numbers(test::runPython(R"(
import numpy as np
x = np.array([1.5, -0.25, 3.0, 0.5], dtype=np.float32)
for v in (x, x.astype(np.float16).astype(np.float32), (np.round(x / 0.25 + 8) - 8) * 0.25):
    e = np.exp(v - v.max()); p = e / e.sum()
    print(' '.join(repr(float(q)) for q in p[np.argsort(-p, kind='stable')]))
)"));
    ASSERT_EQ(numpy.size(), 12U);
    // Five messages went in and four results are expected, the image frame giving none.
    for(std::int64_t i = 0; i < 4; ++i) {
        const auto result = test::nextMessage<beta::Classifications>(*out);
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(result->getSequenceNum(), 10 + i);
        ASSERT_TRUE(result->transformation.has_value());
        EXPECT_EQ(result->transformation->getSize(), (std::pair<std::size_t, std::size_t>(64, 48)));
        EXPECT_EQ(result->classes, (std::vector<std::string>{"c", "a", "d", "b"}));
        // The fourth message repeats the first form, so it is compared with row 0 of the three
        // numpy rows.
        const std::size_t row = static_cast<std::size_t>(i < 3 ? i : 0);
        for(std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(result->scores[k], numpy[row * 4 + k], 1e-6) << i << " " << k;
    }
    EXPECT_TRUE(parser->waitFor("ClassificationParser running on host."));
    EXPECT_TRUE(parser->waitFor("ClassificationParser created message with 4 classes", 4));
    pipeline.stop();
}

// A first message with two layers and no name set ends the loop with the count; the pipeline stops.
TEST(BetaNodePattern, UnnamedOutputWithTwoLayersEndsTheLoop) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<ClassificationParser>();
    parser->setClasses({"a"});
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    in->send(test::message({{"x", {1}, {1.0f}}, {"y", {1}, {1.0f}}}));
    // The error arises in the parser's own loop, after send has returned, so the test has to wait
    // for the pipeline to stop and can't expect an exception here.
    EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); })) << "the loop's error stops the pipeline";
}

// The decoding step on its own: the count check, the builder's checks and the ranking.
TEST(BetaNodePattern, ClassificationDecodingStep) {
    using Engine = beta::engine::ClassificationEngine;
    // One message with three scores serves all the rows, so what differs between them is the
    // properties.
    const auto data = test::message({{"s", {3}, {0.1f, 0.7f, 0.2f}}});
    // In the first row names and scores agree at 3, yet the message speaks of 5 class names: the
    // number compared is n_classes, not the length of the list.
    const struct {
        const char* reason;
        std::vector<std::string> classes;
        std::int64_t nClasses;
        bool isSoftmax;
        std::string error;
    } cases[] = {
        {"n_classes overrides the names", {"a", "b", "c"}, 5, true, "ClassificationParser: number of labels and scores mismatch. Provided 5 class names and 3 scores."},
        {"no names and no count", {}, 0, true, "Classes should not be empty."},
        {"probabilities ranked", {"a", "b", "c"}, 3, true, ""},
    };
    for(const auto& c : cases) {
        beta::ClassificationParserProperties properties;
        properties.classes = c.classes;
        properties.nClasses = c.nClasses;
        properties.isSoftmax = c.isSoftmax;
        // Both the name and the result are made anew for each row, so nothing carries over from a
        // row that failed.
        std::string layer = "s";
        std::shared_ptr<beta::Classifications> result;
        EXPECT_EQ(errorOf([&] { result = Engine::process(properties, {}, data, layer, {}); }), c.error) << c.reason;
        if(c.error.empty()) {
            EXPECT_EQ(result->classes, (std::vector<std::string>{"b", "c", "a"}));
            // With isSoftmax set the scores are taken as probabilities already and just reordered,
            // which is why an exact comparison holds. A further softmax would change 0.7.
            EXPECT_EQ(result->scores, (std::vector<float>{0.7f, 0.2f, 0.1f}));
        }
    }
    // Equal raw scores give one third each, in tensor order.
    beta::ClassificationParserProperties properties;
    // isSoftmax is left at its default here, so the scores are treated as raw: e / (3 * e) = 1 / 3
    // for each. With all three equal, the order x, y, z depends on a ranking that keeps ties in
    // place.
    properties.classes = {"x", "y", "z"};
    std::string layer;
    const auto result = Engine::process(properties, {}, test::message({{"t", {3}, {1.0f, 1.0f, 1.0f}}}), layer, {});
    // The name is passed by reference and filled in by the first call. The host loop relies on
    // this to go on reading the same layer in later messages.
    EXPECT_EQ(layer, "t") << "the only layer fixes the name";
    EXPECT_EQ(result->classes, (std::vector<std::string>{"x", "y", "z"}));
    for(const float score : result->scores) EXPECT_NEAR(score, 1.0f / 3.0f, 1e-7f);
}

}  // namespace
}  // namespace zel
