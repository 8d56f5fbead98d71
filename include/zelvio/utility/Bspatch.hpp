// Applies BSDIFF40 patches in memory (the firmware and network variants ship as base plus patch).
#pragma once

#include <cstdint>

extern "C" {

/// The output size the patch announces, or -1 for a patch shorter than its header, with another
/// magic, or announcing a negative size (negative zero counts as 0).
std::int64_t bspatch_mem_get_newsize(const std::uint8_t* patch, std::int64_t patchSize);

/// Writes the patched image into `newData`, which holds exactly bspatch_mem_get_newsize() bytes.
/// Returns 0 on success and -1 on any failure; a truncated or corrupt patch is refused without
/// reading or writing outside the given buffers. After a failure `newData` holds garbage.
int bspatch_mem(const std::uint8_t* oldData, std::int64_t oldSize, const std::uint8_t* patch, std::int64_t patchSize, std::uint8_t* newData);
}
