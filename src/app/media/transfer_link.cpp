/*
 * Holds the one registered link record behind a mutex. A setter copies a whole record in and a
 * reader gets a whole copy out, so a caller always works on one consistent set of entries even
 * while another thread registers a new record.
 */
#include "app/media/transfer_link.h"

#include <mutex>

#include "base/log/log.h"

namespace
{

struct LinkCtl {
    std::mutex lock;
    TRANSFER_LINK_S link{};
};
LinkCtl s_transfer_link;

} // namespace

VOID_T SetTransferLink(const TRANSFER_LINK_S* link)
{
    std::lock_guard<std::mutex> lk(s_transfer_link.lock);
    // A null pointer resets every entry to null, which callers treat as not wired.
    s_transfer_link.link = link != nullptr ? *link : TRANSFER_LINK_S{};
}

TRANSFER_LINK_S TransferLinkCurrent(VOID_T)
{
    std::lock_guard<std::mutex> lk(s_transfer_link.lock);
    return s_transfer_link.link;
}

VOID_T TransferLinkNotWired(const CHAR_T* entry)
{
    PR_WARN("%s not wired", entry);
}
