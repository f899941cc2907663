/*
 * Hands out one process-wide PACKAGER_S. The first call records both pack types and installs a
 * Pack entry that always returns -3. Later calls get the same record, and their arguments are
 * ignored. The mutex orders only that first fill.
 */
#include "media/codec/packager.h"

#include "base/log/log.h"

#include <mutex>

namespace
{

struct PackagerCtl {
    std::mutex mtx;
    PACKAGER_S rec{};
};

PackagerCtl& packager_ctl()
{
    static PackagerCtl g_ctl;
    return g_ctl;
}

OPERATE_RET pack(const VOID_T*, const BYTE_T*, UINT_T, BYTE_T**, UINT_T*)
{
    return -3; // nothing packs through here
}

} // namespace

PACKAGER_S* GetPackagerInstance(PACK_TYPE_E sourceType, PACK_TYPE_E targetType)
{
    PR_DEBUG("get packager instance");
    PackagerCtl& c = packager_ctl();
    {
        const std::lock_guard<std::mutex> lock(c.mtx);
        if (!c.rec.inited) {
            c.rec.sourceType = sourceType;
            c.rec.targetType = targetType;
            c.rec.Pack = pack;
            c.rec.inited = TRUE;
        }
    }
    PR_DEBUG("get packager instance done");
    return &c.rec;
}
