#!/usr/bin/python3
"""Independent reader and writer of the SD card's recording layout.

Layout: DCIM/YYYY/MM/DD/<10-digit start>_<4-digit length>/NNNN.media and
.info. A slice is a sequence of records: a 24-byte little-endian header
(type u32, size u32, timestamp ms u64, pts u64) and `size` data bytes.
Types: 0 P-frame, 1 I-frame, 3 audio.
.durable: the recorder's note of what reached the card, 16-byte records
(magic 0x4c445353, slice, length, check, u32 little-endian); the first
record that fails its magic or check ends it. The check reports the last
record and flags a slice shorter than a record says it was made.

  slice_tool.py check DCIM            JSON per event on stdout
  slice_tool.py demux EVENT_DIR OUT   OUT/v.h264 and OUT/a.pcm
  slice_tool.py records EVENT_DIR OUT every whole record in slice order
                                      (header and data) into the file OUT
  slice_tool.py write DCIM SPEC.json  builds a tree (see write_tree)
  slice_tool.py demux OUT FILE... --key HEX --iv HEX [--skip N]
      cloud objects: I-frame and audio records are AES-128-CBC under the
      key and IV (hex), checked for PKCS#7 and written decrypted to
      OUT/v.h264 and OUT/a.pcm; the first N bytes of each file are skipped.
      JSON on stdout: per file the records [type, plain size, ts, pts].
  slice_tool.py serve
      one command a line on stdin, a JSON array of the arguments above
      (["check", "DCIM"]); for each, one JSON line on stdout:
      {"rc": exit code, "out": what it printed, "err": its errors}. A test
      that reads many trees pays for one Python start instead of one each.
  slice_tool.py meta FILE
      the 56-byte media header of a video message (struct '<10i16s'):
      version, vType, vFps, vWidth, vHeight, vFrameNum, aType, aBitwidth,
      aChannels, aSampRate and the IV in hex, as JSON on stdout.
"""
import contextlib
import io
import json
import os
import re
import struct
import sys
import traceback

HEAD = struct.Struct('<IIQQ')
META = struct.Struct('<10i16s')
META_NAMES = ('version', 'vType', 'vFps', 'vWidth', 'vHeight', 'vFrameNum', 'aType', 'aBitwidth', 'aChannels',
              'aSampRate')
MAX_SIZE = 512000
EVENT_RE = re.compile(r'^(\d{10})_(\d{4})$')
SLICE_RE = re.compile(r'^(\d{4})\.media$')


def read_records(path):
    """Records of a slice and the byte count of a damaged tail."""
    data = open(path, 'rb').read()
    recs = []
    pos = 0
    while pos + HEAD.size <= len(data):
        typ, size, ts, pts = HEAD.unpack_from(data, pos)
        if size == 0 or size > MAX_SIZE or pos + HEAD.size + size > len(data):
            break
        recs.append((typ, ts, pts, data[pos + HEAD.size:pos + HEAD.size + size]))
        pos += HEAD.size + size
    return recs, len(data) - pos


def read_info(path):
    info = {'type': 0, 'version': 1, 'codec': 2, 'readable': False}
    try:
        obj = json.load(open(path))
        if isinstance(obj, dict):
            info = {'type': obj.get('eventType', 0), 'version': obj.get('version', 1),
                    'codec': obj.get('codec', 2), 'readable': True}
    except (OSError, ValueError):
        pass
    return info


def slices_of(event_dir):
    out = []
    for name in os.listdir(event_dir):
        m = SLICE_RE.match(name)
        if m:
            out.append((int(m.group(1)), name))
    return sorted(out)


NOTE = struct.Struct('<IIII')
NOTE_MAGIC = 0x4c445353


