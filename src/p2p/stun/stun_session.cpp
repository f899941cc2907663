/*
 * Runs STUN transactions for one owner on a libuv loop. Outgoing requests, indications and
 * responses are built, signed and sent through cfg.on_send_msg, and received packets are decoded
 * and routed by message class. Each outgoing message lives in a StunTdata record: a request waits
 * on the pending list under a client transaction until it completes, and a response stays on the
 * cached list for kResponseCacheMs so a retransmitted request gets the same answer. Credentials
 * come from the owner's callbacks, and one long-term challenge per request is answered by a retry.
 * Create the session with a config that names a loop, set credentials before traffic, and destroy
 * it to free every record.
 */
#include "p2p/stun/stun_session.h"

#include "base/util/ravu_list.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/stun/stun_auth.h"
#include "p2p/stun/stun_tsx.h"
#include "p2p/util/addr_probe.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace
{

constexpr char kDefaultSoftware[] = "ravu_p2p_sdk_v3.3.1";
// How long a sent response stays cached for retransmitted requests, in milliseconds.
constexpr uint64_t kResponseCacheMs = 3000;
// Size of each encode buffer; a message that does not fit fails to encode with ETOOSMALL.
constexpr size_t kPacketSize = 1500;

// One outgoing message: a pending request or a cached response.
struct StunTdata {
    LIST_HEAD link; // first: list nodes lead back to the record
    // The request this message was built from; handed back to the owner on completion and reused
    // for a challenge retry.
    ravu_p2p_stun_req* req;
    ravu_p2p_stun_session* sess;
    ravu_p2p_stun_msg* msg;
    // The owner's opaque value, passed back to every callback for this record.
    void* token;
    // Client transaction for a request; set only on that path in send_tdata.
    ravu_p2p_stun_client_tsx* tsx;
    // Copy of the id that find_tdata compares when a response or a retransmitted request arrives.
    uint8_t tsx_id[12];
    // Credentials fetched for this message. After sending, key_len is 0 if the message went
    // unsigned.
    ravu_p2p_stun_cred cred;
    // Nonzero for a retry that already answered a challenge, so a further 401/438 goes to the
    // owner.
    int challenge_answered;
    std::array<uint8_t, kPacketSize> packet;
    // Bytes used in packet; 0 after a failed encode.
    size_t packet_len;
    ravu_p2p_sockaddr dst;
    // One-shot timer that drops a cached response.
    uv_timer_t* cache_timer;
};

// Valid only because link is the first member of StunTdata.
StunTdata* tdata_of(LIST_HEAD* node)
{
    return reinterpret_cast<StunTdata*>(node);
}

} // namespace

struct ravu_p2p_stun_session {
    ravu_p2p_stun_session_cfg cfg;
    void* user_data;
    ravu_p2p_stun_cred_cb cred_cb;
    LIST_HEAD pending; // newest first
    LIST_HEAD cached;  // newest first
};

