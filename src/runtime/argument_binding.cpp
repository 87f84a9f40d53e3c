// Argument binding, with the failure messages callers see.
#include "runtime/argument_binding.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"
#include "runtime/runtime_state.h"

#include <cstring>

namespace velmo {

namespace {

// Same characters; both must be exact texts.  No allocation, no user code.
bool exact_texts_equal(PyObject *a, PyObject *b)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// 1 if `name` equals `parameter`, 0 if not, -1 with an error set.
int keyword_matches(PyObject *parameter, PyObject *name, CallValueHold &hold)
{
    if (PyUnicode_CheckExact(name)) {
        // Legacy (not yet canonical) texts from old C callers are made ready first.
        if (compat::text_ready(name) < 0) {
            return -1;
        }
        return exact_texts_equal(parameter, name);
    }
    if (hold.take() < 0) {
        return -1;
    }
    PyObject *result = PyObject_RichCompare(parameter, name, Py_EQ);
    if (result == nullptr) {
        return -1;
    }
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// --- the failure messages (cold) ----------------------------------------------

CountErrorTexts &count_error_texts() { return runtime_state().count_error_texts; }

CountErrorText *find_count_error_text(const char *function_name, Py_ssize_t given)
{
    for (CountErrorText &slot : count_error_texts().slots) {
        if (slot.text != nullptr && slot.function_name == function_name && slot.given == given) {
            return &slot;
        }
    }
    return nullptr;
}

VELMO_COLD void raise_count_error(const char *function_name, Py_ssize_t count, Py_ssize_t given)
{
    if (const CountErrorText *kept = find_count_error_text(function_name, given)) {
        PyErr_SetObject(PyExc_TypeError, kept->text);
        return;
    }
    OwnedRef text = OwnedRef::steal(
        PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                             function_name, "exactly", count, count == 1 ? "" : "s", given));
    if (!text) {
        return;
    }
    // The allocation may have run a finalizer that failed the same way.
    if (find_count_error_text(function_name, given) == nullptr) {
        for (CountErrorText &slot : count_error_texts().slots) {
            if (slot.text == nullptr) {
                slot = CountErrorText{function_name, given, OwnedRef::borrow(text.get()).release()};
                break;
            }
        }
    }
    PyErr_SetObject(PyExc_TypeError, text.get());
}

VELMO_COLD void raise_keyword_error(const char *format, const char *function_name, PyObject *name)
{
    PyErr_Format(PyExc_TypeError, format, function_name, name);
}

// Two keyword names for one parameter (equal texts that a dict kept apart,
// or a names tuple that repeats one): Python's own text, naming the later
// name by its str().
VELMO_COLD void raise_repeated_keyword_error(const char *function_name, PyObject *name)
{
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", function_name,
                 name);
}

bool is_taken(const TakenKeywords &taken, Py_ssize_t place)
{
    for (Py_ssize_t t = 0; t < taken.count; ++t) {
        if (taken.places[t] == place) {
            return true;
        }
    }
    return false;
}

// The equality scan, when no name is the parameter itself (names made at run
// time, text subclasses, other objects): rare, so out of the identity scan's way.
VELMO_COLD PyObject *find_equal_keyword_value(PyObject *kwnames, PyObject *const *kwvalues,
                                              PyObject *name, TakenKeywords &taken,
                                              CallValueHold &hold)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (is_taken(taken, i)) {
            continue;
        }
        int match = keyword_matches(name, PyTuple_GET_ITEM(kwnames, i), hold);
        if (match < 0) {
            return nullptr;
        }
        if (match) {
            taken.places[taken.count++] = i;
            return kwvalues[i];
        }
    }
    return nullptr;
}

enum class Spelled {
    found,   // `found` is its index
    absent,  // `found` is -1
    failed,  // a comparison raised: an error is set
};

// The text parameter among parameters[from .. to) that `name` (a text) spells.
Spelled find_spelled_parameter(const ParameterList &parameters, Py_ssize_t from, Py_ssize_t to,
                               PyObject *name, Py_ssize_t &found)
{
    found = -1;
    if (from < to && compat::text_ready(name) < 0) {
        return Spelled::failed;
    }
    for (Py_ssize_t j = from; j < to; ++j) {
        PyObject *parameter = parameters.names[j];
        if (PyUnicode_GET_LENGTH(parameter) != PyUnicode_GET_LENGTH(name)) {
            continue;
        }
        int order = PyUnicode_Compare(name, parameter);
        if (order == -1 && PyErr_Occurred()) {
            return Spelled::failed;
        }
        if (order == 0) {
            found = j;
            return Spelled::found;
        }
    }
    return Spelled::absent;
}

