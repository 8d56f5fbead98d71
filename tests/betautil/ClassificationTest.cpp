// Softmax against numpy (python3-numpy, float32 exponentials over a float64 sum), the ranking of the
// single-label builder and the steps, filters and merges of the sequence builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "betautil/NumpyOracle.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"

using zel::beta::utilities::ClassificationUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Strings = std::vector<std::string>;

namespace {

// Copies the floats bit for bit in the machine's byte order, which is how np.frombuffer with
// float32 reads them back.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Turns bit patterns back into floats. The script prints its results as hexadecimal words, so no
// decimal rounding comes between numpy's values and the comparison.
std::vector<float> floatsOf(const std::vector<std::uint32_t>& words) {
    std::vector<float> values(words.size());
    std::memcpy(values.data(), words.data(), words.size() * sizeof(float));
    return values;
}

TEST(Softmax, MatchesNumpy) {
    std::mt19937 random(7);
    std::normal_distribution<float> logits(0.0f, 8.0f);
    // The sizes run from a single value, whose softmax is 1, to 20000, where rounding in the sum
    // has the most terms to build up over.
    for(const std::size_t count : {1u, 2u, 10u, 1000u, 20000u}) {
        std::vector<float> values(count);
        for(auto& v : values) v = logits(random);
        const auto result = ClassificationUtils::softmax(values);
        // The script follows the same steps in the same precisions: exponentials in float32, their
        // sum and the division in float64, and the quotient narrowed to float32 at the end.
        const auto expected = floatsOf(zel::test::parseHexWords(zel::test::runPython(
            "import sys, numpy as np\n"
            "x = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.float32)\n"
            "e = np.exp(x - x.max())\n"
            "y = (e.astype(np.float64) / e.astype(np.float64).sum()).astype(np.float32)\n"
            "print(' '.join('%08x' % w for w in y.view(np.uint32)))\n",
            bytesOf(values))));
        // Stops before the loop, which indexes both lists up to count.
        ASSERT_EQ(result.size(), expected.size()) << count;
        // numpy sums pairwise, the library in order: the sums differ in the last bits at most.
        for(std::size_t i = 0; i < count; ++i) EXPECT_NEAR(result[i], expected[i], 1e-6f * expected[i] + 1e-30f) << count << " at " << i;
    }
}

TEST(Softmax, SubtractsTheMaximumFirst) {
    // exp(1000) overflows a float to infinity, and infinity over infinity is NaN. With the maximum
    // taken off first both exponents are 0, so each share is 1 / (1 + 1) = 0.5.
    EXPECT_EQ(ClassificationUtils::softmax({1000.0f, 1000.0f}), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_TRUE(ClassificationUtils::softmax({}).empty());
    // With the flag set to true the values come back as they are: no softmax is applied, and 3.0
    // is not refused at this stage although it is no probability.
    EXPECT_EQ(ClassificationUtils::computeClassificationScores({0.2f, 3.0f}, true), (std::vector<float>{0.2f, 3.0f}));
}

TEST(SingleLabel, RanksStablyByScore) {
    // b scores highest and moves to the front. a and c tie at 0.3 and must keep their input order,
    // which an unstable sort would not promise.
    const auto message = ClassificationUtils::createClassificationMessage({"a", "b", "c"}, {0.3f, 0.4f, 0.3f});
    EXPECT_EQ(message->classes, (Strings{"b", "a", "c"}));
    EXPECT_EQ(message->scores, (std::vector<float>{0.4f, 0.3f, 0.3f}));
    // A sum of 0.9 lies within the tolerance.
    EXPECT_EQ(ClassificationUtils::createClassificationMessage({"x", "y"}, {0.5f, 0.4f})->classes, (Strings{"x", "y"}));
}

// Several rows break more than one rule, and the expected message shows which check runs first. An
// empty list is also a count mismatch but is reported as empty, and {0.5, 1.5} sums to 2 but is
// reported for its range. The NaN row needs a range check that fails for NaN, for which every
// ordered comparison is false.
TEST(SingleLabel, ChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* reason;
        Strings classes;
        std::vector<float> scores;
        const char* message;
    } cases[] = {
        {"no classes", {}, {1.0f}, "Classes should not be empty."},
        {"no scores", {"a"}, {}, "Scores should not be empty."},
        {"above one", {"a", "b"}, {0.5f, 1.5f}, "Scores must contain probabilities between 0 and 1, got 1.5 at index 1."},
        {"NaN is not a probability", {"a"}, {nan}, "Scores must contain probabilities between 0 and 1, got nan at index 0."},
        {"sum too far from one", {"a", "b"}, {0.5f, 0.25f}, "Scores should sum to 1, got 0.75."},
        {"count mismatch comes last", {"a"}, {0.5f, 0.5f}, "Number of labels and scores mismatch. Provided 2 scores and 1 class names."},
    };
    for(const auto& c : cases) {
        // The whole text is compared, so the way numbers are printed (1.5, nan, 0.75) is fixed by
        // the test as well.
        EXPECT_THAT([&] { ClassificationUtils::createClassificationMessage(c.classes, c.scores); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)))
            << c.reason;
    }
}

