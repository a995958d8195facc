// The recorder of repr reuse (values/repr_certify.h): follows a verdict on
// a live object and records the guards of every piece of state its repr
// reads.

#include <algorithm>

#include "values/repr_certify.h"
#include "values/repr_reads.h"

namespace vemo::values {

using namespace reads;

// Empties every per-recording set, counter and list so the storage reused from the thread's cache
// starts clean. It must run before each recording: otherwise identified_, typed_, typeguarded_ and
// memo_ would skip objects seen in an earlier recording and leave their guards out of this one.
void Rec::reset() {
    guards_.clear();
    depth_ = 0;
    max_depth_ = 0;
    identified_.clear();
    typed_.clear();
    typeguarded_.clear();
    memo_.clear();
    pending_.clear();
    guarded_.clear();
    reason_ = nullptr;
    snapshot_dicts_ = 0;
    getter_depth_ = 0;
    local_max_ = 0;
}

// Appends a default guard and fills in only kind and object; callers set word, word2, items, owned
// or expected through the returned reference. That reference lasts only until the next add, since
// emplace_back may reallocate guards_. The const_cast lets field addresses (such as
// &type->tp_version_tag) be stored as well as objects.
Guard& Rec::add(std::uint8_t kind, const void* object) {
    guards_.emplace_back();
    Guard& g = guards_.back();
    g.kind = kind;
    g.object = const_cast<PyObject*>(static_cast<const PyObject*>(object));
    return g;
}

// identify and repr_dep check MAX_GUARDS only before adding, so a walk that succeeded can still
// end past the bound; that case becomes a failure here. Pending means some code object's audit is
// due, and its weak reference is left in pending_ for the caller.
RecordResult Rec::record(PyObject* value) {
    Step step = repr_dep(value);
    if (step == Step::Ok && guards_.size() > MAX_GUARDS) {
        step = fail("graph too large");
    }
    switch (step) {
    case Step::Ok: return RecordResult::Recorded;
    case Step::Pending: return RecordResult::Pending;
    default: return RecordResult::Failed;
    }
}

// Guards an object's identity and value, at most once per recording: immortal objects and objects
// already in identified_ return at once. For str, int and bytes a private copy is kept in owned.
// For float and complex the doubles are kept through float_bits in word and word2. For a tuple the
// item addresses are kept; the items themselves are walked by repr_dep, not here.
Rec::Step Rec::identify(PyObject* object) {
    if (compat::is_immortal(object) || identified_.count(object) != 0) {
        return Step::Ok;
    }
    // Checked before the insert below, so an object refused here is not marked as identified.
    if (guards_.size() >= MAX_GUARDS) {
        return fail("graph too large");
    }
    identified_.insert(object);
    PyTypeObject* type = Py_TYPE(object);
    // typed_ is shared with type_of, so an object reached by both still gets a single type guard.
    if (typed_.insert(object).second) {
        add(2, object).word = reinterpret_cast<std::uintptr_t>(type);
    }
    // The comparisons are exact: a subclass of str, int and so on gets only the type guard above.
    if (type == &PyUnicode_Type) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(object);
        PyRef copy = PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_KIND(object), PyUnicode_DATA(object), n));
        if (!copy) {
            PyErr_Clear();
            return fail("could not copy a str");
        }
        add(3, object).owned = std::move(copy);
    } else if (type == &PyLong_Type) {
        // An int that huge_int rejects fails before any copy is made.
        if (huge_int(object)) {
            return fail("huge int");
        }
        PyRef copy = PyRef::steal(compat::int_copy(object));
        if (!copy) {
            PyErr_Clear();
            return fail("could not copy an int");
        }
        add(4, object).owned = std::move(copy);
    } else if (type == &PyFloat_Type) {
        add(5, object).word = float_bits(PyFloat_AS_DOUBLE(object));
    } else if (type == &PyComplex_Type) {
        Py_complex value = reinterpret_cast<PyComplexObject*>(object)->cval;
        Guard& g = add(6, object);
        g.word = float_bits(value.real);
        g.word2 = float_bits(value.imag);
    } else if (type == &PyBytes_Type) {
        PyRef copy = PyRef::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
        if (!copy) {
            PyErr_Clear();
            return fail("out of memory interning a name");
        }
        add(7, object).owned = std::move(copy);
    } else if (type == &PyTuple_Type) {
        // Only the item pointers are stored; reserve sizes the vector once for all n items.
        Guard& g = add(8, object);
        Py_ssize_t n = PyTuple_GET_SIZE(object);
        g.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            g.items.push_back(PyTuple_GET_ITEM(object, i));
        }
    }
    return Step::Ok;
}

