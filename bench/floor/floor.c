/* bench_floor: the C floor of the module's raise paths.
 *
 * Each function does the least a C function must do to end the way the
 * module does on one benchmark path: the same exception class and
 * arguments, and one traceback entry with the module's file, function name
 * and line.  Everything the module must find out per call but a floor may
 * know beforehand (classes, texts, code records) is cached by setup(), so
 * the figures are a lower bound of any implementation, not a rival one.
 * Which row each path raises from, the statuses of the rows before it and
 * the lines are setup()'s too: the bench reads them from the module's pure
 * build, so the floor follows the status check as it stands.
 * The raise itself takes the module's sound shortcut: a plain exception
 * class, while nothing is being handled, is made by the base exception's
 * slots and set with its entry in one step, the frame made first.
 *
 * Every function exists twice: with the entry and, as NAME_no_entry,
 * without it, so that the entry's own cost shows.
 *
 * State is static: the benchmark loads this once, in one interpreter.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#include <code.h> /* Python.h includes it only from 3.9 */
#endif
#include <frameobject.h>

/* What the module's own entries carry; run_bench checks the floor's entries
 * against the module's before timing anything. */
#define ENTRY_FILE "velmo/__internal/connectors/errors"
#define RAISE_NAME "velmo.__internal.connectors.errors.__raise_request_errors_if_present"
#define GET_NAME "velmo.__internal.connectors.errors.__get_error_messages"

typedef struct {
    const char *name;
    int line;       /* given by setup() */
    PyObject *code; /* PyCode_NewEmpty's record, made by setup() */
} Site;

enum { SITE_400, SITE_404, SITE_500, SITE_BIND, SITE_COUNT };

static Site sites[SITE_COUNT] = {
    {RAISE_NAME, 0, NULL},
    {RAISE_NAME, 0, NULL},
    {RAISE_NAME, 0, NULL},
    {GET_NAME, 0, NULL},
};

/* The status check as one raise path sees it: the statuses its earlier rows
 * compare with, then its own row's comparison and class.  setup() takes them
 * from the bench, which reads them from the pure build's source, so a row
 * added there is compared here too. */
enum { MAX_EARLIER = 32, PATH_COUNT = SITE_BIND };

typedef struct {
    long earlier[MAX_EARLIER];
    Py_ssize_t earlier_count;
    long status;   /* the value the own row compares with */
    int equal;     /* the own row raises on ==, else on != */
    PyObject *cls; /* the class the own row raises */
} RowPath;

static RowPath row_paths[PATH_COUNT];

static PyObject *error_key;         /* interned "error" */
static PyObject *frame_globals;     /* the module's namespace */
static PyObject *server_error_text; /* the 500 path's argument */
static PyObject *not_found_message; /* the 404 path's argument for the bench body */
static PyObject *binding_text;      /* the module's text for g() */
static PyObject *binding_name;      /* g.__name__, for formatting such a text */
static int ready;

static int check_ready(void)
{
    if (!ready) {
        PyErr_SetString(PyExc_RuntimeError, "bench_floor.setup() has not run");
        return -1;
    }
    return 0;
}

static PyObject *call_one(PyObject *callable, PyObject *arg)
{
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(callable, arg);
#else
    /* The call 3.9's PyObject_CallOneArg makes, and the module's on 3.8:
     * PyObject_CallFunctionObjArgs would add an argument count of its own. */
    return _PyObject_Vectorcall(callable, &arg, 1, NULL);
#endif
}

/* A new frame that reports the site's line; NULL with an error set. */
static PyFrameObject *new_entry_frame(PyThreadState *tstate, const Site *site)
{
    PyFrameObject *frame = PyFrame_New(tstate, (PyCodeObject *)site->code, frame_globals, NULL);
#if PY_VERSION_HEX < 0x030B0000
    /* Before 3.11 a traceback reads the line from here. */
    if (frame != NULL) {
        frame->f_lineno = site->line;
    }
#endif
    return frame;
}

/* The frame is made before any exception is set, so that no call runs
 * with one pending and nothing has to be set aside and restored. */
static int begin_entry_of(PyThreadState *tstate, const Site *site, PyFrameObject **frame)
{
    *frame = NULL;
    if (site == NULL) {
        return 0;
    }
    *frame = new_entry_frame(tstate, site);
    return *frame == NULL ? -1 : 0;
}

