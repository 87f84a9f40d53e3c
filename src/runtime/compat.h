// Version-specific CPython internals, in one place.
//
// Everything the module uses that is private, provisional or laid out
// differently between interpreter versions goes through this header, one
// ladder per concern, each saying what changed and in which version.  Public
// names are used wherever the oldest supported version has them.
#ifndef VELMO_RUNTIME_COMPAT_H
#define VELMO_RUNTIME_COMPAT_H

#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include "runtime/owned_ref.h"

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x030E0000
#error "velmo supports CPython 3.8, 3.9, 3.10, 3.11, 3.12 and 3.13 only"
#endif

#define VELMO_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

// Cold paths (error builders) stay out of line, away from the hot code.
#define VELMO_COLD __attribute__((noinline, cold))

namespace velmo::compat {

// --- vectorcall ------------------------------------------------------------
// 3.8: provisional and underscored; public names from 3.9.  The fast-call
// method type gains its public name in 3.13 (the old one stays an alias).

#if VELMO_PY_AT_LEAST(3, 13)
using FastCallWithKeywords = PyCFunctionFastWithKeywords;
#else
using FastCallWithKeywords = _PyCFunctionFastWithKeywords;
#endif

#if VELMO_PY_AT_LEAST(3, 9)
inline constexpr unsigned long type_flag_vectorcall = Py_TPFLAGS_HAVE_VECTORCALL;
#else
inline constexpr unsigned long type_flag_vectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

inline Py_ssize_t vectorcall_nargs(size_t nargsf) { return PyVectorcall_NARGS(nargsf); }

inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf)
{
#if VELMO_PY_AT_LEAST(3, 9)
    return PyObject_Vectorcall(callable, args, nargsf, nullptr);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, nullptr);
#endif
}

inline PyObject *call_no_args(PyObject *callable) { return vectorcall(callable, nullptr, 0); }

inline PyObject *call_one_arg(PyObject *callable, PyObject *arg)
{
    // The offset flag lets a bound method prepend self in place of copying.
    PyObject *slots[2] = {nullptr, arg};
    return vectorcall(callable, slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// --- collections inside allocations ------------------------------------------
// Up to 3.11 allocating an object the collector tracks can run a collection
// on the spot, and with it finalizers and gc.callbacks: Python code.  From
// 3.12 an allocation only schedules a collection, which runs at the
// interpreter's next check between instructions: nothing runs in between.
//
// The call slot: a call through tp_call gives a tuple and a dict, which a
// vectorcall takes as a vector and a tuple of names, sized by the dict and
// allocated before the dict is walked, so up to 3.11 finalizers can change
// the dict between the sizing and the walk.  (PyVectorcall_Call relies on
// the newer rule from 3.12 and is sound there, but took more instructions
// per call than the slot's own copy on 3.12 and 3.13 when callgrind last
// compared them, so the slot keeps its copy on every version.)

inline constexpr bool allocations_can_collect = !VELMO_PY_AT_LEAST(3, 12);

// --- code records ------------------------------------------------------------
// 3.8 and 3.9: 16 arguments, the last a line-number table; 3.10: the same
// arguments, the last now the newer line table; 3.11: 18 (a qualified name and
// an exception table added); 3.12: renamed PyUnstable_Code_NewWithPosOnlyArgs.

// What a record is made of; a field left null is the shared empty bytes or
// tuple.
struct CodeRecordSpec {
    int argcount;
    int nlocals;
    int flags;
    int first_line;
    PyObject *varnames;  // tuple of texts
    PyObject *filename;  // text
    PyObject *name;      // text; also the qualified name where a record has one
    PyObject *empty_bytes;
    PyObject *empty_tuple;
    PyObject *instructions = nullptr;  // bytes
    PyObject *constants = nullptr;     // tuple
    PyObject *line_table = nullptr;    // bytes, in the running version's form
    int stack_size = 0;
};

inline PyObject *new_code_record(const CodeRecordSpec &spec)
{
    PyObject *instructions = spec.instructions != nullptr ? spec.instructions : spec.empty_bytes;
    PyObject *constants = spec.constants != nullptr ? spec.constants : spec.empty_tuple;
    PyObject *line_table = spec.line_table != nullptr ? spec.line_table : spec.empty_bytes;
#if VELMO_PY_AT_LEAST(3, 11)
#if VELMO_PY_AT_LEAST(3, 12)
    auto *constructor = PyUnstable_Code_NewWithPosOnlyArgs;
#else
    auto *constructor = PyCode_NewWithPosOnlyArgs;
#endif
    return reinterpret_cast<PyObject *>(
        constructor(spec.argcount, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, spec.nlocals,
                    spec.stack_size, spec.flags, instructions, constants,
                    /*names=*/spec.empty_tuple, spec.varnames, /*freevars=*/spec.empty_tuple,
                    /*cellvars=*/spec.empty_tuple, spec.filename, spec.name, /*qualname=*/spec.name,
                    spec.first_line, line_table, /*exceptiontable=*/spec.empty_bytes));
#else
    return reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        spec.argcount, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, spec.nlocals, spec.stack_size,
        spec.flags, instructions, constants,
        /*names=*/spec.empty_tuple, spec.varnames, /*freevars=*/spec.empty_tuple,
        /*cellvars=*/spec.empty_tuple, spec.filename, spec.name, spec.first_line,
        /*lnotab or linetable=*/line_table));
#endif
}

