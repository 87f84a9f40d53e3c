"""`python -m velmo.__internal.connectors`, run as a user runs it."""

import operator
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
PROG = "python -m velmo.__internal.connectors"
SERVER_LINE = re.compile(
    r"UnkownServerError: 'an unkown error occured in our servers\. "
    r"If this keeps happening, please contact us at [^\s@']+@[^\s@']+\.[^\s@']+'"
)
ENTRY = (
    'File "velmo/__internal/connectors/errors", line %d, in velmo.__internal.connectors.errors.%s'
)
RAISE = "__raise_request_errors_if_present"
GET = "__get_error_messages"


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
        (["200"], "OK", 0),
        (["200", '{"error": "not looked at"}'], "OK", 0),
        (["200", "null"], "OK", 0),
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
    ],
)
def test_outcome_of_a_reply(args, line, status):
    result = tool(*args)
    assert (result.returncode, result.stdout, result.stderr) == (status, line + "\n", "")


@pytest.mark.parametrize("args", [["500"], ["201", "[]"], ["-1", '{"error": "x"}'], ["0"]])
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


# An empty reply body reads as {}, as connector code reads it.
@pytest.mark.parametrize("body, input", [("-", ""), ("@empty.json", None)], ids=["stdin", "file"])
def test_empty_body_is_an_empty_object(tmp_path, body, input):
    (tmp_path / "empty.json").write_bytes(b"")
    for status, line in (("200", "OK"), ("400", "BadRequest: ''")):
        result = tool(status, body, input=input, cwd=tmp_path)
        assert (result.stdout, result.stderr) == (line + "\n", "")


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
    result = tool("--version")
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        "velmo %s\n" % pyproject_version(),
        "",
    )


# The demo commands, exactly as given in the make target's list.
@pytest.mark.parametrize(
    "status, sample, line",
    [
        ("200", "success", "OK"),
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
    assert result.returncode == (0 if line == "OK" else 1)
    if line is None:
        assert SERVER_LINE.fullmatch(result.stdout.rstrip("\n"))
    else:
        assert result.stdout == line + "\n"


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
        (["400", ""], None, "BODY is not valid JSON: Expecting value: line 1 column 1 (char 0)"),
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
    outer, inner = ENTRY % (18, RAISE), ENTRY % (11, GET)
    assert outer in lines and inner in lines
    assert lines.index(outer) < lines.index(inner)
    assert lines[-2:] == [
        "TypeError: 'NoneType' object is not iterable",
        "%s: error: the status check failed: TypeError: 'NoneType' object is not iterable" % PROG,
    ]


@pytest.mark.parametrize(
    "args, line",
    [(["403", '{"error": "x"}'], 22), (["404"], 24), (["503"], 26)],
)
def test_traceback_of_a_reply_error_shows_the_raise_line(args, line):
    result = tool(*args, "--traceback")
    assert result.returncode == 1
    assert result.stdout.count("\n") == 1
    lines = [text.strip() for text in result.stderr.splitlines()]
    assert lines[0] == "Traceback (most recent call last):"
    assert [text for text in lines if text.startswith('File "velmo/')] == [ENTRY % (line, RAISE)]
    assert lines[-1].startswith("velmo.__internal.connectors.exceptions.")


def test_traceback_flag_is_silent_when_nothing_is_raised():
    result = tool("--traceback", "200")
    assert (result.returncode, result.stdout, result.stderr) == (0, "OK\n", "")


def test_help_documents_output_and_exit_statuses():
    result = tool("--help")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: %s" % PROG)
    for text in ("@FILE", "ClassName: ERROR_VALUE", "--traceback", "--version", "Exit status"):
        assert text in result.stdout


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