// Adds a guard holding the address of the object's type, once per object and never for immortal
// objects. It always returns Ok, so callers may ignore its result.
Rec::Step Rec::type_of(PyObject* object) {
    if (!compat::is_immortal(object) && typed_.insert(object).second) {
        add(2, object).word = reinterpret_cast<std::uintptr_t>(Py_TYPE(object));
    }
    return Step::Ok;
}

// Guards a type through its version tag: the guard stores the address of tp_version_tag and the
// tag's current value. First, every heap type in the MRO must have an exact dict with only str
// keys; static types in the MRO are skipped. typeguarded_ keeps this to one guard per type per
// recording.
Rec::Step Rec::type_guard(PyTypeObject* type) {
    if (typeguarded_.count(type) != 0) {
        return Step::Ok;
    }
    // A lookup gives the type a version tag when it has none yet.
    (void)compat::type_lookup(type, canon()->name_repr);
    // A tag of zero means the interpreter holds no valid version for the type, so there is nothing
    // to guard by.
    if (type->tp_version_tag == 0) {
        return fail("type has no version tag");
    }
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return fail("type has no version tag");
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        PyObject* dict = base->tp_dict;
        if (dict == nullptr || !PyDict_CheckExact(dict) || !str_keys_only(dict)) {
            return fail("class dict with non-str keys");
        }
    }
    typeguarded_.insert(type);
    // The guard is added only after every check has passed, so a failing type leaves no version
    // guard behind.
    add(1, &type->tp_version_tag).word = type->tp_version_tag;
    return Step::Ok;
}

// Guards the names of `type` that its repr (or `__name__`, `__qualname__`)
// reads: the qualified name, the name and, with `module`, `__module__`.
Rec::Step Rec::type_names(PyTypeObject* type, bool module) {
    // Only instances of exactly type are accepted, so a metaclass cannot supply names of its own.
    auto* as_object = reinterpret_cast<PyObject*>(type);
    if (Py_TYPE(as_object) != &PyType_Type) {
        return fail("metaclass");
    }
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        return Step::Ok;  // a static type's names never change
    }
    // The version guard is added before the name fields, so a failure here returns before any name
    // guard is added.
    if (Step s = type_guard(type); s != Step::Ok) {
        return s;
    }
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    // For each name field, the guard stores the field's address and the str pointer it holds, and
    // identify then guards that str's contents.
    for (PyObject** field : {&heap->ht_name, &heap->ht_qualname}) {
        if (*field == nullptr || !PyUnicode_CheckExact(*field)) {
            return fail("type name is not an exact str");
        }
        add(0, field).word = reinterpret_cast<std::uintptr_t>(*field);
        if (Step s = identify(*field); s != Step::Ok) {
            return s;
        }
    }
    // __module__ is read from the type's own dict only, not along the MRO, and must be an exact
    // str. Its value is identified; the dict entry itself gets no separate guard here.
    if (module) {
        PyObject* dict = type->tp_dict;
        // A null result means either a missing key or an error; PyErr_Clear handles both and
        // leaves the failure reason the same.
        PyObject* found = dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, canon()->name_module);
        if (found == nullptr) {
            PyErr_Clear();
            return fail("type dict");
        }
        if (!PyUnicode_CheckExact(found)) {
            return fail("type dict");
        }
        if (Step s = identify(found); s != Step::Ok) {
            return s;
        }
    }
    return Step::Ok;
}

