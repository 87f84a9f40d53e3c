// Attribute reads of classes whose metaclass adds __getattr__.
#include "runtime/attribute_read.h"

#include "runtime/code_free_lookup.h"
#include "runtime/compat.h"
#include "runtime/owned_ref.h"
#include "runtime/runtime_state.h"

namespace velmo {

namespace {

// The module's names: made once, read only.
const AttributeReadNames &names() { return runtime_state().attribute_names; }

struct NameText {
    PyObject *AttributeReadNames::*field;
    const char *text;
};

constexpr NameText name_texts[] = {
    {&AttributeReadNames::getattribute, "__getattribute__"},
    {&AttributeReadNames::getattr, "__getattr__"},
    {&AttributeReadNames::name, "name"},
    {&AttributeReadNames::obj, "obj"},
};

// What the interpreter's hook does with a __getattribute__ or __getattr__ it
// found: bind it to the object as a descriptor would, then call it with the
// name.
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

// What PyObject_GetAttr adds to an AttributeError that leaves it, where the
// interpreter does: the name and the object, unless the error has either.
// A failure to add them goes out in place of the error, as there.
VELMO_COLD void add_attribute_error_context(PyObject *object, PyObject *name)
{
    if (!compat::lookup_errors_carry_names || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef held_type = OwnedRef::steal(type);
    OwnedRef held_value = OwnedRef::steal(value);
    OwnedRef held_traceback = OwnedRef::steal(traceback);
    if (value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_AttributeError) &&
        compat::attribute_error_context_unset(value) &&
        (PyObject_SetAttr(value, names().name, name) < 0 ||
         PyObject_SetAttr(value, names().obj, object) < 0)) {
        return;
    }
    PyErr_Restore(held_type.release(), held_value.release(), held_traceback.release());
}

// Whether reads from a class of this metaclass are the type's own lookup,
// possibly followed by __getattr__.
bool reads_through_type_lookup(PyTypeObject *metatype)
{
    return compat::type_lookup(metatype, names().getattribute) == names().type_getattribute;
}

}  // namespace

int attribute_read_ready(AttributeReadNames &names)
{
    if (names.type_getattribute != nullptr) {
        return 0;
    }
    for (const NameText &entry : name_texts) {
        PyObject *&slot = names.*(entry.field);
        if (slot == nullptr) {
            slot = PyUnicode_InternFromString(entry.text);
            if (slot == nullptr) {
                return -1;
            }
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
    getattrofunc type_getattro = PyType_Type.tp_getattro;
    if (Py_TYPE(object)->tp_getattro == type_getattro || !PyType_Check(object)) {
        return PyObject_GetAttr(object, name);
    }
    // Held: a lookup can run a class-dict key's __eq__, which may give the
    // class another metaclass and free this one.
    OwnedRef metatype = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(object)));
    auto *meta = reinterpret_cast<PyTypeObject *>(metatype.get());
    // As the interpreter's hook does: __getattr__ is looked up first, then
    // __getattribute__, and both are held across the read, which may run a
    // metaclass descriptor's code.
    OwnedRef hook = OwnedRef::borrow(compat::type_lookup(meta, names().getattr));
    if (!hook) {
        return PyObject_GetAttr(object, name);
    }
    OwnedRef getattribute = OwnedRef::borrow(compat::type_lookup(meta, names().getattribute));
    PyObject *value = nullptr;
    if (getattribute.get() == names().type_getattribute) {
        value = type_getattro(object, name);
    }
    else if (compat::is_slot_wrapper_of(getattribute.get(),
                                        reinterpret_cast<void *>(meta->tp_getattro))) {
        // The metaclass's own C slot, which the interpreter calls with no hook.
        return PyObject_GetAttr(object, name);
    }
    else if (getattribute.get() == nullptr ||
             compat::is_slot_wrapper_of(getattribute.get(),
                                        reinterpret_cast<void *>(PyObject_GenericGetAttr))) {
        // What the hook does when that lookup finds nothing (it sets aside a
        // key's error as "nothing") or object's own: a generic read, not a
        // second lookup.
        value = PyObject_GenericGetAttr(object, name);
    }
    else {
        value = call_getattr_hook(object, getattribute.get(), name);
    }
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    // The type's lookup found nothing: the one error that means absence.
    PyErr_Clear();
    value = call_getattr_hook(object, hook.get(), name);
    if (value == nullptr) {
        add_attribute_error_context(object, name);
    }
    return value;
}

namespace {

// --- the state a read depends on --------------------------------------------

// A read from the class `object`: its own state (only its first dict's when
// that dict gave the answer), then its metaclass's.  1 taken, 0 nothing to
// keep.  Runs no code.
int take_class_state(PyObject *object, ReadState &state, bool found_first = false)
{
    state = ReadState{};
    auto *owner = reinterpret_cast<PyTypeObject *>(object);
    int taken = found_first ? class_state_take_first(owner, state.owner)
                            : class_state_take(owner, state.owner);
    return taken <= 0 ? taken : class_state_take(Py_TYPE(object), state.type);
}

// A read from the module `object`: its dictionary, then its type.  0 for a
// module with no dictionary, whose reads have nothing to keep.
int take_module_state(PyObject *object, const ChangeWatch &watch, ReadState &state)
{
    state = ReadState{};
    PyObject *dict = compat::module_dict(object);
    if (dict == nullptr) {
        return 0;
    }
    int taken = dict_state_take(dict, watch, state.owner_dict);
    return taken <= 0 ? taken : class_state_take(Py_TYPE(object), state.type);
}

bool same_read_state(const ReadState &a, const ReadState &b)
{
    return same_class_state(a.owner, b.owner) && same_dict_state(a.owner_dict, b.owner_dict) &&
           same_class_state(a.type, b.type);
}

// --- what a site holds ---------------------------------------------------------

// What a site held, taken out of it and released when this goes: a release
// can run code that reads the site again.  Counted as a release first, so
// that what borrowed from the site knows before that code runs.
class HeldReferences {
public:
    explicit HeldReferences(AttributeSite &site)
        : value_(OwnedRef::steal(site.value)), owner_(OwnedRef::steal(site.owner)),
          owner_type_(OwnedRef::steal(site.owner_type)), member_(site.member)
    {
        if (value_ || owner_ || owner_type_ || member_.descriptor != nullptr) {
            ++runtime_state().site_releases;
        }
        site.value = nullptr;
        site.owner = nullptr;
        site.owner_type = nullptr;
        site.member = MemberDescriptorState{};
    }

