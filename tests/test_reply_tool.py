"""`python -m velmo.__internal.connectors`, run as a user runs it."""

import errno
import fcntl
import json
import operator
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import types
from pathlib import Path

import pytest

from conftest import single_result
from support import (
    _SANITIZER_VARIABLES,
    FALLBACK_ROW,
    INSTALLED_BUILD,
    MESSAGES_LOOP_LINE,
    ROW_STATUSES,
    child_code,
    row_for,
)
from velmo.__internal.connectors import __main__ as reply_tool

REPO = Path(__file__).resolve().parent.parent
PROG = "python -m velmo.__internal.connectors"
SERVER_LINE = re.compile(
    re.escape(FALLBACK_ROW.class_name) + r": 'an unkown error occured in our servers\. "
    r"If this keeps happening, please contact us at [^\s@']+@[^\s@']+\.[^\s@']+'"
)
ENTRY = (
    'File "velmo/__internal/connectors/errors", line %d, in velmo.__internal.connectors.errors.%s'
)
RAISE = "__raise_request_errors_if_present"
GET = "__get_error_messages"
LIMIT = reply_tool.DEFAULT_MAX_BODY_BYTES
SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"


def json_error(text):
    """The json module's own message for `text`."""
    with pytest.raises(json.JSONDecodeError) as error:
        json.loads(text)
    return str(error.value)


def tool(*args, input=None, cwd=REPO, env=None, encoding=None):
    return subprocess.run(
        [sys.executable, "-m", "velmo.__internal.connectors", *args],
        cwd=str(cwd),
        input=input,
        capture_output=True,
        text=True,
        encoding=encoding,
        env=None if env is None else dict(os.environ, **env),
        timeout=120,
    )


def assert_one_line_error(result, status, message):
    assert result.returncode == status
    assert result.stdout == ""
    assert result.stderr == "%s: error: %s\n" % (PROG, message)


@pytest.mark.parametrize(
    "args, line, status",
    [
        (["200"], reply_tool.NOTHING_RAISED, 0),
        (["200", '{"error": "not looked at"}'], reply_tool.NOTHING_RAISED, 0),
        (["200", "null"], reply_tool.NOTHING_RAISED, 0),
        (
            ["400", '{"email": ["is not valid."], "name": ["is taken."]}'],
            "BadRequest: 'is not valid. is taken. '",
            1,
        ),
        (["401", '{"error": "Invalid API key."}'], "Unauthorized: 'Invalid API key.'", 1),
        (
            ["403", '{"error": {"code": 7, "tags": ["a"]}}'],
            "Forbidden: {'code': 7, 'tags': ['a']}",
            1,
        ),
        (["403", '{"error": null}'], "Forbidden: None", 1),
        (["404"], "NotFound: ''", 1),
        (["+404", '{"id": []}'], "NotFound: ''", 1),
        (["0404"], "NotFound: ''", 1),
        (["00401", '{"error": "x"}'], "Unauthorized: 'x'", 1),
    ],
)
def test_outcome_of_a_reply(args, line, status):
    result = tool(*args)
    assert (result.returncode, result.stdout, result.stderr) == (status, line + "\n", "")


# Every row's reply: its class and the value the module gives it.
@pytest.mark.parametrize("status", ROW_STATUSES, ids=lambda status: row_for(status).class_name)
def test_every_row_prints_its_class_and_value(raise_request_errors, status):
    body = {"email": ["is not valid."], "error_list": ["is taken."]}
    expected = reply_line(raise_request_errors, status, body)
    assert expected.startswith(row_for(status).class_name + ": ")
    result = tool(str(status), json.dumps(body))
    assert (result.returncode, result.stdout, result.stderr) == (1, expected, "")


@pytest.mark.parametrize(
    "args", [["500"], ["201", "[]"], ["100", '{"error": "x"}'], ["599"], ["+0503"]]
)
def test_other_statuses_print_the_server_error(args):
    result = tool(*args)
    assert (result.returncode, result.stderr) == (1, "")
    assert SERVER_LINE.fullmatch(result.stdout.rstrip("\n")), result.stdout
    assert result.stdout.count("\n") == 1


def test_body_from_standard_input():
    result = tool("401", "-", input='{"error": "from stdin"}')
    assert (result.returncode, result.stdout) == (1, "Unauthorized: 'from stdin'\n")


