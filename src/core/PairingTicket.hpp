#pragma once

#include <string>

namespace quendrift {

// The pairing offer that the dashboard shows as a QR code; the viewer must send the code back before
// the ticket expires.
struct PairingTicket {
    std::string code;  // 32 lower-case hexadecimal characters from 16 secure random bytes
    std::string uri;   // the pairing link the QR code carries
    double expires = 0;  // system uptime in seconds at which the offer lapses
};

}  // namespace quendrift
