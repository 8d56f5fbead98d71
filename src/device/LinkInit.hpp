// Brings the process-wide link layer up once before the first search or link.
#pragma once

namespace zel {

/// Initializes the link layer on first use; throws std::runtime_error when it cannot start.
void initializeLinkLayer();

}  // namespace zel
