// Long local work (hashing a whole file, extracting an archive, waiting for
// git) asks its caller between blocks whether to go on, so Ctrl-C is not
// held back until the end of a file of any size; an HTTP client asks the
// same while its transfers wait. The layers that may call Python pass
// check_pending_signals (binding/pyerror.h); the Python-free layers only
// call what they are given.
#pragma once

#include <chrono>
#include <functional>

namespace velto {

// Run on the thread that does the work, between blocks and while it waits;
// whatever it throws ends the work and comes out of it unchanged. Empty:
// nothing is checked.
using InterruptCheck = std::function<void()>;

// Longest stretch that work which waits (for a child process, for the
// threads that help it, for another download's lock of a package folder,
// for the network in a transfer, in a sleep) goes without running its
// check: the one interval of every such wait.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

}  // namespace velto
