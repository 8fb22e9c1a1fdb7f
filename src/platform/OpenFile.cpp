#include "platform/OpenFile.h"

#include <Poco/Exception.h>

#include <gio/gio.h>

namespace DigitalSignature::Gui {

namespace {

// The type of a ".cer" file, then the older name that some viewers still register for.
const char* const certificateTypes[] = {"application/pkix-cert", "application/x-x509-ca-cert"};

struct Unref {
    gpointer object;
    ~Unref() {
        if (object != nullptr) g_object_unref(object);
    }
};

}  // namespace

void openAsCertificate(const std::string& path) {
    for (const char* type : certificateTypes) {
        // The desktop's default for the type (mimeapps.list, then the programs that declare it).
        GAppInfo* program = g_app_info_get_default_for_type(type, FALSE);
        const Unref programGuard{program};
        if (program == nullptr) continue;
        GFile* file = g_file_new_for_path(path.c_str());
        const Unref fileGuard{file};
        GList files{file, nullptr, nullptr};
        GError* error = nullptr;
        // GIO starts the program detached, with none of our descriptors: it may outlive the agent.
        const gboolean started = g_app_info_launch(program, &files, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        if (started) return;
    }
    throw Poco::SystemException("VIEWER_NOT_STARTED");
}

}  // namespace DigitalSignature::Gui
