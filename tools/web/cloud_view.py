"""What the local cloud knows of the device beyond its MQTT messages: from
the broker's log whether the device is connected,
and from the API double's journal the firmware version it declared.
Both files are read as they grow, from where the last read ended."""
import json
import re
import threading

CONNECTED = re.compile(r"New client connected from \S+ as (\S+) \(.*u'([^']*)'\)")
GONE = re.compile(r"Client (\S+) (?:disconnected|closed its connection|has exceeded timeout)")
# The broker's line for a subscription taken: "<time>: <client> <qos> <topic>".
SUBSCRIBED = re.compile(r"^\d+: (\S+) \d (\S+)$")
VERSION_APIS = ("ravu.device.active", "ravu.device.versions.update")
STAMP = re.compile(r"^(\d+): ")
# A connection without a start-up report is a reconnection of a program that
# runs on (a broker restart, a pulled cable): its services are up already.
# Long enough that a slow start (a sanitized build on a busy machine) still
# reports first; a session usually outlives a mere reconnection anyway.
RECONNECTED_READY_S = 30


class Tail:
    """Whole new lines of a growing file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read(4 << 20)
        except FileNotFoundError:
            return []
        self.offset += len(chunk)
        *whole, self.rest = (self.rest + chunk).split(b"\n")
        return [w.decode("utf-8", "replace") for w in whole]


class CloudView:
    def __init__(self, broker_log, journal, device):
        self.device = device
        self.broker = Tail(broker_log)
        self.journal = Tail(journal)
        self.lock = threading.Lock()
        self.client_id = None
        self.online = False
        self.firmware = None
        self.connections = 0  # the device's connections to the broker seen
        self.connections_taken = 0
        self.connected_at = None  # the broker's time stamp of the device's last connection
        self.started_at = None  # when the device's last start-up report arrived

    def refresh(self):
        """The latest view; returns True when the device has just subscribed
        to its commands. Not at its connection: a query sent between the two
        is dropped by the broker, and the page would never hear the answer."""
        with self.lock:
            came = False
            for line in self.broker.lines():
                m = CONNECTED.search(line)
                if m and m.group(2) == self.device:
                    self.client_id, self.online = m.group(1), True
                    self.connections += 1
                    stamp = STAMP.match(line)
                    self.connected_at = int(stamp.group(1)) if stamp else None
                    continue
                m = SUBSCRIBED.search(line)
                if m and m.group(1) == self.client_id and m.group(2) == "smart/device/in/" + self.device:
                    came = True
                    continue
                m = GONE.search(line)
                if m and m.group(1) == self.client_id:
                    self.online = False
            for line in self.journal.lines():
                version = declared_version(line)
                if version:
                    self.firmware = version
            return came

    def take_new_connection(self):
        """True once for each connection of the device after the first one seen."""
        with self.lock:
            new = 0 < self.connections_taken < self.connections
            self.connections_taken = self.connections
            return new

    def start_reported(self, at):
        """The device reported its state after starting its services (its
        live view among them) at this wall-clock time."""
        with self.lock:
            self.started_at = at

    def live_ready(self, now):
        """Whether an offer reaches a device that can answer it: connected,
        and since that connection it reported its start (a new program), or
        the connection is old enough to be a mere reconnection. An offer
        before that is dropped by the broker or by a device still starting,
        and waits for nothing."""
        with self.lock:
            if not self.online or self.connected_at is None:
                return False
            if self.started_at is not None and self.started_at >= self.connected_at:
                return True
            return now - self.connected_at >= RECONNECTED_READY_S

    def view(self):
        with self.lock:
            return {"online": self.online, "firmware": self.firmware}

    def connection_stamp(self):
        """The broker's time (s) of the device's last connection, or None."""
        with self.lock:
            return self.connected_at


def declared_version(line):
    """The "softVer" of an activation or version update in a journal line."""
    try:
        api = ((json.loads(line).get("notes") or {}).get("api") or {})
    except (ValueError, AttributeError):
        return None
    if api.get("a") not in VERSION_APIS or not isinstance(api.get("body"), dict):
        return None
    version = api["body"].get("softVer")
    return version if isinstance(version, str) else None
