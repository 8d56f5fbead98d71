// Plain networks as users feed and read them on the emulated device: frames sent from the host, a
// network with two named inputs, and a network with outputs of every element type, storage order
// and quantisation read by name (numpy reads the same payload bytes by each tensor's offset and
// strides); and the misuses a user meets, each refused in words where it is made: a head of a
// parser no group knows, a file that is no model, a blob of the other device generation, a model
// with two inputs built on a camera, and an output named by the head that the network does not have.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

// Upper bound for the polling waits in the missing-output test, twice the support library's
// patience because a whole pipeline has to start and process a frame before either condition can
// hold.
const auto Deadline = 2 * test::patience();

// A blob the emulated device knows by its digest, with `outputs` as the network's output tensors.
struct Model {
    // The exact bytes the digest in `entry` was taken over. Changing them after model() returns
    // leaves an entry that no longer matches the blob.
    std::vector<std::uint8_t> blob;
    // One element of the emulator's "nnModels" list: the blob's SHA-256 and the full description
    // of its outputs.
    nlohmann::json entry;
};

// `tag` goes into the blob's body, so two models of the same shape still differ in bytes and so in
// digest. Each test here uses its own tag, 1 to 4. The default input, one plane 48 high and 64
// wide, fits the frames made by rampFrame(…, 64, 48, …).
Model model(std::uint8_t tag, const nlohmann::json& outputs, std::vector<test::BlobTensor> inputs = {{"image", {1, 1, 48, 64}, TensorInfo::DataType::U8F}}) {
    test::SyntheticBlob blob;
    blob.inputs = std::move(inputs);
    // Only the name and dims enter the blob. Element type, order, quantisation and content stay in
    // the JSON entry, which is where the emulator learns them. An output without a name or dims
    // makes at() throw here.
    for(const auto& out : outputs) blob.outputs.push_back({out.at("name"), out.at("dims").get<std::vector<std::uint32_t>>()});
    blob.body = {tag, 1, 2};
    Model m{blob.build(), {}};
    // The digest has to be taken from the finished blob, hence after build().
    m.entry = {{"sha256", test::sha256Hex(m.blob)}, {"outputs", outputs}};
    return m;
}

std::unique_ptr<test::Emulator> emulatorWith(const std::vector<Model>& models, const std::string& platform = "QEL2") {
    // Started as an explicit array, so that an empty `models` would give [] and not null.
    nlohmann::json entries = nlohmann::json::array();
    for(const auto& m : models) entries.push_back(m.entry);
    test::EmulatorOptions options;
    options.description = {{"nnModels", entries}, {"platform", platform}};
    return std::make_unique<test::Emulator>(options);
}

// A grey frame made on the host: a ramp, so its mean is known to numpy.
std::shared_ptr<ImgFrame> rampFrame(std::int64_t sequence, int width, int height, int shift) {
    // OpenCV takes rows before columns, so height comes first, and at() below takes y before x.
    cv::Mat grey(height, width, CV_8UC1);
    for(int y = 0; y < height; ++y) {
        // The ramp wraps at 256. In a 64 by 48 frame the last pixel is 63 * 3 + 47 + shift: 236
        // with shift 0, 253 with shift 17, and 286, stored as 30, with shift 50.
        for(int x = 0; x < width; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 3 + y + shift) % 256);
    }
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(grey, ImgFrame::Type::GRAY8);
    // The sequence number is what the tests compare to tell which sent frame a result or a
    // passthrough belongs to.
    frame->setSequenceNum(sequence);
    return frame;
}

// One output of the table: what the emulated network holds, how it is stored, and why it is here.
struct OutputCase {
    // Shown in the trace of a failing check, together with the output's name.
    const char* why;
    // Handed unchanged to the emulated device, and read again by the test for the expected dims,
    // values and quantisation, so both sides work from one source.
    nlohmann::json description;
    // The type the host API is to report. It must agree with the "dataType" string of the
    // description, which nothing here converts.
    TensorInfo::DataType type;
};

