// EngineDelivery: a reply delivery wired to an engine as a run wires it, for tests that drive
// the reply path without a transfer.
#ifndef KELVORA_TESTS_SUPPORT_ENGINE_DELIVERY_H
#define KELVORA_TESTS_SUPPORT_ENGINE_DELIVERY_H

#include "engine_test_peer.h"
#include "reply/reply_delivery.h"
#include "run/engine_reply_host.h"

class KelvoraVisionEnginePrivate;

namespace engine_delivery_detail {
// Holds the host so that it is made before the delivery that refers to it.
struct HostHolder {
    explicit HostHolder(KelvoraVisionEnginePrivate& engine)
        : host(KelvoraVisionEngineTestPeer::runHost(engine), KelvoraVisionEngineTestPeer::runControl(engine),
               KelvoraVisionEngineTestPeer::displayName(engine))
    {
    }
    kelvora::EngineReplyHost host;
};
}  // namespace engine_delivery_detail

// The terms are the engine's as they are when this is made: seed the image
// number first.
class EngineDelivery : private engine_delivery_detail::HostHolder, public kelvora::ReplyDelivery {
public:
    explicit EngineDelivery(KelvoraVisionEnginePrivate& engine)
        : HostHolder(engine),
          kelvora::ReplyDelivery(host, {KelvoraVisionEngineTestPeer::displayName(engine),
                                        KelvoraVisionEngineTestPeer::requestedImageNumber(engine),
                                        KelvoraVisionEngineTestPeer::engineSettings(engine).replyCeiling})
    {
    }
};

#endif  // KELVORA_TESTS_SUPPORT_ENGINE_DELIVERY_H
