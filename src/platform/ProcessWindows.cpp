#include "platform/Process.h"

#include "platform/WindowsSearch.h"

#include <Poco/Exception.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

using namespace WindowsSearch;

// Owns one kernel handle and closes it when it goes.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~OwnedHandle() { close(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle = other.handle;
            other.handle = nullptr;
        }
        return *this;
    }

    HANDLE get() const { return handle; }
    HANDLE release() noexcept {
        HANDLE released = handle;
        handle = nullptr;
        return released;
    }
    void close() noexcept {
        if (handle != nullptr) ::CloseHandle(handle);
        handle = nullptr;
    }

private:
    HANDLE handle = nullptr;
};

[[noreturn]] void cannotLaunch(const std::string& name, DWORD error = 0) {
    // The same text as on the other platforms, which the error bundle knows for `java`.
    throw Poco::SystemException("Cannot launch process", name, static_cast<int>(error));
}

// One argument as the C runtime of the child splits its command line back (CommandLineToArgvW rules):
// always quoted, each quote preceded by an escaping backslash, and backslashes doubled where they come
// before a quote, so that quotes, blanks and empty arguments all arrive as they were given.
std::wstring quotedArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// The job objects of the running children, by process id, for abandon(). An entry is added while
// ChildProcesses holds its lock to add the id, and removed only after the id was forgotten, so
// abandon() (which holds that lock) never meets a closed job.
std::mutex jobsMutex;
std::map<long, HANDLE> jobs;

void registerJob(long pid, HANDLE job) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    jobs[pid] = job;
}

void unregisterJob(long pid) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    jobs.erase(pid);
}

// A job that ends its processes when its last handle closes: the agent holds the only one, so the
// child and whatever it started go with the agent however the agent ends (as libuv does).
OwnedHandle newJob(const std::string& name) {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) cannotLaunch(name, ::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        cannotLaunch(name, ::GetLastError());
    return job;
}

// The three standard handles are the only ones the child inherits: not the listening socket, not a
// client's connection, not a pipe of another child started meanwhile.
class InheritedHandles {
public:
    explicit InheritedHandles(const std::string& name, HANDLE (&handles)[3]) : handles(handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage = std::make_unique<char[]>(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) cannotLaunch(name, ::GetLastError());
        initialized = true;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                         nullptr, nullptr)) {
            cannotLaunch(name, ::GetLastError());
        }
    }
    ~InheritedHandles() {
        if (initialized) ::DeleteProcThreadAttributeList(list);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list; }

private:
    HANDLE (&handles)[3];
    std::unique_ptr<char[]> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    bool initialized = false;
};

struct Pipe {
    OwnedHandle readEnd;
    OwnedHandle writeEnd;
};

void openPipe(Pipe& pipe) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Not inheritable: only the child's own ends become so, in its handle list.
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0))
        throw Poco::SystemException("cannot create pipe", static_cast<int>(::GetLastError()));
    pipe.readEnd = OwnedHandle(readEnd);
    pipe.writeEnd = OwnedHandle(writeEnd);
}

void makeInheritable(HANDLE handle) {
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        throw Poco::SystemException("cannot set up pipe", static_cast<int>(::GetLastError()));
}

void readToEnd(HANDLE pipe, std::string* text) {
    char buffer[65536];
    DWORD count = 0;
    // ReadFile fails with ERROR_BROKEN_PIPE once the child's end is closed.
    while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        if (text != nullptr) text->append(buffer, count);
    }
}

// A started child in its own job; the job's handle ends the child's tree when it closes.
struct StartedChild {
    OwnedHandle process;
    OwnedHandle job;
    long pid = 0;
};

