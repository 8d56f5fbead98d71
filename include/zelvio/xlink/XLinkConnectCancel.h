// Giving up a connect in progress: for an owner that closes a device while one of its own threads
// is still connecting to it.
#pragma once

#include <atomic>

/// Connects made on the calling thread give up once `flag` reads true (null: never): the TCP
/// connect and the wait for the new link's first answer end within some milliseconds and fail, and
/// the connection's search and connect retries stop. Returns the flag set before, for the caller to
/// put back.
const std::atomic<bool>* XLinkSetConnectCancelFlag(const std::atomic<bool>* flag);
/// Whether the calling thread's connects are to give up now.
bool XLinkConnectCancelled();
