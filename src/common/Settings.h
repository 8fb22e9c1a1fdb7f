#pragma once

#include <Poco/JSON/Object.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// Where the agent's settings live: the card holder's own file, which the agent writes, and the
// administrator's machine-wide file, which it only reads and whose entries come first.
struct SettingsFiles {
    std::string user;
    std::string machine;
};

// The agent's settings: two small JSON objects read when asked (so an administrator's change counts at
// the next request) and the user's written whole, through a temporary file, keeping every member this
// version does not know.
class SettingsStore {
public:
    explicit SettingsStore(SettingsFiles files);

    // An empty object when the file is missing or cannot be read as a JSON object.
    Poco::JSON::Object::Ptr user() const;
    Poco::JSON::Object::Ptr machine() const;

    // Reads the user's file, lets `change` edit it and writes it back, one change at a time. Throws
    // SETTINGS_NOT_WRITABLE when it cannot be written, and also when the file exists but cannot be read:
    // rewriting it would lose what the holder or another version put there.
    void updateUser(const std::function<void(Poco::JSON::Object&)>& change);

    const SettingsFiles& files() const { return paths; }

    // The strings of an array member; anything else in it is skipped.
    static std::vector<std::string> stringList(const Poco::JSON::Object& settings, const std::string& member);

private:
    SettingsFiles paths;
    std::mutex writing;
};

constexpr const char* settingsNotWritableCode = "SETTINGS_NOT_WRITABLE";

}  // namespace DigitalSignature::Gui
