"""Reply tool: feed one HTTP reply to the status check and say what it raises.

    python -m velmo.__internal.connectors STATUS [BODY] [--traceback] [--max-body-bytes N]
    python -m velmo.__internal.connectors --version

Handy for seeing which exception, and which error value, connector code gets
for a given reply without sending a request.
"""

import argparse
import errno
import functools
import io
import json
import os
import re
import signal
import sys
import traceback
from typing import IO, Any, Callable, NoReturn, Optional, Sequence

PROG = "python -m velmo.__internal.connectors"
USAGE = "%s STATUS [BODY] [--traceback] [--max-body-bytes N]  (or --help, --version)" % PROG

# What a reply the status check raises nothing for prints (status 200).
NOTHING_RAISED = "OK"

EXIT_OK = 0
EXIT_REPLY_ERROR = 1
EXIT_USAGE = 2
EXIT_CHECK_FAILED = 3
EXIT_OUTPUT_FAILED = 4
EXIT_TOO_LARGE = 5
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report an interrupted command
EXIT_CLOSED_PIPE = 141  # 128 + SIGPIPE, as shells report a command whose reader left

# Leading '+' and zeros are kept (+404 and 0404 are 404); a sign of '-' is
# parsed too, so that -1 is "not an HTTP status" rather than "not a number".
_STATUS = re.compile(r"([+-]?)0*([0-9]+)")
LOWEST_STATUS, HIGHEST_STATUS = 100, 599
# The whitespace JSON allows around a value.
_JSON_WHITESPACE = " \t\n\r"

# An error reply's body is a few messages, rarely a kilobyte: 8 MiB takes any
# real one, or a captured runaway, thousands of times over, while what the
# tool makes of it (the bytes, the text, the decoded objects: some twenty
# times the body at worst) stays within a few hundred MiB.
DEFAULT_MAX_BODY_BYTES = 8 * 1024 * 1024
# Input is read this much at a time: the interpreter runs its signal handlers
# between two reads, so Ctrl-C ends the read at once however fast the input
# comes, and the limit is known to be passed before more than this is held.
READ_CHUNK_BYTES = 64 * 1024
TOO_LARGE = "%s is larger than %d bytes, the limit (--max-body-bytes N sets another)"
NO_MEMORY = "%s does not fit in memory"
BAD_BYTE_COUNT = "N must be a whole number of bytes from 0 to %d, not %r"

DESCRIPTION = """\
Run the connector layer's status check on one reply: STATUS is the HTTP
status code (a whole number), BODY the reply's body as JSON."""

EPILOG = """\
STATUS is a whole number from 100 to 599; a leading + and leading zeros are
allowed (+404 and 0404 are 404).

BODY is one of:
  JSON text   the body itself, e.g. '{"error": "Invalid API key."}'
  @FILE       the JSON in FILE (UTF-8, -16 or -32)
  -           the JSON on standard input (UTF-8, -16 or -32)
  (omitted)   an empty object, {}
A body that is empty or only whitespace, from any of the three, is an empty
reply body: {}.  The JSON text is read as UTF-8 whatever the locale says, as
FILE is, and FILE is the file name as typed.  A body that starts with '-'
other than '-' itself goes after '--'.

A body of more than N bytes is refused (exit status 5), whichever of the
three it comes from: --max-body-bytes N sets N, %d (%d MiB) by
default.  Standard input and FILE are read no further than the byte past N.

Output, on standard output:
  OK                         the status check raised nothing (status 200)
  ClassName: ERROR_VALUE     it raised ClassName of the velmo exceptions;
                             ERROR_VALUE is the repr() of the exception's
                             error value, e.g.  BadRequest: 'is too short. '

Exit status:
  0    OK
  1    the reply is an error reply (a velmo exception was raised)
  2    bad input: a STATUS that is no whole number or outside 100 to 599,
       unreadable FILE or standard input, malformed JSON (one line on
       standard error); or bad usage: an unknown option, no STATUS, an
       argument too many (two lines: the usage line, then the error)
  3    the status check itself failed, e.g. on a body that is no mapping of
       message lists; one line on standard error
  4    standard output could not be written (a full disk, say); one line on
       standard error
  5    the body is larger than the limit (--max-body-bytes), or than the
       memory there is; one line on standard error
  130  interrupted (Ctrl-C); one line on standard error
  141  standard output was closed early (`... | head -c 20`); nothing on
       standard error, as for other command-line tools

--traceback also prints the traceback of whatever the check raised to
standard error, with the module's own entries.""" % (
    DEFAULT_MAX_BODY_BYTES,
    DEFAULT_MAX_BODY_BYTES >> 20,
)


