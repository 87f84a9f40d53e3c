"""Reply tool: feed one HTTP reply to the status check and say what it raises.

    python -m velmo.__internal.connectors STATUS [BODY] [--traceback]
    python -m velmo.__internal.connectors --version

Handy for seeing which exception, and which error value, connector code gets
for a given reply without sending a request.
"""

import argparse
import io
import json
import os
import re
import sys
import traceback
from typing import Any, Optional, Sequence

PROG = "python -m velmo.__internal.connectors"

EXIT_OK = 0
EXIT_REPLY_ERROR = 1
EXIT_USAGE = 2
EXIT_CHECK_FAILED = 3

_STATUS = re.compile(r"[+-]?[0-9]+")

DESCRIPTION = """\
Run the connector layer's status check on one reply: STATUS is the HTTP
status code (a whole number), BODY the reply's body as JSON."""

EPILOG = """\
BODY is one of:
  JSON text   the body itself, e.g. '{"error": "Invalid API key."}'
  @FILE       the JSON in FILE (UTF-8, -16 or -32); an empty FILE is {}
  -           the JSON on standard input; empty input is {}
  (omitted)   an empty object, {}
A body that starts with '-' other than '-' itself goes after '--'.

Output, on standard output:
  OK                         the status check raised nothing (status 200)
  ClassName: ERROR_VALUE     it raised ClassName of the velmo exceptions;
                             ERROR_VALUE is the repr() of the exception's
                             error value, e.g.  BadRequest: 'is too short. '

Exit status:
  0  OK
  1  the reply is an error reply (a velmo exception was raised)
  2  bad usage or input: non-numeric STATUS, unreadable FILE or standard
     input, malformed JSON (one line on standard error)
  3  the status check itself failed, e.g. on a body that is no mapping of
     message lists; one line on standard error

--traceback also prints the traceback of whatever the check raised to
standard error, with the module's own entries."""


class InputError(Exception):
    """Bad input to the tool; reported in one line, exit status 2."""


class VersionAction(argparse.Action):
    """--version: the installed distribution's version, read only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: Optional[str] = None,
    ) -> None:
        # The one version number is pyproject.toml's, carried by the metadata.
        from importlib.metadata import PackageNotFoundError, version

        try:
            text = version("velmo")
        except PackageNotFoundError:
            parser.exit(EXIT_USAGE, "%s: error: velmo is not installed: no version\n" % PROG)
        print("velmo %s" % text)
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # Kept as text: a non-numeric status gets our one-line message rather
    # than argparse's usage block.
    parser.add_argument("status", metavar="STATUS", help="HTTP status code, e.g. 404")
    parser.add_argument(
        "body",
        metavar="BODY",
        nargs="?",
        default="{}",
        help="JSON text, @FILE or - for standard input (default: {})",
    )
    parser.add_argument(
        "--traceback",
        action="store_true",
        help="print the full traceback of what the status check raised",
    )
    parser.add_argument(
        "--version", action=VersionAction, help="print the installed version of velmo and exit"
    )
    return parser


def parse_status(text: str) -> int:
    if not _STATUS.fullmatch(text):
        raise InputError("STATUS must be a whole number, not %r" % text)
    return int(text)


def read_body(spec: str) -> Any:
    """The decoded body named by BODY (see the help text)."""
    raw: Any
    if spec == "-":
        source = "standard input"
        if sys.stdin is None:
            raise InputError("standard input is not available")
        try:
            raw = sys.stdin.buffer.read()
        except (OSError, ValueError) as error:
            raise InputError("cannot read standard input: %s" % error) from None
    elif spec.startswith("@"):
        path = spec[1:]
        source = repr(path)
        try:
            with open(path, "rb") as file:
                raw = file.read()
        except OSError as error:
            raise InputError("cannot read %r: %s" % (path, error.strerror or error)) from None
    else:
        source = "BODY"
        raw = spec
    # An empty reply body, as connector code reads it (`raw or b"{}"`); empty
    # BODY text stays an error, since it is more likely a slip.
    if source != "BODY" and not raw:
        return {}
    try:
        return json.loads(raw)
    except json.JSONDecodeError as error:
        hint = ""
        if source == "BODY" and os.path.isfile(spec):
            hint = "; did you mean @%s?" % spec
        raise InputError("%s is not valid JSON: %s%s" % (source, error, hint)) from None
    except UnicodeDecodeError as error:
        raise InputError("%s is not UTF-8, -16 or -32 text: %s" % (source, error)) from None
    except RecursionError:
        raise InputError("%s nests too deeply to decode" % source) from None


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    name = type(error).__name__
    return "%s: %s" % (name, text) if text else name


def fail(message: str, status: int) -> int:
    print("%s: error: %s" % (PROG, message), file=sys.stderr)
    return status


# Handlers that give up on a character the stream's encoding lacks.
_FAILING_HANDLERS = ("strict", "surrogateescape", "surrogatepass")


def escape_unencodable_output() -> None:
    """Let standard output and error write any text, escaping what their
    encoding lacks: a message in an error value must not end the tool."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper) and stream.errors in _FAILING_HANDLERS:
            stream.reconfigure(errors="backslashreplace")


def main(argv: Optional[Sequence[str]] = None) -> int:
    escape_unencodable_output()
    args = build_parser().parse_args(argv)
    try:
        status = parse_status(args.status)
        body = read_body(args.body)
    except InputError as error:
        return fail(str(error), EXIT_USAGE)

    try:
        from velmo.__internal.connectors import errors, exceptions
    except Exception as error:
        if args.traceback:
            traceback.print_exc()
        return fail("cannot load the status check: %s" % one_line(error), EXIT_CHECK_FAILED)
    check = getattr(errors, "__raise_request_errors_if_present")

    try:
        check(status, body)
    except exceptions.VelmoError as error:
        print("%s: %r" % (type(error).__name__, error.error_value))
        if args.traceback:
            sys.stdout.flush()
            traceback.print_exc()
        return EXIT_REPLY_ERROR
    except Exception as error:
        if args.traceback:
            traceback.print_exc()
        return fail("the status check failed: %s" % one_line(error), EXIT_CHECK_FAILED)
    print("OK")
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