// The instructions of a function's record.  The functions never run them
// (their calls go to C), but a caller may: types.FunctionType(f.__code__,
// {})(...) or exec(f.__code__).  With no instructions 3.8 to 3.10 raise
// SystemError and from 3.11 the interpreter runs whatever memory follows, so
// the record raises TypeError(constants[1]) instead, constants[0] being the
// class, every instruction on the record's first line.  The calling sequence:
//   3.8 to 3.10: callable, argument; CALL_FUNCTION.
//   3.11: RESUME first (a frame that has not passed it shows in no
//         traceback); NULL, callable, argument; PRECALL (1 cache unit), CALL (4).
//   3.12: RESUME; NULL, callable, argument; CALL (3 cache units).
//   3.13: RESUME; callable, NULL, argument; CALL (3 cache units).
// The line table: up to 3.9 an empty one puts every instruction on the first
// line; 3.10 takes (byte count, line change) pairs; from 3.11 one entry per
// instruction with its cache units, of the kind that gives a line change and
// no columns.

struct CodeInstruction {
    unsigned char opcode;
    unsigned char argument;
    unsigned char cache_units;  // inline cache units that follow it
};

enum RefusalConstant : unsigned char { refusal_class = 0, refusal_text = 1 };

#if VELMO_PY_AT_LEAST(3, 13)
inline constexpr CodeInstruction refusal_instructions[] = {
    {RESUME, 0, 0},                  // the function starts
    {LOAD_CONST, refusal_class, 0},  // TypeError
    {PUSH_NULL, 0, 0},               // no self
    {LOAD_CONST, refusal_text, 0},   // its text
    {CALL, 1, 3},                    // TypeError(text)
    {RAISE_VARARGS, 1, 0},           // raise it
};
inline constexpr int refusal_stack_size = 3;
#elif VELMO_PY_AT_LEAST(3, 12)
inline constexpr CodeInstruction refusal_instructions[] = {
    {RESUME, 0, 0},                  // the function starts
    {PUSH_NULL, 0, 0},               // no self
    {LOAD_CONST, refusal_class, 0},  // TypeError
    {LOAD_CONST, refusal_text, 0},   // its text
    {CALL, 1, 3},                    // TypeError(text)
    {RAISE_VARARGS, 1, 0},           // raise it
};
inline constexpr int refusal_stack_size = 3;
#elif VELMO_PY_AT_LEAST(3, 11)
inline constexpr CodeInstruction refusal_instructions[] = {
    {RESUME, 0, 0},                  // the function starts
    {PUSH_NULL, 0, 0},               // no self
    {LOAD_CONST, refusal_class, 0},  // TypeError
    {LOAD_CONST, refusal_text, 0},   // its text
    {PRECALL, 1, 1},                 // readies the call
    {CALL, 1, 4},                    // TypeError(text)
    {RAISE_VARARGS, 1, 0},           // raise it
};
inline constexpr int refusal_stack_size = 3;
#else
inline constexpr CodeInstruction refusal_instructions[] = {
    {LOAD_CONST, refusal_class, 0},  // TypeError
    {LOAD_CONST, refusal_text, 0},   // its text
    {CALL_FUNCTION, 1, 0},           // TypeError(text)
    {RAISE_VARARGS, 1, 0},           // raise it
};
inline constexpr int refusal_stack_size = 2;
#endif

inline constexpr int refusal_instruction_count =
    sizeof refusal_instructions / sizeof(CodeInstruction);