// Each element is computed from its index and not by repeated addition, so rounding does not build
// up. series(6, -8.0f, 3.25f) gives -8, -4.75, -1.5, 1.75, 5 and 8.25.
std::vector<float> series(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for(std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// The "values" are the real numbers, not the stored ones: with scale 0.5 and zero point 128, -30
// is stored as 68 and 37.5 as 203. Their count must equal the product of the dims, as in 24 for
// 1x2x3x4. Names must be unique, since results are looked up by name, and "half" has its own
// branch in the script and in the test. The integer rows reach past narrower types: 60001 does not
// fit a signed 16-bit element, nor -70000 any 16-bit one.
const std::vector<OutputCase> OutputCases = {
    {"half precision in NHWC, read back also as NCHW",
     {{"name", "half"}, {"dims", {1, 2, 3, 4}}, {"dataType", "FP16"}, {"order", "NHWC"}, {"content", "values"}, {"values", series(24, -1.5f, 0.125f)}},
     TensorInfo::DataType::FP16},
    {"signed 8-bit with a negative zero point",
     {{"name", "int8"}, {"dims", {1, 6}}, {"dataType", "I8"}, {"order", "NC"}, {"content", "values"}, {"values", series(6, -8.0f, 3.25f)},
      {"quantization", {{"scale", 0.25f}, {"zeroPoint", -3}}}},
     TensorInfo::DataType::I8},
    {"unsigned 8-bit with the zero point at 128",
     {{"name", "uint8"}, {"dims", {2, 5}}, {"dataType", "U8F"}, {"order", "NC"}, {"content", "values"}, {"values", series(10, -30.0f, 7.5f)},
      {"quantization", {{"scale", 0.5f}, {"zeroPoint", 128}}}},
     TensorInfo::DataType::U8F},
    {"single precision in CHW", {{"name", "float"}, {"dims", {2, 2, 3}}, {"dataType", "FP32"}, {"order", "CHW"}, {"content", "values"}, {"values", series(12, 1e-3f, 0.37f)}},
     TensorInfo::DataType::FP32},
    {"32-bit integers", {{"name", "int32"}, {"dims", {1, 5}}, {"dataType", "INT"}, {"order", "NC"}, {"content", "values"}, {"values", series(5, -70000.0f, 33333.0f)}},
     TensorInfo::DataType::INT},
    {"unsigned 16-bit", {{"name", "uint16"}, {"dims", {1, 4}}, {"dataType", "U16F"}, {"order", "NC"}, {"content", "values"}, {"values", series(4, 1.0f, 20000.0f)}},
     TensorInfo::DataType::U16F},
    {"double precision", {{"name", "double"}, {"dims", {1, 3}}, {"dataType", "FP64"}, {"order", "NC"}, {"content", "values"}, {"values", series(3, -2.5f, 1.75f)}},
     TensorInfo::DataType::FP64},
    {"the frame's mean grey level", {{"name", "mean"}, {"dims", {1, 2}}, {"dataType", "FP32"}, {"order", "NC"}, {"content", "frameMean"}}, TensorInfo::DataType::FP32},
};

// numpy's reading of every tensor of one message: raw elements through offset, dims and strides,
// dequantised ones, and the mean of the frame the host sent.
const char* const NumpyReader = R"PY(
import json, sys
import numpy as np
job = json.load(sys.stdin)
payload = bytes.fromhex(job["payload"])
kinds = {0: np.float16, 1: np.uint8, 2: np.int32, 3: np.float32, 4: np.int8, 5: np.float64, 6: np.uint16}
out = {}
for t in job["tensors"]:
    a = np.ndarray(shape=t["dims"], dtype=kinds[t["dataType"]], buffer=payload, offset=t["offset"], strides=t["strides"]).astype(np.float64)
    entry = {"raw": a.reshape(-1).tolist(), "dequantised": ((a - t["zeroPoint"]) * t["scale"]).reshape(-1).tolist() if t["quantised"] else a.reshape(-1).tolist()}
    if t["name"] == "half": entry["nchw"] = a.transpose(0, 3, 1, 2).reshape(-1).tolist()
    out[t["name"]] = entry
frame = np.frombuffer(bytes.fromhex(job["frame"]), np.uint8)
out["frameMean"] = float(frame.mean() / 255.0)
json.dump(out, sys.stdout)
)PY";

// googletest makes a new fixture object for each test, so every test gets its own temporary
// directory and files of one test cannot meet those of another.
class NetworkJourneys : public ::testing::Test {
   protected:
    // Runs before the test body, and so before any Device is made.
    void SetUp() override {
        test::quietDevice();
    }
    // Root of the model files and archives a test writes. Inside one test the names under it must
    // differ.
    test::TempDir dir;
};

// A network fed from the host: each frame the application sends comes back on the passthrough, and
// the result's tensors read by name and type as numpy reads the same bytes.
TEST_F(NetworkJourneys, OutputsOfEveryTypeReadByNameFromAHostFedNetwork) {
    nlohmann::json outputs = nlohmann::json::array();
    for(const auto& c : OutputCases) outputs.push_back(c.description);
    const auto net = model(1, outputs);
    // Declared before the device and the pipeline, so it is destroyed after them: locals go in
    // reverse order, and both still talk to the emulator while they close.
    const auto emulator = emulatorWith({net});
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setBlob(OpenVINO::Blob(net.blob));
    // The queues on the input, the result and the passthrough are all created before start(), so
    // the first frame's outputs already have somewhere to go.
    auto in = network->input.createInputQueue();
    auto results = network->out.createOutputQueue(8, false);
    auto passthrough = network->passthrough.createOutputQueue(8, false);
    pipeline.start();

    // The rounds carry sequence numbers 40 and 41 and different pictures, so a result left over
    // from the first round fails on its number and on its mean.
    for(int round = 0; round < 2; ++round) {
        const auto sent = rampFrame(40 + round, 64, 48, round * 17);
        in->send(sent);
        // Both outputs are awaited before the next frame is sent, so the rounds never overlap and
        // each message can be compared with the `sent` of its own round.
        const auto result = test::expectMessage<NNData>(*results, "network result");
        const auto back = test::expectMessage<ImgFrame>(*passthrough, "passthrough");
        EXPECT_EQ(result->getSequenceNum(), sent->getSequenceNum());
        EXPECT_EQ(back->getSequenceNum(), sent->getSequenceNum());
        // Must stop the test on a mismatch: the three-iterator std::equal below reads as many
        // bytes of the sent frame as came back, and would run past the end of a shorter one.
        ASSERT_EQ(back->getData().size(), sent->getData().size());
        EXPECT_TRUE(std::equal(back->getData().begin(), back->getData().end(), sent->getData().begin())) << "the passthrough is the frame the host sent";

        nlohmann::json tensors = nlohmann::json::array();
        // The layout is taken from the message itself, so numpy checks the offsets and strides
        // that were really delivered. The element type travels as the enum's integer, which is the
        // key into `kinds` in the script: a change to the values of TensorInfo::DataType has to be
        // made there too.
        for(const auto& t : result->getAllLayers()) {
            tensors.push_back({{"name", t.name},
                               {"dims", t.dims},
                               {"strides", t.strides},
                               {"offset", t.offset},
                               {"dataType", static_cast<int>(t.dataType)},
                               {"quantised", t.quantization},
                               {"scale", t.qpScale},
                               {"zeroPoint", t.qpZp}});
        }
        // JSON cannot hold raw bytes, so the payload and the frame go to the script as hex text.
        const auto payload = result->getData();
        const auto frameBytes = sent->getData();
        const nlohmann::json job = {{"payload", test::hex(std::vector<std::uint8_t>(payload.begin(), payload.end()))},
                                    {"tensors", tensors},
                                    {"frame", test::hex(std::vector<std::uint8_t>(frameBytes.begin(), frameBytes.end()))}};
        const auto numpy = nlohmann::json::parse(test::runPythonScript(NumpyReader, job.dump()));

        // The loop below only looks for the expected names. This count is what catches an
        // additional output.
        EXPECT_EQ(result->getAllLayerNames().size(), OutputCases.size());
        for(const auto& c : OutputCases) {
            const std::string name = c.description.at("name");
            SCOPED_TRACE(std::string(c.why) + " (" + name + ")");
            ASSERT_TRUE(result->hasLayer(name));
            EXPECT_EQ(result->getTensorDatatype(name), c.type);
            const auto info = result->getTensorInfo(name);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->dims, c.description.at("dims").get<std::vector<std::uint32_t>>());
            // The last argument chooses dequantisation. `raw` holds the stored numbers as floats,
            // `dequantised` holds (raw - zeroPoint) * scale: 68 in "uint8" reads as 68 and as (68
            // - 128) * 0.5 = -30. For outputs without quantisation numpy's two lists are the same.
            const auto raw = result->getTensor<float>(name, false);
            const auto dequantised = result->getTensor<float>(name, true);
            EXPECT_EQ(std::vector<std::size_t>(raw.shape().begin(), raw.shape().end()), c.description.at("dims").get<std::vector<std::size_t>>());
            const auto& want = numpy.at(name);
            // Fatal on purpose, since the loop indexes both sides by the same i.
            ASSERT_EQ(raw.size(), want.at("raw").size());
            for(std::size_t i = 0; i < raw.size(); ++i) {
                // The tolerance grows with the value, as a float's precision does: 1e-6 up to
                // magnitude 1, and 0.07 for -70000.
                EXPECT_NEAR(raw.data()[i], want["raw"][i].get<double>(), 1e-6 * std::max(1.0, std::fabs(want["raw"][i].get<double>()))) << "raw element " << i;
                EXPECT_NEAR(dequantised.data()[i], want["dequantised"][i].get<double>(), 1e-5) << "dequantised element " << i;
            }
            if(c.description.contains("values")) {
                // What the network was to put out comes back, up to its element type's step.
                const auto values = c.description.at("values").get<std::vector<float>>();
                // Rounding to the nearest step moves a value by at most half the scale, which is
                // 0.125 for "int8" and 0.25 for "uint8".
                const float step = c.description.contains("quantization") ? c.description["quantization"]["scale"].get<float>() / 2 : 0.0f;
                for(std::size_t i = 0; i < values.size(); ++i) {
                    // Half precision has a spacing of about 0.00098 between 1 and 2, hence 1e-3
                    // for FP16. The other types get the float tolerance, and for quantised outputs
                    // the half step is the larger one and wins.
                    const float tolerance = std::max(step, c.type == TensorInfo::DataType::FP16 ? 1e-3f : 1e-6f * std::max(1.0f, std::fabs(values[i])));
                    EXPECT_NEAR(dequantised.data()[i], values[i], tolerance) << "element " << i;
                }
            } else {
                // The "frameMean" output has no fixed values. Every element must be the sent
                // frame's mean divided by 255: the first ramp averages 94.5 + 23.5 = 118, giving
                // about 0.463, and the second averages 135, giving about 0.529.
                for(std::size_t i = 0; i < dequantised.size(); ++i) EXPECT_NEAR(dequantised.data()[i], numpy.at("frameMean").get<double>(), 1e-5);
            }
            if(name == "half") {
                // Stored as height 2, width 3, channels 4, the tensor becomes {1, 4, 2, 3}.
                // Element 1 of the NCHW reading is channel 0 at the second column, which is the
                // fifth stored value, -1.0.
                const auto nchw = result->getTensor<float>(name, TensorInfo::StorageOrder::NCHW, false);
                EXPECT_EQ(std::vector<std::size_t>(nchw.shape().begin(), nchw.shape().end()), (std::vector<std::size_t>{1, 4, 2, 3}));
                // Compared exactly: the values are multiples of 0.125 between -1.5 and 1.375,
                // which both half and single precision hold without rounding.
                for(std::size_t i = 0; i < nchw.size(); ++i) EXPECT_EQ(nchw.data()[i], want["nchw"][i].get<double>()) << "NCHW element " << i;
            }
        }
        // A missing name is an error with this text, not an empty tensor.
        EXPECT_EQ(test::errorOf([&] { result->getTensor<float>("absent", false); }), "Tensor does not exist");
    }
}

