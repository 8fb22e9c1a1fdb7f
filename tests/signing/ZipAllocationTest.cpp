// Zipping when memory runs out: the failure reaches the caller and nothing zlib holds is left behind.
// A program of its own, because it replaces the global allocation functions: every allocation of at
// least `failAllocationsFrom` bytes fails while it is set. The leak itself shows in the sanitizer build,
// whose LeakSanitizer checks the whole process at exit.
#include "CountedAllocation.h"
#include "Samples.h"
#include "signing/Zip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

namespace {

using DigitalSignature::Gui::zipDocument;
using DigitalSignature::Gui::Testing::failAllocationsFrom;
using DigitalSignature::Gui::Testing::incompressibleBytes;

TEST(ZipAllocation, FailureWhileDeflatingReachesTheCallerAndFreesTheStream) {
    const std::string content = incompressibleBytes(std::size_t{4} << 20, 2463534242u);
    for (int round = 0; round < 3; ++round) {
        failAllocationsFrom = std::size_t{1} << 20;
        bool failed = false;
        try {
            zipDocument(content, "document.xml");
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        failAllocationsFrom = 0;
        EXPECT_TRUE(failed);
    }
    // Enough memory again: zipping works as before.
    EXPECT_GT(zipDocument(content, "document.xml").size(), content.size());
}

}  // namespace
