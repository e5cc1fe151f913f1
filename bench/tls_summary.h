// What the stand-in saw of its clients' TLS: protocol, key-exchange group, resumption and the
// groups offered, so that every benchmark says under which TLS conditions it measured.
#ifndef KELVORA_BENCH_TLS_SUMMARY_H
#define KELVORA_BENCH_TLS_SUMMARY_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "received_request.h"

// One line for `requests` of one client: "TLSv1.3, group secp384r1 (P-384), 63 connections
// (62 resumed) for 63 requests; offered: ...", or "plain HTTP".
inline std::string tlsSummary(const std::vector<kelvora_standin::ReceivedRequest>& requests)
{
    std::map<std::string, std::size_t> settled;  // "protocol, group" and its requests
    // One client's requests come one after the other: a new port is a new connection.
    std::size_t connections = 0;
    std::size_t resumed = 0;
    int port = -1;
    std::string offered;
    for (const auto& request : requests) {
        if (request.tls.protocol.empty()) {
            ++settled["plain HTTP"];
            continue;
        }
        ++settled[request.tls.protocol + ", group " + request.tls.group];
        if (request.remotePort != port) {
            port = request.remotePort;
            ++connections;
            resumed += request.tls.resumed ? 1 : 0;
        }
        offered = request.tls.offeredGroups;
    }
    std::string text;
    for (const auto& [what, count] : settled) {
        text += (text.empty() ? "" : " / ") + what +
                (settled.size() > 1 ? " (" + std::to_string(count) + ")" : "");
    }
    if (connections > 0) {
        text += ", " + std::to_string(connections) + " connections (" + std::to_string(resumed) +
                " resumed) for " + std::to_string(requests.size()) + " requests; the client offered " +
                offered;
    }
    return text;
}

#endif  // KELVORA_BENCH_TLS_SUMMARY_H
