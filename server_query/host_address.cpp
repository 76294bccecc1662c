// socket.gethostbyname(host) for a host written as a dotted IPv4 address: called, or answered
// here when that is provably what the call gives (runtime/bodies.hpp).
//
// The builtin encodes the host with the "idna" codec, raises the audit event
// "socket.gethostbyname", reads the address (inet_pton takes a dotted address as it is, without
// asking any name service) and writes it back with inet_ntop. For a host that is already as
// inet_ntop writes an address (four decimal numbers up to 255, no leading zeros), the result is
// the host's own text. That is taken here while:
//   - the module is a module whose gethostbyname is the builtin of _socket;
//   - the host is an exact str written so;
//   - no trace or profile function or frame-evaluation hook is set, and a frame would be well
//     within the recursion limit (bodies::plain_thread_state);
//   - the codec registry gives for "idna" a text encoding whose encoder is a bound method of
//     that body (below) with the default errors "strict", and the len it reads is the builtin:
//     for such a host its ASCII path returns the host's bytes (labels of one to three
//     characters), running nothing else.
//     def encode(self, input, errors='strict'):
//         if errors != 'strict': raise UnicodeError(...)
//         if not input: return b'', 0
//         try: result = input.encode('ascii')
//         except UnicodeEncodeError: pass
//         else:
//             labels = result.split(b'.')
//             for label in labels[:-1]:
//                 if not (0 < len(label) < 64): raise UnicodeError("label empty or too long")
//             if len(labels[-1]) >= 64: raise UnicodeError("label too long")
//             return result, len(input)
//         ... (the non-ASCII path)
// The audit event is raised here as the builtin raises it. Anything else calls the builtin.
#include "bodies.hpp"
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

namespace bodies = rt::bodies;

// encodings.idna.Codec.encode as CPython 3.11 compiles it.
const bodies::Body kIdnaEncode = {
    "encode",
    {"97007c0264016b0300000000721274010000000000000000000064027c027a000000a6010000ab01000000000000000082017c0173026403",
     "530009007c01a00100000000000000000000000000000000000000006404a6010000ab0100000000000000007d037c03a002000000000000",
     "00000000000000000000000000006405a6010000ab0100000000000000007d047c046400640685021900000000000000000044005d2d7d05",
     "64077407000000000000000000007c05a6010000ab010000000000000000630278026b0000000000720664086b000000000073116e010100",
     "7401000000000000000000006409a6010000ab01000000000000000082018c2e7407000000000000000000007c0464061900000000000000",
     "0000a6010000ab01000000000000000064086b0500000000720f740100000000000000000000640aa6010000ab0100000000000000008201",
     "7c037407000000000000000000007c01a6010000ab0100000000000000006602530023007408000000000000000000002400720301005900",
     "6e047700780359007701740b00000000000000000000a6000000ab0000000000000000007d03740c00000000000000000000a00200000000",
     "000000000000000000000000000000007c01a6010000ab0100000000000000007d047c04720e7c0464061900000000000000000073066405",
     "7d067c0464063d006e02640b7d067c0444005d3b7d057c0372157c03a00700000000000000000000000000000000000000006405a6010000",
     "ab01000000000000000001007c03a00700000000000000000000000000000000000000007411000000000000000000007c05a6010000ab01",
     "0000000000000000a6010000ab01000000000000000001008c3c7413000000000000000000007c037c067a000000a6010000ab0100000000",
     "000000007407000000000000000000007c01a6010000ab01000000000000000066025300"},
    "9e15423900c2390a430603c30501430603",
    {"UnicodeError", "encode", "split", "len", "UnicodeEncodeError", "bytearray", "dots", "extend", "ToASCII", "bytes"},
    {"self", "input", "errors", "result", "labels", "label", "trailing_dot"},
    "(None, 'strict', 'unsupported error handling ', (b'', 0), 'ascii', b'.', -1, 0, 64, 'label empty or too long', 'label too long', b'')",
    3};


// What was learnt, held so that no address is reused while it is remembered.
struct Known {
    bodies::Memo encode;
    Ref gethostbyname, len;
    Ref codec;     // the codec registry's "idna" entry found plain, and its encoder's function
    Ref function;  // and defaults then (a tuple never changes; held, so that no other takes its address)
    Ref defaults;
    bodies::Read globals, builtins;  // the function's, with their versions then
};
Known* known = new Known();  // for the process, as the interned names

