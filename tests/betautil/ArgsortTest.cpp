// Index sorts against numpy's argsort (python3-numpy), which also puts NaN last.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

#include "betautil/NumpyOracle.hpp"
#include "zelvio/beta/utilities/MLSDUtils.hpp"

using zel::beta::utilities::MLSDUtils;

namespace {

// Extraction skips any whitespace, newlines included, so the two lines the script prints end up in
// one list, ascending order first and descending order after it. The loop ends at the first text
// that is no integer or at the end of the input.
std::vector<std::int64_t> parseIndexes(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::int64_t> indexes;
    std::int64_t value = 0;
    while(in >> value) indexes.push_back(value);
    return indexes;
}

TEST(Argsort, MatchesNumpyWithDistinctValuesAndNaN) {
    // Distinct numbers (equal ones have no fixed order) and a few NaNs, which all go last.
    std::vector<float> values(3000);
    std::iota(values.begin(), values.end(), -1500.0f);
    // The values are the whole numbers -1500 to 1499, all exact in float, so no two are equal. The
    // constant seed keeps the input the same from run to run.
    std::shuffle(values.begin(), values.end(), std::mt19937(5));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Set after the shuffle so that the positions are known; 2999 is the last element.
    for(const std::size_t i : {7u, 100u, 2999u}) values[i] = nan;
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    // Descending order is asked for as the argsort of -x. Negating a NaN leaves a NaN, so these go
    // last in both printed lines.
    const auto expected = parseIndexes(zel::test::runPython(
        "import sys, numpy as np\n"
        "x = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.float32)\n"
        "print(' '.join(map(str, np.argsort(x, kind='stable'))))\n"
        "print(' '.join(map(str, np.argsort(-x, kind='stable'))))\n",
        bytes));
    // This must stop the test on a mismatch: the iterators below reach up to values.size() +
    // numbers into the parsed list.
    ASSERT_EQ(expected.size(), 2 * values.size());
    const auto ascending = MLSDUtils::argsortAscending(values);
    const auto descending = MLSDUtils::argsortDescending(values);
    // The NaN tail may come in any order; everything before it is fixed.
    const std::size_t numbers = values.size() - 3;
    EXPECT_EQ(std::vector<std::int64_t>(ascending.begin(), ascending.begin() + numbers), std::vector<std::int64_t>(expected.begin(), expected.begin() + numbers));
    EXPECT_EQ(std::vector<std::int64_t>(descending.begin(), descending.begin() + numbers),
              std::vector<std::int64_t>(expected.begin() + values.size(), expected.begin() + values.size() + numbers));
    // Only membership is tested for the last three places: each index there must point at a NaN,
    // whichever of the three it is.
    for(std::size_t i = numbers; i < values.size(); ++i) {
        EXPECT_TRUE(std::isnan(values[static_cast<std::size_t>(ascending[i])]));
        EXPECT_TRUE(std::isnan(values[static_cast<std::size_t>(descending[i])]));
    }
    EXPECT_TRUE(MLSDUtils::argsortAscending({}).empty());
}

}  // namespace