class InputError(Exception):
    """Bad input to the tool; reported in one line, exit status 2."""


class TooLargeError(Exception):
    """A body past the limit or past the memory there is; one line, exit status 5."""


class OutputError(Exception):
    """Standard output failed; `error` is the OSError of the write."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error)
        self.error = error


def _discard_stream(stream: Optional[IO[str]]) -> None:
    # What the stream still buffers would fail again when the interpreter
    # flushes it at exit and print a traceback of its own: point its file
    # descriptor at /dev/null so that flush succeeds quietly.
    try:
        fd = stream.fileno() if stream is not None else -1
    except (OSError, ValueError):
        return
    if fd < 0:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(devnull, fd)
    except OSError:
        pass
    finally:
        os.close(devnull)


def write_out(text: str) -> None:
    """Text to standard output; a failure of the stream is an OutputError."""
    stream = sys.stdout
    if stream is None:
        raise OutputError(OSError(errno.EBADF, os.strerror(errno.EBADF)))
    try:
        buffer = getattr(stream, "buffer", None)
        if not isinstance(stream, io.TextIOWrapper) or buffer is None:
            stream.write(text)  # a stream put in place by a host program
            return
        # Through the binary buffer, counting: when the reader goes away in
        # the middle of a large write, the buffer reports a short count and
        # the text layer would drop the rest without an error.  (Newlines go
        # out as they are, as the text layer writes them on POSIX.)
        stream.flush()
        data = memoryview(text.encode(stream.encoding, stream.errors))
        while data:
            data = data[buffer.write(data) :]
    except OSError as error:
        raise OutputError(error) from None


def flush_out() -> None:
    if sys.stdout is None:
        return
    try:
        sys.stdout.flush()
    except OSError as error:
        raise OutputError(error) from None


def write_err(text: str) -> None:
    """Text to standard error; nothing can be said if that fails, so a failure
    is dropped and the exit status stays what it was."""
    try:
        if sys.stdout is not None:
            # Whatever was printed first comes first on a shared terminal.
            sys.stdout.flush()
    except OSError:
        pass
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        _discard_stream(sys.stderr)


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
        import velmo

        try:
            text = velmo.__version__
        except AttributeError:
            parser.exit(EXIT_USAGE, "%s: error: velmo is not installed: no version\n" % PROG)
        write_out("velmo %s (%s)\n" % (text, errors_build()))
        parser.exit()


def errors_build() -> str:
    """Which build of `errors` is installed: its file tells (a .py file is the
    pure-Python build).  One that does not import says so, with the reason."""
    import importlib.machinery

    try:
        from velmo.__internal.connectors import errors
    except ImportError as error:
        return "errors does not import: %s" % error
    if errors.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return "compiled module"
    return "pure-Python module"


class Parser(argparse.ArgumentParser):
    """argparse with the tool's streams and a two-line usage error."""

    def _print_message(self, message: str, file: Optional[IO[str]] = None) -> None:
        if not message:
            return
        if file is None or file is sys.stderr:
            write_err(message)
        else:
            write_out(message)

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, "usage: %s\n%s: error: %s\n" % (USAGE, PROG, message))


def byte_count(text: str) -> int:
    """The value of --max-body-bytes."""
    # Checked by length first, as a STATUS is: int() of a very long digit
    # string is refused on newer interpreters.
    digits = text.lstrip("0") or "0"
    if (
        not re.fullmatch("[0-9]+", text)
        or len(digits) > len(str(sys.maxsize))
        or int(digits) > sys.maxsize
    ):
        raise argparse.ArgumentTypeError(BAD_BYTE_COUNT % (sys.maxsize, text))
    return int(digits)


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        usage=USAGE.replace(PROG, "%(prog)s"),
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # Optional here so that an unknown option is reported before a missing
    # STATUS; kept as text so that a non-numeric one gets our message.
    parser.add_argument(
        "status", metavar="STATUS", nargs="?", help="HTTP status code, 100 to 599, e.g. 404"
    )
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
        "--max-body-bytes",
        metavar="N",
        type=byte_count,
        default=DEFAULT_MAX_BODY_BYTES,
        help="refuse a body of more than N bytes (default: %d, %d MiB)"
        % (DEFAULT_MAX_BODY_BYTES, DEFAULT_MAX_BODY_BYTES >> 20),
    )
    parser.add_argument(
        "--version", action=VersionAction, help="print the installed version of velmo and exit"
    )
    return parser


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    unknown = [text for text in extra if text.startswith("-") and text != "-"]
    if unknown:
        parser.error("unknown option: %s" % " ".join(unknown))
    if extra:
        parser.error("unexpected argument: %s" % " ".join(map(repr, extra)))
    if args.status is None:
        parser.error("STATUS is missing")
    return args


