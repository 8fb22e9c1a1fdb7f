// Replays the committed corpus of one fuzz target, and a bounded number of deterministic
// mutations of each corpus file, so that normal test runs (and the sanitizer build) exercise
// the parsers with hostile input without a fuzzing engine.
#include "FuzzTargets.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the input by value, so the caller's seed stays unchanged for the next mutation. Applies
// one to four edits, each working on the result of the one before.
std::string mutate(std::string input, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        // Read again each round because a cut or an insertion changes it. A cut can leave nothing,
        // and the size checks below then prevent a modulo by zero.
        const size_t size = input.size();
        switch (random() % 4) {
            case 0:  // flip a bit
                if (size > 0) input[random() % size] ^= static_cast<char>(1u << (random() % 8));
                break;
            case 1:  // overwrite a byte
                if (size > 0) input[random() % size] = static_cast<char>(random() % 256);
                break;
            case 2:  // cut
                if (size > 0) input.resize(random() % size);
                break;
            default:  // duplicate a slice
                if (size > 0) {
                    const size_t from = random() % size;
                    // Keeps the slice inside the input and at most 64 bytes long: with size 10 and
                    // from 7, the length is 1 to 3.
                    const size_t length = 1 + random() % std::min<size_t>(size - from, 64);
                    input.insert(random() % size, input.substr(from, length));
                }
                break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " TARGET CORPUS_FOLDER\n";
        return 2;
    }
    const DigitalSignature::Gui::Fuzz::Target* target = nullptr;
    for (const auto& candidate : DigitalSignature::Gui::Fuzz::targets())
        if (std::strcmp(candidate.name, argv[1]) == 0) target = &candidate;
    if (target == nullptr) {
        std::cerr << "unknown target " << argv[1] << "\n";
        return 2;
    }

    constexpr int mutationsPerFile = 300;
    // The fixed seed repeats the same number sequence in each run. All files draw from it, so
    // adding a corpus file can change the mutations of others.
    std::mt19937 random(20261216);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
        if (!entry.is_regular_file()) continue;
        const std::string seed = readFile(entry.path());
        // Targets return nothing, so a failure shows only by ending the process, such as through a
        // crash or an uncaught exception.
        target->run(seed);
        for (int i = 0; i < mutationsPerFile; ++i) target->run(mutate(seed, random));
        ++files;
    }
    // Without this check, a folder holding no regular files would pass with nothing tested.
    if (files == 0) {
        std::cerr << "empty corpus " << argv[2] << "\n";
        return 1;
    }
    // Counts each seed plus its 300 mutations, so two files give 602 inputs.
    std::cout << target->name << ": " << files << " corpus files, " << files * (mutationsPerFile + 1)
              << " inputs, no finding\n";
    return 0;
}