// The socket module whose gethostbyname was found to be the builtin, while its dict is unchanged.
bodies::Read socket_proof;

bool plain_socket(PyObject* module) {
    if (!PyModule_CheckExact(module)) return false;
    PyObject* dict = PyModule_GetDict(module);
    if (dict == socket_proof.dict && socket_proof.unchanged()) return true;
    bodies::Read found;
    found.take(dict);
    if (!bodies::is_builtin(rt::namespace_get(dict, "gethostbyname"_id), known->gethostbyname, "gethostbyname",
                            METH_VARARGS, {"_socket"}) ||
        !found.unchanged())
        return false;
    socket_proof = found;
    return true;
}

// Whether the "idna" codec's encoder is the body above, as the builtin finds the codec now.
bool plain_idna() {
    Ref codec = Ref::steal(_PyCodec_LookupTextEncoding("idna", "codecs.encode()"));
    if (!codec) {
        PyErr_Clear();  // (the builtin meets the same)
        return false;
    }
    if (!PyTuple_Check(codec) || PyTuple_GET_SIZE(codec) < 1) return false;
    PyObject* encoder = PyTuple_GET_ITEM(codec.get(), 0);
    if (!PyMethod_Check(encoder)) return false;
    PyObject* fn = PyMethod_GET_FUNCTION(encoder);
    if (Py_TYPE(fn) != &PyFunction_Type) return false;
    auto* f = reinterpret_cast<PyFunctionObject*>(fn);
    if (codec.get() == known->codec.get() && fn == known->function.get() && f->func_defaults == known->defaults.get() &&
        f->func_globals == known->globals.dict && f->func_builtins == known->builtins.dict &&
        known->globals.unchanged() && known->builtins.unchanged() && bodies::is_body(f->func_code, kIdnaEncode, known->encode))
        return true;
    // errors='strict'; len the builtin
    PyObject* defaults = f->func_defaults;
    if (!PyDict_CheckExact(f->func_globals) || !PyDict_CheckExact(f->func_builtins) ||
        !bodies::is_body(f->func_code, kIdnaEncode, known->encode) || !defaults || !PyTuple_CheckExact(defaults) ||
        PyTuple_GET_SIZE(defaults) != 1 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(defaults, 0)) ||
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(defaults, 0), "strict") != 0)
        return false;
    bodies::Read globals, builtins;
    globals.take(f->func_globals);
    builtins.take(f->func_builtins);
    if (!bodies::is_builtin(rt::find_global(globals.dict, builtins.dict, "len"_id), known->len, "len", METH_O,
                            {"builtins"}) ||
        !globals.unchanged() || !builtins.unchanged())
        return false;
    known->codec = std::move(codec);
    known->function = Ref::borrow(fn);
    known->defaults = Ref::borrow(defaults);
    known->globals = globals;
    known->builtins = builtins;
    return true;
}

// Whether `host` is an address as inet_ntop writes it: four numbers 0-255, no leading zeros.
bool dotted_address(PyObject* host) {
    if (!PyUnicode_CheckExact(host) || !PyUnicode_IS_ASCII(host)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(host);
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(host));
    int parts = 0;
    for (Py_ssize_t i = 0; i < n;) {
        if (parts && s[i++] != '.') return false;
        int digits = 0, value = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9' && digits < 4; ++i, ++digits) value = value * 10 + (s[i] - '0');
        if (!digits || digits > 3 || value > 255 || (digits > 1 && s[i - digits] == '0')) return false;
        if (++parts > 4) return false;
    }
    return parts == 4;
}

}  // namespace

Ref host_address(PyObject* socket, PyObject* host) {
    if (dotted_address(host) && bodies::plain_thread_state() &&
        bodies::try_to_prove([&] { return plain_socket(socket) && plain_idna(); })) {
        // the builtin's own audit event, with the arguments it was given
        Ref args = rt::tuple({host});
        rt::check(PySys_Audit("socket.gethostbyname", "O", args.get()));
        return rt::check(PyUnicode_DecodeASCII(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(host)),
                                               PyUnicode_GET_LENGTH(host), nullptr));
    }
    return rt::call_method(socket, "gethostbyname"_id, {host});
}

}  // namespace srvprobe
