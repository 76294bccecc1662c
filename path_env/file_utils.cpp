// Small file-system chores: copy_file_to, print_file_tree, is_dir_exists, is_file_exists.
#include "pathkit.hpp"

namespace pathkit {

using rt::Ref;

namespace {

rt::Id s_replace("replace"), s_backslash("\\"), s_slash("/"), s_isdir("isdir"), s_isfile("isfile"),
    s_exists("exists"), s_dirname("dirname"), s_makedirs("makedirs"), s_shutil("shutil"), s_copy2("copy2"),
    s_print("print"), s_walk("walk"), s_count("count"), s_sep("sep"), s_basename("basename"), s_empty(""),
    s_indent("    ");

constexpr const char* kSourceNotDir = "Source must be a directory when file_name is provided: ";
constexpr const char* kSourceNotFile = "Source must be a file when file_name is None: ";
constexpr const char* kDestinationNotFile = "Destination must be a file when file_name is None: ";
constexpr const char* kSourceMissing = "Source file not found: ";
constexpr const char* kDestinationIsDir = "Destination is a directory (expected file): ";

// os.path.<test>(p), by its truth value
bool path_test(PyObject* path, PyObject* test, PyObject* p) { return rt::truth(call_attr(path, test, p)); }

// os.makedirs(p, exist_ok=True)
void make_dirs(PyObject* os, PyObject* p) {
    Ref makedirs = attr(os, s_makedirs);
    Ref done = rt::call(makedirs, {p}, {{"exist_ok", Py_True}});
}

// p.replace("\\", "/")
Ref forward_slashes(PyObject* p) {
    if (PyUnicode_CheckExact(p)) return rt::check(PyUnicode_Replace(p, s_backslash, s_slash, -1));
    return rt::call_method(p, s_replace, {s_backslash, s_slash});
}

Ref copy_file_to(rt::Function& fn, rt::Args a) {
    Ref source_arg = forward_slashes(a[0]);
    Ref destination_arg = forward_slashes(a[1]);
    PyObject* cover = a[2];
    PyObject* file_name = a[3];
    Ref os = os_module();
    Ref path = os_path();

    Ref src_path, dst_path;
    if (file_name != Py_None) {
        // f"{becopyed_file_path}/{file_name}", f"{new_file_path}/{file_name}"
        src_path = rt::concat({Ref(rt::text(source_arg)), s_slash, Ref(rt::text(file_name))});
        dst_path = rt::concat({Ref(rt::text(destination_arg)), s_slash, Ref(rt::text(file_name))});
        if (!path_test(path, s_isdir, source_arg)) raise_with_path(PyExc_ValueError, kSourceNotDir, source_arg);
        make_dirs(os, destination_arg);
    } else {
        src_path = std::move(source_arg);
        dst_path = std::move(destination_arg);
        if (path_test(path, s_isdir, src_path)) raise_with_path(PyExc_ValueError, kSourceNotFile, src_path);
        if (path_test(path, s_isdir, dst_path)) raise_with_path(PyExc_ValueError, kDestinationNotFile, dst_path);
    }
    if (!path_test(path, s_isfile, src_path)) raise_with_path(PyExc_FileNotFoundError, kSourceMissing, src_path);
    if (path_test(path, s_exists, dst_path)) {
        if (!rt::truth(cover)) return rt::none();
        if (path_test(path, s_isdir, dst_path)) raise_with_path(PyExc_ValueError, kDestinationIsDir, dst_path);
    }
    make_dirs(os, Ref(call_attr(path, s_dirname, dst_path)));
    Ref shutil = fn.global(s_shutil);
    Ref copied = call_attr(shutil, s_copy2, src_path, dst_path);
    return rt::none();
}

// print(line), through whatever `print` names at the time
void print_line(rt::Function& fn, PyObject* line) {
    Ref print = fn.global(s_print);
    Ref done = rt::call(print, {line});
}

Ref print_file_tree(rt::Function& fn, rt::Args a) {
    PyObject* top = a[0];
    Ref os = os_module();
    Ref path = os_path();
    print_line(fn, Ref(rt::concat({Ref(rt::str("临时目录: ")), Ref(rt::text(top)), Ref(rt::str("\n"))})));

    Ref walk = call_attr(os, s_walk, top);
    Ref entries = rt::check(PyObject_GetIter(walk));
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        Ref parts[3];
        rt::unpack(entry, parts, 3);
        PyObject* root = parts[0];
        PyObject* files = parts[2];
        // Levels are counted in the platform's separator, the one os.walk joins names with.
        Ref relative = rt::call_method(root, s_replace, {Ref(rt::to_str(top)), s_empty});
        Ref level = rt::call_method(relative, s_count, {Ref(attr(os, s_sep))});
        Ref indent = rt::check(PyNumber_Multiply(s_indent, level));
        Ref base = call_attr(path, s_basename, root);
        print_line(fn, Ref(rt::concat({Ref(rt::text(indent)), Ref(rt::text(base)), s_slash})));

        Ref one = rt::integer(1);
        Ref sub_indent = rt::check(PyNumber_Multiply(s_indent, Ref(rt::check(PyNumber_Add(level, one)))));
        Ref names = rt::check(PyObject_GetIter(files));
        while (Ref name = Ref::steal(PyIter_Next(names)))
            print_line(fn, Ref(rt::concat({Ref(rt::text(sub_indent)), Ref(rt::text(name))})));
        if (PyErr_Occurred()) throw rt::PyError{};
    }
    if (PyErr_Occurred()) throw rt::PyError{};
    return rt::none();
}

Ref is_dir_exists(rt::Function&, rt::Args a) { return call_attr(os_path(), s_isdir, a[0]); }

Ref is_file_exists(rt::Function&, rt::Args a) { return call_attr(os_path(), s_isfile, a[0]); }

}  // namespace

const rt::FunctionDef copy_file_to_def = {
    .name = "copy_file_to",
    .params = "becopyed_file_path, new_file_path, cover, file_name",
    .doc = "\n"
           "    Copy a file with enforced forward slashes (`/`) for cross-platform compatibility.\n"
           "\n"
           "    Args:\n"
           "        becopyed_file_path: Source path (directory or file, must use `/`)\n"
           "        new_file_path: Destination path (directory or file, must use `/`)\n"
           "        cover: Overwrite if destination exists\n"
           "        file_name: Filename if paths are directories\n"
           "    ",
    .body = copy_file_to,
};
const rt::FunctionDef print_file_tree_def = {
    .name = "print_file_tree", .params = "path", .doc = "打印文件树结构", .body = print_file_tree};
const rt::FunctionDef is_dir_exists_def = {.name = "is_dir_exists", .params = "path", .body = is_dir_exists};
const rt::FunctionDef is_file_exists_def = {.name = "is_file_exists", .params = "path", .body = is_file_exists};

}  // namespace pathkit