def test_body_from_a_file(tmp_path):
    (tmp_path / "reply.json").write_text('{"name": ["is taken."]}', encoding="utf-16")
    result = tool("400", "@reply.json", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "BadRequest: 'is taken. '\n")


# An empty reply body reads as {}, as connector code reads it, whichever of
# the three ways it comes: one rule for nothing and for whitespace only.
@pytest.mark.parametrize(
    "source, content, encoding",
    [
        (source, content, "utf-8")
        for source in ("argument", "stdin", "file")
        for content in ("", " \n\t\r\n")
    ]
    + [("file", "  \n", "utf-16")],
)
def test_empty_body_is_an_empty_object(tmp_path, source, content, encoding):
    (tmp_path / "empty.json").write_bytes(content.encode(encoding))
    body, input = {
        "argument": (content, None),
        "stdin": ("-", content),
        "file": ("@empty.json", None),
    }[source]
    for status, line in (("200", reply_tool.NOTHING_RAISED), ("400", "BadRequest: ''")):
        result = tool(status, body, input=input, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (
            0 if line == reply_tool.NOTHING_RAISED else 1,
            line + "\n",
            "",
        )


@pytest.mark.cpython_only("json error texts")
@pytest.mark.parametrize("name", ["reply.json", "replies/reply.json"])
def test_file_name_without_at_gets_a_hint(tmp_path, name):
    (tmp_path / "replies").mkdir()
    (tmp_path / name).write_text('{"error": "x"}')
    message = "BODY is not valid JSON: Expecting value: line 1 column 1 (char 0); did you mean @%s?"
    assert_one_line_error(tool("400", name, cwd=tmp_path), 2, message % name)


def pyproject_version():
    text = (REPO / "pyproject.toml").read_text()
    project = text.split("\n[project]\n", 1)[1].split("\n[", 1)[0]
    return re.search(r'^version = "([^"]+)"$', project, re.M).group(1)


def test_version_is_the_one_of_pyproject():
    # It names the build installed too.
    build = {"compiled": "compiled module", "pure": "pure-Python module"}[INSTALLED_BUILD]
    result = tool("--version")
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        "velmo %s (%s)\n" % (pyproject_version(), build),
        "",
    )


def test_package_version_is_the_one_of_pyproject():
    import velmo

    assert velmo.__version__ == pyproject_version()
    # Any other missing name fails as on any module.
    with pytest.raises(AttributeError) as expected:
        types.ModuleType("velmo").no_such_name  # noqa: B018
    with pytest.raises(AttributeError) as missing:
        velmo.no_such_name  # noqa: B018
    assert str(missing.value) == str(expected.value)


# The demo commands, exactly as given in the make target's list.
@pytest.mark.parametrize(
    "status, sample, line",
    [
        ("200", "success", reply_tool.NOTHING_RAISED),
        (
            "400",
            "validation_errors",
            "BadRequest: 'is not a valid address. is too short. must contain a digit. '",
        ),
        ("401", "error_entry", "Unauthorized: 'Invalid API key.'"),
        ("500", "server_error", None),
    ],
)
def test_samples(status, sample, line):
    result = tool(status, "@samples/%s.json" % sample)
    assert result.stderr == ""
    assert result.returncode == (0 if line == reply_tool.NOTHING_RAISED else 1)
    if line is None:
        assert SERVER_LINE.fullmatch(result.stdout.rstrip("\n"))
    else:
        assert result.stdout == line + "\n"


@pytest.mark.cpython_only("json error texts")
@pytest.mark.parametrize(
    "args, input, message",
    [
        (["abc"], None, "STATUS must be a whole number, not 'abc'"),
        (["4.5", "{}"], None, "STATUS must be a whole number, not '4.5'"),
        (
            ["400", "{"],
            None,
            "BODY is not valid JSON: Expecting property name enclosed in double quotes: "
            "line 1 column 2 (char 1)",
        ),
        (
            ["400", " \n x"],
            None,
            "BODY is not valid JSON: " + json_error(" \n x"),
        ),
        (
            ["400", "-"],
            "not json",
            "standard input is not valid JSON: Expecting value: line 1 column 1 (char 0)",
        ),
        (["400", "@missing.json"], None, "cannot read 'missing.json': No such file or directory"),
        (["400", "@."], None, "cannot read '.': Is a directory"),
        (["400", "@latin1.json"], None, None),
        (["400", "[" * 100000], None, "BODY nests too deeply to decode"),
    ],
)
def test_bad_input_is_one_line_with_status_2(tmp_path, args, input, message):
    (tmp_path / "latin1.json").write_bytes(b'{"name": ["caf\xe9"]}')
    result = tool(*args, input=input, cwd=tmp_path)
    if message is None:
        assert result.returncode == 2 and result.stdout == ""
        assert result.stderr.startswith(
            "%s: error: 'latin1.json' is not UTF-8, -16 or -32 text: " % PROG
        )
        assert result.stderr.count("\n") == 1
    else:
        assert_one_line_error(result, 2, message)