def read_note(path):
    """[(slice, length)] up to the first bad record; None without a note."""
    try:
        data = open(path, 'rb').read()
    except OSError:
        return None
    out = []
    for off in range(0, len(data) - NOTE.size + 1, NOTE.size):
        magic, sl, ln, check = NOTE.unpack_from(data, off)
        want = ~(NOTE_MAGIC ^ sl ^ ((ln * 2654435761) & 0xFFFFFFFF)) & 0xFFFFFFFF
        if magic != NOTE_MAGIC or check != want:
            break
        out.append((sl, ln))
    return out


def check_event(event_dir):
    name = os.path.basename(event_dir)
    m = EVENT_RE.match(name)
    start, length = int(m.group(1)), int(m.group(2))
    rep = {'path': event_dir, 'name': name, 'start': start, 'length': length,
           'open': length == 0, 'slices': [], 'counts': {'0': 0, '1': 0, '3': 0, 'other': 0},
           'ts_monotonic': True, 'damaged_tail_bytes': 0, 'info': read_info(os.path.join(event_dir, '.info')),
           'errors': []}
    last_ts = None
    first_ts = None
    last_video_ts = None
    for number, sname in slices_of(event_dir):
        recs, tail = read_records(os.path.join(event_dir, sname))
        rep['damaged_tail_bytes'] += tail
        first_type = recs[0][0] if recs else None
        rep['slices'].append({'number': number, 'records': len(recs), 'first_type': first_type,
                              'tail_bytes': tail})
        for typ, ts, _pts, _data in recs:
            key = str(typ) if str(typ) in rep['counts'] else 'other'
            rep['counts'][key] += 1
            if typ in (0, 1):
                if last_video_ts is not None and ts < last_video_ts:
                    rep['ts_monotonic'] = False
                last_video_ts = ts
            if first_ts is None:
                first_ts = ts
            last_ts = ts
    rep['first_ts'] = first_ts
    rep['last_ts'] = last_ts
    note = read_note(os.path.join(event_dir, '.durable'))
    rep['durable'] = list(note[-1]) if note else None
    for sl, ln in note or []:
        spath = os.path.join(event_dir, '%04d.media' % sl)
        size = os.path.getsize(spath) if os.path.exists(spath) else -1
        if size < ln:
            rep['errors'].append('slice %04d is %d bytes, noted durable at %d' % (sl, size, ln))
            break
    rep['next_start'] = start + length
    return rep


def check_tree(base):
    events, errors = [], []
    for y in sorted(os.listdir(base)):
        ypath = os.path.join(base, y)
        if not (re.match(r'^\d{4}$', y) and os.path.isdir(ypath)):
            errors.append('bad year name ' + y)
            continue
        for mo in sorted(os.listdir(ypath)):
            mpath = os.path.join(ypath, mo)
            if not (re.match(r'^\d{2}$', mo) and 1 <= int(mo) <= 12 and os.path.isdir(mpath)):
                errors.append('bad month name %s/%s' % (y, mo))
                continue
            for d in sorted(os.listdir(mpath)):
                dpath = os.path.join(mpath, d)
                if not (re.match(r'^\d{2}$', d) and 1 <= int(d) <= 31 and os.path.isdir(dpath)):
                    errors.append('bad day name %s/%s/%s' % (y, mo, d))
                    continue
                for e in sorted(os.listdir(dpath)):
                    epath = os.path.join(dpath, e)
                    if not EVENT_RE.match(e) or not os.path.isdir(epath):
                        errors.append('bad event name ' + epath)
                        continue
                    rep = check_event(epath)
                    for f in os.listdir(epath):
                        if f not in ('.info', '.durable') and not SLICE_RE.match(f):
                            rep['errors'].append('stray file ' + f)
                    events.append(rep)
    return {'events': events, 'errors': errors}


def demux(event_dir, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, 'v.h264'), 'wb') as v, open(os.path.join(out, 'a.pcm'), 'wb') as a:
        for _n, sname in slices_of(event_dir):
            recs, _tail = read_records(os.path.join(event_dir, sname))
            for typ, _ts, _pts, data in recs:
                if typ in (0, 1):
                    v.write(data)
                elif typ == 3:
                    a.write(data)


