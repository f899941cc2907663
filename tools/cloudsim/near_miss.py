"""Values that are almost right: what a check that compares only part of a
credential, signature, digest or token lets through. The doubles that send
wrong values offer each of these as a kind of their own.

  last_char   the last character changed (kept within the value's alphabet)
  cut_one     the last character dropped
  prefix8     only the first 8 characters
  half        only the first half
  empty       nothing
  one_longer  one character added
  case        the letters' case swapped (for checks that must be exact)
"""

KINDS = ("last_char", "cut_one", "prefix8", "half", "empty", "one_longer", "case")


def _other(c):
    """A character of the same kind as c (hex digit, letter or digit) but not c."""
    for alphabet in ("0123456789abcdef", "0123456789ABCDEF", "abcdefghijklmnopqrstuvwxyz",
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"):
        if c in alphabet:
            return alphabet[(alphabet.index(c) + 1) % len(alphabet)]
    return "a" if c != "a" else "b"


def near_miss(value, kind):
    """The value changed as kind says; str or bytes in, the same type out.
    Raises ValueError for a kind that cannot change this value (a case swap
    of a value with no letters), so a test never sends the true value as a
    wrong one."""
    if isinstance(value, bytes):
        return near_miss(value.decode("latin-1"), kind).encode("latin-1")
    if kind == "last_char":
        out = value[:-1] + _other(value[-1]) if value else "x"
    elif kind == "cut_one":
        out = value[:-1]
    elif kind == "prefix8":
        out = value[:8]
    elif kind == "half":
        out = value[:len(value) // 2]
    elif kind == "empty":
        out = ""
    elif kind == "one_longer":
        out = value + (value[-1] if value else "x")
    elif kind == "case":
        out = value.swapcase()
    else:
        raise ValueError("unknown near-miss kind %r" % kind)
    if out == value:
        raise ValueError("near-miss kind %r leaves %r unchanged" % (kind, value))
    return out