def test_bad_input_gives_no_traceback_even_when_asked():
    assert_one_line_error(tool("x", "--traceback"), 2, "STATUS must be a whole number, not 'x'")


@pytest.mark.parametrize("args", [[], ["200", "{}", "extra"], ["--bogus", "200"]])
def test_usage_errors_exit_2(args):
    result = tool(*args)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("usage: %s" % PROG)
    assert "Traceback" not in result.stderr


# The failing statement of each body in plain Python: its error text is the
# interpreter's (and differs between versions for some).
@pytest.mark.parametrize(
    "body, statement",
    [
        ('{"email": null}', lambda: iter(None)),
        ('"error"', lambda: operator.getitem("error", "error")),
        ("[1, 2]", lambda: [1, 2].keys),
    ],
    ids=["value-null", "text-body", "list-body"],
)
def test_failing_check_is_one_line_with_status_3(body, statement):
    with pytest.raises(Exception) as expected:
        statement()
    error = "%s: %s" % (type(expected.value).__name__, expected.value)
    assert_one_line_error(tool("400", body), 3, "the status check failed: " + error)


def test_traceback_of_a_failing_check_shows_both_entries():
    result = tool("400", '{"email": null}', "--traceback")
    assert result.returncode == 3 and result.stdout == ""
    lines = [text.strip() for text in result.stderr.splitlines()]
    assert lines[0] == "Traceback (most recent call last):"
    outer, inner = ENTRY % (row_for(400).raise_line, RAISE), ENTRY % (MESSAGES_LOOP_LINE, GET)
    assert outer in lines and inner in lines
    assert lines.index(outer) < lines.index(inner)
    assert lines[-2:] == [
        "TypeError: 'NoneType' object is not iterable",
        "%s: error: the status check failed: TypeError: 'NoneType' object is not iterable" % PROG,
    ]


# A few replies, then every row's status with no body.
@pytest.mark.parametrize(
    "args",
    [
        pytest.param(["403", '{"error": "x"}'], id="403-error-entry"),
        pytest.param(["503"], id="503"),
    ]
    + [
        pytest.param([str(status)], id="%d-%s" % (status, row_for(status).class_name))
        for status in ROW_STATUSES
    ],
)
def test_traceback_of_a_reply_error_shows_the_raise_line(args):
    line = row_for(int(args[0])).raise_line
    result = tool(*args, "--traceback")
    assert result.returncode == 1
    assert result.stdout.count("\n") == 1
    lines = [text.strip() for text in result.stderr.splitlines()]
    assert lines[0] == "Traceback (most recent call last):"
    assert [text for text in lines if text.startswith('File "velmo/')] == [ENTRY % (line, RAISE)]
    assert lines[-1].startswith("velmo.__internal.connectors.exceptions.")


def test_traceback_flag_is_silent_when_nothing_is_raised():
    result = tool("--traceback", "200")
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        reply_tool.NOTHING_RAISED + "\n",
        "",
    )


def test_help_documents_output_and_exit_statuses():
    result = tool("--help")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: %s" % PROG)
    for text in ("@FILE", "ClassName: ERROR_VALUE", "--traceback", "--version", "Exit status"):
        assert text in result.stdout
    # Every exit status the tool has, and the STATUS forms it accepts.
    statuses = re.findall(r"^  ([0-9]+) ", result.stdout.split("Exit status:", 1)[1], re.M)
    codes = sorted(value for name, value in vars(reply_tool).items() if name.startswith("EXIT_"))
    assert statuses == [str(code) for code in codes]
    assert "+404 and 0404 are 404" in result.stdout
    assert "100 to 599" in result.stdout
    # The limit of a body, and the option that sets it.
    assert "--max-body-bytes N" in result.stdout
    assert "%d (%d MiB)" % (LIMIT, LIMIT >> 20) in " ".join(result.stdout.split())


