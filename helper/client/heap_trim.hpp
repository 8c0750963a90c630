#pragma once

// Hands the pages of freed heap memory back to the system. The C library's
// allocator keeps what a burst freed (a peer's 8 MiB of unsent answers in
// small pieces) as its own, so without this the helper's resident size stays
// at its peak after a link is cut. Costs a walk of the heap: for the rare
// moments after a burst, not for every free.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace qb::helper {

void releaseFreedHeap() noexcept;

// The same, `delay` later on `executor`, once what a burst left is freed
// too (a cut link's coroutines and buffers go on later turns of the loop).
// Calls while one is pending add nothing: one walk of the heap per burst.
void releaseFreedHeapSoon(const boost::asio::any_io_executor& executor,
                          std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace qb::helper
