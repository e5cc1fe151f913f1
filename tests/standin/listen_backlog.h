// The backlog a listening TCP socket was given, as the kernel reports it.
#pragma once

// The accept queue's limit of the IPv4 socket listening on `port` in this network namespace
// (what `ss -lt` shows as Send-Q), or -1 when none listens there or the kernel does not say.
int listenBacklogOfPort(int port);
