#pragma once

// What every answer of the service must carry, written out independently of the handler's own table.

#include <string>
#include <utility>
#include <vector>

namespace DigitalSignature::Gui::Testing {

// The fixed CORS and cache headers, in the order they are sent.
inline const std::vector<std::pair<std::string, std::string>> fixedHeaders{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET,POST,OPTIONS"},
    {"Access-Control-Allow-Headers",
     "accept,authorization,content-type,soapaction,x-requested-with,username,password,user-agent"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Cache-Control", "no-cache, no-store, max-age=0, must-revalidate, no-cache"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
};

// The error body byte for byte: indentation 4, errorCode before errorMessage.
inline std::string errorBody(const std::string& code, const std::string& text) {
    return "{\n    \"error\": {\n        \"errorCode\": \"" + code + "\",\n        \"errorMessage\": \"" +
           text + "\"\n    }\n}";
}

}  // namespace DigitalSignature::Gui::Testing