// Starts `path` with `commandLine` in a job of its own, its standard handles `streams` (inheritable),
// which are all it inherits, in `workingFolder` (the agent's when empty); registered with `children`
// when given.
StartedChild startInJob(const std::string& name, const std::string& path, std::wstring commandLine,
                        HANDLE (&streams)[3], ChildProcesses* children,
                        const std::string& workingFolder = {}) {
    const std::wstring folder = wide(workingFolder);
    InheritedHandles inherited(name, streams);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    startup.lpAttributeList = inherited.get();

    StartedChild child;
    const auto start = [&]() -> long {
        child.job = newJob(name);
        PROCESS_INFORMATION started{};
        // Suspended until it is in its job, so that nothing it starts can escape the job. No console
        // window for a console program started from the agent, which has none.
        if (!::CreateProcessW(wide(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                  CREATE_UNICODE_ENVIRONMENT,
                              nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                              &started)) {
            cannotLaunch(name, ::GetLastError());
        }
        child.process = OwnedHandle(started.hProcess);
        const OwnedHandle thread(started.hThread);
        if (!::AssignProcessToJobObject(child.job.get(), started.hProcess)) {
            const DWORD error = ::GetLastError();
            ::TerminateProcess(started.hProcess, ERROR_PROCESS_ABORTED);
            cannotLaunch(name, error);
        }
        child.pid = static_cast<long>(started.dwProcessId);
        registerJob(child.pid, child.job.get());
        ::ResumeThread(started.hThread);
        return child.pid;
    };
    if (children != nullptr) {
        children->add(start);
    } else {
        start();
    }
    return child;
}

// A security descriptor that admits this process's user alone: owner and only entry, full access.
// The default one of a named pipe lets every user and anonymous logons read it, and an administrator's
// token would make the Administrators group its owner. No entry for SYSTEM: nothing but the agent and
// its child opens the pipe.
class UserOnlySecurity {
public:
    UserOnlySecurity() {
        HANDLE processToken = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &processToken)) fail();
        const OwnedHandle token(processToken);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        user.resize(size);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) fail();
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        const PACL list = reinterpret_cast<PACL>(acl.data());
        if (!::InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            fail();
        }
        attributes = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    }
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* get() { return &attributes; }

private:
    [[noreturn]] static void fail() {
        throw Poco::SystemException("cannot create pipe", static_cast<int>(::GetLastError()));
    }

    std::vector<unsigned char> user;  // TOKEN_USER
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
};

// One end of a pipe to a long-lived child: a named pipe, since anonymous pipes cannot be waited on with
// a deadline. The name is unguessable, the pipe takes one client (the child's end, opened right here),
// no remote one and no other user, and it is the first instance of its name, so no other process can
// stand in for either end.
struct NamedPipe {
    OwnedHandle ours;    // overlapped
    OwnedHandle theirs;  // the child's, synchronous, made inheritable
};

