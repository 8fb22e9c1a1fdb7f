#pragma once

// The card holder at the X server: windows found by the title the window manager reads
// (_NET_WM_NAME: xdotool's search reads WM_NAME only, which GTK leaves unset for a title with "İ"),
// keys typed and pressed with xdotool, and screenshots for the checks' folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace DigitalSignature::Gui::Test {

inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[256];
        while (std::fgets(block, sizeof block, pipe) != nullptr) output += block;
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// The viewable top-level window titled `title`, or empty.
inline std::string windowTitled(const std::string& title) {
    std::istringstream tree(run("xwininfo -root -children"));
    std::string id;
    while (tree >> id) {
        if (id.rfind("0x", 0) != 0) continue;
        if (run("xprop -id " + id + " _NET_WM_NAME 2>/dev/null") ==
                "_NET_WM_NAME(UTF8_STRING) = \"" + title + "\"" &&
            run("xwininfo -id " + id).find("IsViewable") != std::string::npos)
            return id;
    }
    return {};
}

inline std::string awaitWindowTitled(const std::string& title, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
        const std::string id = windowTitled(title);
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

inline void type(const std::string& window, const std::string& keys) {
    run("xdotool windowfocus --sync " + window + " 2>/dev/null");
    run("xdotool type --delay 30 '" + keys + "'");
}

inline void press(const std::string& window, const std::string& key) {
    run("xdotool windowfocus --sync " + window + " 2>/dev/null");
    run("xdotool key " + key);
}

// A click at a point of the screen, as the card holder's mouse gives it.
inline void clickAt(int x, int y) {
    run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Keeps a picture of the window in the folder of the checks' screenshots, when one is given.
inline void screenshot(const std::string& window, const std::string& name) {
    const char* artifacts = std::getenv("VARNO_ARTIFACTS");
    if (artifacts == nullptr) return;
    run(std::string("mkdir -p '") + artifacts + "'; import -window " + window + " '" + artifacts + "/" +
        name + "'");
}

}  // namespace DigitalSignature::Gui::Test
