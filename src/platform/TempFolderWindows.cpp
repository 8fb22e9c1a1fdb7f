#include "platform/TempFolder.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUIDGenerator.h>

namespace DigitalSignature::Gui {

std::string temporaryDirectory() {
    return Poco::Path::temp();
}

TemporaryFolder::TemporaryFolder() {
    // The per-user temporary folder is private already; a random name keeps concurrent runs apart.
    const std::string name = temporaryDirectory() + "varno-imza-" +
                             Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    Poco::File file(name);
    if (!file.createDirectory()) throw Poco::CreateFileException(name);
    folder = name;
}

TemporaryFolder::~TemporaryFolder() {
    try {
        Poco::File(folder).remove(true);
    } catch (...) {
    }
}

std::string TemporaryFolder::filePath(const std::string& name) const {
    return folder + "\\" + name;
}

std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension) {
    Poco::TemporaryFile file;
    file.keep();
    Poco::Path path(file.path());
    path.setExtension(extension);
    Poco::FileOutputStream out(path.toString(), std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    out.close();
    return path.toString();
}

}  // namespace DigitalSignature::Gui
