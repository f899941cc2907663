"""A small plugin that shows the plugin interface of cloudsrv.py working; the
server's self-check (test_cloudsrv.py) loads it. Route "/selfcheck/*" answers
with the hit count kept in its state and notes the query's first pair in the
journal; control command "bump" adds to the count; script match key "tag"
compares the "X-Tag" header."""

import json


def register(srv):
    def route(req):
        st = srv.state("selfcheck")
        st["hits"] = st.get("hits", 0) + 1
        if req.query:
            srv.note(req, {"first": req.query[0]})
        return {"status": 200, "body_text": json.dumps({"hits": st["hits"], "greeting": st.get("greeting")})}

    def bump(data, _query):
        st = srv.state("selfcheck")
        st["hits"] = st.get("hits", 0) + int((data or {}).get("by", 1))
        return {"hits": st["hits"]}

    srv.route("GET", "/selfcheck/*", route)
    srv.ctl("selfcheck", "bump", bump)
    srv.match_key("tag", lambda req, want: req.header("X-Tag") == want)
