// Attribute reads of classes whose metaclass adds __getattr__.
#include "runtime/attribute_read.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"

#include <cstdint>

namespace velmo {

namespace {

struct AttributeReadNames {
    PyObject *getattribute = nullptr;       // "__getattribute__", interned
    PyObject *getattr = nullptr;            // "__getattr__", interned
    PyObject *type_getattribute = nullptr;  // type.__getattribute__ (strong)
};

AttributeReadNames names;

// What the generic hook does with a __getattr__ it found: bind it to the
// object as a descriptor would, then call it with the name.
VELMO_COLD PyObject *call_getattr_hook(PyObject *object, PyObject *hook, PyObject *name)
{
    descrgetfunc bind = Py_TYPE(hook)->tp_descr_get;
    if (bind == nullptr) {
        return PyObject_CallFunctionObjArgs(hook, name, nullptr);
    }
    OwnedRef bound =
        OwnedRef::steal(bind(hook, object, reinterpret_cast<PyObject *>(Py_TYPE(object))));
    if (!bound) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(bound.get(), name, nullptr);
}

// Whether reads from a class of this metaclass are the type's own lookup,
// possibly followed by __getattr__.
bool reads_through_type_lookup(PyTypeObject *metatype)
{
    return compat::type_lookup(metatype, names.getattribute) == names.type_getattribute;
}

}  // namespace

int attribute_read_ready()
{
    if (names.type_getattribute != nullptr) {
        return 0;
    }
    if (names.getattribute == nullptr) {
        names.getattribute = PyUnicode_InternFromString("__getattribute__");
        if (names.getattribute == nullptr) {
            return -1;
        }
    }
    if (names.getattr == nullptr) {
        names.getattr = PyUnicode_InternFromString("__getattr__");
        if (names.getattr == nullptr) {
            return -1;
        }
    }
    if (member_descriptor_ready() < 0) {
        return -1;
    }
    PyObject *descriptor = compat::type_lookup(&PyType_Type, names.getattribute);
    if (descriptor == nullptr) {
        PyErr_SetString(PyExc_SystemError, "type has no __getattribute__");
        return -1;
    }
    Py_INCREF(descriptor);
    names.type_getattribute = descriptor;
    return 0;
}

void forget_attribute_read_names()
{
    names = AttributeReadNames{};
    forget_member_descriptor_names();
}

PyObject *read_attribute(PyObject *object, PyObject *name)
{
    getattrofunc type_getattro = PyType_Type.tp_getattro;
    if (Py_TYPE(object)->tp_getattro == type_getattro || !PyType_Check(object)) {
        return PyObject_GetAttr(object, name);
    }
    // Held: a lookup can run a class-dict key's __eq__, which may give the
    // class another metaclass and free this one.
    OwnedRef metatype = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(object)));
    auto *meta = reinterpret_cast<PyTypeObject *>(metatype.get());
    // As the interpreter's hook does: __getattr__ is looked up first, then
    // __getattribute__, and the hook is held across the read, which may run
    // a metaclass descriptor's code.
    OwnedRef hook = OwnedRef::borrow(compat::type_lookup(meta, names.getattr));
    if (!hook || !reads_through_type_lookup(meta)) {
        return PyObject_GetAttr(object, name);
    }
    PyObject *value = type_getattro(object, name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return call_getattr_hook(object, hook.get(), name);
}