// Stores the address of the list's item buffer in word and a copy of its item pointers in items.
// The contents at this moment are on record, but the items are not walked here.
Rec::Step Rec::list_guard(PyObject* list) {
    type_of(list);
    Guard& g = add(10, list);
    g.word = reinterpret_cast<std::uintptr_t>(reinterpret_cast<PyListObject*>(list)->ob_item);
    Py_ssize_t n = PyList_GET_SIZE(list);
    g.items.assign(reinterpret_cast<PyListObject*>(list)->ob_item, reinterpret_cast<PyListObject*>(list)->ob_item + n);
    return Step::Ok;
}

// word2 holds the dict's version, and items holds key, value pairs in iteration order: a dict of 3
// entries gives 6 pointers. snapshot_dicts_ counts these snapshots for the caller.
Rec::Step Rec::dict_version(PyObject* dict) {
    type_of(dict);
    Guard& g = add(12, dict);
    g.word2 = compat::dict_version(dict);
    g.items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)) * 2);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        g.items.push_back(key);
        g.items.push_back(value);
    }
    ++snapshot_dicts_;
    return Step::Ok;
}

// Walks what repr(object) reads. The order is: refuse an active recursion-guard set, identify
// exact scalars, reuse a memoised subtree, check the guard bound, and only then descend. Only
// successful walks are memoised. An object still being walked is not yet in memo_, so a cycle such
// as a list that holds itself keeps descending until depth passes MAX_DEPTH and fails as too deep.
Rec::Step Rec::repr_dep(PyObject* object) {
    // A set that an enclosing guarded repr recorded as empty must not itself be repr'd during the
    // recording.
    for (const auto& [guard_set, guarded_object] : guarded_) {
        if (guard_set == object) {
            return fail("recursion guard set repr'd");
        }
    }
    // Exact scalars are identified directly and add no depth.
    if (exact_scalar(object)) {
        if (Py_TYPE(object) == &PyLong_Type && huge_int(object)) {
            return fail("huge int");
        }
        return identify(object);
    }
    // A memoised object is not walked again. The level it would take, depth_ + 1, plus its stored
    // subtree depth is checked against MAX_DEPTH and merged into local_max_. Example: an object
    // stored with subtree 2, met again at depth_ 10, counts as reaching 13.
    if (auto found = memo_.find(object); found != memo_.end()) {
        if (depth_ + found->second + 1 <= MAX_DEPTH) {
            local_max_ = std::max(local_max_, depth_ + found->second + 1);
            return Step::Ok;
        }
        return fail("graph too deep");
    }
    if (guards_.size() >= MAX_GUARDS) {
        return fail("graph too large");
    }
    // Leave's destructor undoes the increment on every return path, including the fail just below.
    ++depth_;
    struct Leave {
        std::uint32_t& depth;
        ~Leave() { --depth; }
    } leave{depth_};
    if (depth_ > MAX_DEPTH) {
        return fail("graph too deep");
    }
    max_depth_ = std::max(max_depth_, depth_);
    // The enclosing walk's local_max_ is saved and restarted at this depth, so subtree measures
    // only this object's descendants; the two are merged by max afterwards.
    const std::uint32_t outer_max = local_max_;
    local_max_ = depth_;
    Step step = Step::Ok;
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyTuple_Type) {
        step = identify(object);
        for (Py_ssize_t i = 0; step == Step::Ok && i < PyTuple_GET_SIZE(object); ++i) {
            step = repr_dep(PyTuple_GET_ITEM(object, i));
        }
    } else if (type == &PyList_Type) {
        // The list guard is taken before the items are walked, so items is the snapshot of what
        // the walk then visits.
        step = list_guard(object);
        for (Py_ssize_t i = 0; step == Step::Ok && i < PyList_GET_SIZE(object); ++i) {
            step = repr_dep(PyList_GET_ITEM(object, i));
        }
    } else if (type == &PyDict_Type) {
        // The version and snapshot guard comes first; then each key and each value is walked in
        // order, stopping at the first result that is not Ok.
        step = dict_version(object);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (step == Step::Ok && PyDict_Next(object, &pos, &key, &value)) {
            step = repr_dep(key);
            if (step == Step::Ok) {
                step = repr_dep(value);
            }
        }
    } else {
        // Other objects get a type guard and a version guard, then are chosen by their tp_repr
        // slot. The type repr on a type walks that type's names and __module__. The default object
        // repr walks the names of the object's type. A Python __repr__ is followed through its
        // verdict. Any other slot fails.
        type_of(object);
        step = type_guard(type);
        if (step == Step::Ok) {
            reprfunc slot = type->tp_repr;
            const Canon* c = canon();
            if (slot == c->type_repr_slot && PyType_Check(object)) {
                step = type_names(reinterpret_cast<PyTypeObject*>(object), true);
            } else if (slot == c->object_repr_slot) {
                step = type_names(type, true);
            } else if (slot == c->python_repr_slot) {
                PyObject* function = compat::type_lookup(type, canon()->name_repr);
                step = function == nullptr ? fail("no __repr__") : repr_function(function, object);
            } else {
                step = fail("C repr");
            }
        }
    }
    // A leaf gives subtree 0. The value is taken before local_max_ is merged back, and a Pending
    // or failed object is not memoised, so it is walked again next time.
    const std::uint32_t subtree = local_max_ - depth_;
    local_max_ = std::max(outer_max, local_max_);
    if (step == Step::Ok) {
        memo_[object] = subtree;
    }
    return step;
}

