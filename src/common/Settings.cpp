/*
 * Reads the two settings files afresh on each call and rewrites only the user's. All reading goes
 * through one helper that tells a missing file from an unreadable one. Plain readers ignore the
 * difference and get an empty object; an update starts from empty when the file is missing but
 * stops when it is unreadable. Updates hold a mutex from the read to the rename, so that two of
 * them cannot lose each other's change.
 */
#include "common/Settings.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/Process.h>

#include <sstream>
#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

// A settings file is a few hundred bytes; anything far larger is not one of ours.
constexpr std::streamsize largestSettingsFile = 1 << 20;

enum class FileState { missing, read, unreadable };

// Leaves a usable object behind in every case, so callers may dereference it without a null check.
// An empty path counts as a missing file.
FileState readObject(const std::string& path, Poco::JSON::Object::Ptr& object) {
    object = new Poco::JSON::Object;
    if (path.empty()) return FileState::missing;
    try {
        Poco::File file(path);
        if (!file.exists()) return FileState::missing;
        if (!file.isFile() || file.getSize() > static_cast<Poco::File::FileSize>(largestSettingsFile))
            return FileState::unreadable;
        Poco::FileInputStream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var parsed = parser.parse(text.str());
        // Valid JSON with another root, such as an array, is unreadable too, so an update will not
        // overwrite it.
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return FileState::unreadable;
        object = parsed.extract<Poco::JSON::Object::Ptr>();
        return FileState::read;
    } catch (...) {
        object = new Poco::JSON::Object;
        return FileState::unreadable;
    }
}

}  // namespace

SettingsStore::SettingsStore(SettingsFiles files) : paths(std::move(files)) {}

Poco::JSON::Object::Ptr SettingsStore::user() const {
    Poco::JSON::Object::Ptr object;
    readObject(paths.user, object);
    return object;
}

Poco::JSON::Object::Ptr SettingsStore::machine() const {
    Poco::JSON::Object::Ptr object;
    readObject(paths.machine, object);
    return object;
}

// If the given change throws, the exception passes through before anything on disk was touched.
void SettingsStore::updateUser(const std::function<void(Poco::JSON::Object&)>& change) {
    std::lock_guard<std::mutex> lock(writing);
    if (paths.user.empty()) throw std::runtime_error(settingsNotWritableCode);
    Poco::JSON::Object::Ptr object;
    if (readObject(paths.user, object) == FileState::unreadable)
        throw std::runtime_error(settingsNotWritableCode);
    change(*object);
    try {
        const Poco::Path path(paths.user);
        Poco::File(path.parent()).createDirectories();
        // Written beside it and renamed over it: a crash or a full disk leaves the old file whole.
        const std::string temporary = paths.user + "." + std::to_string(Poco::Process::id()) + ".tmp";
        {
            Poco::FileOutputStream out(temporary);
            object->stringify(out, 4);
            out << '\n';
            // Closed before the check, because buffered bytes may fail to reach the disk only at
            // this point; the rename must not put a cut-off file in place.
            out.close();
            if (!out.good()) {
                Poco::File(temporary).remove();
                throw std::runtime_error(settingsNotWritableCode);
            }
        }
        Poco::File(temporary).renameTo(paths.user);
    } catch (const std::runtime_error&) {
        // Already carries the settings code. Poco's own exceptions do not derive from
        // std::runtime_error, so they land in the next handler and are turned into that code.
        throw;
    } catch (...) {
        throw std::runtime_error(settingsNotWritableCode);
    }
}

std::vector<std::string> SettingsStore::stringList(const Poco::JSON::Object& settings,
                                                   const std::string& member) {
    std::vector<std::string> values;
    const Poco::JSON::Array::Ptr array = settings.getArray(member);
    // A member that is absent or not an array gives an empty list.
    if (array.isNull()) return values;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const Poco::Dynamic::Var value = array->get(static_cast<unsigned int>(i));
        if (value.isString()) values.push_back(value.extract<std::string>());
    }
    return values;
}

}  // namespace DigitalSignature::Gui
