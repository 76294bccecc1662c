// Small file-system chores: copy_file_to, print_file_tree, is_dir_exists, is_file_exists.
#include "pathkit.hpp"

namespace pathkit {

namespace {

// Each message ends in a colon and space because raise_with_path appends the offending path to it.
constexpr const char* kSourceNotDir = "Source must be a directory when file_name is provided: ";
constexpr const char* kSourceNotFile = "Source must be a file when file_name is None: ";
constexpr const char* kDestinationNotFile = "Destination must be a file when file_name is None: ";
constexpr const char* kSourceMissing = "Source file not found: ";
constexpr const char* kDestinationIsDir = "Destination is a directory (expected file): ";

// os.path.<test>(p), by its truth value
bool holds(PyObject* path, rt::Id& test, PyObject* p) { return rt::truth(path_call(path, test, p)); }

// os.makedirs(p, exist_ok=True)
void make_dirs(PyObject* os, PyObject* p) {
    // With exist_ok true a directory that is already there is no error, so callers need not test
    // first.
    Ref done = rt::call_kw<"exist_ok">(rt::getattr(os, "makedirs"_id), {p}, {Py_True});
}

// p.replace("\\", "/")
Ref forward_slashes(PyObject* p) { return rt::replace(p, "\\"_id, "/"_id); }

// def copy_file_to(becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str = None):
RT_ARGS(copy_file_to_args, becopyed_file_path, new_file_path, cover, file_name);
Ref copy_file_to(rt::Function& fn, const copy_file_to_args& a) {
    Ref source_arg = forward_slashes(a.becopyed_file_path);
    Ref destination_arg = forward_slashes(a.new_file_path);
    Ref os = os_module();
    Ref path = os_path();

    Ref src_path, dst_path;
    if (a.file_name != Py_None) {
        // f"{becopyed_file_path}/{file_name}", f"{new_file_path}/{file_name}"
        src_path = rt::concat({Ref(rt::format(source_arg)), "/"_id, Ref(rt::format(a.file_name))});
        dst_path = rt::concat({Ref(rt::format(destination_arg)), "/"_id, Ref(rt::format(a.file_name))});
        if (!holds(path, "isdir"_id, source_arg)) raise_with_path(PyExc_ValueError, kSourceNotDir, source_arg);
        make_dirs(os, destination_arg);
    } else {
        src_path = std::move(source_arg);
        dst_path = std::move(destination_arg);
        if (holds(path, "isdir"_id, src_path)) raise_with_path(PyExc_ValueError, kSourceNotFile, src_path);
        if (holds(path, "isdir"_id, dst_path)) raise_with_path(PyExc_ValueError, kDestinationNotFile, dst_path);
    }
    if (!holds(path, "isfile"_id, src_path)) raise_with_path(PyExc_FileNotFoundError, kSourceMissing, src_path);
    if (holds(path, "exists"_id, dst_path)) {
        if (!rt::truth(a.cover)) return rt::none();
        if (holds(path, "isdir"_id, dst_path)) raise_with_path(PyExc_ValueError, kDestinationIsDir, dst_path);
    }
    make_dirs(os, Ref(rt::call_attr(path, "dirname"_id, dst_path)));
    Ref copied = rt::call_attr(fn.global("shutil"_id), "copy2"_id, src_path, dst_path);
    return rt::none();
}

// print(line), through whatever `print` names at the time
void print_line(rt::Function& fn, PyObject* line) { Ref done = rt::call(fn.global("print"_id), {line}); }

// def print_file_tree(path):
//     """打印文件树结构"""
//     print(f"临时目录: {path}\n")
//     for root, dirs, files in os.walk(path):
//         level = root.replace(str(path), "").count(os.sep)
//         indent = "    " * level
//         print(f"{indent}{os.path.basename(root)}/")
//         sub_indent = "    " * (level + 1)
//         for f in files:
//             print(f"{sub_indent}{f}")
RT_ARGS(print_file_tree_args, path);
Ref print_file_tree(rt::Function& fn, const print_file_tree_args& a) {
    Ref os = os_module();
    Ref path = os_path();
    print_line(fn, Ref(rt::concat({"临时目录: "_id, Ref(rt::format(a.path)), "\n"_id})));

    Ref entries = rt::check(PyObject_GetIter(Ref(rt::call_attr(os, "walk"_id, a.path))));
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        Ref parts[3];
        rt::unpack(entry, parts, 3);
        PyObject* root = parts[0];
        PyObject* files = parts[2];
        // Levels are counted in the platform's separator, the one os.walk joins names with.
        Ref relative = rt::replace(root, Ref(rt::str_of(a.path)), ""_id);
        Ref level = rt::count(relative, Ref(rt::getattr(os, "sep"_id)));
        Ref indent = rt::check(PyNumber_Multiply("    "_id, level));
        Ref base = path_call(path, "basename"_id, root);
        print_line(fn, Ref(rt::concat({Ref(rt::format(indent)), Ref(rt::format(base)), "/"_id})));

        Ref sub_indent = rt::check(PyNumber_Multiply("    "_id, Ref(rt::check(PyNumber_Add(level, Ref(rt::integer(1)))))));
        Ref names = rt::check(PyObject_GetIter(files));
        while (Ref name = Ref::steal(PyIter_Next(names)))
            print_line(fn, Ref(rt::concat({Ref(rt::format(sub_indent)), Ref(rt::format(name))})));
        if (PyErr_Occurred()) throw rt::PyError();
    }
    if (PyErr_Occurred()) throw rt::PyError();
    return rt::none();
}

// def is_dir_exists(path: str) -> bool:
//     return os.path.isdir(path)
RT_ARGS(path_args, path);
Ref is_dir_exists(rt::Function&, const path_args& a) { return path_call(os_path(), "isdir"_id, a.path); }

// def is_file_exists(path: str) -> bool:
//     return os.path.isfile(path)
Ref is_file_exists(rt::Function&, const path_args& a) { return path_call(os_path(), "isfile"_id, a.path); }

}  // namespace

// The defaults in this signature are what the body relies on: file_name None selects single-file
// mode, and cover False keeps an existing destination.
const rt::Def copy_file_to_def = rt::def<copy_file_to>(
    "def copy_file_to(becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str = None):",
    "\n"
    "    Copy a file with enforced forward slashes (`/`) for cross-platform compatibility.\n"
    "\n"
    "    Args:\n"
    "        becopyed_file_path: Source path (directory or file, must use `/`)\n"
    "        new_file_path: Destination path (directory or file, must use `/`)\n"
    "        cover: Overwrite if destination exists\n"
    "        file_name: Filename if paths are directories\n"
    "    ");
const rt::Def print_file_tree_def = rt::def<print_file_tree>("def print_file_tree(path):", "打印文件树结构");
const rt::Def is_dir_exists_def = rt::def<is_dir_exists>("def is_dir_exists(path: str) -> bool:");
const rt::Def is_file_exists_def = rt::def<is_file_exists>("def is_file_exists(path: str) -> bool:");

}  // namespace pathkit
