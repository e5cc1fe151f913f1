// Fixture of the stand-in's tests: a strict JSON parse of a reply.
#pragma once

#include <json/json.h>

#include <sstream>
#include <string>

// Parses a reply text the test expects to be JSON; null when it is not.
inline Json::Value parseJson(const std::string& text)
{
    Json::Value root;
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) return Json::Value();
    return root;
}
