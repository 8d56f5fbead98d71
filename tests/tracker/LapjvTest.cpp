// The dense assignment against scipy.optimize.linear_sum_assignment (Debian's python3-scipy) on the same
// extended matrices, against brute force over all permutations for n <= 8, and the exact assignments of
// the hand-worked cases.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pipeline/node/host/tracker/Lapjv.hpp"
#include "support/Oracle.hpp"

using zel::impl::execLapjv;
using Matrix = std::vector<std::vector<float>>;

namespace {

// The largest float stands for no limit. The helpers test `limit < NoLimit`, so a smaller value
// counts as a real limit and selects the other fill.
constexpr float NoLimit = std::numeric_limits<float>::max();

// `rows[i]` is the column given to row i and `columns[j]` the row given to column j; -1 marks one
// left alone.
struct Solution {
    std::vector<int> rows;
    std::vector<int> columns;
    float total;
};

// The last argument asks for the total, without which the call returns 0. The two vectors go in
// empty and are sized by the call.
Solution solve(const Matrix& cost, bool extend, float limit) {
    Solution s;
    s.total = execLapjv(cost, s.rows, s.columns, extend, limit, true);
    return s;
}

// With `integerTies` the costs are multiples of 0.25 from -0.75 to 0.75. Floats hold these
// exactly, so equal costs and equal sums are true ties and not near misses.
Matrix randomMatrix(std::mt19937& rng, std::size_t rows, std::size_t cols, bool integerTies) {
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    std::uniform_int_distribution<int> small(-3, 3);
    Matrix m(rows, std::vector<float>(cols));
    for(auto& row : m) {
        for(float& v : row) v = integerTies ? static_cast<float>(small(rng)) * 0.25f : real(rng);
    }
    return m;
}

// Rows and columns name each other, and no pair costs more than the limit.
void expectConsistent(const Matrix& cost, const Solution& s, float limit) {
    for(std::size_t i = 0; i < s.rows.size(); ++i) {
        if(s.rows[i] < 0) continue;
        // The bound is asserted before the column serves as an index. A failure here returns from
        // this helper alone, and the calling test runs on.
        ASSERT_LT(static_cast<std::size_t>(s.rows[i]), s.columns.size());
        EXPECT_EQ(s.columns[static_cast<std::size_t>(s.rows[i])], static_cast<int>(i));
        if(limit < NoLimit) {
            EXPECT_LE(cost[i][static_cast<std::size_t>(s.rows[i])], limit);
        }
    }
    // The loop above starts from the rows, so it would miss a column that names a row which is
    // alone or paired elsewhere. This pass starts from the columns.
    for(std::size_t j = 0; j < s.columns.size(); ++j) {
        if(s.columns[j] >= 0) {
            EXPECT_EQ(s.rows[static_cast<std::size_t>(s.columns[j])], static_cast<int>(j));
        }
    }
}

// The cost of the solution in the extended matrix: real pairs, plus the fill for every row and column
// left alone.
double extendedTotal(const Matrix& cost, const Solution& s, float limit) {
    float fill;
    if(limit < NoLimit) {
        // A lone row and a lone column cost the limit together. With limit 0.01, a pair costing
        // 0.5 loses against 0.005 + 0.005, while one costing -0.5 wins.
        fill = limit * 0.5f;
    } else {
        float largest = -1.0f;
        for(const auto& row : cost) largest = std::max(largest, *std::max_element(row.begin(), row.end()));
        // A fill above the largest cost makes leaving a pair apart dearer than forming it. For
        // {{1, 2, 3}, {2, 4, 6}} the fill is 7: two pairs cost 4 + 7 for the spare column, and
        // dropping a pair adds 14.
        fill = largest + 1.0f;
    }
    double total = 0.0;
    for(std::size_t i = 0; i < s.rows.size(); ++i) total += s.rows[i] < 0 ? fill : cost[i][static_cast<std::size_t>(s.rows[i])];
    // Paired columns add nothing, since their cost was counted with their row.
    for(const int row : s.columns) total += row < 0 ? fill : 0.0;
    return total;
}

// The quotes keep a path with spaces in one piece as a single argument.
std::string runPython(const std::string& script, const std::string& argument) {
    return zel::test::checkedOutput("/usr/bin/python3 '" + script + "' '" + argument + "'");
}

}  // namespace

