"""Run by tests/test_reply_tool.py in a fresh interpreter with the environment
the reply tool gets there: what that interpreter chose for the streams the tool
writes to.  Prints one RESULT line."""

import json
import sys


def stream_encodings_main():
    print("RESULT", json.dumps({"stdout": sys.stdout.encoding, "stderr": sys.stderr.encoding}))