// A network with two named inputs runs once it has a message on each; every passthrough gives back
// its own input's message.
TEST_F(NetworkJourneys, TwoNamedInputsFedFromTheHost) {
    // The third argument replaces the default single input. The names "left" and "right" are the
    // keys used below for both the inputs and the passthroughs.
    const auto net = model(2,
                           nlohmann::json::array({{{"name", "mean"}, {"dims", {1, 1}}, {"dataType", "FP32"}, {"order", "NC"}, {"content", "frameMean"}}}),
                           {{"left", {1, 1, 48, 64}, TensorInfo::DataType::U8F}, {"right", {1, 1, 48, 64}, TensorInfo::DataType::U8F}});
    const auto emulator = emulatorWith({net});
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setBlob(OpenVINO::Blob(net.blob));
    auto left = network->inputs["left"].createInputQueue();
    auto right = network->inputs["right"].createInputQueue();
    auto results = network->out.createOutputQueue(8, false);
    auto leftBack = network->passthroughs["left"].createOutputQueue(8, false);
    auto rightBack = network->passthroughs["right"].createOutputQueue(8, false);
    pipeline.start();

    // The left frames are numbered from 100 and the right ones from 200, so swapped passthroughs,
    // or one message returned on both, show in the sequence numbers.
    for(int round = 0; round < 3; ++round) {
        left->send(rampFrame(100 + round, 64, 48, round));
        right->send(rampFrame(200 + round, 64, 48, 50 + round));
        const auto result = test::expectMessage<NNData>(*results, "network result");
        EXPECT_TRUE(result->hasLayer("mean"));
        EXPECT_EQ(test::expectMessage<ImgFrame>(*leftBack, "left passthrough")->getSequenceNum(), 100 + round);
        EXPECT_EQ(test::expectMessage<ImgFrame>(*rightBack, "right passthrough")->getSequenceNum(), 200 + round);
    }
}