ClassificationUtils::ShapedTensorData tensor(std::vector<float> data, std::vector<std::uint64_t> shape) {
    return {std::move(data), std::move(shape)};
}

TEST(SequenceScores, ShapesAreReducedToRows) {
    // Both outer axes of (1, 3, 1) have length 1, so the shape could be read two ways. The leading
    // axis is the one dropped: the result is three steps of one class, not one step of three
    // classes.
    auto scores = ClassificationUtils::computeClassificationSequenceScores(tensor({0.1f, 0.2f, 0.7f}, {1, 3, 1}), true);
    EXPECT_EQ(scores.sequenceLength, 3u);
    EXPECT_EQ(scores.numClasses, 1u);
    // Here only the last axis has length 1, so it is the one dropped, leaving three steps of two
    // classes.
    scores = ClassificationUtils::computeClassificationSequenceScores(tensor({1, 2, 3, 4, 5, 6}, {3, 2, 1}), true);
    EXPECT_EQ(scores.sequenceLength, 3u);
    EXPECT_EQ(scores.numClasses, 2u);
    // The softmax runs over each row by itself. {0, 0} and {1000, 1000} both give halves; one
    // softmax over all four values would give 0, 0, 0.5, 0.5.
    scores = ClassificationUtils::computeClassificationSequenceScores(tensor({0.0f, 0.0f, 1000.0f, 1000.0f}, {2, 2}), false);
    EXPECT_EQ(scores.scores, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
}

// The value count must match the shape before any row is read. In the last row 2^33 x 2^33 is
// 2^66, which wraps to 0 in 64 bits, so the expected message names the shape and not a product.
TEST(SequenceScores, BadShapesAndShortListsAreRefused) {
    struct Case {
        const char* reason;
        std::vector<float> data;
        std::vector<std::uint64_t> shape;
        const char* message;
    } cases[] = {
        {"3D without a unit axis",
         std::vector<float>(8, 0.0f),
         {2, 2, 2},
         "Scores should be a 3D array of shape (1, sequence_length, n_classes) or (sequence_length, n_classes, 1)."},
        {"4D", std::vector<float>(24, 0.0f), {1, 2, 3, 4}, "Scores should be a 3D or 2D array, got shape (1, 2, 3, 4)."},
        {"1D", std::vector<float>(3, 0.0f), {3}, "Scores should be a 3D or 2D array, got shape (3)."},
        {"a short list would make the softmax read past its end",
         std::vector<float>(5, 0.0f),
         {2, 3},
         "Scores hold 5 values, but the shape (2, 3) needs one per step and class."},
        {"a shape whose product overflows",
         std::vector<float>(4, 0.0f),
         {std::uint64_t{1} << 33, std::uint64_t{1} << 33},
         "Scores hold 4 values, but the shape (8589934592, 8589934592) needs one per step and class."},
    };
    for(const auto& c : cases) {
        EXPECT_THAT([&] { ClassificationUtils::computeClassificationSequenceScores(tensor(c.data, c.shape), false); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)))
            << c.reason;
    }
}

