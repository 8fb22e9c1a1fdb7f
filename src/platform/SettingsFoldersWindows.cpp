/*
 * Asks the shell for two application data folders and appends the same subfolder and file name to
 * each; a failed lookup gives an empty path.
 */
#include "platform/SettingsFolders.h"

#include "platform/WindowsSearch.h"

#include <shlobj.h>

namespace DigitalSignature::Gui {

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = WindowsSearch::utf8(path);
    // The caller must free this buffer even after a failed call; null is ignored.
    CoTaskMemFree(path);
    return folder;
}

std::string inFolder(const std::string& folder) {
    return folder.empty() ? std::string() : folder + "\\Varno \xC4\xB0mza\\settings.json";
}

}  // namespace

SettingsFiles settingsFiles() {
    return {inFolder(knownFolder(FOLDERID_RoamingAppData)), inFolder(knownFolder(FOLDERID_ProgramData))};
}

}  // namespace DigitalSignature::Gui
