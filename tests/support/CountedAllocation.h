#pragma once

// The global operator new and delete, replaced in a program that links varno_test_allocation: every
// block is counted while it lives, and large allocations can be made to fail. Such a test is a
// program of its own, so that no other test runs on the replacement.

#include <atomic>
#include <cstddef>
#include <functional>

namespace DigitalSignature::Gui::Testing {

// While not 0, every allocation of at least this many bytes fails with std::bad_alloc.
extern std::atomic<std::size_t> failAllocationsFrom;

// The peak of the bytes live at once while `work` runs, above what was live before it.
std::size_t peakGrowth(const std::function<void()>& work);

}  // namespace DigitalSignature::Gui::Testing
