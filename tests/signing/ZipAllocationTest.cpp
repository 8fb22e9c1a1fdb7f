// Zipping when memory runs out: the failure reaches the caller and nothing zlib holds is left behind.
// A program of its own, because it replaces the global allocation functions: every allocation of at
// least `failFrom` bytes fails while `failFrom` is set. The leak itself shows in the sanitizer build,
// whose LeakSanitizer checks the whole process at exit.
#include "Samples.h"
#include "signing/Zip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> failFrom{0};

void* allocate(std::size_t size) {
    const std::size_t limit = failFrom.load();
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using DigitalSignature::Gui::zipDocument;
using DigitalSignature::Gui::Testing::incompressibleBytes;

TEST(ZipAllocation, FailureWhileDeflatingReachesTheCallerAndFreesTheStream) {
    const std::string content = incompressibleBytes(std::size_t{4} << 20, 2463534242u);
    for (int round = 0; round < 3; ++round) {
        failFrom = std::size_t{1} << 20;
        bool failed = false;
        try {
            zipDocument(content, "document.xml");
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        failFrom = 0;
        EXPECT_TRUE(failed);
    }
    // Enough memory again: zipping works as before.
    EXPECT_GT(zipDocument(content, "document.xml").size(), content.size());
}

}  // namespace