def argument_bytes(text: str) -> bytes:
    """An argument as the bytes that were typed.

    The interpreter decodes arguments with the filesystem codec and surrogate
    escapes, so that codec gives the bytes back.  In UTF-8 mode (which the C
    locale turns on) arguments are decoded as UTF-8; CPython's filesystem
    codec is UTF-8 then too, but PyPy's stays ASCII and fails on any
    non-ASCII character: so UTF-8 is named here in that mode.
    """
    if sys.flags.utf8_mode:
        return text.encode("utf-8", "surrogateescape")
    return os.fsencode(text)


def argument_text(text: str) -> str:
    """An argument as the UTF-8 it was typed in, whatever the locale's codec.

    In an ASCII locale with UTF-8 mode off, a non-ASCII byte of an argument
    comes through as a surrogate escape.  Getting the bytes back and decoding
    them as UTF-8 reads BODY the way a FILE is read.
    """
    return argument_bytes(text).decode("utf-8", "surrogateescape")


def parse_status(text: str) -> int:
    match = _STATUS.fullmatch(text)
    if match is None:
        raise InputError("STATUS must be a whole number, not %r" % argument_text(text))
    sign, digits = match.groups()
    # Checked by length first: int() of a very long digit string is refused
    # on newer interpreters, and no HTTP status has more than three digits.
    if sign == "-" or len(digits) > 3 or not LOWEST_STATUS <= int(digits) <= HIGHEST_STATUS:
        raise InputError(
            "STATUS %s is not an HTTP status (%d to %d)" % (text, LOWEST_STATUS, HIGHEST_STATUS)
        )
    return int(digits)


def decode_json_text(raw: bytes, source: str) -> str:
    """The text of a body, decoded as JSON bytes are (UTF-8, -16 or -32)."""
    try:
        return raw.decode(json.detect_encoding(raw), "surrogatepass")
    except UnicodeDecodeError as error:
        raise InputError("%s is not UTF-8, -16 or -32 text: %s" % (source, error)) from None


def read_limited(read: Callable[[int], Optional[bytes]], source: str, limit: int) -> bytes:
    """What `read` gives up to its end, at most `limit` bytes: one more is a
    TooLargeError, found before anything past it is read."""
    data = bytearray()
    try:
        while True:
            # Never the whole input in one call: a read that does not return
            # until the end would hold off Ctrl-C and the limit alike.
            chunk = read(min(READ_CHUNK_BYTES, limit + 1 - len(data)))
            if not chunk:
                return bytes(data)
            data += chunk
            if len(data) > limit:
                raise TooLargeError(TOO_LARGE % (source, limit))
    except MemoryError:
        # Let go of what was read: the traceback keeps this frame alive while
        # the error is reported, and the report needs memory too.
        data = bytearray()
        raise TooLargeError(NO_MEMORY % source) from None


def standard_input_reader() -> Callable[[int], Optional[bytes]]:
    stdin = sys.stdin
    if stdin is None:
        raise InputError("standard input is not available")
    try:
        return functools.partial(os.read, stdin.fileno())
    except (AttributeError, OSError, ValueError):
        pass
    # A stream without a file descriptor, put in place by a host program.
    buffer = getattr(stdin, "buffer", None)
    if buffer is None:
        raise InputError("standard input is not available")
    return buffer.read


