// The demo's --config file: read, checked for the three credentials, never quoted in an
// error. Apart from main.cpp so that tests check it without running the program.
#ifndef KELVORA_DEMO_CONFIG_FILE_H
#define KELVORA_DEMO_CONFIG_FILE_H

#include <string>

// The engine configuration read from a file: the JSON text to hand to
// setConfig(), or one line naming the problem. The line never quotes the
// file's contents, which hold the API secret.
struct ConfigFile {
    std::string json;
    std::string error;
};

ConfigFile readConfigFile(const std::string& path);

#endif  // KELVORA_DEMO_CONFIG_FILE_H
