// re.compile(pattern).search(line) and re.search(pattern, line) for the response-line parsers'
// two patterns: called, or what they do run here when that is provably the same as calling them
// (runtime/bodies.hpp).
//
//     def compile(pattern, flags=0):
//         return _compile(pattern, flags)
//
//     def search(pattern, string, flags=0):
//         return _compile(pattern, flags).search(string)
//
//     def _compile(pattern, flags):
//         if isinstance(flags, RegexFlag):
//             flags = flags.value
//         try:
//             return _cache[type(pattern), pattern, flags]
//         except KeyError:
//             pass
//         ... (compiles the pattern and keeps it in _cache)
// The pattern is taken from _cache here while:
//   - the module is a module, and what it holds as compile (search) is a function of that body
//     whose default flags are the int 0; the _compile it reads from its globals has that body too;
//   - the pattern is an exact str;
//   - no trace or profile function or frame-evaluation hook is set, and the frames would be well
//     within the recursion limit (bodies::plain_thread_state);
//   - isinstance and type, read as _compile reads them, are the builtin and the class; _cache
//     is a dict; and isinstance(0, RegexFlag) is false without running any code (RegexFlag is a
//     class that int does not derive from, and its metaclass has type's own __instancecheck__).
// Where the pattern is not in _cache, the function is called. The one look-up in _cache is the
// function's own: where a key there compares by Python code that changes what the proof read, the
// function is then called and compares again, and an error from such a comparison has no re
// frame in its traceback. The search itself is read here too (below), for an exact str line.
#include "bodies.hpp"
#include "literals.hpp"
#include "srvprobe.hpp"

#include <cstring>

namespace srvprobe {
namespace {

namespace bodies = rt::bodies;

// The bodies as CPython 3.11 compiles re (see above for their text; _compile's in full there).
const bodies::Body kCompile = {"compile",
     {"97007401000000000000000000007c007c01a6020000ab0200000000000000005300"},
     "", {"_compile"},
     {"pattern", "flags"},
     "('Compile a regular expression pattern, returning a Pattern object.',)", 2};
const bodies::Body kSearch = {"search",
     {"97007401000000000000000000007c007c02a6020000ab020000000000000000a00100000000000000000000000000000000000000007c01",
      "a6010000ab0100000000000000005300"},
     "", {"_compile", "search"},
     {"pattern", "string", "flags"},
     "('Scan through string looking for a match to the pattern, returning\\n    a Match object, or None if no match was found.',)", 3};
const bodies::Body kCompileCached = {"_compile",
     {"97007401000000000000000000007c01740200000000000000000000a6020000ab02000000000000000072077c016a020000000000000000",
      "7d0109007406000000000000000000007409000000000000000000007c00a6010000ab0100000000000000007c007c016603190000000000",
      "0000000053002300740a0000000000000000000024007203010059006e0477007803590077017401000000000000000000007c00740c0000",
      "0000000000000000a6020000ab02000000000000000072137c01720f740f000000000000000000006401a6010000ab010000000000000000",
      "82017c0053007411000000000000000000006a0900000000000000007c00a6010000ab010000000000000000730f74150000000000000000",
      "00006402a6010000ab01000000000000000082017c017416000000000000000000007a010000721f640364006c0c7d027c02a00d00000000",
      "000000000000000000000000000000006404741c00000000000000000000a6020000ab020000000000000000010074110000000000000000",
      "00006a0f00000000000000007c007c01a6020000ab0200000000000000007d037c017420000000000000000000007a010000737d74230000",
      "0000000000000000740600000000000000000000a6010000ab0100000000000000007424000000000000000000006b050000000072460900",
      "740600000000000000000000742700000000000000000000742900000000000000000000740600000000000000000000a6010000ab010000",
      "000000000000a6010000ab0100000000000000003d006e1d2300742a00000000000000000000742c00000000000000000000740a00000000",
      "000000000000660324007203010059006e0477007803590077017c037406000000000000000000007409000000000000000000007c00a601",
      "0000ab0100000000000000007c007c0166033c0000007c035300"},
     "9e1c3b00bb0a410803c10701410803c33c27442400c42417443e03c43d01443e03", {"isinstance", "RegexFlag", "value", "_cache", "type", "KeyError", "Pattern", "ValueError", "_compiler", "isstring", "TypeError", "T", "warnings", "warn", "DeprecationWarning", "compile", "DEBUG", "len", "_MAXCACHE", "next", "iter", "StopIteration", "RuntimeError"},
     {"pattern", "flags", "warnings", "p"},
     "(None, 'cannot process flags argument with a compiled pattern', 'first argument must be string or compiled pattern', 0, \"The re.TEMPLATE/re.T flag is deprecated as it is an undocumented flag without an obvious purpose. Don't use it.\")", 2};

enum Entry { kCompileEntry, kSearchEntry, kEntries };
const bodies::Body* const kEntryBodies[kEntries] = {&kCompile, &kSearch};
rt::Id* const kEntryNames[kEntries] = {&"compile"_id, &"search"_id};

// What was learnt, held so that no address is reused while it is remembered.
struct Known {
    bodies::Memo entry[kEntries], compile_cached;
    Ref isinstance;
    Ref keys[kEntries];  // each entry's _cache key for its pattern
    Ref kept_address, kept_info;  // the pattern objects found to be re's own compile of the two
    Ref defaults[kEntries];       // the defaults each proof compares by address
};
Known* known = new Known();  // for the process, as the interned names

// What a call of the entry reads, found to be as above, while the dicts it was read from are
// unchanged.
struct Proof : bodies::ProofBase {
    bodies::Read re;                         // the module's dict, which holds the entry
    PyFunctionObject* entry = nullptr;       // held by it
    PyObject* defaults = nullptr;            // the entry's (a tuple: never changes; held in Known)
    PyFunctionObject* compile_cached = nullptr;  // _compile, held by the globals
    PyObject* compile_cached_code = nullptr;     // held in its Memo
    PyObject* cache = nullptr;                   // _cache, likewise
    PyTypeObject* flag_meta = nullptr;           // RegexFlag's metaclass, and its version tag then
    unsigned flag_meta_tag = 0;
    PyObject* flag_class = nullptr;              // RegexFlag, held by the globals

