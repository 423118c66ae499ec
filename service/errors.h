#pragma once
// The three families of failure that travel through the service.
//
//  - TransportError: the socket failed (peer gone, time-out, OS error). Ends one
//    connection; logged as `warn` once the device is known.
//  - ProtocolError: the peer broke the protocol. Ends one connection; logged `bad`.
//  - StorageError: storing one upload failed. Answered to the phone as a refusal
//    carrying what(); the connection goes on.
#include <stdexcept>
#include <string>

namespace drisk {

struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StorageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The operating system's text for an errno value ("No space left on device").
std::string os_error_text(int err);

}  // namespace drisk