namespace {

// --- the state a read depends on --------------------------------------------

// A read from the class `object`: its own state (only its first dict's when
// that dict gave the answer), then its metaclass's.  Reads only; runs no code.
bool take_class_state(PyObject *object, ReadState &state, bool found_first = false)
{
    state = ReadState{};
    auto *owner = reinterpret_cast<PyTypeObject *>(object);
    return (found_first ? compat::class_state_take_first(owner, state.owner)
                        : compat::class_state_take(owner, state.owner)) &&
           compat::class_state_take(Py_TYPE(object), state.type);
}

// A read from the module `object`: its dictionary, then its type.
bool take_module_state(PyObject *object, ReadState &state)
{
    state = ReadState{};
    state.owner_dict = compat::dict_version_tag(PyModule_GetDict(object));
    return compat::class_state_take(Py_TYPE(object), state.type);
}

bool same_read_state(const ReadState &a, const ReadState &b)
{
    return compat::same_class_state(a.owner, b.owner) && a.owner_dict == b.owner_dict &&
           compat::same_class_state(a.type, b.type);
}

// --- keeping a read ------------------------------------------------------------
//
// The checks that make a read plain are lookups, and a lookup can run a
// dict key's __eq__, which can change anything.  So the state is taken
// before and after them: a read is kept only when nothing it depends on
// changed in between, which also leaves every check still true.

// Keeps `value` when a read of `name` from the class `owner` gave it with no
// code run, or with only a member descriptor's known __get__: the metaclass
// reads through the type's lookup and has no attribute of that name, and the
// class's own is plain, or that descriptor.
void remember_class_attribute(PyObject *owner, PyObject *name, PyObject *value, AttributeSite &site)
{
    ReadState before;
    ReadState before_first;
    if (!take_class_state(owner, before) || !take_class_state(owner, before_first, true)) {
        return;
    }
    // Held, and compared after: a lookup's code may swap the metaclass.
    OwnedRef metatype = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(owner)));
    auto *meta = reinterpret_cast<PyTypeObject *>(metatype.get());
    if (!reads_through_type_lookup(meta) || compat::type_lookup(meta, name) != nullptr) {
        return;
    }
    OwnedRef found =
        OwnedRef::borrow(compat::type_lookup(reinterpret_cast<PyTypeObject *>(owner), name));
    if (!found) {
        return;
    }
    auto kind = AttributeSite::Kind::empty;
    MemberDescriptorState member;
    if (found.get() == value && Py_TYPE(value)->tp_descr_get == nullptr) {
        kind = AttributeSite::Kind::class_attribute;
    }
    else if (Py_TYPE(found.get())->tp_descr_get != nullptr &&
             member_descriptor_take(owner, found.get(), value, member)) {
        kind = AttributeSite::Kind::member_descriptor;
    }
    else {
        return;
    }
    // A plain attribute of the class's own dict depends on that dict alone.
    bool found_first = false;
    PyObject *own_dict = reinterpret_cast<PyTypeObject *>(owner)->tp_dict;  // none: 3.12+ builtins
    if (kind == AttributeSite::Kind::class_attribute && own_dict != nullptr) {
        PyObject *own = PyDict_GetItemWithError(own_dict, name);
        if (own == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        found_first = own == found.get();
    }
    ReadState after;
    if (Py_TYPE(owner) != meta || !take_class_state(owner, after, found_first) ||
        !same_read_state(found_first ? before_first : before, after) ||
        (kind == AttributeSite::Kind::class_attribute && Py_TYPE(value)->tp_descr_get != nullptr)) {
        return;
    }
    site.state = after;
    site.member = member;
    site.value = value;
    site.kind = kind;
}

// The same for a plain module: the module type has nothing of that name, so
// the read is the module dictionary's entry.
void remember_module_attribute(PyObject *owner, PyObject *name, PyObject *value,
                               AttributeSite &site)
{
    ReadState before;
    if (!take_module_state(owner, before)) {
        return;
    }
    OwnedRef dict = OwnedRef::borrow(PyModule_GetDict(owner));
    PyObject *found = PyDict_GetItemWithError(dict.get(), name);
    if (found != value) {
        PyErr_Clear();
        return;
    }
    if (compat::type_lookup(Py_TYPE(owner), name) != nullptr) {
        return;
    }
    ReadState after;
    if (!take_module_state(owner, after) || !same_read_state(before, after)) {
        return;
    }
    site.state = after;
    site.value = value;
    site.kind = AttributeSite::Kind::module_attribute;
}

}  // namespace

PyObject *read_attribute_afresh(PyObject *object, PyObject *name, AttributeSite &site)
{
    site.kind = AttributeSite::Kind::empty;
    PyObject *value = read_attribute(object, name);
    if (value == nullptr) {
        return nullptr;
    }
    if (PyType_Check(object)) {
        remember_class_attribute(object, name, value, site);
    }
    else if (PyModule_CheckExact(object)) {
        remember_module_attribute(object, name, value, site);
    }
    return value;
}

}  // namespace velmo
