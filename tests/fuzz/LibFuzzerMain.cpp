// libFuzzer entry; the target is chosen at build time.
#include "FuzzTargets.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VARNO_FUZZ_TARGET(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
