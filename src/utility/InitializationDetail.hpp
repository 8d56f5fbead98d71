// Pieces of the start-up that tests check on their own.
#pragma once

#include <string>

namespace zel {
namespace detail {

/// The link layer's default level for an XLINK_LEVEL text (case-sensitive; anything else is 4).
int xlinkLevelFromText(const std::string& text);

/// "Couldn't initialize XLink: <code>. ", with the container hint for the USB start-up error.
std::string initFailureMessage(int code);

/// When the library was built, "2026-12-17 19:25:41 +0000".
std::string buildDateTime();

/// Whether start-up installed the crash-signal handler.
bool crashHandlerInstalled();

}  // namespace detail
}  // namespace zel
