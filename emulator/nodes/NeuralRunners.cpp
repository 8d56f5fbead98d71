// The neural network node on the emulated device. There is no inference engine here: the device
// knows a table of networks (the description's "nnModels"), each identified by the SHA-256 of its
// model bytes or by a device-zoo number, with the output tensors it produces. Every frame gives one
// NNData whose tensors are functions of the frame, so a detector's boxes follow the scene's card (or
// every object of the scene, each with its own label).
#include <algorithm>
#include <cmath>
#include <string>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "scene/Scene.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/properties/NeuralNetworkProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// Stands in for inference: the runner's constructor matches the node's model to a table entry
// through identify(), readOutputs() turns that entry into tensor specs, and loop() answers
// messages with tensors filled from those specs. infer() works out the values of a tensor and
// store() encodes each in the tensor's data type. An unknown model or a malformed entry throws out
// of the constructor, while a message that infer() fails on is logged and skipped. The specs do
// not change once built; the context is held by reference and read again while messages are
// served.
std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(unsigned int i = 0; i < length; ++i) {
        // High four bits first, so the byte 0xa3 gives "a3". The digits are lower case, and
        // identify() compares the text exactly, so the table's digests have to be lower case too.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// What one output tensor holds for a frame.
enum class Content { Zeros, FrameMean, CardBox, SceneBoxes, Values };

// One output as the table describes it, built once by readOutputs() and only read by infer(). The
// label applies to CardBox alone, the confidence to both box contents.
struct OutputSpec {
    TensorInfo info;
    Content content = Content::Zeros;
    float label = 1.0f;
    float confidence = 0.9f;
    /// The fixture tensor of `Values`, in storage order.
    std::vector<float> values;
};

TensorInfo::DataType dataTypeOf(const std::string& name) {
    static const std::map<std::string, TensorInfo::DataType> types = {{"FP16", TensorInfo::DataType::FP16}, {"U8F", TensorInfo::DataType::U8F},
                                                                      {"INT", TensorInfo::DataType::INT},   {"FP32", TensorInfo::DataType::FP32},
                                                                      {"I8", TensorInfo::DataType::I8},     {"FP64", TensorInfo::DataType::FP64},
                                                                      {"U16F", TensorInfo::DataType::U16F}};
    const auto it = types.find(name);
    // Reached from the constructor, so a misspelt type stops the node from being built instead of
    // failing on its first message.
    if(it == types.end()) throw std::runtime_error("unknown tensor data type \"" + name + "\"");
    return it->second;
}

TensorInfo::StorageOrder orderOf(const std::string& name) {
    static const std::map<std::string, TensorInfo::StorageOrder> orders = {
        {"NHWC", TensorInfo::StorageOrder::NHWC}, {"NHCW", TensorInfo::StorageOrder::NHCW}, {"NCHW", TensorInfo::StorageOrder::NCHW},
        {"HWC", TensorInfo::StorageOrder::HWC},   {"CHW", TensorInfo::StorageOrder::CHW},   {"WHC", TensorInfo::StorageOrder::WHC},
        {"HCW", TensorInfo::StorageOrder::HCW},   {"WCH", TensorInfo::StorageOrder::WCH},   {"CWH", TensorInfo::StorageOrder::CWH},
        {"NC", TensorInfo::StorageOrder::NC},     {"CN", TensorInfo::StorageOrder::CN},     {"C", TensorInfo::StorageOrder::C},
        {"H", TensorInfo::StorageOrder::H},       {"W", TensorInfo::StorageOrder::W}};
    const auto it = orders.find(name);
    if(it == orders.end()) throw std::runtime_error("unknown storage order \"" + name + "\"");
    return it->second;
}

// Names match exactly, case included; an absent "content" never gets here as empty, because
// readOutputs() passes "zeros" for it.
Content contentOf(const std::string& name) {
    if(name == "zeros") return Content::Zeros;
    if(name == "frameMean") return Content::FrameMean;
    if(name == "cardBox") return Content::CardBox;
    if(name == "sceneBoxes") return Content::SceneBoxes;
    if(name == "values") return Content::Values;
    throw std::runtime_error("unknown tensor content \"" + name + "\"");
}

// Only "name" and "dims" are required, and at() throws without them; the other keys have defaults,
// except that "values" is required when the content asks for it. An entry without "outputs" gives
// an empty list, and the node then sends results without tensors.
std::vector<OutputSpec> readOutputs(const nlohmann::json& model) {
    std::vector<OutputSpec> outputs;
    for(const auto& entry : model.value("outputs", nlohmann::json::array())) {
        OutputSpec out;
        out.info.name = entry.at("name").get<std::string>();
        out.info.dims = entry.at("dims").get<std::vector<std::uint32_t>>();
        out.info.numDimensions = static_cast<std::uint32_t>(out.info.dims.size());
        out.info.dataType = dataTypeOf(entry.value("dataType", std::string("FP16")));
        out.info.order = orderOf(entry.value("order", std::string("NCHW")));
        // The presence of the key switches quantization on: even an empty object does, with scale
        // 1 and zero point 0, which leaves just the rounding in store().
        if(const auto q = entry.find("quantization"); q != entry.end()) {
            out.info.quantization = true;
            out.info.qpScale = q->value("scale", 1.0f);
            out.info.qpZp = q->value("zeroPoint", 0.0f);
        }
        out.content = contentOf(entry.value("content", std::string("zeros")));
        out.label = entry.value("label", 1.0f);
        out.confidence = entry.value("confidence", 0.9f);
        // Row-major strides in bytes, innermost last.
        std::uint64_t stride = TensorInfo::getDataTypeSize(out.info.dataType);
        if(stride == 0 || out.info.dims.empty()) throw std::runtime_error("tensor " + out.info.name + " has no size");
        // Strides follow the dims in the order listed, whatever the storage order says. For dims
        // 1, 3, 2 in FP16 the loop gives strides 12, 4 and 2 and leaves the total size, 12 bytes,
        // in stride.
        out.info.strides.assign(out.info.dims.size(), 0);
        for(std::size_t i = out.info.dims.size(); i-- > 0;) {
            out.info.strides[i] = static_cast<std::uint32_t>(stride);
            stride *= out.info.dims[i];
            // Checked after each factor, so the product cannot overflow: at most 2^28 times a
            // 32-bit dim stays below 2^60. It also keeps each stride written above within 32 bits.
            if(stride > (1u << 28)) throw std::runtime_error("tensor " + out.info.name + " is too large");
        }
        if(out.content == Content::Values) {
            out.values = entry.at("values").get<std::vector<float>>();
            // After the loop stride is the whole tensor in bytes, so the division gives its
            // element count. infer() indexes values by element without a further check and relies
            // on this match.
            if(out.values.size() != stride / TensorInfo::getDataTypeSize(out.info.dataType)) {
                throw std::runtime_error("tensor " + out.info.name + " has " + std::to_string(out.values.size()) + " values for its dims");
            }
        }
        // dims is known not to be empty here, so back() is valid. With 7 as the innermost dim the
        // rows lie one after another, which lets infer() address a value as row * 7 + i.
        if((out.content == Content::CardBox || out.content == Content::SceneBoxes) && out.info.dims.back() != 7) {
            throw std::runtime_error("a box tensor " + out.info.name + " needs rows of 7 values");
        }
        outputs.push_back(std::move(out));
    }
    return outputs;
}

// A detection of one scene object: its label and its box in the frame, normalised to its size.
struct ObjectBox {
    float label = 0.0f;
    // Left, top, right, bottom, each from 0 to 1, in the order infer() copies them into a row.
    std::array<float, 4> box{};
};

// The boxes of the objects of `layout` that `frame` shows (the card first), from the frame's
// intrinsics, its camera's place on the rig and the scene time of its sequence number.
std::vector<ObjectBox> objectBoxes(const RunnerContext& context, const ImgFrame& frame, SceneLayout layout) {
    const double width = frame.getWidth();
    const double height = frame.getHeight();
    // The edges are divided by these sizes below; a frame without a size shows no objects.
    if(width <= 0 || height <= 0) return {};
    const auto k = frame.transformation.getIntrinsicMatrix();
    // The frame's instance number is taken as the camera's socket, so it selects whose place on
    // the rig is used.
    const auto socket = static_cast<CameraBoardSocket>(frame.getInstanceNum());
    const PinholeCamera place = cameraFromCalibration(context.calibration, socket, static_cast<int>(width), static_cast<int>(height));
    const double fps = frame.cam.fps > 0.0f ? frame.cam.fps : 30.0;
    // Time comes from the sequence number and the frame rate, not from a clock, so the same frame
    // gives the same boxes however late it is handled. A frame that states no rate counts as 30
    // frames per second.
    const double t = Scene::frameTime(frame.getSequenceNum(), fps);
    // The rig's movement enters along x alone; the vertical edges below are offset just by the
    // camera's own place.
    const double originX = Scene::rigX(t) + place.positionX;
    const auto clamp = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    std::vector<ObjectBox> boxes;
    for(const SceneObject& object : Scene::objects(layout, t)) {
        // Pinhole projection: principal point plus focal length times offset over depth. With a
        // principal point of 320, a focal length of 400, an offset of -0.5 and a depth of 2, the
        // edge lands at pixel 220, which is 0.34375 of a 640 pixel wide frame.
        const double left = k[0][2] + k[0][0] * (object.left - originX) / object.depth;
        const double right = k[0][2] + k[0][0] * (object.right - originX) / object.depth;
        const double top = k[1][2] + k[1][1] * (object.top - place.positionY) / object.depth;
        const double bottom = k[1][2] + k[1][1] * (object.bottom - place.positionY) / object.depth;
        const std::array<float, 4> box{clamp(left / width), clamp(top / height), clamp(right / width), clamp(bottom / height)};
        // Clamping comes first, so an object outside the view collapses to no width or height and
        // is dropped here: edges at 700 and 800 in a 640 pixel frame both become 1. An object
        // partly in view keeps its visible part.
        if(box[2] > box[0] && box[3] > box[1]) boxes.push_back({static_cast<float>(object.label), box});
    }
    return boxes;
}

// Writes one element, index counting elements and not bytes. The caller keeps index within the
// tensor, as nothing here checks it.
void store(const TensorInfo& info, span<std::uint8_t> bytes, std::size_t index, float value) {
    float stored = value;
    // The value given is the real one; what is stored is its quantized form. With scale 0.5 and
    // zero point 10, the value 3 is stored as 16, and 0 as 10.
    if(info.quantization) stored = std::round(value / info.qpScale + info.qpZp);
    std::uint8_t* at = bytes.data() + index * TensorInfo::getDataTypeSize(info.dataType);
    switch(info.dataType) {
        case TensorInfo::DataType::FP16: {
            // memcpy is used for the wider types because the byte buffer promises no alignment for
            // them.
            const std::uint16_t half = NNData::fp32_to_fp16(stored);
            std::memcpy(at, &half, sizeof half);
            break;
        }
        case TensorInfo::DataType::FP32:
            std::memcpy(at, &stored, sizeof stored);
            break;
        case TensorInfo::DataType::FP64: {
            const double wide = stored;
            std::memcpy(at, &wide, sizeof wide);
            break;
        }
        // Clamped before the cast, since converting a float outside the target's range is
        // undefined. The cast drops the fraction, so an unquantized 3.7 becomes 3 and 300 becomes
        // 255.
        case TensorInfo::DataType::U8F:
            *at = static_cast<std::uint8_t>(std::clamp(stored, 0.0f, 255.0f));
            break;
        // Going through int8_t keeps the two's complement pattern: -1 is stored as the byte 255.
        case TensorInfo::DataType::I8:
            *at = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(stored, -128.0f, 127.0f)));
            break;
        case TensorInfo::DataType::U16F: {
            const auto v = static_cast<std::uint16_t>(std::clamp(stored, 0.0f, 65535.0f));
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case TensorInfo::DataType::INT: {
            // The upper limit is the largest float below 2^31. The largest int32 value has no
            // float of its own and would round up to 2^31, which the cast cannot represent.
            const auto v = static_cast<std::int32_t>(std::clamp(stored, -2147483648.0f, 2147483520.0f));
            std::memcpy(at, &v, sizeof v);
            break;
        }
    }
}