// Finds the audit's verdict for a function's code. The function must be an exact Python function
// with the default vectorcall; guards on its vectorcall and func_code fields keep it from being
// swapped. The table is keyed by address, so an entry counts only while its weak reference still
// yields the same code object. An unknown code object is queued once in pending_, and every call
// for it returns Pending.
Rec::Step Rec::verdict(PyObject* function, std::shared_ptr<const Verdict>& out) {
    if (Py_TYPE(function) != &PyFunction_Type) {
        return fail("not a Python function");
    }
    if (Step s = identify(function); s != Step::Ok) {
        return s;
    }
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    if (f->vectorcall != canon()->function_vectorcall) {
        return fail("custom function vectorcall");
    }
    add(0, &f->vectorcall).word = reinterpret_cast<std::uintptr_t>(f->vectorcall);
    add(0, &f->func_code).word = reinterpret_cast<std::uintptr_t>(f->func_code);
    PyObject* code = f->func_code;
    if (auto found = verdicts().find(code); found != verdicts().end()) {
        PyObject* target = nullptr;
        int alive = PyWeakref_GetRef(found->second.weakref.get(), &target);
        if (alive < 0) {
            PyErr_Clear();
        }
        // The strong reference from PyWeakref_GetRef is dropped at once; only the address is
        // compared afterwards, while the function still holds its code.
        Py_XDECREF(target);
        if (alive == 1 && target == code) {
            // A slot with no verdict means audited and found uncertifiable.
            if (!found->second.verdict) {
                return fail("uncertified code");
            }
            Guard& g = add(9, code);
            g.owned = PyRef::borrow(found->second.weakref.get());
            out = found->second.verdict;
            return Step::Ok;
        }
    }
    // Dead weak references are passed over, and PyErr_Clear runs after each one for any error from
    // the lookup.
    for (const PyRef& queued : pending_) {
        PyObject* target = nullptr;
        if (PyWeakref_GetRef(queued.get(), &target) == 1) {
            Py_DECREF(target);
            if (target == code) {
                return Step::Pending;
            }
        }
        PyErr_Clear();
    }
    PyRef weakref = PyRef::steal(PyWeakref_NewRef(code, canon()->code_released));
    if (!weakref) {
        PyErr_Clear();
        return fail("code without weak references");
    }
    pending_.push_back(std::move(weakref));
    return Step::Pending;
}

