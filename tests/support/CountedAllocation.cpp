/*
 * Routes the operator new and delete forms defined here through one allocate and release pair,
 * which keeps the live byte total and its peak in atomics. peakGrowth restarts the peak, runs the
 * work and reads it back. Both totals are process-wide, so other threads count too and calls must
 * not overlap.
 */
#include "CountedAllocation.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace DigitalSignature::Gui::Testing {

std::atomic<std::size_t> failAllocationsFrom{0};

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    const std::size_t limit = failAllocationsFrom.load();
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    // Counts the usable size, not the requested one, because release gets just the pointer and
    // must subtract the same amount.
    const std::size_t now = live += malloc_usable_size(block);
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once peak is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    live -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

std::size_t peakGrowth(const std::function<void()>& work) {
    const std::size_t before = live.load();
    peak = before;
    work();
    return peak.load() - before;
}

}  // namespace DigitalSignature::Gui::Testing

using DigitalSignature::Gui::Testing::allocate;
using DigitalSignature::Gui::Testing::release;

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