void openNamedPipe(NamedPipe& pipe, bool childReads) {
    static std::atomic<unsigned> count{0};
    std::random_device random;
    wchar_t name[128];
    std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\varno-imza-%lu-%u-%08x%08x",
                  static_cast<unsigned long>(::GetCurrentProcessId()), ++count, random(), random());
    const DWORD direction = childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    UserOnlySecurity security;
    OwnedHandle ours(
        ::CreateNamedPipeW(name, direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           65536, 65536, 0, security.get()));
    if (ours.get() == nullptr)
        throw Poco::SystemException("cannot create pipe", static_cast<int>(::GetLastError()));
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle theirs(::CreateFileW(name, childReads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (theirs.get() == nullptr)
        throw Poco::SystemException("cannot open pipe", static_cast<int>(::GetLastError()));
    pipe.ours = std::move(ours);
    pipe.theirs = std::move(theirs);
}

// Milliseconds left until the deadline, for a wait (0 once it has passed).
DWORD millisecondsUntil(PipedChild::Deadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// One overlapped transfer on `pipe`, waited for until the deadline; a transfer still pending then is
// cancelled. The byte count, or nothing with `outcome` set.
std::optional<DWORD> transfer(HANDLE pipe, bool reading, void* buffer, DWORD length,
                              PipedChild::Deadline deadline, PipedChild::Transfer& outcome) {
    OVERLAPPED overlapped{};
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = event.get();
    DWORD count = 0;
    const BOOL started = reading ? ::ReadFile(pipe, buffer, length, nullptr, &overlapped)
                                 : ::WriteFile(pipe, buffer, length, nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        outcome = PipedChild::Transfer::ended;
        return std::nullopt;
    }
    if (::WaitForSingleObject(event.get(), millisecondsUntil(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
        // The buffer is ours again only once the cancelled transfer has finished.
        const BOOL finished = ::GetOverlappedResult(pipe, &overlapped, &count, TRUE);
        if (finished && count > 0) return count;
        outcome = PipedChild::Transfer::timedOut;
        return std::nullopt;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &count, FALSE) || count == 0) {
        outcome = PipedChild::Transfer::ended;
        return std::nullopt;
    }
    return count;
}
}  // namespace

std::string findProgram(const std::string& name) {
    if (name.empty()) return {};
    const std::wstring wideName = wide(name);
    const std::size_t lastSeparator = wideName.find_last_of(L"\\/");
    const std::size_t nameStart = lastSeparator == std::wstring::npos ? 0 : lastSeparator + 1;
    const bool hasExtension = wideName.find(L'.', nameStart) != std::wstring::npos;
    std::vector<std::wstring> fileNames = {wideName};
    if (!hasExtension) fileNames.insert(fileNames.begin(), wideName + L".exe");
    if (lastSeparator != std::wstring::npos) {
        for (const auto& fileName : fileNames) {
            if (isFile(fileName)) return utf8(fileName);
        }
        return {};
    }
    // Only the folders of PATH, never the current folder or this program's (where CreateProcess and
    // SearchPath look first): a java.exe planted there must not receive the documents.
    for (const auto& folder : pathFolders()) {
        for (const auto& fileName : fileNames) {
            if (isFile(folder + fileName)) return utf8(folder + fileName);
        }
    }
    return {};
}

void ChildProcesses::abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    std::lock_guard<std::mutex> jobsLock(jobsMutex);
    for (const long pid : running) {
        const auto job = jobs.find(pid);
        // The whole tree: the helper and whatever it started.
        if (job != jobs.end()) ::TerminateJobObject(job->second, ERROR_PROCESS_ABORTED);
    }
}

ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput, ChildProcesses* children,
                         const std::string& workingFolder) {
    const std::string path = findProgram(name);
    if (path.empty()) cannotLaunch(name, ERROR_FILE_NOT_FOUND);
    std::wstring commandLine = quotedArgument(wide(path));
    for (const auto& argument : arguments) commandLine += L" " + quotedArgument(wide(argument));

    Pipe out;
    Pipe err;
    openPipe(out);
    openPipe(err);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle nothing(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (nothing.get() == nullptr) cannotLaunch(name, ::GetLastError());
    makeInheritable(out.writeEnd.get());
    makeInheritable(err.writeEnd.get());
    HANDLE streams[3] = {nothing.get(), out.writeEnd.get(), err.writeEnd.get()};
    StartedChild child = startInJob(name, path, commandLine, streams, children, workingFolder);
    // Forgotten only after the wait, and the job's entry after that: until then abandon() may end it.
    struct Forget {
        ChildProcesses* children;
        long pid;
        ~Forget() {
            if (children != nullptr) children->forget(pid);
            unregisterJob(pid);
        }
    } forget{children, child.pid};
    // Our copies of the child's ends: the pipes report their end once the child's tree has closed them.
    out.writeEnd.close();
    err.writeEnd.close();
    nothing.close();

    ProcessOutput output;
    std::exception_ptr outFailure;
    // Standard output is read on a thread of its own so that neither pipe can fill up and block the child.
    std::thread outReader([&] {
        try {
            readToEnd(out.readEnd.get(), keepStandardOutput ? &output.standardOutput : nullptr);
        } catch (...) {
            outFailure = std::current_exception();
        }
    });
    try {
        readToEnd(err.readEnd.get(), &output.standardError);
    } catch (...) {
        ::TerminateJobObject(child.job.get(), ERROR_PROCESS_ABORTED);
        outReader.join();
        ::WaitForSingleObject(child.process.get(), INFINITE);
        throw;
    }
    outReader.join();
    ::WaitForSingleObject(child.process.get(), INFINITE);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(child.process.get(), &exitCode);
    output.exitStatus = static_cast<int>(exitCode);
    if (outFailure) std::rethrow_exception(outFailure);
    // Whatever a given-up run left (a killed helper's status may be anything, 0 included) is no answer.
    if (children != nullptr && children->abandoned()) throw Poco::Exception("SERVICE_STOPPING");
    return output;
}

void keepFromChildren(std::uintptr_t nativeHandle) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

PipedChild::PipedChild(const std::string& path, const std::vector<std::string>& arguments,
                       ChildProcesses* children)
    : children(children) {
    std::wstring commandLine = quotedArgument(wide(path));
    for (const auto& argument : arguments) commandLine += L" " + quotedArgument(wide(argument));
    NamedPipe requests;
    NamedPipe answers;
    openNamedPipe(requests, true);
    openNamedPipe(answers, false);
    // The agent's standard error where it has one (a console); a windowed agent has none.
    HANDLE errors = nullptr;
    const HANDLE ownErrors = ::GetStdHandle(STD_ERROR_HANDLE);
    if (ownErrors != nullptr && ownErrors != INVALID_HANDLE_VALUE &&
        !::DuplicateHandle(::GetCurrentProcess(), ownErrors, ::GetCurrentProcess(), &errors, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        errors = nullptr;
    }
    if (errors == nullptr) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        errors = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    const OwnedHandle errorStream(errors);
    if (errorStream.get() == nullptr) cannotLaunch(path, ::GetLastError());
    HANDLE streams[3] = {requests.theirs.get(), answers.theirs.get(), errorStream.get()};
    StartedChild child = startInJob(path, path, commandLine, streams, children);
    pid = child.pid;
    process = child.process.release();
    job = child.job.release();
    input = requests.ours.release();
    output = answers.ours.release();
}

PipedChild::~PipedChild() {
    ::CloseHandle(static_cast<HANDLE>(input));
    // A healthy child ends when its input closes; its output closes as it exits.
    if (!killed) {
        char rest[256];
        const Deadline deadline = std::chrono::steady_clock::now() + exitGrace;
        Transfer outcome = Transfer::done;
        while (transfer(static_cast<HANDLE>(output), true, rest, sizeof rest, deadline, outcome)) {
        }
    }
    kill();
    ::WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
    if (children != nullptr) children->forget(pid);
    unregisterJob(pid);
    ::CloseHandle(static_cast<HANDLE>(output));
    ::CloseHandle(static_cast<HANDLE>(process));
    ::CloseHandle(static_cast<HANDLE>(job));
}

void PipedChild::kill() noexcept {
    if (killed) return;
    killed = true;
    ::TerminateJobObject(static_cast<HANDLE>(job), ERROR_PROCESS_ABORTED);
}

PipedChild::Transfer PipedChild::write(const std::string& bytes, Deadline deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        Transfer outcome = Transfer::done;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1u << 20));
        const auto count = transfer(static_cast<HANDLE>(input), false, const_cast<char*>(bytes.data()) + sent,
                                    chunk, deadline, outcome);
        if (!count) return outcome;
        sent += *count;
    }
    return Transfer::done;
}

