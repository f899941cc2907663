// One received datagram of a UDP relay socket, as its read callback hands it
// on; exposed for the fuzz harness, which feeds datagrams in every state.
#pragma once

#include "p2p/relay/relay_sock.h"

#include <cstdint>
#include <sys/socket.h>

void relay_udp_sock_input(ravu_p2p_udp_sock* sock, const uint8_t* data, uint32_t size,
                          const sockaddr* source);