// The archive "<name>.tar" of one model file and a configuration of one input and `heads`.
std::filesystem::path archive(const std::filesystem::path& folder,
                              const std::string& name,
                              const std::string& modelFile,
                              const std::vector<std::uint8_t>& modelBytes,
                              const std::vector<nlohmann::json>& heads,
                              int inputs = 1) {
    // `name` gives both the source folder and the tar file. Two calls with the same name in one
    // test would write to the same paths, which is why the cases below use "centernet",
    // "centernet1" and "centernet2".
    const auto source = folder / name;
    test::writeFile(source / modelFile, modelBytes);
    nlohmann::json inputList = nlohmann::json::array();
    // The inputs are image0, image1 and so on, written from the count alone and not read from the
    // model. The two-input case can therefore reuse a blob that has one input.
    for(int i = 0; i < inputs; ++i) {
        inputList.push_back({{"name", "image" + std::to_string(i)},
                             {"dtype", "uint8"},
                             {"input_type", "image"},
                             {"layout", "NCHW"},
                             {"shape", {1, 3, 48, 64}},
                             {"preprocessing", nlohmann::json::object()}});
    }
    // The configuration lists the two YOLO outputs whatever the model file holds. Its "path" must
    // be the model's name inside the tar, so the same `modelFile` is used here, for the file
    // written above and in the packing list.
    const nlohmann::json config = {{"config_version", "1.0"},
                                   {"model",
                                    {{"metadata", {{"name", name}, {"path", modelFile}}},
                                     {"inputs", inputList},
                                     {"outputs", {{{"name", "output1_yolo"}, {"dtype", "float16"}}, {{"name", "output2_yolo"}, {"dtype", "float16"}}}},
                                     {"heads", heads}}}};
    // Both files have to be in the source folder before pack() is called with their names.
    test::writeText(source / "config.json", config.dump());
    const auto path = folder / (name + ".tar");
    test::pack(test::Packer::GnuTar, source, {"config.json", modelFile}, path);
    return path;
}