@pytest.mark.parametrize(
    "encoding, body, line",
    [
        ("ascii", '{"e": ["caf\\u00e9"]}', "BadRequest: 'caf\\xe9 '"),
        ("latin-1", '{"e": ["caf\\u00e9 \\u20ac"]}', "BadRequest: 'caf\u00e9 \\u20ac '"),
    ],
    ids=["ascii", "latin-1"],
)
def test_characters_the_output_encoding_lacks_are_escaped(encoding, body, line):
    result = tool("400", body, env={"PYTHONIOENCODING": encoding}, encoding=encoding)
    assert (result.returncode, result.stdout, result.stderr) == (1, line + "\n", "")


# The tool run with both streams strict ASCII, as a host program may set them
# (the interpreter itself always escapes on standard error).
STRICT_STREAMS = """
import io, runpy, sys
sys.stdout = io.TextIOWrapper(sys.stdout.buffer, encoding="ascii", errors="strict")
sys.stderr = io.TextIOWrapper(sys.stderr.buffer, encoding="ascii", errors="strict")
runpy.run_module("velmo.__internal.connectors", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize(
    "args, stdout, stderr, status",
    [
        (["400", '{"e": ["caf\\u00e9"]}'], "BadRequest: 'caf\\xe9 '\n", "", 1),
        (
            ["\u00e9"],
            "",
            "%s: error: STATUS must be a whole number, not '\\xe9'\n" % PROG,
            2,
        ),
    ],
    ids=["reply-line", "error-line"],
)
def test_strict_streams_get_escapes_instead_of_an_encoding_error(args, stdout, stderr, status):
    result = subprocess.run(
        [sys.executable, "-c", STRICT_STREAMS, *args],
        cwd=str(REPO),
        capture_output=True,
        text=True,
        encoding="ascii",
        timeout=120,
    )
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "STATUS is missing"),
        (["--bogus"], "unknown option: --bogus"),
        (["--bogus", "200"], "unknown option: --bogus"),
        (["200", "--bogus", "--traceback"], "unknown option: --bogus"),
        (["200", "{}", "extra"], "unexpected argument: 'extra'"),
    ],
)
def test_usage_error_is_a_usage_line_and_the_error(args, message):
    result = tool(*args)
    assert (result.returncode, result.stdout) == (2, "")
    usage, error = result.stderr.splitlines()
    assert usage.startswith("usage: %s STATUS [BODY]" % PROG)
    assert error == "%s: error: %s" % (PROG, message)


@pytest.mark.parametrize(
    "status",
    ["-1", "0", "99", "600", "-404", "99999999999999999999", "1" + "0" * 5000],
    ids=lambda status: status if len(status) < 30 else "%d-digits" % len(status),
)
def test_status_outside_http_range_is_bad_input(status):
    message = "STATUS %s is not an HTTP status (100 to 599)" % status
    assert_one_line_error(tool(status, '{"error": "x"}'), 2, message)


# --- output that cannot be written, and an interrupt ---------------------------

BIG_VALUE = "x" * 3_000_000


@pytest.fixture
def big_reply(tmp_path):
    """A reply whose one output line is far longer than any pipe holds."""
    path = tmp_path / "big.json"
    path.write_text(json.dumps({"error": BIG_VALUE}))
    return str(path)


OUTPUT_CASES = [
    pytest.param(["200"], id="ok"),
    pytest.param(["400", "@BIG"], id="big-reply"),
    pytest.param(["400", "@BIG", "--traceback"], id="big-reply-traceback"),
    pytest.param(["--version"], id="version"),
    pytest.param(["--help"], id="help"),
]


def with_big(args, big_reply):
    return ["@" + big_reply if text == "@BIG" else text for text in args]


def tool_process(args, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-m", "velmo.__internal.connectors", *args],
        cwd=str(REPO),
        stderr=subprocess.PIPE,
        **kwargs,
    )


@pytest.mark.parametrize("args", OUTPUT_CASES)
@pytest.mark.parametrize("reader", ["gone-before", "reads-20-bytes"])
def test_closed_pipe_ends_quietly_with_status_141(args, reader, big_reply):
    args = with_big(args, big_reply)
    if reader == "gone-before":
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = tool_process(args, stdout=write_end)
        finally:
            os.close(write_end)
    else:
        # As `... | head -c 20` does: read a little, then go away.
        proc = tool_process(args, stdout=subprocess.PIPE)
        proc.stdout.read(20)
        proc.stdout.close()
    stderr = proc.communicate(timeout=120)[1]
    output_fits_the_pipe = args[:2] != ["400", "@" + big_reply]
    if reader == "reads-20-bytes" and output_fits_the_pipe:
        # Everything was written before the reader left: nothing failed.
        assert (proc.returncode, stderr) == (0, b"")
    else:
        assert (proc.returncode, stderr) == (141, b"")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", OUTPUT_CASES)
def test_full_output_is_one_line_with_status_4(args, big_reply):
    with open("/dev/full", "w") as full:
        proc = tool_process(with_big(args, big_reply), stdout=full)
        stderr = proc.communicate(timeout=120)[1].decode()
    reason = os.strerror(errno.ENOSPC)
    # The output failed before anything else was said: one line, even when a
    # traceback was asked for.
    assert (proc.returncode, stderr) == (
        4,
        "%s: error: cannot write standard output: %s\n" % (PROG, reason),
    )


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_bad_input_with_full_output_keeps_status_2():
    with open("/dev/full", "w") as full:
        proc = tool_process(["abc"], stdout=full)
        stderr = proc.communicate(timeout=120)[1].decode()
    assert (proc.returncode, stderr) == (
        2,
        "%s: error: STATUS must be a whole number, not 'abc'\n" % PROG,
    )


def pending_bytes(fd):
    """Bytes written into a pipe or FIFO and not yet read from it."""
    return int.from_bytes(
        fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder, signed=True
    )


def wait_until_read(proc, fd):
    """Until the tool has taken in all written to `fd`: it is then reading."""
    deadline = time.monotonic() + 60
    while pending_bytes(fd):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the tool never read its input"
        time.sleep(0.01)


def open_fifo_for_writing(proc, path):
    """The FIFO's write end, once the tool has opened it for reading."""
    deadline = time.monotonic() + 60
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the tool never opened the FIFO"
        time.sleep(0.01)


