// The guard checks of repr reuse (values/repr_certify.h): each reads
// interpreter state without running Python code.

#include <cstring>

#include "values/repr_certify.h"
#include "values/repr_reads.h"

namespace vemo::values {

using namespace reads;

namespace {

// Decides one guard by its kind. The kinds cover raw memory words, type identity, equality with a
// copy held in owned, identity of tuple, list, set or dict items, a weakref's referent, and dict
// or attribute lookups compared with expected. Any error is cleared and counts as the guard
// failing, and an unknown kind fails too.
bool guard_holds(const Guard& g) {
    switch (g.kind) {
    case 0:
        // Here object is read as plain memory: the pointer-sized word at that address must still
        // equal word.
        return *reinterpret_cast<const std::uintptr_t*>(g.object) == g.word;
    case 1:
        // Only the low 32 bits of word take part.
        return *reinterpret_cast<const std::uint32_t*>(g.object) == static_cast<std::uint32_t>(g.word);
    case 2:
        return reinterpret_cast<std::uintptr_t>(Py_TYPE(g.object)) == g.word;
    case 3:
        // Lengths are compared first, so a length change fails before the full comparison.
        return PyUnicode_GET_LENGTH(g.object) == PyUnicode_GET_LENGTH(g.owned.get()) &&
               PyUnicode_Compare(g.object, g.owned.get()) == 0;
    case 4: {
        // A result of -1 signals an error; it is cleared and, like 0, means the guard fails.
        int equal = PyObject_RichCompareBool(g.object, g.owned.get(), Py_EQ);
        if (equal < 0) {
            PyErr_Clear();
        }
        return equal == 1;
    }
    case 5:
        // Bit patterns, not double values, are compared: a recorded NaN matches the same NaN, and
        // 0.0 does not match -0.0.
        return float_bits(PyFloat_AS_DOUBLE(g.object)) == g.word;
    case 6: {
        Py_complex value = reinterpret_cast<PyComplexObject*>(g.object)->cval;
        // The real part's bits sit in word and the imaginary part's bits in word2.
        return float_bits(value.real) == g.word && float_bits(value.imag) == g.word2;
    }
    case 7:
        return PyBytes_GET_SIZE(g.object) == PyBytes_GET_SIZE(g.owned.get()) &&
               std::memcmp(PyBytes_AS_STRING(g.object), PyBytes_AS_STRING(g.owned.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(g.object))) == 0;
    case 8: {
        // Items are matched by identity against the recorded pointers, so an equal but different
        // item fails the guard.
        if (PyTuple_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        for (std::size_t i = 0; i < g.items.size(); ++i) {
            if (PyTuple_GET_ITEM(g.object, static_cast<Py_ssize_t>(i)) != g.items[i]) {
                return false;
            }
        }
        return true;
    }
    case 9: {
        PyObject* target = nullptr;
        // owned is a weak reference here. The guard holds only while its referent is alive and is
        // object itself; the new reference the call returns is dropped at once, since only
        // identity is compared.
        int alive = PyWeakref_GetRef(g.owned.get(), &target);
        if (alive < 0) {
            PyErr_Clear();
        }
        Py_XDECREF(target);
        return alive == 1 && target == g.object;
    }
    case 10: {
        auto* list = reinterpret_cast<PyListObject*>(g.object);
        // Besides size and item identity, word keeps the address of the item array, so a list
        // whose storage moved fails even with the same items.
        if (PyList_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size()) ||
            reinterpret_cast<std::uintptr_t>(list->ob_item) != g.word) {
            return false;
        }
        for (std::size_t i = 0; i < g.items.size(); ++i) {
            if (list->ob_item[i] != g.items[i]) {
                return false;
            }
        }
        return true;
    }
    case 11: {
        // An empty set holds without iterating. Otherwise members must come out in the recorded
        // order, so the same members in another table order fail.
        if (PySet_GET_SIZE(g.object) != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        if (g.items.empty()) {
            return true;
        }
        // Iterating an exact set runs no Python code.
        PyRef iterator = PyRef::steal(PyObject_GetIter(g.object));
        if (!iterator) {
            PyErr_Clear();
            return false;
        }
        std::size_t i = 0;
        while (PyObject* key = PyIter_Next(iterator.get())) {
            // The bound check keeps a set that yields more members than recorded from reading past
            // items.
            bool same = i < g.items.size() && g.items[i] == key;
            Py_DECREF(key);
            if (!same) {
                return false;
            }
            ++i;
        }
        // PyIter_Next returns null both at the end and on error; the pending error tells them
        // apart.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return i == g.items.size();
    }
    case 12: {
        std::uint64_t version = compat::dict_version(g.object);
        // A version of 0 means none is known, which forces the full comparison below.
        if (version != 0 && version == g.word2) {
            return true;  // unchanged since it was recorded
        }
        // items holds keys and values in pairs, so a dict of three entries needs six items.
        if (PyDict_GET_SIZE(g.object) * 2 != static_cast<Py_ssize_t>(g.items.size())) {
            return false;
        }
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        std::size_t i = 0;
        while (PyDict_Next(g.object, &pos, &key, &value)) {
            if (i + 1 >= g.items.size() || g.items[i] != key || g.items[i + 1] != value) {
                return false;
            }
            i += 2;
        }
        return i == g.items.size();
    }
    case 13: {
        std::uint64_t version = compat::dict_version(g.object);
        if (version != 0 && version == g.word2) {
            return true;
        }
        // With only str keys, the lookup below compares str objects only.
        if (!str_keys_only(g.object)) {
            return false;
        }
        PyObject* found = PyDict_GetItemWithError(g.object, g.owned.get());
        if (found == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // The result is borrowed; an absent key holds only when expected is null too.
        return found == g.expected;
    }
    case 14: {
        bool ok = false;
        // Fails when the instance dict cannot be read, is not an exact dict or has a non-str key.
        if (!instance_dict_ok(g.object, ok) || !ok) {
            return false;
        }
        PyObject* found = PyObject_GenericGetAttr(g.object, g.owned.get());
        if (found == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(found);  // still held by the object or its class
        // The comparison is by identity after the release; a missing attribute fails the guard.
        return found == g.expected;
    }
    default:
        return false;
    }
}

}  // namespace

// Stops at the first failing guard; an empty list holds.
bool all_hold(const Guards& guards) {
    for (const Guard& g : guards) {
        if (!guard_holds(g)) {
            return false;
        }
    }
    return true;
}

// Estimates a guard's memory in words: 4 for each guard, plus half the owned str's length, an
// eighth of the owned bytes' size, one per recorded item, or a flat 37 for an equality guard. A
// str guard over 10 characters costs 4 + 5 = 9.
std::uint64_t guard_words(const Guard& g) noexcept {
    std::uint64_t words = 4;
    switch (g.kind) {
    case 3: words += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(g.owned.get())) / 2; break;
    case 4: words += 37; break;
    case 7: words += static_cast<std::uint64_t>(PyBytes_GET_SIZE(g.owned.get())) / 8; break;
    case 8:
    case 10:
    case 11:
    case 12: words += g.items.size(); break;
    default: break;
    }
    return words;
}


}  // namespace vemo::values
