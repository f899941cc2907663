// MESSAGE-INTEGRITY checks of received requests and responses, and which
// messages carry credentials at all.
#pragma once

#include "p2p/stun/stun_msg.h"

#include <cstdint>

// 1 when the message should carry credentials: requests and success
// responses, and error responses other than 400, 401, 420 and 438.
int ravu_p2p_stun_auth_valid_for_msg(const ravu_p2p_stun_msg* msg);

// packet is the received bytes request was decoded from. 0 when USERNAME
// equals username and MESSAGE-INTEGRITY matches key; 400 when either is
// missing, 401 on a mismatch, 1004 for missing arguments, 10002 when the
// attributes do not lie within the packet.
int ravu_p2p_stun_authenticate_request(const uv_buf_t* packet, const ravu_p2p_stun_msg* request,
                                       const char* username, const uint8_t* key, uint32_t key_len);
// 0 when MESSAGE-INTEGRITY matches key; 401 when missing or wrong.
int ravu_p2p_stun_authenticate_response(const uv_buf_t* packet, const ravu_p2p_stun_msg* response,
                                        const uint8_t* key, uint32_t key_len);