def read_body(spec: str, limit: int) -> Any:
    """The decoded body named by BODY (see the help text), of at most `limit`
    bytes."""
    raw: bytes
    if spec == "-":
        source = "standard input"
        try:
            raw = read_limited(standard_input_reader(), source, limit)
        except (OSError, ValueError) as error:
            raise InputError("cannot read standard input: %s" % error) from None
    elif spec.startswith("@"):
        path = spec[1:]
        source = repr(argument_text(path))
        try:
            # Unbuffered: each read is one read of the file.
            with open(argument_bytes(path), "rb", buffering=0) as file:
                raw = read_limited(file.read, source, limit)
        except OSError as error:
            raise InputError("cannot read %s: %s" % (source, error.strerror or error)) from None
    else:
        source = "BODY"
        raw = argument_bytes(spec)
        if len(raw) > limit:
            raise TooLargeError(TOO_LARGE % (source, limit))
    text = ""
    try:
        text = decode_json_text(raw, source)
        # An empty reply body, from whichever source: what a server sends with
        # nothing to say, and what connector code reads as {}.
        if not text.strip(_JSON_WHITESPACE):
            return {}
        return json.loads(text)
    except json.JSONDecodeError as error:
        hint = ""
        if source == "BODY" and os.path.isfile(argument_bytes(spec)):
            hint = "; did you mean @%s?" % argument_text(spec)
        raise InputError("%s is not valid JSON: %s%s" % (source, error, hint)) from None
    except RecursionError:
        raise InputError("%s nests too deeply to decode" % source) from None
    except MemoryError:
        # As in read_limited: let go of the body before it is reported.
        raw, text = b"", ""
        raise TooLargeError(NO_MEMORY % source) from None


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    name = type(error).__name__
    return "%s: %s" % (name, text) if text else name


def fail(message: str, status: int) -> int:
    write_err("%s: error: %s\n" % (PROG, message))
    return status


def print_traceback() -> None:
    write_err(traceback.format_exc())


# Handlers that give up on a character the stream's encoding lacks.
_FAILING_HANDLERS = ("strict", "surrogateescape", "surrogatepass")


def escape_unencodable_output() -> None:
    """Let standard output and error write any text, escaping what their
    encoding lacks: a message in an error value must not end the tool."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper) and stream.errors in _FAILING_HANDLERS:
            stream.reconfigure(errors="backslashreplace")


def exit_status(code: Any) -> int:
    """The status a SystemExit (argparse's) ends the process with."""
    if code is None:
        return EXIT_OK
    return code if isinstance(code, int) else EXIT_USAGE


def check_reply(argv: Optional[Sequence[str]]) -> int:
    args = parse_arguments(argv)
    try:
        status = parse_status(args.status)
        body = read_body(args.body, args.max_body_bytes)
    except InputError as error:
        return fail(str(error), EXIT_USAGE)
    except TooLargeError as error:
        return fail(str(error), EXIT_TOO_LARGE)

    try:
        from velmo.__internal.connectors import errors, exceptions
    except Exception as error:
        if args.traceback:
            print_traceback()
        return fail("cannot load the status check: %s" % one_line(error), EXIT_CHECK_FAILED)
    check = getattr(errors, "__raise_request_errors_if_present")

    try:
        check(status, body)
    except exceptions.VelmoError as error:
        write_out("%s: %r\n" % (type(error).__name__, error.error_value))
        if args.traceback:
            flush_out()
            print_traceback()
        return EXIT_REPLY_ERROR
    except Exception as error:
        if args.traceback:
            print_traceback()
        return fail("the status check failed: %s" % one_line(error), EXIT_CHECK_FAILED)
    write_out(NOTHING_RAISED + "\n")
    return EXIT_OK


def report_interrupt() -> int:
    # A second Ctrl-C, as an impatient hand gives, would end the report in a
    # traceback: ignored while it is written.
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # a host program's thread: signals are the main thread's
        previous = None
    try:
        write_err("%s: interrupted\n" % PROG)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    return EXIT_INTERRUPTED


def main(argv: Optional[Sequence[str]] = None) -> int:
    escape_unencodable_output()
    try:
        try:
            status = check_reply(argv)
        except SystemExit as done:  # argparse: --help, --version, a usage error
            status = exit_status(done.code)
        # Written out here, not at exit, so that a failure is reported.
        flush_out()
    except OutputError as failure:
        _discard_stream(sys.stdout)
        if isinstance(failure.error, BrokenPipeError):
            return EXIT_CLOSED_PIPE
        reason = failure.error.strerror or one_line(failure.error)
        return fail("cannot write standard output: %s" % reason, EXIT_OUTPUT_FAILED)
    except KeyboardInterrupt:
        return report_interrupt()
    return status


if __name__ == "__main__":
    sys.exit(main())
