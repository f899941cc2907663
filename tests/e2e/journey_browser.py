"""Browser live view through the whole device: headless Chromium in the run's
namespaces offers over the cloud's MQTT, watches live over DTLS-SRTP, and is
moved to the main stream by a "resolution" module message."""
import json
import os

from run_harness import REPO, check
from signal_bridge import Bridge

CHROMIUM_PEER = os.path.join(REPO, "tests", "rtc", "browser", "chromium_peer.py")
MODULE = "e2ebrowser"


def module_message(bridge, session, type_, value, tid):
    header = {"type": type_, "from": "browser1", "to": bridge.device, "sessionId": session, "moto_id": MODULE,
              "tid": tid, "sub_dev_id": ""}
    bridge.send(312, {"header": header, "msg": {"mode": "webrtc", "cmdValue": value}})
    reply = bridge.module_reply(lambda d: d["header"].get("tid") == tid)
    check(reply["msg"].get("resCode") == 0, "module reply to %s: %s" % (type_, json.dumps(reply)))


def device_credentials(run):
    """The peer options that make its offer's "auth": the P2P password the
    device gave the cloud and the local key the cloud issued."""
    return ["--passwd", run.p2p_password(), "--local-key", run.local_key()]


def frames_at(peer, width, height, more, what):
    """Stats once the browser decoded `more` frames at that size beyond the
    first stats that showed it; the count at that first sight is kept."""
    first = None

    def at_size(rec):
        nonlocal first
        v = rec.get("video") or {}
        if rec.get("type") != "stats" or (v.get("width"), v.get("height")) != (width, height):
            return False
        if first is None:
            first = v.get("framesDecoded", 0)
        return v.get("framesDecoded", 0) >= first + more
    return peer.wait(at_size, 60, what)


def journey_browser(run, online):
    """Decoded 640x360 H.264 (the sub stream by default), then 1280x720 after
    "resolution" 0, acknowledged on the module channel; frames keep being
    decoded across the switch."""
    online(run)
    bridge = Bridge(run)
    try:
        session = "e2eweb1"
        peer = bridge.peer(["/usr/bin/python3", CHROMIUM_PEER, "--local-id", "browser1", "--device-id",
                            bridge.device, "--session", session, "--stun", "192.0.2.1:3478"]
                           + device_credentials(run), session)
        peer.send(cmd="offer")
        state = peer.wait(lambda r: r.get("type") in ("connected", "failed"), 60, "a connection state")
        check(state["type"] == "connected", "the browser's connection failed")
        sub = frames_at(peer, 640, 360, 25, "decoded 640x360 frames")
        check(sub.get("codec") == "video/H264", "codec %r" % sub.get("codec"))
        module_message(bridge, session, "resolution", 0, "t-res-0")
        main = frames_at(peer, 1280, 720, 25, "decoded 1280x720 frames after resolution 0")
        check(main["video"]["framesDecoded"] > sub["video"]["framesDecoded"], "the frame count went back")
        # A switch that broke the stream (a frame before its key frame, a
        # frame never completed) makes the browser ask for a key frame. Its
        # framesDropped counts the frames its decoder or renderer could not
        # keep up with as well, which a loaded machine makes many of: it is
        # printed below, not judged.
        for key in ("pliCount", "firCount"):
            check(main["video"][key] == sub["video"][key],
                  "%s changed across the switch: %r -> %r" % (key, sub["video"], main["video"]))
        print("browser video: sub %s, main %s" % (json.dumps(sub["video"]), json.dumps(main["video"])), flush=True)
        print("browser picture: %s" % json.dumps(main.get("shown")), flush=True)
        peer.send(cmd="disconnect")
        peer.close()
    finally:
        bridge.close()
