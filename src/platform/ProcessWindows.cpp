#include "platform/Process.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <exception>
#include <memory>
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

void ChildProcesses::abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    // The process handles of the running children stay open until forget(), so no id has been reused.
    for (const long pid : running) {
        try {
            Poco::Process::kill(static_cast<Poco::Process::PID>(pid));
        } catch (...) {
        }
    }
}

ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput, ChildProcesses* children) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    // The process library raises "Cannot launch process: <name>" when CreateProcess fails and starts
    // the child without a console window.
    std::unique_ptr<Poco::ProcessHandle> started;
    const auto start = [&]() -> long {
        started = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(name, quotedArguments(arguments), nullptr, &outPipe, &errPipe));
        return static_cast<long>(started->id());
    };
    const long pid = children != nullptr ? children->add(start) : start();
    Poco::ProcessHandle handle = *started;
    struct Forget {
        ChildProcesses* children;
        long pid;
        ~Forget() {
            if (children != nullptr) children->forget(pid);
        }
    } forget{children, pid};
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
    if (children != nullptr && children->abandoned() && output.exitStatus != 0) {
        throw Poco::Exception("SERVICE_STOPPING");
    }
    return output;
}

}  // namespace DigitalSignature::Gui