// Follows a global lookup: the function's globals, then its builtins. A guard is added for each
// dict consulted, including a miss, which stores expected as null. Example: a name found only in
// builtins gives two guards, the first with a null expected value, so a later global of that name
// is on record.
Rec::Step Rec::global(PyObject* function, PyObject* name, PyObject*& value) {
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    for (PyObject* dict : {f->func_globals, f->func_builtins}) {
        if (dict == nullptr || !PyDict_CheckExact(dict) || !str_keys_only(dict)) {
            return fail("dict with non-str keys");
        }
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return fail("dict lookup failed");
        }
        Guard& g = add(13, dict);
        g.owned = PyRef::borrow(name);
        g.expected = found;
        g.word2 = compat::dict_version(dict);
        if (found != nullptr) {
            value = found;
            return Step::Ok;
        }
    }
    return fail("global not found");
}

// Follows a generic attribute lookup without calling it blindly. Only types using
// PyObject_GenericGetAttr qualify, and the type is version-guarded. A class-level descriptor picks
// the case: an object slot is read from the object's memory, object's __class__ yields the type, a
// property goes through property_get, any other descriptor fails, and a plain class attribute
// falls through to the lookup below.
Rec::Step Rec::attr(PyObject* object, PyObject* name, PyObject*& value) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return fail("custom attribute access");
    }
    type_of(object);
    if (Step s = type_guard(type); s != Step::Ok) {
        return s;
    }
    PyObject* descr = compat::type_lookup(type, name);
    if (descr != nullptr) {
        PyTypeObject* descr_type = Py_TYPE(descr);
        if (descr_type == &PyMemberDescr_Type) {
            PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
            // The slot must belong to this object's layout (a descriptor
            // copied from another class into this one is not).
            if (member->type != Py_T_OBJECT_EX || (member->flags & Py_RELATIVE_OFFSET) ||
                !PyObject_TypeCheck(object, PyDescr_TYPE(descr))) {
                return fail("unsupported member");
            }
            // Relative offsets were refused above, so member->offset counts from the start of the
            // object.
            auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + member->offset);
            if (*slot == nullptr) {
                return fail("unset slot");
            }
            // The guard stores the slot's address and its current pointer; a slot that is later
            // emptied or rebound differs from it.
            add(0, slot).word = reinterpret_cast<std::uintptr_t>(*slot);
            value = *slot;
            return Step::Ok;
        }
        if (descr == canon()->object_class) {
            // The result is the type itself, already covered by the type guard from type_of.
            value = reinterpret_cast<PyObject*>(type);
            return Step::Ok;
        }
        if (descr_type->tp_descr_get != nullptr) {
            if (descr_type == &PyProperty_Type) {
                return property_get(object, descr, value);
            }
            return fail(descr_type->tp_descr_set != nullptr ? "unsupported data descriptor"
                                                             : "attribute is a method or other descriptor");
        }
        if (descr_type->tp_descr_set != nullptr) {
            return fail("unsupported data descriptor");
        }
        // A plain class attribute: its type must not gain __get__ or
        // __set__ unnoticed.
        type_of(descr);
        if ((descr_type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
            if (Step s = type_guard(descr_type); s != Step::Ok) {
                return s;
            }
        }
    }
    bool dict_ok = false;
    // Both a false return and dict_ok left false end in the same failure.
    if (!instance_dict_ok(object, dict_ok)) {
        return fail("instance dict has non-str keys");
    }
    if (!dict_ok) {
        return fail("instance dict has non-str keys");
    }
    // The value may come from the instance dict or the class. The guard stores the name in owned
    // and the found object's identity in expected.
    PyObject* found = PyObject_GenericGetAttr(object, name);
    if (found == nullptr) {
        PyErr_Clear();
        return fail("missing attribute");
    }
    Py_DECREF(found);  // held by the instance dict or the class
    Guard& g = add(14, object);
    g.owned = PyRef::borrow(name);
    g.expected = found;
    value = found;
    return Step::Ok;
}

// Records what turning `value` into text by `conversion` reads.
Rec::Step Rec::field_value(PyObject* value, std::uint8_t conversion, bool from_type) {
    PyTypeObject* type = Py_TYPE(value);
    switch (conversion) {
    case 2:
        return repr_dep(value);
    case 3:
        if (type != &PyUnicode_Type) {
            return fail("operand not a str");
        }
        return identify(value);
    default:
        if (value == Py_None || type == &PyBool_Type || type == &PyUnicode_Type || type == &PyFloat_Type) {
            return identify(value);
        }
        if (type == &PyLong_Type) {
            return huge_int(value) ? fail("huge int") : identify(value);
        }
        return fail(from_type || PyType_Check(value) ? "str of a type" : "str of a non-builtin");
    }
}

