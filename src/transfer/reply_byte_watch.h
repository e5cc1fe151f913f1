// ReplyByteWatch: whether a transfer's connection brought back any byte of a reply at all, a
// partial status line included, which curl's own counters (whole header lines, body bytes)
// cannot tell.
#ifndef KELVORA_TRANSFER_REPLY_BYTE_WATCH_H
#define KELVORA_TRANSFER_REPLY_BYTE_WATCH_H

#include <curl/curl.h>

namespace kelvora {

class ReplyByteWatch {
public:
    // Watches the connections `handle` opens from now on: over TLS the application data
    // records received (handshake records and session tickets are no reply), else the TCP
    // bytes received. The watch must outlive the transfer.
    void attach(CURL* handle, bool tls);

    // Some byte of a reply arrived on a connection that has been closed (over TLS: that
    // arrived at all).
    bool sawReplyBytes() const { return seen_; }

private:
    static int closeSocket(void* watch, curl_socket_t socket) noexcept;
    static CURLcode tlsContext(CURL* handle, void* context, void* watch) noexcept;

    bool seen_ = false;
};

}  // namespace kelvora

#endif  // KELVORA_TRANSFER_REPLY_BYTE_WATCH_H