// Each misuse is refused by the call that makes it, with the words it is known by, on a QEL2 device.
TEST_F(NetworkJourneys, MisusesAreRefusedInWordsWhereTheyAreMade) {
    // The grids match strides 8 and 16 on a 48 by 64 input: 6 by 8 and 3 by 4. Apart from the
    // faults the cases add, blob and head agree.
    const auto net = model(3, nlohmann::json::array({{{"name", "output1_yolo"}, {"dims", {1, 8, 6, 8}}}, {{"name", "output2_yolo"}, {"dims", {1, 8, 3, 4}}}}));
    const auto emulator = emulatorWith({net});
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    const nlohmann::json yoloHead = {{"parser", "YOLO"}, {"metadata", {{"subtype", "yolov8"}, {"strides", {8, 16}}, {"n_classes", 3}}}};
    // 200 characters, of which the first 20 are overwritten by a sentence of the same length, so
    // the size stays 200.
    std::string notAModel(200, 'x');
    notAModel.replace(0, 20, "this is not a model ");
    const std::vector<std::uint8_t> textBytes(notAModel.begin(), notAModel.end());
    const auto textFile = dir.path() / "notes.blob";
    test::writeFile(textFile, textBytes);

    const nlohmann::json centernet = {{"parser", "CENTERNET"}, {"metadata", nlohmann::json::object()}};
    // `misuse` receives a pipeline of its own, and `error` is compared with the whole message, not
    // searched for in it.
    struct Case {
        const char* why;
        std::function<void(Pipeline&)> misuse;
        std::string error;
        bool hint = false;  // the group's hint to use a plain network follows on standard error
    };
    // The lambdas capture by reference and run only in the loop below, while the device, the blob
    // and the directory are still alive. An archive is written when its case runs. In the case of
    // the archive holding text, constructing the NNArchive is already the refused call, so its
    // pipeline goes unused.
    const std::vector<Case> cases = {
        {"a head of a parser the detection group does not know, given to the group",
         [&](Pipeline& p) {
             const auto path = archive(dir.path(), "centernet", "model.blob", net.blob, {centernet});
             p.create<node::DetectionNetwork>(device)->setNNArchive(NNArchive(path));
         },
         "NNArchive should contain at least one detection head (YOLO or Mobilenet-SSD).", true},
        {"the same archive built on the camera (no hint there)",
         [&](Pipeline& p) {
             const auto path = archive(dir.path(), "centernet1", "model.blob", net.blob, {centernet});
             auto camera = p.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
             p.create<node::DetectionNetwork>(device)->build(camera, NNArchive(path));
         },
         "NNArchive should contain at least one detection head (YOLO or Mobilenet-SSD)."},
        {"that head chosen by hand",
         [&](Pipeline& p) {
             const auto path = archive(dir.path(), "centernet2", "model.blob", net.blob, {centernet});
             // Kept as a named object because `config` is a reference obtained from it and is used
             // in the following statement.
             const NNArchive opened(path);
             const auto& config = opened.getVersionedConfig().getConfig<nn_archive::v1::Config>();
             // Goes straight to the parser inside the group, past the group's own search for a
             // detection head, and so meets a different refusal from the two cases above.
             p.create<node::DetectionNetwork>(device)->detectionParser->setNNArchiveHead(config.model.heads->front());
         },
         "Unsupported parser: CENTERNET"},
        {"strides for more outputs than the head names",
         [&](Pipeline& p) {
             nlohmann::json head = yoloHead;
             // Overrides the two strides of the shared head in this copy only; the outputs named
             // next remain two.
             head["metadata"]["strides"] = {8, 16, 32};
             head["metadata"]["yolo_outputs"] = {"output1_yolo", "output2_yolo"};
             const auto path = archive(dir.path(), "strides", "model.blob", net.blob, {head});
             auto camera = p.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
             p.create<node::DetectionNetwork>(device)->build(camera, NNArchive(path));
         },
         "Number of `strides` must match number of YOLO outputs. Got 3 strides for 2 outputs."},
        {"a blob file that holds text", [&](Pipeline& p) { p.create<node::NeuralNetwork>()->setBlobPath(textFile); },
         "BlobReader error: File does not seem to be a supported neural network blob"},
        {"an archive whose blob holds text", [&](Pipeline&) { NNArchive(archive(dir.path(), "text", "model.blob", textBytes, {yoloHead})); },
         "BlobReader error: File does not seem to be a supported neural network blob"},
        {"a blob of the newer generation on this QEL2 device",
         [&](Pipeline& p) { p.create<node::NeuralNetwork>()->setBlob(OpenVINO::Blob(test::taggedBlob({1, 2, 3, 4}))); },
         "Loaded model is for QEL3, but the device is QEL2"},
        {"an archive of such a blob built on the camera",
         [&](Pipeline& p) {
             const auto path = archive(dir.path(), "qel3", "model.blob", test::taggedBlob({5, 6, 7}), {yoloHead});
             auto camera = p.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
             p.create<node::DetectionNetwork>(device)->build(camera, NNArchive(path));
         },
         "Loaded model is for QEL3, but the device is QEL2"},
        {"a model only QEL4 devices run, built on this camera",
         [&](Pipeline& p) {
             // Three arbitrary bytes are enough, since the expected refusal concerns the platform
             // and not the contents of the file.
             const auto path = archive(dir.path(), "dlc", "model.dlc", {1, 2, 3}, {yoloHead});
             auto camera = p.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
             p.create<node::NeuralNetwork>()->build(camera, NNArchive(path));
         },
         "Platform not supported by the neural network model"},
        {"a model with two inputs built on a camera",
         [&](Pipeline& p) {
             const auto path = archive(dir.path(), "two", "model.blob", net.blob, {yoloHead}, 2);
             auto camera = p.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
             p.create<node::NeuralNetwork>()->build(camera, NNArchive(path));
         },
         "Model has multiple inputs, it has to be linked manually"},
    };
    for(const auto& c : cases) {
        // A new pipeline for each case, so that nodes left by a refused call, among them cameras
        // on the same socket, do not reach the next one. None of them is started, so the refusals
        // come while the pipeline is being put together.
        Pipeline pipeline(device);
        // Every capture must be ended before the next begins. errorOf() hands the failure back as
        // text, so the line that ends the capture is reached in the refused cases too.
        testing::internal::CaptureStderr();
        const auto error = test::errorOf([&] { c.misuse(pipeline); });
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << c.why;
        const std::string hint = "Error setting NNArchive in DetectionParser: " + c.error
                                 + "\nIn case your model has no parser heads, try switching to NeuralNetwork node instead.\n";
        // Checked in both directions: the hint must appear where the case expects it and must be
        // absent everywhere else.
        EXPECT_EQ(stderrText.find(hint) != std::string::npos, c.hint) << c.why << ": standard error was: " << stderrText;
    }
}

