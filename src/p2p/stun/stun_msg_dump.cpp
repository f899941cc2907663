// Names of methods, classes, attributes and error codes, and the debug dump.
#include "p2p/stun/stun_attr_desc.h"
#include "p2p/stun/stun_msg.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace
{

// Indexed by the method number after the class bits are cleared; index 5 has no name here.
constexpr const char* stun_method_names[] = {
    "Unknown", "Binding", "SharedSecret", "Allocate",         "Refresh",
    "???",     "Send",    "Data",         "CreatePermission", "ChannelBind",
};

// The order must match the cases in stun_get_class_name.
constexpr const char* class_names[] = {"request", "indication", "success response", "error response"};

struct ErrMsg {
    uint32_t code;
    const char* reason;
};

// Must stay sorted by ascending code, because stun_get_err_reason searches it with
// std::lower_bound.
constexpr ErrMsg stun_err_msg_map[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {439, "Active Destination Already Set"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {445, "Operation for TCP Only"},
    {446, "Connection Failure"},
    {447, "Connection Timeout"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
    {600, "Global Failure"},
};

// Appends formatted text while room is left; the text stays terminated.
class Out
{
public:
    Out(char* text, size_t size) : text_(text), size_(size)
    {
        // A zero size leaves the buffer untouched; add then returns at once, since used_ + 1 >= 0
        // always holds.
        if (size_ != 0) {
            text_[0] = '\0';
        }
    }
    // Skips the call once only the terminator fits. vsnprintf writes at most size_ - used_ bytes
    // including its NUL, and used_ is clamped to size_ - 1 when text is cut. With size 10, used 5
    // and 8 characters to add, 4 are written, used becomes 9, and later calls do nothing. A
    // negative result leaves used_ as it was.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used_ + 1 >= size_) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(text_ + used_, size_ - used_, fmt, ap);
        va_end(ap);
        if (n > 0) {
            used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
        }
    }
    // Two hex digits per byte; once the buffer is full, the remaining bytes are dropped.
    void hex(const uint8_t* bytes, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            add("%02x", bytes[i]);
        }
    }
    size_t used() const { return used_; }

private:
    char* text_;
    size_t size_;
    size_t used_ = 0;
};

// Prints one line for the attribute, chosen by its descriptor's kind. A type with no descriptor is
// dumped as raw binary.
void dump_attr(Out& out, const ravu_p2p_stun_attr_hdr* attr)
{
    const ravu_p2p_stun_attr_desc* desc = find_attr_desc(attr->type);
    if (desc != nullptr) {
        out.add("  %s: length=%d", desc->name, attr->length);
    } else {
        out.add("  Attr 0x%x: length=%d", attr->type, attr->length);
    }
    const ravu_p2p_stun_attr_kind k = desc != nullptr ? desc->kind : ravu_p2p_stun_attr_kind::binary;
    switch (k) {
    case ravu_p2p_stun_attr_kind::address: {
        const auto* a = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(attr);
        // Any other family prints a marker instead of an address and ends the line.
        if (a->sockaddr.family != AF_INET && a->sockaddr.family != AF_INET6) {
            out.add(", INVALID ADDRESS FAMILY!\n");
            break;
        }
        std::array<char, 64> text{};
        ravu_p2p_sockaddr_print(&a->sockaddr, text.data(), text.size(),
                                RAVU_P2P_SOCKADDR_PRINT_PORT | RAVU_P2P_SOCKADDR_PRINT_BRACKET);
        out.add(", %s addr=%s\n", a->sockaddr.family == AF_INET ? "IPv4" : "IPv6", text.data());
        break;
    }
    case ravu_p2p_stun_attr_kind::uint32: {
        const uint32_t v = reinterpret_cast<const ravu_p2p_stun_uint_attr*>(attr)->value;
        if (attr->type == RAVU_P2P_STUN_ATTR_CHANNEL_NUMBER) {
            // The channel number sits in the upper 16 bits: a value of 0x40000000 prints
            // chnum=16384 (0x4000).
            out.add(", chnum=%u (0x%x)\n", v >> 16, v >> 16);
        } else {
            out.add(", value=%u (0x%x)\n", v, v);
        }
        break;
    }
    case ravu_p2p_stun_attr_kind::string: {
        const auto* s = reinterpret_cast<const ravu_p2p_stun_string_attr*>(attr);
        out.add(", value=\"%.*s\"\n", static_cast<int>(s->value.len),
                s->value.base != nullptr ? s->value.base : "");
        break;
    }
    case ravu_p2p_stun_attr_kind::errcode: {
        const auto* e = reinterpret_cast<const ravu_p2p_stun_errcode_attr*>(attr);
        out.add(", err_code=%d, reason=\"%.*s\"\n", static_cast<int>(e->code),
                static_cast<int>(e->reason.len), e->reason.base != nullptr ? e->reason.base : "");
        break;
    }
    case ravu_p2p_stun_attr_kind::unknown: {
        const auto* u = reinterpret_cast<const ravu_p2p_stun_unknown_attr*>(attr);
        out.add(", unknown list:");
        // The count is capped by RAVU_P2P_STUN_MAX_UNKNOWN, so a larger count never reads past
        // types.
        for (uint16_t i = 0; i < u->count && i < RAVU_P2P_STUN_MAX_UNKNOWN; ++i) {
            out.add(" %d", u->types[i]);
        }
        out.add("\n");
        break;
    }
    case ravu_p2p_stun_attr_kind::msgint:
        out.add(", data=");
        // The 20 HMAC bytes appear as 40 hex digits.
        out.hex(reinterpret_cast<const ravu_p2p_stun_msgint_attr*>(attr)->hmac, 20);
        out.add("\n");
        break;
    case ravu_p2p_stun_attr_kind::binary: {
        const auto* b = reinterpret_cast<const ravu_p2p_stun_binary_attr*>(attr);
        out.add(", data=");
        if (b->data != nullptr) {
            out.hex(b->data, b->data_len);
        }
        out.add("\n");
        break;
    }
    case ravu_p2p_stun_attr_kind::uint64: {
        const uint64_t v = reinterpret_cast<const ravu_p2p_stun_uint64_attr*>(attr)->value;
        std::array<uint8_t, 8> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Most significant byte first, so a value of 0x0102 prints as 0000000000000102.
            bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        }
        out.add(", data=");
        out.hex(bytes.data(), bytes.size());
        out.add("\n");
        break;
    }
    case ravu_p2p_stun_attr_kind::empty:
    case ravu_p2p_stun_attr_kind::none:
        out.add("\n");
        break;
    }
}

} // namespace

