/*
 * Builds both settings paths from the environment and the password database without checking that
 * the files exist; with no folder for the user, files.user is left unassigned.
 */
#include "platform/SettingsFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace DigitalSignature::Gui {

namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') return home;
    // A missing or relative HOME falls back to the real user id's password entry.
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : std::string();
}

}  // namespace

SettingsFiles settingsFiles() {
    SettingsFiles files;
    files.machine = "/etc/varno-imza/settings.json";
    // A relative XDG_CONFIG_HOME is to be ignored, as the base-directory rules say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string folder = config != nullptr && *config == '/' ? std::string(config) : std::string();
    if (folder.empty()) {
        const std::string home = homeFolder();
        if (!home.empty()) folder = home + "/.config";
    }
    // HOME=/home/a without XDG_CONFIG_HOME gives /home/a/.config/varno-imza/settings.json.
    if (!folder.empty()) files.user = folder + "/varno-imza/settings.json";
    return files;
}

}  // namespace DigitalSignature::Gui