Py_ssize_t find_identical_parameter(const ParameterList &parameters, Py_ssize_t from, Py_ssize_t to,
                                    PyObject *name)
{
    for (Py_ssize_t j = from; j < to; ++j) {
        if (parameters.names[j] == name) {
            return j;
        }
    }
    return -1;
}

}  // namespace

int CallValueHold::take()
{
    if (taken_) {
        return 0;
    }
    Py_ssize_t count = nargs_ + (kwnames_ != nullptr ? PyTuple_GET_SIZE(kwnames_) : 0);
    auto *held =
        static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * static_cast<size_t>(count)));
    if (held == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        held[i] = args_[i];
        Py_INCREF(held[i]);
    }
    Py_XINCREF(kwnames_);
    held_ = held;
    count_ = count;
    taken_ = true;
    return 0;
}

void CallValueHold::release()
{
    if (!taken_) {
        return;
    }
    // Taken out first: a finalizer run by a release may call again.
    PyObject **held = held_;
    Py_ssize_t count = count_;
    PyObject *kwnames = kwnames_;
    held_ = nullptr;
    count_ = 0;
    kwnames_ = nullptr;
    taken_ = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_DECREF(held[i]);
    }
    PyMem_Free(held);
    Py_XDECREF(kwnames);
}

PyObject *find_keyword_value(PyObject *kwnames, PyObject *const *kwvalues, PyObject *name,
                             TakenKeywords &taken, CallValueHold &hold)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    // A name found by identity is this parameter's own exact text, which no
    // other parameter is identical or equal to (they are distinct exact
    // texts): it need not be marked taken, and no taken name is found here.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == name) {
            return kwvalues[i];
        }
    }
    return find_equal_keyword_value(kwnames, kwvalues, name, taken, hold);
}

int sweep_keywords(PyObject *kwnames, PyObject *const *kwvalues, const ParameterList &parameters,
                   PyObject **slots, Py_ssize_t nargs, const char *function_name)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    // Which parameters a name of this walk has bound: a second name for one
    // of them is an error, never a silent rebinding.
    bool bound[max_parameters] = {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        Py_ssize_t j = find_identical_parameter(parameters, nargs, parameters.count, name);
        if (j < 0) {
            if (!PyUnicode_Check(name)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
                return -1;
            }
            if (find_spelled_parameter(parameters, nargs, parameters.count, name, j) ==
                Spelled::failed) {
                return -1;
            }
        }
        if (j >= 0) {
            if (bound[j]) {
                raise_repeated_keyword_error(function_name, name);
                return -1;
            }
            bound[j] = true;
            slots[j] = kwvalues[i];
            continue;
        }
        j = find_identical_parameter(parameters, 0, nargs, name);
        if (j < 0) {
            if (find_spelled_parameter(parameters, 0, nargs, name, j) == Spelled::failed) {
                return -1;
            }
        }
        raise_keyword_error(j >= 0 ? "%s() got multiple values for keyword argument '%U'"
                                   : "%s() got an unexpected keyword argument '%U'",
                            function_name, name);
        return -1;
    }
    return 0;
}

int bind_arguments(const ParameterList &parameters, const char *function_name,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots,
                   CallValueHold &hold)
{
    const Py_ssize_t k = parameters.count;
    if (nargs > k) {
        raise_count_error(function_name, k, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs < k) {
            raise_count_error(function_name, k, nargs);
            return -1;
        }
        return 0;
    }
    PyObject *const *kwvalues = args + nargs;
    Py_ssize_t remaining = PyTuple_GET_SIZE(kwnames);
    TakenKeywords taken;
    for (Py_ssize_t i = nargs; i < k; ++i) {
        PyObject *value = find_keyword_value(kwnames, kwvalues, parameters.names[i], taken, hold);
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                raise_count_error(function_name, k, i);
            }
            return -1;
        }
        slots[i] = value;
        remaining -= 1;
    }
    if (remaining > 0) {
        return sweep_keywords(kwnames, kwvalues, parameters, slots, nargs, function_name);
    }
    return 0;
}

}  // namespace velmo