namespace
{

// Unlinks and frees the record together with its message, transaction and cache timer. The timer's
// memory is released by the close callback after the loop finishes closing the handle, not here.
void tdata_destroy(StunTdata* td)
{
    ravu_list_del_init(&td->link);
    ravu_p2p_stun_msg_destroy(td->msg);
    ravu_p2p_stun_client_tsx_destroy(td->tsx);
    if (td->cache_timer != nullptr) {
        uv_timer_stop(td->cache_timer);
        uv_close(reinterpret_cast<uv_handle_t*>(td->cache_timer), ravu_p2p_misc_release_uv_handle);
    }
    ravu_p2p_delete(td);
}

StunTdata* tdata_create(ravu_p2p_stun_session* sess, void* token)
{
    StunTdata* td = ravu_p2p_new<StunTdata>();
    if (td != nullptr) {
        INIT_LIST_HEAD(&td->link);
        td->sess = sess;
        td->token = token;
    }
    return td;
}

// Linear scan from the head; the first record whose magic and transaction id both match wins.
StunTdata* find_tdata(LIST_HEAD* head, uint32_t magic, const uint8_t* tsx_id)
{
    for (LIST_HEAD* node = head->next; node != head; node = node->next) {
        StunTdata* td = tdata_of(node);
        if (td->msg->magic == magic && memcmp(td->tsx_id, tsx_id, sizeof(td->tsx_id)) == 0) {
            return td;
        }
    }
    return nullptr;
}

// incoming and is_response tell the callback which case applies: 0/0 outgoing request, 0/1
// outgoing response, 1/0 incoming request, 1/1 incoming response. With no callback, incoming
// checks get 401, and outgoing messages go unsigned with empty credentials.
int get_cred(ravu_p2p_stun_session* sess, int incoming, int is_response, const char* username,
             ravu_p2p_stun_cred* cred)
{
    *cred = ravu_p2p_stun_cred{};
    if (sess->cred_cb.get_cred == nullptr) {
        return incoming != 0 ? RAVU_P2P_STUN_SC_UNAUTHORIZED : 0;
    }
    const int rc = sess->cred_cb.get_cred(sess->cred_cb.user_data, incoming, is_response, username, cred);
    // The callee's texts are used as C strings: keep them terminated.
    cred->username[sizeof(cred->username) - 1] = '\0';
    cred->realm[sizeof(cred->realm) - 1] = '\0';
    cred->nonce[sizeof(cred->nonce) - 1] = '\0';
    // Clamped to the key array, so encoding never reads past it.
    cred->key_len = std::min<uint32_t>(cred->key_len, sizeof(cred->key));
    return rc;
}

int add_text(ravu_p2p_stun_msg* msg, uint16_t type, const char* text)
{
    // Empty text adds nothing, so absent credentials simply leave their attributes out.
    if (text[0] == '\0') {
        return RAVU_P2P_SUCCESS;
    }
    const uv_buf_t value = uv_buf_init(const_cast<char*>(text), static_cast<unsigned>(strlen(text)));
    return ravu_p2p_stun_msg_add_string_attr(msg, type, &value);
}

// Encodes td->msg into td->packet, signed only when a key is given.
int encode_tdata(StunTdata* td, const ravu_p2p_stun_cred* cred)
{
    uv_buf_t out = uv_buf_init(reinterpret_cast<char*>(td->packet.data()), td->packet.size());
    const uv_buf_t key = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(cred->key)), cred->key_len);
    const int rc = ravu_p2p_stun_msg_encode(td->msg, &out, 0, cred->key_len != 0 ? &key : nullptr);
    td->packet_len = rc == RAVU_P2P_SUCCESS ? out.len : 0;
    return rc;
}

void tsx_on_complete(ravu_p2p_stun_client_tsx* tsx, int status, const ravu_p2p_stun_msg* response,
                     const ravu_p2p_sockaddr* source);

// Called by the transaction for each transmission of the request. A session without a sender
// reports ENOMEM.
int tsx_on_send(ravu_p2p_stun_client_tsx* tsx, const uv_buf_t* packet)
{
    auto* td = static_cast<StunTdata*>(ravu_p2p_stun_client_tsx_get_data(tsx));
    ravu_p2p_stun_session* sess = td->sess;
    return sess->cfg.on_send_msg != nullptr ? sess->cfg.on_send_msg(sess, td->token, packet, &td->dst)
                                            : static_cast<int>(RAVU_P2P_ENOMEM);
}

// Fired once, kResponseCacheMs after a response was sent; the cached record is dropped.
void on_cache_expired(uv_timer_t* timer)
{
    tdata_destroy(static_cast<StunTdata*>(timer->data));
}

