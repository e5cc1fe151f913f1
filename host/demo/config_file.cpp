#include "config_file.h"

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

ConfigFile readConfigFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {"", "cannot read config file '" + path + "': " + std::strerror(errno)};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return {"", "cannot read config file '" + path + "': " + std::strerror(errno)};
    }
    const std::string json = text.str();

    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseErrors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors)) {
        // jsoncpp's messages quote the text around the fault, which may be the secret.
        return {"", "invalid config file '" + path + "': not valid JSON"};
    }
    if (!root.isObject()) {
        return {"", "invalid config file '" + path + "': expected a JSON object"};
    }
    for (const char* key : {"appId", "apiKey", "secretKey"}) {
        if (!root.isMember(key)) {
            return {"", "invalid config file '" + path + "': missing \"" + key + "\""};
        }
        if (!root[key].isString() || root[key].asString().empty()) {
            return {"", "invalid config file '" + path + "': \"" + key + "\" must be a non-empty string"};
        }
    }
    return {json, ""};
}
