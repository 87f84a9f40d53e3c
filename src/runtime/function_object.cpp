// The function-object type: introspection attributes, calls, pickling.
#include "runtime/function_object.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"

#include <structmember.h>

#include <cstddef>

namespace velmo {

namespace {

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

PyObject *new_ref_or_none(PyObject *object)
{
    PyObject *result = object != nullptr ? object : Py_None;
    Py_INCREF(result);
    return result;
}

// --- calls -------------------------------------------------------------------

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames)
{
    auto entry = reinterpret_cast<compat::FastCallWithKeywords>(
        reinterpret_cast<void (*)(void)>(as_function(self)->method->ml_meth));
    return entry(self, args, compat::vectorcall_nargs(nargsf), kwnames);
}

// The call slot: a tuple and a dict become a vector and a tuple of names.
//
// The copy is taken with no code run in between: the vector and the names
// are allocated first (up to 3.11 an allocation can collect, and a finalizer
// can change the dict: compat.h), then filled in one walk that only reads.
// When the dict no longer has the size the allocation was made for, it is
// made again.  The vector holds references of its own, since code run during
// the call could change the dict.
//
// The names tuple is tracked by the collector from birth, so it never
// outlives a fill that did not complete: whatever stops the walk, the tuple
// and every reference taken so far are dropped before the error is raised
// (raising allocates, which can collect, and a collection's hooks can read
// every tracked object).
class KeywordVector {
public:
    KeywordVector() = default;
    KeywordVector(const KeywordVector &) = delete;
    KeywordVector &operator=(const KeywordVector &) = delete;
    ~KeywordVector() { clear(); }

    // 1 when filled, 0 when the dict changed size and it must be made again
    // (nothing held), -1 with an error set (nothing held).
    int fill(PyObject *args, PyObject *kwargs)
    {
        clear();
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        Py_ssize_t nkwargs = PyDict_GET_SIZE(kwargs);
        stack_ = static_cast<PyObject **>(
            PyMem_Malloc(sizeof(PyObject *) * static_cast<size_t>(nargs + nkwargs)));
        if (stack_ == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        kwnames_ = OwnedRef::steal(PyTuple_New(nkwargs));
        if (!kwnames_) {
            clear();
            return -1;
        }
        if (PyDict_GET_SIZE(kwargs) != nkwargs) {
            clear();
            return 0;
        }
        // From here to the end of the walk nothing can run code: the dict
        // still holds every key and value taken, so dropping them frees none.
        for (Py_ssize_t j = 0; j < nargs; ++j) {
            stack_[j] = PyTuple_GET_ITEM(args, j);
            Py_INCREF(stack_[j]);
        }
        filled_ = nargs;
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t i = 0;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                clear();
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return -1;
            }
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames_.get(), i, key);
            Py_INCREF(value);
            stack_[nargs + i] = value;
            ++i;
            filled_ = nargs + i;
        }
        return 1;
    }

    PyObject *const *stack() const { return stack_; }
    PyObject *kwnames() const { return kwnames_.get(); }

private:
    void clear()
    {
        // Taken out first: dropping a value can run code that calls again.
        PyObject **stack = stack_;
        Py_ssize_t filled = filled_;
        stack_ = nullptr;
        filled_ = 0;
        kwnames_.reset();
        for (Py_ssize_t j = 0; j < filled; ++j) {
            Py_DECREF(stack[j]);
        }
        PyMem_Free(stack);
    }

    PyObject **stack_ = nullptr;
    Py_ssize_t filled_ = 0;  // references held in stack_[0 .. filled_)
    OwnedRef kwnames_;       // slots past the walk's are null until it ends
};

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return function_vectorcall(self, &PyTuple_GET_ITEM(args, 0), static_cast<size_t>(nargs),
                                   nullptr);
    }
    // A try is made again only when a collection ran during its allocations
    // and a finalizer changed the dict's size, which from 3.12 cannot happen.
    // A collection resets the collector's count, so the next try collects
    // again only if finalizers made as many tracked objects as the threshold
    // (700 by default) or it was set near 1; a dict still changing at every
    // try then means a finalizer that changes it at every collection, which
    // would keep the loop from ending.  16 tries leave room for a chain of
    // finalizers that each change it once, then the answer is that of a dict
    // changed while read.  A call that settles at once never looks at it.
    constexpr int max_tries = compat::allocations_can_collect ? 16 : 1;
    KeywordVector vector;
    int filled = 0;
    for (int tries = 0; filled == 0 && tries < max_tries; ++tries) {
        filled = vector.fill(args, kwargs);
    }
    if (filled == 0) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (filled <= 0) {
        return nullptr;
    }
    return function_vectorcall(self, vector.stack(), static_cast<size_t>(nargs), vector.kwnames());
}

// --- methods -----------------------------------------------------------------

