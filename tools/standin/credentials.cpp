// The stand-in's account as the configuration text an engine is given.
#include "credentials.h"

#include <json/value.h>
#include <json/writer.h>

namespace kelvora_standin {

std::string Credentials::configJson() const
{
    Json::Value config(Json::objectValue);
    config["appId"] = appId;
    config["apiKey"] = apiKey;
    config["secretKey"] = secretKey;
    return Json::writeString(Json::StreamWriterBuilder(), config);
}

}  // namespace kelvora_standin