class NeuralNetworkRunner final : public ThreadedRunner {
   public:
    NeuralNetworkRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        const auto properties = decodeProperties<NeuralNetworkProperties>(spec);
        // Done before the ports are declared; both calls throw on a model or entry the device
        // cannot use.
        outputs_ = readOutputs(identify(properties));
        in_ = declareInput("", "in", true, 3);
        declareOutput("", "out");
        declareOutput("", "passthrough");
        for(const auto& port : spec.ports) {
            if(port.group == "inputs" && port.input) {
                // Named ports take their blocking mode and queue size from the spec, unlike "in"
                // above. As soon as one exists, loop() reads these queues and leaves "in" unread.
                named_.push_back({port.name, declareInput("inputs", port.name, port.blocking, port.queueSize)});
                declareOutput("passthroughs", port.name);
            }
        }
    }

   private:
    struct NamedInput {
        std::string name;
        std::shared_ptr<MessageQueue> queue;
    };

    // The table entry of the model the node carries: its asset's digest, else its device-zoo number.
    nlohmann::json identify(const NeuralNetworkProperties& properties) {
        const std::string& uri = properties.modelSource == NeuralNetworkProperties::ModelSource::BLOB ? properties.blobUri : properties.modelUri;
        const auto bytes = nodeAsset(context_, spec_.id, uri);
        const std::string where = "node NeuralNetwork (id " + std::to_string(spec_.id) + ")";
        // A model asset decides alone: when its digest is not in the table the node fails, and the
        // zoo number is not tried.
        if(bytes) {
            const std::string digest = sha256Hex(*bytes);
            for(const auto& model : context_.nnModels) {
                if(model.value("sha256", std::string()) == digest) return model;
            }
            throw std::runtime_error(where + ": the device cannot run the model with SHA-256 " + digest);
        }
        if(properties.deviceModel) {
            const auto number = static_cast<std::int32_t>(*properties.deviceModel);
            const auto& held = context_.supportedModels;
            if(std::find(held.begin(), held.end(), *properties.deviceModel) == held.end()) {
                throw std::runtime_error(where + ": the device does not hold zoo model " + std::to_string(number));
            }
            for(const auto& model : context_.nnModels) {
                // Holding a zoo model and describing it are separate lists. A model that is held
                // but has no table entry runs with an empty description, so its results carry no
                // tensors.
                if(model.contains("deviceModel") && model["deviceModel"] == number) return model;
            }
            // An empty object rather than a null value, because readOutputs() calls value() on it,
            // which throws for JSON that is not an object.
            return nlohmann::json::object();
        }
        // A network of the device's firmware, named by its backend options: it has no outputs here.
        if(properties.backendProperties.count("firmware_model") != 0) return nlohmann::json::object();
        throw std::runtime_error(where + ": no model was given");
    }

    // frame is null when the message is not an image; tensors are still made, with a mean of 0 and
    // box lists without a detection.
    std::shared_ptr<NNData> infer(const std::shared_ptr<ImgFrame>& frame) {
        auto result = std::make_shared<NNData>();
        for(const auto& output : outputs_) {
            // A copy for this message, so that whatever emplaceTensor() writes into it stays out
            // of the spec the next message uses.
            TensorInfo info = output.info;
            auto bytes = result->emplaceTensor(info);
            std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
            std::size_t count = 1;
            for(auto d : info.dims) count *= d;
            switch(output.content) {
                case Content::Zeros:
                    // The zeroed bytes already mean 0 unless the tensor is quantized; then a real
                    // 0 is stored as the zero point and has to be written.
                    if(info.quantization) {
                        for(std::size_t i = 0; i < count; ++i) store(info, bytes, i, 0.0f);
                    }
                    break;
                case Content::FrameMean: {
                    // Takes the first channel alone and scales it by 255, so an 8-bit picture with
                    // a mean of 51 gives 0.2 in every element.
                    const float mean = frame ? static_cast<float>(cv::mean(frame->getCvFrame())[0] / 255.0) : 0.0f;
                    for(std::size_t i = 0; i < count; ++i) store(info, bytes, i, mean);
                    break;
                }
                case Content::Values:
                    for(std::size_t i = 0; i < count; ++i) store(info, bytes, i, output.values[i]);
                    break;
                case Content::CardBox:
                case Content::SceneBoxes: {
                    // Rows of [image, label, confidence, xmin, ymin, xmax, ymax]; image -1 ends the list.
                    // The card's box carries the output's label; every scene object carries its own.
                    const std::size_t rows = count / 7;
                    std::vector<ObjectBox> boxes;
                    // CardBox asks for the card's layout whatever scene the device shows, while
                    // SceneBoxes follows the context's layout.
                    if(frame) boxes = objectBoxes(context_, *frame, output.content == Content::CardBox ? SceneLayout::Card : context_.sceneLayout);
                    if(output.content == Content::CardBox && !boxes.empty()) boxes.front().label = output.label;
                    // Each row is written, found or not. A tensor of 100 rows and 3 boxes gets
                    // detections in rows 0 to 2 and -1 as the image of rows 3 to 99; boxes beyond
                    // the last row are left out.
                    for(std::size_t row = 0; row < rows; ++row) {
                        const bool found = row < boxes.size();
                        const float values[7] = {found ? 0.0f : -1.0f,
                                                 found ? boxes[row].label : 0.0f,
                                                 found ? output.confidence : 0.0f,
                                                 found ? boxes[row].box[0] : 0.0f,
                                                 found ? boxes[row].box[1] : 0.0f,
                                                 found ? boxes[row].box[2] : 0.0f,
                                                 found ? boxes[row].box[3] : 0.0f};
                        for(std::size_t i = 0; i < 7; ++i) store(info, bytes, row * 7 + i, values[i]);
                    }
                    break;
                }
            }
        }
        return result;
    }

    void loop() override {
        while(running()) {
            std::shared_ptr<ADatatype> message;
            std::vector<std::pair<std::string, std::shared_ptr<ADatatype>>> namedMessages;
            if(named_.empty()) {
                message = in_->get();
            } else {
                // A network with named inputs runs once it has one message on each.
                for(auto& input : named_) {
                    namedMessages.emplace_back(input.name, input.queue->get());
                    if(!namedMessages.back().second) break;
                }
                // The first named input stands for them all: its message drives the tensors and
                // gives the result its sequence number and timestamps.
                if(!namedMessages.empty()) message = namedMessages.front().second;
            }
            if(!message) continue;
            auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
            std::shared_ptr<NNData> result;
            try {
                // The try covers infer() alone, so an exception from a queue read or a send still
                // leaves loop(). A message that fails here goes to neither the output nor a
                // passthrough.
                result = infer(frame);
            } catch(const std::exception& e) {
                spdlog::warn("NeuralNetwork (id {}): message skipped: {}", spec_.id, e.what());
                continue;
            }
            // The result takes over the input's number and times, so that consumers can pair it
            // with the frame it came from.
            if(auto buffer = std::dynamic_pointer_cast<Buffer>(message)) {
                result->setSequenceNum(buffer->getSequenceNum());
                result->setTimestamp(buffer->getTimestamp());
                result->setTimestampDevice(buffer->getTimestampDevice());
            }
            // Lets a consumer map the normalised boxes back to the source picture; a message that
            // is not an image has no transformation to give.
            if(frame) result->transformation = frame->transformation;
            send({"", "out"}, result);
            if(named_.empty()) {
                send({"", "passthrough"}, message);
            } else {
                for(const auto& [name, input] : namedMessages) send({"passthroughs", name}, input);
            }
        }
    }

    // Not owned: the context has to outlive the runner, whose infer() reads the calibration and
    // scene layout from it on later messages.
    RunnerContext& context_;
    std::vector<OutputSpec> outputs_;
    std::shared_ptr<MessageQueue> in_;
    std::vector<NamedInput> named_;
};

}  // namespace

// The factory hands its context on by reference, and an exception from the runner's constructor
// passes through to whoever calls the factory.
void addNeuralRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["NeuralNetwork"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<NeuralNetworkRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