TEST(Lapjv, TotalsMatchScipyOnExtendedRandomMatrices) {
    struct Problem {
        Matrix cost;
        float limit;
    };
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<std::size_t> side(1, 14);
    std::vector<Problem> problems;
    // The limit alternates with k % 2 and the ties come with k % 3, so six problems in a row cover
    // both kinds of matrix with and without a limit.
    for(int k = 0; k < 240; ++k) {
        // With the tracker's limit and without one; a third with many exact ties.
        const float limit = k % 2 == 0 ? 0.01f : NoLimit;
        problems.push_back({randomMatrix(rng, side(rng), side(rng), k % 3 == 0), limit});
    }
    // The process id keeps test runs going on at the same time from writing to one file.
    const auto input = std::filesystem::temp_directory_path() / ("lapjv_oracle_" + std::to_string(::getpid()) + ".txt");
    {
        // The stream lives in its own block, so the file is flushed and closed before the script
        // opens it.
        std::ofstream file(input);
        // Nine significant digits give a float back exactly, so the oracle solves the same costs.
        file.precision(9);
        for(const auto& p : problems) {
            file << p.cost.size() << ' ' << p.cost.front().size() << ' ' << (p.limit < NoLimit ? std::to_string(p.limit) : std::string("inf"));
            for(const auto& row : p.cost) {
                for(const float v : row) file << ' ' << v;
            }
            file << '\n';
        }
    }
    std::istringstream totals(runPython(std::string(ZELVIO_SOURCE_DIR) + "/tests/tracker/lsa_oracle.py", input.string()));
    std::filesystem::remove(input);

    for(std::size_t k = 0; k < problems.size(); ++k) {
        double expected = 0.0;
        ASSERT_TRUE(totals >> expected) << "no oracle total for problem " << k;
        const auto& p = problems[k];
        const Solution s = solve(p.cost, true, p.limit);
        SCOPED_TRACE("problem " + std::to_string(k) + ": " + std::to_string(p.cost.size()) + "x" + std::to_string(p.cost.front().size()));
        expectConsistent(p.cost, s, p.limit);
        // Totals are compared and not assignments, because with ties several assignments are
        // optimal. The tolerance grows with the total: an expected -9 allows 0.001.
        EXPECT_NEAR(extendedTotal(p.cost, s, p.limit), expected, 1e-4 * (1.0 + std::abs(expected)));
    }
}

TEST(Lapjv, SquareSolverMatchesBruteForceUpToEight) {
    std::mt19937 rng(7);
    for(std::uint32_t n = 1; n <= 8; ++n) {
        // Brute force visits 8! = 40320 orders for n = 8 against 5040 for n = 7, hence fewer
        // matrices at the largest size.
        for(int k = 0; k < (n < 8 ? 12 : 4); ++k) {
            const Matrix cost = randomMatrix(rng, n, n, k % 2 == 1);
            std::vector<const float*> rows;
            // These pointers borrow the rows of `cost`, which must stay alive and unresized
            // through the call.
            for(const auto& row : cost) rows.push_back(row.data());
            std::vector<int> x(n), y(n);
            ASSERT_EQ(zel::impl::lapjv_internal(n, rows.data(), x.data(), y.data()), 0);

            double ours = 0.0;
            std::vector<bool> used(n, false);
            for(std::uint32_t i = 0; i < n; ++i) {
                ASSERT_GE(x[i], 0);
                // Column indexes must differ between rows; otherwise a total below the true
                // optimum could come from using one cheap column twice.
                ASSERT_FALSE(used[static_cast<std::size_t>(x[i])]) << "column given twice";
                used[static_cast<std::size_t>(x[i])] = true;
                EXPECT_EQ(y[static_cast<std::size_t>(x[i])], static_cast<int>(i));
                ours += cost[i][static_cast<std::size_t>(x[i])];
            }

            std::vector<std::size_t> permutation(n);
            // `next_permutation` reaches all orders only when it starts from the ascending one;
            // the do-while counts that first order too.
            std::iota(permutation.begin(), permutation.end(), 0);
            double best = std::numeric_limits<double>::infinity();
            do {
                double total = 0.0;
                for(std::uint32_t i = 0; i < n; ++i) total += cost[i][permutation[i]];
                best = std::min(best, total);
            } while(std::next_permutation(permutation.begin(), permutation.end()));
            EXPECT_NEAR(ours, best, 1e-5) << "n " << n << " matrix " << k;
        }
    }
}