    ~HeldReferences() { member_descriptor_drop(member_); }

    HeldReferences(const HeldReferences &) = delete;
    HeldReferences &operator=(const HeldReferences &) = delete;

private:
    OwnedRef value_;
    OwnedRef owner_;
    OwnedRef owner_type_;
    MemberDescriptorState member_;
};

// A member state being kept, released unless a site takes it over.
class MemberInHand {
public:
    MemberInHand() = default;
    MemberInHand(const MemberInHand &) = delete;
    MemberInHand &operator=(const MemberInHand &) = delete;
    ~MemberInHand() { member_descriptor_drop(state_); }

    MemberDescriptorState &state() { return state_; }

    // The state with its references, leaving this empty.
    MemberDescriptorState hand_over()
    {
        MemberDescriptorState taken = state_;
        state_ = MemberDescriptorState{};
        return taken;
    }

private:
    MemberDescriptorState state_;
};

// Keeps a read in `site`, with a reference of its own to the value and the
// member state's references taken over from `member`; what the site held
// before goes after.
void store_site(AttributeSite &site, AttributeSite::Kind kind, const ReadState &state,
                MemberInHand &member, PyObject *owner, PyObject *value)
{
    HeldReferences previous(site);
    Py_INCREF(value);
    site.value = value;
    Py_INCREF(owner);
    site.owner = owner;
    Py_INCREF(Py_TYPE(owner));
    site.owner_type = reinterpret_cast<PyObject *>(Py_TYPE(owner));
    site.state = state;
    site.member = member.hand_over();
    site.kind = kind;
}

void empty_site(AttributeSite &site)
{
    site.kind = AttributeSite::Kind::empty;
    HeldReferences previous(site);
}

// --- keeping a read ------------------------------------------------------------
//
// The checks that make a read plain are lookups made again after the
// interpreter's read, and a lookup can run a dict key's __eq__: a read that
// ran one more often than the interpreter's would is no longer its read.  So
// they are made only where every dictionary they may search holds exact
// texts alone (code_free_lookup.h), and where one does not, the read is not
// kept and every later one is the interpreter's own.  Other steps can still
// run code (a member descriptor's, below), so the state is taken before and
// after them: a read is kept only when nothing it depends on changed in
// between, which also leaves every check still true.  Such a lookup that
// fails fails the read: only "not found" is an answer.
//
// Each returns 1 when it kept the read, 0 when not, -1 with an error set.

// Keeps `value` when a read of `name` from the class `owner` gave it with no
// code run, or with only a member descriptor's known __get__: the metaclass
// reads through the type's lookup and has no attribute of that name, and the
// class's own is plain, or that descriptor.
int remember_class_attribute(PyObject *owner, PyObject *name, PyObject *value, AttributeSite &site,
                             const ChangeWatch &watch)
{
    ReadState before;
    ReadState before_first;
    int taken = take_class_state(owner, before);
    if (taken > 0) {
        taken = take_class_state(owner, before_first, true);
    }
    if (taken <= 0) {
        return taken;
    }
    // Held, and compared after: a member descriptor's code may swap the metaclass.
    OwnedRef metatype = OwnedRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(owner)));
    auto *meta = reinterpret_cast<PyTypeObject *>(metatype.get());
    auto *cls = reinterpret_cast<PyTypeObject *>(owner);
    if (!type_lookups_run_no_code(meta)) {
        return 0;
    }
    // With type's own slot the metaclass reads through the type's lookup, and
    // the interpreter looks up no __getattribute__ for it: nor does this.
    bool plain_reads =
        meta->tp_getattro == PyType_Type.tp_getattro || reads_through_type_lookup(meta);
    if (!plain_reads || compat::type_lookup(meta, name) != nullptr) {
        return 0;
    }
    PyObject *entry = nullptr;
    bool in_own_dict = false;
    int looked_up = type_lookup_running_no_code(cls, name, entry, in_own_dict);
    if (looked_up <= 0 || entry == nullptr) {
        return looked_up;
    }
    OwnedRef found = OwnedRef::borrow(entry);
    auto kind = AttributeSite::Kind::empty;
    MemberInHand member;
    if (found.get() == value && Py_TYPE(value)->tp_descr_get == nullptr) {
        kind = AttributeSite::Kind::class_attribute;
    }
    else if (Py_TYPE(found.get())->tp_descr_get != nullptr) {
        int kept = member_descriptor_keep(owner, found.get(), value, watch, member.state());
        if (kept <= 0) {
            return kept;
        }
        kind = AttributeSite::Kind::member_descriptor;
    }
    else {
        return 0;
    }
    // A plain attribute of the class's own dict may depend on that dict alone.
    bool found_first = kind == AttributeSite::Kind::class_attribute && in_own_dict;
    ReadState after;
    if (Py_TYPE(owner) != meta) {
        return 0;
    }
    taken = take_class_state(owner, after, found_first);
    if (taken <= 0) {
        return taken;
    }
    if (!same_read_state(found_first ? before_first : before, after) ||
        (kind == AttributeSite::Kind::class_attribute && Py_TYPE(value)->tp_descr_get != nullptr)) {
        return 0;
    }
    store_site(site, kind, after, member, owner, value);
    return 1;
}