static int begin_entry(const Site *site, PyFrameObject **frame)
{
    return begin_entry_of(PyThreadState_Get(), site, frame);
}

static PyObject *end_entry(PyFrameObject *frame)
{
    if (frame != NULL) {
        (void)PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    return NULL;
}

/* Whether an exception is being handled, so that raising must chain it as
 * __context__ the interpreter's way: by the public calls, as the module must
 * (the thread state's stack of handled exceptions is laid out differently
 * from version to version). */
static int exception_being_handled(PyThreadState *tstate)
{
#if PY_VERSION_HEX >= 0x030B0000
    (void)tstate;
    PyObject *handled = PyErr_GetHandledException();
    Py_XDECREF(handled);
    return handled != NULL;
#else
    PyObject *type, *value, *traceback;
    int handled;
    (void)tstate;
    PyErr_GetExcInfo(&type, &value, &traceback);
    handled = (type != NULL && type != Py_None) || (value != NULL && value != Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return handled;
#endif
}

/* Whether calling `cls` comes down to the base exception's own slots, which
 * run no code of the class's own: checked per call, since they can change. */
static int is_plain_exception_class(PyObject *cls)
{
    PyTypeObject *type = (PyTypeObject *)cls;
    PyTypeObject *base = (PyTypeObject *)PyExc_BaseException;
    return Py_TYPE(cls) == &PyType_Type &&
           PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS) &&
           type->tp_new == base->tp_new && type->tp_init == base->tp_init &&
           type->tp_alloc == PyType_GenericAlloc;
}

/* The class call's recursion check, the cheapest way the version allows. */
static int enter_call(PyThreadState *tstate)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (tstate->c_recursion_remaining > 0) {
        --tstate->c_recursion_remaining;
        return 0;
    }
    return Py_EnterRecursiveCall(" while calling a Python object");
#else
    (void)tstate;
    return Py_EnterRecursiveCall(" while calling a Python object");
#endif
}

static void leave_call(PyThreadState *tstate)
{
#if PY_VERSION_HEX >= 0x030C0000
    ++tstate->c_recursion_remaining;
#else
    (void)tstate;
    Py_LeaveRecursiveCall();
#endif
}

/* `cls(arg)` made by the base exception's slots; NULL with an error set. */
static PyObject *new_plain_instance(PyThreadState *tstate, PyObject *cls, PyObject *arg)
{
    PyTypeObject *type = (PyTypeObject *)cls;
    PyObject *args, *exc;
    if (enter_call(tstate) < 0) {
        return NULL;
    }
    args = PyTuple_New(1);
    exc = NULL;
    if (args != NULL) {
        Py_INCREF(arg);
        PyTuple_SET_ITEM(args, 0, arg);
        /* The base exception's tp_init would only keep the same args again. */
        exc = type->tp_new(type, args, NULL);
        Py_DECREF(args);
    }
    leave_call(tstate);
    return exc;
}

/* Sets `exc` (stolen) as it is: all PyErr_SetObject does for a new
 * instance while nothing is being handled. */
static void set_raised(PyObject *exc)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = (PyObject *)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, NULL);
#endif
}

/* Raises `cls(arg)`, with the entry of `site` unless NULL.  A plain class
 * while nothing is being handled is made by its slots and set with its entry
 * in one step, its frame made before anything is pending; anything else is
 * called and raised the interpreter's way. */
static PyObject *raise_new(PyObject *cls, PyObject *arg, const Site *site)
{
    PyFrameObject *frame;
    PyObject *exc;
    PyThreadState *tstate = PyThreadState_Get();
    int plain = is_plain_exception_class(cls) && !exception_being_handled(tstate);
    exc = plain ? new_plain_instance(tstate, cls, arg) : call_one(cls, arg);
    if (exc == NULL) {
        return NULL;
    }
    if (begin_entry_of(tstate, site, &frame) < 0) {
        Py_DECREF(exc);
        return NULL;
    }
    if (plain) {
        set_raised(exc);
    }
    else {
        PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
        Py_DECREF(exc);
    }
    return end_entry(frame);
}