// One-hot rows: step i emits class picks[i] with the given score (the rest of the row shares 1 - score).
ClassificationUtils::SequenceScores oneHot(const std::vector<std::size_t>& picks, std::size_t classes, const std::vector<float>& top = {}) {
    ClassificationUtils::SequenceScores scores;
    scores.sequenceLength = picks.size();
    scores.numClasses = classes;
    for(std::size_t i = 0; i < picks.size(); ++i) {
        // Without a list of top scores the picked class gets 1 and the others get 0.
        const float best = top.empty() ? 1.0f : top[i];
        for(std::size_t j = 0; j < classes; ++j) {
            // The remainder is shared evenly so that the row sums to 1 up to rounding and passes
            // the row sum check. With six classes a top score of 0.9 leaves 0.02 for each other
            // class, and 0.4 leaves 0.12, so the pick is still the largest of its row.
            scores.scores.push_back(j == picks[i] ? best : (1.0f - best) / static_cast<float>(classes - 1));
        }
    }
    return scores;
}

TEST(SequenceMessage, DuplicatesAndIgnoredClasses) {
    // a, a, b, a with b ignored and repeats removed: the second a goes (repeat), b goes (ignored),
    // the last a stays since it is compared with b.
    const auto message = ClassificationUtils::createClassificationSequenceMessage({"a", "b"}, oneHot({0, 0, 1, 0}, 2), {1}, true, false);
    EXPECT_EQ(message->classes, (Strings{"a", "a"}));
    // The same steps with nothing ignored and repeats kept: one entry per step, in step order.
    const auto all = ClassificationUtils::createClassificationSequenceMessage({"a", "b"}, oneHot({0, 0, 1, 0}, 2), {}, false, false);
    EXPECT_EQ(all->classes, (Strings{"a", "a", "b", "a"}));
}

TEST(SequenceMessage, TiesGoToTheLowestClass) {
    ClassificationUtils::SequenceScores scores;
    scores.sequenceLength = 1;
    scores.numClasses = 3;
    // These values are exact in binary, so the tie between classes 1 and 2 is a true one and the
    // row sums to exactly 1.
    scores.scores = {0.25f, 0.375f, 0.375f};
    EXPECT_EQ(ClassificationUtils::createClassificationSequenceMessage({"a", "b", "c"}, scores, {}, false, false)->classes, (Strings{"b"}));
}