    bool holds(PyObject* module) const {
        return PyModule_GetDict(module) == re.dict && re.unchanged() && ProofBase::holds(entry) &&
               entry->func_defaults == defaults && compile_cached->func_code == compile_cached_code &&
               Py_TYPE(flag_class) == flag_meta && flag_meta->tp_version_tag == flag_meta_tag;
    }
};
Proof proofs[kEntries];

bool prove(PyObject* module, Entry which, Proof& proof) {
    proof = Proof();
    Proof found;
    found.re.take(PyModule_GetDict(module));
    PyObject* f = rt::namespace_get(found.re.dict, *kEntryNames[which]);
    if (!f || Py_TYPE(f) != &PyFunction_Type) return false;
    found.entry = reinterpret_cast<PyFunctionObject*>(f);
    if (!found.start(found.entry, *kEntryBodies[which], known->entry[which], nullptr)) return false;
    // flags=0
    PyObject* defaults = found.entry->func_defaults;
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1) return false;
    PyObject* zero = PyTuple_GET_ITEM(defaults, 0);
    int overflow = 0;
    if (!PyLong_CheckExact(zero) || PyLong_AsLongAndOverflow(zero, &overflow) != 0 || overflow) return false;
    found.defaults = defaults;
    known->defaults[which] = Ref::borrow(defaults);  // (no other tuple can take its address)
    // _compile
    PyObject* c = found.global("_compile"_id);
    if (!c || Py_TYPE(c) != &PyFunction_Type) return false;
    found.compile_cached = reinterpret_cast<PyFunctionObject*>(c);
    if (found.compile_cached->func_globals != found.globals.dict ||
        found.compile_cached->func_builtins != found.builtins.dict ||
        !bodies::is_body(found.compile_cached->func_code, kCompileCached, known->compile_cached))
        return false;
    found.compile_cached_code = found.compile_cached->func_code;
    // what it reads before the cache: isinstance(flags, RegexFlag) is false, running no code
    if (!bodies::is_builtin(found.global("isinstance"_id), known->isinstance, "isinstance", METH_FASTCALL, {"builtins"}) ||
        found.global("type"_id) != reinterpret_cast<PyObject*>(&PyType_Type))
        return false;
    found.flag_class = found.global("RegexFlag"_id);
    if (!found.flag_class || !PyType_Check(found.flag_class) ||
        PyType_IsSubtype(&PyLong_Type, reinterpret_cast<PyTypeObject*>(found.flag_class)))
        return false;
    found.flag_meta = Py_TYPE(found.flag_class);
    found.flag_meta_tag = found.flag_meta->tp_version_tag;
    PyObject* check = _PyType_Lookup(found.flag_meta, "__instancecheck__"_id);
    if (!found.flag_meta_tag || !check || check != _PyType_Lookup(&PyType_Type, "__instancecheck__"_id)) return false;
    found.cache = found.global("_cache"_id);
    if (!found.cache || !PyDict_CheckExact(found.cache)) return false;
    // (the look-ups compare keys: a key's __eq__ could have changed a dict meanwhile)
    if (!found.holds(module)) return false;
    proof = found;
    return true;
}

// _compile(pattern, 0) where it answers from _cache; an empty Ref where the entry must be called.
Ref cached(PyObject* module, Entry which, PyObject* pattern) {
    if (!PyUnicode_CheckExact(pattern) || !PyModule_CheckExact(module) || !bodies::plain_thread_state()) return Ref();
    if (!proofs[which].holds(module) && !bodies::try_to_prove([&] { return prove(module, which, proofs[which]); }))
        return Ref();
    const Proof proof = proofs[which];
    Ref cache = Ref::borrow(proof.cache);
    // return _cache[type(pattern), pattern, flags]  (the key made once for each entry's pattern)
    Ref& key = known->keys[which];
    PyObject* flags = PyTuple_GET_ITEM(proof.defaults, 0);
    if (!key || PyTuple_GET_ITEM(key.get(), 1) != pattern || PyTuple_GET_ITEM(key.get(), 2) != flags)
        key = rt::tuple({reinterpret_cast<PyObject*>(&PyUnicode_Type), pattern, flags});
    PyObject* found = PyDict_GetItemWithError(cache, key);
    if (!found && PyErr_Occurred()) throw rt::PyError();
    Ref compiled = Ref::borrow(found);
    if (!compiled || !proof.holds(module)) return Ref();
    return compiled;
}

// --- the parsers' two patterns, searched here -------------------------------------------------
// Once the pattern object is re's own compile of the text (an re.Pattern: a type that neither
// changes nor is derived from, whose search is sre's own, answering by its pattern text and
// flags alone), its search of an exact str is read here, by what the pattern text means.

// Whether `compiled` is re's own compiled `pattern` with the flags compile(pattern) gives a str
// (re.UNICODE alone). The last one found for each text is remembered (held).
bool own_pattern(PyObject* compiled, PyObject* pattern, Ref& seen) {
    if (compiled == seen.get()) return true;
    PyTypeObject* type = Py_TYPE(compiled);
    if (std::strcmp(type->tp_name, "re.Pattern") != 0 || !(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) ||
        (type->tp_flags & Py_TPFLAGS_BASETYPE))
        return false;
    Ref text = rt::getattr(compiled, "pattern"_id);
    Ref flags = rt::getattr(compiled, "flags"_id);
    int overflow = 0;
    if (!PyUnicode_CheckExact(text.get()) || PyUnicode_Compare(text, pattern) != 0 || !PyLong_CheckExact(flags.get()) ||
        PyLong_AsLongAndOverflow(flags, &overflow) != 32 || overflow)  // re.UNICODE
        return false;
    seen = Ref::borrow(compiled);
    return true;
}

Py_ssize_t find(PyObject* line, PyObject* text, Py_ssize_t from) {
    Py_ssize_t at = PyUnicode_Find(line, text, from, PyUnicode_GET_LENGTH(line), 1);
    if (at == -2) throw rt::PyError();
    return at;
}

// Server: \('([^']*)', (\d+)\)  searched in `line`: group 1, group 2 and the end, or false.
// At each start the groups can match one way only: [^']* ends at the first "'", \d+ where the
// decimal digits (Unicode's, as sre's \d) end.
bool scan_address(PyObject* line, Py_ssize_t (&spans)[5]) {
    const Scanner text(line);
    Py_ssize_t n = text.size();
    for (Py_ssize_t p = find(line, "Server: ('"_id, 0); p >= 0; p = find(line, "Server: ('"_id, p + 1)) {
        Py_ssize_t host = p + 10, quote = host;
        while (quote < n && text.at(quote) != '\'') ++quote;
        if (quote + 3 > n || text.at(quote + 1) != ',' || text.at(quote + 2) != ' ') continue;
        Py_ssize_t digits = quote + 3, close = digits;
        while (close < n && Py_UNICODE_ISDECIMAL(text.at(close))) ++close;
        if (close == digits || close >= n || text.at(close) != ')') continue;
        spans[0] = host, spans[1] = quote, spans[2] = digits, spans[3] = close, spans[4] = close + 1;
        return true;
    }
    return false;
}

// Info: ({.*})$  searched in `line`: group 1, or false. "." takes anything but a newline, and
// "$" matches at the end or before a newline that ends the line; the greedy ".*" ends at the
// last "}" before one.
bool scan_info(PyObject* line, Py_ssize_t (&span)[2]) {
    const Scanner text(line);
    Py_ssize_t n = text.size();
    // where the "}" must be: before the end, or before a last newline
    Py_ssize_t close = n >= 1 && text.at(n - 1) == '\n' ? n - 2 : n - 1;
    if (close < 0 || text.at(close) != '}') return false;
    for (Py_ssize_t p = find(line, "Info: {"_id, 0); p >= 0; p = find(line, "Info: {"_id, p + 1)) {
        Py_ssize_t body = p + 7;
        if (close < body) return false;  // (later starts lie further right)
        Py_ssize_t newline = PyUnicode_FindChar(line, '\n', body, close, 1);
        if (newline == -2) throw rt::PyError();
        if (newline != -1) continue;
        span[0] = p + 6, span[1] = close + 1;
        return true;
    }
    return false;
}

}  // namespace

