// Tensor reading (element conversion and dequantisation) and the two classification decoders.
#include "zelvio/beta/utilities/ClassificationUtils.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utility/HalfFloat.hpp"
#include "zelvio/utility/InternalError.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Bytes of one element; 0 for a code the device does not define.
std::size_t elementWidth(TensorInfo::DataType type) {
    // There is no default case: a code outside the enumerators leaves the switch and returns the 0
    // below. getShapedTensorData turns that 0 into an error before it divides by the width.
    switch(type) {
        case TensorInfo::DataType::U8F:
        case TensorInfo::DataType::I8:
            return 1;
        case TensorInfo::DataType::FP16:
        case TensorInfo::DataType::U16F:
            return 2;
        case TensorInfo::DataType::INT:
        case TensorInfo::DataType::FP32:
            return 4;
        case TensorInfo::DataType::FP64:
            return 8;
    }
    return 0;
}

// a * b in 64 bits; false when the product does not fit.
bool multiplyChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    // The builtin returns true on overflow, hence the negation. In that case out holds the wrapped
    // product, so a caller has to test the result before using it.
    return !__builtin_mul_overflow(a, b, &out);
}

// A double outside float's range rounds to an infinity under IEEE 754; spelled out because the
// language leaves an out-of-range narrowing undefined. The bound is FLT_MAX plus half an ulp, where
// round-to-even already goes to infinity.
float doubleToFloat(double value) {
    // The literal is 2^128 - 2^103, midway between FLT_MAX (2^128 - 2^104) and 2^128. NaN fails
    // both comparisons below and reaches the cast, which keeps it NaN.
    constexpr double roundsToInfinity = 0x1.ffffffp127;
    if(value >= roundsToInfinity) return std::numeric_limits<float>::infinity();
    if(value <= -roundsToInfinity) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Copies the bytes instead of dereferencing a cast pointer, because the element may lie at an
// address that is not aligned for T; memcpy is defined there and also respects the aliasing rules.
template <typename T>
T readAt(const std::uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// One pass over `count` elements of one type, so the type is decided once per tensor.
template <typename T, typename Convert>
void convertEach(const std::uint8_t* first, std::uint64_t count, float* out, Convert convert) {
    for(std::uint64_t i = 0; i < count; ++i) out[i] = convert(readAt<T>(first + i * sizeof(T)));
}

// Writes count floats to out. The caller must already have checked that count elements lie behind
// first. Integers keep their numeric value, so a byte of 200 becomes 200.0 and is not scaled to
// 0..1; an INT beyond 2^24 in magnitude may be rounded, as float has 24 bits of precision.
void convertElements(TensorInfo::DataType type, const std::uint8_t* first, std::uint64_t count, float* out) {
    switch(type) {
        case TensorInfo::DataType::FP16:
            return zel::utility::halvesToFloats(first, count, out);
        case TensorInfo::DataType::U8F:
            return convertEach<std::uint8_t>(first, count, out, [](std::uint8_t v) { return static_cast<float>(v); });
        case TensorInfo::DataType::INT:
            return convertEach<std::int32_t>(first, count, out, [](std::int32_t v) { return static_cast<float>(v); });
        case TensorInfo::DataType::FP32:
            return convertEach<float>(first, count, out, [](float v) { return v; });
        case TensorInfo::DataType::I8:
            return convertEach<std::int8_t>(first, count, out, [](std::int8_t v) { return static_cast<float>(v); });
        case TensorInfo::DataType::FP64:
            return convertEach<double>(first, count, out, doubleToFloat);
        case TensorInfo::DataType::U16F:
            return convertEach<std::uint16_t>(first, count, out, [](std::uint16_t v) { return static_cast<float>(v); });
    }
}

// Returns a reference into the given list, so it is valid only while that list lives unchanged.
// With duplicate names the first tensor is taken.
const TensorInfo& findTensor(const std::vector<TensorInfo>& tensors, const std::string& name) {
    const auto it = std::find_if(tensors.begin(), tensors.end(), [&](const TensorInfo& t) { return t.name == name; });
    if(it == tensors.end()) throw std::runtime_error(fmt::format("Tensor '{}' does not exist in NNData.", name));
    return *it;
}

// Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for finite input
// and the sum is at least 1. Values 1000 and 999 become 1 and 0.368, which gives 0.731 and 0.269;
// exp(1000) itself would be infinite in float.
void softmaxInPlace(float* values, std::size_t count) {
    if(count == 0) return;
    float maximum = values[0];
    for(std::size_t i = 1; i < count; ++i) maximum = std::max(maximum, values[i]);
    // Added up in double, so that many small terms are not lost next to the 1 of the largest
    // value.
    double sum = 0.0;
    for(std::size_t i = 0; i < count; ++i) {
        values[i] = std::exp(values[i] - maximum);
        sum += values[i];
    }
    for(std::size_t i = 0; i < count; ++i) values[i] = doubleToFloat(static_cast<double>(values[i]) / sum);
}

// NaN fails both comparisons and so does not count as a probability; both message builders rely on
// this to refuse it.
bool isProbability(float value) {
    return value >= 0.0f && value <= 1.0f;
}

// In UTF-8 the bytes 0x80 to 0xBF (bit pattern 10xxxxxx) continue a character that an earlier byte
// began.
bool isContinuationByte(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

// Counts the bytes that begin a character: "ab" gives 2, a two-byte letter such as 0xC3 0xA9 gives
// 1, and an empty string gives 0.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(static_cast<unsigned char>(c)); }));
}

// Accepts the ASCII space and the controls from tab (0x09) to carriage return (0x0D). A multi-byte
// space has a size above 1 and is treated as an ordinary character.
bool isWhitespaceCharacter(const std::string& character) {
    if(character.size() != 1) return false;
    const auto byte = static_cast<unsigned char>(character[0]);
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// Splits text into characters: a continuation byte joins the previous character only when that one
// began with a non-ASCII byte; any other byte starts a character of its own.
std::vector<std::string> splitCharacters(const std::string& text) {
    std::vector<std::string> characters;
    for(const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if(isContinuationByte(byte) && !characters.empty() && static_cast<unsigned char>(characters.back()[0]) >= 0x80) {
            characters.back().push_back(c);
        } else {
            characters.emplace_back(1, c);
        }
    }
    return characters;
}

// Averages the half-open range [begin, end), adding in double and narrowing to float once at the
// end.
float meanOf(const std::vector<float>& values, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for(std::size_t i = begin; i < end; ++i) sum += values[i];
    return doubleToFloat(sum / static_cast<double>(end - begin));
}

// Character mode: the single characters become words, each scored with the mean of its entries.
void mergeIntoWords(std::vector<std::string>& names, std::vector<float>& scores) {
    // The names are joined before they are split again, so words are found in the text as a whole
    // and not name by name.
    std::string text;
    for(const auto& name : names) text += name;
    const auto characters = splitCharacters(text);

    std::vector<std::string> words;
    std::vector<std::size_t> wordLengths;
    // Whitespace closes the current word and is dropped itself. The next word opens only at the
    // next other character, so leading, trailing or repeated whitespace makes no empty words.
    bool inWord = false;
    for(const auto& character : characters) {
        if(isWhitespaceCharacter(character)) {
            inWord = false;
            continue;
        }
        if(!inWord) {
            words.emplace_back();
            wordLengths.push_back(0);
            inWord = true;
        }
        words.back() += character;
        ++wordLengths.back();
    }

    const std::size_t entryCount = scores.size();
    std::vector<float> wordScores;
    wordScores.reserve(words.size());
    // Counts the characters of the words already done; adding w skips one separator per earlier
    // word. For the entries h, i, space, y, o with scores 0.9, 0.7, 0.5, 0.8, 0.6, "hi" averages
    // entries 0 and 1 to 0.8, and "yo" runs from 2 + 1 = 3 to 5 and averages 0.7. The score of the
    // space is left out.
    std::size_t earlierCharacters = 0;
    for(std::size_t w = 0; w < words.size(); ++w) {
        // One whitespace character is assumed between consecutive words and none before the first.
        const std::size_t begin = std::min(earlierCharacters + w, entryCount);
        // Both bounds are capped at the number of entries, so the mean does not read past the
        // scores when the real spacing differs from the assumed single separator.
        const std::size_t end = std::min(earlierCharacters + wordLengths[w] + w, entryCount);
        wordScores.push_back(meanOf(scores, begin, end));
        earlierCharacters += wordLengths[w];
    }
    // Names and scores are replaced together, which keeps them parallel for the message.
    names = std::move(words);
    scores = std::move(wordScores);
}

// Text mode: one class, the names joined by spaces, with the mean score.
void mergeIntoText(std::vector<std::string>& names, std::vector<float>& scores) {
    // The range cannot be empty, because the one caller merges only when there are at least two
    // names, each with its score.
    const float mean = meanOf(scores, 0, scores.size());
    names = {fmt::format("{}", fmt::join(names, " "))};
    scores = {mean};
}

}  // namespace

std::vector<float> ClassificationUtils::softmax(const std::vector<float>& values) {
    std::vector<float> result(values);
    softmaxInPlace(result.data(), result.size());
    return result;
}

// With isSoftmax set the scores count as normalised already and come back unchanged and unchecked;
// the range and sum tests are left to createClassificationMessage.
std::vector<float> ClassificationUtils::computeClassificationScores(std::vector<float> scores, bool isSoftmax) {
    if(isSoftmax) return scores;
    return softmax(scores);
}

// Brings a tensor to rows of class scores, one row per step, and normalises each row unless
// isSoftmax says that this has been done. The tensor is taken by value so that its data can be
// moved into the result.
ClassificationUtils::SequenceScores ClassificationUtils::computeClassificationSequenceScores(ShapedTensorData tensor, bool isSoftmax) {
    // Only this copy of the shape changes: dropping a dimension of size 1 leaves the flat order of
    // the values as it is. Shapes (1, 5, 10) and (5, 10, 1) both give 5 steps of 10 classes. A
    // leading 1 is tested first, so (1, 5, 1) becomes 5 steps of 1 class.
    auto shape = tensor.shape;
    if(shape.size() == 3) {
        if(shape[0] == 1) {
            shape.erase(shape.begin());
        } else if(shape[2] == 1) {
            shape.pop_back();
        } else {
            throw std::runtime_error("Scores should be a 3D array of shape (1, sequence_length, n_classes) or (sequence_length, n_classes, 1).");
        }
    } else if(shape.size() != 2) {
        throw std::runtime_error(fmt::format("Scores should be a 3D or 2D array, got shape ({}).", fmt::join(shape, ", ")));
    }

    SequenceScores result;
    result.sequenceLength = shape[0];
    result.numClasses = shape[1];
    // The rows are cut from the values by the shape, so a value list that does not match it would
    // make the softmax read past its end (or silently drop values).
    std::uint64_t expected = 0;
    if(!multiplyChecked(result.sequenceLength, result.numClasses, expected) || expected != tensor.data.size()) {
        throw std::runtime_error(fmt::format(
            "Scores hold {} values, but the shape ({}, {}) needs one per step and class.", tensor.data.size(), result.sequenceLength, result.numClasses));
    }
    result.scores = std::move(tensor.data);
    // Each row gets a softmax of its own, so the scores of one step do not depend on those of
    // another. Without classes there is nothing to normalise.
    if(!isSoftmax && result.numClasses > 0) {
        for(std::uint64_t row = 0; row < result.sequenceLength; ++row) softmaxInPlace(result.scores.data() + row * result.numClasses, result.numClasses);
    }
    return result;
}

// Reads one tensor as floats together with its dimensions: find it by name, prove that the payload
// covers it, then convert and dequantise. The data holds as many values as the product of the
// dimensions, and a tensor without dimensions gives an empty list.
ClassificationUtils::ShapedTensorData ClassificationUtils::getShapedTensorData(const NNData& data, const std::string& layerName) {
    const TensorInfo& tensor = findTensor(data.tensors, layerName);

    const std::size_t width = elementWidth(tensor.dataType);
    if(width == 0) {
        throw std::runtime_error(
            fmt::format("Tensor '{}' has an unsupported data type {}.", layerName, static_cast<std::int32_t>(tensor.dataType)));
    }

    const auto payload = data.getData();
    // Sizes come from the device: every step is checked, and an overflow is reported as a tensor
    // that cannot fit rather than wrapping into a small bound.
    std::uint64_t count = tensor.dims.empty() ? 0 : 1;
    std::uint64_t required = 0;
    bool fits = true;
    // Once a step overflows, the remaining ones are skipped and the throw below keeps the wrapped
    // numbers from being used. For dims (1, 3, 4) of a 2-byte type at offset 100, count becomes 12
    // and required 24 + 100 = 124 bytes.
    for(const auto dim : tensor.dims) fits = fits && multiplyChecked(count, dim, count);
    fits = fits && multiplyChecked(count, width, required) && !__builtin_add_overflow(required, std::uint64_t{tensor.offset}, &required);
    if(!fits) {
        // The real size does not fit 64 bits, so the message names the largest 64-bit number as a
        // lower bound.
        throw std::runtime_error(fmt::format("Tensor '{}' data is out of bounds: requires more than {} bytes, NNData payload holds {} bytes.",
                                             layerName,
                                             std::numeric_limits<std::uint64_t>::max(),
                                             payload.size()));
    }
    if(payload.size() < required) {
        throw std::runtime_error(fmt::format(
            "Tensor '{}' data is out of bounds: requires {} bytes, NNData payload holds {} bytes.", layerName, required, payload.size()));
    }

    ShapedTensorData result;
    // The list grows by short stretches, each converted (and dequantised) in place while its lines
    // are still in the first-level cache: a list as large as a detection head's output then leaves
    // for memory once, where converting into a buffer and appending it, or zero-filling the whole
    // list before converting, sends it twice.
    result.data.reserve(count);
    // The offset is rounded down to a whole number of elements: with a width of 4, offset 10
    // starts at byte 8. Rounding can only move the start down, so the bound checked above still
    // covers the last element.
    const std::uint8_t* first = payload.data() + (tensor.offset / width) * width;
    constexpr std::uint64_t kStretch = 512;
    for(std::uint64_t done = 0; done < count; done += kStretch) {
        const std::uint64_t n = std::min(kStretch, count - done);
        // The capacity was reserved for the full count, so growing the list does not move it. The
        // last stretch may be shorter: 1000 values are converted as 512 and 488.
        result.data.resize(done + n);
        float* out = result.data.data() + done;
        convertElements(tensor.dataType, first + done * width, n, out);
        if(tensor.quantization) {
            // The zero point is taken off before scaling: a raw 130 with zero point 128 and scale
            // 0.5 becomes 1.0.
            for(std::uint64_t i = 0; i < n; ++i) out[i] = (out[i] - tensor.qpZp) * tensor.qpScale;
        }
    }
    result.shape.assign(tensor.dims.begin(), tensor.dims.end());
    return result;
}

// Applies the same checks and throws the same errors as getShapedTensorData; just the shape is
// dropped.
std::vector<float> ClassificationUtils::getFlattenedTensorData(const NNData& data, const std::string& layerName) {
    return getShapedTensorData(data, layerName).data;
}

// Pairs classes[i] with scores[i] and returns the pairs with the highest score first. The scores
// must already be probabilities, as computeClassificationScores returns them.
std::shared_ptr<Classifications> ClassificationUtils::createClassificationMessage(const std::vector<std::string>& classes,
                                                                                  const std::vector<float>& scores) {
    if(classes.empty()) throw std::runtime_error("Classes should not be empty.");
    if(scores.empty()) throw std::runtime_error("Scores should not be empty.");
    for(std::size_t i = 0; i < scores.size(); ++i) {
        if(!isProbability(scores[i])) {
            throw std::runtime_error(fmt::format("Scores must contain probabilities between 0 and 1, got {} at index {}.", scores[i], i));
        }
    }
    const double sum = std::accumulate(scores.begin(), scores.end(), 0.0);
    // The sum may miss 1 by about 0.1: 0.95 passes, 0.85 is refused.
    if(!(std::abs(sum - 1.0) <= 0.10001)) throw std::runtime_error(fmt::format("Scores should sum to 1, got {}.", sum));
    if(classes.size() != scores.size()) {
        throw std::runtime_error(
            fmt::format("Number of labels and scores mismatch. Provided {} scores and {} class names.", scores.size(), classes.size()));
    }

    std::vector<std::uint64_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Indexes are sorted instead of scores, so that the class names can follow. The sort is
    // stable, so equal scores keep their class order: 0.2, 0.6, 0.2 gives the order 1, 0, 2. NaN
    // was refused above, which the comparison needs for a consistent order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return scores[a] > scores[b]; });

    auto message = std::make_shared<Classifications>();
    message->classes.reserve(order.size());
    message->scores.reserve(order.size());
    for(const auto index : order) {
        message->classes.push_back(classes[index]);
        message->scores.push_back(scores[index]);
    }
    return message;
}

// Reduces each step to its best class, drops repeated and ignored steps as asked, and may join
// what is left into words or one text. The message keeps the order of the steps and is not sorted
// by score.
std::shared_ptr<Classifications> ClassificationUtils::createClassificationSequenceMessage(const std::vector<std::string>& classes,
                                                                                          const SequenceScores& scores,
                                                                                          const std::vector<std::int32_t>& ignoredIndexes,
                                                                                          bool removeDuplicates,
                                                                                          bool concatenateClasses) {
    std::uint64_t expected = 0;
    if(!multiplyChecked(scores.sequenceLength, scores.numClasses, expected) || expected != scores.scores.size()) {
        // computeClassificationSequenceScores already ensures this match, so a difference here is
        // reported as an internal error and not as bad model data.
        throw utility::internalError(__FILE__, __LINE__);
    }
    if(scores.numClasses != classes.size()) {
        throw std::runtime_error(fmt::format(
            "Number of classes and scores mismatch. Provided {} class names and {} scores.", classes.size(), scores.numClasses));
    }
    if(!std::all_of(scores.scores.begin(), scores.scores.end(), isProbability)) throw std::runtime_error("Scores should be in the range [0, 1].");
    const std::uint64_t numClasses = scores.numClasses;
    for(std::uint64_t row = 0; row < scores.sequenceLength; ++row) {
        const auto rowBegin = scores.scores.begin() + static_cast<std::ptrdiff_t>(row * numClasses);
        const double sum = std::accumulate(rowBegin, rowBegin + static_cast<std::ptrdiff_t>(numClasses), 0.0);
        // Tighter than the check for a single score list: a row summing to 0.995 passes, 0.98 is
        // refused. With zero classes a row sums to 0 and is refused as well, so the arg-max below
        // can read the first value of every row.
        if(!(std::abs(sum - 1.0) <= 0.01001)) throw std::runtime_error(fmt::format("Each row of scores should sum to 1, got {} at row {}.", sum, row));
    }
    for(const auto index : ignoredIndexes) {
        // The range is settled here, so that the later comparison with the step's class can cast
        // the index to unsigned.
        if(index < 0 || static_cast<std::uint64_t>(index) >= classes.size()) {
            throw std::runtime_error("Ignored indexes should be integers in the range [0, num_classes -1].");
        }
    }

    // Arg-max per step; only a strictly greater score replaces the best, so ties go to the lowest class.
    const std::uint64_t steps = scores.sequenceLength;
    std::vector<std::uint64_t> stepClass(steps, 0);
    std::vector<float> stepScore(steps, 0.0f);
    for(std::uint64_t row = 0; row < steps; ++row) {
        const float* values = scores.scores.data() + row * numClasses;
        std::uint64_t best = 0;
        for(std::uint64_t j = 1; j < numClasses; ++j) {
            if(values[j] > values[best]) best = j;
        }
        stepClass[row] = best;
        stepScore[row] = values[best];
    }

    // Steps are marked and not erased, so the duplicate test sees the full sequence. For the
    // classes a, a, blank, a with blank ignored, rows 0 and 3 remain. Removing the ignored steps
    // first would make the last a a repeat of the one before it.
    std::vector<bool> kept(steps, true);
    if(removeDuplicates) {
        // Compared with the previous step whether or not that one is kept.
        for(std::uint64_t row = 1; row < steps; ++row) {
            if(stepClass[row] == stepClass[row - 1]) kept[row] = false;
        }
    }
    for(std::uint64_t row = 0; row < steps; ++row) {
        const bool ignored = std::any_of(ignoredIndexes.begin(), ignoredIndexes.end(), [&](std::int32_t i) {
            return static_cast<std::uint64_t>(i) == stepClass[row];
        });
        if(ignored) kept[row] = false;
    }

    std::vector<std::string> names;
    std::vector<float> emittedScores;
    for(std::uint64_t row = 0; row < steps; ++row) {
        if(!kept[row]) continue;
        names.push_back(classes[stepClass[row]]);
        emittedScores.push_back(stepScore[row]);
    }

    // The choice is made for the message as a whole: "h" and "i" are merged as characters to "hi",
    // while "New" and "York" become "New York". One name of two or more characters is enough for
    // text mode. Fewer than two names are left as they are.
    if(concatenateClasses && names.size() >= 2) {
        const bool singleCharacters = std::all_of(names.begin(), names.end(), [](const std::string& n) { return characterCount(n) <= 1; });
        if(singleCharacters) {
            mergeIntoWords(names, emittedScores);
        } else {
            mergeIntoText(names, emittedScores);
        }
    }

    auto message = std::make_shared<Classifications>();
    message->classes = std::move(names);
    message->scores = std::move(emittedScores);
    return message;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
