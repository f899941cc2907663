#!/usr/bin/python3
"""The cloud's side of the device's jobs (schedules and firmware offers), as
a plugin of cloudsrv.py loaded after "api" ("--plugin api --plugin jobs").
Standard library only; nothing is shared with the device code. It registers
handlers in the api plugin's table, so the api plugin's request checks,
journal notes, "results" overrides and faults apply unchanged; the journal
is the call log (counts, bodies and order of every call).

State (fixture key "jobs", /ctl/state/jobs):
  timers         the schedules the cloud holds, each the item a page carries
                 ({"time","loops","date","dps","id"})
  lastFetchTime  the time stamp of that set (default 1)
  count          when set, the count answered instead of len(timers)
  fail_page      offset of a page answered with an error
  missing_item   index (in the whole list) of an item left out of its page
  short_time     index of an item whose "time" is cut to "7:3"
  upgrade        the firmware offer: {"url","httpsUrl","size","version",
                 "type","file" (path of the image), "secKey" (the HMAC key),
                 "omit" (a member left out), "hmac_case" ("lower" answers the
                 HMAC in lower case), "hmac_near" (the HMAC changed as
                 near_miss.py's kind says), "size_text" (answered as "size")}
                 None or absent: no offer.

Pages: "ravu.device.timer.get" answers {"timers": the slice [offset,
offset+limit)} of the list; "ravu.device.timer.count" answers
{"lastFetchTime","count"}. Offers: "ravu.device.upgrade.get" and
"ravu.device.upgrade.silent.get" answer the offer, its "hmac" the upper-case
hex of HMAC-SHA256(secKey, upper-case hex SHA-256 of the file).
"""

import hashlib
import hmac

from near_miss import near_miss

_srv = None


def _st():
    return _srv.state("jobs")


def file_hmac(path, key):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest().upper()
    return hmac.new(key.encode(), digest.encode(), hashlib.sha256).hexdigest().upper()


def _count(_ctx):
    st = _st()
    timers = st.get("timers", [])
    return {"lastFetchTime": st.get("lastFetchTime", 1), "count": st.get("count", len(timers))}


def _page(ctx):
    st = _st()
    body = ctx["body"] or {}
    try:
        offset = int(body.get("offset", 0))
        limit = int(body.get("limit", 6))
    except (TypeError, ValueError):
        return ("PARAM_ERROR", "offset or limit")
    if st.get("fail_page") == offset:
        return ("SYSTEM_ERROR", "page failed")
    out = []
    for i, item in enumerate(st.get("timers", [])[offset:offset + limit], start=offset):
        if st.get("missing_item") == i:
            continue
        # An item that is no object (a test's malformed one) is passed as it stands.
        item = dict(item) if isinstance(item, dict) else item
        if st.get("short_time") == i and isinstance(item, dict):
            item["time"] = "7:3"
        out.append(item)
    return {"timers": out}


def _offer(_ctx):
    up = _st().get("upgrade")
    if not up:
        return None
    key = up.get("secKey") or _srv.state("api").get("issued", {}).get("secKey", "")
    out = {"url": up.get("url", ""), "size": up.get("size_text") or "", "version": up.get("version", "1.0.1"),
           "type": up.get("type", 0)}
    if up.get("file"):
        with open(up["file"], "rb") as f:
            out["size"] = up.get("size_text") or str(len(f.read()))
        mac = file_hmac(up["file"], key)
        out["hmac"] = mac.lower() if up.get("hmac_case") == "lower" else mac
        if up.get("hmac_near"):
            out["hmac"] = near_miss(out["hmac"], up["hmac_near"])
    if up.get("httpsUrl"):
        out["httpsUrl"] = up["httpsUrl"]
    if up.get("omit"):
        out.pop(up["omit"], None)
    return out


def register(srv):
    global _srv
    _srv = srv
    api = srv.plugin("api")
    api.api("ravu.device.timer.count", "4.0", _count)
    api.api("ravu.device.timer.get", "4.0", _page)
    api.api("ravu.device.upgrade.get", "4.2", _offer)
    api.api("ravu.device.upgrade.silent.get", "4.2", _offer)
