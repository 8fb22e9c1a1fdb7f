/*
 * Declares the parser entry points that fuzzing drivers call with raw input bytes, and a table
 * from which a driver can pick one by name.
 */
#pragma once

#include <string>
#include <vector>

namespace DigitalSignature::Gui::Fuzz {

using TargetFunction = void (*)(const std::string& input);

struct Target {
    const char* name;
    TargetFunction run;
};

void base64(const std::string& input);
void requestBody(const std::string& input);
void zipArchive(const std::string& input);
void certificate(const std::string& input);
void validationReport(const std::string& input);

const std::vector<Target>& targets();

}  // namespace DigitalSignature::Gui::Fuzz