// Adds SOFTWARE, credentials and FINGERPRINT, encodes, and sends td's message.
int send_tdata(ravu_p2p_stun_session* sess, StunTdata* td)
{
    // Attributes are appended in wire order: SOFTWARE, then for requests USERNAME, REALM and
    // NONCE, then MESSAGE-INTEGRITY, and FINGERPRINT last, the order that encode requires.
    ravu_p2p_stun_msg* msg = td->msg;
    const uint16_t cls = msg->type & RAVU_P2P_STUN_CLASS_MASK;
    ravu_p2p_stun_cred cred{};
    // A long-term request goes without credentials until the server named its realm.
    if (ravu_p2p_stun_auth_valid_for_msg(msg) != 0 &&
        !(td->cred.type == RAVU_P2P_STUN_CRED_LONG_TERM && td->cred.realm[0] == '\0')) {
        // ravu_p2p_stun_auth_valid_for_msg decides whether this kind of message carries
        // credentials at all; if not, cred stays empty.
        cred = td->cred;
    }
    int rc = add_text(msg, RAVU_P2P_STUN_ATTR_SOFTWARE, sess->cfg.software);
    if (rc == RAVU_P2P_SUCCESS && cls == RAVU_P2P_STUN_REQUEST_CLASS) {
        rc = add_text(msg, RAVU_P2P_STUN_ATTR_USERNAME, cred.username);
        if (rc == RAVU_P2P_SUCCESS) {
            rc = add_text(msg, RAVU_P2P_STUN_ATTR_REALM, cred.realm);
        }
        if (rc == RAVU_P2P_SUCCESS) {
            rc = add_text(msg, RAVU_P2P_STUN_ATTR_NONCE, cred.nonce);
        }
    }
    // Signs only when both a username and a key exist. Otherwise key_len is cleared so the message
    // is encoded unsigned.
    if (rc == RAVU_P2P_SUCCESS && cred.username[0] != '\0' && cred.key_len != 0) {
        rc = ravu_p2p_stun_msg_add_msgint_attr(msg);
    } else {
        cred.key_len = 0;
    }
    if (rc == RAVU_P2P_SUCCESS && sess->cfg.use_fingerprint != 0) {
        rc = ravu_p2p_stun_msg_add_uint_attr(msg, RAVU_P2P_STUN_ATTR_FINGERPRINT, 0);
    }
    if (rc == RAVU_P2P_SUCCESS) {
        rc = encode_tdata(td, &cred);
    }
    if (rc != RAVU_P2P_SUCCESS) {
        return rc;
    }
    td->cred.key_len = cred.key_len; // the key this message was signed with
    const uv_buf_t packet = uv_buf_init(reinterpret_cast<char*>(td->packet.data()), td->packet_len);

    // A request gets a transaction with an rto of at least 20 and joins pending before its first
    // send, so find_tdata can match the response.
    if (cls == RAVU_P2P_STUN_REQUEST_CLASS) {
        const ravu_p2p_stun_tsx_cb cb = {tsx_on_complete, tsx_on_send};
        rc = ravu_p2p_stun_client_tsx_create(std::max<uint16_t>(sess->cfg.rto, 20), sess->cfg.loop, &cb,
                                             &td->tsx);
        if (rc != RAVU_P2P_SUCCESS) {
            return rc;
        }
        ravu_p2p_stun_client_tsx_set_data(td->tsx, td);
        ravu_list_add(&td->link, &sess->pending);
        return ravu_p2p_stun_client_tsx_send_msg(td->tsx, 1, &packet);
    }
    // An indication is sent once, the sender's result is ignored, and the record is freed here, so
    // callers must not free it after success.
    if (cls == RAVU_P2P_STUN_INDICATION_CLASS) {
        if (sess->cfg.on_send_msg == nullptr) {
            return RAVU_P2P_ENOMEM;
        }
        sess->cfg.on_send_msg(sess, td->token, &packet, &td->dst);
        tdata_destroy(td);
        return RAVU_P2P_SUCCESS;
    }
    // Every other class is a response: it is cached under a one-shot timer of kResponseCacheMs,
    // which later frees the record, and then sent; the sender's result is ignored.
    td->cache_timer = static_cast<uv_timer_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_timer_t)));
    if (td->cache_timer == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    uv_timer_init(sess->cfg.loop, td->cache_timer);
    td->cache_timer->data = td;
    uv_timer_start(td->cache_timer, on_cache_expired, kResponseCacheMs, 0);
    ravu_list_add(&td->link, &sess->cached);
    if (sess->cfg.on_send_msg != nullptr) {
        sess->cfg.on_send_msg(sess, td->token, &packet, &td->dst);
    }
    return RAVU_P2P_SUCCESS;
}

