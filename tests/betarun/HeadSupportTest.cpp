// Head selection by parser name (the one every parser node uses), the model-input size step in both forms (a shape of other than four
// dimensions is refused before any dimension is read), checked 32-bit counts and the size-pair rule
// of head metadata. Each table row names what it shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "beta/decoding/HeadSupport.hpp"
#include "zelvio/beta/BetaNode.hpp"

namespace {

namespace v1 = zel::nn_archive::v1;
using namespace zel::beta::decoding;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Only the inputs are filled in and the rest of the model keeps its defaults. The list is taken by
// value and moved, so a table row can be passed here and still be intact afterwards.
v1::Model modelWith(std::vector<v1::Input> inputs) {
    v1::Model model;
    model.inputs = std::move(inputs);
    return model;
}

// The optional layout lets a row tell a missing layout from an empty string. Dimensions are signed
// 64-bit, so a row can hold -1 or 4294967296 and reach the range check unchanged.
v1::Input input(std::optional<std::string> layout, std::vector<std::int64_t> shape) {
    v1::Input in;
    in.layout = std::move(layout);
    in.shape = std::move(shape);
    return in;
}

// A non-null error means the call must throw exactly that text, and expected is then ignored. With
// a null error the call must return expected. The one-input test dereferences expected, so its
// rows without an error need a size there; the first-input test compares the optional itself, so
// an empty one is a valid answer.
struct SizeCase {
    const char* why;
    std::vector<v1::Input> inputs;
    std::optional<SizePair> expected;
    const char* error;
};

// A SizePair is width first, the reverse of the order in the shape: NHWC {1, 480, 640, 3} takes
// shape[2] and then shape[1], giving (640, 480), and NCHW takes shape[3] and then shape[2]. The
// two-input row also fixes the order of the checks: its first input has neither layout nor
// dimensions, yet the error must be about the count.
TEST(ModelInputSize, OneInputForm) {
    const std::vector<SizeCase> cases{
        {"NHWC reads height then width", {input("NHWC", {1, 480, 640, 3})}, SizePair{640, 480}, nullptr},
        {"NCHW reads the last two", {input("NCHW", {1, 3, 480, 640})}, SizePair{640, 480}, nullptr},
        {"no layout is named None", {input(std::nullopt, {1, 3, 480, 640})}, std::nullopt, "Input layout None not supported for input_size extraction."},
        {"an empty layout too", {input("", {1, 3, 480, 640})}, std::nullopt, "Input layout None not supported for input_size extraction."},
        {"layouts compare exactly", {input("nchw", {1, 3, 480, 640})}, std::nullopt, "Input layout nchw not supported for input_size extraction."},
        {"three dimensions are refused before shape[3] is read", {input("NCHW", {1, 480, 640})}, std::nullopt,
         "Expected a 4D input shape for layout NCHW, got 3 dimensions."},
        {"an empty shape too", {input("NHWC", {})}, std::nullopt, "Expected a 4D input shape for layout NHWC, got 0 dimensions."},
        {"a dynamic dimension prints signed", {input("NHWC", {1, 480, -1, 3})}, std::nullopt, "Invalid input size (-1, 480) declared by the model input."},
        {"zero is not a size", {input("NCHW", {1, 3, 0, 640})}, std::nullopt, "Invalid input size (640, 0) declared by the model input."},
        {"above 32 bits", {input("NCHW", {1, 3, 4294967296LL, 640})}, std::nullopt, "Invalid input size (640, 4294967296) declared by the model input."},
        {"the input count comes first", {input(std::nullopt, {}), input("NCHW", {1, 3, 2, 2})}, std::nullopt,
         "Only one input supported for SCRFDParser, got 2 inputs."},
        {"no input", {}, std::nullopt, "Only one input supported for SCRFDParser, got 0 inputs."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Built outside the lambda below, so an exception caught there comes from the size step
        // and not from setting up the row.
        const auto model = modelWith(c.inputs);
        if(c.error) {
            // StrEq matches the whole message, so a changed number, name or full stop fails the
            // row. The parser name is an argument because the input-count error quotes it.
            EXPECT_THAT([&] { modelInputSizeOfOnlyInput(model, "SCRFDParser"); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            EXPECT_EQ(modelInputSizeOfOnlyInput(model, "SCRFDParser"), *c.expected);
        }
    }
}

// Unlike the one-input form, this one answers with an empty optional when there is no input, no
// layout or no dimensions. Data that is present but unusable still throws: an NCHW shape of {}
// gives nothing, while {3, 432, 576} is an error.
TEST(ModelInputSize, FirstInputForm) {
    const std::vector<SizeCase> cases{
        {"NCHW", {input("NCHW", {1, 3, 432, 576})}, SizePair{576, 432}, nullptr},
        {"NHWC gives the same", {input("NHWC", {1, 432, 576, 3})}, SizePair{576, 432}, nullptr},
        {"only the first input is read", {input("NCHW", {1, 3, 432, 576}), input("XYZ", {})}, SizePair{576, 432}, nullptr},
        {"no input: nothing", {}, std::nullopt, nullptr},
        {"no layout: nothing", {input(std::nullopt, {1, 3, 4, 4})}, std::nullopt, nullptr},
        {"an empty shape: nothing", {input("NCHW", {})}, std::nullopt, nullptr},
        {"another layout", {input("nchw", {1, 3, 4, 4})}, std::nullopt, "Unsupported input layout: nchw"},
        {"three dimensions", {input("NCHW", {3, 432, 576})}, std::nullopt, "Expected a 4D input shape for layout NCHW, got 3 dimensions."},
        {"a negative size", {input("NCHW", {1, 3, -1, 576})}, std::nullopt, "Invalid input size (576, -1) declared by the model input."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto model = modelWith(c.inputs);
        if(c.error) {
            EXPECT_THAT([&] { modelInputSizeOfFirstInput(model); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            // Whole optionals are compared, so a row that expects nothing fails if a size comes
            // back, and a row with a size fails on an empty result without being dereferenced.
            EXPECT_EQ(modelInputSizeOfFirstInput(model), c.expected);
        }
    }
}

// The config goes through JSON text and the archive's own constructor, so the heads under test are
// the ones its parser produces. Inputs and outputs are empty lists, as head selection is the only
// thing examined.
zel::NNArchiveVersionedConfig archiveConfig(const nlohmann::json& heads) {
    nlohmann::json config{{"config_version", "1.0"},
                          {"model",
                           {{"metadata", {{"name", "m"}, {"path", "m.onnx"}}},
                            {"inputs", nlohmann::json::array()},
                            {"outputs", nlohmann::json::array()}}}};
    // A null argument leaves the key out altogether, while an empty array is written as an empty
    // list. The two cases have different errors, so they must not be merged here.
    if(!heads.is_null()) config["model"]["heads"] = heads;
    const std::string text = config.dump();
    // RAW_FS goes with the bytes because they are the plain JSON text, with no compression
    // applied.
    return zel::NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), zel::NNArchiveEntry::Compression::RAW_FS);
}

// Metadata is an empty object for each head, so the heads in a row differ only by parser and name.
// The name is what shows which head was picked.
nlohmann::json head(const std::string& parser, const std::string& name) {
    return {{"parser", parser}, {"name", name}, {"metadata", nlohmann::json::object()}};
}

// In the row that succeeds the match stands second, so returning the first head regardless would
// give "a" and fail. The two-match row must throw rather than pick one, and its message carries
// the count.
TEST(HeadSelection, CountsExactMatches) {
    struct Case {
        const char* why;
        nlohmann::json heads;
        const char* error;
        const char* selected;
    };
    const std::vector<Case> cases{
        {"one match among others", {head("YuNetParser", "a"), head("XFeatStereoParser", "b")}, nullptr, "b"},
        {"zero matches", {head("YuNetParser", "a")}, "NNArchive does not contain an XFeatStereoParser head.", nullptr},
        {"an empty list is not an absent one", nlohmann::json::array(), "NNArchive does not contain an XFeatStereoParser head.", nullptr},
        {"case differs", {head("xfeatstereoparser", "a")}, "NNArchive does not contain an XFeatStereoParser head.", nullptr},
        {"two matches", {head("XFeatStereoParser", "a"), head("XFeatStereoParser", "b")},
         "NNArchive contains 2 XFeatStereoParser heads. Please build with a specific head.", nullptr},
        {"no heads list", nullptr, "Heads array is not defined in the NN Archive config file.", nullptr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto config = archiveConfig(c.heads);
        if(c.error) {
            // The last argument is the article that stands before the parser name in the
            // zero-match message.
            EXPECT_THAT([&] { zel::beta::detail::selectHead(config, "XFeatStereoParser", "an"); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            EXPECT_EQ(zel::beta::detail::selectHead(config, "XFeatStereoParser", "an").name, std::optional<std::string>(c.selected));
        }
    }
}

TEST(MetadataValues, CountsOutside32BitsAreRefused) {
    EXPECT_EQ(checkedInt32(std::int64_t{5}, "bad"), 5);
    // The lowest 32-bit value is still accepted. It is written as -2147483647 - 1 because
    // 2147483648 does not fit an int before the minus sign is applied.
    EXPECT_EQ(checkedInt32(std::int64_t{-2147483648LL}, "bad"), -2147483647 - 1);
    // 4294967301 used to become 5 (its low 32 bits).
    EXPECT_THAT([] { checkedInt32(std::int64_t{4294967301LL}, "Maximum detections must be positive."); },
                ThrowsMessage<std::runtime_error>(StrEq("Maximum detections must be positive.")));
    // nlohmann stores this literal as an unsigned number and the negative one below as a signed
    // number, so the JSON form is tried with both kinds of storage.
    EXPECT_THAT([] { checkedInt32(nlohmann::json(4294967301ULL), "Maximum keypoints must be positive."); },
                ThrowsMessage<std::runtime_error>(StrEq("Maximum keypoints must be positive.")));
    EXPECT_THAT([] { checkedInt32(nlohmann::json(-4294967301LL), "x"); }, ThrowsMessage<std::runtime_error>(StrEq("x")));
    EXPECT_EQ(checkedInt32(nlohmann::json(512), "x"), 512);
}

// Two messages are told apart. A numeric element that is not a positive 32-bit integer is quoted
// after "got", as with 480.5; a wrong type or length gets the text without a value. An absent key
// and an explicit null both mean no size.
TEST(MetadataValues, SizePairRule) {
    struct Case {
        const char* why;
        nlohmann::json metadata;
        std::optional<SizePair> expected;
        const char* error;
    };
    // The outer braces become a JSON object because their element is a pair that starts with a
    // string; the inner number lists become arrays. 720.0 is stored as a float, and 4294967296.0
    // is 2^32, one past the largest unsigned 32-bit value.
    const std::vector<Case> cases{
        {"integral float accepted", {{"original_size", {1280, 720.0}}}, SizePair{1280, 720}, nullptr},
        {"absent", nlohmann::json::object(), std::nullopt, nullptr},
        {"null", {{"original_size", nullptr}}, std::nullopt, nullptr},
        {"zero", {{"original_size", {1280, 0}}}, std::nullopt, "original_size must be a list of two positive integers, got 0."},
        {"a fraction", {{"original_size", {640, 480.5}}}, std::nullopt, "original_size must be a list of two positive integers, got 480.5."},
        {"above 32 bits", {{"original_size", {4294967296.0, 1}}}, std::nullopt, "original_size must be a list of two positive integers, got 4294967296."},
        {"one element", {{"original_size", {1280}}}, std::nullopt, "original_size must be a list of two positive integers."},
        {"a string element", {{"original_size", {"1280", 720}}}, std::nullopt, "original_size must be a list of two positive integers."},
        {"not a list", {{"original_size", 1280}}, std::nullopt, "original_size must be a list of two positive integers."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if(c.error) {
            EXPECT_THAT([&] { metadataSizePair(c.metadata, "original_size"); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            EXPECT_EQ(metadataSizePair(c.metadata, "original_size"), c.expected);
        }
    }
}

}  // namespace
