"""The "auth" member of a browser session's offer: Base64 of HMAC-SHA256
keyed with the device's P2P password, ":" and its local key, over the device
id. Shared by the browser peers of the tests and the run's page server.
Standard library only; nothing is shared with the device code."""

import base64
import hashlib
import hmac


def auth_text(passwd, local_key, device_id):
    key = (passwd + ":" + local_key).encode()
    return base64.b64encode(hmac.new(key, device_id.encode(), hashlib.sha256).digest()).decode()
