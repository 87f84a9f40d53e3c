from velmo.__internal.connectors import exceptions
from http import HTTPStatus

def __get_error_messages(response_data):
    if "error" in response_data:
        return response_data["error"]
    # While error_messages is an exact text, the exact texts that follow it wait in
    error_messages, texts = "", []  # texts, each to be followed by a space, to be
    # joined once: PyPy copies the whole text at every +=.  Else texts is None.
    for error_key in response_data.keys():
        for error_message in response_data[error_key]:
            if texts is None or str is not type(text := error_message) and (str is not type(piece := error_message + " ") or (text := piece[:-1]) + " " != piece): error_messages = "".join([error_messages, " ".join(texts), " "]) if texts else error_messages; error_messages += error_message + " " if texts is None else piece; texts = [] if str is type(error_messages) else None  # the + protocol from the text so far, as the plain loop  # noqa: E501, E701, E702
            else: texts.append(text)  # noqa: E701  (an exact message, or an exact piece less its space)
    return "".join([error_messages, " ".join(texts), " "]) if texts else error_messages

def __raise_request_errors_if_present(status_code, response_data):
    if status_code == HTTPStatus.BAD_REQUEST:
        raise exceptions.BadRequest(__get_error_messages(response_data))
    if status_code == HTTPStatus.UNAUTHORIZED:
        raise exceptions.Unauthorized(__get_error_messages(response_data))
    if status_code == HTTPStatus.FORBIDDEN:
        raise exceptions.Forbidden(__get_error_messages(response_data))
    if status_code == HTTPStatus.NOT_FOUND:
        raise exceptions.NotFound(__get_error_messages(response_data))
    if status_code != HTTPStatus.OK:
        raise exceptions.UnkownServerError("an unkown error occured in our servers. If this keeps happening, please contact us at support@velmo.example")

# The pure-Python build of the module, installed where the compiled one is
# not built.  Everything above sits on the lines the compiled module reports.
# What follows makes the installed module's tracebacks name what the compiled
# one's do: the file "velmo/__internal/connectors/errors" and the qualified
# function names.  A copy loaded under another name (the tests' twin) keeps
# its own file and names, so its entries are never taken for the module's.
def _as_compiled_entries(function):  # noqa: E302
    qualname = "velmo.__internal.connectors.errors." + function.__name__
    fields = {"co_filename": "velmo/__internal/connectors/errors", "co_name": qualname}
    if hasattr(function.__code__, "co_qualname"):  # 3.11+
        fields["co_qualname"] = qualname
    function.__code__ = function.__code__.replace(**fields)


# The compiled functions also answer __self__ (None) and __reduce__ (their
# name).  A plain function has no place for either, so both go into its
# __dict__, where attribute reads find them.  Pickling and copying ask for
# neither: they take any function by name, or as it is, already.
# __reduce_ex__ stays object's: they do ask other objects for it, and an
# object that functools.update_wrapper fills from the function would copy
# it from the __dict__ and then be pickled and copied as the function.
def _as_compiled_attributes(function):
    def __reduce__(self):
        return self.__qualname__

    function.__self__ = None
    function.__reduce__ = __reduce__.__get__(function)


if __name__ == "velmo.__internal.connectors.errors":
    _as_compiled_entries(__get_error_messages)
    _as_compiled_entries(__raise_request_errors_if_present)
    _as_compiled_attributes(__get_error_messages)
    _as_compiled_attributes(__raise_request_errors_if_present)
del _as_compiled_entries, _as_compiled_attributes
__test__ = {}