def records(event_dir, out):
    """Every whole record of the event's slices in order, header and data, as a reader hands them over."""
    with open(out, 'wb') as f:
        for _n, sname in slices_of(event_dir):
            for typ, ts, pts, data in read_records(os.path.join(event_dir, sname))[0]:
                f.write(HEAD.pack(typ, len(data), ts, pts) + data)


def read_object(path, skip):
    """Records of a cloud object: strict, any damage is an error."""
    data = open(path, 'rb').read()[skip:]
    recs = []
    pos = 0
    while pos < len(data):
        if pos + HEAD.size > len(data):
            raise ValueError('cut header at %d' % pos)
        typ, size, ts, pts = HEAD.unpack_from(data, pos)
        if pos + HEAD.size + size > len(data):
            raise ValueError('cut record at %d' % pos)
        recs.append((typ, ts, pts, data[pos + HEAD.size:pos + HEAD.size + size]))
        pos += HEAD.size + size
    return recs


def decrypt_record(key, iv, data):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if len(data) == 0 or len(data) % 16:
        raise ValueError('cipher size %d not a multiple of 16' % len(data))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(padded) + unpad.finalize()  # raises on a bad pad


def demux_keyed(out, files, key, iv, skip):
    os.makedirs(out, exist_ok=True)
    rep = {'files': [], 'errors': []}
    with open(os.path.join(out, 'v.h264'), 'wb') as v, open(os.path.join(out, 'a.pcm'), 'wb') as a:
        for f in files:
            entry = {'name': os.path.basename(f), 'records': []}
            try:
                for typ, ts, pts, data in read_object(f, skip):
                    plain = decrypt_record(key, iv, data) if typ in (1, 3) else data
                    entry['records'].append([typ, len(plain), ts, pts])
                    (a if typ == 3 else v).write(plain)
            except ValueError as e:
                rep['errors'].append('%s: %s' % (f, e))
            rep['files'].append(entry)
    return rep


def split_h264(data):
    """Access units split at access unit delimiters (NAL type 9)."""
    starts = []
    i = 0
    while True:
        i = data.find(b'\x00\x00\x01', i)
        if i < 0 or i + 3 >= len(data):
            break
        if data[i + 3] & 0x1F == 9:
            starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i += 3
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        au = data[s:e]
        units.append((1 if b'\x00\x00\x01\x65' in au or b'\x00\x00\x01\x25' in au else 0, au))
    return units


def local_day(t, zone):
    import time
    tm = time.gmtime(t + zone)
    return '%04d/%02d/%02d' % (tm.tm_year, tm.tm_mon, tm.tm_mday)


