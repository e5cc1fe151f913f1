// Tells a reply that never began from one that began and broke off: the received TCP bytes of
// a plain connection, read when curl closes it, and the application data records of a TLS one,
// seen by OpenSSL's record callback.
#include "transfer/reply_byte_watch.h"

// The kernel's own tcp_info: glibc's copy lacks the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace kelvora {

namespace {

// The kernel's TCP states after a FIN from the peer (glibc's names for them come with its own
// tcp_info, which lacks the byte counters).
constexpr unsigned kTimeWait = 6;
constexpr unsigned kCloseWait = 8;
constexpr unsigned kLastAck = 9;
constexpr unsigned kClosing = 11;

// OpenSSL's record callback: one call per record header read, and in TLS 1.3 one more with
// the decrypted record's own type (every 1.3 record wears the application data type outside).
void onTlsRecord(int written, int /*version*/, int contentType, const void* bytes, std::size_t length,
                 SSL* ssl, void* seen) noexcept
{
    if (written != 0 || length == 0) {
        return;
    }
    const auto type = *static_cast<const unsigned char*>(bytes);
    const bool innerType = contentType == SSL3_RT_INNER_CONTENT_TYPE;
    const bool plainHeader = contentType == SSL3_RT_HEADER && SSL_version(ssl) != TLS1_3_VERSION;
    if ((innerType || plainHeader) && type == SSL3_RT_APPLICATION_DATA) {
        *static_cast<bool*>(seen) = true;
    }
}

}  // namespace

void ReplyByteWatch::attach(CURL* handle, bool tls)
{
    if (tls) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ReplyByteWatch::tlsContext);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    } else {
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &ReplyByteWatch::closeSocket);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
    }
}

int ReplyByteWatch::closeSocket(void* watch, curl_socket_t socket) noexcept
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
        // The kernel counts a received FIN as one byte of the stream.
        const bool finReceived = info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck ||
                                 info.tcpi_state == kClosing || info.tcpi_state == kTimeWait;
        if (info.tcpi_bytes_received > (finReceived ? 1u : 0u)) {
            static_cast<ReplyByteWatch*>(watch)->seen_ = true;
        }
    }
    return ::close(socket);
}

CURLcode ReplyByteWatch::tlsContext(CURL* /*handle*/, void* context, void* watch) noexcept
{
    auto* const tlsContext = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_msg_callback(tlsContext, &onTlsRecord);
    SSL_CTX_set_msg_callback_arg(tlsContext, &static_cast<ReplyByteWatch*>(watch)->seen_);
    return CURLE_OK;
}

}  // namespace kelvora
