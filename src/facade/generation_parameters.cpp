// The sizes, number and styles the engine offers, and the setters that check against them.
#include <algorithm>

#include "base/engine_error.h"
#include "facade/kelvora_vision_engine_private.h"

// The offered sizes and image count are what the setters below check against, so what the host is
// told and what is accepted cannot drift apart. A refused size or count is recorded in lastError
// and leaves -1 in the setting. All writes happen under settingsMutex, the lock
// currentParameters() takes to copy the settings for a run.
std::vector<std::pair<int, int>> KelvoraVisionEnginePrivate::supportedImageSizes() const
{
    return {{512, 512}, {640, 360}, {640, 480},  {640, 640},  {680, 512},
            {512, 680}, {768, 768}, {720, 1280}, {1280, 720}, {1024, 1024}};
}

void KelvoraVisionEnginePrivate::setImageSize(int width, int height)
{
    const auto sizes = supportedImageSizes();
    const bool supported =
        width > 0 && height > 0 &&
        std::find(sizes.begin(), sizes.end(), std::make_pair(width, height)) != sizes.end();
    // Built before the lock is taken, so a throw here leaves every setting as it was.
    ai_engine::EngineError rejection =
        supported ? ai_engine::EngineError{} : engineError(102, "Unsupported size of images");
    const kelvora::MutexLock lock(settingsMutex);
    if (!supported) {
        lastError = std::move(rejection);
        // A run that began earlier sees the raised count in recordRunError() and leaves this
        // rejection in place.
        ++lastErrorWrites;
        // The earlier size is not kept: 640x480 followed by 500x500 leaves -1 in both fields.
        imageWidth = -1;
        imageHeight = -1;
        return;
    }
    imageWidth = width;
    imageHeight = height;
}

int KelvoraVisionEnginePrivate::supportedImageNumber() const { return 1; }

void KelvoraVisionEnginePrivate::setImageNumber(int number)
{
    // With a limit of 1, only 1 passes; 0 and 2 are refused.
    const bool supported = number > 0 && number <= supportedImageNumber();
    ai_engine::EngineError rejection =
        supported ? ai_engine::EngineError{} : engineError(103, "Unsupported number of images");
    const kelvora::MutexLock lock(settingsMutex);
    if (!supported) {
        lastError = std::move(rejection);
        ++lastErrorWrites;
        imageNumber = -1;
        return;
    }
    imageNumber = number;
}

std::vector<std::string> KelvoraVisionEnginePrivate::supportedImageStyles() const
{
    return {"探索无限",   "古风",     "二次元",     "写实风格", "浮世绘",     "low poly",
            "未来主义",   "像素风格", "概念艺术",   "赛博朋克", "洛丽塔风格", "巴洛克风格",
            "超现实主义", "水彩画",   "蒸汽波艺术", "油画",     "卡通画"};
}

void KelvoraVisionEnginePrivate::setImageStyle(const std::string& style)
{
    std::string copy = style;
    // Taken after the copy, so only a move happens under the lock.
    const kelvora::MutexLock lock(settingsMutex);
    imageStyle = std::move(copy);
}