def write_tree(base, spec):
    """spec: {"h264": file, "pcm": file, "zone": s, "events": [{"start", "length", "name_length"?,
    "slice": 10, "fps": 25, "type": 0, "codec": 2, "damage": [...]}]}. Damage kinds:
    trunc_tail, zero_tail, big_record (size 512001 in the last slice), missing_slice:N, open,
    bad_info, no_info."""
    units = split_h264(open(spec['h264'], 'rb').read())
    pcm = open(spec['pcm'], 'rb').read() if spec.get('pcm') else b''
    zone = spec.get('zone', 0)
    frame = 0
    for ev in spec['events']:
        start, length = ev['start'], ev['length']
        fps = ev.get('fps', 25)
        slice_s = ev.get('slice', 10)
        damage = ev.get('damage', [])
        shown = 0 if 'open' in damage else ev.get('name_length', length)
        edir = os.path.join(base, local_day(start, zone), '%010d_%04d' % (start, shown))
        os.makedirs(edir, exist_ok=True)
        if 'bad_info' in damage:
            open(os.path.join(edir, '.info'), 'w').write('{not json')
        elif 'no_info' not in damage:
            json.dump({'version': 1, 'eventType': ev.get('type', 0), 'codec': ev.get('codec', 2)},
                      open(os.path.join(edir, '.info'), 'w'), indent=1)
        missing = {int(d.split(':')[1]) for d in damage if d.startswith('missing_slice:')}
        total = length * fps
        # Start on an I-frame.
        while units[frame % len(units)][0] != 1:
            frame += 1
        cur = None
        cur_no = -1
        names = []
        for k in range(total):
            is_i, au = units[frame % len(units)]
            frame += 1
            ts = start * 1000 + k * 1000 // fps
            sec = k // fps
            if is_i and (cur is None or sec - cur_no >= slice_s):
                if cur is not None:
                    cur.close()
                cur_no = sec
                path = os.path.join(edir, '%04d.media' % sec)
                names.append(path)
                cur = None if sec in missing else open(path, 'wb')
                if sec in missing:
                    names.pop()
                    cur = open(os.devnull, 'wb')
            cur.write(HEAD.pack(1 if is_i else 0, len(au), ts, ts) + au)
            a = pcm[(k * 320) % max(len(pcm), 1):][:320] if pcm else b''
            if a:
                cur.write(HEAD.pack(3, len(a), ts, ts) + a)
        cur.close()
        last = names[-1]
        if 'trunc_tail' in damage:
            with open(last, 'ab') as f:
                f.write(HEAD.pack(0, 5000, 0, 0) + b'\x01' * 100)
        if 'zero_tail' in damage:
            with open(last, 'ab') as f:
                f.write(b'\x00' * 4096)
        if 'big_record' in damage:
            with open(last, 'ab') as f:
                f.write(HEAD.pack(0, MAX_SIZE + 1, 0, 0) + b'\x00' * (MAX_SIZE + 1))


def meta(path):
    with open(path, 'rb') as f:
        head = f.read(META.size)
    if len(head) != META.size:
        raise ValueError('header of %d bytes' % len(head))
    values = META.unpack(head)
    out = dict(zip(META_NAMES, values[:10]))
    out['iv'] = values[10].hex()
    return out


def main(argv):
    if len(argv) == 3 and argv[1] == 'meta':
        print(json.dumps(meta(argv[2])))
        return 0
    if len(argv) >= 3 and argv[1] == 'check':
        rep = check_tree(argv[2])
        print(json.dumps(rep, indent=1))
        return 0
    if len(argv) >= 4 and argv[1] == 'demux' and '--key' in argv:
        args = argv[2:]
        opts = {}
        for name in ('--key', '--iv', '--skip'):
            if name in args:
                i = args.index(name)
                opts[name] = args[i + 1]
                del args[i:i + 2]
        rep = demux_keyed(args[0], args[1:], bytes.fromhex(opts['--key']), bytes.fromhex(opts['--iv']),
                          int(opts.get('--skip', '0')))
        print(json.dumps(rep))
        return 1 if rep['errors'] else 0
    if len(argv) >= 4 and argv[1] == 'demux':
        demux(argv[2], argv[3])
        return 0
    if len(argv) >= 4 and argv[1] == 'records':
        records(argv[2], argv[3])
        return 0
    if len(argv) >= 4 and argv[1] == 'write':
        write_tree(argv[2], json.load(open(argv[3])))
        return 0
    sys.stderr.write(__doc__)
    return 2


def serve(lines, answer):
    for line in lines:
        line = line.strip()
        if not line:
            continue
        out, err = io.StringIO(), io.StringIO()
        try:
            args = json.loads(line)
            if not isinstance(args, list) or not all(isinstance(a, str) for a in args) or 'serve' in args[:1]:
                raise ValueError('a command is a JSON array of strings: %s' % line[:200])
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                rc = main(['slice_tool.py'] + args)
        except Exception:  # one bad command fails alone, the next still runs
            err.write(traceback.format_exc())
            rc = 1
        answer.write(json.dumps({'rc': rc, 'out': out.getvalue(), 'err': err.getvalue()}) + '\n')
        answer.flush()


if __name__ == '__main__':
    if sys.argv[1:] == ['serve']:
        serve(sys.stdin, sys.stdout)
        sys.exit(0)
    sys.exit(main(sys.argv))