/* The status as a C long: 0, or -1 with an error set.  An exact int only:
 * the floor stands for the benchmark's calls, not for every caller. */
static int status_of(PyObject *const *args, Py_ssize_t nargs, long *status)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "a floor raise takes (status, body)");
        return -1;
    }
    if (!PyLong_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "the floor takes an exact int status");
        return -1;
    }
    *status = PyLong_AsLong(args[0]);
    if (*status == -1 && PyErr_Occurred()) {
        return -1;
    }
    return check_ready();
}

/* A status outside a function's own path gives None: each floor covers one
 * path, and the tests of the rows before its own still have to be made. */
static int takes_own_row(const RowPath *path, long status)
{
    Py_ssize_t i;
    for (i = 0; i < path->earlier_count; i++) {
        if (status == path->earlier[i]) {
            return 0;
        }
    }
    return path->equal ? status == path->status : status != path->status;
}

static PyObject *raise_400_path(PyObject *const *args, Py_ssize_t nargs, const Site *site)
{
    const RowPath *path = &row_paths[SITE_400];
    long status;
    int has_error;
    PyObject *body, *message;
    if (status_of(args, nargs, &status) < 0) {
        return NULL;
    }
    if (!takes_own_row(path, status)) {
        Py_RETURN_NONE;
    }
    body = args[1];
    if (!PyDict_CheckExact(body)) {
        PyErr_SetString(PyExc_TypeError, "the floor takes an exact dict body");
        return NULL;
    }
    /* The membership test, then the subscription: either lookup may run a
     * colliding key's __eq__, so a C function with Python's outcome makes
     * both, as Python does. */
    has_error = PyDict_Contains(body, error_key);
    if (has_error <= 0) {
        if (has_error == 0) {
            PyErr_SetString(PyExc_TypeError, "the floor takes a body with an \"error\" entry");
        }
        return NULL;
    }
    message = PyDict_GetItemWithError(body, error_key); /* borrowed */
    if (message == NULL) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, error_key);
        }
        return NULL;
    }
    return raise_new(path->cls, message, site);
}

static PyObject *raise_404_path(PyObject *const *args, Py_ssize_t nargs, const Site *site)
{
    const RowPath *path = &row_paths[SITE_404];
    long status;
    if (status_of(args, nargs, &status) < 0) {
        return NULL;
    }
    if (!takes_own_row(path, status)) {
        Py_RETURN_NONE;
    }
    return raise_new(path->cls, not_found_message, site);
}

static PyObject *raise_500_path(PyObject *const *args, Py_ssize_t nargs, const Site *site)
{
    const RowPath *path = &row_paths[SITE_500];
    long status;
    if (status_of(args, nargs, &status) < 0) {
        return NULL;
    }
    if (!takes_own_row(path, status)) {
        Py_RETURN_NONE;
    }
    return raise_new(path->cls, server_error_text, site);
}

/* The text formatted on each call, from the parts that vary. */
static PyObject *bind_fail_formatted_path(Py_ssize_t nargs, const Site *site)
{
    PyFrameObject *frame;
    if (check_ready() < 0 || begin_entry(site, &frame) < 0) {
        return NULL;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes exactly 1 positional argument (%zd given)",
                 binding_name, nargs);
    return end_entry(frame);
}

/* The floor: a C function can make the text once per count given (the
 * module does), so the text for no arguments is taken made. */
static PyObject *bind_fail_path(Py_ssize_t nargs, const Site *site)
{
    PyFrameObject *frame;
    if (nargs != 0) {
        return bind_fail_formatted_path(nargs, site);
    }
    if (check_ready() < 0 || begin_entry(site, &frame) < 0) {
        return NULL;
    }
    PyErr_SetObject(PyExc_TypeError, binding_text);
    return end_entry(frame);
}

#define FASTCALL(name)                                                                             \
    static PyObject *name(PyObject *module, PyObject *const *args, Py_ssize_t nargs)