constexpr bool each_instruction_fits_a_line_entry()
{
    for (const CodeInstruction &instruction : refusal_instructions) {
        if (instruction.cache_units > 7) {
            return false;
        }
    }
    return true;
}

static_assert(each_instruction_fits_a_line_entry(), "a line-table entry covers 8 code units");

constexpr int refusal_code_size()
{
    int units = 0;
    for (const CodeInstruction &instruction : refusal_instructions) {
        units += 1 + instruction.cache_units;
    }
    return 2 * units;
}

#if VELMO_PY_AT_LEAST(3, 11)
inline constexpr int refusal_line_table_size = 2 * refusal_instruction_count;
#elif VELMO_PY_AT_LEAST(3, 10)
inline constexpr int refusal_line_table_size = 2;
static_assert(refusal_code_size() <= 254, "one line-table pair covers the instructions");
#else
inline constexpr int refusal_line_table_size = 0;
#endif

template <int size> struct CodeBytes {
    char bytes[size > 0 ? size : 1] = {};
};

constexpr CodeBytes<refusal_code_size()> make_refusal_code()
{
    CodeBytes<refusal_code_size()> code;
    int at = 0;
    for (const CodeInstruction &instruction : refusal_instructions) {
        code.bytes[at++] = static_cast<char>(instruction.opcode);
        code.bytes[at++] = static_cast<char>(instruction.argument);
        for (int unit = 0; unit < instruction.cache_units; ++unit) {
            code.bytes[at++] = 0;  // CACHE, 0
            code.bytes[at++] = 0;
        }
    }
    return code;
}

constexpr CodeBytes<refusal_line_table_size> make_refusal_line_table()
{
    CodeBytes<refusal_line_table_size> table;
#if VELMO_PY_AT_LEAST(3, 11)
    int at = 0;
    for (const CodeInstruction &instruction : refusal_instructions) {
        // A new entry, its kind, its code units less one; then the line
        // change from the previous entry (the first line) as a signed varint.
        table.bytes[at++] = static_cast<char>(0x80 | (PY_CODE_LOCATION_INFO_NO_COLUMNS << 3) |
                                              instruction.cache_units);
        table.bytes[at++] = 0;
    }
#elif VELMO_PY_AT_LEAST(3, 10)
    table.bytes[0] = static_cast<char>(refusal_code_size());
    table.bytes[1] = 0;
#endif
    return table;
}

inline constexpr CodeBytes<refusal_code_size()> refusal_code = make_refusal_code();
inline constexpr CodeBytes<refusal_line_table_size> refusal_line_table = make_refusal_line_table();

// New bytes objects, or null with an error set.
inline PyObject *new_refusal_instructions()
{
    return PyBytes_FromStringAndSize(refusal_code.bytes, refusal_code_size());
}

inline PyObject *new_refusal_line_table()
{
    return PyBytes_FromStringAndSize(refusal_line_table.bytes, refusal_line_table_size);
}

inline PyObject *code_name(PyObject *code)
{
    return reinterpret_cast<PyCodeObject *>(code)->co_name;
}

// A record's constants, borrowed.
inline PyObject *code_constants(PyObject *code)
{
    return reinterpret_cast<PyCodeObject *>(code)->co_consts;
}

// The attributes of a record that decide what its code does; the others
// (file, names, line tables) only say where it came from.  3.11 adds the
// exception table.
inline constexpr const char *code_behaviour_fields[] = {
    "co_code",           "co_consts",   "co_names",     "co_varnames",
    "co_freevars",       "co_cellvars", "co_argcount",  "co_posonlyargcount",
    "co_kwonlyargcount", "co_nlocals",  "co_stacksize", "co_flags",
#if VELMO_PY_AT_LEAST(3, 11)
    "co_exceptiontable",
#endif
};

inline constexpr int code_behaviour_field_count =
    sizeof code_behaviour_fields / sizeof code_behaviour_fields[0];

// --- traceback frames ----------------------------------------------------------
// Up to 3.10 a frame's line is its f_lineno field, set after it is made, and
// a traceback record may be empty.  From 3.11 frames are opaque and take
// their line from their instructions: a record with none has no line at all,
// so a traceback record is the interpreter's empty record, whose few
// instructions all sit on the statement line.

inline constexpr bool traceback_record_needs_instructions = VELMO_PY_AT_LEAST(3, 11);

