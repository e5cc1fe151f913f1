// Reads the --config file and checks it is a JSON object with the three credential strings.
#include "config_file.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Reads the whole file; false with the reason in `error` otherwise.
bool readWholeFile(const std::string& path, std::string& contents, int& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        error = EISDIR;
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

ConfigFile readConfigFile(const std::string& path)
{
    std::string json;
    int error = 0;
    if (!readWholeFile(path, json, error)) {
        return {"", "cannot read config file '" + path + "': " + std::strerror(error)};
    }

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
