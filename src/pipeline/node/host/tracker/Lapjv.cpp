// The dense solver follows its three phases step by step: on ties its answer is the one these exact
// steps give, which other optimal solvers do not reproduce.
#include "pipeline/node/host/tracker/Lapjv.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace zel {
namespace impl {

namespace {

// Start value of the column minima, of the transfer minimum and of the second-smallest reduced cost.
constexpr float LargeValue = 1000000.0f;
constexpr float LargestFloat = std::numeric_limits<float>::max();

// The value every dummy entry of the extended matrix takes: half the limit, or, without a limit, one more
// than the largest entry (sought from -1 upwards, NaN passed over), which makes every real pair cheaper
// than leaving its row and column unassigned.
float fillValue(const std::vector<std::vector<float>>& cost, float costLimit) {
    if(costLimit < LargestFloat) return costLimit * 0.5f;
    float largest = -1.0f;
    for(const auto& row : cost) {
        for(const float value : row) {
            if(value > largest) largest = value;
        }
    }
    return largest + 1.0f;
}

}  // namespace

int _ccrrt_dense(std::uint32_t n, const float* const* cost, int* freeRows, int* x, int* y, float* v) {
    for(std::uint32_t k = 0; k < n; ++k) {
        x[k] = -1;
        v[k] = LargeValue;
        y[k] = 0;
    }
    for(std::uint32_t i = 0; i < n; ++i) {
        for(std::uint32_t j = 0; j < n; ++j) {
            if(cost[i][j] < v[j]) {
                v[j] = cost[i][j];
                y[j] = static_cast<int>(i);
            }
        }
    }
    // From the last column down, so a row that is the minimum of several columns keeps the highest.
    for(std::int64_t j = static_cast<std::int64_t>(n) - 1; j >= 0; --j) {
        const int i = y[j];
        if(x[i] < 0) {
            x[i] = static_cast<int>(j);
        } else {
            y[j] = -1;
        }
    }
    int nFree = 0;
    for(std::uint32_t i = 0; i < n; ++i) {
        if(x[i] < 0) {
            freeRows[nFree++] = static_cast<int>(i);
            continue;
        }
        const auto j = static_cast<std::uint32_t>(x[i]);
        float least = LargeValue;
        for(std::uint32_t j2 = 0; j2 < n; ++j2) {
            if(j2 == j) continue;
            const float reduced = cost[i][j2] - v[j2];
            if(reduced < least) least = reduced;
        }
        v[j] -= least;
    }
    return nFree;
}

int _carr_dense(std::uint32_t n, const float* const* cost, std::uint32_t nFreeRows, int* freeRows, int* x, int* y, float* v) {
    std::uint32_t current = 0;
    std::uint32_t steps = 0;
    int newFree = 0;
    while(current < nFreeRows) {
        ++steps;
        const int i = freeRows[current];
        ++current;

        // Smallest and second-smallest reduced cost of the row; a tie stays with the lower column.
        int j1 = 0;
        float u1 = cost[i][0] - v[0];
        int j2 = -1;
        float u2 = LargeValue;
        for(std::uint32_t j = 1; j < n; ++j) {
            const float h = cost[i][j] - v[j];
            if(h < u2) {
                if(h >= u1) {
                    u2 = h;
                    j2 = static_cast<int>(j);
                } else {
                    u2 = u1;
                    u1 = h;
                    j2 = j1;
                    j1 = static_cast<int>(j);
                }
            }
        }

        int i0 = y[j1];
        const float newPrice = v[j1] - (u2 - u1);
        const bool lowers = newPrice < v[j1];
        if(steps < current * n) {
            if(lowers) {
                v[j1] = newPrice;
            } else if(i0 >= 0 && j2 >= 0) {
                j1 = j2;
                i0 = y[j2];
            }
            if(i0 >= 0) {
                if(lowers) {
                    // The displaced row is handled next.
                    --current;
                    freeRows[current] = i0;
                } else {
                    freeRows[newFree++] = i0;
                }
            }
        } else if(i0 >= 0) {
            freeRows[newFree++] = i0;
        }
        x[i] = j1;
        y[j1] = i;
    }
    return newFree;
}

int _find_dense(std::uint32_t n, int low, const float* d, int* columns) {
    int up = low + 1;
    float least = d[columns[low]];
    for(auto k = static_cast<std::uint32_t>(low + 1); k < n; ++k) {
        const int column = columns[k];
        if(d[column] <= least) {
            if(d[column] < least) {
                up = low;
                least = d[column];
            }
            columns[k] = columns[up];
            columns[up] = column;
            ++up;
        }
    }
    return up;
}

int _scan_dense(std::uint32_t n, const float* const* cost, int* low, int* up, float* d, int* columns, int* pred, const int* y, const float* v) {
    int lo = *low;
    int hi = *up;
    while(lo != hi) {
        int column = columns[lo];
        ++lo;
        const int i = y[column];
        const float least = d[column];
        const float h = cost[i][column] - v[column] - least;
        for(auto k = static_cast<std::uint32_t>(hi); k < n; ++k) {
            column = columns[k];
            const float reduced = cost[i][column] - v[column] - h;
            if(reduced < d[column]) {
                d[column] = reduced;
                pred[column] = i;
                // Exact equality on floats: the column joins the scan block at the current minimum.
                if(reduced == least) {
                    if(y[column] < 0) return column;
                    columns[k] = columns[hi];
                    columns[hi] = column;
                    ++hi;
                }
            }
        }
    }
    *low = lo;
    *up = hi;
    return -1;
}

int find_path_dense(std::uint32_t n, const float* const* cost, int startRow, int* y, float* v, int* pred) {
    std::vector<int> columns(n);
    std::vector<float> d(n);
    for(std::uint32_t k = 0; k < n; ++k) {
        columns[k] = static_cast<int>(k);
        pred[k] = startRow;
        d[k] = cost[startRow][k] - v[k];
    }
    int low = 0;
    int up = 0;
    int ready = 0;
    int final = -1;
    while(final == -1) {
        if(low == up) {
            ready = low;
            up = _find_dense(n, low, d.data(), columns.data());
            // No early stop: the last free column of the new scan block ends the path.
            for(int k = low; k < up; ++k) {
                if(y[columns[k]] < 0) final = columns[k];
            }
        }
        if(final == -1) final = _scan_dense(n, cost, &low, &up, d.data(), columns.data(), pred, y, v);
    }
    // A scan that returned early did not write low back; the minimum is read at the old position.
    const float least = d[columns[low]];
    for(int k = 0; k < ready; ++k) {
        const int column = columns[k];
        v[column] += d[column] - least;
    }
    return final;
}

int _ca_dense(std::uint32_t n, const float* const* cost, std::uint32_t nFreeRows, int* freeRows, int* x, int* y, float* v) {
    std::vector<int> pred(n);
    for(std::uint32_t k = 0; k < nFreeRows; ++k) {
        const int start = freeRows[k];
        int j = find_path_dense(n, cost, start, y, v, pred.data());
        int i = -1;
        while(i != start) {
            i = pred[j];
            y[j] = i;
            std::swap(j, x[i]);
        }
    }
    return 0;
}

int lapjv_internal(std::uint32_t n, const float* const* cost, int* x, int* y) {
    std::vector<int> freeRows(n);
    std::vector<float> v(n);
    int nFree = _ccrrt_dense(n, cost, freeRows.data(), x, y, v.data());
    // At most two passes of augmenting row reduction.
    for(int pass = 0; pass < 2 && nFree > 0; ++pass) {
        nFree = _carr_dense(n, cost, static_cast<std::uint32_t>(nFree), freeRows.data(), x, y, v.data());
    }
    if(nFree > 0) nFree = _ca_dense(n, cost, static_cast<std::uint32_t>(nFree), freeRows.data(), x, y, v.data());
    return nFree;
}

float execLapjv(const std::vector<std::vector<float>>& cost,
                std::vector<int>& rowAssignment,
                std::vector<int>& columnAssignment,
                bool extend_cost,
                float costLimit,
                bool returnTotal) {
    const std::size_t nRows = cost.size();
    const std::size_t nCols = cost.empty() ? 0 : cost.front().size();
    rowAssignment.resize(nRows);
    columnAssignment.resize(nCols);
    if(nRows != nCols && !extend_cost) throw std::runtime_error("The `extend_cost` variable should set True");

    std::vector<std::vector<float>> square;
    if(extend_cost || costLimit < LargestFloat) {
        const std::size_t n = nRows + nCols;
        square.assign(n, std::vector<float>(n, fillValue(cost, costLimit)));
        for(std::size_t i = nRows; i < n; ++i) {
            for(std::size_t j = nCols; j < n; ++j) square[i][j] = 0.0f;
        }
        for(std::size_t i = 0; i < nRows; ++i) {
            for(std::size_t j = 0; j < nCols; ++j) square[i][j] = cost[i][j];
        }
    } else {
        square = cost;
    }

    const auto n = static_cast<std::uint32_t>(square.size());
    std::vector<const float*> rows(n);
    for(std::uint32_t i = 0; i < n; ++i) rows[i] = square[i].data();
    std::vector<int> x(n), y(n);
    if(lapjv_internal(n, rows.data(), x.data(), y.data()) != 0) throw std::runtime_error("The result of lapjv_internal() is invalid.");

    // A real row paired with a dummy column, or a real column with a dummy row, is unassigned.
    for(std::size_t i = 0; i < nRows; ++i) rowAssignment[i] = static_cast<std::size_t>(x[i]) >= nCols ? -1 : x[i];
    for(std::size_t j = 0; j < nCols; ++j) columnAssignment[j] = static_cast<std::size_t>(y[j]) >= nRows ? -1 : y[j];

    if(!returnTotal) return 0.0f;
    float total = 0.0f;
    for(std::size_t i = 0; i < nRows; ++i) {
        if(rowAssignment[i] != -1) total += cost[i][static_cast<std::size_t>(rowAssignment[i])];
    }
    return total;
}

}  // namespace impl
}  // namespace zel
