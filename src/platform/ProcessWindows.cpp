#include "platform/Process.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <exception>
#include <thread>

namespace DigitalSignature::Gui {

namespace {

// One argument as the C runtime of the child splits its command line back (CommandLineToArgvW rules):
// always quoted, each quote preceded by an escaping backslash, and backslashes doubled where they come
// before a quote. The process library quotes only arguments with blanks outside quotes, so `"a b"`
// would lose its quotes and an empty argument would vanish; an argument quoted here is passed on as it
// is.
std::string quotedArgument(const std::string& argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

Poco::Process::Args quotedArguments(const std::vector<std::string>& arguments) {
    Poco::Process::Args quoted;
    quoted.reserve(arguments.size());
    for (const auto& argument : arguments) quoted.push_back(quotedArgument(argument));
    return quoted;
}

}  // namespace

std::string findProgram(const std::string& name) {
    std::wstring wideName;
    Poco::UnicodeConverter::toUTF16(name, wideName);
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::SearchPathW(nullptr, wideName.c_str(), L".exe", MAX_PATH, buffer, nullptr);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string path;
    Poco::UnicodeConverter::toUTF8(std::wstring(buffer, length), path);
    return path;
}

ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    // The process library raises "Cannot launch process: <name>" when CreateProcess fails and starts
    // the child without a console window.
    Poco::ProcessHandle handle =
        Poco::Process::launch(name, quotedArguments(arguments), nullptr, &outPipe, &errPipe);
    outPipe.close(Poco::Pipe::CLOSE_WRITE);
    errPipe.close(Poco::Pipe::CLOSE_WRITE);

    ProcessOutput output;
    std::exception_ptr outFailure;
    // Standard output is read on a thread of its own so that neither pipe can fill up and block the child.
    std::thread outReader([&] {
        try {
            Poco::PipeInputStream in(outPipe);
            if (keepStandardOutput) {
                Poco::StreamCopier::copyToString(in, output.standardOutput);
            } else {
                char buffer[65536];
                while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                    // discarded
                }
            }
        } catch (...) {
            outFailure = std::current_exception();
        }
    });
    try {
        Poco::PipeInputStream in(errPipe);
        Poco::StreamCopier::copyToString(in, output.standardError);
    } catch (...) {
        outPipe.close(Poco::Pipe::CLOSE_READ);
        outReader.join();
        handle.wait();
        throw;
    }
    outReader.join();
    output.exitStatus = handle.wait();
    if (outFailure) std::rethrow_exception(outFailure);
    return output;
}

int runProgramUncaptured(const std::string& name, const std::vector<std::string>& arguments) {
    Poco::ProcessHandle handle = Poco::Process::launch(name, quotedArguments(arguments));
    return handle.wait();
}

}  // namespace DigitalSignature::Gui
