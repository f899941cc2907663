"""The "auth" member of a browser peer's offer: Base64 of HMAC-SHA256 keyed
with the device's P2P password, ":" and its local key, over the device id.
Standard library only; nothing is shared with the device code."""

import base64
import hashlib
import hmac


def add_arguments(parser):
    parser.add_argument("--passwd", default=None, help="the device's P2P password (no auth without it)")
    parser.add_argument("--local-key", default="", help="the device's local key")
    parser.add_argument("--auth-cut", type=int, default=0,
                        help="send the auth less its last N characters (a refused length)")


def auth_text(passwd, local_key, device_id):
    key = (passwd + ":" + local_key).encode()
    return base64.b64encode(hmac.new(key, device_id.encode(), hashlib.sha256).digest()).decode()


def offer_members(args):
    """{"auth": ...} for the offer's msg, or {} when the peer has no password."""
    if args.passwd is None:
        return {}
    text = auth_text(args.passwd, args.local_key, args.device_id)
    return {"auth": text[:len(text) - args.auth_cut] if args.auth_cut > 0 else text}
