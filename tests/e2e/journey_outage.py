"""Phones asking to watch live while the cloud's broker comes back from an
outage (`journeys.py offer_outage`).

The broker (mosquitto) is killed and started again; once the device and the
cloud's client are subscribed again (the broker's log), phones offer at the
steps of OFFSET_ROUNDS after the device's subscription, each offer sent once
(no resend), and each must be answered and connect. Then an offer the cloud
publishes while the device is still away (the broker back, the device in its
back-off): the broker keeps no QoS 0 message for a client that is not
subscribed, so that offer never reaches the device; the broker's log must
show it dropped there, the device must log nothing of it, and the phone's
second offer of the same session once the device is back must be answered.
"""
import time

from run_harness import WAIT, JourneyFailed, LogFile, check, wait_until
from phone_session import Phone

# Seconds after the device's new subscription at which phones offer, one
# broker restart per round (each round's phones live at the same time).
OFFSET_ROUNDS = ((0.0, 0.2, 0.4, 0.6), (0.8, 1.0, 1.2, 1.4), (1.6, 2.0, 2.6, 3.2))
# A phone gives up a session whose answer has not come: the device's answer
# and the checks on loopback take well under this.
CONNECT_WAIT = 30


class Broker:
    """The run's broker, its log read from the end of what it held."""

    def __init__(self, run):
        self.run = run
        self.device = run.device_id()
        self.log = LogFile(run.path("broker/mosquitto.log"))

    def restart(self, down=None):
        """Kills the broker and starts it again on its configuration; with
        down, calls it while the broker is down."""
        self.log.skip_to_end()
        self.run.stop_broker()
        if down is not None:
            down()
        self.run.start_broker(self.run.path("broker/mosquitto.conf"))
        self.log.wait(lambda l: "mosquitto version" in l and "running" in l, WAIT, "the broker's start")

    def since_start(self):
        return self.log.lines()[self.log.pos:]

    def subscribed(self, client):
        return any(("Received SUBSCRIBE from %s" % client) in l for l in self.since_start())

    def device_subscribed(self):
        return self.subscribed(self.device)

    def cloud_subscribed(self):
        return self.subscribed("cloud-" + self.device)


def offer(run, session):
    phone = Phone(run, session)
    phone.command({"cmd": "offer"})
    return phone


def connected(phone):
    """Whether the phone's session connected (the device answered), or why not."""
    try:
        phone.event("connected", timeout=CONNECT_WAIT)
        return None
    except JourneyFailed as exc:  # the phone's own words: a failed or unanswered session
        return str(exc)


def hang_up(phones):
    for p in phones:
        p.command({"cmd": "disconnect"})
    for p in phones:
        p.close()


def offers_after_return(run, broker, n, offsets):
    """One broker restart; phones offering at the offsets (s) after the
    device's subscription; the offsets whose offer went unanswered."""
    # The phones' programs are up before the outage: an offer then leaves
    # them within the gathering of their candidates.
    phones = [(off, Phone(run, "outage%d_%d" % (n, i))) for i, off in enumerate(offsets)]
    try:
        broker.restart()
        wait_until(broker.device_subscribed, WAIT, "the device's subscription on the restarted broker")
        back = time.monotonic()
        wait_until(broker.cloud_subscribed, WAIT, "the cloud's subscription on the restarted broker")
        for off, phone in phones:
            left = back + off - time.monotonic()
            if left > 0:
                time.sleep(left)  # the offset is what is tried, not a wait for a state
            phone.command({"cmd": "offer"})
        lost = []
        for off, phone in phones:
            why = connected(phone)
            print("offer asked %.1f s after the device's return, sent at %s: %s" % (
                off, offer_sent(phone, back), "answered" if why is None else "NOT answered: " + why), flush=True)
            if why is not None:
                lost.append((off, why))
        return lost
    finally:
        hang_up([p for _, p in phones])


def offer_sent(phone, back):
    """When the phone's offer left it (its own stamp, after gathering), in
    seconds after the device's return, as text."""
    phone.command({"cmd": "timeline", "need": ["offer"], "timeout": 5})
    try:
        sent = phone.event("timeline", timeout=10)["steps"].get("offer")
    except JourneyFailed:  # only a printed figure depends on it
        sent = None
    return "?" if sent is None else "%.2f s" % (sent - back)


def offer_while_away(run, broker):
    """An offer published while the device is away from the restarted
    broker: dropped by the broker; the same session's second offer answered."""
    run.device_log.skip_to_end()
    device_lines = run.device_log.pos
    # The device's next attempt comes after its back-off: the broker is kept
    # down until the device logged a failed attempt, so it is surely away.
    broker.restart(down=lambda: run.device_log.wait_re(r"mqtt socket connect fail", WAIT))
    wait_until(broker.cloud_subscribed, WAIT, "the cloud's subscription on the restarted broker")
    early = broker.device_subscribed()
    phone = offer(run, "outage_away")
    try:
        # The cloud published it (the broker's log) before the device came back.
        topic = "smart/device/in/" + broker.device
        wait_until(lambda: any(("Received PUBLISH from cloud-" in l and topic in l) for l in broker.since_start()),
                   WAIT, "the cloud's publish of the offer")
        wait_until(broker.device_subscribed, WAIT, "the device's subscription on the restarted broker")
        lines = broker.since_start()
        sub = next(i for i, l in enumerate(lines) if ("Received SUBSCRIBE from %s" % broker.device) in l)
        pub = next(i for i, l in enumerate(lines) if "Received PUBLISH from cloud-" in l and topic in l)
        if early or sub < pub:
            print("the device was back before the offer: this round shows nothing of the broker's loss",
                  flush=True)
            check(connected(phone) is None, "an offer after the device's return went unanswered")
            return
        sent_to_device = [l for l in lines[pub:sub] if ("Sending PUBLISH to %s" % broker.device) in l]
        check(not sent_to_device, "the broker forwarded to an unsubscribed device: %r" % sent_to_device)
        print("offer published while the device was away: the broker dropped it (no subscriber)", flush=True)
        # The device logs nothing of a message it never had.
        new = run.device_log.lines()[device_lines:]
        said = [l for l in new if "outage_away" in l]
        check(not said, "the device logged an offer it never received: %r" % said)
        # The phone offers again in the same session, as its retry does.
        phone.command({"cmd": "offer"})
        why = connected(phone)
        check(why is None, "the second offer after the device's return went unanswered: %s" % why)
        print("the same session's second offer after the device's return: answered", flush=True)
    finally:
        hang_up([phone])


def journey_offer_outage(run, online):
    online(run)
    broker = Broker(run)
    # A phone connects before any outage: the way works at all.
    check(connected_once(run, "outage_before"), "no session before the outage")
    lost = []
    for n, offsets in enumerate(OFFSET_ROUNDS):
        lost += offers_after_return(run, broker, n, offsets)
    offer_while_away(run, broker)
    check(not lost, "offers after the device's return went unanswered: %r" % lost)


def connected_once(run, session):
    phone = offer(run, session)
    try:
        return connected(phone) is None
    finally:
        hang_up([phone])
