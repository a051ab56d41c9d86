#pragma once

// A look at every heap block the moment it is given back, for the tests of
// what a reader of secrets leaves in freed memory: a copy freed unwiped is
// seen even where the allocator would later reuse the block. A test program
// that links this piece gets its `free` (in front of the C library's) and its
// `operator new` and `operator delete` (which take their blocks from malloc
// and give them to free). Under the sanitizers, which own malloc and free,
// only the blocks `operator delete` gives back are looked at.
//
// While no watch runs, every block given back is cleared first, so free
// memory holds nothing of the test's own making and a block a watched read
// takes from the heap holds only what the read writes into it.

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quillmarsh::test_support {

// Starts a watch for the given texts (at most four; they must outlive the
// watch), with its counts at zero. Blocks given back from any thread count.
void watch_freed_blocks(std::initializer_list<std::string_view> secrets);
void stop_watching_freed_blocks() noexcept;

// How often, since the watch began, a block given back held one of the
// texts: once for each text each block holds, however many times.
int freed_copies() noexcept;

// The blocks `operator new` handed out since the watch began, less those
// `operator delete` gave back in it.
long live_blocks() noexcept;

}  // namespace quillmarsh::test_support