// The record of an entry on 3.11+, or null with an error set.
inline PyObject *new_traceback_code_record_with_instructions(const char *filename,
                                                             const char *qualified_name, int line)
{
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, qualified_name, line));
}

// The public read: every caller holds the interpreter lock, so the thread
// state is never missing.  (The unchecked read was renamed in 3.13, which
// would keep a build for 3.12 from loading into 3.13 and back.)
inline PyThreadState *current_thread_state() { return PyThreadState_Get(); }

// A frame over `code` that reports `line` as its current line; `known` is
// the calling thread's state where the caller has found it, else null.
inline PyObject *new_frame_at_line(PyObject *code, PyObject *globals, int line,
                                   PyThreadState *known = nullptr)
{
    PyFrameObject *frame = PyFrame_New(known != nullptr ? known : current_thread_state(),
                                       reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
#if VELMO_PY_AT_LEAST(3, 11)
    (void)line;  // the record's instructions carry it
#else
    if (frame != nullptr) {
        frame->f_lineno = line;
    }
#endif
    return reinterpret_cast<PyObject *>(frame);
}

// --- raising -------------------------------------------------------------------
// Setting an exception instance as the pending one, as it is, with no
// __context__ chaining: from 3.12 the pending exception is one object
// (PyErr_SetRaisedException); before, a (type, value, traceback) triple.
// What is being handled (the topmost exception of sys.exc_info()): 3.11
// adds PyErr_GetHandledException; before, PyErr_GetExcInfo's triple, of
// which chaining reads the value and the topmost entry is found by its type,
// so either set counts.  (The thread state's own stack of handled
// exceptions is laid out differently in 3.12 and 3.13, which a build loaded
// by the other version would misread: the public calls only.)

// Raising an exception instance.  Up to 3.11 the error indicator holds a
// type and a traceback beside the instance, read from it when it is raised;
// from 3.12 it holds the instance alone.  A raise that makes something
// first (its traceback entry's frame, which can run a collection up to 3.11)
// reads them before, as the interpreter's raise has read them before it
// adds its entry: the instance's __class__ or __traceback__ changed meanwhile
// is seen as it would be then.
class RaisedException {
public:
    // Steals `exception`, an exception instance.
    explicit RaisedException(PyObject *exception) noexcept : exception_(OwnedRef::steal(exception))
    {
#if !VELMO_PY_AT_LEAST(3, 12)
        type_ = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(exception)));
        traceback_ = OwnedRef::steal(PyException_GetTraceback(exception));
#endif
    }

    // Sets it as the pending exception; once.
    void set() noexcept
    {
#if VELMO_PY_AT_LEAST(3, 12)
        PyErr_SetRaisedException(exception_.release());
#else
        PyErr_Restore(type_.release(), exception_.release(), traceback_.release());
#endif
    }

private:
    OwnedRef exception_;
    OwnedRef type_;       // up to 3.11
    OwnedRef traceback_;  // up to 3.11
};

inline bool exception_being_handled()
{
#if VELMO_PY_AT_LEAST(3, 11)
    PyObject *handled = PyErr_GetHandledException();
    Py_XDECREF(handled);
    return handled != nullptr;
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_GetExcInfo(&type, &value, &traceback);
    bool handled = (type != nullptr && type != Py_None) || (value != nullptr && value != Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return handled;
#endif
}

// --- interpreters ----------------------------------------------------------
// PyInterpreterState_Get is public from 3.9; 3.8 reads the thread state's field.

// -1 with an exception set when the interpreter cannot tell.
inline std::int64_t current_interpreter_id()
{
#if VELMO_PY_AT_LEAST(3, 9)
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

// Whether the current interpreter makes objects with an allocator of its own
// rather than the main interpreter's: 1 or 0, or -1 with an exception set.
// Up to 3.11 every interpreter shares one.  From 3.12 a subinterpreter may
// have its own (use_main_obmalloc = 0), and no public function tells: 3.12
// declares its feature test among the CPython headers; 3.13 keeps that one
// internal and exports only the read-back of an interpreter's configuration
// (for its own interpreters module), declared here.  Each is in one version
// only, so both are weak: a build run by the other version (which the load
// warns of) finds its own missing and cannot tell, which answers 1 and keeps
// the module out of every subinterpreter.
#if VELMO_PY_AT_LEAST(3, 13)
// The names are the interpreter's, hence reserved; C linkage names the
// global functions.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((weak)) int _PyInterpreterConfig_InitFromState(PyInterpreterConfig *config,
                                                                        PyInterpreterState *interp);
#elif VELMO_PY_AT_LEAST(3, 12)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((weak)) int _PyInterpreterState_HasFeature(PyInterpreterState *interp,
                                                                    unsigned long feature);