// Applies a verdict to one object. Number 2 is a recursion-guarded wrapper, number 0 a list of
// fields, and any other number fails. Each field starts at the object or at its type (origin 1)
// and follows names from co_names. On a type only __name__ and __qualname__ of heap types are
// allowed; other objects go through attr. field_value then records the final value's conversion.
// Example: origin 1 with a single __qualname__ name ends at ht_qualname, which is identified as a
// str.
Rec::Step Rec::repr_function(PyObject* function, PyObject* object) {
    std::shared_ptr<const Verdict> v;
    if (Step s = verdict(function, v); s != Step::Ok) {
        return s;
    }
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    if (v->number == 2) {
        return recursion_guarded(f, *v, object);
    }
    if (v->number != 0) {
        return fail("not a repr");
    }
    // The global type must still be the builtin type, or the function would call something else.
    if (v->global_type) {
        PyObject* found = nullptr;
        if (Step s = global(function, canon()->name_type, found); s != Step::Ok) {
            return s;
        }
        if (found != reinterpret_cast<PyObject*>(&PyType_Type)) {
            return fail("global rebound");
        }
    }
    PyObject* co_names = reinterpret_cast<PyCodeObject*>(f->func_code)->co_names;
    for (const Verdict::Field& field : v->fields) {
        PyObject* current = object;
        bool from_type = false;
        if (field.origin == 1) {
            type_of(object);
            current = reinterpret_cast<PyObject*>(Py_TYPE(object));
            from_type = true;
        }
        for (std::uint32_t index : field.names) {
            // Each index is checked against co_names before use.
            if (static_cast<Py_ssize_t>(index) >= PyTuple_GET_SIZE(co_names)) {
                return fail("code names");
            }
            PyObject* name = PyTuple_GET_ITEM(co_names, index);
            if (!PyUnicode_CheckExact(name)) {
                return fail("code names");
            }
            if (PyType_Check(current)) {
                auto* type = reinterpret_cast<PyTypeObject*>(current);
                bool qualname = PyUnicode_CompareWithASCIIString(name, "__qualname__") == 0;
                if (!qualname && PyUnicode_CompareWithASCIIString(name, "__name__") != 0) {
                    return fail("unsupported type attribute");
                }
                if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
                    return fail("unsupported type attribute");
                }
                if (Step s = type_names(type, false); s != Step::Ok) {
                    return s;
                }
                auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
                current = qualname ? heap->ht_qualname : heap->ht_name;
                // from_type stays true only while the value is the type itself, before any name
                // has been followed.
                from_type = false;
                continue;
            }
            if (PyUnicode_CheckExact(current)) {
                return fail("attribute of a str");
            }
            if (Step s = attr(current, name, current); s != Step::Ok) {
                return s;
            }
            from_type = false;
        }
        if (Step s = field_value(current, field.conversion, from_type); s != Step::Ok) {
            return s;
        }
    }
    return Step::Ok;
}

// A property whose getter is `return self.<name>`: the attribute `name`
// of the same object.
Rec::Step Rec::property_get(PyObject* object, PyObject* property, PyObject*& value) {
    constexpr std::uint32_t MAX_GETTER_DEPTH = 8;
    auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(property) + canon()->property_fget_offset);
    PyObject* getter = *slot;
    if (getter == nullptr || getter == Py_None) {
        return fail("property without getter");
    }
    add(0, slot).word = reinterpret_cast<std::uintptr_t>(getter);
    std::shared_ptr<const Verdict> v;
    if (Step s = verdict(getter, v); s != Step::Ok) {
        return s;
    }
    if (v->number != 3 || getter_depth_ >= MAX_GETTER_DEPTH) {
        return fail("unsupported getter");
    }
    PyObject* co_names = reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyFunctionObject*>(getter)->func_code)->co_names;
    if (static_cast<Py_ssize_t>(v->name_index) >= PyTuple_GET_SIZE(co_names) ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(co_names, v->name_index))) {
        return fail("code names");
    }
    ++getter_depth_;
    Step step = attr(object, PyTuple_GET_ITEM(co_names, v->name_index), value);
    --getter_depth_;
    return step;
}

