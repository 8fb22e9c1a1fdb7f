/*
 * Gives tests their file, environment and shell helpers. The pieces build on one another:
 * usePrivateToken reads a configuration with readFile, splits it with lines, and writes the
 * changed text with writeFile into a TestFolder that lives until the process exits. Environment
 * changes reach the whole process, so ScopedVariable keeps the former value and puts it back,
 * while usePrivateToken leaves its variable set.
 */
#include "Files.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace DigitalSignature::Gui::Testing {

std::string readFile(const std::string& path) {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string bytes;
    Poco::StreamCopier::copyToString(in, bytes);
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes, bool executable) {
    {
        Poco::FileOutputStream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
        out << bytes;
        // Closing flushes what is still buffered, so the check that follows also covers a write
        // that fails only then.
        out.close();
        if (!out) throw Poco::WriteFileException(path);
    }
    if (executable && ::chmod(path.c_str(), 0755) != 0) throw Poco::FileAccessDeniedException(path);
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    return names;
}

TestFolder::TestFolder()
    : folder(std::make_unique<Poco::TemporaryFile>(VARNO_TEST_FOLDER_ROOT)), path(folder->path()) {
    // TemporaryFile has only picked a name so far; this makes the folder, with missing parents.
    folder->createDirectories();
}

ScopedVariable::ScopedVariable(const std::string& name, const std::string& value) : name(name) {
    // Copied before setenv, which may invalidate the pointer. A variable set to an empty string
    // counts as set and is restored as empty.
    if (const char* current = std::getenv(name.c_str())) old = current;
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
    if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

const std::string& usePrivateToken(const std::string& tokenFolder) {
    static const TestFolder copy;
    // Runs once; if it throws, the next call tries again.
    static const std::string conf = [&] {
        const std::string setting = "directories.tokendir";
        std::string text;
        std::string tokens;
        for (const std::string& line : lines(readFile(tokenFolder + "/softhsm2.conf"))) {
            if (line.compare(0, setting.size(), setting) == 0) {
                tokens = Poco::trim(line.substr(line.find('=') + 1));
                text += setting + " = " + copy.file("tokens") + "\n";
            } else {
                text += line + "\n";
            }
        }
        if (tokens.empty())
            throw Poco::DataFormatException("no token folder in the SoftHSM configuration", tokenFolder);
        Poco::File(tokens).copyTo(copy.file("tokens"));
        writeFile(copy.file("softhsm2.conf"), text);
        return copy.file("softhsm2.conf");
    }();
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    return conf;
}

std::string commandOutput(const std::string& command, int* status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw Poco::SystemException("popen failed", command);
    // Closes the pipe if reading throws; release() below hands it over, so pclose runs once and
    // its status can be read.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(pipe, ::pclose);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int result = ::pclose(closer.release());
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line needs no line feed: "a\n\nb" gives "a", "", "b", while "a\n" gives just
        // "a".
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

}  // namespace DigitalSignature::Gui::Testing
