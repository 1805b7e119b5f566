// Thread identity for owner checks: a process-wide counter handed to each
// thread on first use. OS thread ids are reused after a thread ends, which
// would let a new thread pass for the owner of an object it never made.
#pragma once

#include <cstdint>

namespace velto {

// The identity of the calling thread; never 0 and never given to another
// thread while the process lives.
std::uint64_t current_thread_id() noexcept;

}  // namespace velto
