#pragma once
// Sockets: owned like any descriptor, with their options and address text.
#include "service/store/fd.h"

#include <netinet/in.h>

#include <string>

namespace drisk {

// A socket is owned like any other descriptor: closed when its owner goes away.
using Socket = Fd;

// Sets SO_RCVTIMEO and SO_SNDTIMEO; returns false on failure (errno set).
bool set_socket_timeout(int fd, double seconds);

// Dotted text of an IPv4 socket address.
std::string peer_address_text(const sockaddr_in& addr);

}  // namespace drisk