// A head that names an output the network does not put out: the parser cannot decode; on the host
// it stops the pipeline, on the device it reports each message it skips. Neither sends detections.
class MissingOutput : public NetworkJourneys, public ::testing::WithParamInterface<bool> {};

TEST_P(MissingOutput, AHeadNamingAnOutputTheNetworkLacksDecodesNothing) {
    const bool onHost = GetParam();
    // 384 zeros, one for each element of the 1x8x6x8 output.
    std::vector<float> zeros(8 * 6 * 8, 0.0f);
    const auto net = model(4, nlohmann::json::array({{{"name", "output1_yolo"}, {"dims", {1, 8, 6, 8}}, {"content", "values"}, {"values", zeros}}}));
    const auto emulator = emulatorWith({net});
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    // Two strides for two named outputs, so the count check met in the misuse test passes, and the
    // absent output9_yolo is only found once the parser handles a message.
    const nlohmann::json head = {
        {"parser", "YOLO"},
        {"metadata", {{"subtype", "yolov8"}, {"strides", {8, 16}}, {"yolo_outputs", {"output1_yolo", "output9_yolo"}}, {"n_classes", 3}, {"conf_threshold", 0.1}}}};
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::DetectionNetwork>(device);
    network->build(camera, NNArchive(archive(dir.path(), "missing", "model.blob", net.blob, {head})), 10.0f);
    // Set before start(). It decides where the parser runs, and with that which of the two endings
    // below applies.
    network->detectionParser->setRunOnHost(onHost);
    auto detections = network->out.createOutputQueue(8, false);
    // The network's own output is read beside the detections, to show that inference ran and that
    // only the decoding failed.
    auto results = network->outNetwork.createOutputQueue(8, false);
    pipeline.start();
    const std::string error = "Tensor info for layer output9_yolo is null.";
    if(onHost) {
        // The failure ends the pipeline, and with it the application's queues.
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, Deadline)) << "the host parser's failure stops the pipeline";
        return;
    }
    // Waiting for a network result first separates a network that never ran from a parser that
    // skipped its message.
    const auto result = test::expectMessage<NNData>(*results, "network result");
    EXPECT_FALSE(result->hasLayer("output9_yolo"));
    // Only the beginning of the log line, up to the word before the part that varies by message.
    // The parser's id ties it to this node.
    const std::string line = "DetectionParser (id " + std::to_string(network->detectionParser->id) + "): message ";
    // The log is read afresh on each poll, and the two pieces of text are searched for separately,
    // so nothing is assumed about what stands between them.
    EXPECT_TRUE(test::waitUntil([&] { return emulator->log().find(line) != std::string::npos && emulator->log().find(error) != std::string::npos; }, Deadline))
        << emulator->log();
    EXPECT_TRUE(pipeline.isRunning());
    // Looked at only after the log has reported a skipped message, so an empty queue does not just
    // mean that the parser has yet to run. tryGet() does not wait.
    EXPECT_FALSE(detections->tryGet<ImgDetections>()) << "no detections were made of the network's output";
    pipeline.stop();
}

// The name generator makes the cases end in ParserOnDevice (false) and ParserOnHost (true) in
// place of googletest's default suffixes.
INSTANTIATE_TEST_SUITE_P(Journeys, MissingOutput, ::testing::Values(false, true), [](const auto& info) { return info.param ? "ParserOnHost" : "ParserOnDevice"; });

}  // namespace
}  // namespace zel
