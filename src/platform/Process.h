#pragma once

#include <chrono>
#include <cstddef>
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

    // Kills the children that still run (SIGKILL, to their whole process group); from now on a start
    // raises Poco::Exception("SERVICE_STOPPING"), and so does a run whose child this killed.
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

// The full path of the program as the search path finds it, or empty when it is not there.
std::string findProgram(const std::string& name);

// Runs the program found on the search path, without a shell and without standard input, in the agent's
// working directory and environment. Both output pipes are read at the same time, so the child can never
// block on a full pipe, and the child is waited for without a time limit. A program that cannot be
// started raises Poco::SystemException "Cannot launch process: <name>". The child never outlives the
// agent: it is killed when the agent's process ends, however it ends, and when `children` is abandoned.
ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput, ChildProcesses* children = nullptr);

#ifndef _WIN32
// A long-lived child program that the agent talks with over two pipes, its standard input and output;
// its standard error is the agent's. It is started with runProgram's guarantees (a process group of its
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
    int input = -1;
    int output = -1;
    bool killed = false;
    ChildProcesses* children;
};
#endif

}  // namespace DigitalSignature::Gui
