// Ending the connections a listener accepted, from outside the threads that serve them.
#pragma once

namespace kelvora_standin {

// Shuts down, in both directions, every connected TCP socket of this process whose local
// port is `port`: the connections accepted on a listener there. Their serving threads see
// the end at once, also while they wait for a kept connection's next request. The sockets
// stay open; their owners close them.
void shutDownConnectionsAcceptedOn(int port);

}  // namespace kelvora_standin
