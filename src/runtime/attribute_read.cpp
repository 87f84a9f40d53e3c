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

// Sites keep type version tags, which the interpreter starts reusing after it
// invalidates all of them at once.  A class of our own that nothing else
// changes witnesses that: its tag is invalid only after such a reset, and
// then every site kept before it is stale.
struct TagEpoch {
    PyTypeObject *witness = nullptr;  // strong, never released
    std::uint32_t current = 1;        // 0 is never current
};

TagEpoch tag_epoch;

PyType_Slot witness_slots[] = {{0, nullptr}};
PyType_Spec witness_spec = {"velmo_runtime.tag_epoch_witness", sizeof(PyObject), 0,
                            Py_TPFLAGS_DEFAULT, witness_slots};

// The epoch the tags read now belong to.
std::uint32_t current_tag_epoch()
{
    if (compat::type_version_tag(tag_epoch.witness) == 0) {
        tag_epoch.current = tag_epoch.current == UINT32_MAX ? 1 : tag_epoch.current + 1;
        // A lookup gives the witness a tag again, from the new counter.
        (void)compat::type_lookup(tag_epoch.witness, names.getattribute);
    }
    return tag_epoch.current;
}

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
    if (tag_epoch.witness == nullptr) {
        tag_epoch.witness = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&witness_spec));
        if (tag_epoch.witness == nullptr) {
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

PyObject *read_attribute(PyObject *object, PyObject *name)
{
    PyTypeObject *metatype = Py_TYPE(object);
    getattrofunc type_getattro = PyType_Type.tp_getattro;
    if (metatype->tp_getattro == type_getattro || !PyType_Check(object) ||
        !reads_through_type_lookup(metatype)) {
        return PyObject_GetAttr(object, name);
    }
    // The hook looks __getattr__ up first and holds it across the lookup,
    // which may run a metaclass descriptor's code.
    OwnedRef hook = OwnedRef::borrow(compat::type_lookup(metatype, names.getattr));
    PyObject *value = type_getattro(object, name);
    if (value != nullptr || !hook || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return call_getattr_hook(object, hook.get(), name);
}

namespace {

// Keeps `value` when a read of `name` from the class `owner` gave it with no
// code run: the metaclass reads through the type's lookup and has no
// attribute of that name, and the class's own is plain.
void remember_class_attribute(PyObject *owner, PyObject *name, PyObject *value, AttributeSite &site)
{
    auto *type = reinterpret_cast<PyTypeObject *>(owner);
    PyTypeObject *metatype = Py_TYPE(owner);
    if (Py_TYPE(value)->tp_descr_get != nullptr || !reads_through_type_lookup(metatype) ||
        compat::type_lookup(metatype, name) != nullptr ||
        compat::type_lookup(type, name) != value) {
        return;
    }
    // Read after the lookups, which give both types their tags.
    unsigned int owner_tag = compat::type_version_tag(type);
    unsigned int metatype_tag = compat::type_version_tag(metatype);
    if (owner_tag == 0 || metatype_tag == 0) {
        return;
    }
    site = AttributeSite{AttributeSite::Kind::class_attribute,
                         current_tag_epoch(),
                         owner,
                         owner_tag,
                         metatype_tag,
                         value};
}

// The same for a plain module: the module type has nothing of that name, so
// the read is the module dictionary's entry.
void remember_module_attribute(PyObject *owner, PyObject *name, PyObject *value,
                               AttributeSite &site)
{
    PyObject *dict = PyModule_GetDict(owner);
    if (compat::type_lookup(&PyModule_Type, name) != nullptr ||
        PyDict_GetItemWithError(dict, name) != value) {
        PyErr_Clear();
        return;
    }
    unsigned int module_type_tag = compat::type_version_tag(&PyModule_Type);
    if (module_type_tag == 0) {
        return;
    }
    site = AttributeSite{AttributeSite::Kind::module_attribute, current_tag_epoch(), owner,
                         compat::dict_version_tag(dict),        module_type_tag,     value};
}

bool site_holds(const AttributeSite &site, PyObject *object)
{
    if (object != site.owner || site.epoch != current_tag_epoch()) {
        return false;
    }
    switch (site.kind) {
    case AttributeSite::Kind::class_attribute:
        return PyType_Check(object) &&
               site.owner_tag ==
                   compat::type_version_tag(reinterpret_cast<PyTypeObject *>(object)) &&
               site.metatype_tag == compat::type_version_tag(Py_TYPE(object)) &&
               Py_TYPE(site.value)->tp_descr_get == nullptr;
    case AttributeSite::Kind::module_attribute:
        return PyModule_CheckExact(object) &&
               site.owner_tag == compat::dict_version_tag(PyModule_GetDict(object)) &&
               site.metatype_tag == compat::type_version_tag(&PyModule_Type);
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