TEST(SequenceMessage, CharactersMergeIntoWords) {
    const Strings classes{"h", "i", " ", "y", "o", "u"};
    const std::vector<float> top{0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
    // Every class name is one character, so the emitted names are joined without a separator and
    // the space ends a word: h, i, space, y, o, u becomes "hi" and "you".
    const auto message = ClassificationUtils::createClassificationSequenceMessage(classes, oneHot({0, 1, 2, 3, 4, 5}, 6, top), {}, false, true);
    EXPECT_EQ(message->classes, (Strings{"hi", "you"}));
    ASSERT_EQ(message->scores.size(), 2u);
    // A word's score is the mean over its own characters, here (0.9 + 0.8) / 2 = 0.85. The 0.7 of
    // the space counts towards neither word.
    EXPECT_FLOAT_EQ(message->scores[0], static_cast<float>((double{0.9f} + double{0.8f}) / 2));
    EXPECT_FLOAT_EQ(message->scores[1], static_cast<float>((double{0.6f} + double{0.5f} + double{0.4f}) / 3));
}

TEST(SequenceMessage, MultiByteCharactersCountOnce) {
    // "é" is two bytes but one character: still character mode, one word of two characters.
    const Strings classes{"\xc3\xa9", "t"};
    // If length were counted in bytes, the first name would pass for a longer one and the result
    // would be joined with a space, as in the "ab c" case of the next test.
    const auto message = ClassificationUtils::createClassificationSequenceMessage(classes, oneHot({0, 1}, 2), {}, false, true);
    EXPECT_EQ(message->classes, (Strings{"\xc3\xa9t"}));
}

TEST(SequenceMessage, LongerNamesJoinIntoOneText) {
    // "ab" has more than one character, so the emitted names are joined with spaces into a single
    // entry instead of being run together as characters. Class d is never picked and leaves no
    // trace.
    const auto message = ClassificationUtils::createClassificationSequenceMessage({"ab", "c", "d"}, oneHot({0, 1}, 3, {0.75f, 0.5f}), {}, false, true);
    EXPECT_EQ(message->classes, (Strings{"ab c"}));
    // (0.75 + 0.5) / 2 = 0.625. All three are exact in binary, so an exact comparison works.
    EXPECT_EQ(message->scores, (std::vector<float>{0.625f}));
    // A single emitted entry is never merged.
    EXPECT_EQ(ClassificationUtils::createClassificationSequenceMessage({"ab", "c"}, oneHot({0}, 2), {}, false, true)->classes, (Strings{"ab"}));
    // Whitespace only gives nothing.
    EXPECT_TRUE(ClassificationUtils::createClassificationSequenceMessage({" ", "\t"}, oneHot({0, 1}, 2), {}, false, true)->classes.empty());
}

TEST(SequenceMessage, ChecksInOrder) {
    auto shortScores = oneHot({0}, 2);
    // Leaves one value for a shape of one step and two classes.
    shortScores.scores.pop_back();
    auto badRow = oneHot({0}, 2);
    // Both values lie in [0, 1], so the range check lets the row through and the sum check must
    // refuse it. The sequence builder is stricter than the single-label one, which accepts a sum
    // of 0.9.
    badRow.scores = {0.985f, 0.0f};
    auto outOfRange = oneHot({0}, 2);
    // 1.5 - 0.5 is exactly 1, so the sum check would accept this row and only the range check can
    // refuse it.
    outOfRange.scores = {1.5f, -0.5f};
    struct Case {
        const char* reason;
        Strings classes;
        ClassificationUtils::SequenceScores scores;
        std::vector<std::int32_t> ignored;
        const char* prefix;
    } cases[] = {
        {"value count against the shape is an internal check", {"a", "b"}, shortScores, {}, "Internal error occurred. Please report."},
        {"class count", {"a"}, oneHot({0}, 2), {}, "Number of classes and scores mismatch. Provided 1 class names and 2 scores."},
        {"range", {"a", "b"}, outOfRange, {}, "Scores should be in the range [0, 1]."},
        {"row sum of 0.985 is too far", {"a", "b"}, badRow, {}, "Each row of scores should sum to 1, got 0.98"},
        {"ignored index out of range", {"a", "b"}, oneHot({0}, 2), {2}, "Ignored indexes should be integers in the range [0, num_classes -1]."},
        {"negative ignored index", {"a", "b"}, oneHot({0}, 2), {-1}, "Ignored indexes should be integers in the range [0, num_classes -1]."},
    };
    for(const auto& c : cases) {
        // Only the start of the message is compared, which leaves out the row number and the last
        // digits of a sum such as 0.985 that has no exact float value.
        EXPECT_THAT([&] { ClassificationUtils::createClassificationSequenceMessage(c.classes, c.scores, c.ignored, false, false); },
                    ThrowsMessage<std::runtime_error>(::testing::StartsWith(c.prefix)))
            << c.reason;
    }
    // Two steps of zero classes hold zero values and need zero names, so the count checks pass.
    // Each row is then an empty sum of 0, and row 0 is refused.
    ClassificationUtils::SequenceScores noClasses;
    noClasses.sequenceLength = 2;
    EXPECT_THAT([&] { ClassificationUtils::createClassificationSequenceMessage({}, noClasses, {}, false, false); },
                ThrowsMessage<std::runtime_error>(StrEq("Each row of scores should sum to 1, got 0 at row 0.")));
    // With no steps there is no row to check, and the result is an empty message, even when
    // merging is asked for.
    EXPECT_TRUE(ClassificationUtils::createClassificationSequenceMessage({"a"}, ClassificationUtils::SequenceScores{{}, 0, 1}, {}, false, true)->classes.empty());
}

}  // namespace
