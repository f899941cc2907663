"""What the page learned of the device, kept across runs of the same work
folder (scripts/run without --fresh keeps the device and its enrolment): the
firmware it declared and the last calls and motion events with their
pictures. A restarted page shows them at once instead of waiting for the
device to declare its version again or for the next call.

DIR/state.json holds {"firmware", "events"}; DIR/pictures/<id>.jpg each
event's picture. Every file is replaced whole (written aside, then renamed).
"""
import json
import os
import threading


class Record:
    def __init__(self, folder):
        self.dir = folder
        self.pictures_dir = os.path.join(folder, "pictures")
        self.lock = threading.Lock()
        self.saved = None

    def load(self):
        """(firmware, [event], {id: picture}) as last kept; nothing for a new
        or unreadable record (the page then starts empty, as on a fresh run)."""
        try:
            with open(os.path.join(self.dir, "state.json")) as f:
                state = json.load(f)
            firmware = state.get("firmware")
            events = [e for e in state.get("events", []) if isinstance(e, dict) and isinstance(e.get("id"), int)]
        except (OSError, ValueError, AttributeError):
            return None, [], {}
        pictures = {}
        for e in events:
            if e.get("picture") == "ready":
                try:
                    with open(self._picture_path(e["id"]), "rb") as f:
                        pictures[e["id"]] = f.read()
                except OSError:
                    e["picture"] = "none"
            elif e.get("picture") == "fetching":
                e["picture"] = "none"  # the last run stopped before it came
        self.saved = (firmware, events)
        return (firmware if isinstance(firmware, str) else None), events, pictures

    def save(self, firmware, events):
        """Keeps the state if it changed; pictures of events no longer listed go."""
        with self.lock:
            if self.saved == (firmware, events):
                return
            os.makedirs(self.pictures_dir, exist_ok=True)
            self._replace(os.path.join(self.dir, "state.json"),
                          json.dumps({"firmware": firmware, "events": events}).encode())
            self.saved = (firmware, [dict(e) for e in events])
            keep = {"%d.jpg" % e["id"] for e in events}
            for name in os.listdir(self.pictures_dir):
                if name not in keep:
                    os.unlink(os.path.join(self.pictures_dir, name))

    def save_picture(self, eid, body):
        with self.lock:
            os.makedirs(self.pictures_dir, exist_ok=True)
            self._replace(self._picture_path(eid), body)

    def _picture_path(self, eid):
        return os.path.join(self.pictures_dir, "%d.jpg" % eid)

    @staticmethod
    def _replace(path, data):
        aside = path + ".new"
        with open(aside, "wb") as f:
            f.write(data)
        os.replace(aside, path)
