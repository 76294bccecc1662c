// getProjectPath: the directory of the started program when packaged, else the project root
// found upwards from the main script by marker files; then `layer` levels further up.
#include "pathkit.hpp"

#include <climits>

namespace pathkit {

using rt::Ref;

namespace {

rt::Id s_is_pyinstaller_packaged("is_pyinstaller_packaged"), s_is_nuitka_packaged("is_nuitka_packaged"),
    s_get_real_exe_dir("get_real_exe_dir"), s_auto_mode("Auto_Mode"), s_disable("disable"),
    s_normal("normal"), s_high("high"), s_value("value"), s_modules("modules"), s_get("get"),
    s_main("__main__"), s_file("__file__"), s_dirname("dirname"), s_abspath("abspath"),
    s_normpath("normpath"), s_join("join"), s_exists("exists"),
    s_is_project_dir_qualname("getProjectPath.<locals>.is_project_dir");

constexpr const char* kNegativeLayer = "layer参数不能为负数";
constexpr const char* kNoMainModule = "无法确定主模块路径";

// Tested in this order; the dot markers count only where the parent does not hold them too.
rt::Id kNormalMarkers[] = {rt::Id("pyproject.toml"), rt::Id(".git"), rt::Id("requirements.txt")};
rt::Id kHighMarkers[] = {rt::Id(".idea"), rt::Id(".venv"), rt::Id(".vscode")};

// for _ in range(n): parent = dirname(p); stop at a root (its own parent); p = parent
Ref climb(Ref p, PyObject* n) {
    Ref count = rt::check(PyNumber_Index(n));  // what range(n) accepts, with its TypeError
    int overflow = 0;
    long long levels = PyLong_AsLongLongAndOverflow(count, &overflow);
    if (levels == -1 && PyErr_Occurred()) throw rt::PyError{};
    if (overflow) levels = overflow > 0 ? LLONG_MAX : 0;  // a root comes long before
    Ref path = os_path();
    for (long long i = 0; i < levels; ++i) {
        Ref parent = call_attr(path, s_dirname, p);
        if (rt::equal(parent, p)) break;
        p = std::move(parent);
    }
    return p;
}

// auto.value >= Auto_Mode.<member>.value
bool at_least(PyObject* auto_value, rt::Function& fn, PyObject* member) {
    Ref mode = fn.global(s_auto_mode);
    Ref threshold = rt::getattr(Ref(rt::getattr(mode, member)), s_value);
    return rt::truth(rt::check(PyObject_RichCompare(auto_value, threshold, Py_GE)));
}

// `auto`, read from its cell at each use as the closure's code does
Ref captured_auto(const rt::Function& fn) {
    PyObject* mode = fn.cell(0);
    if (!mode) {
        PyErr_SetString(PyExc_NameError,
                        "cannot access free variable 'auto' where it is not associated with a value in enclosing scope");
        throw rt::PyError{};
    }
    return Ref::borrow(mode);
}

// def is_project_dir(path: str) -> bool, a closure over getProjectPath's `auto`
Ref is_project_dir(rt::Function& fn, rt::Args a) {
    PyObject* project = a[0];
    bool normal = at_least(Ref(rt::getattr(captured_auto(fn), s_value)), fn, s_normal);
    bool high = at_least(Ref(rt::getattr(captured_auto(fn), s_value)), fn, s_high);

    rt::Id* markers[6];
    size_t count = 0;
    if (normal)
        for (rt::Id& m : kNormalMarkers) markers[count++] = &m;
    if (high)
        for (rt::Id& m : kHighMarkers) markers[count++] = &m;

    Ref path = os_path();
    for (size_t i = 0; i < count; ++i) {
        PyObject* marker = *markers[i];
        Ref target = call_attr(path, s_join, project, marker);
        if (!rt::truth(call_attr(path, s_exists, target))) continue;
        if (markers[i]->c_str()[0] == '.') {
            Ref parent_marker =
                call_attr(path, s_join, Ref(call_attr(path, s_dirname, project)), marker);
            if (rt::truth(call_attr(path, s_exists, parent_marker))) continue;
        }
        return rt::boolean(true);
    }
    return rt::boolean(false);
}

const rt::FunctionDef is_project_dir_def = {
    .name = "is_project_dir",
    .params = "path",
    .doc = "检查给定路径是否是项目根目录",
    .body = is_project_dir,
    .flags = rt::kNested,
    .freevars = "auto",
};

Ref packaged_path(rt::Function& fn, PyObject* layer) {
    Ref one = rt::integer(1);
    Ref levels = rt::check(PyNumber_Add(layer, one));
    Ref base_path = rt::call(fn.global(s_get_real_exe_dir));
    base_path = climb(std::move(base_path), levels);
    return call_attr(os_path(), s_normpath, base_path);
}

Ref source_path(rt::Function& fn, PyObject* layer, PyObject* mode) {
    Ref path = os_path();
    Ref modules = attr(sys_module(), s_modules);
    Ref main_module = rt::call_method(modules, s_get, {s_main});
    if (!rt::hasattr(main_module, s_file)) rt::raise(PyExc_RuntimeError, kNoMainModule);
    Ref main_file = rt::getattr(main_module, s_file);
    Ref current_path = call_attr(path, s_dirname, Ref(call_attr(path, s_abspath, main_file)));

    Ref project_path;
    Ref disable = rt::getattr(Ref(fn.global(s_auto_mode)), s_disable);
    if (rt::equal(mode, disable)) {
        project_path = std::move(current_path);
    } else {
        Ref annotations = rt::dict({{"path", reinterpret_cast<PyObject*>(&PyUnicode_Type)},
                                    {"return", reinterpret_cast<PyObject*>(&PyBool_Type)}});
        Ref project_dir = rt::make_function(rt::context_of(fn), is_project_dir_def, s_is_project_dir_qualname, {},
                                            {}, std::move(annotations), {mode});
        project_path = std::move(current_path);
        while (!rt::truth(rt::call(project_dir, {project_path}))) {
            Ref parent = call_attr(path, s_dirname, project_path);
            if (rt::equal(parent, project_path)) break;
            project_path = std::move(parent);
        }
    }
    project_path = climb(std::move(project_path), layer);
    return call_attr(path, s_normpath, project_path);
}

Ref getProjectPath(rt::Function& fn, rt::Args a) {
    PyObject* layer = a[0];
    PyObject* mode = a[1];
    Ref zero = rt::integer(0);
    if (rt::truth(rt::check(PyObject_RichCompare(layer, zero, Py_LT)))) rt::raise(PyExc_ValueError, kNegativeLayer);
    bool packaged = rt::truth(rt::call(fn.global(s_is_pyinstaller_packaged))) ||
                    rt::truth(rt::call(fn.global(s_is_nuitka_packaged)));
    return packaged ? packaged_path(fn, layer) : source_path(fn, layer, mode);
}

}  // namespace

const rt::FunctionDef getProjectPath_def = {
    .name = "getProjectPath",
    .params = "layer, auto",
    .doc = "\n"
           "    获取项目路径（统一打包环境行为）\n"
           "\n"
           "    参数:\n"
           "        layer: 向上回溯的目录层数（0=不回溯）\n"
           "        auto: 自动检测模式（打包环境下强制禁用）\n"
           "\n"
           "    返回:\n"
           "        str: 规范化后的绝对路径\n"
           "        - 开发环境: 工程根目录\n"
           "        - 打包环境: .exe所在目录（考虑层级回溯）\n"
           "\n"
           "    异常:\n"
           "        ValueError: 如果layer是负数\n"
           "        RuntimeError: 如果路径解析失败\n"
           "    ",
    .body = getProjectPath,
};

}  // namespace pathkit