TEST(Lapjv, HandWorkedCasesGiveTheseExactAssignments) {
    struct Case {
        const char* reason;
        Matrix cost;
        bool extend;
        float limit;
        std::vector<int> rows;
        std::vector<int> columns;
        float total;
    };
    // The totals hold real pairs alone, without fill: the first case gives 0. In the 3x3 case 1 +
    // 2 + 2 = 5 beats the diagonal's 4 + 0 + 2 = 6. The all-zero cases pin the solver's choice
    // among equal optima, so a change in its scan order shows here.
    const std::vector<Case> cases = {
        {"a pair costing more than the limit stays apart", {{0.5f}}, true, 0.01f, {-1}, {-1}, 0.0f},
        {"a negative single pair is formed", {{-0.5f}}, true, 0.01f, {0}, {0}, -0.5f},
        {"a pair costing exactly the limit is formed", {{0.01f, 0.02f}}, true, 0.01f, {0}, {0, -1}, 0.01f},
        {"all-zero 2x2 extended: the phases give the anti-diagonal", {{0, 0}, {0, 0}}, true, 0.01f, {1, 0}, {1, 0}, 0.0f},
        {"all-zero 2x2 plain: the anti-diagonal too", {{0, 0}, {0, 0}}, false, NoLimit, {1, 0}, {1, 0}, 0.0f},
        {"3x3 without extension or limit", {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, false, NoLimit, {1, 0, 2}, {1, 0, 2}, 5.0f},
        {"2x3 without a limit forms as many pairs as it can", {{1, 2, 3}, {2, 4, 6}}, true, NoLimit, {1, 0}, {1, 0, -1}, 4.0f},
        {"negated scores: both diagonal pairs", {{-0.9f, -0.1f}, {-0.8f, -0.7f}}, true, 0.01f, {0, 1}, {0, 1}, -0.9f + -0.7f},
        {"square without extension but with a limit is extended all the same", {{0.5f, -0.5f}, {0.5f, 0.5f}}, false, 0.01f, {1, -1}, {-1, 0}, -0.5f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Solution s = solve(c.cost, c.extend, c.limit);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_EQ(s.columns, c.columns);
        EXPECT_FLOAT_EQ(s.total, c.total);
    }
}

TEST(Lapjv, RectangularWithoutExtensionFailsAfterResizing) {
    // A limit makes a square matrix extended even when `extend` is false, as the last hand-worked
    // case shows. A rectangular one is refused with a limit as well as without.
    for(const float limit : {0.01f, NoLimit}) {
        std::vector<int> rows, columns;
        try {
            execLapjv({{1, 2, 3}, {4, 5, 6}}, rows, columns, false, limit, true);
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The `extend_cost` variable should set True");
        }
        // The sizes are checked after the throw: both vectors have been resized to 2 and 3 by
        // then.
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(columns.size(), 3u);
    }
}

TEST(Lapjv, TotalIsOnlyReportedWhenAsked) {
    std::vector<int> rows, columns;
    // The pair costs -0.5, yet 0 is returned; the assignment itself is filled in all the same.
    EXPECT_EQ(execLapjv({{-0.5f}}, rows, columns, true, 0.01f, false), 0.0f);
    EXPECT_EQ(rows, std::vector<int>{0});
}
