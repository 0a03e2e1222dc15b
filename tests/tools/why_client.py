"""The Python client of the why test: one request, one line of what the
module made of it. Usage: why_client.py open|state LOG_DIR PORT"""

import sys

import qernsmgr

operation, log_dir, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with qernsmgr.Session(log_dir) as session:
    try:
        if operation == "open":
            session.open(port)
            print("code=%d cause=%d class=- text=" % (qernsmgr.SUCCESS,
                                                      qernsmgr.WHY_NONE))
        else:
            code, cause, text = session.state_why(port)
            print("code=%d cause=%d class=- text=%s" % (code, cause, text))
    except qernsmgr.QernError as error:
        print("code=%d cause=%d class=%s text=%s" % (
            error.code, error.cause, type(error).__name__, error.text))
