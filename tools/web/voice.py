"""What the door station plays of the voice a person speaks into the page
("Talk"): the device's audio output, which the host's emulation writes to
"tmp/mpi_ao0_0.pcm" of the device root (8 kHz, 16-bit, mono, little-endian).

level() is the loudness of its last quarter of a second while it grows, so
the page can show that the voice arrives, and how loud."""
import array
import math
import os
import sys
import time

RATE = 8000
WINDOW = RATE // 4  # samples: a quarter of a second
# Written to at least this recently, else nobody talks (the output stopped).
FRESH_S = 1.5
FLOOR_DB = -90.0


def level(path, now=None):
    """(dBFS of the last quarter second, seconds since the file last grew) or
    None when it does not grow."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    age = (time.time() if now is None else now) - st.st_mtime
    if age > FRESH_S or st.st_size < 2:
        return None
    with open(path, "rb") as f:
        size = st.st_size - st.st_size % 2
        f.seek(max(0, size - 2 * WINDOW))
        data = f.read(min(size, 2 * WINDOW))
    samples = array.array("h", data[:len(data) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    if not samples:
        return None
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    db = 20 * math.log10(rms / 32768) if rms > 0 else FLOOR_DB
    return max(FLOOR_DB, round(db, 1)), round(max(0.0, age), 1)