const char* stun_get_method_name(uint16_t type)
{
    const unsigned method = type & 0xFEEF;
    return method < sizeof(stun_method_names) / sizeof(stun_method_names[0]) ? stun_method_names[method]
                                                                             : "???";
}

const char* stun_get_class_name(uint16_t type)
{
    // Any class other than the three listed is named as an error response.
    switch (type & RAVU_P2P_STUN_CLASS_MASK) {
    case RAVU_P2P_STUN_REQUEST_CLASS:
        return class_names[0];
    case RAVU_P2P_STUN_INDICATION_CLASS:
        return class_names[1];
    case RAVU_P2P_STUN_SUCCESS_CLASS:
        return class_names[2];
    default:
        return class_names[3];
    }
}

const char* stun_get_attr_name(uint16_t type)
{
    const ravu_p2p_stun_attr_desc* desc = find_attr_desc(type);
    return desc != nullptr ? desc->name : "???";
}

const char* stun_get_err_reason(uint32_t code)
{
    const auto* end = std::end(stun_err_msg_map);
    // lower_bound finds the first code not below the one asked, and only an exact match counts.
    // 420 gives "Unknown Attribute"; 499 gives nullptr.
    const auto* it = std::lower_bound(std::begin(stun_err_msg_map), end, code,
                                      [](const ErrMsg& row, uint32_t c) { return row.code < c; });
    return it != end && it->code == code ? it->reason : nullptr;
}

// Returns -1, writing nothing, for a null msg or text or a zero size. *used counts the characters
// written, without the terminator, and stops growing once the text is cut to size.
int ravu_p2p_stun_msg_dump(const ravu_p2p_stun_msg* msg, char* text, size_t size, size_t* used)
{
    if (used != nullptr) {
        *used = 0;
    }
    if (msg == nullptr || text == nullptr || size == 0) {
        return -1;
    }
    Out out(text, size);
    out.add("STUN %s %s\n", stun_get_method_name(msg->type), stun_get_class_name(msg->type));
    // The transaction id prints as three 32-bit words read through ravu_p2p_stun_get32.
    out.add(" Hdr: length=%d, magic=%08x, tsx_id=%08x%08x%08x\n Attributes:\n", msg->length, msg->magic,
            ravu_p2p_stun_get32(msg->tsx_id), ravu_p2p_stun_get32(msg->tsx_id + 4),
            ravu_p2p_stun_get32(msg->tsx_id + 8));
    // Capped at RAVU_P2P_STUN_MAX_ATTR, like the encoder.
    for (uint16_t i = 0; i < msg->attr_count && i < RAVU_P2P_STUN_MAX_ATTR; ++i) {
        dump_attr(out, msg->attr[i]);
    }
    if (used != nullptr) {
        *used = out.used();
    }
    return 0;
}