FASTCALL(raise_400)
{
    (void)module;
    return raise_400_path(args, nargs, &sites[SITE_400]);
}
FASTCALL(raise_400_no_entry)
{
    (void)module;
    return raise_400_path(args, nargs, NULL);
}
FASTCALL(raise_404)
{
    (void)module;
    return raise_404_path(args, nargs, &sites[SITE_404]);
}
FASTCALL(raise_404_no_entry)
{
    (void)module;
    return raise_404_path(args, nargs, NULL);
}
FASTCALL(raise_500)
{
    (void)module;
    return raise_500_path(args, nargs, &sites[SITE_500]);
}
FASTCALL(raise_500_no_entry)
{
    (void)module;
    return raise_500_path(args, nargs, NULL);
}
FASTCALL(bind_fail)
{
    (void)module;
    (void)args;
    return bind_fail_path(nargs, &sites[SITE_BIND]);
}
FASTCALL(bind_fail_no_entry)
{
    (void)module;
    (void)args;
    return bind_fail_path(nargs, NULL);
}
FASTCALL(bind_fail_formatted)
{
    (void)module;
    (void)args;
    return bind_fail_formatted_path(nargs, &sites[SITE_BIND]);
}
FASTCALL(bind_fail_formatted_no_entry)
{
    (void)module;
    (void)args;
    return bind_fail_formatted_path(nargs, NULL);
}

/* str() of the TypeError that calling `function` with no arguments raises;
 * NULL with an error set when it raises anything else or nothing. */
static PyObject *binding_text_of(PyObject *function)
{
    PyObject *type, *value, *traceback, *text;
    PyObject *result = PyObject_CallFunctionObjArgs(function, NULL);
    if (result != NULL) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_ValueError,
                        "calling get_error_messages() with no arguments returned");
        return NULL;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return NULL;
    }
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    text = value != NULL ? PyObject_Str(value) : NULL;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

static void replace(PyObject **slot, PyObject *value)
{
    PyObject *old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

/* A C long from an int, or -1 with an error set (no status or line is -1). */
static int long_of(PyObject *value, long *result)
{
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setup() takes int statuses and lines");
        return -1;
    }
    *result = PyLong_AsLong(value);
    return *result == -1 && PyErr_Occurred() ? -1 : 0;
}

/* One raise path's (class, earlier statuses, status, raises on ==) into
 * `path`, which then holds a new reference to the class; -1 with an error set. */
static int row_path_of(PyObject *item, RowPath *path)
{
    PyObject *earlier;
    Py_ssize_t i;
    int equal;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4 ||
        !PyExceptionClass_Check(PyTuple_GET_ITEM(item, 0)) ||
        !PyTuple_Check(PyTuple_GET_ITEM(item, 1))) {
        PyErr_SetString(PyExc_TypeError,
                        "a row is (exception class, tuple of earlier statuses, status, equal)");
        return -1;
    }
    earlier = PyTuple_GET_ITEM(item, 1);
    path->earlier_count = PyTuple_GET_SIZE(earlier);
    if (path->earlier_count > MAX_EARLIER) {
        PyErr_Format(PyExc_ValueError, "the floor holds at most %d earlier rows", (int)MAX_EARLIER);
        return -1;
    }
    for (i = 0; i < path->earlier_count; i++) {
        if (long_of(PyTuple_GET_ITEM(earlier, i), &path->earlier[i]) < 0) {
            return -1;
        }
    }
    equal = PyObject_IsTrue(PyTuple_GET_ITEM(item, 3));
    if (equal < 0 || long_of(PyTuple_GET_ITEM(item, 2), &path->status) < 0) {
        return -1;
    }
    path->equal = equal;
    path->cls = PyTuple_GET_ITEM(item, 0);
    Py_INCREF(path->cls);
    return 0;
}