AddressMatch search_address(PyObject* re, PyObject* line) {
    PyObject* text = kAddressPattern;
    Ref compiled = cached(re, kCompileEntry, text);
    if (compiled && PyUnicode_CheckExact(line) && own_pattern(compiled, text, known->kept_address)) {
        AddressMatch m;
        m.here = true;
        m.found = scan_address(line, m.spans);
        return m;
    }
    if (!compiled) compiled = rt::call_method(re, "compile"_id, {text});
    return AddressMatch{rt::call_method(compiled, "search"_id, {line})};
}

Ref search_info_text(PyObject* re, PyObject* line) {
    PyObject* text = kInfoPattern;
    Ref compiled = cached(re, kSearchEntry, text);
    Ref match;
    if (compiled && PyUnicode_CheckExact(line) && own_pattern(compiled, text, known->kept_info)) {
        Py_ssize_t span[2];
        if (!scan_info(line, span)) return rt::none();
        return rt::check(PyUnicode_Substring(line, span[0], span[1]));
    }
    match = compiled ? rt::call_method(compiled, "search"_id, {line}) : rt::call_method(re, "search"_id, {text, line});
    if (match.get() == Py_None) return match;
    return rt::call_method(match, "group"_id, {Ref(rt::integer(1))});
}

}  // namespace srvprobe
