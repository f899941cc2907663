/*
 * Each received frame of a connection goes through its session under the link mutex. An open
 * session's frame is authenticated and decrypted into buf for dispatch, a hello is answered with
 * the device's nonce and proof, and a good proof makes the client a key holder. Any other frame
 * ends the connection. The stage key is copied to the stack for each frame and wiped before any
 * send, and replies go out after the mutex is released, chosen by the step recorded inside the
 * lock.
 */
#include "device/lan/lan_sess_link.h"

#include "base/log/log.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_keys.h"
#include "platform/secure_random.h"

#include <mbedtls/platform_util.h>

namespace
{

// The outcome decided under the mutex; the reply, if any, is sent after the lock is released.
enum class Step { Refused, Answer, Opened, Dispatch };

// Ends the connection (mutex held); one line.
VOID_T refuse_locked(LAN_CLIENT_S* c, UINT_T fr_type, const CHAR_T* why)
{
    // The fault mark hands the close to the server thread; the session's nonces and keys are wiped
    // at once, before that close.
    c->fault = 1;
    lan_sess_clear(&c->sess);
    PR_ERR("LAN session of client %d closed: frame type %u %s", c->fd, fr_type, why);
}

// The oldest idle session gives way once more are open than key holders
// may be: stale sessions never lock out a phone that proved the key.
VOID_T make_room_locked(LAN_PRO_CNTL_S& lan, const LAN_CLIENT_S* self)
{
    // The caller's index is passed by pointer difference, so self must point into lan.clients; a
    // negative result means nobody has to give way.
    const INT_T i =
        lan_kh_session_gives_way(lan.clients, lan.c_fd_cnt, static_cast<INT_T>(self - lan.clients));
    if (i >= 0) {
        PR_NOTICE("LAN session of client %d, the oldest idle, gives way to client %d", lan.clients[i].fd,
                  self->fd);
        lan.clients[i].fault = 1;
        lan_sess_clear(&lan.clients[i].sess);
    }
}

} // namespace

BOOL_T lan_sess_receive(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, LAN_APP_FRAME_S* inner,
                        BYTE_T* buf)
{
    LAN_PRO_CNTL_S& lan = *ctx;
    BYTE_T key[LAN_KEY_LEN];
    lan_stage_key(key);
    BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN];
    Step step = Step::Refused;
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        LAN_CLIENT_S* c = lan_find_client_locked(ctx, fd);
        // A client already marked to close takes no more frames, and the copied key is wiped on
        // this early return too.
        if (c == nullptr || c->fault) {
            mbedtls_platform_zeroize(key, sizeof(key));
            return FALSE;
        }
        LAN_SESSION_S& s = c->sess;
        if (s.state == LAN_SESS_OPEN) {
            // On success buf holds the plaintext: a frame whose data_len is 48 gives 32 bytes, the
            // 16-byte tag dropped.
            if (lan_sess_open(&s, f->fr_num, f->fr_type, f->data, f->data_len, buf)) {
                *inner = *f;
                inner->data = buf;
                inner->data_len = f->data_len - LAN_SESS_TAG_LEN;
                inner->sealed = TRUE;
                step = Step::Dispatch;
            } else {
                refuse_locked(c, f->fr_type, "failed its authentication");
            }
        } else if (f->fr_type == FRM_TP_SESS_HELLO) {
            BYTE_T ns[LAN_SESS_NONCE_LEN];
            // The device's nonce comes fresh from the platform generator; if none is had, the
            // client is refused rather than answered.
            if (plat_random_bytes(ns, sizeof(ns)) != 0) {
                refuse_locked(c, f->fr_type, "found no random nonce");
            } else if (!lan_sess_hello(&s, key, f->data, f->data_len, ns, reply)) {
                refuse_locked(c, f->fr_type, "is no hello the session takes now");
            } else {
                step = Step::Answer;
            }
        } else if (f->fr_type == FRM_TP_SESS_PROOF) {
            if (lan_sess_proof(&s, key, f->data, f->data_len)) {
                // keyed is set before make_room_locked, so this client counts among the key
                // holders when one gives way.
                c->keyed = TRUE;
                ++lan.stats.keyed;
                make_room_locked(lan, c);
                step = Step::Opened;
            } else {
                refuse_locked(c, f->fr_type, "proved no key");
            }
        } else {
            // Before the session opens, any type but hello or proof ends the connection, e.g. a
            // command of type 7.
            refuse_locked(c, f->fr_type, "came before the session");
        }
    }
    mbedtls_platform_zeroize(key, sizeof(key));
    if (step == Step::Answer) {
        // The hello reply goes out unsealed: no session keys exist yet.
        lan_send_to(ctx, fd, f->fr_num, FRM_TP_SESS_HELLO, 0, reply, sizeof(reply), FALSE);
    } else if (step == Step::Opened) {
        PR_DEBUG("client %d holds the key: its session is open", fd);
        lan_answer_ok(ctx, fd, f->fr_num, FRM_TP_SESS_PROOF); // sealed: the phone sees the keys agree
    }
    // Only an opened frame is handed back for dispatch; handshake frames and refusals return
    // FALSE.
    return step == Step::Dispatch ? TRUE : FALSE;
}
