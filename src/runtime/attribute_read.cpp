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
    PyObject *descriptor = compat::type_lookup(&PyType_Type, names.getattribute);
    if (descriptor == nullptr) {
        PyErr_SetString(PyExc_SystemError, "type has no __getattribute__");
        return -1;
    }
    Py_INCREF(descriptor);
    names.type_getattribute = descriptor;
    return 0;
}

void forget_attribute_read_names() { names = AttributeReadNames{}; }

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
    if (!reads_through_type_lookup(meta)) {
        return PyObject_GetAttr(object, name);
    }
    // The hook looks __getattr__ up first and holds it across the lookup,
    // which may run a metaclass descriptor's code.
    OwnedRef hook = OwnedRef::borrow(compat::type_lookup(meta, names.getattr));
    PyObject *value = type_getattro(object, name);
    if (value != nullptr || !hook || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return call_getattr_hook(object, hook.get(), name);
}

namespace {

// --- snapshots of dictionary tags --------------------------------------------

// Appends the tags of the class dicts along `mro`; false when there is no
// MRO yet, a class has no dict, or they don't fit.
bool add_mro_tags(PyObject *mro, DictTagSnapshot &snapshot, int &count)
{
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    Py_ssize_t length = PyTuple_GET_SIZE(mro);
    int used = snapshot.own_count + snapshot.type_count;
    if (length > DictTagSnapshot::max_tags - used) {
        return false;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) {
            return false;
        }
        snapshot.tags[used + i] = compat::dict_version_tag(dict);
    }
    count = static_cast<int>(length);
    return true;
}

bool mro_tags_match(PyObject *mro, const std::uint64_t *tags, int count)
{
    if (mro == nullptr || PyTuple_GET_SIZE(mro) != count) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr || compat::dict_version_tag(dict) != tags[i]) {
            return false;
        }
    }
    return true;
}

// What a read from the class `object` depends on: its MRO's dicts, then its
// metaclass's.  Reads only; runs no code.
bool class_snapshot(PyObject *object, DictTagSnapshot &snapshot)
{
    snapshot = DictTagSnapshot{};
    return add_mro_tags(reinterpret_cast<PyTypeObject *>(object)->tp_mro, snapshot,
                        snapshot.own_count) &&
           add_mro_tags(Py_TYPE(object)->tp_mro, snapshot, snapshot.type_count);
}

// What a read from the module `object` depends on: its dict, then its type's
// MRO's dicts.
bool module_snapshot(PyObject *object, DictTagSnapshot &snapshot)
{
    snapshot = DictTagSnapshot{};
    snapshot.tags[0] = compat::dict_version_tag(PyModule_GetDict(object));
    snapshot.own_count = 1;
    return add_mro_tags(Py_TYPE(object)->tp_mro, snapshot, snapshot.type_count);
}

bool same_snapshot(const DictTagSnapshot &a, const DictTagSnapshot &b)
{
    if (a.own_count != b.own_count || a.type_count != b.type_count) {
        return false;
    }
    for (int i = 0; i < a.own_count + a.type_count; ++i) {
        if (a.tags[i] != b.tags[i]) {
            return false;
        }
    }
    return true;
}

// --- keeping a read ------------------------------------------------------------
//
// The checks that make a read plain are lookups, and a lookup can run a
// dict key's __eq__, which can change anything.  So the tags are read before
// and after them: a read is kept only when no dictionary it depends on
// changed in between, which also leaves every check still true.

// Keeps `value` when a read of `name` from the class `owner` gave it with no
// code run: the metaclass reads through the type's lookup and has no
// attribute of that name, and the class's own is plain.
void remember_class_attribute(PyObject *owner, PyObject *name, PyObject *value, AttributeSite &site)
{
    DictTagSnapshot before;
    if (Py_TYPE(value)->tp_descr_get != nullptr || !class_snapshot(owner, before)) {
        return;
    }
    // Held, and compared after: a lookup's code may swap the metaclass.
    OwnedRef metatype = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(owner)));
    auto *meta = reinterpret_cast<PyTypeObject *>(metatype.get());
    if (!reads_through_type_lookup(meta) || compat::type_lookup(meta, name) != nullptr ||
        compat::type_lookup(reinterpret_cast<PyTypeObject *>(owner), name) != value) {
        return;
    }
    DictTagSnapshot after;
    if (Py_TYPE(owner) != meta || !class_snapshot(owner, after) || !same_snapshot(before, after) ||
        Py_TYPE(value)->tp_descr_get != nullptr) {
        return;
    }
    site.snapshot = after;
    site.value = value;
    site.kind = AttributeSite::Kind::class_attribute;
}

// The same for a plain module: the module type has nothing of that name, so
// the read is the module dictionary's entry.
void remember_module_attribute(PyObject *owner, PyObject *name, PyObject *value,
                               AttributeSite &site)
{
    DictTagSnapshot before;
    if (!module_snapshot(owner, before)) {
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
    DictTagSnapshot after;
    if (!module_snapshot(owner, after) || !same_snapshot(before, after)) {
        return;
    }
    site.snapshot = after;
    site.value = value;
    site.kind = AttributeSite::Kind::module_attribute;
}

// Reads only, so nothing can change while it looks.
bool site_holds(const AttributeSite &site, PyObject *object)
{
    const DictTagSnapshot &snapshot = site.snapshot;
    switch (site.kind) {
    case AttributeSite::Kind::class_attribute:
        return PyType_Check(object) &&
               mro_tags_match(reinterpret_cast<PyTypeObject *>(object)->tp_mro, snapshot.tags,
                              snapshot.own_count) &&
               mro_tags_match(Py_TYPE(object)->tp_mro, snapshot.tags + snapshot.own_count,
                              snapshot.type_count) &&
               Py_TYPE(site.value)->tp_descr_get == nullptr;
    case AttributeSite::Kind::module_attribute:
        return PyModule_CheckExact(object) &&
               compat::dict_version_tag(PyModule_GetDict(object)) == snapshot.tags[0] &&
               mro_tags_match(Py_TYPE(object)->tp_mro, snapshot.tags + 1, snapshot.type_count);
    case AttributeSite::Kind::empty:
        break;
    }
    return false;
}

}  // namespace

PyObject *read_attribute(PyObject *object, PyObject *name, AttributeSite &site)
{
    if (site_holds(site, object)) {
        Py_INCREF(site.value);
        return site.value;
    }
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
