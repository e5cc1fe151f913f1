// The model descriptor JSON, kept as one verbatim text.
#include "facade/model_descriptor.h"

namespace kelvora_vision_model {

// Hosts compare this text as published, so it is kept verbatim rather than
// generated: a leading line break, four spaces per level, and a closing brace
// followed by a line break and four spaces.
const char* modelDescriptor()
{
    return R"(
    {
        "vendor": "Kelvora",
        "models": [
            {
                "modelName": "kelvora-orvath-image-generation",
                "displayName": "Kelvora-图片生成",
                "model": "Kelvora-图片生成",
                "brand": "orvath",
                "subConfig": [
                    {
                        "name": "图片生成",
                        "config": [
                            {
                                "friendlyName": "APPID",
                                "configName": "appId"
                            },
                            {
                                "friendlyName": "APIKey",
                                "configName": "apiKey"
                            },
                            {
                                "friendlyName": "APISecret",
                                "configName": "secretKey"
                            }
                        ]
                    }
                ],
                "is3rdModel": true,
                "feedbackUrl": "https://console.kelvora.com/workorder/create"
            }
        ]
    }
    )";
}

}  // namespace kelvora_vision_model