// Builds a fresh message from req with the session magic and req's transaction id, copies req's
// attributes, fetches outgoing-request credentials and sends it. On any failure the record is
// freed; a credential failure returns 401.
int send_request(ravu_p2p_stun_session* sess, void* token, ravu_p2p_stun_req* req, int challenge_answered)
{
    StunTdata* td = tdata_create(sess, token);
    if (td == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    td->req = req;
    td->challenge_answered = challenge_answered;
    sockaddr_cp(&td->dst, &req->dst);
    int rc = ravu_p2p_stun_msg_create(req->msg.type, sess->cfg.magic, req->msg.tsx_id, &td->msg);
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_delete(td);
        return rc;
    }
    memcpy(td->tsx_id, td->msg->tsx_id, sizeof(td->tsx_id));
    if (get_cred(sess, 0, 0, nullptr, &td->cred) != RAVU_P2P_SUCCESS) {
        tdata_destroy(td);
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    for (uint16_t i = 0; i < req->msg.attr_count && rc == RAVU_P2P_SUCCESS; ++i) {
        rc = ravu_p2p_stun_msg_add_attr2(td->msg, req->msg.attr[i]);
    }
    if (rc == RAVU_P2P_SUCCESS) {
        rc = send_tdata(sess, td);
    }
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_log_error("stun session send msg failed, ret = %d\n", rc);
        tdata_destroy(td);
    }
    return rc;
}

// True when the received text differs from the stored one in its first n characters.
bool differs(const char* stored, size_t stored_size, const ravu_p2p_stun_string_attr* received)
{
    // With stored "abc", a received "abc" matches, since stored[3] ends the text, while "ab"
    // differs because stored[2] is 'c'. A received text too long for the stored array always
    // differs.
    const size_t n = received->value.len;
    return n >= stored_size || strncmp(stored, received->value.base, n) != 0 || stored[n] != '\0';
}

// A 401/438 to a long-term request is answered once with the new realm and nonce.
bool answer_challenge(StunTdata* td, const ravu_p2p_stun_msg* response)
{
    // A retry is sent only when the response carries both REALM and NONCE, set_cred exists, one of
    // them differs from what was sent, and set_cred accepts them with 0. On success the retry goes
    // out with challenge_answered 1, the old record is destroyed, and the owner hears nothing;
    // otherwise the caller reports the challenge.
    ravu_p2p_stun_session* sess = td->sess;
    ravu_p2p_log_debug("ravu_p2p_stun_tsx_on_complete: handle challenge\n");
    const auto* realm = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_REALM, 0));
    const auto* nonce = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_NONCE, 0));
    if (realm != nullptr && nonce != nullptr &&
        (realm->value.len > RAVU_P2P_STUN_MAX_REALM_NONCE ||
         nonce->value.len > RAVU_P2P_STUN_MAX_REALM_NONCE)) {
        // A cut text would sign every answer wrongly: refuse it instead.
        ravu_p2p_log_error("challenge refused: realm(%u) or nonce(%u) longer than %u\n",
                           static_cast<unsigned>(realm->value.len), static_cast<unsigned>(nonce->value.len),
                           static_cast<unsigned>(RAVU_P2P_STUN_MAX_REALM_NONCE));
    } else if (realm != nullptr && nonce != nullptr && sess->cred_cb.set_cred != nullptr &&
               (differs(td->cred.realm, sizeof(td->cred.realm), realm) ||
                differs(td->cred.nonce, sizeof(td->cred.nonce), nonce)) &&
               sess->cred_cb.set_cred(sess->cred_cb.user_data, realm->value.base, realm->value.len,
                                      nonce->value.base, nonce->value.len) == 0) {
        // The retry is built from a zeroed id in req, not from the challenged transaction's id.
        memset(td->req->msg.tsx_id, 0, sizeof(td->req->msg.tsx_id));
        if (send_request(sess, td->token, td->req, 1) == RAVU_P2P_SUCCESS) {
            tdata_destroy(td);
            return true;
        }
    }
    ravu_p2p_log_debug("ravu_p2p_stun_tsx_on_complete: handle challenge failed\n");
    return false;
}