// Pickled by reference: module name and qualified name.
PyObject *function_reduce(PyObject *self, PyObject * /*unused*/)
{
    return new_ref_or_none(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- attributes --------------------------------------------------------------

PyObject *function_get_name(PyObject *self, void * /*closure*/)
{
    return new_ref_or_none(as_function(self)->name);
}

PyObject *function_get_qualname(PyObject *self, void * /*closure*/)
{
    return new_ref_or_none(as_function(self)->qualname);
}

PyObject *function_get_code(PyObject *self, void * /*closure*/)
{
    return new_ref_or_none(as_function(self)->code);
}

PyObject *function_get_globals(PyObject *self, void * /*closure*/)
{
    return new_ref_or_none(as_function(self)->globals);
}

// __doc__, __defaults__, __kwdefaults__, __closure__ and __self__: always None.
PyObject *function_get_none(PyObject * /*self*/, void * /*closure*/) { Py_RETURN_NONE; }

PyObject *function_get_annotations(PyObject *self, void * /*closure*/)
{
    FunctionObject *function = as_function(self);
    if (function->annotations == nullptr) {
        PyObject *made = PyDict_New();
        if (made == nullptr) {
            return nullptr;
        }
        // Making it can collect, and a finalizer may have read (and so made)
        // the dict meanwhile: every read must give the same one.
        if (function->annotations == nullptr) {
            function->annotations = made;
        }
        else {
            Py_DECREF(made);
        }
    }
    Py_INCREF(function->annotations);
    return function->annotations;
}

int function_set_annotations(PyObject *self, PyObject *value, void * /*closure*/)
{
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", function_get_none, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_none, nullptr, nullptr, nullptr},
    {"__self__", function_get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- lifetime ----------------------------------------------------------------

int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    FunctionObject *function = as_function(self);
    Py_VISIT(Py_TYPE(self));  // instances of a heap type hold it
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->dict);
    Py_VISIT(function->annotations);
    return 0;
}

// The entry reads nothing of the object, so clearing leaves it callable.
// The collector breaks a cycle (through the __dict__, say) and the object may
// still be reached after, as the interpreter's own functions may: as theirs,
// its code stays and its names become empty texts, so every field a reader
// takes for granted stays valid.  (The empty text is the interpreter's one
// instance: making it allocates nothing and cannot fail.)
int function_clear(PyObject *self)
{
    FunctionObject *function = as_function(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    Py_XSETREF(function->name, PyUnicode_New(0, 0));
    Py_XSETREF(function->qualname, PyUnicode_New(0, 0));
    return 0;
}

void function_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject *function = as_function(self);
    if (function->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);  // then what a clear leaves
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->code);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self)
{
    // Never null: made with a name, and a clear leaves the empty text.
    return PyUnicode_FromFormat("<compiled function %U>", as_function(self)->qualname);
}

// Every route to new memory of the type from Python (a __new__ given to the
// type where its attributes stay settable, object.__new__, the copy and
// pickle helpers) ends in the type's allocator; function_new alone makes
// instances, and it allocates without this slot.
PyObject *function_refuse_alloc(PyTypeObject *type, Py_ssize_t /*items*/)
{
    PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
    return nullptr;
}

constexpr unsigned long function_type_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                              compat::type_flag_vectorcall |
                                              compat::type_flags_closed;

PyMemberDef function_offsets[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef no_members[] = {
    {nullptr, 0, 0, 0, nullptr},
};

// No tp_descr_get: stored as a class attribute, a function does not bind as
// a method.  No tp_new, and an allocator that refuses: only the module makes them.
PyType_Slot function_slots[] = {
    {Py_tp_alloc, reinterpret_cast<void *>(function_refuse_alloc)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_getattro, reinterpret_cast<void *>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void *>(PyObject_GenericSetAttr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, compat::spec_members_give_offsets ? function_offsets : no_members},
    {0, nullptr},
};

// Named in full by the module that makes it (function_type_ready), so that
// the type's __module__ is that module; the functions read their __module__
// from it (settable per function, in its __dict__, as on instances of a
// Python class).
PyType_Spec function_spec = {
    nullptr, sizeof(FunctionObject), 0, function_type_flags, function_slots,
};

}  // namespace

PyTypeObject *function_type_new(const char *type_name)
{
    function_spec.name = type_name;
    PyObject *made = compat::type_from_spec(&function_spec, offsetof(FunctionObject, dict),
                                            offsetof(FunctionObject, weakrefs),
                                            offsetof(FunctionObject, vectorcall));
    return reinterpret_cast<PyTypeObject *>(made);
}

const PyMethodDef *vectorcall_method(PyTypeObject *type, PyObject *object)
{
    if (Py_TYPE(object) != type || !PyType_HasFeature(type, compat::type_flag_vectorcall) ||
        as_function(object)->vectorcall != function_vectorcall) {
        return nullptr;
    }
    return as_function(object)->method;
}

PyObject *function_new(PyTypeObject *type, PyMethodDef *method, PyObject *name, PyObject *qualname,
                       PyObject *globals, PyObject *code)
{
    // Not through tp_alloc, which refuses everyone else.
    FunctionObject *function = PyObject_GC_New(FunctionObject, type);
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = function_vectorcall;
    function->method = method;
    Py_INCREF(name);
    function->name = name;
    Py_INCREF(qualname);
    function->qualname = qualname;
    Py_INCREF(globals);
    function->globals = globals;
    Py_INCREF(code);
    function->code = code;
    function->dict = nullptr;
    function->annotations = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject *>(function);
}

}  // namespace velmo