#endif

inline int uses_own_allocator()
{
#if VELMO_PY_AT_LEAST(3, 12)
    PyInterpreterState *interp = PyInterpreterState_Get();
    if (interp == PyInterpreterState_Main()) {
        return 0;
    }
#if VELMO_PY_AT_LEAST(3, 13)
    if (_PyInterpreterConfig_InitFromState == nullptr) {
        return 1;
    }
    PyInterpreterConfig config{};
    if (_PyInterpreterConfig_InitFromState(&config, interp) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "cannot read the interpreter's configuration");
        }
        return -1;
    }
    return config.use_main_obmalloc == 0 ? 1 : 0;
#else
    if (_PyInterpreterState_HasFeature == nullptr) {
        return 1;
    }
    return _PyInterpreterState_HasFeature(interp, Py_RTFLAGS_USE_MAIN_OBMALLOC) ? 0 : 1;
#endif
#else
    return 0;
#endif
}

// The module definition's say on subinterpreters, from 3.12: it supports
// none, so the interpreter itself refuses it wherever it checks extension
// modules (every subinterpreter with a GIL or an allocator of its own),
// before any step of the module runs, with its own ImportError.  Legacy
// subinterpreters, which do not check, and any whose check code switched
// off (_imp._override_multi_interp_extensions_check) still reach the
// module's own guards: uses_own_allocator above and the interpreter id.
// Before 3.12 the slot is the list's end.
#if VELMO_PY_AT_LEAST(3, 12)
inline constexpr PyModuleDef_Slot interpreters_slot = {Py_mod_multiple_interpreters,
                                                       Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
inline constexpr PyModuleDef_Slot interpreters_slot = {0, nullptr};
#endif

// --- types -----------------------------------------------------------------

// Borrowed; null without an error when absent.  Served by the type cache.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name)
{
    return _PyType_Lookup(type, name);
}

// Whether `descriptor` is the slot wrapper of the C function `function`, as
// type.__getattribute__ is of type's slot: what the interpreter's
// __getattr__ hook compares.  The wrapper's fields are the same from 3.8 to
// 3.13.
inline bool is_slot_wrapper_of(PyObject *descriptor, void *function)
{
    return descriptor != nullptr && Py_TYPE(descriptor) == &PyWrapperDescr_Type &&
           reinterpret_cast<PyWrapperDescrObject *>(descriptor)->d_wrapped == function;
}

// The type of the function objects: made from a spec, so that a failed
// attempt leaves nothing behind that a retry would reuse.  From 3.10 flags
// make it as closed as a static type (nobody can make an instance or change
// the type); before, the type's attributes stay settable, so a __new__ set
// on it reaches object.__new__, and making instances is closed by hand: no
// tp_new, and an allocator that refuses (the type's, on every version).
#if VELMO_PY_AT_LEAST(3, 10)
inline constexpr unsigned long type_flags_closed =
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
inline constexpr unsigned long type_flags_closed = 0;
#endif

// Offsets a spec's members give from 3.9 (__dictoffset__, __weaklistoffset__,
// __vectorcalloffset__); 3.8 takes them from the type after it is made.
inline constexpr bool spec_members_give_offsets = VELMO_PY_AT_LEAST(3, 9);

inline PyObject *type_from_spec(PyType_Spec *spec, Py_ssize_t dict_offset,
                                Py_ssize_t weaklist_offset, Py_ssize_t vectorcall_offset)
{
    PyObject *made = PyType_FromSpec(spec);
    if (made == nullptr) {
        // 3.12 can fail here for lack of memory without saying so.
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return nullptr;
    }
    [[maybe_unused]] auto *type = reinterpret_cast<PyTypeObject *>(made);
#if !VELMO_PY_AT_LEAST(3, 9)
    type->tp_dictoffset = dict_offset;
    type->tp_weaklistoffset = weaklist_offset;
    type->tp_vectorcall_offset = vectorcall_offset;
#else
    (void)dict_offset;
    (void)weaklist_offset;
    (void)vectorcall_offset;
#endif
#if !VELMO_PY_AT_LEAST(3, 10)
    type->tp_new = nullptr;  // inherited from object, which would make empty instances
#endif
    return made;
}

// --- what proves a kept read unchanged --------------------------------------
// A kept read (class_state.h) depends on classes and dictionaries.
//
// Classes.  Up to 3.10 type version tags are handed out again after the type
// cache is cleared (sys._clear_type_cache) and a class can be steered back
// to an old tag, so a class's state is its MRO's dictionaries' tags.  From
// 3.11 a type's tag is never handed out twice: the tag is the state.  (3.13
// drops the valid-tag flag: a tag of 0 means none.)  Type watchers
// (PyType_Watch, 3.12+) would not do: they are told of a change only inside
// PyType_Modified, and both 3.12 and 3.13 also take a class's tag away
// without it (a class whose metaclass defines mro() loses its tag silently
// when its MRO is made again), which the tag shows and no watcher hears of.
//
// Dictionaries.  Up to 3.11 a dictionary's version tag changes with every
// change.  3.12 deprecates it (it goes later): dictionaries are watched
// instead (PyDict_Watch), the module's watcher counting changes.  Every
// change that moved the tag tells the watchers, in the same call, but
// before the change lands, and another watcher's code (or the hook its
// failure reports to) can run in between: a search there finds the old
// value with the count already moved.  No watcher hears when the change
// lands; the tag, still kept up to date by 3.12 and 3.13, moves then.  So
// there a state is the count and the tag: the count for a change to any
// watched dict, the tag for one that had not landed when the state was
// taken.  (3.14 drops the tag: a port needs another proof of landing.)

#if VELMO_PY_AT_LEAST(3, 12)
#define VELMO_DICTS_WATCHED 1
#else
#define VELMO_DICTS_WATCHED 0
#endif

#if VELMO_PY_AT_LEAST(3, 11)
#define VELMO_CLASS_STATE_ALONG_MRO 0
#else
#define VELMO_CLASS_STATE_ALONG_MRO 1
#endif

#if VELMO_DICTS_WATCHED

using DictWatchEvent = PyDict_WatchEvent;

// A watcher id of the current interpreter, or -1 with the interpreter's
// error set (RuntimeError when all of its ids are taken).
inline int add_dict_watcher(PyDict_WatchCallback callback) { return PyDict_AddWatcher(callback); }

// 0, or -1 with an error set.
inline int watch_dict(int watcher, PyObject *dict) { return PyDict_Watch(watcher, dict); }

#endif

// Changes on every change of the dictionary, as the change lands; never 0
// for a live dictionary.  Drawn from one counter that only grows, so no two
// states of any dictionaries share a tag.  (3.12 and 3.13 deprecate the
// field and keep their watchers' bits in its low 8 bits, which a change
// keeps: the tag still moves.)
inline std::uint64_t dict_version_tag(PyObject *dict)
{
#if VELMO_DICTS_WATCHED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#if VELMO_DICTS_WATCHED
#pragma GCC diagnostic pop
#endif
}

// A class's own dictionary, borrowed, or null: from 3.12 a static builtin
// type keeps its dictionary in the interpreter, not in the type.
inline PyObject *type_own_dict(PyTypeObject *type) { return type->tp_dict; }

// A class's dictionary for reading its keys, static builtin types' included:
// a new reference, or null (no error set) for a class with none.  From 3.12
// PyType_GetDict finds it wherever the interpreter keeps it.
inline PyObject *type_dict_to_read(PyTypeObject *type)
{
#if VELMO_PY_AT_LEAST(3, 12)
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

#if !VELMO_CLASS_STATE_ALONG_MRO

// The type's version tag, or 0 when it has none.
inline unsigned int type_version_tag(PyTypeObject *type)
{
#if VELMO_PY_AT_LEAST(3, 13)
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

#endif

// --- enumeration members -----------------------------------------------------
// 3.11 and 3.12 keep each member in its class's dictionary behind a
// descriptor, the enumeration module's `property`, whose __get__ is Python
// code: for a read from the class, 3.11's returns
// ownerclass._member_map_[self.name], 3.12's returns self.member when that is
// not None.  Before 3.11 and from 3.13 the dictionary holds the member itself.

enum class MemberDescriptor { none, member_map_by_name, member_attribute };

#if VELMO_PY_AT_LEAST(3, 13) || !VELMO_PY_AT_LEAST(3, 11)
constexpr MemberDescriptor member_descriptor = MemberDescriptor::none;
#elif VELMO_PY_AT_LEAST(3, 12)
constexpr MemberDescriptor member_descriptor = MemberDescriptor::member_attribute;
#else
constexpr MemberDescriptor member_descriptor = MemberDescriptor::member_map_by_name;
#endif

// The slot of an object's own dictionary, or null.  From 3.11 attributes may
// sit in inline values with no dictionary yet; this then makes one (an
// allocation, once: the object keeps it).
inline PyObject **instance_dict_slot(PyObject *object) { return _PyObject_GetDictPtr(object); }

// --- dictionaries ----------------------------------------------------------

// A module's own dictionary, borrowed, or null: up to 3.10 a module made by
// ModuleType.__new__ alone has none, and on every version the collector
// empties a module in a cycle of garbage before it is freed.
inline PyObject *module_dict(PyObject *module) { return PyModule_GetDict(module); }

// Borrowed result; null with or without an error set.
inline PyObject *dict_get_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash)
{
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// --- exception attributes ----------------------------------------------------
// From 3.10 a NameError for a missing global carries the name (.name), and an
// AttributeError leaving PyObject_GetAttr carries the name and the object
// (.name, .obj) unless it already has either; the printed "Did you mean"
// hint follows from them.  Before 3.10 neither exception has those fields.

inline constexpr bool lookup_errors_carry_names = VELMO_PY_AT_LEAST(3, 10);

// Whether an AttributeError instance has neither its name nor its object yet.
inline bool attribute_error_context_unset(PyObject *error)
{
#if VELMO_PY_AT_LEAST(3, 10)
    auto *fields = reinterpret_cast<PyAttributeErrorObject *>(error);
    return fields->name == nullptr && fields->obj == nullptr;
#else
    (void)error;
    return false;
#endif
}

// --- texts -----------------------------------------------------------------
// Legacy (not yet canonical) texts exist up to 3.11; from 3.12 every text is
// ready, the call is a no-op and the test always true.

inline int text_ready(PyObject *text)
{
#if VELMO_PY_AT_LEAST(3, 12)
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// Whether a text's kind and data can be read without making it ready.
inline bool text_is_ready(PyObject *text)
{
#if VELMO_PY_AT_LEAST(3, 12)
    (void)text;
    return true;
#else
    return PyUnicode_IS_READY(text);
#endif
}

// The interpreter's own text for a class that cannot be subscribed, which
// this module repeats: up to 3.10 it names the metaclass ("'%.200s' object
// is not subscriptable"), from 3.11 the class itself.
VELMO_COLD inline void raise_class_not_subscriptable(PyObject *cls)
{
#if VELMO_PY_AT_LEAST(3, 11)
    PyErr_Format(PyExc_TypeError, "type '%.200s' is not subscriptable",
                 reinterpret_cast<PyTypeObject *>(cls)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(cls)->tp_name);
#endif
}

// --- text building ---------------------------------------------------------
// _PyUnicodeWriter and its fields: the same from 3.8 through 3.13, still
// exported, with no public replacement.

using TextWriter = _PyUnicodeWriter;

// Starts with room for a typical reply's messages, so a small text costs one
// allocation and the final trim, not a reallocation per message.
inline void text_writer_init(TextWriter *writer)
{
    _PyUnicodeWriter_Init(writer);
    writer->overallocate = 1;
    writer->min_length = 200;
}

inline Py_ssize_t text_writer_length(const TextWriter *writer) { return writer->pos; }

inline int text_writer_write(TextWriter *writer, PyObject *text)
{
    return _PyUnicodeWriter_WriteStr(writer, text);
}

// text, then a space.  For an ASCII text (the usual case) the room is made
// as the writer's own calls would make it, and then, in a one-byte buffer,
// the text is copied, which is all those calls would do.
inline int text_writer_write_word(TextWriter *writer, PyObject *text)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text) && !writer->readonly) {
        if (_PyUnicodeWriter_Prepare(writer, length + 1, 127) < 0) {
            return -1;
        }
        if (writer->kind == PyUnicode_1BYTE_KIND) {
            auto *end = static_cast<Py_UCS1 *>(writer->data) + writer->pos;
            // memmove: memcpy's symbol version would raise the glibc the wheel needs.
            std::memmove(end, PyUnicode_1BYTE_DATA(text), static_cast<size_t>(length));
            end[length] = ' ';
            writer->pos += length + 1;
            return 0;
        }
    }
    if (_PyUnicodeWriter_WriteStr(writer, text) < 0) {
        return -1;
    }
    return _PyUnicodeWriter_WriteChar(writer, ' ');
}

inline PyObject *text_writer_finish(TextWriter *writer) { return _PyUnicodeWriter_Finish(writer); }

inline void text_writer_discard(TextWriter *writer) { _PyUnicodeWriter_Dealloc(writer); }

// --- recursion -----------------------------------------------------------------
// Up to 3.11 the check counts against sys.getrecursionlimit(), and the
// interpreter finds the thread state cheaply: the public calls serve.  From
// 3.12 it counts C recursion (c_recursion_remaining) against a limit fixed by
// the build, and every public check costs two calls and a thread-local
// lookup of the thread state: the 200 path makes six checks, and through
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall they made the "200
// positional" bench path (make bench-check) markedly dearer.  So from 3.12
// a CallDepth finds the thread state once per call and counts inline exactly
// as the interpreter's check does, handing over to it only at the limit,
// where it raises.  Either way a runaway loop of calls that never passes
// through Python code ends in RecursionError, not in a C stack overflow.

class CallDepth {
public:
#if VELMO_PY_AT_LEAST(3, 12)
    CallDepth() noexcept : thread_state_(PyThreadState_Get()) {}

    // 0, or -1 with RecursionError set.
    int enter(const char *where)
    {
        if (thread_state_->c_recursion_remaining > 0) {
            --thread_state_->c_recursion_remaining;
            return 0;
        }
        return Py_EnterRecursiveCall(where);
    }

    void leave() { ++thread_state_->c_recursion_remaining; }

    // enter(where) and leave() at once, for a step that cannot go deeper:
    // 0, or -1 with RecursionError set.
    int check(const char *where)
    {
        if (thread_state_->c_recursion_remaining > 0) {
            return 0;
        }
        if (Py_EnterRecursiveCall(where)) {
            return -1;
        }
        Py_LeaveRecursiveCall();
        return 0;
    }

    // The calling thread's state, found once.
    PyThreadState *known_thread_state() const { return thread_state_; }

private:
    PyThreadState *thread_state_;
#else
    int enter(const char *where) { return Py_EnterRecursiveCall(where); }

    void leave() { Py_LeaveRecursiveCall(); }

    int check(const char *where)
    {
        if (Py_EnterRecursiveCall(where)) {
            return -1;
        }
        Py_LeaveRecursiveCall();
        return 0;
    }

    // Not found here: whoever needs it finds it (cheaply, on these versions).
    PyThreadState *known_thread_state() const { return nullptr; }
#endif
};

// --- integers ------------------------------------------------------------------
// An int's value when it fits in one machine word, read without a call: 3.12
// gives public (unstable) access; before, an int of at most one digit (its
// size -1, 0 or 1, as every status code is) is read from its digit.

inline bool compact_int_value(PyObject *integer, long long &value)
{
    auto *number = reinterpret_cast<PyLongObject *>(integer);
#if VELMO_PY_AT_LEAST(3, 12)
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    value = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    Py_ssize_t size = Py_SIZE(number);
    if (size < -1 || size > 1) {
        return false;
    }
    // Zero has no digit to read.
    value = size == 0 ? 0 : size * static_cast<long long>(number->ob_digit[0]);
    return true;
#endif
}

// --- hooks that watch Python code -------------------------------------------
// While a trace or profile function is set on a thread, every Python function
// the interpreter runs there shows as events, and the hook can change what it
// does (a frame's locals, say): a read that skips such a function would skip
// them too.  sys.settrace and sys.setprofile set these fields of the thread
// state on every version here (from 3.12 on top of sys.monitoring, still
// setting them); they are set while a hook is inside itself too, which only
// costs a full read.  sys.monitoring's own tools (3.12+) keep their events in
// the interpreter's state, which no public header shows, and a code object's
// monitoring data is brought up to date only when that code next runs: there
// is no cheap, sound test for them here.

inline bool thread_watches_python_code(const PyThreadState *thread_state)
{
    return thread_state->c_tracefunc != nullptr || thread_state->c_profilefunc != nullptr;
}

// Finding the thread state is most of the cost (from 3.12 a thread-local
// read through a call): a caller that has it passes it to the form above.
inline bool thread_watches_python_code()
{
    return thread_watches_python_code(current_thread_state());
}

}  // namespace velmo::compat

#endif  // VELMO_RUNTIME_COMPAT_H
