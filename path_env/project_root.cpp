// getProjectPath: the directory of the started program when packaged, else the project root
// found upwards from the main script by marker files; then `layer` levels further up.
#include "pathkit.hpp"

#include <climits>

namespace pathkit {

namespace {

constexpr const char* kNegativeLayer = "layer参数不能为负数";
constexpr const char* kNoMainModule = "无法确定主模块路径";

// for _ in range(n): parent = dirname(p); stop at a root (its own parent); p = parent
Ref climb(Ref p, PyObject* n) {
    Ref count = rt::check(PyNumber_Index(n));  // what range(n) accepts, with its TypeError
    int overflow = 0;
    long long levels = PyLong_AsLongLongAndOverflow(count, &overflow);
    if (levels == -1 && PyErr_Occurred()) throw rt::PyError();
    if (overflow) levels = overflow > 0 ? LLONG_MAX : 0;  // a root comes long before
    Ref path = os_path();
    for (long long i = 0; i < levels; ++i) {
        Ref parent = rt::call_attr(path, "dirname"_id, p);
        if (rt::equal(parent, p)) break;
        p = std::move(parent);
    }
    return p;
}

// auto.value >= Auto_Mode.<member>.value
bool at_least(rt::Function& fn, rt::Id& member) {
    Ref auto_value = rt::getattr(fn.free_var(0), "value"_id);
    Ref threshold = rt::getattr(Ref(rt::getattr(fn.global("Auto_Mode"_id), member)), "value"_id);
    return rt::compare(auto_value, threshold, Py_GE);
}

// def is_project_dir(path: str) -> bool:
//     """检查给定路径是否是项目根目录"""
//     normal_markers = ["pyproject.toml", ".git", "requirements.txt"]
//     high_markers = [".idea", ".venv", ".vscode"]
//     markers = []
//     if auto.value >= Auto_Mode.normal.value: markers += normal_markers
//     if auto.value >= Auto_Mode.high.value: markers += high_markers
//     for marker in markers:
//         target = os.path.join(path, marker)
//         if os.path.exists(target):
//             if marker.startswith("."):
//                 parent_marker = os.path.join(os.path.dirname(path), marker)
//                 if os.path.exists(parent_marker): continue
//             return True
//     return False
RT_ARGS(is_project_dir_args, path);
Ref is_project_dir(rt::Function& fn, const is_project_dir_args& a) {
    static rt::Id* const normal_markers[] = {&"pyproject.toml"_id, &".git"_id, &"requirements.txt"_id};
    static rt::Id* const high_markers[] = {&".idea"_id, &".venv"_id, &".vscode"_id};
    rt::Id* markers[6];
    size_t count = 0;
    if (at_least(fn, "normal"_id))
        for (rt::Id* m : normal_markers) markers[count++] = m;
    if (at_least(fn, "high"_id))
        for (rt::Id* m : high_markers) markers[count++] = m;

    Ref path = os_path();
    for (size_t i = 0; i < count; ++i) {
        PyObject* marker = *markers[i];
        Ref target = rt::call_attr(path, "join"_id, a.path, marker);
        if (!rt::truth(path_call(path, "exists"_id, target))) continue;
        if (markers[i]->c_str()[0] == '.') {
            Ref parent_marker = rt::call_attr(path, "join"_id, Ref(rt::call_attr(path, "dirname"_id, a.path)), marker);
            if (rt::truth(path_call(path, "exists"_id, parent_marker))) continue;
        }
        return rt::boolean(true);
    }
    return rt::boolean(false);
}
const rt::Def is_project_dir_def =
    rt::nested_def<is_project_dir>("def is_project_dir(path: str) -> bool:", "auto", "检查给定路径是否是项目根目录");

Ref packaged_path(rt::Function& fn, PyObject* layer) {
    Ref levels = rt::check(PyNumber_Add(layer, Ref(rt::integer(1))));
    Ref base_path = climb(rt::call(fn.global("get_real_exe_dir"_id)), levels);
    return path_call(Ref(os_path()), "normpath"_id, base_path);
}

Ref source_path(rt::Function& fn, PyObject* layer, PyObject* mode) {
    Ref path = os_path();
    Ref main_module = rt::dict_get(Ref(rt::getattr(sys_module(), "modules"_id)), "__main__"_id);
    if (!rt::hasattr(main_module, "__file__"_id)) rt::raise_error(PyExc_RuntimeError, kNoMainModule);
    Ref main_file = rt::getattr(main_module, "__file__"_id);
    Ref project_path = rt::call_attr(path, "dirname"_id, Ref(path_call(path, "abspath"_id, main_file)));

    Ref disable = rt::getattr(Ref(fn.global("Auto_Mode"_id)), "disable"_id);
    if (!rt::equal(mode, disable)) {
        Ref project_dir = rt::make_function(rt::context_of(fn), is_project_dir_def,
                                            "getProjectPath.<locals>.is_project_dir"_id, {mode});
        while (!rt::truth(rt::call(project_dir, {project_path}))) {
            Ref parent = rt::call_attr(path, "dirname"_id, project_path);
            if (rt::equal(parent, project_path)) break;
            project_path = std::move(parent);
        }
    }
    return path_call(path, "normpath"_id, Ref(climb(std::move(project_path), layer)));
}

// def getProjectPath(layer: int = 0, auto: Auto_Mode = Auto_Mode.highest) -> str:
RT_ARGS(getProjectPath_args, layer, auto_);
Ref getProjectPath(rt::Function& fn, const getProjectPath_args& a) {
    if (rt::compare(a.layer, Ref(rt::integer(0)), Py_LT)) rt::raise_error(PyExc_ValueError, kNegativeLayer);
    bool packaged = rt::truth(rt::call(fn.global("is_pyinstaller_packaged"_id))) ||
                    rt::truth(rt::call(fn.global("is_nuitka_packaged"_id)));
    return packaged ? packaged_path(fn, a.layer) : source_path(fn, a.layer, a.auto_);
}

}  // namespace

const rt::Def getProjectPath_def = rt::def<getProjectPath>(
    "def getProjectPath(layer: int = 0, auto: Auto_Mode = Auto_Mode.highest) -> str:",
    "\n"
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
    "    ");

}  // namespace pathkit