// The same for a plain module: the module type has nothing of that name, so
// the read is the module dictionary's entry.
int remember_module_attribute(PyObject *owner, PyObject *name, PyObject *value, AttributeSite &site,
                              const ChangeWatch &watch)
{
    ReadState before;
    int taken = take_module_state(owner, watch, before);
    if (taken <= 0) {
        return taken;
    }
    OwnedRef dict = OwnedRef::borrow(compat::module_dict(owner));
    if (!keys_are_exact_texts(dict.get()) || !type_lookups_run_no_code(Py_TYPE(owner))) {
        return 0;
    }
    PyObject *found = PyDict_GetItemWithError(dict.get(), name);
    if (found == nullptr && PyErr_Occurred()) {
        return -1;
    }
    if (found != value || compat::type_lookup(Py_TYPE(owner), name) != nullptr) {
        return 0;
    }
    ReadState after;
    taken = take_module_state(owner, watch, after);
    if (taken <= 0) {
        return taken;
    }
    if (!same_read_state(before, after)) {
        return 0;
    }
    MemberInHand no_member;
    store_site(site, AttributeSite::Kind::module_attribute, after, no_member, owner, value);
    return 1;
}

}  // namespace

PyObject *read_attribute_afresh(PyObject *object, PyObject *name, AttributeSite &site,
                                const ChangeWatch &watch)
{
    // What the site holds stays alive until it is replaced or emptied below.
    site.kind = AttributeSite::Kind::empty;
    OwnedRef value = OwnedRef::steal(read_attribute(object, name));
    int kept = 0;
    if (!value) {
        kept = -1;
    }
    else if (PyType_Check(object)) {
        kept = remember_class_attribute(object, name, value.get(), site, watch);
    }
    else if (PyModule_CheckExact(object)) {
        kept = remember_module_attribute(object, name, value.get(), site, watch);
    }
    if (kept <= 0) {
        empty_site(site);
    }
    return kept < 0 ? nullptr : value.release();
}

}  // namespace velmo
