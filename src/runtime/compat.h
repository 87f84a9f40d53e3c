// Version-specific CPython internals, in one place.
//
// Everything the module uses that is private, provisional or laid out
// differently between interpreter versions goes through this header: the
// vectorcall names (provisional and underscored in 3.8), code and frame
// construction, the dictionary version tag, the known-hash dictionary lookup
// and the text writer.  A port to a newer interpreter changes this file only.
#ifndef VELMO_RUNTIME_COMPAT_H
#define VELMO_RUNTIME_COMPAT_H

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x03090000
#error "this module is written against the CPython 3.8 internals; port compat.h first"
#endif

// Cold paths (error builders) stay out of line, away from the hot code.
#define VELMO_COLD __attribute__((noinline, cold))

namespace velmo::compat {

// --- vectorcall ------------------------------------------------------------

using FastCallWithKeywords = _PyCFunctionFastWithKeywords;

inline constexpr unsigned long type_flag_vectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;

inline Py_ssize_t vectorcall_nargs(size_t nargsf) { return PyVectorcall_NARGS(nargsf); }

inline PyObject *call_no_args(PyObject *callable)
{
    return _PyObject_Vectorcall(callable, nullptr, 0, nullptr);
}

inline PyObject *call_one_arg(PyObject *callable, PyObject *arg)
{
    // The offset flag lets a bound method prepend self in place of copying.
    PyObject *slots[2] = {nullptr, arg};
    return _PyObject_Vectorcall(callable, slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// --- code records and frames -----------------------------------------------

struct CodeRecordSpec {
    int argcount;
    int nlocals;
    int flags;
    int first_line;
    PyObject *varnames;  // tuple of texts
    PyObject *filename;  // text
    PyObject *name;      // text
    PyObject *empty_bytes;
    PyObject *empty_tuple;
};

inline PyObject *new_code_record(const CodeRecordSpec &spec)
{
    return reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        spec.argcount, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, spec.nlocals,
        /*stacksize=*/0, spec.flags, spec.empty_bytes, /*consts=*/spec.empty_tuple,
        /*names=*/spec.empty_tuple, spec.varnames, /*freevars=*/spec.empty_tuple,
        /*cellvars=*/spec.empty_tuple, spec.filename, spec.name, spec.first_line,
        /*lnotab=*/spec.empty_bytes));
}

inline PyObject *code_name(PyObject *code)
{
    return reinterpret_cast<PyCodeObject *>(code)->co_name;
}

inline PyThreadState *current_thread_state() { return _PyThreadState_UncheckedGet(); }

// A frame over `code` that reports `line` as its current line.
inline PyObject *new_frame_at_line(PyObject *code, PyObject *globals, int line)
{
    PyFrameObject *frame = PyFrame_New(current_thread_state(),
                                       reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
    if (frame != nullptr) {
        frame->f_lineno = line;
    }
    return reinterpret_cast<PyObject *>(frame);
}

// --- interpreters ----------------------------------------------------------

// -1 with an exception set when the interpreter cannot tell.
inline std::int64_t current_interpreter_id()
{
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
}

// --- types -----------------------------------------------------------------

// Borrowed; null without an error when absent.  Served by the type cache.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name)
{
    return _PyType_Lookup(type, name);
}

// --- dictionaries ----------------------------------------------------------

// Changes on every change of the dictionary; never 0 for a live dictionary.
// Drawn from one process-wide counter that only grows, so no two states of
// any dictionaries share a tag.
inline std::uint64_t dict_version_tag(PyObject *dict)
{
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// Borrowed result; null with or without an error set.
inline PyObject *dict_get_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash)
{
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// --- text building ---------------------------------------------------------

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

inline int text_writer_write_char(TextWriter *writer, Py_UCS4 ch)
{
    return _PyUnicodeWriter_WriteChar(writer, ch);
}

inline PyObject *text_writer_finish(TextWriter *writer) { return _PyUnicodeWriter_Finish(writer); }

inline void text_writer_discard(TextWriter *writer) { _PyUnicodeWriter_Dealloc(writer); }

}  // namespace velmo::compat

#endif  // VELMO_RUNTIME_COMPAT_H
