"""The page's way to the device: the cloud's own MQTT channels, as the phone
app's server uses them. A second "cloud" client of the run's broker sends
commands (protocol 5 data points, 31 queries, 302 signalling, 312 module
messages) and decodes what the device publishes with the cloud client's
codec (tools/cloudsim/mqtt_cloud.py); the state the page shows is kept here.

Nothing else reaches the device: the page's server has no other path to it.
"""
import json
import os
import queue
import sys
import threading
import time
import types

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloudsim"))
import mqtt_cloud  # noqa: E402

# The data points the page reads at start and on each reconnection of the
# device: card state and space, recording on and its mode, the lock states.
QUERIED_DPS = [109, 110, 150, 151, 232, 241, 242]
# The unlock buttons: door 1, door 2 and the gate.
UNLOCK_DPS = {"1": 241, "2": 242, "gate": 232}
MAX_EVENTS = 50


class Session:
    """One live session of the page: the device's signalling for it."""

    def __init__(self, sid, local_id):
        self.sid = sid
        self.local_id = local_id
        self.inbox = queue.Queue()
        # The page's signalling polls: one is always waiting while its page
        # lives; none for a while means the browser is gone.
        self.polls = 0
        self.polled_at = time.monotonic()


class CloudLink:
    def __init__(self, host, port, user, password, device, local_key, log, announced=None):
        self.device = device
        self.log = log
        # The codec version the device announced at activation (mqtt_cloud.py).
        self.codec_args = types.SimpleNamespace(device=device, local_key=local_key, codec_version="2.1",
                                                announced=announced)
        self.lock = threading.Lock()
        self.dps = {}
        self.reported = {}  # data point -> when its last report arrived (wall clock)
        self.opened = {}
        self.events = []
        self.event_seq = 0
        self.viewers = set()
        self.sessions = {}
        self.replies = {}
        self.reply_cv = threading.Condition(self.lock)
        self.on_event = None
        self.on_start_report = None
        self.client = mqtt.Client(client_id="web-" + device, protocol=mqtt.MQTTv31)
        self.client.username_pw_set(user, password)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.connect_async(host, port, 60)
        self.client.loop_start()

    # ---- MQTT
    def _on_connect(self, client, _u, _f, rc):
        if rc != 0:
            self.log("the broker refused the page's client (%s)" % rc)
            return
        client.subscribe([("smart/device/out/" + self.device, 1), ("smart/device/in/" + self.device, 1),
                          ("/av/moto/+/d/" + self.device, 1)])
        self.query()

    def _on_message(self, _c, _u, msg):
        try:
            line = mqtt_cloud.decode(msg, self.codec_args)
            doc = line.get("doc")
            if isinstance(doc, dict):
                self._take(msg.topic.startswith("smart/device/in/"), doc)
        except Exception as exc:  # one bad message must not stop the client
            self.log("a message on %s was not understood: %s" % (msg.topic, exc))

    def _take(self, inbound, doc):
        protocol = doc.get("protocol")
        data = doc.get("data")
        if isinstance(data, str) and protocol in (302, 312):
            try:
                data = json.loads(data)
            except ValueError:
                return
        if not isinstance(data, dict):
            return
        if protocol == 302:
            self._signal(inbound, data)
        elif inbound:
            return
        elif protocol == 4 and isinstance(data.get("dps"), dict):
            self._reports(data["dps"], doc.get("t"))
        elif protocol == 43:
            self._add_event({"kind": "call", "time": _int(data.get("time"), doc.get("t")),
                             "file": str(data.get("filename", "")), "etype": str(data.get("etype", ""))})
        elif protocol == 312:
            tid = (data.get("header") or {}).get("tid")
            with self.lock:
                self.replies[tid] = data
                self.reply_cv.notify_all()

    def _signal(self, inbound, data):
        header = data.get("header") if isinstance(data.get("header"), dict) else {}
        sid = header.get("sessionid") or header.get("sessionId")
        kind = header.get("type")
        with self.lock:
            if kind == "answer" and not inbound:
                self.viewers.add(sid)
                if sid in self.sessions:
                    self.log("live session %s answered" % sid)
            elif kind == "disconnect":
                self.viewers.discard(sid)
            session = None if inbound else self.sessions.get(sid)
        if session is not None:
            session.inbox.put({"type": kind, "msg": data.get("msg")})

    def _reports(self, dps, t):
        # The channel list (231) comes in the report a device sends once its
        # services, live view included, have started.
        if "231" in dps and self.on_start_report:
            self.on_start_report(time.time())
        events = []
        with self.lock:
            arrived = time.time()
            for key, value in dps.items():
                self.dps[key] = value
                self.reported[key] = arrived
                if value is True:
                    self.opened[key] = t  # an unlock shorter than the page's poll still shows
                if key == "154":
                    events.append(("154", value))
                elif key == "115":
                    events.append(("115", value))
        for key, value in events:
            if key == "154":
                self._picture_of_call(value, t)
            else:
                self._add_event({"kind": "motion", "time": t, "note": value})

    def _picture_of_call(self, value, t):
        """Data point 154 names the picture of the last call without one."""
        with self.lock:
            call = next((e for e in reversed(self.events) if e["kind"] == "call" and "note" not in e), None)
        if call is None:
            self._add_event({"kind": "call", "time": t, "file": "", "note": value})
            return
        self.set_event(call["id"], note=value)
        if self.on_event:
            self.on_event(dict(call, note=value))

    def _add_event(self, event):
        with self.lock:
            self.event_seq += 1
            event["id"] = self.event_seq
            self.events.append(event)
            del self.events[:-MAX_EVENTS]
            copy = dict(event)
        if self.on_event and "note" in copy:
            self.on_event(copy)

    # ---- commands
    def send(self, protocol, data):
        topic, body = mqtt_cloud.command_body({"op": "send", "protocol": protocol, "data": data}, self.codec_args)
        info = self.client.publish(topic, body, qos=1)
        return info.rc == mqtt.MQTT_ERR_SUCCESS

    def query(self):
        return self.send(31, {"dpId": QUERIED_DPS})

    def unlock(self, which):
        dp = UNLOCK_DPS.get(which)
        if dp is None:
            return False
        return self.send(5, {"dps": {str(dp): True}})

    def open_session(self, sid, local_id):
        with self.lock:
            self.sessions[sid] = Session(sid, local_id)

    def session(self, sid):
        with self.lock:
            return self.sessions.get(sid)

    def close_session(self, sid):
        with self.lock:
            self.sessions.pop(sid, None)
            self.viewers.discard(sid)

    def signal(self, session, kind, msg):
        header = {"from": session.local_id, "to": self.device, "sessionid": session.sid, "type": kind,
                  "path": "mqtt"}
        return self.send(302, {"header": header, "msg": msg})

    def module_message(self, session, kind, value, tid, timeout):
        """A browser session's module message; the device's reply, or None."""
        header = {"type": kind, "from": session.local_id, "to": self.device, "sessionId": session.sid,
                  "moto_id": "webpage", "tid": tid, "sub_dev_id": ""}
        if not self.send(312, {"header": header, "msg": {"mode": "webrtc", "cmdValue": value}}):
            return None
        deadline = time.monotonic() + timeout
        with self.lock:
            while tid not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.reply_cv.wait(left)
            return self.replies.pop(tid)

    def restore(self, events):
        """Events a page of an earlier run listed, shown until new ones come."""
        with self.lock:
            self.events = [dict(e) for e in events][-MAX_EVENTS:]
            self.event_seq = max([self.event_seq] + [e["id"] for e in self.events])

    def forget_viewers(self):
        """The device started again: no session of its former program lives on."""
        with self.lock:
            self.viewers.clear()

    # ---- the state
    def snapshot(self):
        with self.lock:
            return {"dps": dict(self.dps), "reported": dict(self.reported), "opened": dict(self.opened),
                    "viewers": len(self.viewers),
                    "events": [dict(e) for e in self.events]}

    def set_event(self, eid, **fields):
        with self.lock:
            for e in self.events:
                if e["id"] == eid:
                    e.update(fields)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def _int(text, default):
    try:
        return int(text)
    except (TypeError, ValueError):
        return default
