#pragma once

#include <string>
#include <vector>

namespace DigitalSignature::Gui {

struct ProcessOutput {
    int exitStatus = 0;
    std::string standardOutput;
    std::string standardError;
};

// The full path of the program as the search path finds it, or empty when it is not there.
std::string findProgram(const std::string& name);

// Runs the program found on the search path, without a shell and without standard input, in the agent's
// working directory and environment. Both output pipes are read at the same time, so the child can never
// block on a full pipe, and the child is waited for without a time limit. A program that cannot be
// started raises Poco::SystemException "Cannot launch process: <name>".
ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput);

// Runs the program found on the search path without a shell and returns its exit status; its output
// is not captured, so whatever it leaves running in the background never holds us up.
int runProgramUncaptured(const std::string& name, const std::vector<std::string>& arguments);

}  // namespace DigitalSignature::Gui