// A global of `function` that must be the trusted object `trusted`.
Rec::Step Rec::trusted_global(PyObject* function, PyObject* name, PyObject* trusted, const char* reason) {
    PyObject* found = nullptr;
    if (Step s = global(function, name, found); s != Step::Ok) {
        return s;
    }
    return found == trusted ? Step::Ok : fail(reason);
}

// The standard library's recursion guard around a repr: `key = id(self),
// get_ident()`; a key already in the closure's set gives the fill value,
// else the wrapped function runs. The set must be empty (no repr of this
// class in progress anywhere) and stays guarded so.
Rec::Step Rec::recursion_guarded(PyFunctionObject* f, const Verdict& v, PyObject* object) {
    const Canon* c = canon();
    auto* function = reinterpret_cast<PyObject*>(f);
    PyObject* co_names = reinterpret_cast<PyCodeObject*>(f->func_code)->co_names;
    if (Step s = trusted_global(function, c->name_id, c->builtin_id, "global rebound"); s != Step::Ok) {
        return s;
    }
    // `_thread.get_ident()` (dataclasses of 3.12) or `get_ident()`.
    int through_module = PySequence_Contains(co_names, c->name_thread);
    if (through_module < 0) {
        PyErr_Clear();
        return fail("code names");
    }
    if (!through_module) {
        if (Step s = trusted_global(function, c->name_get_ident, c->get_ident, "get_ident rebound"); s != Step::Ok) {
            return s;
        }
    } else {
        if (Step s = trusted_global(function, c->name_thread, c->thread_module, "_thread rebound"); s != Step::Ok) {
            return s;
        }
        PyObject* module_dict = PyModule_GetDict(c->thread_module);
        PyObject* found = module_dict == nullptr ? nullptr : PyDict_GetItemWithError(module_dict, c->name_get_ident);
        if (found == nullptr) {
            PyErr_Clear();
            return fail("_thread module");
        }
        Guard& g = add(13, module_dict);
        g.owned = PyRef::borrow(c->name_get_ident);
        g.expected = found;
        g.word2 = compat::dict_version(module_dict);
        if (found != c->get_ident) {
            return fail("get_ident rebound");
        }
    }
    PyObject* closure = f->func_closure;
    if (closure == nullptr || !PyTuple_CheckExact(closure) ||
        static_cast<Py_ssize_t>(std::max(v.guard_cell, v.function_cell)) >= PyTuple_GET_SIZE(closure)) {
        return fail("closure shape");
    }
    PyObject* contents[2] = {nullptr, nullptr};
    const std::uint32_t cells[2] = {v.guard_cell, v.function_cell};
    for (int i = 0; i < 2; ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, cells[i]);
        if (!PyCell_Check(cell)) {
            return fail("not a cell");
        }
        auto* as_cell = reinterpret_cast<PyCellObject*>(cell);
        if (as_cell->ob_ref == nullptr) {
            return fail("empty cell");
        }
        add(0, &as_cell->ob_ref).word = reinterpret_cast<std::uintptr_t>(as_cell->ob_ref);
        contents[i] = as_cell->ob_ref;
    }
    PyObject* guard_set = contents[0];
    if (!PySet_CheckExact(guard_set)) {
        return fail("closure shape");
    }
    if (PySet_GET_SIZE(guard_set) != 0) {
        return fail("recursive repr in progress");
    }
    for (const auto& [used_set, used_object] : guarded_) {
        if (used_set == guard_set && used_object == object) {
            return fail("shared recursion guard");
        }
    }
    type_of(guard_set);
    add(11, guard_set);  // stays empty
    guarded_.emplace_back(guard_set, object);
    Step step = repr_function(contents[1], object);
    guarded_.pop_back();
    return step;
}

}  // namespace vemo::values