FASTCALL(setup)
{
    PyObject *globals, *get_error_messages, *lines, *rows;
    RowPath paths[PATH_COUNT];
    PyObject *codes[SITE_COUNT] = {NULL, NULL, NULL, NULL};
    long site_lines[SITE_COUNT];
    PyObject *key = NULL, *text = NULL, *name = NULL;
    int i, parsed = 0;
    (void)module;

    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "setup(globals, server_error_text, not_found_message, "
                                         "get_error_messages, lines, rows)");
        return NULL;
    }
    globals = args[0];
    get_error_messages = args[3];
    lines = args[4];
    rows = args[5];
    if (!PyDict_Check(globals) || !PyUnicode_Check(args[1]) || !PyUnicode_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "setup() takes a dict and two str");
        return NULL;
    }
    if (!PyTuple_Check(lines) || PyTuple_GET_SIZE(lines) != SITE_COUNT || !PyTuple_Check(rows) ||
        PyTuple_GET_SIZE(rows) != PATH_COUNT) {
        PyErr_Format(PyExc_TypeError,
                     "setup() takes a tuple of %d lines (the 400, 404 and 500 raises, the "
                     "extraction's def) and of %d rows (the 400, 404 and 500 paths')",
                     (int)SITE_COUNT, (int)PATH_COUNT);
        return NULL;
    }
    for (i = 0; i < SITE_COUNT; i++) {
        if (long_of(PyTuple_GET_ITEM(lines, i), &site_lines[i]) < 0) {
            return NULL;
        }
        if (site_lines[i] < 1 || site_lines[i] > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "setup() takes lines from 1");
            return NULL;
        }
    }
    for (; parsed < PATH_COUNT; parsed++) {
        if (row_path_of(PyTuple_GET_ITEM(rows, parsed), &paths[parsed]) < 0) {
            goto fail;
        }
    }
    for (i = 0; i < SITE_COUNT; i++) {
        codes[i] = (PyObject *)PyCode_NewEmpty(ENTRY_FILE, sites[i].name, (int)site_lines[i]);
        if (codes[i] == NULL) {
            goto fail;
        }
    }
    key = PyUnicode_InternFromString("error");
    text = binding_text_of(get_error_messages);
    name = PyObject_GetAttrString(get_error_messages, "__name__");
    if (key == NULL || text == NULL || name == NULL) {
        goto fail;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "get_error_messages.__name__ is not a str");
        goto fail;
    }

    for (i = 0; i < PATH_COUNT; i++) {
        PyObject *old = row_paths[i].cls;
        row_paths[i] = paths[i];
        Py_XDECREF(old);
    }
    for (i = 0; i < SITE_COUNT; i++) {
        sites[i].line = (int)site_lines[i];
        replace(&sites[i].code, codes[i]);
    }
    replace(&error_key, key);
    replace(&binding_text, text);
    replace(&binding_name, name);
    Py_INCREF(globals);
    replace(&frame_globals, globals);
    Py_INCREF(args[1]);
    replace(&server_error_text, args[1]);
    Py_INCREF(args[2]);
    replace(&not_found_message, args[2]);
    ready = 1;
    Py_RETURN_NONE;

fail:
    for (i = 0; i < parsed; i++) {
        Py_DECREF(paths[i].cls);
    }
    for (i = 0; i < SITE_COUNT; i++) {
        Py_XDECREF(codes[i]);
    }
    Py_XDECREF(key);
    Py_XDECREF(text);
    Py_XDECREF(name);
    return NULL;
}

#define ENTRY(name, doc)                                                                           \
    {                                                                                              \
        #name, (PyCFunction)(void (*)(void))name, METH_FASTCALL, doc                               \
    }

static PyMethodDef floor_methods[] = {
    ENTRY(setup, "setup(globals, server_error_text, not_found_message, get_error_messages, "
                 "lines, rows): cache what the floors use"),
    ENTRY(raise_400, "raise_400(status, body): 400's class(body['error']), with the entry"),
    ENTRY(raise_400_no_entry, "raise_400 without the traceback entry"),
    ENTRY(raise_404, "raise_404(status, body): 404's class(cached message), with the entry"),
    ENTRY(raise_404_no_entry, "raise_404 without the traceback entry"),
    ENTRY(raise_500, "raise_500(status, body): the fallback row's class(text), with the entry"),
    ENTRY(raise_500_no_entry, "raise_500 without the traceback entry"),
    ENTRY(bind_fail, "bind_fail(*args): the module's TypeError for g(), with the entry"),
    ENTRY(bind_fail_no_entry, "bind_fail without the traceback entry"),
    ENTRY(bind_fail_formatted, "bind_fail with the text formatted on each call"),
    ENTRY(bind_fail_formatted_no_entry, "bind_fail_formatted without the traceback entry"),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "bench_floor",
    "The C floor of the errors module's raise paths, for the benchmark.",
    -1,
    floor_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_bench_floor(void) { return PyModule_Create(&floor_module); }
