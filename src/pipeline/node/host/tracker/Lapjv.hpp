// Dense linear assignment: a shortest augmenting path solver in three phases and a rectangular wrapper.
#pragma once

#include <cstdint>
#include <vector>

namespace zel {
namespace impl {

// Solver layer. `cost` holds n row pointers of n floats each and is never written. x[i] is the column of
// row i and y[j] the row of column j, -1 while unassigned. Every function allocates its own working
// arrays and releases them before it returns.

/// Fills x and y completely and returns the number of rows left free (always 0).
int lapjv_internal(std::uint32_t n, const float* const* cost, int* x, int* y);
/// Column reduction and reduction transfer: initialises x, y and the prices v, fills the free list and
/// returns its length.
int _ccrrt_dense(std::uint32_t n, const float* const* cost, int* freeRows, int* x, int* y, float* v);
/// One pass of augmenting row reduction; rewrites the free list from its start and returns its new length.
int _carr_dense(std::uint32_t n, const float* const* cost, std::uint32_t nFreeRows, int* freeRows, int* x, int* y, float* v);
/// Augments every remaining free row along a shortest path; returns 0.
int _ca_dense(std::uint32_t n, const float* const* cost, std::uint32_t nFreeRows, int* freeRows, int* x, int* y, float* v);
/// One shortest path search from the free row `startRow`: fills pred, updates v, returns the free column
/// that ends the path.
int find_path_dense(std::uint32_t n, const float* const* cost, int startRow, int* y, float* v, int* pred);
/// Moves the columns of least d in the to-do block into a new scan block starting at `low`; returns its end.
int _find_dense(std::uint32_t n, int low, const float* d, int* columns);
/// Scans the scan block; returns a free column that ends a path, or -1 once the block is used up (only
/// then are low and up written back).
int _scan_dense(std::uint32_t n, const float* const* cost, int* low, int* up, float* d, int* columns, int* pred, const int* y, const float* v);

/// Solves a rectangular assignment (rows of equal length, at least one row). With `extend_cost`, or a
/// `costLimit` below the largest finite float, the matrix is extended to (rows + columns) squared with
/// dummy entries that carry half the limit, so a pair costing more than the limit is never formed.
/// Fills `rowAssignment` and `columnAssignment` (-1: unassigned) and returns the total cost of the
/// assigned pairs when `returnTotal` is set, 0 otherwise.
float execLapjv(const std::vector<std::vector<float>>& cost,
                std::vector<int>& rowAssignment,
                std::vector<int>& columnAssignment,
                bool extend_cost,
                float costLimit,
                bool returnTotal);

}  // namespace impl
}  // namespace zel
