"""The "auth" member of a browser peer's offer from its command line; the
text itself (HMAC-SHA256 keyed with the P2P password and local key, over the
device id) is tools/appsim/session_auth.py, which the run's page server uses
too. Standard library only; nothing is shared with the device code."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "appsim"))
from session_auth import auth_text  # noqa: E402


def add_arguments(parser):
    parser.add_argument("--passwd", default=None, help="the device's P2P password (no auth without it)")
    parser.add_argument("--local-key", default="", help="the device's local key")
    parser.add_argument("--auth-cut", type=int, default=0,
                        help="send the auth less its last N characters (a refused length)")


def offer_members(args):
    """{"auth": ...} for the offer's msg, or {} when the peer has no password."""
    if args.passwd is None:
        return {}
    text = auth_text(args.passwd, args.local_key, args.device_id)
    return {"auth": text[:len(text) - args.auth_cut] if args.auth_cut > 0 else text}
