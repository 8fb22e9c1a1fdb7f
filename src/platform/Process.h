#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

struct ProcessOutput {
    int exitStatus = 0;
    std::string standardOutput;
    std::string standardError;
};

// The children started on behalf of one owner (the service's requests). When the owner gives up on them
// (the agent stopping), abandon() ends every one still running together with whatever it started, and
// later starts are refused, so that no helper outlives an orderly stop of the agent.
class ChildProcesses {
public:
    ChildProcesses() = default;
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // Kills the children that still run, each with whatever it started (its process group on POSIX,
    // its job object on Windows); from now on a start raises Poco::Exception("SERVICE_STOPPING"), and
    // so does every run that ends after this call, whatever its child's exit status.
    void abandon();
    bool abandoned() const;

    // For the process starter: runs `start` (which returns the new child's id) unless abandoned, and
    // keeps the id until forget(). The lock is held across both, so abandon() never misses a child.
    long add(const std::function<long()>& start);
    // Called once the child has ended but before it is reaped: its id cannot be reused in between.
    void forget(long pid);

private:
    mutable std::mutex mutex;
    std::set<long> running;
    bool stopped = false;
};

// The full path of the program as the search path (PATH) finds it, or empty when it is not there. Only
// PATH's absolute folders are searched: never the current folder, nor (on Windows) this program's own
// folder before PATH. On Windows a name without extension is looked up with ".exe" first.
std::string findProgram(const std::string& name);

// Runs the program findProgram finds, without a shell and without standard input, in the agent's
// working directory and environment. Both output pipes are read at the same time, so the child can never
// block on a full pipe, and the child is waited for without a time limit. A program that cannot be
// found or started raises Poco::SystemException "Cannot launch process: <name>". The child inherits
// nothing of the agent's but its three standard streams (no socket, no other child's pipe). It never
// outlives the agent: it is killed, with whatever it started, when the agent's process ends however it
// ends, and when `children` is abandoned; a run that ends after the abandon raises SERVICE_STOPPING.
// A `workingFolder` given is the child's working directory instead of the agent's (a folder that
// cannot be entered fails the start like a missing program).
ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput, ChildProcesses* children = nullptr,
                         const std::string& workingFolder = {});

// A name of the existing file or folder `path` that a program reading its command line in the system's
// ANSI code page receives intact (the JDK's java.exe builds its arguments from GetCommandLineA: with
// code page 1252, "İ" in "C:\Program Files\Varno İmza" arrives as "I"). On Windows the path itself
// where every character survives that code page, else its short (8.3) form where the volume keeps
// short names and that form survives; else the path itself, which the program then cannot open (a
// failure, never another file). On POSIX the path itself.
std::string pathForAnsiProgram(const std::string& path);

// Whether every character of the text survives the system's ANSI code page (always on POSIX): tells
// whether pathForAnsiProgram found a name such a program can open.
bool carriedByAnsiCodePage(const std::string& text);

// For tests of volumes that keep no short names: with false, pathForAnsiProgram finds none.
void setShortNamesForTesting(bool available);

// The handle (a socket above all) is not inherited by programs the agent or the libraries it uses start
// some other way than runProgram (which passes nothing on in any case). A descriptor on POSIX, a
// SOCKET or HANDLE on Windows.
void keepFromChildren(std::uintptr_t nativeHandle);

// A long-lived child program that the agent talks with over two pipes, its standard input and output;
// its standard error is the agent's (on Windows, where the agent may have none, the null device when it
// has none). It is started with runProgram's guarantees (a process group, on Windows a job, of its
// own, killed when the agent's process ends however it ends and when `children` is abandoned, no
// descriptor of the agent's but the two pipes). Writing to a child that has gone never raises SIGPIPE
// in the agent. Not thread-safe.
class PipedChild {
public:
    // `path` names the program file itself (no search path). Raises "Cannot launch process: <path>"
    // when it cannot be started, SERVICE_STOPPING once `children` is abandoned.
    PipedChild(const std::string& path, const std::vector<std::string>& arguments, ChildProcesses* children);
    // Closes the child's input and gives it `exitGrace` to end on its own (a healthy child unloads what
    // it holds); then its process group is killed. The child is always reaped.
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    enum class Transfer { done, timedOut, ended };
    using Deadline = std::chrono::steady_clock::time_point;

    // All of `bytes` before the deadline; `ended` when the child closed its input or has gone.
    Transfer write(const std::string& bytes, Deadline deadline);
    // Exactly `length` bytes before the deadline; `ended` when the child's output closed first.
    Transfer read(char* buffer, std::size_t length, Deadline deadline);
    // Kills the child's process group now; the destructor then only reaps.
    void kill() noexcept;

    static constexpr std::chrono::milliseconds exitGrace{2000};

private:
    long pid = -1;
    bool killed = false;
    ChildProcesses* children;
#ifdef _WIN32
    // HANDLEs: the process, its job, and the agent's ends of the two pipes (overlapped, so that every
    // transfer can end at its deadline).
    void* process = nullptr;
    void* job = nullptr;
    void* input = nullptr;
    void* output = nullptr;
#else
    int input = -1;
    int output = -1;
#endif
};

}  // namespace DigitalSignature::Gui