def interruptible():
    # As at a terminal: a run started in the background of a script (as CI
    # starts some) ignores SIGINT, and the tool would inherit that.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.skipif(sys.platform != "linux", reason="FIONREAD on pipes is Linux's")
@pytest.mark.parametrize("source", ["stdin", "fifo"])
def test_interrupt_while_reading_is_one_line_with_status_130(tmp_path, source):
    # Part of a body, never finished: the tool is inside its read when the
    # interrupt comes, as after a Ctrl-C at a terminal.
    if source == "stdin":
        proc = tool_process(
            ["400", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=interruptible
        )
        fd = proc.stdin.fileno()
    else:
        fifo = tmp_path / "reply.fifo"
        os.mkfifo(str(fifo))
        proc = tool_process(
            ["400", "@" + str(fifo)], stdout=subprocess.PIPE, preexec_fn=interruptible
        )
        fd = open_fifo_for_writing(proc, str(fifo))
    try:
        os.write(fd, b'{"error": ')
        wait_until_read(proc, fd)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
        if source == "fifo":
            os.close(fd)
    assert (proc.returncode, stdout, stderr.decode()) == (130, b"", "%s: interrupted\n" % PROG)


# --- a body's size -------------------------------------------------------------

SMALL_BODY = b'{"error": "x"}'


def body_of_size(size):
    """A reply body of exactly `size` bytes: SMALL_BODY and spaces, or only
    spaces (an empty body) when `size` is shorter than it."""
    if size < len(SMALL_BODY):
        return b" " * size
    return SMALL_BODY + b" " * (size - len(SMALL_BODY))


def feed_fifo(proc, path, data):
    """Writes `data` into the FIFO the tool reads, in a thread; returns it."""

    def feed():
        fd = open_fifo_for_writing(proc, path)
        os.set_blocking(fd, True)
        try:
            with open(fd, "wb") as fifo:
                fifo.write(data)
        except BrokenPipeError:
            pass  # the tool stopped reading: it had all it would take

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    return writer


def tool_with_body(source, body, args, cwd, preexec_fn=None):
    """(exit status, stdout, stderr) of the tool given `body` by `source`."""
    stdin = None
    if source == "argument":
        args = [args[0], body, *args[1:]]
    elif source == "stdin":
        args = [args[0], "-", *args[1:]]
        stdin = subprocess.PIPE
    else:
        name = "reply.json" if source == "file" else "reply.fifo"
        if source == "file":
            (cwd / name).write_bytes(body)
        else:
            os.mkfifo(str(cwd / name))
        args = [args[0], "@" + name, *args[1:]]
    proc = subprocess.Popen(
        [sys.executable, "-m", "velmo.__internal.connectors", *args],
        cwd=str(cwd),
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
    )
    writer = feed_fifo(proc, str(cwd / "reply.fifo"), body) if source == "fifo" else None
    try:
        stdout, stderr = proc.communicate(body if source == "stdin" else None, timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    if writer is not None:
        writer.join(timeout=60)
    return proc.returncode, stdout.decode(), stderr.decode()


def source_name(source):
    """How the tool names the body's source in a message."""
    return {
        "argument": "BODY",
        "stdin": "standard input",
        "file": repr("reply.json"),
        "fifo": repr("reply.fifo"),
    }[source]


def too_large(source, limit):
    """The tool's end on a body of more than `limit` bytes from `source`."""
    return refused(reply_tool.TOO_LARGE % (source, limit))


def refused(message):
    return (reply_tool.EXIT_TOO_LARGE, "", "%s: error: %s\n" % (PROG, message))


BODY_SOURCES = ["argument", "stdin", "file", "fifo"]


# The default limit is far longer than one argument may be: that one only
# with a limit set.
@pytest.mark.parametrize(
    "source, limit",
    [(source, limit) for source in BODY_SOURCES for limit in (0, 100)]
    + [(source, None) for source in BODY_SOURCES if source != "argument"],
    ids=lambda value: "default" if value is None else str(value),
)
def test_body_at_the_limit_is_read_and_one_byte_more_refused(
    tmp_path, raise_request_errors, source, limit
):
    args = ["401"] if limit is None else ["401", "--max-body-bytes", str(limit)]
    limit = LIMIT if limit is None else limit
    body = body_of_size(limit)
    expected = reply_line(raise_request_errors, 401, json.loads(body) if body.strip() else {})
    (tmp_path / "at").mkdir()
    assert tool_with_body(source, body, args, tmp_path / "at") == (1, expected, "")
    (tmp_path / "over").mkdir()
    over = tool_with_body(source, body + b" ", args, tmp_path / "over")
    assert over == too_large(source_name(source), limit)


@pytest.mark.parametrize(
    "value, limit",
    [("0064", 64), ("64", 64), (str(sys.maxsize), sys.maxsize)],
    ids=["leading-zeros", "plain", "largest"],
)
@pytest.mark.parametrize("form", ["two-arguments", "with-equals"])
def test_limit_option_takes_a_byte_count(tmp_path, raise_request_errors, value, limit, form):
    args = ["--max-body-bytes", value] if form == "two-arguments" else ["--max-body-bytes=" + value]
    body = body_of_size(65)
    if limit < len(body):
        expected = too_large("standard input", limit)
    else:
        expected = (1, reply_line(raise_request_errors, 401, json.loads(body)), "")
    assert tool_with_body("stdin", body, ["401", *args], tmp_path) == expected


@pytest.mark.parametrize(
    "value",
    ["-1", "x", "1.5", " 1", "1e3", "", "\u0661", str(sys.maxsize + 1), "1" + "0" * 5000],
    ids=lambda value: repr(value) if len(value) < 30 else "%d-digits" % len(value),
)
def test_limit_option_refuses_what_is_no_byte_count(value):
    result = tool("200", "--max-body-bytes", value)
    assert (result.returncode, result.stdout) == (2, "")
    usage, error = result.stderr.splitlines()
    assert usage.startswith("usage: %s STATUS [BODY]" % PROG)
    # The option's name is argparse's to put first.
    assert error.startswith("%s: error: " % PROG) and "--max-body-bytes" in error
    assert error.endswith(reply_tool.BAD_BYTE_COUNT % (sys.maxsize, value))


# Address space enough for the interpreter and a body at the limit, far less
# than reading all of an input larger than the cap would need.
MEMORY_CAP = 512 << 20


def capped_and_interruptible():
    interruptible()
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = MEMORY_CAP if hard == resource.RLIM_INFINITY else min(MEMORY_CAP, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


needs_a_memory_cap = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's shadow memory takes far more address space than any cap"
)


@needs_a_memory_cap
@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
@pytest.mark.parametrize(
    "args, input, message",
    [
        (["-"], "/dev/zero", reply_tool.TOO_LARGE % ("standard input", LIMIT)),
        (["@/dev/zero"], None, reply_tool.TOO_LARGE % (repr("/dev/zero"), LIMIT)),
        (["@huge.json"], None, reply_tool.TOO_LARGE % (repr("huge.json"), LIMIT)),
        # A limit that lets the memory run out first.
        (
            ["-", "--max-body-bytes", str(sys.maxsize)],
            "/dev/zero",
            reply_tool.NO_MEMORY % "standard input",
        ),
    ],
    ids=["stdin-dev-zero", "file-dev-zero", "file-larger-than-the-cap", "past-the-memory"],
)
def test_endless_input_under_a_memory_cap_is_one_line_with_status_5(tmp_path, args, input, message):
    # Sparse: larger than the cap, on no disk.
    with open(str(tmp_path / "huge.json"), "wb") as huge:
        huge.truncate(2 * MEMORY_CAP)
    with open(input or os.devnull, "rb") as stdin:
        proc = subprocess.run(
            [sys.executable, "-m", "velmo.__internal.connectors", "400", *args],
            cwd=str(tmp_path),
            stdin=stdin,
            capture_output=True,
            text=True,
            preexec_fn=capped_and_interruptible,
            timeout=120,
        )
    assert (proc.returncode, proc.stdout, proc.stderr) == refused(message)


@needs_a_memory_cap
@pytest.mark.parametrize("source", ["stdin", "file"])
def test_body_at_the_limit_is_read_under_the_memory_cap(tmp_path, raise_request_errors, source):
    body = body_of_size(LIMIT)
    expected = reply_line(raise_request_errors, 401, json.loads(body))
    result = tool_with_body(source, body, ["401"], tmp_path, capped_and_interruptible)
    assert result == (1, expected, "")


# Written before the interrupt: far more than a pipe holds, so the tool is
# in its read by then; the limit is far above what a tool that stops at the
# interrupt reads, and bounds what one that does not would take.
FED_BEFORE_INTERRUPT = 8 << 20
FAST_INPUT_LIMIT = 512 << 20
# Generous: an interrupted read ends at once; this only catches one that does not.
INTERRUPT_TIMEOUT = 10


def feed_fast_and_interrupt(proc, fd):
    """Spaces into `fd` as fast as it takes them, until the tool is gone;
    SIGINT to the tool once FED_BEFORE_INTERRUPT went in."""
    chunk = b" " * (1 << 20)
    written = 0
    try:
        while True:
            before = written
            written += os.write(fd, chunk)
            if before < FED_BEFORE_INTERRUPT <= written:
                proc.send_signal(signal.SIGINT)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


@pytest.mark.parametrize("source", ["stdin", "fifo"])
def test_interrupt_during_an_endless_fast_input_is_one_line_with_status_130(tmp_path, source):
    # As `... < /dev/zero` comes: never a wait for input, during which an
    # interrupt would end a blocking read anyway.
    limit = ["--max-body-bytes", str(FAST_INPUT_LIMIT)]
    if source == "stdin":
        read_end, fd = os.pipe()
        try:
            proc = tool_process(
                ["400", "-", *limit],
                stdin=read_end,
                stdout=subprocess.PIPE,
                preexec_fn=interruptible,
            )
        finally:
            os.close(read_end)
    else:
        fifo = tmp_path / "reply.fifo"
        os.mkfifo(str(fifo))
        proc = tool_process(
            ["400", "@" + str(fifo), *limit], stdout=subprocess.PIPE, preexec_fn=interruptible
        )
        fd = open_fifo_for_writing(proc, str(fifo))
        os.set_blocking(fd, True)
    writer = threading.Thread(target=feed_fast_and_interrupt, args=(proc, fd), daemon=True)
    writer.start()
    try:
        stdout, stderr = proc.communicate(timeout=INTERRUPT_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the tool read on for %d s after the interrupt" % INTERRUPT_TIMEOUT)
    finally:
        writer.join(timeout=60)
    assert (proc.returncode, stdout, stderr.decode()) == (130, b"", "%s: interrupted\n" % PROG)


# --- the C locale ----------------------------------------------------------------

# The C locale as the interpreter takes it by itself: in UTF-8 mode on
# CPython and on PyPy alike (whose filesystem codec stays ASCII in it); and
# with UTF-8 mode off, which leaves ASCII codecs for arguments, file names and
# standard output.
C_LOCALES = {
    "c-locale": {"LC_ALL": "C"},
    "c-locale-utf8-mode-off": {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
}
# What would choose the locale's codecs in place of LC_ALL.
CODEC_VARIABLES = ("PYTHONUTF8", "PYTHONCOERCECLOCALE", "PYTHONIOENCODING")


def this_interpreter():
    return [sys.executable], {}


def pypy():
    """PyPy running the tool of this work tree (its pure build): pypy3 on PATH,
    else the interpreter of the PyPy venv `make test-all` makes.  The venv's
    own install is not used: test-all may be installing it again meanwhile."""
    if sys.implementation.name == "pypy":
        pytest.skip("the suite runs on PyPy: the this-interpreter cases are PyPy's")
    found = shutil.which("pypy3") or str(REPO / ".venv-pypy" / "bin" / "python")
    if not os.access(found, os.X_OK):
        pytest.skip("no PyPy here: neither pypy3 on PATH nor .venv-pypy")
    return [found], {"PYTHONPATH": str(REPO / "src")}


@pytest.fixture(params=[this_interpreter, pypy], ids=["this-interpreter", "pypy"])
def interpreter(request):
    return request.param()


@pytest.fixture(params=sorted(C_LOCALES))
def c_locale(request, interpreter):
    """The command and environment of a run in that locale."""
    command, extra = interpreter
    env = {name: value for name, value in os.environ.items() if name not in CODEC_VARIABLES}
    if extra:
        # Another interpreter: the sanitizer runtime is this one's.
        env = {name: value for name, value in env.items() if name not in _SANITIZER_VARIABLES}
    env.update(extra, **C_LOCALES[request.param])
    return command, env


def c_locale_tool(c_locale, *args, cwd):
    command, env = c_locale
    return subprocess.run(
        [*command, "-m", "velmo.__internal.connectors", *args],
        cwd=str(cwd),
        capture_output=True,
        env=env,
        timeout=120,
    )


def as_written(c_locale, stream, text):
    """`text` as the tool writes it to `stream`: in the encoding the
    interpreter chose for it there, escaping what that lacks."""
    command, env = c_locale
    proc = subprocess.run(
        [*command, "-c", child_code("reply_tool_children", "stream_encodings_main")],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    return text.encode(single_result(proc)[stream], "backslashreplace")


def reply_line(raise_request_errors, status, body):
    """The tool's line for a reply, as the module gives it here."""
    from velmo.__internal.connectors.exceptions import VelmoError

    try:
        raise_request_errors(status, body)
    except VelmoError as error:
        return "%s: %r\n" % (type(error).__name__, error.error_value)
    return reply_tool.NOTHING_RAISED + "\n"


@pytest.mark.parametrize(
    "body",
    [{"email": [text]} for text in ("caf\u00e9", "\u20ac \u4e2d\u6587", "\U0001f600")]
    + [{"error": "caf\u00e9 \u2615"}],
    ids=["latin-1", "bmp", "astral", "text-value"],
)
@pytest.mark.parametrize("name", ["reply.json", "caf\u00e9 \u2615.json"])
def test_c_locale_reads_a_body_argument_as_it_reads_a_file(
    tmp_path, c_locale, raise_request_errors, body, name
):
    text = json.dumps(body, ensure_ascii=False).encode("utf-8")
    (tmp_path / name).write_bytes(text)
    from_file = c_locale_tool(c_locale, b"400", b"@" + name.encode("utf-8"), cwd=tmp_path)
    from_argument = c_locale_tool(c_locale, b"400", text, cwd=tmp_path)
    line = as_written(c_locale, "stdout", reply_line(raise_request_errors, 400, body))
    assert (from_file.returncode, from_file.stdout, from_file.stderr) == (1, line, b"")
    assert (from_argument.returncode, from_argument.stdout, from_argument.stderr) == (1, line, b"")


@pytest.mark.parametrize(
    "args, message",
    [
        ([b"4\xc3\xa9"], "STATUS must be a whole number, not %r" % "4\u00e9"),
        ([b"400", b"@caf\xc3\xa9.json"], None),
        ([b"400", b"\xff"], "BODY is not UTF-8, -16 or -32 text: "),
    ],
    ids=["status", "file-name", "not-utf-8"],
)
def test_c_locale_messages_show_the_arguments_as_typed(tmp_path, c_locale, args, message):
    if message is None:
        message = "cannot read %r: %s" % ("caf\u00e9.json", os.strerror(errno.ENOENT))
    result = c_locale_tool(c_locale, *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, b"")
    line = as_written(c_locale, "stderr", "%s: error: %s" % (PROG, message))
    assert result.stderr.startswith(line)
    assert result.stderr.count(b"\n") == 1