void tsx_on_complete(ravu_p2p_stun_client_tsx* tsx, int status, const ravu_p2p_stun_msg* response,
                     const ravu_p2p_sockaddr* source)
{
    auto* td = static_cast<StunTdata*>(ravu_p2p_stun_client_tsx_get_data(tsx));
    ravu_p2p_stun_session* sess = td->sess;
    // Only the first 401 or 438 to a long-term request is retried.
    if ((status == RAVU_P2P_STUN_SC_UNAUTHORIZED || status == RAVU_P2P_STUN_SC_STALE_NONCE) &&
        response != nullptr && td->cred.type == RAVU_P2P_STUN_CRED_LONG_TERM && td->challenge_answered == 0 &&
        answer_challenge(td, response)) {
        return;
    }
    ravu_p2p_log_debug("ravu_p2p_stun_tsx_on_complete\n");
    // Out of the pending list first: the owner may destroy the session inside.
    ravu_list_del_init(&td->link);
    if (sess->cfg.on_request_complete != nullptr) {
        sess->cfg.on_request_complete(sess, td->token, td->req, status, response, source);
    }
    tdata_destroy(td);
}

int authenticate_req(ravu_p2p_stun_session* sess, const uv_buf_t* packet, const ravu_p2p_stun_msg* msg)
{
    // The username must be present and shorter than 64 bytes; every failure maps to 401. The key
    // found for that username is then checked against the raw packet bytes.
    const auto* user = reinterpret_cast<const ravu_p2p_stun_string_attr*>(
        ravu_p2p_stun_msg_find_attr(msg, RAVU_P2P_STUN_ATTR_USERNAME, 0));
    if (user == nullptr) {
        ravu_p2p_log_error("authenticate_req failed, no username\n");
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    if (user->value.base == nullptr || user->value.len >= 64) {
        ravu_p2p_log_error("authenticate_req failed, invalid username\n");
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    ravu_p2p_stun_cred cred{};
    const int rc = get_cred(sess, 1, 0, user->value.base, &cred);
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_log_error("authenticate_req failed, get_cred = %d\n", rc);
        return RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    return ravu_p2p_stun_authenticate_request(packet, msg, cred.username, cred.key, cred.key_len);
}

int on_incoming_response(ravu_p2p_stun_session* sess, const uv_buf_t* packet, const ravu_p2p_stun_msg* msg,
                         const ravu_p2p_sockaddr* source)
{
    // Responses are matched only when their magic equals the session's. An unmatched response is
    // dropped, and success is returned.
    StunTdata* td =
        msg->magic == sess->cfg.magic ? find_tdata(&sess->pending, msg->magic, msg->tsx_id) : nullptr;
    if (td == nullptr || td->tsx == nullptr) {
        ravu_p2p_log_debug("on_incoming_response cant find tdata!\n");
        return RAVU_P2P_SUCCESS;
    }
    // Verified only when the request itself was signed and this kind of response carries
    // credentials.
    if (td->cred.key_len != 0 && ravu_p2p_stun_auth_valid_for_msg(msg) != 0) {
        ravu_p2p_stun_cred cred{};
        if (get_cred(sess, 1, 1, nullptr, &cred) != RAVU_P2P_SUCCESS) {
            return RAVU_P2P_STUN_SC_UNAUTHORIZED;
        }
        const int rc = ravu_p2p_stun_authenticate_response(packet, msg, cred.key, cred.key_len);
        if (rc != RAVU_P2P_SUCCESS) {
            ravu_p2p_log_error("on_incoming_response ravu_p2p_stun_authenticate_response status:%d!\n", rc);
            return rc;
        }
    }
    // The session may be gone once this returns.
    return ravu_p2p_stun_client_tsx_on_rx_msg(td->tsx, msg, source);
}

int on_incoming_request(ravu_p2p_stun_session* sess, void* token, const uv_buf_t* packet,
                        const ravu_p2p_stun_msg* msg, const ravu_p2p_sockaddr* source)
{
    // Looked up before authentication, so a retransmitted request is answered without calling the
    // owner again.
    if (StunTdata* cached = find_tdata(&sess->cached, msg->magic, msg->tsx_id); cached != nullptr) {
        // A retransmitted request: the same answer again, to where it came from now.
        if (encode_tdata(cached, &cached->cred) == RAVU_P2P_SUCCESS && sess->cfg.on_send_msg != nullptr) {
            const uv_buf_t out =
                uv_buf_init(reinterpret_cast<char*>(cached->packet.data()), cached->packet_len);
            sess->cfg.on_send_msg(sess, cached->token, &out, source);
        }
        return RAVU_P2P_SUCCESS;
    }
    const int rc = authenticate_req(sess, packet, msg);
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_log_error("authenticate_req ret = %d\n", rc);
        return rc;
    }
    // Reached only after authentication passed; a session without a request handler reports
    // ENOMEM.
    if (sess->cfg.on_rx_request == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    return sess->cfg.on_rx_request(sess, token, msg, source);
}

} // namespace

// Zeroes everything, then sets rto 20, the standard magic and the default SOFTWARE text. The
// caller still has to set the loop and callbacks.
int ravu_p2p_stun_session_cfg_default(ravu_p2p_stun_session_cfg* cfg)
{
    if (cfg == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    *cfg = ravu_p2p_stun_session_cfg{};
    cfg->rto = 20;
    cfg->magic = RAVU_P2P_STUN_MAGIC;
    snprintf(cfg->software, sizeof(cfg->software), "%s", kDefaultSoftware);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_session_create(const ravu_p2p_stun_session_cfg* cfg, ravu_p2p_stun_session** session)
{
    // A loop is required. The config is copied, so later changes to cfg do not reach the session.
    if (cfg == nullptr || session == nullptr || cfg->loop == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    auto* sess = ravu_p2p_new<ravu_p2p_stun_session>();
    if (sess == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    sess->cfg = *cfg;
    sess->cfg.software[sizeof(sess->cfg.software) - 1] = '\0';
    INIT_LIST_HEAD(&sess->pending);
    INIT_LIST_HEAD(&sess->cached);
    *session = sess;
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_session_set_credential(ravu_p2p_stun_session* session, const ravu_p2p_stun_cred_cb* cred_cb)
{
    if (session == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    // A null pointer clears the callbacks, so incoming requests then fail with 401 and outgoing
    // messages go unsigned.
    session->cred_cb = cred_cb != nullptr ? *cred_cb : ravu_p2p_stun_cred_cb{};
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_stun_session_set_user_data(ravu_p2p_stun_session* session, void* data)
{
    if (session == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    session->user_data = data;
    return RAVU_P2P_SUCCESS;
}

void* ravu_p2p_stun_session_get_user_data(const ravu_p2p_stun_session* session)
{
    return session != nullptr ? session->user_data : nullptr;
}

int ravu_p2p_stun_session_send_request(ravu_p2p_stun_session* session, void* token,
                                       ravu_p2p_stun_req* request)
{
    if (session == nullptr || request == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    return send_request(session, token, request, 0);
}

int ravu_p2p_stun_session_send_indication(ravu_p2p_stun_session* session, void* token,
                                          ravu_p2p_stun_req* indication)
{
    if (session == nullptr || indication == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    // Changes the caller's message: the class bits are ORed in and the transaction id is zeroed.
    indication->msg.type |= RAVU_P2P_STUN_INDICATION_CLASS;
    memset(indication->msg.tsx_id, 0, sizeof(indication->msg.tsx_id));
    StunTdata* td = tdata_create(session, token);
    if (td == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    sockaddr_cp(&td->dst, &indication->dst);
    int rc =
        ravu_p2p_stun_msg_create(indication->msg.type, session->cfg.magic, indication->msg.tsx_id, &td->msg);
    for (uint16_t i = 0; rc == RAVU_P2P_SUCCESS && i < indication->msg.attr_count; ++i) {
        rc = ravu_p2p_stun_msg_add_attr2(td->msg, indication->msg.attr[i]);
    }
    if (rc == RAVU_P2P_SUCCESS) {
        rc = send_tdata(session, td); // releases td once sent
    }
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_log_error("stun session send msg failed, ret = %d\n", rc);
        tdata_destroy(td);
    }
    return rc;
}

int ravu_p2p_stun_session_send_respond(ravu_p2p_stun_session* session, void* token,
                                       const ravu_p2p_stun_msg* request, const ravu_p2p_stun_msg* extra,
                                       uint32_t err_code, const uv_buf_t* reason,
                                       const ravu_p2p_sockaddr* destination)
{
    if (session == nullptr || request == nullptr || destination == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    StunTdata* td = tdata_create(session, token);
    if (td == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    sockaddr_cp(&td->dst, destination);
    // The response carries the request's transaction, err_code and reason, plus copies of extra's
    // attributes. It is signed with outgoing-response credentials and cached by send_tdata.
    int rc = ravu_p2p_stun_msg_create_response(request, err_code, reason, &td->msg);
    if (rc == RAVU_P2P_SUCCESS) {
        memcpy(td->tsx_id, td->msg->tsx_id, sizeof(td->tsx_id));
        for (uint16_t i = 0; extra != nullptr && rc == RAVU_P2P_SUCCESS && i < extra->attr_count; ++i) {
            rc = ravu_p2p_stun_msg_add_attr2(td->msg, extra->attr[i]);
        }
    }
    if (rc == RAVU_P2P_SUCCESS && get_cred(session, 0, 1, nullptr, &td->cred) != RAVU_P2P_SUCCESS) {
        rc = RAVU_P2P_STUN_SC_UNAUTHORIZED;
    }
    if (rc == RAVU_P2P_SUCCESS) {
        rc = send_tdata(session, td);
    }
    if (rc != RAVU_P2P_SUCCESS) {
        ravu_p2p_log_error("stun session send msg failed, ret = %d\n", rc);
        tdata_destroy(td);
    }
    return rc;
}

int ravu_p2p_stun_session_on_rx_pkt(ravu_p2p_stun_session* session, void* token, const uv_buf_t* packet,
                                    size_t* parsed_len, const ravu_p2p_sockaddr* source)
{
    if (session == nullptr || packet == nullptr || source == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_stun_msg* raw = nullptr;
    ravu_p2p_stun_msg* err = nullptr;
    // Options 0 skip the packet screen. When decoding fails, an error response is encoded
    // unsigned, sent back to source and destroyed, and the decode error is returned.
    const int rc = ravu_p2p_stun_msg_decode(packet, 0, &raw, parsed_len, &err);
    if (rc != RAVU_P2P_SUCCESS) {
        if (err != nullptr) {
            std::array<uint8_t, kPacketSize> out{};
            uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(out.data()), out.size());
            if (ravu_p2p_stun_msg_encode(err, &buf, 0, nullptr) == RAVU_P2P_SUCCESS &&
                session->cfg.on_send_msg != nullptr) {
                session->cfg.on_send_msg(session, token, &buf, source);
            }
            ravu_p2p_stun_msg_destroy(err);
        }
        return rc;
    }
    // Frees the decoded message at every return, after the callbacks have run, so no callback may
    // keep raw.
    struct Owner {
        ravu_p2p_stun_msg* msg;
        ~Owner() { ravu_p2p_stun_msg_destroy(msg); }
    } owner{raw};
    switch (raw->type & RAVU_P2P_STUN_CLASS_MASK) {
    case RAVU_P2P_STUN_SUCCESS_CLASS:
    case RAVU_P2P_STUN_ERROR_CLASS:
        return on_incoming_response(session, packet, raw, source);
    case RAVU_P2P_STUN_INDICATION_CLASS:
        if (session->cfg.on_rx_indication != nullptr) {
            session->cfg.on_rx_indication(session, token, raw, source);
        }
        return RAVU_P2P_SUCCESS;
    // Anything else is the request class.
    default:
        return on_incoming_request(session, token, packet, raw, source);
    }
}

// Looks only at pending requests, matching the session magic and msg's id. The record is destroyed
// without calling on_request_complete.
int ravu_p2p_stun_session_cancel_req(ravu_p2p_stun_session* session, const ravu_p2p_stun_msg* msg)
{
    if (session == nullptr || msg == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    StunTdata* td = find_tdata(&session->pending, session->cfg.magic, msg->tsx_id);
    if (td == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    tdata_destroy(td);
    return RAVU_P2P_SUCCESS;
}

void ravu_p2p_stun_session_destroy(ravu_p2p_stun_session* session)
{
    if (session == nullptr) {
        return;
    }
    // Takes the head each time, since tdata_destroy unlinks it. No owner callback runs for these
    // records.
    while (!ravu_list_empty(&session->pending)) {
        tdata_destroy(tdata_of(session->pending.next));
    }
    while (!ravu_list_empty(&session->cached)) {
        tdata_destroy(tdata_of(session->cached.next));
    }
    ravu_p2p_delete(session);
}
