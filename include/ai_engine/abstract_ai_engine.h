// The host framework's root engine interface: identity, model selection and configuration,
// common to every kind of engine the host loads.
#ifndef AI_ENGINE_ABSTRACT_AI_ENGINE_H
#define AI_ENGINE_ABSTRACT_AI_ENGINE_H

#include <string>

#include "ai_engine/engine_outcome.h"
#include "ai_engine/host_export.h"

namespace ai_engine {

// Root of every engine the host drives. Pure interface, no data.
class AI_ENGINE_HOST_API AbstractAiEngine {
public:
    virtual ~AbstractAiEngine() = default;

    virtual std::string engineName() const = 0;
    virtual bool isCloud() const = 0;
    virtual bool isBuiltInEngine() const = 0;
    virtual bool isCustomModelEngine() const = 0;
    virtual std::string modelInfo() const = 0;
    virtual bool setCurrentModel(const std::string& model) = 0;
    virtual std::string currentModel() const = 0;
    virtual std::string currentModelName() const = 0;
    virtual void setConfig(const std::string& config) = 0;
};

}  // namespace ai_engine

#endif  // AI_ENGINE_ABSTRACT_AI_ENGINE_H
