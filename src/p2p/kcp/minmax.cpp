/*
 * Keeps a windowed max or min over three samples: s[0] is the best in the window, and s[1] and
 * s[2] are later, lesser choices, each at or after the one before. A new best, or a window that
 * has passed since s[2], resets all three to the new value. Otherwise the new value replaces the
 * choices it beats, and subwin_update ages the choices out.
 */
#include "p2p/kcp/minmax.h"

namespace
{

// Times are unsigned ms, so differences stay right across wrap. The function returns the current
// best after ageing.
uint32_t subwin_update(minmax* m, uint32_t win, const minmax_sample& val)
{
    const uint32_t dt = val.t - m->s[0].t;
    if (dt > win) {
        // Best has aged out: promote the others and take the new one as third.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = val;
        // After one promotion, the new s[0] may be too old as well, so it is promoted once more.
        if (val.t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // A quarter of the window passed without a second choice: take one.
        m->s[2] = m->s[1] = val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = val;
    }
    return m->s[0].v;
}

} // namespace

uint32_t minmax_reset(minmax* m, uint32_t t, uint32_t meas)
{
    const minmax_sample val{t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return meas;
}

uint32_t minmax_running_max(minmax* m, uint32_t win, uint32_t t, uint32_t meas)
{
    const minmax_sample val{t, meas};
    // An equal value counts as a new best, so a flat input resets the filter on every call and
    // keeps its time fresh.
    if (val.v >= m->s[0].v || val.t - m->s[2].t > win) {
        return minmax_reset(m, t, meas);
    }
    if (val.v >= m->s[1].v) {
        m->s[2] = m->s[1] = val;
    } else if (val.v >= m->s[2].v) {
        m->s[2] = val;
    }
    return subwin_update(m, win, val);
}

uint32_t minmax_running_min(minmax* m, uint32_t win, uint32_t t, uint32_t meas)
{
    const minmax_sample val{t, meas};
    if (val.v <= m->s[0].v || val.t - m->s[2].t > win) {
        return minmax_reset(m, t, meas);
    }
    if (val.v <= m->s[1].v) {
        m->s[2] = m->s[1] = val;
    } else if (val.v <= m->s[2].v) {
        m->s[2] = val;
    }
    return subwin_update(m, win, val);
}
