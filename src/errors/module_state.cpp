// The process-wide values and the table of fixed texts.
#include "errors/module_state.h"

namespace velmo::errors {

ModuleState state;

namespace {

#ifndef VELMO_SUPPORT_EMAIL
#error "VELMO_SUPPORT_EMAIL must be set by the build"
#endif

struct FixedText {
    Text id;
    const char *utf8;
    bool interned;
};

// In Text order; the id column lets the load check that the two agree.
constexpr FixedText fixed_texts[] = {
    {Text::ImportRelativeName, "", true},
    {Text::EmptyMessages, "", false},
    {Text::Space, " ", false},
    {Text::Error, "error", true},
    {Text::ServerError,
     "an unkown error occured in our servers. If this keeps happening, please contact us at "
     VELMO_SUPPORT_EMAIL,
     false},
    {Text::SourcePath, source_path, false},
    {Text::ModuleName, module_full_name, true},
    {Text::Exceptions, "exceptions", true},
    {Text::Http, "http", true},
    {Text::HTTPStatus, "HTTPStatus", true},
    {Text::GetErrorMessages, "__get_error_messages", true},
    {Text::RaiseRequestErrors, "__raise_request_errors_if_present", true},
    {Text::ResponseData, "response_data", true},
    {Text::StatusCode, "status_code", true},
    {Text::ErrorMessages, "error_messages", true},
    {Text::ErrorKey, "error_key", true},
    {Text::ErrorMessage, "error_message", true},
    {Text::BadRequestMember, "BAD_REQUEST", true},
    {Text::UnauthorizedMember, "UNAUTHORIZED", true},
    {Text::ForbiddenMember, "FORBIDDEN", true},
    {Text::NotFoundMember, "NOT_FOUND", true},
    {Text::OkMember, "OK", true},
    {Text::BadRequestClass, "BadRequest", true},
    {Text::UnauthorizedClass, "Unauthorized", true},
    {Text::ForbiddenClass, "Forbidden", true},
    {Text::NotFoundClass, "NotFound", true},
    {Text::UnknownServerErrorClass, "UnkownServerError", true},
    {Text::Keys, "keys", true},
    {Text::ClassGetitem, "__class_getitem__", true},
    {Text::Test, "__test__", true},
};

static_assert(sizeof(fixed_texts) / sizeof(fixed_texts[0]) == text_count,
              "one fixed text per Text id");

constexpr bool texts_in_id_order()
{
    for (int i = 0; i < text_count; ++i) {
        if (static_cast<int>(fixed_texts[i].id) != i) {
            return false;
        }
    }
    return true;
}

static_assert(texts_in_id_order(), "fixed_texts must list the Text ids in order");

PyObject *make_text(const FixedText &fixed)
{
    if (fixed.interned) {
        return PyUnicode_InternFromString(fixed.utf8);
    }
    return PyUnicode_FromStringAndSize(fixed.utf8,
                                       static_cast<Py_ssize_t>(__builtin_strlen(fixed.utf8)));
}

}  // namespace

int make_fixed_texts()
{
    for (int i = 0; i < text_count; ++i) {
        if (state.texts[i] != nullptr) {
            continue;  // made by an earlier load, which then failed later on
        }
        PyObject *made = make_text(fixed_texts[i]);
        if (made == nullptr) {
            return -1;
        }
        Py_hash_t hash = PyObject_Hash(made);
        if (hash == -1) {
            Py_DECREF(made);
            return -1;
        }
        state.texts[i] = made;
        state.hashes[i] = hash;
    }
    return 0;
}

}  // namespace velmo::errors
