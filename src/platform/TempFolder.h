#pragma once

#include <string>

namespace DigitalSignature::Gui {

// The user's temporary directory, with a trailing separator.
std::string temporaryDirectory();

// A folder of its own in the temporary directory, with an unguessable name and open to its owner only,
// because the files of a helper run (the document, the certificate) must not be readable or replaceable
// by other users. It goes, with everything in it, when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return folder; }
    // The path of a file in the folder; the file itself is not created.
    std::string filePath(const std::string& name) const;

private:
    std::string folder;
};

// Writes the bytes into a new file of the temporary directory, named "<unguessable>.<extension>" and
// created exclusively, readable by its owner only, and keeps it. Returns its path. Failures raise the
// file exceptions of the POCO library with the path as message.
std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension);

}  // namespace DigitalSignature::Gui