PipedChild::Transfer PipedChild::read(char* buffer, std::size_t length, Deadline deadline) {
    std::size_t received = 0;
    while (received < length) {
        Transfer outcome = Transfer::done;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - received, 1u << 20));
        const auto count =
            transfer(static_cast<HANDLE>(output), true, buffer + received, chunk, deadline, outcome);
        if (!count) return outcome;
        received += *count;
    }
    return Transfer::done;
}

namespace {

std::atomic<bool> shortNamesAvailable{true};

bool survivesAnsiCodePage(const std::wstring& text) {
    // A UTF-8 system code page carries every character (and takes no best-fit flags).
    if (::GetACP() == CP_UTF8) return true;
    BOOL lost = FALSE;
    const int length =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &lost);
    return length > 0 && !lost;
}

}  // namespace

std::string pathForAnsiProgram(const std::string& path) {
    const std::wstring wide = WindowsSearch::wide(path);
    if (survivesAnsiCodePage(wide) || !shortNamesAvailable) return path;
    const DWORD length = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (length == 0) return path;
    std::wstring shortPath(length, L'\0');
    shortPath.resize(::GetShortPathNameW(wide.c_str(), shortPath.data(), length));
    if (shortPath.empty() || !survivesAnsiCodePage(shortPath)) return path;
    return utf8(shortPath);
}

bool carriedByAnsiCodePage(const std::string& text) {
    return survivesAnsiCodePage(WindowsSearch::wide(text));
}

void setShortNamesForTesting(bool available) {
    shortNamesAvailable = available;
}

}  // namespace DigitalSignature::Gui
